// Killing a process while background checkpoints and run compactions run:
// a child commits pairs of rows from several threads, with checkpoints
// started by its commits (a small WAL threshold) and by a thread that asks
// for them, and reports every acknowledged commit through a pipe. The
// checkpoints pile level-0 runs up quickly, so the maintenance worker merges
// them all the time. The parent kills the child with SIGKILL, reopens the
// database and checks that every acknowledged pair is there, that every
// pair is there whole or not at all, and that nothing appears that was never
// attempted. Table "b" has a secondary index, so derived-index publications
// and secondary passes run too; after the reopen the index finds each row of
// "b" under its value. Each round reopens what the round before left.
//
// Run files are checked as the kill left them: every run a run manifest
// names exists, and every other run, pending or temporary file is gone once
// the reopen ran.
//
// Two ways to choose the moment: a random time after the child opened, or
// a short random delay after the child reported the start of a compaction
// pass (through the pass hook). The latter rounds count how often the kill
// actually landed inside a pass, and at least one must.
//
// The seed is printed; VORLAKDB_CRASH_SEED=<n> repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "index/index_files.h"
#include "maintain/run_compaction.h"
#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace checkpoint_crash_test {

using maintain::testing_hooks::CompactionPoint;
using run_manifest::DerivedRunManifest;
using run_manifest::PrimaryRunManifest;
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

// The child's pipe, for the pass hook.
int pass_report_fd = -1;

// Reports the points of every compaction pass: "P <point>".
void report_pass_point(Shared&, CompactionPoint point) {
  switch (point) {
    case CompactionPoint::PrimaryPassStarted:
      write_line(pass_report_fd, "P started primary\n");
      return;
    case CompactionPoint::SecondaryPassStarted:
      write_line(pass_report_fd, "P started secondary\n");
      return;
    case CompactionPoint::TextPassStarted:
      write_line(pass_report_fd, "P started text\n");
      return;
    case CompactionPoint::RunPlaced:
      write_line(pass_report_fd, "P run-placed\n");
      return;
    case CompactionPoint::ManifestPublished:
      write_line(pass_report_fd, "P published\n");
      return;
    case CompactionPoint::PassEnded:
      write_line(pass_report_fd, "P ended\n");
      return;
  }
}

// How fast the child's threads go: a pause after each commit of a
// committing thread, and between two checkpoints of the checkpointing one.
struct Pace {
  std::chrono::microseconds after_commit;
  std::chrono::microseconds between_checkpoints;
};

[[noreturn]] void child_main(const std::string& path, int fd, int round, Pace pace) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  pass_report_fd = fd;
  maintain::testing_hooks::set_compaction_hook(report_pass_point);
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
          std::this_thread::sleep_for(pace.after_commit);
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
        std::this_thread::sleep_for(pace.between_checkpoints);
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
  size_t rows = 0;
  Snapshot snapshot = db.snapshot();
  std::vector<RecordRow> batch;
  std::optional<std::string> after;
  for (;;) {
    db.scan_batch_at(snapshot, table, after, batch);
    if (batch.empty()) break;
    for (const RecordRow& row : batch) {
      EXPECT_EQ(row.second.at("v").as_text(), row.first);
      out.insert(row.first);
      ++rows;
    }
    after = batch.back().first;
  }
  EXPECT_EQ(rows, out.size()) << "a scan of " << table << " returned a row twice";
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

// Files of "indexes" that a run compaction, a checkpoint or a derived
// publication writes before a manifest names them: runs, and pending or
// temporary files of runs and manifests.
bool is_run_or_staging_file(std::string_view name) {
  return name.ends_with(".pidx.run") || name.ends_with(".sidx.run") || name.ends_with(".tmp") ||
         name.ends_with("-pending");
}

