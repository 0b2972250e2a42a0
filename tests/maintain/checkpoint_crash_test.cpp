// Killing a process while background checkpoints run: a child commits
// pairs of rows from several threads, with checkpoints started by its
// commits (a small WAL threshold) and by a thread that asks for them, and
// reports every acknowledged commit through a pipe. The parent kills it with
// SIGKILL at a random moment, reopens the database and checks that every
// acknowledged pair is there, that every pair is there whole or not at all,
// and that nothing appears that was never attempted. Table "b" has a
// secondary index, so derived-index publications run too; after the reopen
// the index finds each row of "b" under its value. Each round reopens what
// the round before left.
//
// The seed is printed; VORLAKDB_CRASH_SEED=<n> repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/shared.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {

using testing::column;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

constexpr int kCommitThreads = 3;

DbOptions child_options() {
  DbOptions o;
  o.durability = Durability::Fast;
  o.checkpoint_wal_bytes = 24 << 10;
  o.memory.index_delta_pool_bytes = 1 << 20;
  return o;
}

void write_line(int fd, const std::string& line) { testing::write_whole_or_exit(fd, line); }

std::string pair_id(int round, int thread, int seq) {
  return "r" + std::to_string(round) + "t" + std::to_string(thread) + "s" + std::to_string(seq);
}

[[noreturn]] void child_main(const std::string& path, int fd, int round) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  try {
    OpenedDb opened = open_with(path, child_options());
    Db& db = opened.db;
    write_line(fd, "R\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < kCommitThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int seq = 0; Clock::now() < until; ++seq) {
          const std::string id = pair_id(round, t, seq);
          write_line(fd, "I " + id + "\n");
          try {
            Txn txn = db.begin();
            txn.insert_record("a", Record{{"id", Value::text(id)}, {"v", Value::text(id)}});
            txn.insert_record("b", Record{{"id", Value::text(id)}, {"v", Value::text(id)}});
            std::move(txn).commit();
          } catch (const Error& e) {
            write_line(fd, std::string("E ") + e.what() + "\n");
            ::_exit(3);
          }
          write_line(fd, "A " + id + "\n");
        }
      });
    }
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        try {
          db.checkpoint();
        } catch (const Error& e) {
          write_line(fd, std::string("E checkpoint: ") + e.what() + "\n");
          ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
    for (std::thread& th : threads) th.join();
  } catch (const std::exception& e) {
    write_line(fd, std::string("E open: ") + e.what() + "\n");
    ::_exit(2);
  }
  ::_exit(0);
}

std::set<std::string> ids_of(Db& db, std::string_view table) {
  std::set<std::string> out;
  Snapshot snapshot = db.snapshot();
  std::vector<RecordRow> batch;
  std::optional<std::string> after;
  for (;;) {
    db.scan_batch_at(snapshot, table, after, batch);
    if (batch.empty()) return out;
    for (const RecordRow& row : batch) {
      EXPECT_EQ(row.second.at("v").as_text(), row.first);
      out.insert(row.first);
    }
    after = batch.back().first;
  }
}

void run_rounds(int rounds) {
  uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("VORLAKDB_CRASH_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::cout << "VORLAKDB_CRASH_SEED=" << seed << std::endl;
  std::mt19937_64 rng(seed);

  TestDb t({testing::table("a", {column("v", ColumnType::Text)}),
            testing::table("b", {column("v", ColumnType::Text)}, {"v"})},
           child_options());
  t.close();
  std::set<std::string> attempted;
  std::set<std::string> acknowledged;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(t.path(), fds[1], round);
    }
    ::close(fds[1]);
    const int kill_after_ms = 150 + static_cast<int>(rng() % 600);
    Clock::time_point kill_at{};
    bool ready = false;
    bool killed = false;
    std::string pending;
    std::optional<std::string> child_error;
    // Reads until the pipe ends: after the kill, the lines the child wrote
    // before it died are still in the pipe.
    for (;;) {
      int timeout = -1;
      if (ready && !killed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
        if (left <= 0) {
          ::kill(pid, SIGKILL);
          killed = true;
          continue;
        }
        timeout = static_cast<int>(left);
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, timeout) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line == "R") {
          ready = true;
          kill_at = Clock::now() + std::chrono::milliseconds(kill_after_ms);
        } else if (line.starts_with("I ")) {
          attempted.insert(line.substr(2));
        } else if (line.starts_with("A ")) {
          acknowledged.insert(line.substr(2));
        } else if (line.starts_with("E ")) {
          child_error = line;
        }
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_FALSE(child_error.has_value()) << *child_error;

    t.reopen(child_options());
    const std::set<std::string> a = ids_of(t.db(), "a");
    const std::set<std::string> b = ids_of(t.db(), "b");
    EXPECT_EQ(a, b) << "a commit survived in part";
    for (const std::string& id : acknowledged) {
      ASSERT_TRUE(a.contains(id)) << "acknowledged " << id << " is lost";
    }
    for (const std::string& id : a) ASSERT_TRUE(attempted.contains(id)) << id << " was never attempted";
    size_t looked_up = 0;
    for (const std::string& id : b) {
      if (looked_up++ % 17 != 0) continue;
      const std::vector<RecordRow> found = t.db().find_eq_unbudgeted("b", "v", Value::text(id));
      ASSERT_EQ(found.size(), 1u) << id;
      EXPECT_EQ(found[0].first, id);
    }
    // What survived unacknowledged is kept from here on.
    acknowledged.insert(a.begin(), a.end());
    t.close();
  }
}

TEST(CheckpointCrashTest, KilledDuringCheckpointsKeepsEveryAcknowledgedCommit) { run_rounds(3); }

TEST(StressCheckpointCrash, KilledDuringCheckpointsKeepsEveryAcknowledgedCommit) { run_rounds(50); }

}  // namespace
}  // namespace vorlakdb::db
