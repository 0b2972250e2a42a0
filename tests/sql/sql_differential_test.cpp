// Differential test: random SELECT, INSERT, UPDATE and DELETE statements,
// and ALTER TABLE on a table of their own, run against this engine and
// against SQLite on the same data; every statement must give the same rows
// (or the same count of changed rows), and after each schema change the
// whole changed table must read alike.
//
// The statements keep to what both dialects mean alike. Where they differ by
// design, the generator stays out of the way or the check names it:
//   - ORDER BY on text: this engine's default collation is Unicode, SQLite's
//     binary; texts here are lower-case ASCII letters, which both order alike.
//   - Rows without ORDER BY come in an order neither promises (this engine:
//     id order, then join order; SQLite: its plan's), so such results are
//     compared as multisets, and LIMIT comes only with an ORDER BY that ends
//     in unique keys.
//   - Division by zero in UPDATE is an error here and NULL in SQLite: the
//     engine must fail with "division by zero", and SQLite is not run.
//   - Comparing values of different kinds is an error here and ordered by
//     kind in SQLite: the generator compares each column with its own kind.
//   - Integer overflow is an error here and turns into a float in SQLite:
//     values stay small.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sql/txn_exec.h"
#include "support/sql_helpers.h"
#include "util/error.h"

namespace vorlakdb::testing {
namespace {
namespace sql_differential_test {

using Rows = std::vector<std::string>;

class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << (err ? err : "?") << " in " << sql;
      sqlite3_free(err);
    }
  }

  Rows rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    Rows out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) line += "|";
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: line += "NULL"; break;
          case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: line += cell(Value::float64(sqlite3_column_double(stmt, i))); break;
          default:
            line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))) + "'";
        }
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  int changes() { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Drops "a." and "b." qualifiers for single-table statements.
std::string unqualified(std::string c) {
  for (const char* q : {"a.", "b."}) {
    for (size_t p = c.find(q); p != std::string::npos; p = c.find(q)) c.erase(p, 2);
  }
  return c;
}

// Random statement parts over tables a (id, k, x, y, s, g) and b (id, ak, v,
// w): small integers, floats in halves, a few lower-case words, NULLs.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string int_lit() { return chance(8) ? "NULL" : std::to_string(pick(21) - 10); }
  std::string float_lit() {
    if (chance(8)) return "NULL";
    return std::to_string(pick(41) - 20) + (chance(50) ? ".5" : ".0");
  }
  std::string text_lit() {
    if (chance(8)) return "NULL";
    static const char* words[] = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"};
    return std::string("'") + words[pick(8)] + "'";
  }
  std::string id_lit(int max) { return "'" + id_text(pick(max)) + "'"; }
  static std::string id_text(int n) {
    std::string s = std::to_string(n);
    return "r" + std::string(4 - s.size(), '0') + s;
  }

  // A predicate on one column of table `t` (alias `a` or `b`).
  std::string predicate(char t, int ids) {
    const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[pick(6)];
    std::string q(1, t);
    q += ".";
    if (t == 'a') {
      switch (pick(7)) {
        case 0: return q + "k " + op + " " + int_lit();
        case 1: return q + "x " + op + " " + int_lit();
        case 2: return q + "y " + op + " " + float_lit();
        case 3: return q + "s " + op + " " + text_lit();
        case 4: return q + (chance(50) ? "x IS NULL" : "s IS NOT NULL");
        case 5: return q + "g " + (chance(30) ? "NOT IN (" : "IN (") + int_lit() + ", " + int_lit() + ")";
        default: return q + "id " + (chance(70) ? "= " : "> ") + id_lit(ids);
      }
    }
    switch (pick(4)) {
      case 0: return q + "v " + op + " " + int_lit();
      case 1: return q + "w " + op + " " + text_lit();
      case 2: return q + (chance(50) ? "ak IS NULL" : "w IS NOT NULL");
      default: return q + "ak = " + id_lit(ids);
    }
  }

  // A SELECT over one table (a, or b a quarter of the time) with a WHERE
  // `where_percent` of the time and an ORDER BY (ending in the id, with a
  // window half the time) 60% of the time; `ordered` tells which.
  std::string single_select(int ids, int where_percent, bool& ordered) {
    const bool on_b = chance(25);
    const std::string t = on_b ? "b" : "a";
    std::string sql = "SELECT " + std::string(on_b ? "id, ak, v, w" : "id, k, x, y, s, g") + " FROM " + t + " " + t;
    if (chance(where_percent)) sql += " WHERE " + condition(t, ids);
    ordered = false;
    if (chance(60)) {
      const char* keys_a[] = {"a.x", "a.y DESC", "a.s", "a.g DESC", "a.k"};
      const char* keys_b[] = {"b.v DESC", "b.w", "b.ak"};
      sql += " ORDER BY ";
      sql += on_b ? keys_b[pick(3)] : keys_a[pick(5)];
      sql += ", " + t + ".id";
      ordered = true;
      if (chance(50)) {
        sql += " LIMIT " + std::to_string(pick(8));
        if (chance(50)) sql += " OFFSET " + std::to_string(pick(5));
      }
    }
    return sql;
  }

  // A condition of one to three predicates, with AND, OR and NOT.
  std::string condition(const std::string& tables, int ids) {
    auto one = [&] {
      std::string p = predicate(tables[pick(static_cast<int>(tables.size()))], ids);
      return chance(15) ? "NOT (" + p + ")" : p;
    };
    std::string c = one();
    for (int n = pick(3); n > 0; --n) {
      const std::string op = chance(65) ? " AND " : " OR ";
      c = chance(50) ? c + op + one() : "(" + c + op + one() + ")";
    }
    return c;
  }

 private:
  std::mt19937 rng_;
};

