// Crash safety of committed transactions: a child process commits small
// transactions from several threads under Safe durability and reports every
// acknowledged commit through a pipe; the parent kills it with SIGKILL at a
// random moment, reopens the database and checks that every acknowledged
// commit survived with its value, that the surviving commits hold exactly the
// versions after the previous round's, and that no commit survived in part.
//
// The mix covers both commit roads: inserts into a table without indexes go
// through the commit coordinator, inserts and updates of a table with a
// unique index take the general road, and two-table commits check that a
// commit is all there or not at all.
//
// The seed is printed; VORLAKDB_CRASH_SEED=<n> repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "db/state.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace commit_crash_test {

using testing::column;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

constexpr int kChildThreads = 4;

// "plain" has no index (its inserts take the coordinator); "keyed" has a
// unique index on k (the general road).
std::vector<schema::TableSchema> crash_tables() {
  schema::TableSchema plain = testing::table("plain", {column("v", ColumnType::Int64)});
  schema::TableSchema keyed =
      testing::table("keyed", {column("k", ColumnType::Int64), column("note", ColumnType::Text)});
  keyed.indexes.push_back(schema::IndexDef{"k", true});
  return {plain, keyed};
}

DbOptions safe_options() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

// What one commit of the child writes. Every value carries the commit's
// token, unique over the whole run.
enum class Kind : char {
  Plain = 'P',   // insert "p<base>" into plain
  Keyed = 'K',   // insert "k<base>" into keyed
  Update = 'U',  // update a keyed record the thread inserted this round
  Both = 'B',    // insert "p<base>" into plain and "k<base>" into keyed
};

std::string note_of(int64_t token) { return "note-" + std::to_string(token); }

// ---------------------------------------------------------------------------
// The child

void write_line(int fd, const std::string& line) { testing::write_whole_or_exit(fd, line); }

std::string base_of(int round, int thread, uint64_t seq) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "r%04dt%02ds%06llu", round, thread,
                static_cast<unsigned long long>(seq));
  return buf;
}

int64_t token_of(int round, int thread, uint64_t seq) {
  return (int64_t{round} << 40) | (int64_t{thread} << 32) | static_cast<int64_t>(seq);
}

void commit_loop(Db& db, int fd, int round, int thread, uint64_t seed, Clock::time_point until) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> mine;  // keyed ids this thread inserted and saw acknowledged
  for (uint64_t seq = 0; Clock::now() < until; ++seq) {
    const std::string base = base_of(round, thread, seq);
    const int64_t token = token_of(round, thread, seq);
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    Kind kind = pick < 35 ? Kind::Plain : pick < 60 ? Kind::Keyed : pick < 85 ? Kind::Update : Kind::Both;
    if (kind == Kind::Update && mine.empty()) kind = Kind::Keyed;
    std::string target = kind == Kind::Update ? mine[rng() % mine.size()] : base;

    write_line(fd, "I " + std::to_string(thread) + " " + std::to_string(seq) + " " +
                       static_cast<char>(kind) + " " + std::to_string(token) + " " + target + "\n");
    try {
      Txn txn = db.begin();
      auto plain = [&] {
        txn.insert_record("plain", Record{{"id", Value::text("p" + base)}, {"v", Value::int64(token)}});
      };
      auto keyed = [&] {
        txn.insert_record("keyed", Record{{"id", Value::text("k" + base)},
                                          {"k", Value::int64(token)},
                                          {"note", Value::text(note_of(token))}});
      };
      switch (kind) {
        case Kind::Plain: plain(); break;
        case Kind::Keyed: keyed(); break;
        case Kind::Both: plain(); keyed(); break;
        case Kind::Update:
          txn.update("keyed", target, Record{{"k", Value::int64(token)}, {"note", Value::text(note_of(token))}});
          break;
      }
      const uint64_t version = std::move(txn).commit();
      write_line(fd, "A " + std::to_string(thread) + " " + std::to_string(seq) + " " +
                         std::to_string(version) + "\n");
      if (kind == Kind::Keyed || kind == Kind::Both) mine.push_back("k" + base);
    } catch (const Error& e) {
      write_line(fd, "E " + std::to_string(thread) + " " + std::to_string(seq) + " " +
                         std::string(e.what()).substr(0, 300) + "\n");
      ::_exit(3);
    }
  }
}

