// Running a piece of a test in a forked child that ends through an ordinary
// `exit()`, as a forked server or test runner does, with a time limit: a
// child that hangs (in its exit, say) is killed and reported as hung.
#ifndef VORLAKDB_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VORLAKDB_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <functional>
#include <string>

namespace vorlakdb::testing {

// ThreadSanitizer cannot follow threads that a child forked from a process
// with threads starts (it stops such a child, or loses track of thread
// ids): under it, tests leave out the children that start threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkedChildMayStartThreads = false;
#else
inline constexpr bool kForkedChildMayStartThreads = true;
#endif

// How a child ended.
struct ChildEnd {
  bool hung = false;     // still running at the limit; then killed
  bool exited = false;   // ended through exit
  int exit_code = -1;    // when exited
  int signal = 0;        // when killed by a signal other than ours
  std::string describe() const;
};

// Forks; the child calls `exit(body())` (an exception from `body` makes it
// exit with 99). The parent waits up to `limit` for the child to end.
ChildEnd run_in_child(const std::function<int()>& body,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_CHILD_PROCESS_H_