struct Statement {
  std::string engine;   // for this engine
  std::string sqlite;   // for SQLite
  bool ordered = false; // rows come in a total order
};

class Differential {
 public:
  explicit Differential(uint32_t seed) : gen_(seed) {
    db::DbOptions options;
    options.durability = db::Durability::Fast;
    db_.emplace(options);
    db_->exec({"CREATE TABLE a (k int64, x int64, y float64, s text, g int64)",
               "CREATE INDEX ON a (g)", "CREATE UNIQUE INDEX ON a (k)",
               "CREATE TABLE b (ak text, v int64, w text)", "CREATE INDEX ON b (ak)"});
    lite_.exec("CREATE TABLE a (id TEXT PRIMARY KEY, k INTEGER UNIQUE, x INTEGER, y REAL, s TEXT, g INTEGER) "
               "WITHOUT ROWID");
    lite_.exec("CREATE TABLE b (id TEXT PRIMARY KEY, ak TEXT, v INTEGER, w TEXT) WITHOUT ROWID");
    for (int i = 0; i < 40; ++i) insert_a(false);
    for (int i = 0; i < 40; ++i) insert_b();
  }

  // Grouped joins between random changes.
  void run_grouped_joins(int statements) {
    for (int i = 0; i < statements && !::testing::Test::HasFailure(); ++i) {
      switch (gen_.pick(10)) {
        case 0: insert_a(false); break;
        case 1: insert_b(); break;
        case 2: update(); break;
        default: select_grouped_join(); break;
      }
    }
  }

  void run(int statements) {
    for (int i = 0; i < statements && !::testing::Test::HasFailure(); ++i) step(gen_.pick(10));
  }

  // The statements of `run`, with schema changes of a third table among
  // them: ADD [COLUMN] (with and without a DEFAULT, some NOT NULL), RENAME
  // [COLUMN], DROP [COLUMN] and RENAME TO, and the inserts, updates, deletes
  // and reads that follow its columns as they come and go.
  void run_with_schema_changes(int statements) {
    create_evolving();
    for (int i = 0; i < statements && !::testing::Test::HasFailure(); ++i) {
      const int choice = gen_.pick(15);
      if (choice < 10) {
        step(choice);
      } else if (choice < 13) {
        evolving_dml();
      } else {
        evolving_ddl();
      }
    }
    compare_evolving("");
  }

  // Schema changes that compared rows.
  int schema_changes_ = 0;

 private:
  void step(int choice) {
    switch (choice) {
      case 0: insert_a(gen_.chance(40)); break;
      case 1: insert_b(); break;
      case 2: update(); break;
      case 3: remove(); break;
      case 4:
      case 5: select_single(); break;
      case 6: select_grouped(); break;
      default: select_join(); break;
    }
  }

  // ---- The table whose columns change: "c", renamed to "d" and back.

  enum class Kind { Int, Float, Text };
  struct EvolvingColumn {
    std::string name;
    Kind kind;
    bool not_null;
  };

