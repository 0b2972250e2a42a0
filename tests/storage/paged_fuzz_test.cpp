// Mutation fuzzing of the paged index reader: open (header, directory, page
// extents, legacy entries), then lookups, prefix cursors, probes, page
// checks and the full scan over whatever open accepted.
//
// Samples are version 3 files from the engine's writer (empty, one entry,
// several pages, long and empty keys, equal keys), version 1 and 2 files
// built here from the layout, and the paged files of a database built
// through the engine. Half of the mutated inputs get their page, navigation
// and header CRCs recomputed, so that damage reaches the parsing behind the
// checksums. When an accepted file is still well formed (entries whole and
// in order, page bounds equal to the pages' first and last keys), every
// lookup must agree with the entries a plain walk finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/primary_entry.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "support/fuzz.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::paged {
namespace {
namespace paged_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

using Entry = std::pair<std::string, std::string>;
using Entries = std::vector<Entry>;

// Whether `n` bytes at `at` lie inside `size` bytes.
bool fits(uint64_t size, uint64_t at, uint64_t n) { return at <= size && size - at >= n; }

uint32_t get32(const std::string& b, uint64_t at) { return util::load_le32(b.data() + at); }
uint64_t get64(const std::string& b, uint64_t at) { return util::load_le64(b.data() + at); }

// Recomputes, as far as the framing still fits the bytes, each page's data
// CRC, the navigation CRC (version 3) and the header CRC.
void fix_paged_crcs(std::string& b) {
  const uint64_t size = b.size();
  if (size < kHeaderSize) return;
  const uint32_t version = get32(b, 8);
  const uint64_t dir_off = get64(b, 32);
  const uint32_t pages = get32(b, 40);
  uint32_t nav = 0;
  bool whole = fits(size, dir_off, 4);
  uint64_t pos = dir_off + 4;
  for (uint32_t i = 0; whole && i < pages; ++i) {
    if (!fits(size, pos, 8)) {
      whole = false;
      break;
    }
    const uint64_t page = get64(b, pos);
    pos += 8;
    uint64_t data_at = 0, data_len = 0;
    if (version == 1) {
      if (!fits(size, pos, 12) || !fits(size, page, 8)) {
        whole = false;
        break;
      }
      data_len = get32(b, pos);
      pos += 12 + uint64_t{get32(b, pos + 4)} + get32(b, pos + 8);
      data_at = page + 8;
    } else {
      if (!fits(size, page, 16)) {
        whole = false;
        break;
      }
      data_len = get32(b, page);
      const uint64_t bounds = 16 + uint64_t{get32(b, page + 8)} + get32(b, page + 12);
      if (!fits(size, page, bounds)) {
        whole = false;
        break;
      }
      data_at = page + bounds;
      if (fits(size, data_at, data_len)) util::store_le32(b.data() + page + 4, util::crc32(b.data() + data_at, data_len));
      nav = util::crc32(b.data() + page, bounds, nav);
      continue;
    }
    if (fits(size, data_at, data_len)) util::store_le32(b.data() + page + 4, util::crc32(b.data() + data_at, data_len));
  }
  if (whole && version == 3 && size >= 4 && dir_off <= size - 4) {
    nav = util::crc32(b.data() + dir_off, size - 4 - dir_off, nav);
    util::store_le32(b.data() + size - 4, nav);
  }
  util::store_le32(b.data() + 44, util::crc32(b.data(), size_t{44}));
}

std::string write_v3(const std::string& path, const Entries& entries, uint64_t generation) {
  PagedWriter writer = PagedWriter::create(path, generation);
  for (const auto& [k, v] : entries) writer.add(k, v);
  writer.finish();
  return testing::slurp(path);
}

// A version 1 or 2 file of `pages`, built from the layout.
std::string build_legacy(uint32_t version, const std::vector<Entries>& pages) {
  std::string out(kHeaderSize, '\0');
  std::vector<uint64_t> offsets;
  std::vector<std::string> datas;
  uint64_t count = 0;
  for (const Entries& entries : pages) {
    std::string data;
    for (const auto& [k, v] : entries) {
      util::put_le32(data, static_cast<uint32_t>(k.size()));
      util::put_le32(data, static_cast<uint32_t>(v.size()));
      data += k;
      data += v;
      ++count;
    }
    offsets.push_back(out.size());
    util::put_le32(out, static_cast<uint32_t>(data.size()));
    util::put_le32(out, util::crc32(data));
    if (version == 2) {
      util::put_le32(out, static_cast<uint32_t>(entries.front().first.size()));
      util::put_le32(out, static_cast<uint32_t>(entries.back().first.size()));
      out += entries.front().first + entries.back().first;
    }
    out += data;
    datas.push_back(std::move(data));
  }
  const uint64_t dir_off = out.size();
  out += "DIR" + std::to_string(version);
  for (size_t i = 0; i < pages.size(); ++i) {
    util::put_le64(out, offsets[i]);
    if (version == 1) {
      util::put_le32(out, static_cast<uint32_t>(datas[i].size()));
      util::put_le32(out, static_cast<uint32_t>(pages[i].front().first.size()));
      util::put_le32(out, static_cast<uint32_t>(pages[i].back().first.size()));
      out += pages[i].front().first + pages[i].back().first;
    }
  }
  std::memcpy(out.data(), kMagic, 8);
  util::store_le32(out.data() + 8, version);
  util::store_le32(out.data() + 12, 4096);
  util::store_le64(out.data() + 16, 5);
  util::store_le64(out.data() + 24, count);
  util::store_le64(out.data() + 32, dir_off);
  util::store_le32(out.data() + 40, static_cast<uint32_t>(pages.size()));
  util::store_le32(out.data() + 44, util::crc32(out.data(), size_t{44}));
  return out;
}

Entries numbered(int n, int from, size_t value_len) {
  Entries out;
  for (int i = from; i < from + n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%05d", i);
    out.emplace_back(key, std::string(value_len, static_cast<char>('a' + i % 26)));
  }
  return out;
}

struct Corpus {
  std::vector<std::string> samples;
};

const Corpus& corpus() {
  static Corpus* c = [] {
    auto* c = new Corpus;
    TempDir dir;
    const std::string path = dir.file("x.pidx");
    c->samples.push_back(write_v3(path, {}, 0));
    c->samples.push_back(write_v3(path, {{"k", "v"}}, 1));
    c->samples.push_back(write_v3(path, numbered(300, 0, 40), 2));  // several pages
    Entries odd = {{"", ""}, {"", "x"}, {std::string(40, 'a'), ""}, {std::string(70, 'a'), "2"},
                   {std::string(40, 'a') + "b", "1"}, {"b", "z"}, {"b", "z"}, {"b\xff", std::string(5000, 'q')},
                   {"c", ""}};
    c->samples.push_back(write_v3(path, odd, UINT64_MAX));
    Entries equal;
    for (int i = 0; i < 200; ++i) equal.emplace_back("same", std::string(30, static_cast<char>('0' + i % 10)));
    std::sort(equal.begin(), equal.end());
    c->samples.push_back(write_v3(path, equal, 3));
    c->samples.push_back(build_legacy(1, {numbered(3, 0, 4), numbered(4, 3, 2)}));
    c->samples.push_back(build_legacy(2, {numbered(2, 0, 1), {{"key00002", ""}, {"key00002", "v"}}}));
    c->samples.push_back(build_legacy(1, {}));

    // The paged files of a database built through the engine: primary
    // entries and secondary keys.
    const std::string db = dir.file("db");
    testing::build_database(db);
    for (const auto& [name, bytes] : testing::snapshot_files(db)) {
      if (bytes.size() >= kHeaderSize && bytes.size() <= 64 * 1024 && std::memcmp(bytes.data(), kMagic, 8) == 0) {
        c->samples.push_back(bytes);
      }
    }
    return c;
  }();
  return *c;
}

struct PagedStats {
  uint64_t well_formed = 0;  // accepted files the lookups were checked on
  uint64_t bad_pages = 0;    // accepted files refused later, page by page
  uint64_t entries_decoded = 0;
};

// The entries of each page, walked straight from the mapping; nothing when
// a page does not hold whole entries.
std::optional<std::vector<Entries>> walk_pages(const PagedIndex& index) {
  std::vector<Entries> out;
  const std::string_view map = index.file_bytes();
  for (uint64_t i = 0; i < index.page_count(); ++i) {
    const PageView view = index.page(i);
    if (!fits(map.size(), view.data_offset, view.data_len)) return std::nullopt;
    const std::string_view data = map.substr(view.data_offset, view.data_len);
    Entries& page = out.emplace_back();
    for (size_t p = 0; p < data.size();) {
      if (data.size() - p < 8) return std::nullopt;
      const uint64_t klen = util::load_le32(data.data() + p), vlen = util::load_le32(data.data() + p + 4);
      p += 8;
      if (data.size() - p < klen + vlen) return std::nullopt;
      page.emplace_back(std::string(data.substr(p, klen)), std::string(data.substr(p + klen, vlen)));
      p += klen + vlen;
    }
  }
  return out;
}

// Whether lookups owe exact answers: every page whole, non-empty and
// bounded by its own first and last keys, and keys in order throughout.
bool well_formed(const PagedIndex& index, const std::vector<Entries>& pages) {
  const std::string* prev = nullptr;
  for (uint64_t i = 0; i < pages.size(); ++i) {
    if (pages[i].empty()) return false;
    const PageView view = index.page(i);
    if (view.first_key != pages[i].front().first || view.last_key != pages[i].back().first) return false;
    for (const Entry& e : pages[i]) {
      if (prev != nullptr && *prev > e.first) return false;
      prev = &e.first;
    }
  }
  return true;
}

Entries drain(PagedPrefixCursor cursor) {
  Entries out;
  while (std::optional<PagedEntry> e = cursor.next()) out.emplace_back(std::string(e->key), std::string(e->value));
  return out;
}

// What a cursor yields up to its end or its first error, with that
// error's text (empty when it reached its end).
template <typename Cursor>
std::pair<Entries, std::string> drain_until_error(Cursor cursor) {
  Entries out;
  try {
    std::string_view key, value;
    while (cursor.next(key, value)) out.emplace_back(std::string(key), std::string(value));
  } catch (const Error& e) {
    return {std::move(out), e.text()};
  }
  return {std::move(out), ""};
}

// The keys to look up: some of the file's, and some around them.
std::vector<std::string> probe_keys(const std::vector<Entries>* pages) {
  std::vector<std::string> keys = {"", "k", "key0", "key00150", "same", "b", "\xff\xff", std::string(40, 'a')};
  if (pages != nullptr) {
    for (const Entries& page : *pages) {
      if (page.empty()) continue;
      keys.push_back(page.front().first);
      keys.push_back(page.back().first);
      keys.push_back(page[page.size() / 2].first + '\0');
      keys.push_back(page.back().first.substr(0, page.back().first.size() / 2));
      if (keys.size() > 40) break;
    }
  }
  return keys;
}

// Opens the file at `path` and reads it every way the engine does. Refuses
// (an Error) a file that open refuses or whose pages are damaged.
void read_paged(const std::string& path, PagedStats& stats) {
  const std::shared_ptr<const PagedIndex> index = PagedIndex::open(path);
  std::optional<std::vector<Entries>> pages = walk_pages(*index);
  const bool exact = pages && well_formed(*index, *pages);
  const std::vector<std::string> keys = probe_keys(pages ? &*pages : nullptr);
  bool damaged = false;
  std::string first_damage;  // the text of the first refusal, rethrown
  auto note = [&](const Error& e) {
    if (!damaged) first_damage = e.text();
    damaged = true;
  };
  // Lookups first, on pages not checked yet: they check what they read.
  for (const std::string& key : keys) {
    // A prefix probe reads what a prefix cursor with the same bounds reads,
    // damage included (whichever of the two meets a page first checks it).
    for (const std::optional<std::string_view> after : {std::optional<std::string_view>(), std::optional<std::string_view>(key)}) {
      const std::string_view prefix = after ? std::string_view() : std::string_view(key);
      PagedPrefixProbe probe = index->probe_prefix(prefix, after);
      probe.preload();
      require(drain_until_error(probe) == drain_until_error(index->prefix_cursor_after(prefix, after)),
              "prefix probe disagrees with the prefix cursor");
    }
    try {
      (void)index->may_contain_prefix(key);
      (void)index->pages_before(key, false);
      (void)index->pages_before(key, true);
      PagedKeyProbe probe = index->probe_key(key);
      probe.preload();
      std::vector<std::string_view> found;
      while (std::optional<std::string_view> v = probe.next()) found.push_back(*v);
      const Entries with_prefix = drain(index->prefix_cursor_after(key));
      const Entries after = drain(index->prefix_cursor_after("", key));
      if (exact) {
        std::vector<std::string_view> want;
        Entries want_prefix, want_after;
        for (const Entries& page : *pages) {
          for (const Entry& e : page) {
            if (e.first == key) want.push_back(e.second);
            if (e.first.starts_with(key)) want_prefix.push_back(e);
            if (e.first > key) want_after.push_back(e);
          }
        }
        require(found == want, "key probe disagrees with the entries");
        require(with_prefix == want_prefix, "prefix cursor disagrees with the entries");
        require(after == want_after, "cursor after a key disagrees with the entries");
      }
    } catch (const Error& e) {
      note(e);
    }
  }
  Entries scanned;
  try {
    index->validate_pages();
    index->scan([&](std::string_view k, std::string_view v) {
      scanned.emplace_back(std::string(k), std::string(v));
      try {
        (void)db::decode_primary_entry(v);
        ++stats.entries_decoded;
      } catch (const Error&) {
      }
    });
  } catch (const Error& e) {
    note(e);
  }
  if (exact && !damaged) {
    Entries all;
    for (const Entries& page : *pages) all.insert(all.end(), page.begin(), page.end());
    require(scanned == all, "scan disagrees with the entries");
    require(drain(index->prefix_cursor_after("")) == all, "full cursor disagrees with the entries");
    ++stats.well_formed;
  }
  if (damaged) {
    ++stats.bad_pages;
    throw Error::corrupt(first_damage);
  }
}

FuzzOutcome fuzz_paged(uint64_t count, PagedStats& stats) {
  const Corpus& c = corpus();
  TempDir dir;
  const std::string path = dir.file("input.pidx");
  ByteMutator mutator(0x9A6E);
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = c.samples[i % c.samples.size()];
        std::string input = mutator.mutate(sample, c.samples[mutator.rng().below(c.samples.size())]);
        if (i % 2 == 1) fix_paged_crcs(input);
        return input;
      },
      [&](const std::string& input) {
        testing::write_file(path, input);
        read_paged(path, stats);
      });
}

