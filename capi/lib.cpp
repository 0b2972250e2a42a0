// The exported functions of the shared library. Each one is a thin frame
// (capi/frame.h) around the engine: it checks its arguments in a fixed
// order, converts C strings and JSON, calls the engine and hands back JSON.
//
// Handles:
//   Db                one open database (`db::Db`), freed by vorlakdb_close
//   VorlakDbTxn       a mutex around an optional `db::Txn`: open while it
//                     holds one; commit and rollback take it out, leaving
//                     the handle closed; vorlakdb_txn_close frees it
//   VorlakDbSnapshot  one `db::Snapshot`, immutable
// Transactions and snapshots hold the database's shared state, so they stay
// valid memory after vorlakdb_close; the engine then refuses their reads,
// writes and commits with "database is closed".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capi/frame.h"
#include "capi/json_forms.h"
#include "db/open.h"
#include "db/shared.h"
#include "sql/bind.h"
#include "sql/dispatch.h"
#include "sql/parse_cache.h"
#include "sql/txn_exec.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "vorlakdb.h"

// The opaque database handle given to C callers. `vorlakdb_close` closes the wrapped `db::Db` and
// frees the handle.
struct Db {
  explicit Db(vorlakdb::db::Db d) : db(std::move(d)) {}
  vorlakdb::db::Db db;
};

// `mu` makes calls on one transaction handle run one at a time. `txn` is empty once commit or
// rollback has taken it out.
struct VorlakDbTxn {
  explicit VorlakDbTxn(vorlakdb::db::Txn t) : txn(std::move(t)) {}
  std::mutex mu;
  std::optional<vorlakdb::db::Txn> txn;
};

// The snapshot handle. No function here changes it after it is opened.
struct VorlakDbSnapshot {
  explicit VorlakDbSnapshot(vorlakdb::db::Snapshot s) : snapshot(std::move(s)) {}
  vorlakdb::db::Snapshot snapshot;
};