  static const char* engine_type(Kind k) {
    return k == Kind::Int ? "int64" : k == Kind::Float ? "float64" : "text";
  }
  static const char* sqlite_type(Kind k) { return k == Kind::Int ? "INTEGER" : k == Kind::Float ? "REAL" : "TEXT"; }

  std::string literal(Kind k, bool not_null) {
    std::string lit;
    do {
      lit = k == Kind::Int ? gen_.int_lit() : k == Kind::Float ? gen_.float_lit() : gen_.text_lit();
    } while (not_null && lit == "NULL");
    return lit;
  }

  void create_evolving() {
    columns_ = {{"n1", Kind::Int, false}, {"t1", Kind::Text, false}};
    db_->exec({"CREATE TABLE c (n1 int64, t1 text)"});
    lite_.exec("CREATE TABLE c (id TEXT PRIMARY KEY, n1 INTEGER, t1 TEXT) WITHOUT ROWID");
    for (int i = 0; i < 20; ++i) evolving_insert();
  }

  std::string column_list() const {
    std::string list = "id";
    for (const EvolvingColumn& c : columns_) list += ", " + c.name;
    return list;
  }

  void compare_evolving(const std::string& where) {
    const std::string sql = "SELECT " + column_list() + " FROM " + table_ + where + " ORDER BY id";
    compare({sql, sql, true});
  }

  std::string evolving_predicate() {
    const EvolvingColumn& c = columns_[static_cast<size_t>(gen_.pick(static_cast<int>(columns_.size())))];
    const char* ops[] = {"=", "<>", "<", ">="};
    switch (gen_.pick(3)) {
      case 0: return c.name + (gen_.chance(50) ? " IS NULL" : " IS NOT NULL");
      case 1: return c.name + " " + ops[gen_.pick(4)] + " " + literal(c.kind, true);
      default: return "id = '" + evolving_id(gen_.pick(std::max(next_c_, 1))) + "'";
    }
  }

  static std::string evolving_id(int n) { return "q" + Generator::id_text(n).substr(1); }

  void evolving_insert() {
    std::string cols = "id";
    std::string values = "'" + evolving_id(next_c_++) + "'";
    for (const EvolvingColumn& c : columns_) {
      if (gen_.chance(25)) continue;  // left to its default
      cols += ", " + c.name;
      values += ", " + literal(c.kind, c.not_null);
    }
    const std::string sql = "INSERT INTO " + table_ + " (" + cols + ") VALUES (" + values + ")";
    change(sql, sql);
  }

  void evolving_dml() {
    switch (gen_.pick(6)) {
      case 0:
      case 1: evolving_insert(); return;
      case 2: {
        const EvolvingColumn& c = columns_[static_cast<size_t>(gen_.pick(static_cast<int>(columns_.size())))];
        // Arithmetic reads the stored value: NULL in records stored before
        // the column was added without a DEFAULT.
        const std::string set = c.kind == Kind::Int && gen_.chance(50)
                                    ? c.name + " = " + c.name + " + " + std::to_string(gen_.pick(5) + 1)
                                    : c.name + " = " + literal(c.kind, c.not_null);
        const std::string where = gen_.chance(70) ? " WHERE " + evolving_predicate() : "";
        change("UPDATE " + table_ + " SET " + set + where, "UPDATE " + table_ + " SET " + set + where);
        return;
      }
      case 3: {
        const std::string sql = "DELETE FROM " + table_ + " WHERE " + evolving_predicate();
        change(sql, sql);
        return;
      }
      default: compare_evolving(gen_.chance(50) ? " WHERE " + evolving_predicate() : ""); return;
    }
  }