TEST(PagedFuzz, SamplesReadBackWhole) {
  const Corpus& c = corpus();
  ASSERT_GE(c.samples.size(), 9u);
  TempDir dir;
  const std::string path = dir.file("s.pidx");
  PagedStats stats;
  for (const std::string& sample : c.samples) {
    testing::write_file(path, sample);
    EXPECT_NO_THROW(read_paged(path, stats));
  }
  EXPECT_EQ(stats.well_formed, c.samples.size());
  EXPECT_GT(stats.entries_decoded, 0u);  // the database's primary file
}

TEST(PagedFuzz, CrcFixUpReachesTheEntries) {
  TempDir dir;
  const std::string path = dir.file("s.pidx");
  for (size_t which : {size_t{2}, size_t{5}, size_t{6}}) {  // versions 3, 1 and 2
    std::string bytes = corpus().samples[which];
    bytes[kHeaderSize + 16 + 20] ^= 0x01;  // inside the first page
    testing::write_file(path, bytes);
    PagedStats stats;
    EXPECT_THROW(read_paged(path, stats), Error);
    fix_paged_crcs(bytes);
    testing::write_file(path, bytes);
    // Now only what the entries say can be wrong, and open or the pages may
    // still accept them: the CRCs no longer stand in the way.
    std::string text = testing::error_text([&] { read_paged(path, stats); });
    EXPECT_EQ(text.find("crc mismatch"), std::string::npos) << which << ": " << text;
  }
}

TEST(PagedFuzz, MutatedFilesAreReadOrRefused) {
  PagedStats stats;
  const FuzzOutcome out = fuzz_paged(testing::fuzz_inputs(testing::kFuzzInputs), stats);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
  EXPECT_GT(stats.well_formed, 0u);
  EXPECT_GT(stats.bad_pages, 0u);
}

TEST(StressPagedFuzz, MutatedFilesAreReadOrRefused) {
  PagedStats stats;
  const FuzzOutcome out = fuzz_paged(testing::fuzz_inputs(testing::kStressFuzzInputs), stats);
  testing::print_fuzz_outcome("paged fuzz", out,
                             std::to_string(stats.well_formed) + " well formed, " +
                                 std::to_string(stats.bad_pages) + " with bad pages");
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

}  // namespace paged_fuzz_test
}  // namespace
}  // namespace vorlakdb::paged
