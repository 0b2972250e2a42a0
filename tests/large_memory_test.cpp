#include "platform/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vorlakdb::platform {
namespace {

// Writes a pattern over the whole block and reads it back: the block is
// usable end to end and no two live blocks overlap.
void fill(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i += 4093) p[i] = static_cast<uint8_t>(seed + i);
  p[n - 1] = seed;
}
bool holds(const uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i + 1 < n; i += 4093) {
    if (p[i] != static_cast<uint8_t>(seed + i)) return false;
  }
  return p[n - 1] == seed;
}

TEST(LargeMemory, BlocksOnEitherSideOfTheThresholdAreUsableAndApart) {
  const size_t sizes[] = {1, 4096, kLargeTableBytes - 1, kLargeTableBytes, kLargeTableBytes + 1,
                          3 * kLargeTableBytes + 12345};
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  const size_t mapped_before = mapped_large_table_bytes();
  size_t large_bytes = 0;
  uint8_t seed = 1;
  for (size_t n : sizes) {
    auto* p = static_cast<uint8_t*>(allocate_large_table(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    if (n >= kLargeTableBytes) {
      // Large tables start on a 2 MiB boundary so whole huge pages back them.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t{2} << 20), 0u) << n;
      large_bytes += (n + (size_t{2} << 20) - 1) / (size_t{2} << 20) * (size_t{2} << 20);
    }
    fill(p, n, seed++);
    blocks.emplace_back(p, n);
  }
  seed = 1;
  for (auto [p, n] : blocks) EXPECT_TRUE(holds(p, n, seed++)) << n;
  // Only the mapped tables are counted, in whole huge pages.
  EXPECT_EQ(mapped_large_table_bytes() - mapped_before, large_bytes);
  for (auto [p, n] : blocks) deallocate_large_table(p, n);
  EXPECT_EQ(mapped_large_table_bytes(), mapped_before);
  deallocate_large_table(nullptr, kLargeTableBytes);
}

TEST(LargeMemory, VectorKeepsItsElementsWhileGrowingPastTheThreshold) {
  struct Entry {
    uint64_t key;
    uint32_t value;
  };
  std::vector<Entry, LargeTableAllocator<Entry>> table;
  const uint64_t n = 2 * kLargeTableBytes / sizeof(Entry);
  for (uint64_t i = 0; i < n; ++i) table.push_back(Entry{i * 7, static_cast<uint32_t>(i)});
  for (uint64_t i = 0; i < n; i += 997) {
    ASSERT_EQ(table[i].key, i * 7);
    ASSERT_EQ(table[i].value, static_cast<uint32_t>(i));
  }
  decltype(table) copy = table;
  table.clear();
  table.shrink_to_fit();
  EXPECT_EQ(copy.size(), n);
  EXPECT_EQ(copy.back().key, (n - 1) * 7);
}

}  // namespace
}  // namespace vorlakdb::platform
