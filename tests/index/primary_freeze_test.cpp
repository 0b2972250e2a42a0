// Freezing the live primary delta and thawing it back: no read at any
// version may change across either step, and a thaw after later commits
// keeps every version of both deltas in commit-version order.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/primary_delta.h"
#include "index/primary_index.h"

namespace vorlakdb {
namespace {
namespace primary_freeze_test {

using db::MemPayload;
using db::PrimaryDeltaMap;
using db::PrimaryIdx;
using db::VersionEntry;
using db::VersionKind;

VersionEntry mem(uint64_t version, const std::string& bytes) {
  return VersionEntry::mem(version, MemPayload::whole(std::make_shared<const std::string>(bytes)));
}

std::string describe(const std::optional<VersionEntry>& v) {
  if (!v.has_value()) return "none";
  std::string out = std::to_string(v->version);
  if (v->kind() == VersionKind::Mem) return out + ":" + std::string(v->mem_payload().bytes());
  return out + (v->is_tombstone() ? ":deleted" : ":stored");
}

// Every (table, id) a test uses, read at every version up to `max`.
std::vector<std::string> reads(const PrimaryIdx& idx, uint64_t max) {
  std::vector<std::string> out;
  for (const char* table : {"t", "aa", "b"}) {
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
      for (uint64_t v = 0; v <= max; ++v) {
        out.push_back(std::string(table) + "/" + id + "@" + std::to_string(v) + "=" +
                      describe(idx.newest_at_or_before(table, id, v)));
      }
    }
  }
  return out;
}

// Every record of every table as a scan yields it.
std::vector<std::string> scans(const PrimaryIdx& idx) {
  std::vector<std::string> out;
  for (const char* table : {"t", "aa", "b"}) {
    idx.visit_table(table, [&](std::string_view id, std::span<const VersionEntry> versions) {
      std::string line = std::string(table) + "/" + std::string(id) + ":";
      for (const VersionEntry& v : versions) line += " " + describe(v);
      out.push_back(line);
    });
  }
  return out;
}

PrimaryIdx sample_index() {
  PrimaryIdx idx;
  PrimaryDeltaMap& live = idx.mutable_delta();
  live.push("t", "a", mem(1, "a1"));
  live.push("t", "c", mem(2, "c2"));
  live.push("t", "c", mem(3, "c3"));
  live.push("t", "e", VersionEntry::mem_tombstone(4));
  live.push("aa", "a", mem(5, "aa5"));
  return idx;
}

TEST(PrimaryFreezeTest, FreezingChangesNoReadAndEmptiesTheLiveDelta) {
  PrimaryIdx idx = sample_index();
  const std::vector<std::string> before = reads(idx, 6);
  const std::vector<std::string> scanned = scans(idx);
  const uint64_t bytes = idx.delta().memory_bytes();

  std::shared_ptr<const PrimaryDeltaMap> frozen = idx.freeze(5);
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(idx.frozen(), frozen);
  EXPECT_EQ(idx.frozen_generation(), 5u);
  EXPECT_TRUE(idx.delta().empty());
  EXPECT_EQ(idx.delta().memory_bytes(), 0u);
  EXPECT_EQ(frozen->memory_bytes(), bytes);
  EXPECT_EQ(reads(idx, 6), before);
  EXPECT_EQ(scans(idx), scanned);
  EXPECT_THROW(idx.freeze(6), std::logic_error);
}

// Commits after the freeze go to the new live delta. The thaw merges both:
// an id in both keeps both versions in order, so the newest read returns the
// later commit and an older read still the frozen version; nothing read at
// any version changes, and the merged delta's estimate is exact.
TEST(PrimaryFreezeTest, ThawMergesFrozenVersionsBelowLaterOnes) {
  PrimaryIdx idx = sample_index();
  std::shared_ptr<const PrimaryDeltaMap> frozen = idx.freeze(5);
  PrimaryDeltaMap& live = idx.mutable_delta();
  live.push("t", "b", mem(6, "b6"));
  live.push("t", "c", mem(7, "c7"));
  live.push("t", "f", mem(8, "f8"));
  live.push("b", "a", mem(9, "b9"));
  const std::vector<std::string> before = reads(idx, 10);
  const std::vector<std::string> scanned = scans(idx);

  std::shared_ptr<const PrimaryDeltaMap> taken = idx.thaw();
  EXPECT_EQ(taken, frozen);
  EXPECT_EQ(idx.frozen(), nullptr);
  EXPECT_EQ(idx.frozen_generation(), 0u);
  EXPECT_EQ(reads(idx, 10), before);
  EXPECT_EQ(scans(idx), scanned);
  EXPECT_EQ(describe(idx.newest_at_or_before("t", "c", 10)), "7:c7");
  EXPECT_EQ(describe(idx.newest_at_or_before("t", "c", 5)), "3:c3");

  const db::PrimaryTableDelta* t = idx.delta().table("t");
  ASSERT_NE(t, nullptr);
  std::vector<std::string> ids;
  for (const db::PrimaryTableDelta::Item item : t->iter()) ids.emplace_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  // Merged in id order, the table keeps its sorted form.
  EXPECT_FALSE(t->uses_map());
  ASSERT_TRUE(t->get("c").has_value());
  EXPECT_EQ(t->get("c")->size(), 3u);
  EXPECT_EQ(idx.delta().memory_bytes(), idx.delta().recount_memory_bytes());
  // The frozen delta itself is untouched: jobs may still read it.
  EXPECT_EQ(frozen->table("t")->id_count(), 3u);
}

// A version present in both deltas (a thaw repeated after a partial one)
// is kept once, the live copy first.
TEST(PrimaryFreezeTest, ThawKeepsOneEntryPerCommitVersion) {
  PrimaryIdx idx;
  idx.mutable_delta().push("t", "a", mem(1, "frozen"));
  idx.freeze(1);
  idx.mutable_delta().push("t", "a", mem(1, "live"));
  idx.mutable_delta().push("t", "a", mem(2, "later"));
  idx.thaw();
  std::optional<std::span<const VersionEntry>> versions = idx.delta().table("t")->get("a");
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].mem_payload().bytes(), "live");
  EXPECT_EQ((*versions)[1].version, 2u);
  EXPECT_EQ(idx.delta().memory_bytes(), idx.delta().recount_memory_bytes());
}

TEST(PrimaryFreezeTest, ThawWithoutAFrozenDeltaChangesNothing) {
  PrimaryIdx idx = sample_index();
  const uint64_t bytes = idx.delta().memory_bytes();
  EXPECT_EQ(idx.thaw(), nullptr);
  EXPECT_EQ(idx.delta().memory_bytes(), bytes);
  EXPECT_EQ(idx.delta().table("t")->id_count(), 3u);
}

}  // namespace primary_freeze_test
}  // namespace
}  // namespace vorlakdb