[[noreturn]] void child_main(const std::string& path, int fd, int round, uint64_t seed) {
  // Never outlive a parent that went away.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  try {
    OpenedDb opened = open_with(path, safe_options());
    write_line(fd, "R\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < kChildThreads; ++t) {
      threads.emplace_back([&, t] {
        commit_loop(opened.db, fd, round, t, seed * 1000003 + static_cast<uint64_t>(round * 64 + t), until);
      });
    }
    for (std::thread& th : threads) th.join();
  } catch (const std::exception& e) {
    write_line(fd, std::string("E - - open: ") + e.what() + "\n");
    ::_exit(2);
  }
  ::_exit(0);
}

// ---------------------------------------------------------------------------
// The parent's model

struct Attempt {
  Kind kind = Kind::Plain;
  int64_t token = 0;
  std::string target;  // the base for inserts, the keyed id for an update
  std::optional<uint64_t> version;  // set once acknowledged
};

struct Written {
  int64_t token = 0;
  uint64_t version = 0;
};

struct Model {
  std::map<std::string, Written> plain;
  std::map<std::string, Written> keyed;
  uint64_t version = 0;  // the committed version after the last round
  uint64_t acknowledged = 0;
  uint64_t recovered_unacknowledged = 0;
};

// Applies one surviving commit to the model.
void apply(Model& m, const Attempt& a, uint64_t version) {
  switch (a.kind) {
    case Kind::Plain: m.plain["p" + a.target] = {a.token, version}; break;
    case Kind::Keyed: m.keyed["k" + a.target] = {a.token, version}; break;
    case Kind::Both:
      m.plain["p" + a.target] = {a.token, version};
      m.keyed["k" + a.target] = {a.token, version};
      break;
    case Kind::Update: m.keyed[a.target] = {a.token, version}; break;
  }
}

struct ChildRun {
  std::map<std::pair<int, uint64_t>, Attempt> attempts;
  std::vector<std::string> errors;
  bool ready = false;
  uint64_t acknowledged = 0;
};

void parse_line(const std::string& line, ChildRun& run) {
  std::istringstream in(line);
  char tag = 0;
  in >> tag;
  if (tag == 'R') {
    run.ready = true;
    return;
  }
  if (tag == 'E') {
    run.errors.push_back(line);
    return;
  }
  int thread = 0;
  uint64_t seq = 0;
  in >> thread >> seq;
  if (tag == 'I') {
    Attempt a;
    char kind = 0;
    in >> kind >> a.token >> a.target;
    a.kind = static_cast<Kind>(kind);
    run.attempts[{thread, seq}] = a;
  } else if (tag == 'A') {
    uint64_t version = 0;
    in >> version;
    auto it = run.attempts.find({thread, seq});
    if (it == run.attempts.end()) {
      run.errors.push_back("acknowledgement without attempt: " + line);
    } else {
      it->second.version = version;
      ++run.acknowledged;
    }
  } else {
    run.errors.push_back("unreadable line: " + line);
  }
}

