// A mutation fuzzer for SQL statements run end to end on a small database.
//
// The database has three tables (users; orders referencing users with ON
// DELETE CASCADE; docs referencing users, with a text index on its body and
// a vector index on its embedding), unique and plain secondary indexes, an
// identity column, an enum, and columns of every value type. Valid
// statements over them (SELECT with joins, grouping and ordering, EXPLAIN,
// INSERT with RETURNING and ON CONFLICT, UPDATE, DELETE, and schema changes
// of a scratch table) are mutated as the parser fuzzer does and run through
// Db::query, or with bound parameters, positional or named, whose values
// mostly fit the placeholders and sometimes do not. Every outcome must be a
// result or an Error of a kind that bad input can cause (never Corrupt, Io
// or CommitUnknown); any other exception, a crash, a sanitizer report or an
// oversized allocation is a fault. The data is reset every few hundred
// inputs so that tables stay small, and the schema is rebuilt when a
// mutated statement dropped or renamed what the corpus needs. At the end of
// each epoch the database is closed, must pass the integrity check with no
// error, and must reopen with the same rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "schema/schema.h"
#include "sql/bind.h"
#include "sql/dispatch.h"
#include "sql/parse_cache.h"
#include "support/fuzz.h"
#include "support/sql_helpers.h"
#include "util/error.h"

