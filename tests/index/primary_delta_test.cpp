#include "index/primary_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorlakdb {
namespace {
namespace primary_delta_test {

using db::MemPayload;
using db::PrimaryDeltaMap;
using db::PrimaryTableDelta;
using db::VersionEntry;
using db::VersionKind;

// A short text form of one version, e.g. "5m10" (Mem, 10-byte payload),
// "7s" (Segment), "3d" (MemTombstone), "4t" (Tombstone).
std::string describe(const VersionEntry& v) {
  std::string out = std::to_string(v.version);
  switch (v.kind()) {
    case VersionKind::Mem:
      return out + "m" + std::to_string(v.mem_payload().len);
    case VersionKind::Segment:
      return out + "s";
    case VersionKind::MemTombstone:
      return out + "d";
    case VersionKind::Tombstone:
      return out + "t";
  }
  return out;
}

std::vector<std::string> describe(std::span<const VersionEntry> versions) {
  std::vector<std::string> out;
  for (const VersionEntry& v : versions) out.push_back(describe(v));
  return out;
}

using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listing list(PrimaryTableDelta::Range range) {
  Listing out;
  for (PrimaryTableDelta::Item item : range) out.emplace_back(item.id, describe(item.versions));
  return out;
}

std::vector<std::string> ids(PrimaryTableDelta::Range range) {
  std::vector<std::string> out;
  for (PrimaryTableDelta::Item item : range) out.emplace_back(item.id);
  return out;
}

VersionEntry seg(uint64_t version) { return VersionEntry::segment(version, 1, 0, 0); }

VersionEntry mem(uint64_t version, uint32_t len) {
  auto buf = std::make_shared<const std::string>(len, 'p');
  return VersionEntry::mem(version, MemPayload::whole(std::move(buf)));
}

TEST(PrimaryTableDeltaTest, IncreasingIdsStaySorted) {
  PrimaryTableDelta delta;
  delta.push("a", seg(1));
  delta.push("a", seg(2));
  delta.push("b", seg(3));
  EXPECT_FALSE(delta.uses_map());
  EXPECT_EQ(delta.id_count(), 2u);
  EXPECT_EQ(list(delta.iter()), (Listing{{"a", {"1s", "2s"}}, {"b", {"3s"}}}));
}

TEST(PrimaryTableDeltaTest, OutOfOrderIdSwitchesToTheMapForGood) {
  PrimaryTableDelta delta;
  delta.push("b", seg(1));
  delta.push("a", seg(2));
  EXPECT_TRUE(delta.uses_map());
  ASSERT_TRUE(delta.get("a").has_value());
  ASSERT_TRUE(delta.get("b").has_value());
  EXPECT_EQ(describe(*delta.get("a")), std::vector<std::string>{"2s"});
  EXPECT_EQ(ids(delta.iter()), (std::vector<std::string>{"a", "b"}));

  // Increasing ids from now on still go to the map.
  delta.push("c", seg(3));
  delta.push("b", seg(4));
  EXPECT_TRUE(delta.uses_map());
  EXPECT_EQ(list(delta.iter()), (Listing{{"a", {"2s"}}, {"b", {"1s", "4s"}}, {"c", {"3s"}}}));
}

TEST(PrimaryTableDeltaTest, VersionsKeepPushOrderAndDuplicates) {
  for (bool switched : {false, true}) {
    PrimaryTableDelta delta;
    if (switched) {
      delta.push("z", seg(1));
      delta.push("y", seg(1));
    }
    delta.push("k", seg(5));
    delta.push("k", seg(3));
    delta.push("k", seg(5));
    delta.push("k", VersionEntry::mem_tombstone(5));
    EXPECT_EQ(delta.uses_map(), switched);
    EXPECT_EQ(describe(*delta.get("k")), (std::vector<std::string>{"5s", "3s", "5s", "5d"}));
  }
}

TEST(PrimaryTableDeltaTest, GetOfAbsentIds) {
  PrimaryTableDelta empty;
  EXPECT_FALSE(empty.get("a").has_value());
  EXPECT_TRUE(empty.iter().empty());

  PrimaryTableDelta delta;
  for (const char* id : {"b", "d", "f"}) delta.push(id, seg(1));
  for (const char* absent : {"", "a", "c", "bb", "e", "g", "f\x01"}) {
    EXPECT_FALSE(delta.get(absent).has_value()) << absent;
  }
  delta.push("a", seg(2));  // switch
  for (const char* absent : {"", "c", "bb", "e", "g"}) {
    EXPECT_FALSE(delta.get(absent).has_value()) << absent;
  }
}

TEST(PrimaryTableDeltaTest, GetTellsApartIdsThatShareTheirFirstBytes) {
  // Ids equal in their first 16 bytes, ids that differ only by trailing
  // zero bytes, and short ids, pushed in increasing order so that the delta
  // stays sorted.
  const std::string head(16, 'u');
  std::vector<std::string> pushed = {std::string("a"),
                                     std::string("a\0", 2),
                                     std::string("a\0\0", 3),
                                     std::string("ab"),
                                     head,
                                     head + std::string("\0", 1),
                                     head + "a",
                                     head + "aa",
                                     head + "b",
                                     std::string(15, 'u') + "v"};
  PrimaryTableDelta delta;
  for (size_t i = 0; i < pushed.size(); ++i) delta.push(pushed[i], seg(i + 1));
  ASSERT_FALSE(delta.uses_map());
  for (size_t i = 0; i < pushed.size(); ++i) {
    std::optional<std::span<const VersionEntry>> got = delta.get(pushed[i]);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(describe(*got), std::vector<std::string>{std::to_string(i + 1) + "s"}) << i;
  }
  for (const std::string& absent : {std::string(""), std::string("\0", 1), std::string("a\0\0\0", 4),
                                    std::string(15, 'u'), head + std::string("\0\0", 2), head + "ab", head + "c",
                                    std::string(15, 'u') + "w"}) {
    EXPECT_FALSE(delta.get(absent).has_value()) << absent;
  }
}

// Ids generated in one burst share their first 16 bytes; every one of a
// long run of such ids is found, and ids between them are not.
TEST(PrimaryTableDeltaTest, GetSearchesALongRunOfSharedHeads) {
  const std::string head = "01JFB3C4D5E6F7G8";
  PrimaryTableDelta delta;
  for (int i = 0; i < 3000; i += 2) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%010d", i);
    delta.push(head + tail, seg(i + 1));
  }
  ASSERT_FALSE(delta.uses_map());
  for (int i = 0; i < 3000; ++i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%010d", i);
    std::optional<std::span<const VersionEntry>> got = delta.get(head + tail);
    ASSERT_EQ(got.has_value(), i % 2 == 0) << i;
    if (got) {
      EXPECT_EQ(describe(*got), std::vector<std::string>{std::to_string(i + 1) + "s"}) << i;
    }
  }
}

// Enough ids for the hash index to be rebuilt larger many times over; every
// third id holds an in-memory payload, so its slot carries a payload hint.
TEST(PrimaryTableDeltaTest, LargeDeltaFindsEveryIdAcrossRegrowths) {
  PrimaryTableDelta delta;
  constexpr int kIds = 300'000;
  char id[32];
  for (int i = 0; i < kIds; ++i) {
    std::snprintf(id, sizeof id, "01JFB3C4D5%016d", 2 * i);
    delta.push(id, i % 3 == 0 ? mem(i + 1, 8) : seg(i + 1));
  }
  ASSERT_FALSE(delta.uses_map());
  for (int i = 0; i < 2 * kIds; i += 7) {
    std::snprintf(id, sizeof id, "01JFB3C4D5%016d", i);
    std::optional<std::span<const VersionEntry>> got = delta.get(id);
    ASSERT_EQ(got.has_value(), i % 2 == 0) << i;
    if (got) {
      ASSERT_EQ(got->front().version, static_cast<uint64_t>(i / 2 + 1)) << i;
    }
  }
  PrimaryTableDelta moved = std::move(delta);
  std::snprintf(id, sizeof id, "01JFB3C4D5%016d", 2 * (kIds - 1));
  EXPECT_TRUE(moved.get(id).has_value());
  EXPECT_EQ(moved.id_count(), static_cast<size_t>(kIds));
}

// The first and last ids in both representations, and none when empty.
TEST(PrimaryTableDeltaTest, FirstAndLastIds) {
  PrimaryTableDelta delta;
  EXPECT_EQ(delta.first_id(), std::nullopt);
  EXPECT_EQ(delta.last_id(), std::nullopt);
  delta.push("b", seg(1));
  delta.push("d", seg(2));
  EXPECT_EQ(delta.first_id(), "b");
  EXPECT_EQ(delta.last_id(), "d");
  delta.push("a", seg(3));  // out of order: the map takes over
  ASSERT_TRUE(delta.uses_map());
  EXPECT_EQ(delta.first_id(), "a");
  EXPECT_EQ(delta.last_id(), "d");
}

// A reserved delta finds every id whether its pushes stay within the
// reservation, go past it (the index regrows) or arrive out of order (the
// map takes over); a reservation on a delta that holds ids changes nothing.
TEST(PrimaryTableDeltaTest, ReservedDeltaFindsEveryId) {
  struct Case {
    size_t reserved;
    int pushed;
    bool out_of_order_last;
  };
  for (const Case c : {Case{10, 10, false}, Case{5000, 4000, false}, Case{5000, 12000, false},
                       Case{5000, 3000, true}}) {
    SCOPED_TRACE(std::to_string(c.reserved) + "/" + std::to_string(c.pushed));
    PrimaryTableDelta delta;
    delta.reserve(c.reserved);
    char id[32];
    for (int i = 0; i < c.pushed; ++i) {
      std::snprintf(id, sizeof id, "id%08d", 2 * i + 2);
      delta.push(id, seg(i + 1));
    }
    if (c.out_of_order_last) delta.push("id00000001", seg(999'999));
    EXPECT_EQ(delta.uses_map(), c.out_of_order_last);
    for (int i = 0; i <= 2 * c.pushed + 2; ++i) {
      std::snprintf(id, sizeof id, "id%08d", i);
      std::optional<std::span<const VersionEntry>> got = delta.get(id);
      const bool expect = (i % 2 == 0 && i >= 2 && i <= 2 * c.pushed) || (c.out_of_order_last && i == 1);
      ASSERT_EQ(got.has_value(), expect) << i;
      if (got && i != 1) {
        ASSERT_EQ(got->front().version, static_cast<uint64_t>(i / 2)) << i;
      }
    }
    const uint64_t bytes = delta.memory_bytes();
    delta.reserve(100'000);
    EXPECT_EQ(delta.memory_bytes(), bytes);
    EXPECT_EQ(delta.id_count(), static_cast<size_t>(c.pushed) + (c.out_of_order_last ? 1 : 0));
  }
}

// The hints of a map carry over to the tables a later push creates, and
// only for tables large enough; a hinted table reads like any other.
TEST(PrimaryDeltaMapTest, CapacityHintsSizeTheTablesOfTheNextDelta) {
  PrimaryDeltaMap old;
  char id[32];
  for (size_t i = 0; i < PrimaryDeltaMap::kHintMinIds + 10; ++i) {
    std::snprintf(id, sizeof id, "id%08zu", i);
    old.push("big", id, seg(i + 1));
  }
  old.push("small", "x", seg(1));
  PrimaryDeltaMap next;
  next.hint_capacity_like(old);
  for (size_t i = 0; i < 2 * PrimaryDeltaMap::kHintMinIds; ++i) {
    std::snprintf(id, sizeof id, "id%08zu", i);
    next.push("big", id, seg(i + 7));
  }
  next.push("small", "y", seg(2));
  EXPECT_EQ(next.memory_bytes(), next.recount_memory_bytes());
  for (size_t i = 0; i < 2 * PrimaryDeltaMap::kHintMinIds; ++i) {
    std::snprintf(id, sizeof id, "id%08zu", i);
    std::optional<std::span<const VersionEntry>> got = next.table("big")->get(id);
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(got->front().version, i + 7);
  }
  EXPECT_FALSE(next.table("small")->get("x").has_value());
  PrimaryDeltaMap moved = std::move(next);
  EXPECT_EQ(moved.table("big")->id_count(), 2 * PrimaryDeltaMap::kHintMinIds);
}

// A table made ahead of a bulk push holds, reads and counts exactly what
// the pushes alone would give; a table that exists, or a count below the
// hint threshold, is left alone.
TEST(PrimaryDeltaMapTest, ReservedNewTableMatchesPushesAlone) {
  const size_t n = PrimaryDeltaMap::kHintMinIds + 100;
  char id[32];
  auto fill = [&](PrimaryDeltaMap& map, uint64_t version) {
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(id, sizeof id, "id%08zu", i);
      map.push("big", id, i % 2 == 0 ? mem(version, 12) : seg(version));
    }
    map.push("big", id, seg(version + 1));  // a second version of the last id
  };
  PrimaryDeltaMap plain;
  fill(plain, 3);
  PrimaryDeltaMap reserved;
  reserved.reserve_new_table("big", n);
  ASSERT_NE(reserved.table("big"), nullptr);
  EXPECT_TRUE(reserved.table("big")->empty());
  fill(reserved, 3);
  EXPECT_EQ(reserved.memory_bytes(), plain.memory_bytes());
  EXPECT_EQ(reserved.memory_bytes(), reserved.recount_memory_bytes());
  EXPECT_EQ(list(reserved.table("big")->iter()), list(plain.table("big")->iter()));

  // Neither an existing table nor a small count changes anything.
  const uint64_t bytes = reserved.memory_bytes();
  reserved.reserve_new_table("big", 10 * n);
  reserved.reserve_new_table("small", PrimaryDeltaMap::kHintMinIds - 1);
  EXPECT_EQ(reserved.memory_bytes(), bytes);
  EXPECT_EQ(reserved.table("small"), nullptr);
  EXPECT_EQ(reserved.table("big")->id_count(), n);
}

TEST(PrimaryTableDeltaTest, RangeAfterInBothRepresentations) {
  struct Case {
    std::optional<std::string> after;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"b", {"c"}},
      {"0", {"a", "b", "c"}},
      {"d", {}},
      {std::nullopt, {"a", "b", "c"}},
      {"", {"a", "b", "c"}},
      {"a", {"b", "c"}},
      {"ab", {"b", "c"}},  // between two ids
      {"c", {}},
  };
  PrimaryTableDelta sorted;
  for (const char* id : {"a", "b", "c"}) sorted.push(id, seg(1));
  PrimaryTableDelta mapped;
  for (const char* id : {"c", "a", "b"}) mapped.push(id, seg(1));
  ASSERT_FALSE(sorted.uses_map());
  ASSERT_TRUE(mapped.uses_map());

  for (const Case& c : cases) {
    std::optional<std::string_view> after;
    if (c.after.has_value()) after = *c.after;
    EXPECT_EQ(ids(sorted.range_after(after)), c.expected) << c.after.value_or("(none)");
    EXPECT_EQ(ids(mapped.range_after(after)), c.expected) << c.after.value_or("(none)");
  }
}

TEST(PrimaryTableDeltaTest, IdsCompareBytewiseWithPrefixFirst) {
  PrimaryTableDelta delta;
  // High bytes sort after ASCII (unsigned comparison), a prefix before its
  // extensions.
  for (const char* id : {"a", "a\x01", "ab", "b", "\x7f", "\xc3\xa9"}) delta.push(id, seg(1));
  EXPECT_FALSE(delta.uses_map());
  delta.push("\x01", seg(2));
  EXPECT_TRUE(delta.uses_map());
  EXPECT_EQ(ids(delta.iter()),
            (std::vector<std::string>{"\x01", "a", "a\x01", "ab", "b", "\x7f", "\xc3\xa9"}));
}

// A model: an ordered map of id to versions, against which random push
// streams are compared in both representations.
TEST(PrimaryTableDeltaTest, MatchesAnOrderedModelUnderRandomPushes) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    PrimaryTableDelta delta;
    std::map<std::string, std::vector<std::string>> model;
    // Mostly increasing ids with some repeats and, in half the rounds, an
    // occasional older id.
    const bool allow_out_of_order = round % 2 == 1;
    int next = 0;
    const int pushes = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < pushes; ++i) {
      int n;
      const unsigned pick = rng() % 10;
      if (allow_out_of_order && pick == 0 && next > 0) {
        n = static_cast<int>(rng() % next);
      } else if (pick < 3 && next > 0) {
        n = next - 1;
      } else {
        n = next++;
      }
      char id[16];
      std::snprintf(id, sizeof id, "id%05d", n);
      const uint64_t version = rng() % 50;
      VersionEntry v = (rng() % 2) ? seg(version) : mem(version, rng() % 20);
      model[id].push_back(describe(v));
      delta.push(id, std::move(v));
    }
    Listing expected(model.begin(), model.end());
    ASSERT_EQ(list(delta.iter()), expected) << "round " << round;
    EXPECT_EQ(delta.id_count(), model.size());