// Runs one child, kills it after `kill_after` (counted from its open when
// `after_open`, from its first acknowledged commit when `after_first_ack`),
// and collects what it reported.
ChildRun run_child(const std::string& path, int round, uint64_t seed, std::chrono::microseconds kill_after,
                   bool after_open, bool after_first_ack) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_main(path, fds[1], round, seed);
  }
  ::close(fds[1]);

  ChildRun run;
  std::string pending;
  bool eof = false;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[8192];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EINTR) eof = true;
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      parse_line(pending.substr(0, nl), run);
      pending.erase(0, nl + 1);
    }
  };

  const Clock::time_point open_deadline = Clock::now() + std::chrono::seconds(30);
  if (after_open) {
    while (!run.ready && !eof && Clock::now() < open_deadline) read_some(10);
  }
  if (after_first_ack) {
    while (run.acknowledged == 0 && !eof && Clock::now() < open_deadline) read_some(10);
  }
  const Clock::time_point kill_at = Clock::now() + kill_after;
  while (!eof && Clock::now() < kill_at) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
    read_some(static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 5))));
  }
  ::kill(pid, SIGKILL);
  while (!eof) read_some(1000);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    run.errors.push_back("child ended without the kill, status " + std::to_string(status));
  }
  if (after_open && !run.ready) run.errors.push_back("child never opened the database");
  return run;
}

// Decides which unacknowledged attempts survived, folds the round into the
// model and checks the database against it.
void check_round(TestDb& t, Model& m, const ChildRun& run, int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  Shared& shared = *t.shared();
  uint64_t committed = 0;
  std::set<uint64_t> round_versions;
  {
    auto state = shared.state.read();
    committed = state->committed_version;
    ASSERT_GE(committed, m.version);

    auto version_of = [&](std::string_view table, const std::string& id) -> std::optional<uint64_t> {
      std::optional<VersionEntry> v = state->latest_owned(table, id);
      if (!v || v->is_tombstone()) return std::nullopt;
      return v->version;
    };

    for (const auto& [key, a] : run.attempts) {
      if (a.version) {
        EXPECT_TRUE(round_versions.insert(*a.version).second) << "version acknowledged twice: " << *a.version;
        apply(m, a, *a.version);
        ++m.acknowledged;
        continue;
      }
      // Not acknowledged: it may or may not have survived, but only whole.
      std::optional<uint64_t> survived;
      switch (a.kind) {
        case Kind::Plain: survived = version_of("plain", "p" + a.target); break;
        case Kind::Keyed: survived = version_of("keyed", "k" + a.target); break;
        case Kind::Both: {
          std::optional<uint64_t> p = version_of("plain", "p" + a.target);
          std::optional<uint64_t> k = version_of("keyed", "k" + a.target);
          ASSERT_EQ(p.has_value(), k.has_value()) << "two-table commit survived in part: " << a.target;
          if (p) {
            ASSERT_EQ(*p, *k) << "the two records of one commit carry different versions";
          }
          survived = p;
          break;
        }
        case Kind::Update: {
          // Survived exactly when the record now carries this commit's token.
          auto it = m.keyed.find(a.target);
          ASSERT_NE(it, m.keyed.end()) << "update of an unknown record " << a.target;
          std::optional<uint64_t> v = version_of("keyed", a.target);
          ASSERT_TRUE(v.has_value()) << a.target;
          if (*v != it->second.version) survived = v;
          break;
        }
      }
      if (survived) {
        EXPECT_GT(*survived, m.version);
        EXPECT_TRUE(round_versions.insert(*survived).second) << "version used twice: " << *survived;
        apply(m, a, *survived);
        ++m.recovered_unacknowledged;
      }
    }
  }

  // The surviving commits of the round hold exactly the versions after the
  // previous round's committed version.
  ASSERT_EQ(round_versions.size(), committed - m.version)
      << "recovered version " << committed << ", previous " << m.version;
  if (!round_versions.empty()) {
    EXPECT_EQ(*round_versions.begin(), m.version + 1);
    EXPECT_EQ(*round_versions.rbegin(), committed);
  }
  m.version = committed;

  // Every record, with its value and version, and nothing else.
  Txn txn = t.db().begin();
  std::vector<RecordRow> plain = txn.scan("plain");
  ASSERT_EQ(plain.size(), m.plain.size());
  for (const RecordRow& row : plain) {
    auto it = m.plain.find(row.first);
    ASSERT_NE(it, m.plain.end()) << "unexpected record " << row.first;
    ASSERT_EQ(row.second.at("v"), Value::int64(it->second.token)) << row.first;
  }
  std::vector<RecordRow> keyed = txn.scan("keyed");
  ASSERT_EQ(keyed.size(), m.keyed.size());
  for (const RecordRow& row : keyed) {
    auto it = m.keyed.find(row.first);
    ASSERT_NE(it, m.keyed.end()) << "unexpected record " << row.first;
    ASSERT_EQ(row.second.at("k"), Value::int64(it->second.token)) << row.first;
    ASSERT_EQ(row.second.at("note"), Value::text(note_of(it->second.token))) << row.first;
  }
  {
    auto state = shared.state.read();
    for (const auto& [table, written] : {std::pair{"plain", &m.plain}, std::pair{"keyed", &m.keyed}}) {
      for (const auto& [id, w] : *written) {
        std::optional<VersionEntry> v = state->latest_owned(table, id);
        ASSERT_TRUE(v.has_value()) << id;
        ASSERT_EQ(v->version, w.version) << table << "/" << id;
      }
    }
  }
  // The unique index agrees with the records: one probe per round's worth.
  for (const auto& [id, w] : m.keyed) {
    if (w.version <= m.version - round_versions.size()) continue;
    std::vector<RecordRow> found = t.db().find_eq_unbudgeted("keyed", "k", Value::int64(w.token));
    ASSERT_EQ(found.size(), 1u) << id;
    ASSERT_EQ(found[0].first, id);
  }
}

