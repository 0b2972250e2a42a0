/*
 * Runs a workload in a forked child with the power-loss mode armed, and collects what the child
 * reports over a pipe. The child writes "L" lines through CutReporter, a "!C" line from the cut
 * callback and a "!E" line when the workload throws. The parent polls the pipe against a deadline,
 * sorts the lines into a CutRun, reaps the child and judges the outcome from its exit status
 * together with what it reported. for_each_sync_point builds on run: it makes one uncut run to
 * count the syncs, then one run cut before each sync. The file also holds plain-syscall tree copy
 * and removal, and step_progress.
 */
#include "support/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>

#include "platform/power_loss.h"
#include "support/helpers.h"

namespace vorlakdb::testing {

namespace {

// Exit code the plan gives the child when the power is cut; the parent counts a run as a clean cut
// only with this code and a "!C" line.
constexpr int kCutExit = 86;
// Exit code after a workload exception; any code other than kCutExit is reported as a failed run.
constexpr int kFailedExit = 3;
// Reason passed to the final cut after the workload returns; run compares the reported reason with
// it to tell a planned cut from this one.
constexpr const char* kEndOfWorkload = "end of workload";
// A child that runs longer than this is killed and reported.
constexpr auto kChildPatience = std::chrono::seconds(120);

// The parent splits the stream at line feeds, so the text must hold none; the added '\n' ends the
// line.
void write_line(int fd, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_whole_or_exit(fd, text);
}

// Called by the cut with the tracking lock held: writes to the pipe only.
void report_cut(const platform::CutInfo& info, void* context) {
  // The context is the address of the static report_fd in child_main, which stays valid for the
  // rest of the process.
  const int fd = *static_cast<int*>(context);
  // For example "!C 12 end of workload"; the parent reads 12 with strtoull from offset 3 and takes
  // the reason from after the next space.
  write_line(fd, "!C " + std::to_string(info.syncs) + " " + info.reason);
}

// Ends the child either through the plan's cut, with kCutExit, or through _exit(kFailedExit) when
// the workload throws.
[[noreturn]] void child_main(int fd, const std::string& stash_dir, const PowerCut& cut,
                             const CutWorkload& workload) {
  // Never outlive a parent that went away.
  ::alarm(static_cast<unsigned>(kChildPatience.count()) + 30);
  // Static, so the address handed to the plan as on_cut_context does not depend on this frame.
  static int report_fd;
  report_fd = fd;
  platform::PowerLossPlan plan;
  plan.cut_at_sync = cut.at_sync;
  plan.cut_at_step = cut.at_step;
  plan.cut_at_step_pass = cut.step_pass;
  plan.seed = cut.seed;
  plan.tear = cut.tear;
  plan.stash_dir = stash_dir;
  // The parent relies on this code to recognise a cut.
  plan.exit_code = kCutExit;
  plan.on_cut = &report_cut;
  plan.on_cut_context = &report_fd;
  // Armed before the workload starts, so every full sync it makes is counted toward cut_at_sync.
  platform::PowerLoss::arm(std::move(plan));
  CutReporter reporter(fd);
  try {
    workload(reporter);
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Line feeds become spaces so that the message stays one "!E" line.
    for (char& c : what) c = c == '\n' ? ' ' : c;
    write_line(fd, "!E " + what);
    ::_exit(kFailedExit);
  } catch (...) {
    write_line(fd, "!E unknown exception");
    ::_exit(kFailedExit);
  }
  // Reached only when the plan's moment never came; cutting here loses whatever the workload left
  // unsynced, as in every other run.
  platform::PowerLoss::cut(kEndOfWorkload);
}

}  // namespace

void CutReporter::report(std::string_view line) {
  // Throwing keeps the stream intact: a line feed would split the report, and the parent would
  // take the prefix-less tail as an unreadable report.
  if (line.find('\n') != std::string_view::npos) throw std::invalid_argument("report with a line feed");
  write_line(fd_, "L " + std::string(line));
}

// The stash lives inside the caller's scratch directory, so it sits on the same file system.
PowerCutHarness::PowerCutHarness(std::string scratch) : stash_dir_(std::move(scratch) + "/power-cut-stash") {}

CutRun PowerCutHarness::run(const PowerCut& cut, const CutWorkload& workload) const {
  CutRun run;
  // Clears the previous run's stash first; mkdir then fails if anything could not be removed.
  remove_tree(stash_dir_);
  if (::mkdir(stash_dir_.c_str(), 0755) != 0) {
    run.failure = "cannot make " + stash_dir_ + ": " + std::strerror(errno);
    return run;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Flushes stdio buffers before the fork so that the child does not write the parent's pending
  // output a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Does not return; the parent's code below runs only in the parent.
    child_main(fds[1], stash_dir_, cut, workload);
  }
  ::close(fds[1]);

  // The parent has closed its write end, so read returns 0 only when the child's copy closes,
  // normally at its exit. A report line may arrive in pieces, and pending holds the unfinished
  // part.
  std::string pending;
  std::string child_error;
  bool cut_seen = false;
  bool timed_out = false;
  // One deadline for the whole run, checked on every pass of the loop.
  const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time so the deadline is rechecked; for example, 2500 ms left
    // gives a 1000 ms poll.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    // A poll time-out or error goes back to the deadline check rather than reading.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream (0) or a read error ends collection; the child is reaped below.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Takes every complete line; a trailing fragment stays in pending until its line feed arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("L ", 0) == 0) {
        run.lines.push_back(line.substr(2));
      } else if (line.rfind("!C ", 0) == 0) {
        cut_seen = true;
        const size_t space = line.find(' ', 3);
        // strtoull stops at the space after the number, so "!C 7 x" gives 7.
        run.syncs = std::strtoull(line.c_str() + 3, nullptr, 10);
        run.reason = space == std::string::npos ? std::string() : line.substr(space + 1);
      } else if (line.rfind("!E ", 0) == 0) {
        // Only the last "!E" line is kept.
        child_error = line.substr(3);
      } else {
        child_error = "unreadable report: " + line;
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Retries on EINTR; this also reaps a child killed on time-out.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with kCutExit and no "!C" line is not a clean cut.
  const bool clean_cut = WIFEXITED(status) && WEXITSTATUS(status) == kCutExit && cut_seen;
  // Precedence: time-out first, then a reported workload error, then any exit that is not a clean
  // cut.
  if (timed_out) {
    run.failure = "the child ran out of time and was killed";
  } else if (!child_error.empty()) {
    run.failure = "the workload failed: " + child_error;
  } else if (!clean_cut) {
    run.failure = WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                                      : "the child exited with status " +
                                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else {
    run.cut = true;
    // at_plan is false only for the cut made after the workload finished.
    run.at_plan = run.reason != kEndOfWorkload;
  }
  return run;
}

uint64_t for_each_sync_point(const PowerCutHarness& harness, uint64_t seed,
                             const std::function<void()>& reset, const CutWorkload& workload,
                             const CutCheck& check) {
  reset();
  // Cut 0 with an empty step: nothing is planned, so the workload runs to its end and the final
  // cut reports the full count of syncs.
  const CutRun first = harness.run(PowerCut{0, {}, 1, seed, true}, workload);
  if (!first.failure.empty()) {
    ADD_FAILURE() << "run without a planned cut: " << first.failure;
    return 0;
  }
  {
    SCOPED_TRACE("run without a planned cut");
    check(0, first);
  }
  // A failing check on the uncut run stops the sweep before any cut run; the count is still
  // returned.
  if (::testing::Test::HasFailure()) return first.syncs;
  // For example, with first.syncs = 3 this makes three runs, cut before syncs 1, 2 and 3, with
  // seeds seed+1 to seed+3.
  for (uint64_t n = 1; n <= first.syncs; ++n) {
    SCOPED_TRACE("cut before sync " + std::to_string(n) + " of " + std::to_string(first.syncs) +
                 ", seed " + std::to_string(seed + n));
    reset();
    const CutRun run = harness.run(PowerCut{n, {}, 1, seed + n, true}, workload);
    // A failed child ends the sweep; later sync points are not tried.
    if (!run.failure.empty()) {
      ADD_FAILURE() << run.failure;
      break;
    }
    check(n, run);
    if (::testing::Test::HasFailure()) break;
  }
  return first.syncs;
}

uint64_t power_cut_seed(std::string_view what) {
  uint64_t seed = 0;
  if (const char* s = std::getenv("VORLAKDB_POWERCUT_SEED")) {
    // A non-numeric value parses as 0.
    seed = std::strtoull(s, nullptr, 10);
  } else {
    // Two 32-bit draws form one 64-bit seed, the first in the high half.
    seed = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
  }
  // The line names the environment variable so the same seed can be fed back.
  std::printf("%.*s: seed %llu (VORLAKDB_POWERCUT_SEED=%llu repeats it)\n", static_cast<int>(what.size()),
              what.data(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// Copies directories recursively and regular files byte for byte, keeping permission bits.
// Symlinks, other file types and entries that cannot be lstat'ed are skipped. Failures throw after
// closing what is open.
void copy_tree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("copy_tree: cannot stat " + from);
  // mkdir fails when `to` already exists, so the target must be new.
  if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) throw std::runtime_error("copy_tree: cannot make " + to);
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) throw std::runtime_error("copy_tree: cannot list " + from);
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string source = from + "/" + name;
    const std::string target = to + "/" + name;
    struct stat entry_st {};
    // lstat does not follow symlinks, so a link is neither a directory nor a regular file and is
    // skipped below.
    if (::lstat(source.c_str(), &entry_st) != 0) continue;
    if (S_ISDIR(entry_st.st_mode)) {
      copy_tree(source, target);
      continue;
    }
    if (!S_ISREG(entry_st.st_mode)) continue;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes the copy fail rather than overwrite an existing file.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry_st.st_mode & 07777);
    if (in < 0 || out < 0) {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      ::closedir(dir);
      throw std::runtime_error("copy_tree: cannot copy " + source);
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      // Loops over short writes until the whole chunk is written; EINTR retries the same range.
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        ok = w > 0;
        done += w;
      }
      if (!ok) break;
    }
    ::close(in);
    ::close(out);
    if (!ok) {
      ::closedir(dir);
      throw std::runtime_error("copy_tree: cannot copy " + source);
    }
  }
  ::closedir(dir);
}

// Removes depth first, children before rmdir. lstat means a symlink is unlinked itself, not its
// target. Individual unlink and rmdir failures are ignored.
void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* dir = ::opendir(path.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      remove_tree(path + "/" + name);
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

// Reads the number after the two-character prefix; for "S 3 name", substr(2) is "3 name" and stoul
// gives 3. Later lines overwrite earlier ones, so the result is the last started and the last
// finished step.
StepProgress step_progress(const CutRun& run) {
  StepProgress p;
  for (const std::string& line : run.lines) {
    const size_t n = std::stoul(line.substr(2));
    if (line[0] == 'S') p.started = n;
    if (line[0] == 'A') p.finished = n;
  }
  return p;
}

}  // namespace vorlakdb::testing
