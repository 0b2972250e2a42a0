// Runs a piece of code on a thread with a small stack, to show that it does
// not recurse in proportion to its input.
#ifndef VORLAKDB_TESTS_SUPPORT_SMALL_STACK_H_
#define VORLAKDB_TESTS_SUPPORT_SMALL_STACK_H_

#include <cstddef>
#include <functional>
#include <string>

namespace vorlakdb::testing {

inline constexpr size_t kSmallStack = 512 * 1024;

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it;
// returns the text of what it threw, or "" when it returned.
std::string on_small_stack(std::function<void()> fn, size_t stack_bytes = kSmallStack);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_SMALL_STACK_H_