namespace vorlakdb::capi {
namespace {

// The pointer `vorlakdb_version` returns points at a string literal, so it stays valid for the
// life of the program.
constexpr const char* kVersion = "0.0.1";

Error invalid(const char* message) { return Error::invalid_argument(message); }

// Every Db entry point calls this first, so a NULL handle is reported before any other argument is
// looked at.
const db::Db& database(const ::Db* handle) {
  if (handle == nullptr) throw invalid(kNullDatabase);
  return handle->db;
}

// Locks the handle. std::mutex is never left poisoned: a fault unwinds
// through the guard, which unlocks.
std::unique_lock<std::mutex> txn_guard(VorlakDbTxn* handle) {
  if (handle == nullptr) throw invalid(kNullTransaction);
  // The caller keeps the returned lock for the rest of its call, which serializes all work on that
  // transaction.
  return std::unique_lock<std::mutex>(handle->mu);
}

db::Txn& open_txn(VorlakDbTxn* handle) {
  // The caller must already hold the handle's lock. A handle emptied by commit or rollback reports
  // kTransactionClosed.
  if (!handle->txn) throw invalid(kTransactionClosed);
  return *handle->txn;
}

void write_json(char** out, const jsonio::Json& json) { out_string(out, jsonio::to_compact(json)); }

// Hands back the text `append` writes. The text is built in a buffer the
// thread keeps, so that a large result does not grow a new string each time.
template <typename Append>
void write_text(char** out, Append&& append) {
  // A NULL out fails here, before the result text is built.
  require_out(out);
  thread_local std::string buffer;
  // Clearing keeps the capacity from the thread's previous call, so a similar-sized result needs
  // no new allocation.
  buffer.clear();
  append(buffer);
  out_string(out, buffer);
  // A rare huge result does not stay with the thread.
  if (buffer.capacity() > (size_t{1} << 20)) std::string().swap(buffer);
}

void write_record_lookup(char** out, const std::optional<db::Record>& record) {
  // A missing record is reported as {"record":null}, not as an error.
  write_json(out, jsonio::Json::object({{"record", record ? record_to_json(*record) : jsonio::Json()}}));
}

sql::exec::QueryOutput run_with_params(const db::Db& db, std::string_view sql,
                                       std::optional<sql::exec::SqlParams> params) {
  // Without parameters the statement goes to the plain query entry point.
  if (!params) return db.query(sql);
  // The permit is held until this function returns, which covers the whole parameterized
  // execution.
  const memory::MemoryPermit permit = db.acquire_query_memory();
  if (auto* positional = std::get_if<sql::exec::SqlParams::Positional>(&params->v)) {
    return sql::exec::execute_positional(db, sql, *positional);
  }
  // One timestamp is shared by binding and execution, so both see the same current time.
  const int64_t now = sql::exec::current_timestamp_micros();
  const std::shared_ptr<const sql::parser::CachedStatement> entry = sql::parser::parse_entry(sql);
  // The cached entry is shared and const, so binding works on a copy of its tree. The unbound
  // entry is still passed on for execution.
  sql::ast::Statement statement = entry->tree;
  sql::exec::bind_statement(statement, *params, now);
  return sql::exec::execute_statement(db, std::move(statement), now, entry.get());
}

// One statement inside `txn`; takes no query memory permit.
sql::exec::QueryOutput run_in_txn(db::Txn& txn, std::string_view sql,
                                  std::optional<sql::exec::SqlParams> params) {
  // With no parameters, the positional path runs with an empty list, so every statement without
  // named parameters takes the same route.
  if (!params) return sql::exec::execute_txn_positional(txn, sql, {});
  if (auto* positional = std::get_if<sql::exec::SqlParams::Positional>(&params->v)) {
    return sql::exec::execute_txn_positional(txn, sql, *positional);
  }
  const int64_t now = sql::exec::current_timestamp_micros();
  // Named parameters are bound into a parsed statement, which is then run against the transaction.
  sql::ast::Statement statement = sql::parser::parse_cached(sql);
  sql::exec::bind_statement(statement, *params, now);
  return sql::exec::execute_txn_statement(txn, std::move(statement), now);
}

// The member `key` of a search request when it is a string, else
// InvalidArgument "missing '<key>'" (also when params is not an object).
const std::string& required_string(const jsonio::Json& params, const char* key) {
  const jsonio::Json* member = params.find(key);
  if (member == nullptr || !member->is_string()) {
    // For example, a request without a "table" string fails with "missing 'table'".
    throw Error::invalid_argument(std::string("missing '") + key + "'");
  }
  return member->as_string();
}

// "top_k" when it is a JSON integer that fits an unsigned 64-bit value,
// else 10.
uint64_t top_k_of(const jsonio::Json& params) {
  const jsonio::Json* member = params.find("top_k");
  // A value of -1 or "5" falls back to 10. The same default applies when params is not an object.
  if (member == nullptr || member->kind() != jsonio::Json::Kind::UInt) return 10;
  return member->as_uint();
}

// A member that counts only when it is a JSON integer that fits an
// unsigned 64-bit value; nothing otherwise.
std::optional<uint64_t> optional_uint(const jsonio::Json& params, const char* key) {
  const jsonio::Json* member = params.find(key);
  // This works like top_k_of but returns no default, so each caller can choose its own.
  if (member == nullptr || member->kind() != jsonio::Json::Kind::UInt) return std::nullopt;
  return member->as_uint();
}

// A string member naming one of a set of words: the default when absent or
// not a string; `unknown` with the text when it names none of them.
template <typename T>
T word_member(const jsonio::Json& params, const char* key, T fallback, std::optional<T> (*from_name)(std::string_view),
              const char* unknown) {
  const jsonio::Json* member = params.find(key);
  if (member == nullptr || !member->is_string()) return fallback;
  std::optional<T> value = from_name(member->as_string());
  // For example, metric "foo" fails with "unknown metric 'foo'".
  if (!value) throw Error::invalid_argument(std::string(unknown) + " '" + member->as_string() + "'");
  return *value;
}

}  // namespace
}  // namespace vorlakdb::capi

using namespace vorlakdb;
using namespace vorlakdb::capi;