// Checks the run files of the closed database at `path`: every run that
// "primary.runs" or the run manifest of b.v names exists. Returns the run,
// pending and temporary files that no manifest names: the next writable
// open must delete them.
std::vector<std::string> check_run_files(const std::string& path) {
  const std::string dir = indexes_dir(path);
  std::set<std::string> named;
  std::string bytes;
  if (platform::read_file(durable::join(dir, run_manifest::kPrimaryRunsFile), bytes) == 0) {
    for (const run_manifest::PrimaryRunMeta& run : PrimaryRunManifest::decode(bytes).runs) {
      EXPECT_TRUE(exists(durable::join(dir, run.file))) << "primary.runs names a missing run " << run.file;
      named.insert(run.file);
    }
  }
  const std::string sidx_manifest = sidx_manifest_path(path, "b", "v");
  if (platform::read_file(sidx_manifest, bytes) == 0) {
    for (const run_manifest::DerivedRunMeta& run : DerivedRunManifest::decode(bytes).runs) {
      EXPECT_TRUE(exists(durable::join(dir, run.file))) << "the b.v manifest names a missing run " << run.file;
      named.insert(run.file);
    }
  }
  std::vector<std::string> names;
  EXPECT_EQ(platform::list_dir(dir, names), 0);
  std::vector<std::string> unnamed;
  for (const std::string& name : names) {
    if (is_run_or_staging_file(name) && named.count(name) == 0) unnamed.push_back(durable::join(dir, name));
  }
  return unnamed;
}

enum class KillMoment : uint8_t {
  // 150 to 750 ms after the child opened the database.
  Random,
  // A short random delay after the child reported a point of its first
  // primary, or its first secondary, compaction pass (or 10 s after the
  // open when no pass reached it). The child commits more slowly and
  // checkpoints without a pause, so that level-0 runs pile up fast.
  InPass,
};

// Where an InPass round kills: after a pass's start, while it merges and
// syncs; after its run was put in place, while the manifest is checked and
// published; or after that publication, while it adopts its run and
// deletes its inputs. The delays stay within what each phase takes here.
// Rounds go through the kinds and points in turn.
struct PassKill {
  const char* kind;   // "primary", "secondary"; empty: whichever comes first
  const char* point;  // "started", "run-placed", "published"
  int max_delay_us;
};
constexpr PassKill kPassKills[] = {
    {"primary", "started", 10'000},   {"secondary", "started", 10'000},
    {"primary", "run-placed", 3'000}, {"secondary", "run-placed", 3'000},
    {"primary", "published", 300},    {"secondary", "published", 300},
};
// A round that must land in a pass: right at the start of any.
constexpr PassKill kSurePassKill = {"", "started", 1};

// Where the child's compaction passes were when it died. Passes run one at
// a time, on the maintenance worker.
struct PassTally {
  uint64_t started = 0;
  uint64_t ended = 0;
  std::string kind;  // of the last pass started
  std::string last_point;
  bool in_flight() const { return started > ended; }
};

