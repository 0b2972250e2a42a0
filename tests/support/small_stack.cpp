/*
 * Runs a callable on a new pthread with a chosen stack size and waits for it to finish. An
 * exception cannot cross the thread boundary, so the thread body catches anything thrown and
 * stores its text in a Job struct on the caller's stack, which the caller returns after the join.
 */
#include "support/small_stack.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace vorlakdb::testing {

std::string on_small_stack(std::function<void()> fn, size_t stack_bytes) {
  struct Job {
    std::function<void()> fn;
    std::string failure;
  } job{std::move(fn), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size the system refuses, such as one below its minimum, throws before any thread starts.
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) throw std::runtime_error("stack size refused");
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->fn();
    } catch (const std::exception& e) {
      j->failure = e.what();
    } catch (...) {
      j->failure = "unknown exception";
    }
    return nullptr;
  };
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("thread not started");
  // Joining before returning keeps `job`, which the thread writes through a pointer, alive while
  // the thread runs.
  pthread_join(thread, nullptr);
  return job.failure;
}

}  // namespace vorlakdb::testing