    // Lookups and resumed ranges at every id and between ids.
    for (int n = -1; n <= next; ++n) {
      char probe[16];
      std::snprintf(probe, sizeof probe, "id%05d", n);
      auto found = delta.get(probe);
      auto it = model.find(probe);
      ASSERT_EQ(found.has_value(), it != model.end()) << probe;
      if (found) {
        EXPECT_EQ(describe(*found), it->second);
      }
      Listing tail(model.upper_bound(probe), model.end());
      EXPECT_EQ(list(delta.range_after(std::string_view(probe))), tail) << probe;
    }
  }
}

// Ids of every length from empty to well past what an entry holds in place,
// with zero and high bytes and long shared prefixes, each at most once.
std::vector<std::string> assorted_ids(std::mt19937& rng, size_t count) {
  std::vector<std::string> out;
  const std::string prefix = "01JFB3C4D5E6F7G8H9J0KMNPQR";  // 26 bytes
  for (size_t i = 0; i < count; ++i) {
    std::string id;
    switch (rng() % 4) {
      case 0:  // a short prefix of the shared one, plus a little
        id = prefix.substr(0, rng() % prefix.size());
        break;
      case 1:  // right around the in-place limit
        id = prefix + std::string(1 + rng() % 8, 'z');
        break;
      case 2:  // long
        id = prefix + prefix + prefix + prefix;
        break;
      default:
        id = prefix;
        break;
    }
    const size_t extra = rng() % 6;
    for (size_t k = 0; k < extra; ++k) id.push_back(static_cast<char>(rng() % 256));
    out.push_back(std::move(id));
  }
  out.push_back("");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The sorted representation's lookups go through a hash index that grows
// and a tail of newest entries not yet indexed. Every id pushed so far must
// be found with its versions, and nothing else, at every size; then across a
// move of the delta and the switch to the map.
TEST(PrimaryTableDeltaTest, LookupsMatchAnOrderedModelAsTheDeltaGrowsAndSwitches) {
  std::mt19937 rng(1234);
  const std::vector<std::string> all = assorted_ids(rng, 6000);
  ASSERT_GT(all.size(), 3000u);
  std::map<std::string, std::vector<std::string>> model;
  PrimaryTableDelta delta;

  // Every id of `all` (pushed or not), and a few ids that are never pushed.
  auto check = [&](const PrimaryTableDelta& d, const std::string& when) {
    ASSERT_EQ(d.id_count(), model.size()) << when;
    for (const std::string& id : all) {
      auto found = d.get(id);
      auto it = model.find(id);
      ASSERT_EQ(found.has_value(), it != model.end()) << when << " id of length " << id.size();
      if (found) {
        ASSERT_EQ(describe(*found), it->second) << when;
      }
      const std::string longer = id + std::string("\0", 1) + "~";
      ASSERT_EQ(d.get(longer).has_value(), model.count(longer) > 0) << when;
    }
    for (int k = 0; k < 20; ++k) {
      const std::string& after = all[rng() % all.size()];
      Listing tail(model.upper_bound(after), model.end());
      ASSERT_EQ(list(d.range_after(std::string_view(after))), tail) << when;
    }
    ASSERT_EQ(list(d.iter()), Listing(model.begin(), model.end())) << when;
  };

  size_t next = 0;
  auto push_next = [&](PrimaryTableDelta& d) {
    const std::string& id = all[next++];
    const int versions = rng() % 5 == 0 ? 2 : 1;  // sometimes the last id again
    for (int k = 0; k < versions; ++k) {
      VersionEntry v = (rng() % 2) ? seg(next) : mem(next, rng() % 20);
      model[id].push_back(describe(v));
      d.push(id, std::move(v));
    }
  };

  // Small sizes after every push, then at irregular points while the index
  // grows several times.
  while (next < 70) {
    push_next(delta);
    check(delta, "after " + std::to_string(next) + " ids");
  }
  while (next < all.size() / 2) {
    push_next(delta);
    if (next % 397 == 0) check(delta, "after " + std::to_string(next) + " ids");
  }
  ASSERT_FALSE(delta.uses_map());
  check(delta, "at half");

  // A moved-from delta is empty and usable; the moved-to one goes on.
  PrimaryTableDelta moved(std::move(delta));
  EXPECT_TRUE(delta.empty());
  EXPECT_EQ(delta.memory_bytes(), 0u);
  EXPECT_FALSE(delta.get(all[0]).has_value());
  for (int i = 0; i < 40; ++i) delta.push("x" + std::to_string(100 + i), seg(1));
  EXPECT_TRUE(delta.get("x120").has_value());
  EXPECT_EQ(delta.id_count(), 40u);
  delta = std::move(moved);
  EXPECT_TRUE(moved.empty());
  check(delta, "after the moves");

  while (next < all.size()) push_next(delta);
  ASSERT_FALSE(delta.uses_map());
  check(delta, "with every id");

  // An older id switches to the map; every lookup still agrees.
  const std::string older = all[all.size() / 3];
  VersionEntry v = seg(99999);
  model[older].push_back(describe(v));
  delta.push(older, std::move(v));
  ASSERT_TRUE(delta.uses_map());
  check(delta, "after the switch");
}

TEST(PrimaryDeltaMapTest, MemoryEstimate) {
  PrimaryDeltaMap empty;
  EXPECT_EQ(empty.memory_bytes(), 0u);
  EXPECT_EQ(empty.recount_memory_bytes(), 0u);

  PrimaryDeltaMap with_mem;
  with_mem.push("t", "a", mem(1, 10));
  EXPECT_EQ(with_mem.memory_bytes(), 244u);  // 1 + 96 + 1 + 96 + 40 + 10
  EXPECT_EQ(with_mem.recount_memory_bytes(), 244u);

  PrimaryDeltaMap with_tombstone;
  with_tombstone.push("t", "a", VersionEntry::mem_tombstone(1));
  EXPECT_EQ(with_tombstone.memory_bytes(), 234u);
  EXPECT_EQ(with_tombstone.recount_memory_bytes(), 234u);

  // Versions sharing one buffer each count their own payload length.
  auto arena = std::make_shared<const std::string>(100, 'x');
  PrimaryDeltaMap shared;
  shared.push("t", "a", VersionEntry::mem(1, MemPayload{arena, 0, 30}));
  shared.push("t", "b", VersionEntry::mem(1, MemPayload{arena, 30, 70}));
  EXPECT_EQ(shared.memory_bytes(), (1 + 96) + (1 + 96 + 40 + 30) + (1 + 96 + 40 + 70));
}

TEST(PrimaryDeltaMapTest, RunningEstimateMatchesAFullWalk) {
  std::mt19937 rng(7);
  PrimaryDeltaMap map;
  const char* tables[] = {"t", "users", "a_much_longer_table_name"};
  for (int i = 0; i < 3000; ++i) {
    const char* table = tables[rng() % 3];
    std::string id = "r" + std::to_string(rng() % 500);
    VersionEntry v;
    switch (rng() % 4) {
      case 0:
        v = mem(i, rng() % 64);
        break;
      case 1:
        v = seg(i);
        break;
      case 2:
        v = VersionEntry::mem_tombstone(i);
        break;
      default:
        v = VersionEntry::tombstone(i);
        break;
    }
    map.push(table, std::move(id), std::move(v));
    if (i % 997 == 0) map.remove_table(tables[rng() % 3]);
    if (i % 250 == 0) {
      ASSERT_EQ(map.memory_bytes(), map.recount_memory_bytes()) << i;
    }
  }
  EXPECT_EQ(map.memory_bytes(), map.recount_memory_bytes());
}

TEST(PrimaryDeltaMapTest, PushCreatesTablesAndRemoveDropsOnlyLiveOnes) {
  PrimaryDeltaMap live;
  live.push("t", "a", seg(1));
  live.push("u", "a", seg(2));
  ASSERT_NE(live.table("t"), nullptr);
  EXPECT_EQ(live.table("t")->id_count(), 1u);
  EXPECT_EQ(live.table("missing"), nullptr);

  const uint64_t before = live.memory_bytes();
  live.remove_table("missing");
  EXPECT_EQ(live.memory_bytes(), before);
  EXPECT_EQ(live.tables().size(), 2u);

  // Freeze: the whole map moves out; the live one is empty again.
  auto frozen = std::make_shared<const PrimaryDeltaMap>(std::move(live));
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(live.memory_bytes(), 0u);
  EXPECT_EQ(frozen->memory_bytes(), before);

  // Dropping the table from the live map leaves the frozen versions alone.
  live.push("t", "b", seg(3));
  live.remove_table("t");
  EXPECT_EQ(live.table("t"), nullptr);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(live.memory_bytes(), 0u);
  ASSERT_NE(frozen->table("t"), nullptr);
  EXPECT_EQ(describe(*frozen->table("t")->get("a")), std::vector<std::string>{"1s"});
}

TEST(PrimaryDeltaMapTest, ThawReturnsFrozenVersionsIntoTheLiveMap) {
  PrimaryDeltaMap live;
  live.push("t", "a", seg(1));
  live.push("t", "c", seg(2));
  PrimaryDeltaMap frozen = std::move(live);
  // New commits arrive while the checkpoint runs.
  live.push("t", "b", seg(3));
  live.push("t", "c", seg(4));

  for (const auto& [table, delta] : frozen.tables()) {
    for (PrimaryTableDelta::Item item : delta.iter()) {
      for (const VersionEntry& v : item.versions) live.push(table, std::string(item.id), v);
    }
  }
  const PrimaryTableDelta* t = live.table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(list(t->iter()), (Listing{{"a", {"1s"}}, {"b", {"3s"}}, {"c", {"4s", "2s"}}}));
  EXPECT_EQ(live.memory_bytes(), live.recount_memory_bytes());
}

}  // namespace primary_delta_test
}  // namespace
}  // namespace vorlakdb