extern "C" {

const char* vorlakdb_version(void) { return kVersion; }

const char* vorlakdb_last_error(void) { return last_error(); }

// std::free(nullptr) does nothing, so a NULL string is accepted here.
void vorlakdb_free_string(char* s) { std::free(s); }

int32_t vorlakdb_open(const char* path, const char* options_json, Db** out) {
  return guarded([&] {
    // The database is opened before out is checked.
    db::OpenedDb opened = db::open_entry(path, options_json);
    // The database just opened (or created) is closed again when `out` is
    // NULL: `opened` is dropped on the way out.
    require_out(out);
    *out = new Db(std::move(opened.db));
  });
}

int32_t vorlakdb_close(Db* db) {
  // Closing NULL is a no-op that succeeds.
  if (db == nullptr) return kStatusOk;
  // The close sequence runs inside the guard, so that a fault in it reaches
  // the caller; the handle is freed either way.
  std::unique_ptr<Db> owned(db);
  return guarded([&] {
    owned->db.close();
    // Destruction also runs inside the guard, so a fault while tearing down reaches the caller as
    // a status.
    owned.reset();
  });
}

int32_t vorlakdb_query(Db* db, const char* sql, char** out) {
  return guarded([&] {
    // The arguments are checked in order: the handle first, then the SQL text.
    const db::Db& d = database(db);
    const std::string_view text = cstr(sql);
    write_json(out, output_to_json(d.query(text)));
  });
}

int32_t vorlakdb_query_params(Db* db, const char* sql, const char* params_json, char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    const std::string_view text = cstr(sql);
    // A parse failure is reported with the prefix "SQL params: ".
    const jsonio::Json json = parse_json_arg(cstr(params_json), "SQL params: ");
    std::optional<sql::exec::SqlParams> params = json_to_params(json);
    write_json(out, output_to_json(run_with_params(d, text, std::move(params))));
  });
}

int32_t vorlakdb_checkpoint(Db* db) {
  return guarded([&] { database(db).checkpoint(); });
}

int32_t vorlakdb_compact(Db* db) {
  return guarded([&] { database(db).compact(); });
}

int32_t vorlakdb_txn_begin(Db* db, VorlakDbTxn** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    // out is checked before begin, so a NULL out never starts a transaction.
    require_out(out);
    *out = new VorlakDbTxn(d.begin());
  });
}

int32_t vorlakdb_txn_query_params(VorlakDbTxn* txn, const char* sql, const char* params_json,
                                  char** out) {
  return guarded([&] {
    // The SQL text and parameter JSON are read before the lock is taken, so parsing never holds
    // the handle's lock. A NULL handle is reported only after both have passed.
    const std::string_view text = cstr(sql);
    const jsonio::Json json = parse_json_arg(cstr(params_json), "SQL params: ");
    auto lock = txn_guard(txn);
    db::Txn& t = open_txn(txn);
    write_json(out, output_to_json(run_in_txn(t, text, json_to_params(json))));
  });
}

int32_t vorlakdb_txn_insert(VorlakDbTxn* txn, const char* table, const char* record_json, char** out) {
  return guarded([&] {
    auto lock = txn_guard(txn);
    db::Txn& t = open_txn(txn);
    const std::string_view name = cstr(table);
    const jsonio::Json json = parse_json_arg(cstr(record_json), "record: ");
    db::Record record = json_to_record(json);
    // insert_record returns the id of the new record, which is then used to read it back.
    std::string id = t.insert_record(name, std::move(record));
    // The record is read back from the transaction so the result shows it as stored, including its
    // id.
    std::optional<db::Record> staged = t.get(name, id);
    // A just-inserted record that cannot be read back is treated as an internal fault, not a
    // caller error.
    if (!staged) throw std::logic_error("inserted record is not staged");
    write_json(out, jsonio::Json::object({{"id", jsonio::Json::string(std::move(id))},
                                          {"record", record_to_json(*staged)}}));
  });
}

int32_t vorlakdb_txn_get(VorlakDbTxn* txn, const char* table, const char* id, char** out) {
  return guarded([&] {
    auto lock = txn_guard(txn);
    db::Txn& t = open_txn(txn);
    const std::string_view name = cstr(table);
    const std::string_view key = cstr(id);
    write_record_lookup(out, t.get(name, key));
  });
}

int32_t vorlakdb_txn_update(VorlakDbTxn* txn, const char* table, const char* id, const char* patch_json) {
  return guarded([&] {
    auto lock = txn_guard(txn);
    db::Txn& t = open_txn(txn);
    const jsonio::Json json = parse_json_arg(cstr(patch_json), "patch: ");
    const std::string_view name = cstr(table);
    const std::string_view key = cstr(id);
    // The patch has the same JSON form as a record and is converted the same way.
    t.update(name, key, json_to_record(json));
  });
}

int32_t vorlakdb_txn_delete(VorlakDbTxn* txn, const char* table, const char* id, uint8_t* out) {
  return guarded([&] {
    // out is checked before locking, so a NULL out fails without touching the transaction.
    require_out(out);
    auto lock = txn_guard(txn);
    db::Txn& t = open_txn(txn);
    const std::string_view name = cstr(table);
    const std::string_view key = cstr(id);
    *out = t.delete_record(name, key) ? 1 : 0;
  });
}

