// Staging cost: `Txn::insert_record` of a 10-column record into a table
// whose columns carry NOT NULL, varchar, enum and default declarations, with
// three columns left to their defaults (one of them DEFAULT
// CURRENT_TIMESTAMP) and a generated id. Only insert_record is timed: the
// records are built beforehand, and a new transaction replaces the old one
// every kPerTxn inserts, outside the timing, to stay within the staging
// limit. The argument is that number: 4096 makes the staged list large
// enough for the allocator to map and unmap it as it grows.
//
// The database goes to a fresh directory under $VORLAKDB_BENCH_DIR, or the
// system temporary directory. Measure with a Release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "jsonio/json.h"
#include "schema/schema.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

schema::Column column(std::string name, ColumnType type, bool not_null = false) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = !not_null;
  return c;
}

schema::TableSchema ten_columns() {
  schema::TableSchema t;
  t.name = "orders";
  schema::Column name = column("name", ColumnType::Text, true);
  name.max_length = 64;
  schema::Column status = column("status", ColumnType::Text, true);
  status.enum_values = std::vector<std::string>{"new", "paid", "shipped", "closed"};
  schema::Column quantity = column("quantity", ColumnType::Int64, true);
  schema::Column priority = column("priority", ColumnType::Int64);
  priority.default_ = jsonio::Json::integer(3);
  schema::Column created = column("created", ColumnType::Timestamp);
  created.default_current_timestamp = true;
  schema::Column note = column("note", ColumnType::Text);
  note.default_ = jsonio::Json::string("none");
  t.columns = {name,
               status,
               quantity,
               column("price", ColumnType::Float64),
               column("paid", ColumnType::Bool),
               column("customer", ColumnType::Text),
               column("due", ColumnType::Date),
               priority,
               created,
               note};
  return t;
}

db::Record seven_values() {
  return db::Record{{"name", Value::text("a widget of some kind")},
                    {"status", Value::text("paid")},
                    {"quantity", Value::int64(12)},
                    {"price", Value::float64(19.5)},
                    {"paid", Value::boolean(true)},
                    {"customer", Value::text("customer-000123")},
                    {"due", Value::date(20000)}};
}

void BM_InsertRecordStaging(benchmark::State& state) {
  const char* base = std::getenv("VORLAKDB_BENCH_DIR");
  std::string dir = (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                    "vorlakdb-txn-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::string path = dir + "/db";
  {
    std::optional<db::Db> db;
    db.emplace(db::open_entry(path.c_str(), nullptr).db);
    db->create_table(ten_columns());

    const size_t kPerTxn = static_cast<size_t>(state.range(0));
    const db::Record prototype = seven_values();
    std::vector<db::Record> records;
    std::optional<db::Txn> txn;
    size_t used = kPerTxn;
    for (auto _ : state) {
      if (used == kPerTxn) {
        state.PauseTiming();
        txn.reset();
        txn.emplace(db->begin());
        txn->schema("orders");  // the table's first use is not what is measured
        records.assign(kPerTxn, prototype);
        used = 0;
        state.ResumeTiming();
      }
      benchmark::DoNotOptimize(txn->insert_record("orders", std::move(records[used++])));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRecordStaging)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
