// The table the maintenance benchmarks (check, salvage) run on, built once
// per process through the engine: t (grp int64, code text, body text) with a
// secondary index on grp, a unique index on code and a text index on body,
// loaded in transactions of 100,000 inserts. An explicit checkpoint puts
// all but the last transaction into segments; the last one stays in the
// WAL. The handle is closed on return.
#ifndef VORLAKDB_BENCH_BENCH_TABLE_H_
#define VORLAKDB_BENCH_BENCH_TABLE_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "txn/txn.h"

namespace vorlakdb::bench {

// $<env> as a count, or `fallback`.
inline size_t env_count(const char* env, size_t fallback) {
  const char* text = std::getenv(env);
  return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// $VORLAKDB_BENCH_DIR, or the system temporary directory.
inline std::string bench_root() {
  const char* dir = std::getenv("VORLAKDB_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

inline db::DbOptions big_memory_options() {
  db::DbOptions options;
  options.durability = db::Durability::Fast;
  options.memory.total_memory_bytes = uint64_t{8} << 30;
  options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
  options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
  return options;
}

inline schema::Column bench_column(const char* name, ColumnType type) {
  schema::Column c;
  c.name = name;
  c.type = type;
  return c;
}

inline void build_bench_table(const std::string& path, size_t rows) {
  constexpr size_t kRowsPerTxn = 100'000;
  { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
  db::OpenedDb opened = db::open_with(path, big_memory_options());
  const db::Db& db = opened.db;
  schema::TableSchema table;
  table.name = "t";
  table.columns = {bench_column("grp", ColumnType::Int64), bench_column("code", ColumnType::Text),
                   bench_column("body", ColumnType::Text)};
  db.create_table(table);
  db.create_index("t", "grp", false);
  db.create_index("t", "code", true);
  db.create_text_index("t", "body");
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                 "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::mt19937_64 rng(42);
  for (size_t from = 0; from < rows; from += kRowsPerTxn) {
    if (from + kRowsPerTxn >= rows && from > 0) db.checkpoint();
    db::Txn txn = db.begin();
    for (size_t i = from; i < std::min(rows, from + kRowsPerTxn); ++i) {
      std::string body;
      for (int w = 0; w < 6; ++w) {
        if (w > 0) body.push_back(' ');
        body += kWords[rng() % 12];
      }
      db::Record record{{"grp", Value::int64(static_cast<int64_t>(rng() % 1000))},
                        {"code", Value::text("c" + std::to_string(i))},
                        {"body", Value::text(std::move(body))}};
      txn.insert_record("t", std::move(record));
    }
    std::move(txn).commit();
  }
}

}  // namespace vorlakdb::bench

#endif  // VORLAKDB_BENCH_BENCH_TABLE_H_