int32_t vorlakdb_txn_commit(VorlakDbTxn* txn, uint64_t* out) {
  return guarded([&] {
    // A NULL handle and a NULL out are both reported as kNullPointer.
    if (txn == nullptr || out == nullptr) throw invalid(kNullPointer);
    std::optional<db::Txn> taken;
    {
      std::lock_guard<std::mutex> lock(txn->mu);
      // The swap moves the transaction out under the lock and leaves the handle empty.
      taken.swap(txn->txn);
    }
    // A second commit, or a commit after rollback, finds the handle empty.
    if (!taken) throw invalid(kTransactionClosed);
    // Committed outside the handle's lock: a call arriving meanwhile finds
    // the handle closed.
    *out = std::move(*taken).commit();
  });
}

int32_t vorlakdb_txn_rollback(VorlakDbTxn* txn) {
  return guarded([&] {
    auto lock = txn_guard(txn);
    // Rolling back a handle that is already closed does nothing and succeeds.
    txn->txn.reset();
  });
}

int32_t vorlakdb_txn_close(VorlakDbTxn* txn) {
  if (txn == nullptr) return kStatusOk;
  std::unique_ptr<VorlakDbTxn> owned(txn);
  // Closing a handle that still holds a transaction drops that transaction together with the
  // handle.
  return guarded([&] { owned.reset(); });
}

int32_t vorlakdb_snapshot_open(Db* db, VorlakDbSnapshot** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    require_out(out);
    *out = new VorlakDbSnapshot(d.snapshot());
  });
}

int32_t vorlakdb_snapshot_close(VorlakDbSnapshot* snapshot) {
  if (snapshot == nullptr) return kStatusOk;
  std::unique_ptr<VorlakDbSnapshot> owned(snapshot);
  return guarded([&] { owned.reset(); });
}

int32_t vorlakdb_snapshot_get(Db* db, VorlakDbSnapshot* snapshot, const char* table, const char* id,
                              char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    if (snapshot == nullptr) throw invalid(kNullSnapshot);
    const std::string_view name = cstr(table);
    const std::string_view key = cstr(id);
    const db::Snapshot& s = snapshot->snapshot;
    // Snapshots are matched to databases by their shared state. A snapshot from another database
    // is refused with kForeignSnapshot.
    if (s.shared() != d.shared()) throw invalid(kForeignSnapshot);
    // The read sees the table as of the snapshot's version.
    write_record_lookup(out, db::reads::shared_get_at(*d.shared(), name, key, s.version()));
  });
}

int32_t vorlakdb_snapshot_scan(Db* db, VorlakDbSnapshot* snapshot, const char* table, char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    if (snapshot == nullptr) throw invalid(kNullSnapshot);
    const std::string_view name = cstr(table);
    std::vector<db::RecordRow> rows;
    {
      // The memory permit covers only the scan. It is released before the JSON is built.
      const memory::MemoryPermit permit = d.acquire_query_memory();
      const db::Snapshot& s = snapshot->snapshot;
      if (s.shared() != d.shared()) throw invalid(kForeignSnapshot);
      rows = db::reads::shared_scan_at(*d.shared(), name, s.version());
    }
    jsonio::JsonArray records;
    records.reserve(rows.size());
    for (const db::RecordRow& row : rows) records.push_back(record_to_json(row.second));
    // The rows are destroyed once converted, so they do not stay in memory alongside the JSON
    // while the text is written.
    rows.clear();
    write_json(out, jsonio::Json::object({{"rows", jsonio::Json::array(std::move(records))}}));
  });
}

int32_t vorlakdb_search_text(Db* db, const char* params_json, char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    const jsonio::Json params = parse_json_arg(cstr(params_json), "params: ");
    // The fields are checked in order: table, then column, then query.
    const std::string& table = required_string(params, "table");
    const std::string& column = required_string(params, "column");
    const std::string& query = required_string(params, "query");
    const uint64_t top_k = top_k_of(params);
    const std::optional<db::SearchFilter> filter = filter_from_json(params);
    const std::vector<db::TextHit> hits = d.search_text(table, column, query, top_k, filter);
    // The hits are written as text without building a JSON tree.
    write_text(out, [&](std::string& text) { append_text_hits(text, hits); });
  });
}

int32_t vorlakdb_create_text_index(Db* db, const char* params_json) {
  return guarded([&] {
    const db::Db& d = database(db);
    const jsonio::Json params = parse_json_arg(cstr(params_json), "params: ");
    const std::string& table = required_string(params, "table");
    const std::string& column = required_string(params, "column");
    d.create_text_index(table, column);
  });
}

