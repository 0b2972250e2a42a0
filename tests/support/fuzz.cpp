/*
 * Implements the fuzz counts and seed read from the environment, the byte-level mutator and the
 * fuzz loop. `ByteMutator::mutate` applies one or a few random `edit`s to a copy of a sample;
 * `run_fuzz` makes each input, hands it to the reader and sorts the outcome into accepted, refused
 * or a fault. Around each read the thread's largest allocation is reset and then checked against a
 * bound that grows with the input's size, and the first fault ends the run.
 */
#include "support/fuzz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "support/alloc_counter.h"
#include "util/error.h"

namespace vorlakdb::testing {

// An empty variable counts as unset; a value strtoull cannot read gives 0, so no inputs run.
uint64_t fuzz_inputs(uint64_t count) {
  if (const char* env = std::getenv("VORLAKDB_FUZZ_INPUTS"); env != nullptr && *env != '\0') {
    return std::strtoull(env, nullptr, 10);
  }
  return count;
}

uint64_t fuzz_seed_offset() {
  // Read once and kept in a function-local static, so every FuzzRng in the process mixes in the
  // same offset.
  static const uint64_t offset = [] {
    const char* env = std::getenv("VORLAKDB_FUZZ_SEED");
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : uint64_t{0};
  }();
  return offset;
}

namespace {

// Writes the low `width` bytes of v little-endian at pos and drops those that would fall past the
// end: width 4 at s.size() - 2 writes two bytes.
void put_le(std::string& s, size_t pos, uint64_t v, size_t width) {
  for (size_t i = 0; i < width && pos + i < s.size(); ++i) s[pos + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void ByteMutator::edit(std::string& s, std::string_view other) {
  // pos ranges over [0, s.size()], one past the last byte, so an insert can append and a
  // truncation can keep the whole string.
  const size_t pos = rng_.below(s.size() + 1);
  switch (rng_.below(10)) {
    case 0:  // flip one bit
      if (!s.empty()) s[rng_.below(s.size())] ^= static_cast<char>(1u << rng_.below(8));
      break;
    case 1:  // random byte
      if (!s.empty()) s[rng_.below(s.size())] = static_cast<char>(rng_.next());
      break;
    case 2:
    case 3: {  // a field set to a boundary value
      if (s.empty()) break;
      static constexpr size_t kWidths[] = {1, 2, 4, 8};
      const size_t width = kWidths[rng_.below(4)];
      // For width 2 the signed bounds are 0x7fff and 0x8000; the size entries make a length field
      // point at the input's end or just past it.
      const uint64_t values[] = {0,
                                 1,
                                 ~uint64_t{0},
                                 (uint64_t{1} << (8 * width - 1)) - 1,
                                 uint64_t{1} << (8 * width - 1),
                                 s.size(),
                                 s.size() + 1 + rng_.below(16),
                                 uint64_t{1} << (rng_.below(8 * width)),
                                 rng_.next()};
      // The field goes at any byte, so a wide one near the end is clipped by put_le.
      put_le(s, rng_.below(s.size()), values[rng_.below(std::size(values))], width);
      break;
    }
    case 4:  // insert random bytes
      for (size_t i = 0, n = 1 + rng_.below(8); i < n; ++i) s.insert(s.begin() + pos, static_cast<char>(rng_.next()));
      break;
    case 5:  // delete a range
      // erase clamps the count to what is left, so a range running past the end deletes up to the
      // end.
      if (pos < s.size()) s.erase(pos, 1 + rng_.below(rng_.one_in(4) ? 256 : 16));
      break;
    case 6: {  // repeat a range
      if (pos >= s.size()) break;
      const std::string piece = s.substr(pos, 1 + rng_.below(64));
      for (size_t i = 0, n = 1 + rng_.below(4); i < n; ++i) s.insert(pos, piece);
      break;
    }
    case 7:  // truncate
      s.resize(pos);
      break;
    case 8: {  // copy a range over another place
      if (s.size() < 2) break;
      const size_t from = rng_.below(s.size());
      // len is clamped to the bytes from `from` on, and the copy loop stops at the end, so this
      // edit never changes the size.
      const size_t len = std::min<size_t>(1 + rng_.below(32), s.size() - from);
      const std::string piece = s.substr(from, len);
      const size_t to = rng_.below(s.size());
      for (size_t i = 0; i < len && to + i < s.size(); ++i) s[to + i] = piece[i];
      break;
    }
    default:  // splice with the other sample
      if (!other.empty()) {
        // Keeps s up to pos and appends `other` from a random offset, which may be its end, making
        // the splice a plain truncation.
        s = s.substr(0, pos) + std::string(other.substr(rng_.below(other.size() + 1)));
      } else if (!s.empty()) {
        s[rng_.below(s.size())] = static_cast<char>(rng_.below(2) ? 0 : 0xff);
      }
      break;
  }
}

std::string ByteMutator::mutate(std::string_view sample, std::string_view other) {
  std::string s(sample);
  // Mostly one edit, so that many inputs get past the first checks.
  const size_t rounds = rng_.below(10) < 6 ? 1 : 2 + rng_.below(4);
  for (size_t r = 0; r < rounds; ++r) edit(s, other);
  return s;
}

std::string hex_prefix(std::string_view s, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    out += kHex[static_cast<unsigned char>(s[i]) >> 4];
    out += kHex[static_cast<unsigned char>(s[i]) & 15];
  }
  if (s.size() > max) out += "...";
  return out;
}

void print_fuzz_outcome(std::string_view what, const FuzzOutcome& out, std::string_view extra) {
  std::printf("%.*s: %llu inputs, %llu accepted, %llu refused%s%.*s, largest allocation %llu bytes\n",
              static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(out.inputs),
              static_cast<unsigned long long>(out.accepted), static_cast<unsigned long long>(out.refused),
              extra.empty() ? "" : ", ", static_cast<int>(extra.size()), extra.data(),
              static_cast<unsigned long long>(out.largest_allocation));
  std::fflush(stdout);
}

FuzzOutcome run_fuzz(uint64_t count, const std::function<std::string(uint64_t)>& make,
                     const std::function<void(const std::string&)>& read, size_t allocation_slack) {
  FuzzOutcome out;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string input = make(i);
    // With the default 16 MiB slack, a 1000-byte input may make one allocation of at most 16 MiB +
    // 16000 bytes.
    const uint64_t bound = allocation_slack + 16 * uint64_t{input.size()};
    // Reset right before reading, so the peak read after it belongs to this input only.
    reset_thread_largest_allocation();
    std::string fault;
    try {
      read(input);
      ++out.accepted;
    } catch (const Error&) {
      ++out.refused;
    } catch (const std::exception& e) {
      fault = std::string("exception other than vorlakdb::Error: ") + e.what();
    } catch (...) {
      fault = "exception of an unknown type";
    }
    const uint64_t largest = thread_largest_allocation();
    if (largest > out.largest_allocation) out.largest_allocation = largest;
    // A reader fault is reported in place of an allocation overrun; either way the largest
    // allocation enters the outcome.
    if (fault.empty() && largest > bound) {
      fault = "one allocation of " + std::to_string(largest) + " bytes for an input of " +
              std::to_string(input.size()) + " bytes";
    }
    // The failing input is counted too, before the loop stops.
    ++out.inputs;
    if (!fault.empty()) {
      ADD_FAILURE() << "input " << i << " (" << input.size() << " bytes: " << hex_prefix(input) << "): " << fault;
      break;
    }
    // Also stops when the reader itself raised a fatal gtest failure.
    if (::testing::Test::HasFatalFailure()) break;
  }
  return out;
}

}  // namespace vorlakdb::testing
