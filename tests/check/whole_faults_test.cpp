// An I/O error at every place where the engine calls the platform layer,
// during a workload over the whole engine.
//
// Each run forks a child that arms the site mode (the first call site not
// failed before fails once, with the round's errno), runs the mixed
// workload tolerating errors, and has the power cut after it, so that every
// byte the engine did not sync is lost, as a sync that lied would lose it.
// The parent then checks that each failed step failed with an Io error (or
// fenced the database), that the workload could go on after it, and that
// the directory holds every acknowledged step and nothing partial, with an
// integrity check that finds nothing. Runs go on until one fails no new
// site.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace vorlakdb::testing {
namespace {
namespace whole_faults_test {

using platform::CallSite;
using platform::FaultInjector;
using platform::Op;

// Lines the child adds to the workload's: the site it failed and the sites
// it reached.
constexpr std::string_view kFailedLine = "I failed ";
constexpr std::string_view kSeenLine = "I seen ";

std::string site_line(std::string_view prefix, const CallSite& site) {
  std::string line = std::string(prefix) + std::to_string(static_cast<int>(site.op)) + " " +
                     std::to_string(site.address);
  for (uintptr_t caller : site.callers) line += " " + std::to_string(caller);
  return line;
}

std::optional<CallSite> parse_site(const std::string& line, std::string_view prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  std::istringstream in(line.substr(prefix.size()));
  int op = 0;
  CallSite site;
  in >> op >> site.address;
  for (uintptr_t& caller : site.callers) in >> caller;
  site.op = static_cast<Op>(op);
  return site;
}

// Kinds a failed step may report: an I/O error, or the fence that an
// uncertain publication puts on the database.
bool acceptable_failure(const std::string& line) {
  std::istringstream in(line);
  std::string tag, step, kind;
  in >> tag >> step >> kind;
  return kind == "Io" || kind == "CommitUnknown";
}

std::string last_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out;
}

struct Round {
  int err;
  // Sites failed per operation kind; the rest of a kind's sites are only
  // reached. Zero: every site.
  size_t per_op = 0;
  // Frames of a call site: the wrapper's caller and this many minus one
  // callers above it.
  int depth = 3;
  bool salvage = true;
};

struct RoundResult {
  std::set<CallSite> reached;
  std::set<CallSite> failed;
  size_t runs = 0;
};

// Runs the workload once per site until a run fails none; stops at the
// first run that leaves a test failure.
RoundResult run_round(const Round& round) {
  RoundResult result;
  FaultGuard guard;
  FaultInjector::forget_failed_sites();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  const PowerCutHarness harness(tmp.path());
  std::map<Op, size_t> chosen;

  const CutWorkload workload = [&](CutReporter& reporter) {
    FaultInjector::fail_new_site(round.err, round.depth);
    MixedWorkloadOptions options;
    options.tolerate_errors = true;
    options.salvage = round.salvage;
    auto tell_sites = [&] {
      FaultInjector::reset();
      if (auto site = FaultInjector::failed_site()) reporter.report(site_line(kFailedLine, *site));
      for (const CallSite& site : FaultInjector::sites_seen()) reporter.report(site_line(kSeenLine, site));
    };
    try {
      run_mixed_workload(dir, options, [&](std::string_view line) { reporter.report(line); });
    } catch (...) {
      tell_sites();
      throw;
    }
    tell_sites();
  };

  for (uint64_t run_number = 1;; ++run_number) {
    remove_mixed_workload(dir);
    const CutRun run = harness.run(PowerCut{0, {}, 1, run_number, true}, workload);
    ++result.runs;
    std::optional<CallSite> failed;
    std::vector<std::string> lines;
    for (const std::string& line : run.lines) {
      if (auto site = parse_site(line, kFailedLine)) {
        failed = site;
      } else if (auto site = parse_site(line, kSeenLine)) {
        if (!result.reached.insert(*site).second) continue;
        // A site first reached now: failed in a later run, or, past the
        // round's share of its kind, only counted.
        if (round.per_op != 0 && ++chosen[site->op] > round.per_op && !(failed && *failed == *site)) {
          FaultInjector::add_failed_site(*site);
        }
      } else {
        lines.push_back(line);
      }
    }
    const std::string what = failed ? failed->describe() : std::string("no site");
    SCOPED_TRACE("run " + std::to_string(run_number) + ", " + std::strerror(round.err) + " at " + what);
    if (failed) {
      FaultInjector::add_failed_site(*failed);
      result.failed.insert(*failed);
    }
    if (!run.failure.empty()) {
      ADD_FAILURE() << run.failure << "; the workload's last lines:" << last_lines(lines);
      break;
    }
    // The step the fault hit fails with an I/O error or a fence. A later
    // step may fail for want of what a step left undone (an index that was
    // never made cannot be dropped).
    bool step_left_undone = false;
    for (const std::string& line : lines) {
      if (line.rfind("F ", 0) == 0) {
        EXPECT_TRUE(acceptable_failure(line) || step_left_undone)
            << "a step failed with another kind of error: " << line;
        EXPECT_TRUE(failed.has_value()) << "a step failed with no fault injected: " << line;
      }
      if (line.rfind("R ", 0) == 0 && line.ends_with(" 0")) step_left_undone = true;
      if (line.rfind("X ", 0) == 0 && line != "X the database was not created") {
        ADD_FAILURE() << "the workload could not go on after the fault: " << line;
      }
    }
    verify_mixed_workload(dir, lines);
    if (::testing::Test::HasFailure()) {
      std::string failures;
      for (const std::string& line : lines) {
        if (line[0] == 'F' || line[0] == 'R' || line[0] == 'X') failures += "\n  " + line;
      }
      ADD_FAILURE() << "the workload's failed steps:" << failures << "\nits last lines:" << last_lines(lines);
      break;
    }
    if (!failed) break;
  }
  remove_mixed_workload(dir);
  FaultInjector::forget_failed_sites();
  return result;
}

void report(const char* what, const RoundResult& r) {
  std::printf("%s: %zu sites reached, %zu failed, %zu runs\n", what, r.reached.size(), r.failed.size(), r.runs);
  std::map<Op, size_t> reached, failed;
  for (const CallSite& site : r.reached) ++reached[site.op];
  for (const CallSite& site : r.failed) ++failed[site.op];
  for (const auto& [op, n] : reached) {
    std::printf("  %-9s %3zu reached, %3zu failed\n", std::string(platform::op_name(op)).c_str(), n, failed[op]);
  }
  std::fflush(stdout);
  ::testing::Test::RecordProperty(std::string(what) + "_sites_reached", std::to_string(r.reached.size()));
  ::testing::Test::RecordProperty(std::string(what) + "_sites_failed", std::to_string(r.failed.size()));
}

// The first two sites (three frames deep) of every kind of operation, with EIO.
TEST(WholeFaults, AnIoErrorAtTheFirstSitesOfEachOperation) {
  const RoundResult r = run_round({EIO, 2});
  report("EIO", r);
  EXPECT_GT(r.failed.size(), 10u);
  std::set<Op> kinds;
  for (const CallSite& site : r.failed) kinds.insert(site.op);
  // The workload writes, syncs, renames, reads, maps and lists.
  for (Op op : {Op::Open, Op::Write, Op::Pwrite, Op::Fsync, Op::Rename, Op::Read, Op::Mmap, Op::Opendir}) {
    EXPECT_TRUE(kinds.contains(op)) << platform::op_name(op);
  }
}

TEST(StressWholeFaults, AnIoErrorAtEverySite) {
  const RoundResult r = run_round({EIO, 0});
  report("EIO", r);
  EXPECT_GT(r.failed.size(), 10u);
}

TEST(StressWholeFaults, NoSpaceAtEverySite) {
  const RoundResult r = run_round({ENOSPC, 0});
  report("ENOSPC", r);
  EXPECT_GT(r.failed.size(), 10u);
}

}  // namespace whole_faults_test
}  // namespace
}  // namespace vorlakdb::testing