int32_t vorlakdb_create_vector_index(Db* db, const char* params_json) {
  return guarded([&] {
    const db::Db& d = database(db);
    const jsonio::Json params = parse_json_arg(cstr(params_json), "params: ");
    const std::string& table = required_string(params, "table");
    const std::string& column = required_string(params, "column");
    schema::VectorIndexDef def;
    // When absent, metric defaults to cosine and mode defaults to sync.
    def.metric = word_member(params, "metric", schema::VectorMetric::Cosine, &schema::vector_metric_from_name,
                             "unknown metric");
    def.mode = word_member(params, "mode", schema::VectorIndexMode::Sync, &schema::vector_index_mode_from_name,
                           "unknown mode");
    // m and ef_construction are taken only from non-negative integer members. Any other value
    // keeps the defaults.
    def.m = optional_uint(params, "m").value_or(schema::VectorIndexDef::kDefaultM);
    def.ef_construction =
        optional_uint(params, "ef_construction").value_or(schema::VectorIndexDef::kDefaultEfConstruction);
    const jsonio::Json* quantized = params.find("quantized");
    // Only a JSON boolean true turns quantization on. Anything else leaves it off.
    def.quantized = quantized != nullptr && quantized->is_bool() && quantized->as_bool();
    d.create_vector_index(table, column, def);
  });
}

int32_t vorlakdb_search_vector(Db* db, const char* params_json, char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    const jsonio::Json params = parse_json_arg(cstr(params_json), "params: ");
    const std::string& table = required_string(params, "table");
    const std::string& column = required_string(params, "column");
    const jsonio::Json* elements = params.find("vector");
    // The "vector" field must be an array. Its elements are then checked one by one.
    if (elements == nullptr || !elements->is_array()) throw Error::invalid_argument("missing 'vector'");
    std::optional<std::vector<float>> query = json_to_float_vector(elements->as_array());
    if (!query) throw Error::invalid_argument("non-numeric vector component");
    const uint64_t top_k = top_k_of(params);
    // When ef_search is absent or not an unsigned integer, nothing is passed on.
    const std::optional<uint64_t> ef_search = optional_uint(params, "ef_search");
    const std::optional<db::SearchFilter> filter = filter_from_json(params);
    const std::vector<db::HybridHit> hits = d.search_vector(table, column, *query, top_k, ef_search, filter);
    write_text(out, [&](std::string& text) { append_vector_hits(text, hits); });
  });
}

int32_t vorlakdb_search_hybrid(Db* db, const char* params_json, char** out) {
  return guarded([&] {
    const db::Db& d = database(db);
    const jsonio::Json params = parse_json_arg(cstr(params_json), "params: ");
    const std::string& table = required_string(params, "table");
    std::optional<db::HybridTextQuery> text;
    // A "text" member that is absent or not an object gives no text query. The text and vector
    // sides are each optional here.
    if (const jsonio::Json* side = params.find("text"); side != nullptr && side->is_object()) {
      const jsonio::Json* column = side->find("column");
      if (column == nullptr || !column->is_string()) throw Error::invalid_argument("text: missing 'column'");
      const jsonio::Json* query = side->find("query");
      if (query == nullptr || !query->is_string()) throw Error::invalid_argument("text: missing 'query'");
      text = db::HybridTextQuery{column->as_string(), query->as_string()};
    }
    std::optional<db::HybridVectorQuery> vector;
    // The vector side follows the same rule. Its error messages carry the prefix "vector: ".
    if (const jsonio::Json* side = params.find("vector"); side != nullptr && side->is_object()) {
      const jsonio::Json* column = side->find("column");
      if (column == nullptr || !column->is_string()) throw Error::invalid_argument("vector: missing 'column'");
      const jsonio::Json* elements = side->find("vector");
      if (elements == nullptr || !elements->is_array()) throw Error::invalid_argument("vector: missing 'vector'");
      std::optional<std::vector<float>> query = json_to_float_vector(elements->as_array());
      if (!query) throw Error::invalid_argument("vector: non-numeric component");
      vector = db::HybridVectorQuery{column->as_string(), std::move(*query)};
    }
    const uint64_t top_k = top_k_of(params);
    const std::optional<uint64_t> ef_search = optional_uint(params, "ef_search");
    const std::optional<db::SearchFilter> filter = filter_from_json(params);
    const std::vector<db::HybridHit> hits = d.search_hybrid(table, text, vector, top_k, ef_search, filter);
    write_text(out, [&](std::string& json) { append_hybrid_hits(json, hits); });
  });
}

}  // extern "C"
