// Mutation fuzzing of the readers of outside bytes.
//
// A fuzz test starts from valid samples of a format (files the engine wrote,
// JSON texts, statements), mutates them with `ByteMutator` and hands each
// result to the reader. The reader must either accept the input or refuse it
// with a `vorlakdb::Error`; anything else (another exception, a crash, a
// sanitizer report) is a fault. `run_fuzz` also checks that no single
// allocation made while reading one input is larger than a bound that grows
// with the input, so that no allocation is sized from a length field the
// reader did not check, and counts accepted and refused inputs so that a
// test can show that both roads were taken.
//
// The ordinary suite runs `kFuzzInputs` inputs per reader; the tests named
// Stress* run `kStressFuzzInputs`. The environment variable
// VORLAKDB_FUZZ_INPUTS, when set, replaces either count (a quick local run,
// or a longer campaign). VORLAKDB_FUZZ_SEED, when set, is mixed into every
// generator's seed, so that a long campaign can be split across processes
// that each read different inputs (each shard prints its own counts).
#ifndef VORLAKDB_TESTS_SUPPORT_FUZZ_H_
#define VORLAKDB_TESTS_SUPPORT_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorlakdb::testing {

inline constexpr uint64_t kFuzzInputs = 10'000;
inline constexpr uint64_t kStressFuzzInputs = 10'000'000;

// `count`, unless VORLAKDB_FUZZ_INPUTS says otherwise.
uint64_t fuzz_inputs(uint64_t count);

// VORLAKDB_FUZZ_SEED as a number; 0 when unset.
uint64_t fuzz_seed_offset();

// A small deterministic generator (xorshift), its seed mixed with
// `fuzz_seed_offset()`. Copyable.
class FuzzRng {
 public:
  explicit FuzzRng(uint64_t seed)
      : state_((seed ^ (fuzz_seed_offset() << 32)) * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n); 0 when n is 0.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool one_in(unsigned n) { return below(n) == 0; }

 private:
  uint64_t state_;
};

// Byte-level mutations of a valid sample. Copyable.
class ByteMutator {
 public:
  explicit ByteMutator(uint64_t seed) : rng_(seed) {}

  // `sample` with one to a few edits: flipped bits, a byte or a 2-, 4- or
  // 8-byte little-endian field set to a boundary value (0, 1, -1, the
  // largest signed value, a length near the input's), random bytes, inserted,
  // deleted or repeated ranges, truncation, and a splice with `other` when
  // it is given.
  std::string mutate(std::string_view sample, std::string_view other = {});
  // One edit, in place.
  void edit(std::string& s, std::string_view other = {});

  FuzzRng& rng() { return rng_; }

 private:
  FuzzRng rng_;
};

struct FuzzOutcome {
  uint64_t inputs = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;  // refused with a vorlakdb::Error
  uint64_t largest_allocation = 0;
};

// Runs `count` inputs: input i is `make(i)`; `read` reads it and returns
// normally when it accepts it, or throws a vorlakdb::Error when it refuses
// it. Any other exception, or a single allocation on this thread larger than
// `allocation_slack + 16 * input.size()` bytes while reading one input, is
// a test failure naming the input's index and its first bytes; the run stops
// at the first failure.
FuzzOutcome run_fuzz(uint64_t count, const std::function<std::string(uint64_t)>& make,
                     const std::function<void(const std::string&)>& read,
                     size_t allocation_slack = size_t{16} << 20);

// Prints "<what>: <n> inputs, <a> accepted, <r> refused, <extra>, largest
// allocation <b> bytes" (without ", <extra>" when it is empty), so that a
// stress run's log says what it covered.
void print_fuzz_outcome(std::string_view what, const FuzzOutcome& out, std::string_view extra = {});

// Up to `max` bytes of `s` in hex, for failure messages.
std::string hex_prefix(std::string_view s, size_t max = 64);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_FUZZ_H_