  void evolving_ddl() {
    ++schema_changes_;
    const size_t pick = static_cast<size_t>(gen_.pick(static_cast<int>(columns_.size())));
    const std::string column_word = gen_.chance(50) ? "COLUMN " : "";
    std::string engine;
    std::string sqlite;
    switch (gen_.pick(6)) {
      case 0:
      case 1: {
        EvolvingColumn c{"e" + std::to_string(next_name_++), static_cast<Kind>(gen_.pick(3)), false};
        std::string tail_engine;
        std::string tail_sqlite;
        if (gen_.chance(60)) {
          const std::string value = literal(c.kind, true);
          c.not_null = gen_.chance(40);
          tail_engine = " DEFAULT " + value + (c.not_null ? " NOT NULL" : "");
          tail_sqlite = (c.not_null ? " NOT NULL" : "") + std::string(" DEFAULT ") + value;
        }
        engine = "ALTER TABLE " + table_ + " ADD " + column_word + c.name + " " + engine_type(c.kind) + tail_engine;
        sqlite = "ALTER TABLE " + table_ + " ADD COLUMN " + c.name + " " + sqlite_type(c.kind) + tail_sqlite;
        columns_.push_back(c);
        break;
      }
      case 2: {
        const std::string to = "e" + std::to_string(next_name_++);
        engine = "ALTER TABLE " + table_ + " RENAME " + column_word + columns_[pick].name + " TO " + to;
        sqlite = "ALTER TABLE " + table_ + " RENAME COLUMN " + columns_[pick].name + " TO " + to;
        columns_[pick].name = to;
        break;
      }
      case 3:
      case 4: {
        if (columns_.size() < 2) return evolving_dml();
        engine = "ALTER TABLE " + table_ + " DROP " + column_word + columns_[pick].name;
        sqlite = "ALTER TABLE " + table_ + " DROP COLUMN " + columns_[pick].name;
        columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(pick));
        break;
      }
      default: {
        const std::string to = table_ == "c" ? "d" : "c";
        engine = sqlite = "ALTER TABLE " + table_ + " RENAME TO " + to;
        table_ = to;
        break;
      }
    }
    try {
      db_->exec({engine});
    } catch (const Error& e) {
      ADD_FAILURE() << e.display() << " in " << engine;
      return;
    }
    lite_.exec(sqlite);
    compare_evolving("");
  }

  void compare(const Statement& s) {
    Rows mine;
    try {
      mine = db_->rows(s.engine);
    } catch (const Error& e) {
      ADD_FAILURE() << e.display() << " in " << s.engine;
      return;
    }
    Rows theirs = lite_.rows(s.sqlite);
    if (!s.ordered) {
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(mine, theirs) << s.engine;
    rows_compared_ += mine.size();
  }

  void change(const std::string& engine, const std::string& sqlite) {
    uint64_t count = 0;
    try {
      const sql::exec::QueryOutput out = db_->query(engine);
      if (const auto* a = std::get_if<sql::exec::QueryOutput::Affected>(&out.v)) count = a->count;
      if (const auto* i = std::get_if<sql::exec::QueryOutput::Inserted>(&out.v)) count = i->ids.size();
    } catch (const Error& e) {
      ADD_FAILURE() << e.display() << " in " << engine;
      return;
    }
    lite_.exec(sqlite);
    EXPECT_EQ(count, static_cast<uint64_t>(lite_.changes())) << engine;
  }

  void insert_a(bool ignore) {
    std::string rows;
    const int n = 1 + gen_.pick(3);
    for (int i = 0; i < n; ++i) {
      // Ignored inserts reuse ids and keys, to conflict on both; the others
      // take fresh ones.
      std::string id;
      std::string k = "NULL";
      if (ignore) {
        id = gen_.chance(50) ? gen_.id_lit(std::max(next_id_, 1)) : "'" + Generator::id_text(next_id_++) + "'";
        k = std::to_string(gen_.pick(next_id_ + 1));
      } else {
        id = "'" + Generator::id_text(next_id_++) + "'";
        if (gen_.chance(20)) k = std::to_string(1000 + next_id_);
      }
      if (i > 0) rows += ", ";
      // One draw a statement: the order of calls inside one expression is
      // the compiler's, and the workload must not depend on it.
      const std::string g = std::to_string(gen_.pick(5));
      const std::string s = gen_.text_lit();
      const std::string y = gen_.float_lit();
      const std::string x = gen_.int_lit();
      rows += "(" + id + ", " + k + ", " + x + ", " + y + ", " + s + ", " + g + ")";
    }
    const std::string cols = " (id, k, x, y, s, g) VALUES ";
    if (ignore) {
      change("INSERT INTO a" + cols + rows + " ON CONFLICT DO NOTHING", "INSERT OR IGNORE INTO a" + cols + rows);
    } else {
      change("INSERT INTO a" + cols + rows, "INSERT INTO a" + cols + rows);
    }
  }

  void insert_b() {
    const std::string w = gen_.text_lit();
    const std::string v = gen_.int_lit();
    const std::string ak = gen_.chance(80) ? gen_.id_lit(next_id_ + 3) : "NULL";
    const std::string row = "('" + Generator::id_text(next_b_++) + "', " + ak + ", " + v + ", " + w + ")";
    change("INSERT INTO b (id, ak, v, w) VALUES " + row, "INSERT INTO b (id, ak, v, w) VALUES " + row);
  }

  void update() {
    const std::string where = gen_.chance(85) ? " WHERE " + unqualified(gen_.condition("a", next_id_)) : "";
    std::string set;
    switch (gen_.pick(5)) {
      case 0: set = "x = x + " + std::to_string(gen_.pick(7) - 3); break;
      case 1: set = "y = y * 2.0, s = " + gen_.text_lit(); break;
      case 2: set = "g = " + std::to_string(gen_.pick(5)); break;
      case 3: set = "x = x * " + std::to_string(gen_.pick(3) - 1); break;
      default: {
        const int divisor = gen_.pick(5) - 2;
        set = "x = x / " + std::to_string(divisor);
        if (divisor == 0) {
          // By design: an error here, NULL in SQLite (unless no row with a
          // value matches).
          const std::string e = db_->error("UPDATE a SET " + set + where);
          if (e != "no error") {
            EXPECT_EQ(e, "sql error: division by zero while updating 'x'");
            return;
          }
          lite_.exec("UPDATE a SET " + set + where);
          return;
        }
      }
    }
    change("UPDATE a SET " + set + where, "UPDATE a SET " + set + where);
  }

  void remove() {
    const std::string table = gen_.chance(70) ? "a" : "b";
    const std::string sql = "DELETE FROM " + table + " WHERE " + unqualified(gen_.condition(table, next_id_));
    change(sql, sql);
  }

  void select_single() {
    bool ordered = false;
    const std::string sql = gen_.single_select(next_id_, 85, ordered);
    compare({sql, sql, ordered});
  }

  void select_grouped() {
    static const char* aggs[] = {"COUNT(*)", "COUNT(a.x)", "SUM(a.x)", "AVG(a.x)", "MIN(a.s)",
                                 "MAX(a.y)", "SUM(a.y)", "MIN(a.k)", "COUNT(a.s)"};
    std::string list;
    for (int n = 1 + gen_.pick(3); n > 0; --n) list += std::string(", ") + aggs[gen_.pick(9)];
    const bool grouped = gen_.chance(75);
    std::string sql = grouped ? "SELECT a.g" + list : "SELECT " + list.substr(2);
    if (gen_.chance(40)) {
      sql += " FROM a a JOIN b b ON b.ak = a.id";
    } else {
      sql += " FROM a a";
    }
    if (gen_.chance(60)) sql += " WHERE " + gen_.condition("a", next_id_);
    if (grouped) {
      sql += " GROUP BY a.g";
      if (gen_.chance(40)) sql += " HAVING COUNT(*) > " + std::to_string(gen_.pick(4));
    }
    const bool ordered = grouped && gen_.chance(50);
    if (ordered) sql += " ORDER BY g DESC";
    compare({sql, sql, ordered});
  }

  void select_join() {
    static const char* kinds[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN "};
    static const char* ons[] = {"b.ak = a.id", "a.id = b.ak", "b.v = a.k", "a.s = b.w", "a.k = b.v"};
    const bool b_first = gen_.chance(30);
    std::string sql = "SELECT a.id, a.x, a.s, b.id, b.v, b.w FROM ";
    sql += b_first ? "b b" : "a a";
    sql += kinds[gen_.pick(3)];
    sql += b_first ? "a a" : "b b";
    sql += " ON ";
    sql += ons[gen_.pick(5)];
    if (gen_.chance(70)) sql += " WHERE " + gen_.condition("ab", next_id_);
    bool ordered = false;
    if (gen_.chance(40)) {
      sql += " ORDER BY a.x DESC, a.id, b.id";
      ordered = true;
      if (gen_.chance(50)) {
        const std::string offset = std::to_string(gen_.pick(3));
        sql += " LIMIT " + std::to_string(gen_.pick(10)) + " OFFSET " + offset;
      }
    }
    compare({sql, sql, ordered});
  }

  // GROUP BY over an INNER or LEFT join: one or two group keys from either
  // table, aggregates over both, HAVING, and ORDER BY output names. Float
  // values are halves, so their sums are exact in any order.
  void select_grouped_join() {
    static const char* keys[] = {"a.g", "a.s", "b.w", "b.v", "a.x"};
    static const char* aggs[] = {"COUNT(*)", "COUNT(b.v)", "SUM(b.v)", "AVG(b.v)", "MIN(b.w)", "MAX(a.y)",
                                 "SUM(a.y)", "COUNT(a.x)", "MIN(a.x)", "MAX(b.id)", "COUNT(DISTINCT b.w)",
                                 "AVG(a.y)"};
    static const char* ons[] = {"b.ak = a.id", "a.id = b.ak", "b.v = a.k", "a.s = b.w", "b.v = a.x"};
    const int nkeys = gen_.pick(3);  // 0: one group
    std::vector<std::string> key_names;
    std::string list;
    for (int i = 0; i < nkeys; ++i) {
      const std::string key = keys[gen_.pick(5)];
      if (std::find(key_names.begin(), key_names.end(), key) != key_names.end()) continue;
      key_names.push_back(key);
      list += (list.empty() ? "" : ", ") + key + " AS k" + std::to_string(key_names.size() - 1);
    }
    const int naggs = 1 + gen_.pick(3);
    for (int i = 0; i < naggs; ++i) {
      list += (list.empty() ? "" : ", ") + std::string(aggs[gen_.pick(12)]) + " AS c" + std::to_string(i);
    }
    const bool b_first = gen_.chance(25);
    std::string sql = "SELECT " + list + " FROM ";
    sql += b_first ? "b b" : "a a";
    sql += gen_.chance(50) ? " JOIN " : " LEFT JOIN ";
    sql += b_first ? "a a" : "b b";
    sql += std::string(" ON ") + ons[gen_.pick(5)];
    if (gen_.chance(50)) sql += " WHERE " + gen_.condition("ab", next_id_);
    if (!key_names.empty()) {
      sql += " GROUP BY ";
      for (size_t i = 0; i < key_names.size(); ++i) sql += (i > 0 ? ", " : "") + key_names[i];
    }
    if (gen_.chance(35)) {
      static const char* havings[] = {"COUNT(*) > ", "SUM(b.v) > ", "COUNT(b.v) >= ", "MIN(a.x) < "};
      sql += std::string(" HAVING ") + havings[gen_.pick(4)] + std::to_string(gen_.pick(4));
    }
    // Ordered only when the keys are all group keys, which are unique per
    // group; an aggregate may lead.
    bool ordered = false;
    if (!key_names.empty() && gen_.chance(60)) {
      sql += " ORDER BY ";
      if (gen_.chance(30)) sql += "c0 DESC, ";
      for (size_t i = 0; i < key_names.size(); ++i) {
        sql += (i > 0 ? ", " : "") + std::string("K") + std::to_string(i) + (gen_.chance(50) ? " DESC" : "");
      }
      ordered = true;
      if (gen_.chance(50)) {
        sql += " LIMIT " + std::to_string(gen_.pick(6));
        if (gen_.chance(50)) sql += " OFFSET " + std::to_string(gen_.pick(4));
      }
    }
    compare({sql, sql, ordered});
  }

  Generator gen_;
  std::optional<SqlDb> db_;
  Sqlite lite_;
  int next_id_ = 0;
  int next_b_ = 0;
  // The changing table's name and columns, and the next fresh id and name.
  std::string table_ = "c";
  std::vector<EvolvingColumn> columns_;
  int next_c_ = 0;
  int next_name_ = 0;

 public:
  // Rows that both sides returned, over every SELECT: a run that compares
  // only empty results proves nothing.
  uint64_t rows_compared_ = 0;
};

TEST(SqlDifferential, AgreesWithSqlite) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Differential d(seed);
    d.run(400);
    EXPECT_GT(d.rows_compared_, 300u);
    std::printf("seed %u: %llu rows compared\n", seed, static_cast<unsigned long long>(d.rows_compared_));
  }
}

