#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vorlakdb::testing {
namespace {
// Set in a child of run_in_child.
bool in_forked_child = false;
}  // namespace
}  // namespace vorlakdb::testing

#if defined(__SANITIZE_ADDRESS__)
// The leak check at a forked child's exit would count as leaked whatever
// only the parent's other threads (absent in the child) pointed to; it
// runs in the parent and in processes that did not fork instead.
extern "C" int __lsan_is_turned_off() { return vorlakdb::testing::in_forked_child ? 1 : 0; }
#endif

namespace vorlakdb::testing {

std::string ChildEnd::describe() const {
  if (hung) return "hung";
  if (exited) return "exited with " + std::to_string(exit_code);
  return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

ChildEnd run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
  ChildEnd end;
  const pid_t pid = ::fork();
  if (pid < 0) {
    end.signal = -1;
    return end;
  }
  if (pid == 0) {
    in_forked_child = true;
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    std::exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      end.signal = -1;
      return end;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      end.hung = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    end.exited = true;
    end.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace vorlakdb::testing
