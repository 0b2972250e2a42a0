#include "check/salvage_copy.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/create.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "txn/commit_road.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::repair {

namespace {

// Successful inserts per transaction.
constexpr uint64_t kBatchRows = 1000;

std::string row_note(const std::string& table, const std::string& id, std::string_view what,
                     const std::string& detail) {
  std::string note;
  note.reserve(table.size() + id.size() + what.size() + detail.size() + 6);
  note.append(table).append("/").append(id).append(": ").append(what).append(" (").append(detail).append(")");
  return note;
}

// Re-inserts the rows of the map into the open copy, batch by batch.
// Not copyable.
class RowLoader {
 public:
  RowLoader(const db::Db& db, const std::string& source_path, SalvageReport& report)
      : db_(db),
        blobs_dir_(durable::join(source_path, "blobs")),
        report_(report),
        pool_(db.shared()->memory->index_delta_pool_bytes()),
        txn_(db.begin()) {
    batch_.reserve(kBatchRows);
  }
  RowLoader(const RowLoader&) = delete;
  RowLoader& operator=(const RowLoader&) = delete;

  // Walks `entries` in key order, consuming it, and commits the last batch,
  // even when it holds nothing.
  void load(NewestEntryMap& entries) {
    while (!entries.empty()) {
      NewestEntryMap::node_type row = entries.extract(entries.begin());
      if (!row.mapped().payload) {
        ++report_.deleted_records;
        continue;
      }
      load_put(std::move(row));
    }
    commit_batch();
  }

 private:
  // A row staged in the open transaction. Its payload stays until the batch
  // is committed, so that a batch refused for a duplicate unique value can
  // be re-inserted row by row.
  struct StagedRow {
    NewestEntryMap::node_type row;
    // Where a note on it belongs among the notes: the notes stay in key
    // order when it is skipped only at the commit.
    size_t note_position;
  };

  void load_put(NewestEntryMap::node_type row) {
    const std::string& table = row.key().first;
    const std::string& id = row.key().second;
    const std::string& payload = *row.mapped().payload;
    std::optional<db::Record> record = decode(table, id, payload);
    if (!record) return;
    // The commit refuses a transaction whose index-delta estimate exceeds
    // the pool: a text-indexed document can weigh a thousand times its
    // size. The batch is committed first when this row would take it past
    // the pool; a row too heavy on its own is then refused by its own
    // commit and skipped.
    const uint64_t weight = index_weight(table, id, *record, payload.size());
    if (!batch_.empty() && db::saturating_add(batch_weight_, weight) > pool_) commit_batch();
    std::optional<Error> refused = stage(table, id, std::move(*record));
    if (refused && refused->kind() == ErrorKind::MemoryLimit && !batch_.empty()) {
      // The batch's staging outgrew the transaction's memory; a record must
      // not be lost for the size of its neighbours. Commit what is staged
      // and stage it again, alone, in the next transaction.
      commit_batch();
      record = decode(table, id, payload);
      if (!record) return;
      refused = stage(table, id, std::move(*record));
    }
    if (refused) {
      skip(table, id, "not re-inserted", refused->display());
      return;
    }
    ++report_.recovered_records;
    batch_.push_back(StagedRow{std::move(row), report_.notes.size()});
    batch_weight_ = db::saturating_add(batch_weight_, weight);
    if (batch_.size() == kBatchRows) commit_batch();
  }

  // The row's share of its commit's index-delta estimate, measured on the
  // payload as the source stored it.
  uint64_t index_weight(const std::string& table, const std::string& id, const db::Record& record,
                        uint64_t payload_len) {
    if (!schema_ || schema_->name != table) schema_ = db_.table_schema(table);
    if (!schema_) return 0;  // the insert refuses the row
    return db::commit::estimate_new_put_index_bytes(*schema_, id, record, payload_len);
  }

  // The record of a payload, large values read back from the source's blob
  // files; nothing, with the row skipped, when it does not decode.
  std::optional<db::Record> decode(const std::string& table, const std::string& id,
                                   const std::string& payload) {
    try {
      return db::decode_record(payload, &blobs_dir_);
    } catch (const Error& e) {
      skip(table, id, "undecodable payload", e.display());
      return std::nullopt;
    }
  }

  // Stages the insert under the row's own id; the refusal, if any.
  std::optional<Error> stage(const std::string& table, const std::string& id, db::Record record) {
    try {
      txn_.insert_record(table, std::move(record), id);
      return std::nullopt;
    } catch (const Error& e) {
      return e;
    }
  }