TEST(SqlDifferential, GroupByOverJoinsAgreesWithSqlite) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Differential d(seed);
    d.run_grouped_joins(250);
    EXPECT_GT(d.rows_compared_, 300u);
    std::printf("seed %u: %llu rows compared\n", seed, static_cast<unsigned long long>(d.rows_compared_));
  }
}

TEST(SqlDifferential, SchemaChangesAgreeWithSqlite) {
  for (uint32_t seed : {31u, 32u, 33u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Differential d(seed);
    d.run_with_schema_changes(300);
    EXPECT_GE(d.schema_changes_, 20);
    EXPECT_GT(d.rows_compared_, 300u);
    std::printf("seed %u: %d schema changes, %llu rows compared\n", seed, d.schema_changes_,
                static_cast<unsigned long long>(d.rows_compared_));
  }
}

TEST(StressSqlDifferential, AgreesWithSqliteLonger) {
  for (uint32_t seed = 100; seed < 110; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Differential(seed).run(3000);
  }
}


// Transactions on both sides: each round begins a transaction, runs a few
// statements inside it (reads that must see the round's own writes, and now
// and then a statement that fails and must leave no trace), then commits or
// rolls back; the committed tables are compared after every round. This
// engine runs the statements through its transactional road; SQLite undoes a
// failed statement and keeps its transaction open, as this engine must.
class TxnDifferential {
 public:
  explicit TxnDifferential(uint32_t seed) : gen_(seed) {
    db::DbOptions options;
    options.durability = db::Durability::Fast;
    db_.emplace(options);
    db_->exec({"CREATE TABLE a (k int64, x int64, y float64, s text, g int64)",
               "CREATE TABLE b (ak text, v int64, w text)"});
    lite_.exec("CREATE TABLE a (id TEXT PRIMARY KEY, k INTEGER, x INTEGER, y REAL, s TEXT, g INTEGER) "
               "WITHOUT ROWID");
    lite_.exec("CREATE TABLE b (id TEXT PRIMARY KEY, ak TEXT, v INTEGER, w TEXT) WITHOUT ROWID");
    for (int i = 0; i < 30; ++i) {
      const std::string a = "INSERT INTO a (id, k, x, y, s, g) VALUES " + a_row();
      const std::string b = "INSERT INTO b (id, ak, v, w) VALUES " + b_row();
      db_->exec({a, b});
      lite_.exec(a);
      lite_.exec(b);
    }
  }

  void run(int rounds) {
    for (int r = 0; r < rounds && !::testing::Test::HasFailure(); ++r) round();
  }

  // Rows compared inside transactions, and statements that failed there.
  uint64_t rows_compared_ = 0;
  uint64_t failed_statements_ = 0;

 private:
  void round() {
    db::Txn txn = db_->db().begin();
    lite_.exec("BEGIN");
    for (int n = 2 + gen_.pick(7); n > 0; --n) {
      switch (gen_.pick(9)) {
        case 0: change(txn, "INSERT INTO a (id, k, x, y, s, g) VALUES " + a_rows()); break;
        case 1: change(txn, "INSERT INTO b (id, ak, v, w) VALUES " + b_row()); break;
        case 2: update(txn); break;
        case 3: remove(txn); break;
        case 4: failing_insert(txn); break;
        default: select(txn); break;
      }
    }
    if (gen_.chance(70)) {
      std::move(txn).commit();
      lite_.exec("COMMIT");
    } else {
      lite_.exec("ROLLBACK");
    }
    for (const char* q : {"SELECT id, k, x, y, s, g FROM a ORDER BY id", "SELECT id, ak, v, w FROM b ORDER BY id"}) {
      EXPECT_EQ(db_->rows(q), lite_.rows(q)) << q;
    }
  }

  sql::exec::QueryOutput query(db::Txn& txn, const std::string& sql) {
    return sql::exec::execute_txn_positional(txn, sql, {});
  }

  std::string a_row() {
    // One draw a statement, as in the other workload.
    const std::string g = std::to_string(gen_.pick(5));
    const std::string s = gen_.text_lit();
    const std::string y = gen_.float_lit();
    const std::string x = gen_.int_lit();
    const std::string k = gen_.int_lit();
    return "('" + Generator::id_text(next_a_++) + "', " + k + ", " + x + ", " + y + ", " + s + ", " + g + ")";
  }
  std::string a_rows() {
    std::string rows = a_row();
    for (int n = gen_.pick(3); n > 0; --n) rows += ", " + a_row();
    return rows;
  }
  std::string b_row() {
    const std::string w = gen_.text_lit();
    const std::string v = gen_.int_lit();
    const std::string ak = gen_.chance(80) ? gen_.id_lit(next_a_ + 3) : "NULL";
    return "('" + Generator::id_text(next_b_++) + "', " + ak + ", " + v + ", " + w + ")";
  }

  void change(db::Txn& txn, const std::string& sql) {
    uint64_t count = 0;
    try {
      const sql::exec::QueryOutput out = query(txn, sql);
      if (const auto* a = std::get_if<sql::exec::QueryOutput::Affected>(&out.v)) count = a->count;
      if (const auto* i = std::get_if<sql::exec::QueryOutput::Inserted>(&out.v)) count = i->ids.size();
    } catch (const Error& e) {
      ADD_FAILURE() << e.display() << " in " << sql;
      return;
    }
    lite_.exec(sql);
    EXPECT_EQ(count, static_cast<uint64_t>(lite_.changes())) << sql;
  }

  void update(db::Txn& txn) {
    const std::string where = gen_.chance(85) ? " WHERE " + unqualified(gen_.condition("a", next_a_)) : "";
    std::string set;
    switch (gen_.pick(4)) {
      case 0: set = "x = x + " + std::to_string(gen_.pick(7) - 3); break;
      case 1: set = "y = y * 2.0, s = " + gen_.text_lit(); break;
      case 2: set = "g = " + std::to_string(gen_.pick(5)) + ", x = x * 2"; break;
      default: {
        // Fails here (unless no matched record has an x), and is not run
        // in SQLite, where it would set x to NULL: the later reads show
        // whether the failed statement left anything behind.
        const std::string sql = "UPDATE a SET g = 9, x = x / 0" + where;
        try {
          query(txn, sql);
        } catch (const Error& e) {
          EXPECT_EQ(e.display(), "sql error: division by zero while updating 'x'");
          ++failed_statements_;
          return;
        }
        lite_.exec(sql);
        return;
      }
    }
    change(txn, "UPDATE a SET " + set + where);
  }

  void remove(db::Txn& txn) {
    const std::string table = gen_.chance(70) ? "a" : "b";
    change(txn, "DELETE FROM " + table + " WHERE " + unqualified(gen_.condition(table, next_a_)));
  }

  // Fresh rows and then one whose id the transaction already sees: both
  // sides refuse the statement as a whole.
  void failing_insert(db::Txn& txn) {
    const sql::exec::QueryOutput ids = query(txn, "SELECT id FROM a");
    if (ids.rows().rows.empty()) return;
    const std::string taken =
        ids.rows().rows[gen_.pick(static_cast<int>(ids.rows().rows.size()))][0].as_text();
    const std::string sql = "INSERT INTO a (id, k, x, y, s, g) VALUES " + a_rows() + ", ('" + taken +
                            "', 1, 1, 1.0, 'ant', 1)";
    try {
      query(txn, sql);
      ADD_FAILURE() << "no error from " << sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "duplicate id: a/" + taken) << sql;
      ++failed_statements_;
    }
    // Fails on the primary key; SQLite backs the statement out and keeps
    // the transaction.
    lite_.rows(sql);
  }

  void select(db::Txn& txn) {
    bool ordered = false;
    const std::string sql = gen_.single_select(next_a_, 80, ordered);
    Rows mine;
    try {
      mine = row_texts(query(txn, sql));
    } catch (const Error& e) {
      ADD_FAILURE() << e.display() << " in " << sql;
      return;
    }
    Rows theirs = lite_.rows(sql);
    if (!ordered) {
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(mine, theirs) << sql;
    rows_compared_ += mine.size();
  }

  Generator gen_;
  std::optional<SqlDb> db_;
  Sqlite lite_;
  int next_a_ = 0;
  int next_b_ = 0;
};

TEST(SqlDifferential, TransactionsAgreeWithSqlite) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TxnDifferential d(seed);
    d.run(60);
    EXPECT_GT(d.rows_compared_, 300u);
    EXPECT_GT(d.failed_statements_, 5u);
    std::printf("seed %u: %llu rows compared in transactions, %llu failed statements\n", seed,
                static_cast<unsigned long long>(d.rows_compared_),
                static_cast<unsigned long long>(d.failed_statements_));
  }
}

TEST(StressSqlDifferential, TransactionsAgreeWithSqliteLonger) {
  for (uint32_t seed = 200; seed < 206; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TxnDifferential(seed).run(500);
  }
}

}  // namespace sql_differential_test
}  // namespace
}  // namespace vorlakdb::testing