namespace vorlakdb::testing {
namespace {
namespace sql_exec_fuzz_test {

using sql::exec::QueryOutput;
using sql::exec::SqlParams;

// The stress run's count: statements that write are slow under the
// sanitizers, so far fewer than the parser fuzzer's.
constexpr uint64_t kStressExecInputs = 600'000;

const char* const kSchema[] = {
    "CREATE TABLE users (name varchar(40) NOT NULL, age int, email text, score float64, "
    "joined timestamp DEFAULT CURRENT_TIMESTAMP, born date, wake time, tags json, pic blob, ok bool DEFAULT TRUE)",
    "CREATE UNIQUE INDEX users_email ON users (email)",
    "CREATE INDEX users_age ON users (age)",
    "CREATE TABLE orders (n int AUTO_INCREMENT, user_id text REFERENCES users(id) ON DELETE CASCADE, "
    "total float64, status enum('open', 'held', 'closed') DEFAULT 'open')",
    "CREATE TABLE docs (owner text REFERENCES users(id), body text, lang text, emb vector(3))",
    "CREATE INDEX docs_lang ON docs (lang)",
};

// The probe that tells whether the corpus' schema is still in place.
const char* const kProbes[] = {
    "SELECT id, name, age, email, score, joined, born, wake, tags, pic, ok FROM users LIMIT 0",
    "SELECT id, n, user_id, total, status FROM orders LIMIT 0",
    "SELECT id, owner, body, lang, emb FROM docs LIMIT 0",
};

// A statement and the kinds of its placeholders: positional as one letter
// each ("ti" = text, int), named as "@name=letter,...". Letters: i int, f
// float, t user id, w word, e email, s status, v vector(3), d date, m time,
// j json, b blob, p timestamp, k bool.
struct Stmt {
  const char* sql;
  const char* params;
};

const Stmt kCorpus[] = {
    {"SELECT id, name, age FROM users WHERE age >= ? ORDER BY age DESC, id LIMIT 5", "i"},
    {"SELECT * FROM users WHERE email = %(e)s OR id = %(id)s", "@e=e,id=t"},
    {"SELECT u.name, COUNT(*), SUM(o.total) FROM users u JOIN orders o ON o.user_id = u.id "
     "WHERE o.status IN ('open', 'held') GROUP BY u.name HAVING SUM(o.total) > ? ORDER BY u.name",
     "f"},
    {"SELECT d.id, d.body, u.email FROM docs d LEFT OUTER JOIN users u ON u.id = d.owner WHERE d.lang = ? "
     "ORDER BY d.id DESC LIMIT ? OFFSET ?",
     "wii"},
    {"SELECT status, COUNT(DISTINCT user_id) AS n, MIN(total), MAX(total), AVG(total) FROM orders "
     "GROUP BY status ORDER BY n DESC",
     ""},
    {"SELECT a.id, b.id FROM users a JOIN users b ON a.age = b.age WHERE a.id <> b.id AND NOT a.score IS NULL", ""},
    {"SELECT id, born, wake, joined, tags, pic, ok FROM users WHERE born < ? OR wake >= ? OR joined > ?", "dmp"},
    {"SELECT name FROM users WHERE (age > 1 AND age < 100) OR name = 'it''s' ORDER BY name COLLATE binary LIMIT 3", ""},
    {"SELECT owner, COUNT(*) FROM docs WHERE emb IS NOT NULL GROUP BY owner HAVING COUNT(*) >= %(n)s", "@n=i"},
    {"EXPLAIN SELECT id FROM users WHERE age = ? AND email = ?", "ie"},
    {"EXPLAIN SELECT u.id FROM users u JOIN orders o ON o.user_id = u.id ORDER BY u.id", ""},
    {"INSERT INTO users (id, name, age, email, score) VALUES (?, ?, ?, ?, ?) RETURNING id, name", "twief"},
    {"INSERT INTO users (name, email) VALUES (%(n)s, %(e)s), ('zed', NULL) ON CONFLICT DO NOTHING RETURNING *",
     "@n=w,e=e"},
    {"INSERT INTO users (name, born, wake, tags, pic, joined, ok) VALUES ('p', ?, ?, ?, ?, ?, ?)", "dmjbpk"},
    {"INSERT IGNORE INTO users (id, name, age) VALUES ('u1', 'dup', 7), (?, 'new', ?)", "ti"},
    {"INSERT INTO orders (user_id, total, status) VALUES (?, ?, ?), (?, 2.5, 'held') RETURNING n, id", "tfst"},
    {"INSERT INTO orders VALUES (?, NULL, ?, ?, DEFAULT)", "tif"},
    {"INSERT INTO docs (owner, body, lang, emb) VALUES (?, ?, ?, ?)", "twwv"},
    {"INSERT INTO docs (id, body, emb) VALUES (%(id)s, 'quick brown fox', %(v)s) RETURNING id, emb", "@id=w,v=v"},
    {"UPDATE users SET age = age + ?, score = score / 2 WHERE id = ?", "it"},
    {"UPDATE users SET email = ? WHERE age > 10", "e"},
    {"UPDATE orders SET status = %(s)s, total = total * 1.5 WHERE user_id = %(u)s", "@s=s,u=t"},
    {"UPDATE docs SET body = ?, emb = ? WHERE lang = 'en' OR owner = ?", "wvt"},
    {"UPDATE users SET tags = ?, pic = ?, born = ? WHERE id IN (?, 'u2')", "jbdt"},
    {"DELETE FROM users WHERE id = ?", "t"},
    {"DELETE FROM orders WHERE total < ? OR status IS NULL", "f"},
    {"DELETE FROM docs WHERE owner IS NOT NULL AND lang <> %(l)s", "@l=w"},
    {"CREATE TABLE scratch (a int, b text REFERENCES users(id), v vector(2), c float64 DEFAULT ?)", "f"},
    {"CREATE INDEX scratch_a ON scratch (a)", ""},
    {"CREATE UNIQUE INDEX scratch_b ON scratch (b)", ""},
    {"INSERT INTO scratch (a, b, v) VALUES (?, ?, ?)", "itv"},
    {"ALTER TABLE scratch ADD COLUMN d int GENERATED BY DEFAULT AS IDENTITY", ""},
    {"ALTER TABLE scratch ADD COLUMN e text DEFAULT ?", "w"},
    {"ALTER TABLE scratch DROP COLUMN IF EXISTS b", ""},
    {"ALTER TABLE scratch RENAME COLUMN a TO z", ""},
    {"ALTER TABLE scratch RENAME TO scratch2", ""},
    {"DROP INDEX IF EXISTS scratch_a ON scratch (a)", ""},
    {"DROP TABLE IF EXISTS scratch", ""},
    {"DROP TABLE IF EXISTS scratch2", ""},
};

const char* const kTokens[] = {
    "SELECT", " FROM ", " WHERE ", " AND ", " OR ", "NOT ", " IN ", " IS ", "NULL", "(", ")", ",", ".", "*",
    ";", "=", "<>", "<=", ">", "+", "-", "/", "%", "?", "%(e)s", "%(zz)s", "'", "''", "X'00'", "--", "/*",
    "1e999", "9223372036854775807", "-9223372036854775808", "0.5", "COUNT(", "SUM(", "DISTINCT", " JOIN ",
    " LEFT JOIN ", " ON ", " LIMIT ", " OFFSET ", " ORDER BY ", " GROUP BY ", " HAVING ", " AS ", "VALUES",
    "DEFAULT", " users ", " orders ", " docs ", " scratch ", " id ", " age ", " email ", " emb ", " body ",
    " user_id ", " total ", " status ", " tags ", " pic ", " born ", " wake ", " joined ", "CURRENT_TIMESTAMP",
    "NOW()", " RETURNING ", " ON CONFLICT DO NOTHING", "'u1'", "'open'", "TRUE", "0", "-1", "\xc3\xa9",
};

// Mutations of a statement (as the parser fuzzer's): bytes replaced,
// inserted or deleted, tokens inserted or repeated, statements spliced,
// truncation.
std::string mutate(FuzzRng& rng, std::string s) {
  const size_t rounds = rng.below(10) < 7 ? 1 : 2;
  for (size_t r = 0; r < rounds; ++r) {
    const size_t pos = rng.below(s.size() + 1);
    switch (rng.below(8)) {
      case 0:
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng.next()));
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng.below(12));
        break;
      case 3:
      case 4: {
        const size_t blank = s.find(' ', pos);
        s.insert(blank == std::string::npos ? pos : blank, kTokens[rng.below(std::size(kTokens))]);
        break;
      }
      case 5: {
        const char* tok = kTokens[rng.below(std::size(kTokens))];
        std::string run;
        for (size_t i = 0, n = 1 + rng.below(40); i < n; ++i) run += tok;
        s.insert(pos, run);
        break;
      }
      case 6: {
        const std::string other = kCorpus[rng.below(std::size(kCorpus))].sql;
        s = s.substr(0, pos) + other.substr(rng.below(other.size() + 1));
        break;
      }
      default:
        s.resize(pos);
        break;
    }
  }
  return s;
}