  // Commits the open transaction and begins the next. When the commit meets
  // a duplicate unique value, or its index-delta estimate exceeds the pool
  // after all, the batch's rows are committed again one by one, and the
  // rows refused then are skipped. Any other failure of a commit is thrown.
  void commit_batch() {
    try {
      std::move(txn_).commit();
    } catch (const Error& e) {
      if (!row_refusal(e)) throw;
      commit_row_by_row();
    }
    batch_.clear();
    batch_weight_ = 0;
    // Begun after the commit, so that its snapshot sees the batch.
    txn_ = db_.begin();
  }

  void commit_row_by_row() {
    size_t notes_added = 0;
    for (StagedRow& staged : batch_) {
      const std::string& table = staged.row.key().first;
      const std::string& id = staged.row.key().second;
      try {
        db::Txn one = db_.begin();
        one.insert_record(table, db::decode_record(*staged.row.mapped().payload, &blobs_dir_), id);
        std::move(one).commit();
        continue;
      } catch (const Error& e) {
        if (!row_refusal(e)) throw;
        --report_.recovered_records;
        ++report_.skipped;
        const auto at = report_.notes.begin() + static_cast<std::ptrdiff_t>(staged.note_position + notes_added);
        report_.notes.insert(at, row_note(table, id, "not re-inserted", e.display()));
        ++notes_added;
      }
    }
  }

  // A commit failure that a row of the batch causes and that leaves nothing
  // committed: a duplicate unique value, or an index-delta estimate above
  // the pool (refused before anything is written).
  static bool row_refusal(const Error& e) {
    return e.kind() == ErrorKind::UniqueViolation || e.kind() == ErrorKind::MemoryLimit;
  }

  void skip(const std::string& table, const std::string& id, std::string_view what, const std::string& detail) {
    ++report_.skipped;
    report_.notes.push_back(row_note(table, id, what, detail));
  }

  const db::Db& db_;
  const std::string blobs_dir_;
  SalvageReport& report_;
  const uint64_t pool_;  // the copy's index-delta pool
  db::Txn txn_;
  std::vector<StagedRow> batch_;
  uint64_t batch_weight_ = 0;  // the batch's index-delta estimate
  std::optional<schema::TableSchema> schema_;  // of the table last weighed
};

// Deletes every child row whose parent is missing from the copy, which has
// no foreign keys yet, and moves it from the recovered rows to the skipped
// ones. Goes on until none is left: a deleted row may have been the parent
// of other rows.
void skip_orphans(const db::Db& db, const std::vector<schema::TableSchema>& source_tables,
                  SalvageReport& report) {
  for (;;) {
    const std::vector<db::ForeignKeyOrphan> orphans = db.find_foreign_key_orphans(source_tables);
    if (orphans.empty()) return;
    db::Txn txn = db.begin();
    uint64_t staged = 0;
    for (const db::ForeignKeyOrphan& orphan : orphans) {
      txn.delete_record(orphan.table, orphan.id);
      --report.recovered_records;
      ++report.skipped;
      report.notes.push_back(row_note(orphan.table, orphan.id, "not re-inserted",
                                      "orphan " + orphan.column + " -> " + orphan.referenced_table +
                                          "." + orphan.referenced_column));
      if (++staged == kBatchRows) {
        std::move(txn).commit();
        txn = db.begin();
        staged = 0;
      }
    }
    std::move(txn).commit();
  }
}

}  // namespace

void build_salvaged_copy(const std::string& staging_path, const std::string& source_path,
                         const schema::Catalog& schema, NewestEntryMap entries,
                         const IdentityMarks& marks, SalvageReport& report,
                         const db::MemoryOptions& memory) {
  // The default options but for durability; creation validates them and
  // makes the memory governor before it touches the disk. The commits are
  // not synced one by one: until it is renamed into place the copy is
  // nobody's database, and a crash before then leaves nothing worth
  // keeping. Before the rename the checkpoint puts every commit into synced
  // segments under a synced manifest, and the close syncs what the WAL
  // holds. A sync per batch would only wait on the disk a thousand times
  // per million rows.
  db::DbOptions options;
  options.durability = db::Durability::Fast;
  options.memory = memory;
  // Closed when it goes out of scope, on success and on failure alike.
  db::Db db = db::start_created_database(db::create_database(staging_path, options));

  for (const schema::TableSchema& table : schema.tables) {
    schema::TableSchema created = table;
    created.foreign_keys.clear();
    db.create_table(std::move(created));
    report.tables.push_back(table.name);
  }

  {
    RowLoader loader(db, source_path, report);
    loader.load(entries);
  }

  skip_orphans(db, schema.tables, report);
  db.restore_foreign_keys(schema.tables);
  db::maintenance::wait_vector_indexing_shared(*db.shared());
  db.checkpoint();
  db.restore_identity_high_water(marks);
}

}  // namespace vorlakdb::repair
