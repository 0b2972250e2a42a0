/*
 * Builds test databases and applies fixture commits straight to the shared state. The constructor
 * creates an empty database, appends the given tables to the manifest's catalog, publishes it and
 * opens the directory with the caller's options. `commit` works at committed_version + 1 under the
 * state's write lock: for each change it moves the secondary index pairs from the old value to the
 * new one, pushes a version or a tombstone into the primary delta and raises the table's high id,
 * and only then advances committed_version. The free helpers build schemas and options, or go
 * through the ordinary Db API for one-transaction writes and a batched scan.
 */
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "index/primary_entry.h"
#include "index/secondary_index.h"
#include "storage/manifest.h"
#include "txn/txn.h"

namespace vorlakdb::testing {

// A Vector column always gets dim 2 here; columns of other types keep the Column default.
schema::Column column(std::string name, ColumnType type, bool not_null) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = !not_null;
  if (type == ColumnType::Vector) c.dim = 2;
  return c;
}

schema::TableSchema table(std::string name, std::vector<schema::Column> columns,
                          std::vector<std::string> indexed) {
  schema::TableSchema t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  // Each indexed name becomes a non-unique IndexDef (the `false`); the names are moved out of the
  // by-value vector.
  for (std::string& c : indexed) t.indexes.push_back(schema::IndexDef{std::move(c), false});
  return t;
}

TestDb::TestDb(std::vector<schema::TableSchema> tables, db::DbOptions options)
    : path_(dir_.file("db")) {
  { db::OpenedDb created = db::open_entry(path_.c_str(), nullptr); }
  manifest::Manifest m = manifest::Manifest::load(path_).manifest;
  for (schema::TableSchema& t : tables) m.catalog->tables.push_back(std::move(t));
  if (!m.publish(path_).ok()) throw std::runtime_error("fixture: manifest publish failed");
  // The catalog change is seen only by this open, which reads the republished manifest.
  reopen(options);
}

void TestDb::reopen(db::DbOptions options) {
  // Resetting first closes the old handle before the new one opens the same directory.
  db_.reset();
  db_.emplace(db::open_with(path_, options).db);
}

uint64_t TestDb::commit(const std::vector<FixtureChange>& changes) {
  auto state = shared()->state.write();
  const uint64_t version = state->committed_version + 1;
  // As the commit road does, for a committer that pins no snapshot.
  db::RemovedPairLog* removals =
      shared()->removed_pairs.wanted(version, 0) ? &shared()->removed_pairs : nullptr;
  for (const FixtureChange& change : changes) {
    const schema::TableSchema* t = state->catalog.table(change.table);
    if (t == nullptr) throw std::runtime_error("fixture: no table " + change.table);

    // Secondary indexes: the old value's pair goes, the new one comes.
    std::optional<db::Record> old;
    // Only a live latest version has index pairs to take away; with a tombstone or no entry, `old`
    // stays empty and nothing is removed.
    if (std::optional<db::VersionEntry> v = state->latest_owned(change.table, change.id);
        v && !v->is_tombstone()) {
      old = db::read_record_kind(&state->blobs_dir, state->segment_readers, *v);
    }
    for (const schema::IndexDef& index : t->indexes) {
      db::SecIdx& sec = state->secondary.at(db::IndexKey{t->name, index.column});
      if (old) {
        auto it = old->find(index.column);
        if (it != old->end()) {
          // A value for which secondary_indexed_value gives nothing never got a pair, so there is
          // none to remove.
          if (auto bytes = db::secondary_indexed_value(it->second)) {
            std::optional<std::string> now;
            if (change.record) {
              auto next = change.record->find(index.column);
              if (next != change.record->end()) now = db::secondary_indexed_value(next->second);
            }
            // The removal is logged only when the new indexed bytes differ or are absent:
            // re-putting "a" over "a" logs nothing, though the pair is still removed here and
            // added again below.
            if (removals != nullptr && now != bytes) {
              removals->record(t->name, index.column, *bytes, change.id, version);
            }
            sec.remove_pair(*bytes, change.id);
          }
        }
      }
      if (change.record) {
        auto it = change.record->find(index.column);
        if (it != change.record->end()) {
          if (auto bytes = db::secondary_indexed_value(it->second)) sec.add_pair(*bytes, change.id);
        }
      }
    }

    if (change.record) {
      auto payload = std::make_shared<const std::string>(
          db::encode_record_ordered(t->columns, *change.record));
      state->primary.mutable_delta().push(change.table, change.id,
                                          db::VersionEntry::mem(version, db::MemPayload::whole(payload)));
      // The first put of a table inserts its id; later puts replace it only with a larger id, so
      // each table keeps the largest id put.
      auto [high, inserted] = state->high_ids.try_emplace(change.table, change.id);
      if (!inserted && high->second < change.id) high->second = change.id;
    } else {
      // A change without a record is a delete: a tombstone at this version, its old index pairs
      // already removed above.
      state->primary.mutable_delta().push(change.table, change.id,
                                          db::VersionEntry::mem_tombstone(version));
    }
  }
  // The version advances only after every change of the list is applied, all under the same write
  // lock.
  state->committed_version = version;
  return version;
}

db::DbOptions fast_options() {
  db::DbOptions o;
  o.durability = db::Durability::Fast;
  return o;
}

void put_text(db::Db& db, std::string_view table, const std::string& id, const std::string& v) {
  db::Txn txn = db.begin();
  txn.insert_record(table, db::Record{{"id", Value::text(id)}, {"v", Value::text(v)}});
  std::move(txn).commit();
}

void set_text(db::Db& db, std::string_view table, const std::string& id, const std::string& v) {
  db::Txn txn = db.begin();
  txn.update(table, id, db::Record{{"v", Value::text(v)}});
  std::move(txn).commit();
}

std::map<std::string, std::string> text_values_at(const db::Db& db, const db::Snapshot& snapshot,
                                                  std::string_view table) {
  std::map<std::string, std::string> out;
  std::vector<db::RecordRow> batch;
  std::optional<std::string> after;
  // Each round asks for the rows after the last id of the previous batch; an empty batch ends the
  // scan and returns what was gathered.
  for (;;) {
    db.scan_batch_at(snapshot, table, after, batch);
    if (batch.empty()) return out;
    for (const db::RecordRow& row : batch) out[row.first] = row.second.at("v").as_text();
    after = batch.back().first;
  }
}

}  // namespace vorlakdb::testing
