// The derived comparison of the logical check and the secondary pair walk.
#include "check/derived.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "check/logical.h"
#include "db/open.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "storage/value_codec.h"
#include "txn/reads.h"
#include "txn/record_checks.h"
#include "txn/snapshot.h"
#include "util/error.h"

namespace vorlakdb::check::logical {
namespace {

constexpr std::string_view kRebuild = "; rebuild derived indexes";

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  out.push_back('/');
  out.append(name);
  return out;
}

class DerivedComparison {
 public:
  DerivedComparison(const DerivedInputs& in, CheckReport& report) : in_(in), report_(report) {}

  void run();

 private:
  void warning(std::string line) { report_.warnings.push_back(std::move(line)); }
  void validate_files();
  void validate_file(const std::string& dir, const std::string& name);
  void validate_listed_runs(const std::string& dir, const std::string& name);
  void compare_rows(db::Db& db);
  void verify_pair(std::string_view table, std::string_view column, std::string_view value,
                   std::string_view id);
  void compare_counts(db::Db& db);
  // Writes into `out` the indexed form of the column of a live row; false
  // for NULL.
  bool indexed_value(const schema::TableSchema& table, std::string_view value,
                     std::string_view column, std::optional<size_t> position, std::string& out);
  db::Record canonical_record(const schema::TableSchema& table, std::string_view value) const {
    db::Record record = db::decode_record(value.substr(8), &in_.blobs_dir);
    return db::normalize_record(table.columns, std::move(record));
  }

  const DerivedInputs& in_;
  CheckReport& report_;
  std::unordered_set<std::string> validated_;
  Value column_value_;  // reused by `indexed_value`
  std::string pair_row_key_;  // reused by `verify_pair`
  std::string pair_value_;    // reused by `verify_pair`
};

std::optional<size_t> column_position(const schema::TableSchema& table, std::string_view column);

void DerivedComparison::run() {
  validate_files();
  std::optional<db::OpenedDb> opened;
  try {
    opened.emplace(db::open_read_only(in_.path));
  } catch (const Error& e) {
    warning("derived read view unavailable for comparison: " + e.display());
    return;
  }
  compare_rows(opened->db);
  visit_secondary_entries(*opened->db.shared(),
                          [&](std::string_view table, std::string_view column,
                              std::string_view value, std::string_view id) {
                            verify_pair(table, column, value, id);
                          });
  compare_counts(opened->db);
}

// Every paged file of the indexes directory is checked page by page: the
// files with the extension "pidx" (the primary base file), and every run
// that a run manifest lists (primary, secondary and text runs), so that a
// damaged run is reported instead of silently replaced at open.
void DerivedComparison::validate_files() {
  const std::string dir = db::indexes_dir(in_.path);
  std::vector<std::string> names;
  if (platform::list_dir(dir, names) != 0) return;
  for (const std::string& name : names) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && std::string_view(name).substr(dot + 1) == "pidx") {
      validate_file(dir, name);
    } else if (name == run_manifest::kPrimaryRunsFile || name.ends_with(".sidx.runs") ||
               name.ends_with(".tidx.runs")) {
      validate_listed_runs(dir, name);
    }
  }
}

void DerivedComparison::validate_file(const std::string& dir, const std::string& name) {
  if (!validated_.insert(name).second) return;
  try {
    const std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(join(dir, name));
    validate_derived_file(*index);
  } catch (const Error& e) {
    warning("derived index " + lossy_utf8(name) + " is invalid: " + e.display() +
            std::string(kRebuild));
  }
}

void DerivedComparison::validate_listed_runs(const std::string& dir, const std::string& name) {
  std::vector<std::string> runs;
  try {
    std::string bytes;
    if (int err = platform::read_file(join(dir, name), bytes)) throw Error::io(err);
    if (name == run_manifest::kPrimaryRunsFile) {
      for (auto& run : run_manifest::PrimaryRunManifest::decode(bytes).runs) runs.push_back(run.file);
    } else {
      for (auto& run : run_manifest::DerivedRunManifest::decode(bytes).runs) runs.push_back(run.file);
    }
  } catch (const Error& e) {
    warning("derived index " + lossy_utf8(name) + " is invalid: " + e.display() +
            std::string(kRebuild));
    return;
  }
  for (const std::string& run : runs) validate_file(dir, run);
}

// The canonical value of one column of a live row, as the secondary index
// files it: nothing for NULL. The column is read from the payload alone;
// only a NULL there (which the table's default may replace) takes the whole
// row through decoding and normalization. The row pass found every live
// row valid, so a non-NULL stored value is the normalized one up to the
// sign of a zero, which the indexed form erases.
bool DerivedComparison::indexed_value(const schema::TableSchema& table, std::string_view value,
                                      std::string_view column, std::optional<size_t> position,
                                      std::string& out) {
  out.clear();
  db::decode_record_column(value.substr(8), column, position, &in_.blobs_dir, column_value_);
  const Value* v = &column_value_;
  db::Record record;
  if (column_value_.is_null()) {
    record = canonical_record(table, value);
    auto it = record.find(column);
    if (it == record.end() || it->second.is_null()) return false;
    v = &it->second;
  }
  // A zero of either sign is filed as +0.0.
  if (v->tag() == Value::Tag::Float64 && v->as_float64() == 0.0) {
    value::encode_value(out, Value::float64(0.0));
  } else {
    value::encode_value(out, *v);
  }
  return true;
}

std::optional<size_t> column_position(const schema::TableSchema& table, std::string_view column) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == column) return i;
  }
  return std::nullopt;
}