uint64_t choose_seed() {
  if (const char* s = std::getenv("VORLAKDB_CRASH_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

void run_crash_rounds(int rounds, int max_run_ms) {
  const uint64_t seed = choose_seed();
  std::printf("commit crash seed %llu (VORLAKDB_CRASH_SEED=%llu repeats it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  TestDb t(crash_tables(), safe_options());
  t.close();
  std::mt19937_64 rng(seed);
  Model m;
  uint64_t killed_in_open = 0;
  for (int round = 0; round < rounds; ++round) {
    // Now and then kill during the open and its recovery.
    const bool during_open = rng() % 8 == 0;
    const auto delay = during_open ? std::chrono::microseconds(rng() % 20000)
                                   : std::chrono::microseconds(rng() % (uint64_t(max_run_ms) * 1000));
    // Every other round the delay counts from the first acknowledged
    // commit, so that acknowledged commits are put to the test however
    // slowly the machine syncs.
    const bool after_first_ack = !during_open && rng() % 2 == 0;
    ChildRun run = run_child(t.path(), round, seed, delay, !during_open, after_first_ack);
    killed_in_open += during_open;
    for (const std::string& e : run.errors) ADD_FAILURE() << "round " << round << ": " << e;
    if (!run.errors.empty()) return;

    t.reopen(safe_options());
    check_round(t, m, run, round);
    if (::testing::Test::HasFailure()) return;
    t.close();
  }
  std::printf("%d rounds (%llu killed while opening): %llu acknowledged commits, %llu unacknowledged "
              "ones survived, committed version %llu\n",
              rounds, static_cast<unsigned long long>(killed_in_open),
              static_cast<unsigned long long>(m.acknowledged),
              static_cast<unsigned long long>(m.recovered_unacknowledged),
              static_cast<unsigned long long>(m.version));
  EXPECT_GT(m.acknowledged, 0u);
}

TEST(CommitCrash, AcknowledgedCommitsSurviveSigkill) { run_crash_rounds(50, 40); }

TEST(StressCommitCrash, ManyRoundsOfSigkill) { run_crash_rounds(400, 200); }

}  // namespace commit_crash_test
}  // namespace
}  // namespace vorlakdb::db