void run_rounds(int rounds, KillMoment moment) {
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
  uint64_t passes_ended = 0;
  int killed_in_pass = 0;
  std::map<std::string, int> kills_in_kind;
  std::map<std::string, int> kills_after_point;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const Pace pace = moment == KillMoment::Random
                            ? Pace{std::chrono::microseconds(0), std::chrono::milliseconds(7)}
                            : Pace{std::chrono::microseconds(300), std::chrono::microseconds(0)};
      child_main(t.path(), fds[1], round, pace);
    }
    ::close(fds[1]);
    const int kill_after_ms = 150 + static_cast<int>(rng() % 600);
    // The last round makes sure that at least one kill lands inside a pass
    // when none did before.
    const bool sure = round == rounds - 1 && killed_in_pass == 0;
    const PassKill& pass_kill =
        sure ? kSurePassKill : kPassKills[static_cast<size_t>(round) % std::size(kPassKills)];
    const std::string pass_kind = pass_kill.kind;
    const int pass_delay_us = static_cast<int>(rng() % static_cast<uint64_t>(pass_kill.max_delay_us));
    Clock::time_point kill_at{};
    bool ready = false;
    bool killed = false;
    std::string pending;
    std::optional<std::string> child_error;
    PassTally passes;
    std::map<std::string, uint64_t> started_of_kind;
    // Inside the pass the round means to kill in.
    bool in_target = false;
    // Reads until the pipe ends: after the kill, the lines the child wrote
    // before it died are still in the pipe.
    for (;;) {
      timespec wait{};
      const timespec* timeout = nullptr;
      if (ready && !killed) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kill_at - Clock::now()).count();
        if (left <= 0) {
          ::kill(pid, SIGKILL);
          killed = true;
          continue;
        }
        wait = timespec{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        timeout = &wait;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::ppoll(&p, 1, timeout, nullptr) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line == "R") {
          ready = true;
          kill_at = Clock::now() + (moment == KillMoment::Random ? std::chrono::milliseconds(kill_after_ms)
                                                                 : std::chrono::milliseconds(10'000));
        } else if (line.starts_with("I ")) {
          attempted.insert(line.substr(2));
        } else if (line.starts_with("A ")) {
          acknowledged.insert(line.substr(2));
        } else if (line.starts_with("P ")) {
          passes.last_point = line.substr(2);
          if (passes.last_point.starts_with("started ")) {
            ++passes.started;
            passes.kind = passes.last_point.substr(8);
            passes.last_point = "started";
            in_target = ++started_of_kind[passes.kind] == 1 &&
                        (pass_kind.empty() || passes.kind == pass_kind);
          } else if (passes.last_point == "ended") {
            ++passes.ended;
            in_target = false;
          }
          if (moment == KillMoment::InPass && !killed && in_target && passes.last_point == pass_kill.point) {
            kill_at = Clock::now() + std::chrono::microseconds(pass_delay_us);
          }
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
    passes_ended += passes.ended;
    if (passes.in_flight()) {
      ++killed_in_pass;
      ++kills_in_kind[passes.kind];
      ++kills_after_point[passes.last_point];
    }

    const std::vector<std::string> unnamed = check_run_files(t.path());
    t.reopen(child_options());
    for (const std::string& file : unnamed) EXPECT_FALSE(exists(file)) << "the reopen kept " << file;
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
  (void)check_run_files(t.path());
  std::cout << rounds << " rounds, " << passes_ended
            << " compaction passes completed, killed inside a pass in " << killed_in_pass << " rounds (";
  for (const auto& [kind, n] : kills_in_kind) std::cout << kind << "=" << n << " ";
  std::cout << "after:";
  for (const auto& [point, n] : kills_after_point) std::cout << " " << point << "=" << n;
  std::cout << ")" << std::endl;
  if (moment == KillMoment::InPass) {
    EXPECT_GT(killed_in_pass, 0) << "no kill landed inside a compaction pass";
    // Enough rounds land in passes of both kinds.
    if (rounds >= 20) {
      for (const char* kind : {"primary", "secondary"}) {
        EXPECT_GT(kills_in_kind[kind], 0) << "no kill inside a " << kind << " pass";
      }
    }
  }
}

TEST(CheckpointCrashTest, KilledDuringCheckpointsKeepsEveryAcknowledgedCommit) {
  run_rounds(3, KillMoment::Random);
}

TEST(CheckpointCrashTest, KilledDuringCompactionPassesKeepsEveryAcknowledgedCommit) {
  run_rounds(static_cast<int>(std::size(kPassKills)), KillMoment::InPass);
}

TEST(StressCheckpointCrash, KilledDuringCheckpointsKeepsEveryAcknowledgedCommit) {
  run_rounds(50, KillMoment::Random);
}

TEST(StressCheckpointCrash, KilledDuringCompactionPassesKeepsEveryAcknowledgedCommit) {
  run_rounds(50, KillMoment::InPass);
}

}  // namespace checkpoint_crash_test
}  // namespace
}  // namespace vorlakdb::db
