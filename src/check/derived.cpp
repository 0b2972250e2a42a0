// The derived comparison of the logical check and the secondary pair walk.
#include "check/derived.h"

#include <algorithm>
#include <cstdint>
#include <map>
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

// Every live pair of one index, once per place it is stored: the pairs of
// each run (every page checked again as it is read; the format marker
// skipped), then the live additions, then the frozen additions.
void visit_index_entries(std::string_view table, std::string_view column, const db::SecIdx& index,
                         const SecondaryVisitor& visit) {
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

// The pair entries of one run in key order, the format marker skipped.
// Throws Corrupt for a damaged page or entry and for a key below the one
// before it.
class RunStream {
 public:
  explicit RunStream(const paged::PagedIndex& run) : cursor_(run.prefix_cursor_after("")) {
    advance();
  }

  bool valid() const { return entry_.has_value(); }
  std::string_view key() const { return entry_->key; }
  std::string_view value() const { return entry_->value; }

  void advance() {
    std::optional<std::string_view> previous;
    if (entry_) previous = entry_->key;
    do {
      entry_ = cursor_.next();
    } while (entry_ && entry_->key == db::kSecondaryRunMarkerKey);
    if (entry_ && previous && entry_->key < *previous) {
      throw Error::corrupt("secondary index: run keys out of order");
    }
  }

 private:
  paged::PagedPrefixCursor cursor_;
  std::optional<paged::PagedEntry> entry_;
};

// The pair keys of an index's live and frozen additions, each once, in key
// order. Holds views into the index's delta maps, which must not change.
class DeltaPairStream {
 public:
  explicit DeltaPairStream(const db::SecIdx& index) : index_(index) {
    for (const auto& entry : index.inserts()) values_.push_back(entry.first);
    if (index.frozen()) {
      for (const auto& entry : index.frozen()->inserts) values_.push_back(entry.first);
    }
    // Pair keys order values by length first, then by bytes.
    std::sort(values_.begin(), values_.end(), [](std::string_view a, std::string_view b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    next_value();
  }

  bool valid() const { return has_key_; }
  std::string_view key() const { return key_; }

  void advance() {
    if (live_.active() && frozen_.active() && live_.id() == frozen_.id()) {
      live_.step();
      frozen_.step();
    } else if (live_.active() && (!frozen_.active() || live_.id() < frozen_.id())) {
      live_.step();
    } else {
      frozen_.step();
    }
    if (!make_key()) next_value();
  }

 private:
  // The ids of one value in one map, ascending.
  class Ids {
   public:
    void reset(const db::SecPairMap* map, std::string_view value) {
      active_ = false;
      if (map == nullptr) return;
      auto found = map->find(value);
      if (found == map->end()) return;
      it_ = found->second.begin();
      end_ = found->second.end();
      active_ = it_ != end_;
    }
    bool active() const { return active_; }
    std::string_view id() const { return *it_; }
    void step() { active_ = ++it_ != end_; }

   private:
    db::SecIdSet::const_iterator it_;
    db::SecIdSet::const_iterator end_;
    bool active_ = false;
  };

  // Moves to the first pair of the next value that has one.
  void next_value() {
    has_key_ = false;
    while (next_ < values_.size()) {
      value_ = values_[next_++];
      live_.reset(&index_.inserts(), value_);
      frozen_.reset(index_.frozen() ? &index_.frozen()->inserts : nullptr, value_);
      if (make_key()) return;
    }
  }

  // Builds the key of the smaller current id; false when the value has no
  // more ids.
  bool make_key() {
    std::optional<std::string_view> id;
    if (live_.active()) id = live_.id();
    if (frozen_.active() && (!id || frozen_.id() < *id)) id = frozen_.id();
    has_key_ = id.has_value();
    if (!has_key_) return false;
    key_.clear();
    db::append_secondary_pair_prefix(key_, value_);
    key_.append(*id);
    return true;
  }

  const db::SecIdx& index_;
  std::vector<std::string_view> values_;
  size_t next_ = 0;
  std::string_view value_;
  Ids live_;
  Ids frozen_;
  std::string key_;
  bool has_key_ = false;
};

class DerivedComparison {
 public:
  DerivedComparison(const DerivedInputs& in, CheckReport& report) : in_(in), report_(report) {}

  void run();

 private:
  // What the row comparison learned of one secondary index.
  struct PairTally {
    uint64_t canonical = 0;  // canonical pairs: rows with a non-NULL value
    bool all_found = true;   // every one of them is in the index
  };

  void warning(std::string line) { report_.warnings.push_back(std::move(line)); }
  void validate_files();
  void validate_file(const std::string& dir, const std::string& name);
  void validate_listed_runs(const std::string& dir, const std::string& name);
  void compare_rows(db::Db& db);
  // The noncanonical-pair walk over every index the counts do not clear.
  void walk_pairs(const db::Shared& shared);
  void verify_pair(std::string_view table, std::string_view column, std::string_view value,
                   std::string_view id);
  void compare_counts(db::Db& db);
  // The tallies of the table's indexes, in the table's index order; null
  // for a column indexed twice, whose pairs the counts cannot clear.
  std::vector<PairTally*> table_tallies(const schema::TableSchema& table);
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
  std::map<db::IndexKey, PairTally> tallies_;  // pointers into it stay valid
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
    // Vector indexes are not compared, and their catch-up could flush a
    // run into the directory: they are left out.
    db::DbOptions options;
    options.read_only = true;
    options.memory = in_.memory;
    opened.emplace(db::open_with(in_.path, std::move(options), db::VectorIndexes::Skip));
  } catch (const Error& e) {
    warning("derived read view unavailable for comparison: " + e.display());
    return;
  }
  compare_rows(opened->db);
  walk_pairs(*opened->db.shared());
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
  std::vector<char> encoded_null;    // per index: the row's value is NULL
  std::vector<std::string> encoded;  // per index: the row's indexed value
  std::vector<PairTally*> tallies;   // per index: its tally
  const schema::TableSchema* table = nullptr;
  in_.live.scan([&](std::string_view key, std::string_view value) {
    parse_row_key(key, table_name, id);
    if (table == nullptr || table->name != table_name) {
      table = in_.catalog.table(table_name);
      if (table != nullptr) tallies = table_tallies(*table);
    }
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
      encoded_null.resize(n_indexes);
      encoded.resize(n_indexes);
    }
    for (size_t i = 0; i < n_indexes; ++i) {
      const schema::IndexDef& index = table->indexes[i];
      present[i] = !indexed_value(*table, value, index.column,
                                  column_position(*table, index.column), encoded[i]);
      encoded_null[i] = present[i];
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
      if (tallies[i] != nullptr && !encoded_null[i]) ++tallies[i]->canonical;
      if (!present[i]) {
        if (tallies[i] != nullptr) tallies[i]->all_found = false;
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

std::vector<DerivedComparison::PairTally*> DerivedComparison::table_tallies(
    const schema::TableSchema& table) {
  std::vector<PairTally*> out;
  for (const schema::IndexDef& index : table.indexes) {
    PairTally* tally = &tallies_[db::IndexKey{table.name, index.column}];
    for (PairTally*& earlier : out) {
      if (earlier == tally) {
        tally->all_found = false;
        earlier = nullptr;
        tally = nullptr;
      }
    }
    out.push_back(tally);
  }
  return out;
}

void DerivedComparison::walk_pairs(const db::Shared& shared) {
  const SecondaryVisitor visit = [&](std::string_view table, std::string_view column,
                                     std::string_view value, std::string_view id) {
    verify_pair(table, column, value, id);
  };
  const auto state = shared.state.read();
  for (const auto& [key, index] : state->secondary) {
    auto tally = tallies_.find(key);
    if (tally != tallies_.end() && tally->second.all_found) {
      // Every canonical pair is in the index; when the index holds no more
      // distinct live pairs than that, it holds no other pair, and the walk
      // could find nothing. A count that cannot be made (a damaged run)
      // leaves the judgement, and the error, to the walk.
      std::optional<uint64_t> live;
      try {
        live = count_live_pairs(index);
      } catch (const Error&) {
      }
      if (live == tally->second.canonical) continue;
    }
    visit_index_entries(key.first, key.second, index, visit);
  }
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
  for (const auto& [key, index] : state->secondary) visit_index_entries(key.first, key.second, index, visit);
}

uint64_t count_live_pairs(const db::SecIdx& index) {
  std::vector<RunStream> runs;
  runs.reserve(index.runs().size());
  for (const db::SecRun& run : index.runs()) {
    run.index->validate_pages();
    runs.emplace_back(*run.index);
  }
  DeltaPairStream additions(index);
  std::string key;
  uint64_t live = 0;
  while (true) {
    // The smallest key any source has next.
    std::optional<std::string_view> next;
    for (const RunStream& run : runs) {
      if (run.valid() && (!next || run.key() < *next)) next = run.key();
    }
    if (additions.valid() && (!next || additions.key() < *next)) next = additions.key();
    if (!next) return live;
    key.assign(*next);

    db::SecPairResolution state;
    for (RunStream& run : runs) {
      while (run.valid() && run.key() == key) {
        const db::SecPairState pair = db::decode_secondary_pair_value(run.value());
        state.apply_run(pair.generation, pair.op);
        run.advance();
      }
    }
    if (additions.valid() && additions.key() == key) additions.advance();
    const db::SecPairParts parts = db::secondary_pair_parts(key);
    if (index.contains_pair_given_runs(parts.value, parts.id, state)) ++live;
  }
}

}  // namespace vorlakdb::check::logical