const char* const kIds[] = {"u1", "u2", "u3", "u4", "nobody", ""};
const char* const kWords[] = {"en", "de", "quick", "fox", "lazy dog", "", "\xc3\xa9t\xc3\xa9", "x y z"};

// A value that fits a placeholder of kind `letter`.
Value fitting(FuzzRng& rng, char letter) {
  switch (letter) {
    case 'i': return Value::int64(static_cast<int64_t>(rng.below(60)) - 5);
    case 'f': return Value::float64(static_cast<double>(rng.below(2000)) / 8.0 - 20.0);
    case 't': return Value::text(kIds[rng.below(std::size(kIds))]);
    case 'w': return Value::text(kWords[rng.below(std::size(kWords))]);
    case 'e': return Value::text("m" + std::to_string(rng.below(12)) + "@x");
    case 's': return Value::text(rng.one_in(5) ? "lost" : rng.one_in(2) ? "open" : "closed");
    case 'v': {
      std::vector<float> v(3);
      for (float& f : v) f = static_cast<float>(rng.below(200)) / 50.0f - 2.0f;
      return Value::vector(std::move(v));
    }
    case 'd': return Value::date(static_cast<int32_t>(rng.below(40000)) - 10000);
    case 'm': return Value::time(static_cast<int64_t>(rng.below(86'400)) * 1'000'000);
    case 'j': return Value::json(jsonio::Json::object({{"k", jsonio::Json::uint(rng.below(5))}}));
    case 'b': return Value::blob(std::string(rng.below(6), static_cast<char>(rng.next())));
    case 'p': return Value::timestamp(static_cast<int64_t>(rng.next() % (uint64_t{1} << 50)));
    default: return Value::boolean(rng.one_in(2));
  }
}

// A value of any kind, edge values included.
Value stray(FuzzRng& rng) {
  switch (rng.below(14)) {
    case 0: return Value::null();
    case 1: return Value::int64(INT64_MAX);
    case 2: return Value::int64(INT64_MIN);
    case 3: return Value::float64(rng.one_in(2) ? std::numeric_limits<double>::quiet_NaN()
                                                : -std::numeric_limits<double>::infinity());
    case 4: return Value::text(std::string(rng.below(3000), 'a'));
    case 5: return Value::vector(std::vector<float>(rng.below(5), 1.0f));
    case 6: return Value::date(rng.one_in(2) ? INT32_MIN : INT32_MAX);
    case 7: return Value::time(rng.one_in(2) ? 0 : 86'399'999'999);
    case 8: return Value::timestamp(rng.one_in(2) ? INT64_MIN : INT64_MAX);
    case 9: return Value::blob(std::string("\0\xff", 2));
    case 10: return Value::json(jsonio::Json::array({jsonio::Json::uint(UINT64_MAX)}));
    default: return fitting(rng, "iftwesvdmjbpk"[rng.below(13)]);
  }
}

struct Call {
  enum class Mode { None, Positional, Named } mode = Mode::None;
  SqlParams::Positional positional;
  SqlParams::Named named;
};

// The parameters of `stmt`: mostly fitting, sometimes one stray value, a
// missing or extra one, or the other style.
Call make_call(FuzzRng& rng, const Stmt& stmt) {
  Call call;
  std::string_view kinds = stmt.params;
  const bool named = !kinds.empty() && kinds[0] == '@';
  if (kinds.empty() && !rng.one_in(6)) return call;
  if (named != rng.one_in(8)) {
    call.mode = Call::Mode::Named;
    if (named) kinds.remove_prefix(1);
    while (!kinds.empty()) {
      const size_t comma = kinds.find(',');
      std::string_view item = kinds.substr(0, comma);
      kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 1);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (rng.one_in(12)) continue;  // a missing name
      call.named[std::string(item.substr(0, eq))] = rng.one_in(5) ? stray(rng) : fitting(rng, item[eq + 1]);
    }
    if (rng.one_in(12)) call.named["extra"] = stray(rng);
    return call;
  }
  call.mode = Call::Mode::Positional;
  for (char letter : kinds) {
    if (letter == '@' || letter == '=' || letter == ',') continue;
    call.positional.push_back(rng.one_in(5) ? stray(rng) : fitting(rng, letter));
  }
  if (!call.positional.empty() && rng.one_in(12)) call.positional.pop_back();
  if (rng.one_in(12)) call.positional.push_back(stray(rng));
  return call;
}

QueryOutput run(const db::Db& db, std::string_view sql, const Call& call) {
  switch (call.mode) {
    case Call::Mode::None: return db.query(sql);
    case Call::Mode::Positional: {
      const memory::MemoryPermit permit = db.acquire_query_memory();
      return sql::exec::execute_positional(db, sql, call.positional);
    }
    case Call::Mode::Named: break;
  }
  const memory::MemoryPermit permit = db.acquire_query_memory();
  const int64_t now = sql::exec::current_timestamp_micros();
  sql::ast::Statement statement = sql::parser::parse_cached(sql);
  const SqlParams params = SqlParams::named(call.named);
  sql::exec::bind_statement(statement, params, now);
  return sql::exec::execute_statement(db, std::move(statement), now);
}

// Kinds that bad statements and bad parameters must never produce.
bool is_fault_kind(ErrorKind kind) {
  return kind == ErrorKind::Corrupt || kind == ErrorKind::Io || kind == ErrorKind::CommitUnknown;
}

class ExecFuzz {
 public:
  ExecFuzz() { fresh(); }

  db::Db& db() { return db_->db(); }
  uint64_t rebuilds() const { return rebuilds_; }

  // Whether every table and column the corpus names is in place.
  bool schema_in_place() {
    for (const char* probe : kProbes) {
      try {
        db().query(probe);
      } catch (const Error&) {
        return false;
      }
    }
    return true;
  }

  // Every table back to the same few rows; the schema built again when a
  // mutated statement changed it.
  void reset() {
    if (schema_in_place()) {
      try {
        reset_rows();
        return;
      } catch (const Error&) {
        // A table that mutated DDL made may hold rows that refer to users.
      }
    }
    ++rebuilds_;
    try {
      build_schema();
    } catch (const Error&) {
      // Some table that mutated DDL made keeps the old ones from being
      // dropped: check this database and start a new one.
      close_check_reopen();
      fresh();
    }
  }

  // The row count of each corpus table, as SQL sees them.
  std::map<std::string, std::string> counts() {
    std::map<std::string, std::string> out;
    for (const char* name : {"users", "orders", "docs"}) {
      try {
        const std::vector<std::string> rows = row_texts(db().query(std::string("SELECT COUNT(*) FROM ") + name));
        out[name] = rows.empty() ? "" : rows[0];
      } catch (const Error& e) {
        out[name] = e.display();
      }
    }
    return out;
  }

  // Closes the database, checks it and opens it again; the rows must be
  // the same.
  void close_check_reopen() {
    const std::map<std::string, std::string> before = counts();
    db_->close();
    const check::CheckReport report = check::check(db_->path());
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.errors);
    db_->reopen(fast_options());
    EXPECT_EQ(counts(), before);
  }

 private:
  void fresh() {
    db_.reset();
    db_ = std::make_unique<TestDb>(std::vector<schema::TableSchema>{}, fast_options());
    build_schema();
  }

  // Drops what mutated schema statements left and builds the schema again.
  void build_schema() {
    for (const char* name : {"scratch", "scratch2", "docs", "orders", "users"}) {
      db().query(std::string("DROP TABLE IF EXISTS ") + name);
    }
    for (const char* sql : kSchema) db().query(sql);
    db().create_text_index("docs", "body");
    schema::VectorIndexDef def;
    def.metric = schema::VectorMetric::L2;
    db().create_vector_index("docs", "emb", def);
    reset_rows();
  }

  void reset_rows() {
    for (const char* name : {"scratch", "scratch2"}) {
      try {
        db().query(std::string("DELETE FROM ") + name);
      } catch (const Error& e) {
        if (e.kind() != ErrorKind::TableNotFound) throw;
      }
    }
    db().query("DELETE FROM docs");
    db().query("DELETE FROM orders");
    db().query("DELETE FROM users");
    const auto q = [&](std::string_view sql, SqlParams::Positional values) {
      const memory::MemoryPermit permit = db().acquire_query_memory();
      sql::exec::execute_positional(db(), sql, values);
    };
    const char* insert_user =
        "INSERT INTO users (id, name, age, email, score, born, wake, tags, pic) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "u" + std::to_string(i);
      q(insert_user, {Value::text(id), Value::text("name" + std::to_string(i)), Value::int64(20 + 5 * i),
                      Value::text("a" + std::to_string(i) + "@x"), Value::float64(1.5 * i), Value::date(7000 + i),
                      Value::time(i * 3'600'000'000LL),
                      Value::json(jsonio::Json::array({jsonio::Json::uint(static_cast<uint64_t>(i))})),
                      Value::blob(std::string(static_cast<size_t>(i), 'b'))});
      q("INSERT INTO orders (user_id, total, status) VALUES (?, ?, 'open'), (?, ?, 'held')",
        {Value::text(id), Value::float64(10.0 * i), Value::text(id), Value::float64(3.0 * i)});
      q("INSERT INTO docs (owner, body, lang, emb) VALUES (?, ?, ?, ?)",
        {Value::text(id), Value::text(i % 2 ? "the quick brown fox" : "a lazy dog sleeps"),
         Value::text(i % 2 ? "en" : "de"),
         Value::vector({static_cast<float>(i), 0.5f, -1.0f * static_cast<float>(i)})});
    }
  }

  std::unique_ptr<TestDb> db_;
  uint64_t rebuilds_ = 0;
};

struct ExecCounts {
  uint64_t ok = 0;
  uint64_t refused = 0;
  uint64_t writes = 0;
};

ExecCounts fuzz(uint64_t seed, uint64_t count, uint64_t epoch) {
  ExecFuzz f;
  FuzzRng rng(seed);
  ExecCounts counts;
  constexpr uint64_t kResetEvery = 200;
  std::vector<Call> calls(1);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t n = std::min(epoch, count - done);
    run_fuzz(
        n,
        [&](uint64_t i) {
          if ((done + i) % kResetEvery == kResetEvery - 1) f.reset();
          const Stmt& stmt = kCorpus[rng.below(std::size(kCorpus))];
          calls[0] = make_call(rng, stmt);
          // A fifth of the inputs run unmutated, so that the writes and
          // the schema changes happen often.
          return rng.one_in(5) ? std::string(stmt.sql) : mutate(rng, stmt.sql);
        },
        [&](const std::string& sql) {
          try {
            const QueryOutput out = run(f.db(), sql, calls[0]);
            ++counts.ok;
            if (out.kind() != QueryOutput::Kind::Rows) ++counts.writes;
          } catch (const Error& e) {
            ++counts.refused;
            EXPECT_FALSE(is_fault_kind(e.kind())) << e.display() << "\nfor: " << sql;
            throw;
          }
          if (::testing::Test::HasFailure()) throw std::logic_error("failed for: " + sql);
        });
    done += n;
    if (::testing::Test::HasFailure()) break;
    f.close_check_reopen();
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%llu inputs: %llu results (%llu not rows), %llu errors, %llu schema rebuilds\n",
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(counts.ok),
              static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(counts.refused),
              static_cast<unsigned long long>(f.rebuilds()));
  return counts;
}

TEST(SqlExecFuzz, MutatedStatementsOnASmallDatabase) {
  const uint64_t count = fuzz_inputs(kFuzzInputs);
  const ExecCounts c = fuzz(1, count, count);
  // Both roads, and writes, must be taken for the run to mean anything.
  EXPECT_GT(c.ok, count / 20);
  EXPECT_GT(c.refused, count / 10);
  EXPECT_GT(c.writes, count / 40);
}

TEST(StressSqlExecFuzz, MutatedStatementsOnASmallDatabase) {
  const uint64_t count = fuzz_inputs(kStressExecInputs);
  const ExecCounts c = fuzz(2, count, 25'000);
  EXPECT_GT(c.ok, count / 20);
  EXPECT_GT(c.refused, count / 10);
  EXPECT_GT(c.writes, count / 40);
}

}  // namespace sql_exec_fuzz_test
}  // namespace
}  // namespace vorlakdb::testing