void DerivedComparison::compare_rows(db::Db& db) {
  db::Shared& shared = *db.shared();
  std::string table_name;
  std::string id;
  std::string scratch;
  std::vector<char> present;         // per index of the row's table
  std::vector<std::string> encoded;  // per index: the row's indexed value
  const schema::TableSchema* table = nullptr;
  in_.live.scan([&](std::string_view key, std::string_view value) {
    parse_row_key(key, table_name, id);
    if (table == nullptr || table->name != table_name) table = in_.catalog.table(table_name);
    if (table == nullptr || value.size() < 8) throw Error::corrupt("invalid scratch live row");
    const uint64_t version = util::load_le64(value.data());
    const std::string_view payload = value.substr(8);

    // Which indexes have the row's value, and whether the newest version is
    // the canonical one, under one hold of the state lock. Its stored
    // payload having the canonical bytes settles the comparison; otherwise
    // the record is read and compared after normalization.
    const size_t n_indexes = table->indexes.size();
    if (present.size() < n_indexes) {
      present.resize(n_indexes);
      encoded.resize(n_indexes);
    }
    for (size_t i = 0; i < n_indexes; ++i) {
      const schema::IndexDef& index = table->indexes[i];
      present[i] = !indexed_value(*table, value, index.column,
                                  column_position(*table, index.column), encoded[i]);
    }
    bool agrees = false;
    bool same_bytes = false;
    {
      const auto state = shared.state.read();
      for (size_t i = 0; i < n_indexes; ++i) {
        if (present[i]) continue;  // NULL: nothing to find
        auto sec = state->secondary.find(db::IndexKey{table_name, table->indexes[i].column});
        present[i] = sec != state->secondary.end() && sec->second.contains_pair(encoded[i], id);
      }
      const std::optional<db::VersionEntry> latest = state->latest_owned(table_name, id);
      agrees = latest && !latest->is_tombstone() && latest->version == version;
      if (agrees) {
        const std::optional<std::string_view> stored =
            db::payload_view(state->segment_readers, *latest, scratch);
        same_bytes = stored && *stored == payload;
      }
    }
    for (size_t i = 0; i < n_indexes; ++i) {
      if (!present[i]) {
        warning("secondary index " + table_name + "." + table->indexes[i].column +
                " omits canonical row " + id + std::string(kRebuild));
      }
    }

    if (agrees && !same_bytes) {
      std::optional<db::Record> stored = db::reads::shared_get_at(shared, table_name, id, UINT64_MAX);
      agrees = stored.has_value() &&
               db::encode_record_ordered(table->columns,
                                         db::normalize_record(table->columns, std::move(*stored))) ==
                   db::encode_record_ordered(table->columns, canonical_record(*table, value));
    }
    if (!agrees) {
      warning("primary index disagrees with canonical row " + table_name + "/" + id +
              std::string(kRebuild));
    }
  });
}

void DerivedComparison::verify_pair(std::string_view table, std::string_view column,
                                    std::string_view value, std::string_view id) {
  bool canonical = false;
  pair_row_key_.clear();
  append_row_key(pair_row_key_, table, id);
  if (std::optional<std::string_view> row = find_exact(in_.live, pair_row_key_)) {
    const schema::TableSchema* schema = in_.catalog.table(table);
    if (schema == nullptr || row->size() < 8) throw Error::corrupt("invalid scratch live row");
    canonical = indexed_value(*schema, *row, column, column_position(*schema, column), pair_value_) &&
                pair_value_ == value;
  }
  if (!canonical) {
    warning("secondary index " + std::string(table) + "." + std::string(column) +
            " contains a noncanonical pair for " + std::string(id) + std::string(kRebuild));
  }
}

void DerivedComparison::compare_counts(db::Db& db) {
  std::vector<db::RecordRow> batch;
  for (const schema::TableSchema& table : in_.catalog.tables) {
    uint64_t count = 0;
    {
      const db::Snapshot snapshot = db.snapshot();
      std::string after;
      bool first = true;
      while (true) {
        db.scan_batch_at(snapshot, table.name,
                         first ? std::nullopt : std::optional<std::string_view>(after), batch);
        if (batch.empty()) break;
        count += batch.size();
        after = batch.back().first;
        first = false;
      }
    }
    auto it = in_.counts.find(table.name);
    const uint64_t canonical = it == in_.counts.end() ? 0 : it->second;
    if (count != canonical) {
      warning("primary index row count disagrees with canonical table " + table.name +
              std::string(kRebuild));
    }
  }
}

}  // namespace

void compare_derived(const DerivedInputs& in, CheckReport& report) {
  DerivedComparison(in, report).run();
}

void visit_secondary_entries(const db::Shared& shared, const SecondaryVisitor& visit) {
  const auto state = shared.state.read();
  for (const auto& [key, index] : state->secondary) {
    const std::string& table = key.first;
    const std::string& column = key.second;
    for (const db::SecRun& run : index.runs()) {
      run.index->validate_pages();
      run.index->scan([&](std::string_view entry_key, std::string_view) {
        if (entry_key == db::kSecondaryRunMarkerKey) return;
        const db::SecPairParts parts = db::secondary_pair_parts(entry_key);
        if (index.contains_pair(parts.value, parts.id)) visit(table, column, parts.value, parts.id);
      });
    }
    auto walk_map = [&](const db::SecPairMap& pairs) {
      for (const auto& [value, ids] : pairs) {
        for (const std::string& id : ids) {
          if (index.contains_pair(value, id)) visit(table, column, value, id);
        }
      }
    };
    walk_map(index.inserts());
    if (const auto& frozen = index.frozen()) walk_map(frozen->inserts);
  }
}

}  // namespace vorlakdb::check::logical
