// SplitMix64: a small, fast generator whose stream depends only on its seed,
// so that a benchmark builds the same data on every run and every machine.
// Copyable; one per thread.
#ifndef VORLAKDB_BENCH_SPLITMIX_H_
#define VORLAKDB_BENCH_SPLITMIX_H_

#include <cstddef>
#include <cstdint>

namespace vorlakdb::bench {

struct SplitMix64 {
  uint64_t state;

  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, n); n > 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // In [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }
};

}  // namespace vorlakdb::bench

#endif  // VORLAKDB_BENCH_SPLITMIX_H_
