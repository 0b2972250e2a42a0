#include "storage/paged/paged_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/paged/paged_writer.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"


namespace vorlakdb::paged {
namespace {
namespace paged_index_test {

using testing::TempDir;

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

using Entries = std::vector<Entry>;

// ---------------------------------------------------------------------------
// Helpers

std::string write_index(const std::string& path, const Entries& entries, uint64_t generation = 7) {
  PagedWriter writer = PagedWriter::create(path, generation);
  for (const Entry& e : entries) writer.add(e.key, e.value);
  writer.finish();
  return path;
}

Entries drain(PagedPrefixCursor cursor) {
  Entries out;
  while (auto e = cursor.next()) out.push_back({std::string(e->key), std::string(e->value)});
  return out;
}

Entries scan_all(const PagedIndex& index) {
  Entries out;
  index.scan([&](std::string_view k, std::string_view v) { out.push_back({std::string(k), std::string(v)}); });
  return out;
}

// Runs `fn` and returns the text of the Error it throws ("" when none).
std::string error_text(const std::function<void()>& fn, ErrorKind kind = ErrorKind::Corrupt) {
  try {
    fn();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.text();
  }
  return "";
}

uint32_t get32(const std::string& b, size_t at) { return util::load_le32(b.data() + at); }
uint64_t get64(const std::string& b, size_t at) { return util::load_le64(b.data() + at); }
void set32(std::string& b, size_t at, uint32_t v) { util::store_le32(b.data() + at, v); }
void set64(std::string& b, size_t at, uint64_t v) { util::store_le64(b.data() + at, v); }

void fix_header_crc(std::string& b) { set32(b, 44, util::crc32(b.data(), size_t{44})); }

// Recomputes the navigation CRC of a version 3 file from its header,
// directory and page headers.
void fix_nav_crc(std::string& b) {
  const uint64_t dir_off = get64(b, 32);
  const uint32_t pages = get32(b, 40);
  uint32_t crc = 0;
  for (uint32_t i = 0; i < pages; ++i) {
    uint64_t page = get64(b, dir_off + 4 + 8 * i);
    uint64_t bounds = 16 + uint64_t{get32(b, page + 8)} + get32(b, page + 12);
    crc = util::crc32(b.data() + page, bounds, crc);
  }
  crc = util::crc32(b.data() + dir_off, b.size() - 4 - dir_off, crc);
  set32(b, b.size() - 4, crc);
}

// Offset of page `i`'s entry data in a version 3 file.
uint64_t v3_data_offset(const std::string& b, uint32_t i) {
  uint64_t page = get64(b, get64(b, 32) + 4 + 8 * i);
  return page + 16 + get32(b, page + 8) + get32(b, page + 12);
}

uint64_t v3_page_offset(const std::string& b, uint32_t i) { return get64(b, get64(b, 32) + 4 + 8 * i); }

// Builds a file of any version by hand, entries as given (no order check).
struct PageSpec {
  PageSpec(Entries e, const char* first = nullptr, const char* last = nullptr) : entries(std::move(e)) {
    if (first != nullptr) first_key = first;
    if (last != nullptr) last_key = last;
  }
  Entries entries;
  std::optional<std::string> first_key;  // default: the first entry's key
  std::optional<std::string> last_key;   // default: the last entry's key
};

std::string build_file(uint32_t version, const std::vector<PageSpec>& pages,
                       std::optional<uint64_t> entry_count = std::nullopt) {
  std::string out(kHeaderSize, '\0');
  std::vector<uint64_t> offsets;
  std::vector<std::pair<std::string, std::string>> bounds;
  std::vector<uint32_t> lengths;
  uint64_t count = 0;
  for (const PageSpec& spec : pages) {
    std::string data;
    for (const Entry& e : spec.entries) {
      util::put_le32(data, static_cast<uint32_t>(e.key.size()));
      util::put_le32(data, static_cast<uint32_t>(e.value.size()));
      data += e.key;
      data += e.value;
      ++count;
    }
    std::string first = spec.first_key.value_or(spec.entries.empty() ? "" : spec.entries.front().key);
    std::string last = spec.last_key.value_or(spec.entries.empty() ? "" : spec.entries.back().key);
    offsets.push_back(out.size());
    util::put_le32(out, static_cast<uint32_t>(data.size()));
    util::put_le32(out, util::crc32(data));
    if (version >= 2) {
      util::put_le32(out, static_cast<uint32_t>(first.size()));
      util::put_le32(out, static_cast<uint32_t>(last.size()));
      out += first;
      out += last;
    }
    out += data;
    bounds.emplace_back(first, last);
    lengths.push_back(static_cast<uint32_t>(data.size()));
  }
  const uint64_t dir_off = out.size();
  out += "DIR" + std::to_string(version);
  for (size_t i = 0; i < offsets.size(); ++i) {
    util::put_le64(out, offsets[i]);
    if (version == 1) {
      util::put_le32(out, lengths[i]);
      util::put_le32(out, static_cast<uint32_t>(bounds[i].first.size()));
      util::put_le32(out, static_cast<uint32_t>(bounds[i].second.size()));
      out += bounds[i].first;
      out += bounds[i].second;
    }
  }
  if (version == 3) util::put_le32(out, 0);
  std::memcpy(out.data(), kMagic, 8);
  set32(out, 8, version);
  set32(out, 12, 4096);
  set64(out, 16, 99);
  set64(out, 24, entry_count.value_or(count));
  set64(out, 32, dir_off);
  set32(out, 40, static_cast<uint32_t>(offsets.size()));
  fix_header_crc(out);
  if (version == 3) fix_nav_crc(out);
  return out;
}

// Entries "key00000".."keyNNNNN" with values long enough to fill several pages.
Entries numbered_entries(int n, size_t value_len = 40) {
  Entries out;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%05d", i);
    out.push_back({key, std::string(value_len, static_cast<char>('a' + i % 26))});
  }
  return out;
}

class PagedIndexTest : public ::testing::Test {
 protected:
  std::string put(std::string_view name, const std::string& bytes) {
    std::string path = dir_.file(name);
    testing::write_file(path, bytes);
    return path;
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Reading written files

TEST_F(PagedIndexTest, WrittenFileReadsBackWholeAndByPrefix) {
  const Entries entries = numbered_entries(1000);
  auto index = PagedIndex::open(write_index(dir_.file("a.pidx"), entries, 0x1122334455667788));
  EXPECT_EQ(index->version(), 3u);
  EXPECT_EQ(index->generation(), 0x1122334455667788u);
  EXPECT_EQ(index->entry_count(), 1000u);
  EXPECT_GT(index->page_count(), 5u);
  index->validate_pages();
  EXPECT_EQ(scan_all(*index), entries);
  EXPECT_EQ(drain(index->prefix_cursor_after("")), entries);

  // "key001" selects key00100..key00199, which span page boundaries.
  Entries expected(entries.begin() + 100, entries.begin() + 200);
  EXPECT_EQ(drain(index->prefix_cursor_after("key001")), expected);
  Entries after(entries.begin() + 151, entries.begin() + 200);
  EXPECT_EQ(drain(index->prefix_cursor_after("key001", std::string_view("key00150"))), after);
}

TEST_F(PagedIndexTest, EmptyIndexOpensWithNothingInIt) {
  auto index = PagedIndex::open(write_index(dir_.file("e.pidx"), {}));
  EXPECT_EQ(index->file_length(), 56u);
  EXPECT_EQ(index->page_count(), 0u);
  EXPECT_EQ(index->entry_count(), 0u);
  EXPECT_FALSE(index->prefix_cursor_after("").next());
  EXPECT_FALSE(index->prefix_cursor_after("a", std::string_view("a")).next());
  EXPECT_FALSE(index->may_contain_prefix(""));
  EXPECT_TRUE(scan_all(*index).empty());
  index->validate_pages();
}

TEST_F(PagedIndexTest, OperatingSystemFailuresAreIo) {
  EXPECT_EQ(error_text([&] { PagedIndex::open(dir_.file("missing")); }, ErrorKind::Io), "");
  try {
    PagedIndex::open(dir_.file("missing"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.io_error().code(), ENOENT);
  }
  const std::string path = write_index(dir_.file("a.pidx"), numbered_entries(10));
  for (platform::Op op : {platform::Op::Open, platform::Op::Fstat, platform::Op::Mmap}) {
    testing::FaultGuard guard;
    platform::FaultInjector::fail_nth(op, 1, EIO);
    try {
      PagedIndex::open(path);
      ADD_FAILURE() << "no error for op " << static_cast<int>(op);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.io_error().code(), EIO);
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged version 3 files: each case damages a written file and names the
// check that must catch it.

struct DamageCase {
  const char* name;
  std::function<void(std::string&)> damage;
  const char* message;
};

TEST_F(PagedIndexTest, OpenRefusesDamagedFiles) {
  const std::string good = testing::read_file(write_index(dir_.file("good.pidx"), numbered_entries(300)));
  ASSERT_GE(get32(good, 40), 3u);
  const uint64_t dir_off = get64(good, 32);

  const DamageCase cases[] = {
      {"empty file", [](std::string& b) { b.clear(); }, "paged index: bad header"},
      {"shorter than the header", [](std::string& b) { b.resize(47); }, "paged index: bad header"},
      {"wrong magic", [](std::string& b) { b[7] = 'X'; }, "paged index: bad header"},
      {"version 0", [](std::string& b) { set32(b, 8, 0); }, "paged index: unsupported format"},
      {"version 4", [](std::string& b) { set32(b, 8, 4); }, "paged index: unsupported format"},
      {"header byte", [](std::string& b) { b[20] ^= 1; }, "paged index: header crc mismatch"},
      {"page size 255", [](std::string& b) { set32(b, 12, 255); fix_header_crc(b); },
       "paged index: invalid page size"},
      {"page size 1048577", [](std::string& b) { set32(b, 12, 1048577); fix_header_crc(b); },
       "paged index: invalid page size"},
      {"directory offset past the end",
       [](std::string& b) { set64(b, 32, b.size() - 3); fix_header_crc(b); }, "paged index: bad directory"},
      {"directory offset overflows",
       [](std::string& b) { set64(b, 32, ~uint64_t{0} - 2); fix_header_crc(b); }, "paged index: bad directory"},
      {"directory tag", [=](std::string& b) { b[dir_off + 3] = '2'; }, "paged index: bad directory"},
      {"page count too large", [](std::string& b) { set32(b, 40, get32(b, 40) + 1); fix_header_crc(b); },
       "paged index: invalid directory count"},
      {"page offset inside the header", [=](std::string& b) { set64(b, dir_off + 4, 40); },
       "paged index: invalid page directory"},
      {"page offset at the directory", [=](std::string& b) { set64(b, dir_off + 4 + 8, dir_off - 8); },
       "paged index: invalid page directory"},
      {"page data length past the directory", [](std::string& b) { set32(b, 48, 0x7fffffff); },
       "paged index: invalid page directory"},
      {"first key above last key", [](std::string& b) { b[48 + 16] = '\x7f'; },
       "paged index: invalid page directory"},
      {"bytes after the last directory entry",
       [](std::string& b) { b.insert(b.size() - 4, std::string(8, '\0')); },
       "paged index: trailing directory bytes"},
      {"directory entries swapped",
       [=](std::string& b) {
         uint64_t a = get64(b, dir_off + 4), c = get64(b, dir_off + 12);
         set64(b, dir_off + 4, c);
         set64(b, dir_off + 12, a);
       },
       "paged index: noncontiguous pages"},
      {"gap before the directory",
       [=](std::string& b) {
         b.insert(dir_off, "gap!");
         set64(b, 32, dir_off + 4);
         fix_header_crc(b);
       },
       "paged index: missing page data"},
      {"last key of a page",
       [](std::string& b) {
         uint64_t at = 48 + 16 + get32(b, 48 + 8) + get32(b, 48 + 12) - 1;
         b[at] = static_cast<char>(b[at] + 1);
       },
       "paged index: navigation metadata crc mismatch"},
      {"page CRC field", [](std::string& b) { b[52] ^= 1; }, "paged index: navigation metadata crc mismatch"},
      {"navigation CRC", [](std::string& b) { b[b.size() - 1] ^= 1; },
       "paged index: navigation metadata crc mismatch"},
      {"first keys out of order",
       [](std::string& b) {
         // Page 1's first key becomes smaller than page 0's but stays not
         // greater than its own last key.
         uint64_t page = v3_page_offset(b, 1);
         std::memset(b.data() + page + 16, 'a', get32(b, page + 8));
         fix_nav_crc(b);
       },
       "paged index: unsorted directory"},
  };
  for (const DamageCase& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    const std::string path = put("damaged.pidx", bytes);
    EXPECT_EQ(error_text([&] { PagedIndex::open(path); }), c.message) << c.name;
  }
}

TEST_F(PagedIndexTest, HeaderAloneHasNoRoomForTheDirectory) {
  std::string bytes = build_file(3, {});
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(PagedIndex::open(put("ok.pidx", bytes))->page_count(), 0u);
  bytes.resize(48);
  EXPECT_EQ(error_text([&] { PagedIndex::open(put("short.pidx", bytes)); }), "paged index: bad directory");
}

TEST_F(PagedIndexTest, DamagedPageDataIsFoundWhenThePageIsRead) {
  const Entries entries = numbered_entries(300);
  std::string bytes = testing::read_file(write_index(dir_.file("a.pidx"), entries));
  bytes[v3_data_offset(bytes, 1) + 10] ^= 0x20;
  auto index = PagedIndex::open(put("b.pidx", bytes));

  const std::string first_key(index->page(0).first_key);
  const std::string damaged_first(index->page(1).first_key);
  // Entries of the intact page stay readable.
  PagedPrefixCursor intact = index->prefix_cursor_after(first_key);
  ASSERT_TRUE(intact.next());

  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_text([&] { drain(index->prefix_cursor_after(damaged_first)); }),
              "paged index: page crc mismatch");
  }
  EXPECT_EQ(error_text([&] { index->validate_pages(); }), "paged index: page crc mismatch");
  EXPECT_EQ(error_text([&] { scan_all(*index); }), "paged index: page crc mismatch");
}

TEST_F(PagedIndexTest, EntryRunningPastItsPageIsRefused) {
  std::string bytes = testing::read_file(write_index(dir_.file("a.pidx"), numbered_entries(300)));
  // Page 0's first entry claims a key longer than the page's data; the page
  // CRC is made to match, so only the entry walk can notice.
  const uint64_t data = v3_data_offset(bytes, 0);
  set32(bytes, data, get32(bytes, 48) + 1);
  set32(bytes, 52, util::crc32(bytes.data() + data, size_t{get32(bytes, 48)}));
  fix_nav_crc(bytes);
  auto index = PagedIndex::open(put("b.pidx", bytes));
  index->validate_pages();
  EXPECT_EQ(error_text([&] { drain(index->prefix_cursor_after("")); }), "paged index: truncated page entry");
  EXPECT_EQ(error_text([&] { scan_all(*index); }), "paged index: unexpected end");
}

TEST_F(PagedIndexTest, ScanStopsAtTheVisitorsError) {
  auto index = PagedIndex::open(write_index(dir_.file("a.pidx"), numbered_entries(300)));
  int visited = 0;
  std::string text = error_text(
      [&] {
        index->scan([&](std::string_view, std::string_view) {
          if (++visited == 150) throw Error::invalid_argument("stop here");
        });
      },
      ErrorKind::InvalidArgument);
  EXPECT_EQ(text, "stop here");
  EXPECT_EQ(visited, 150);
}

// ---------------------------------------------------------------------------
// Cursors

TEST_F(PagedIndexTest, PrefixCursorExamples) {
  // One entry per page, so that every step crosses a page boundary.
  std::vector<PageSpec> pages;
  for (const char* k : {"a", "b1", "b2", "c"}) pages.push_back({{{k, std::string(k) + "-v"}}});
  auto index = PagedIndex::open(put("a.pidx", build_file(3, pages)));

  struct Case {
    std::string prefix;
    std::optional<std::string> after;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"b", std::nullopt, {"b1", "b2"}},
      {"b", "b1", {"b2"}},
      {"b", "a", {"b1", "b2"}},
      {"b", "b2", {}},
      {"", std::nullopt, {"a", "b1", "b2", "c"}},
      {"", "b1", {"b2", "c"}},
      {"b1", std::nullopt, {"b1"}},
      {"b11", std::nullopt, {}},
      {"bb", std::nullopt, {}},
      {"0", std::nullopt, {}},
      {"z", std::nullopt, {}},
      {"c", "zz", {}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> after;
    if (c.after) after = *c.after;
    std::vector<std::string> keys;
    for (const Entry& e : drain(index->prefix_cursor_after(c.prefix, after))) {
      EXPECT_EQ(e.value, e.key + "-v");
      keys.push_back(e.key);
    }
    EXPECT_EQ(keys, c.keys) << "prefix " << c.prefix << " after " << c.after.value_or("(none)");
  }
}

TEST_F(PagedIndexTest, CursorStopsAtAPageBeyondThePrefixWithoutReadingIt) {
  // Page 0 holds "a..." keys, page 1 "c..." keys; page 1's data is damaged.
  std::string bytes = build_file(3, {{{{"a1", "x"}, {"a2", "x"}}}, {{{"c1", "x"}, {"c2", "x"}}}});
  bytes[v3_data_offset(bytes, 1) + 9] ^= 1;
  auto index = PagedIndex::open(put("a.pidx", bytes));
  // "b" lies between the pages: positioning picks page 1, whose first key is
  // beyond the prefix, so nothing is returned and its data is not checked.
  EXPECT_TRUE(drain(index->prefix_cursor_after("b")).empty());
  // Beyond every key: no page at all.
  EXPECT_TRUE(drain(index->prefix_cursor_after("z")).empty());
  // Matching keys of page 0 are returned; the cursor then stops at page 1.
  EXPECT_EQ(drain(index->prefix_cursor_after("a")), (Entries{{"a1", "x"}, {"a2", "x"}}));
  // A prefix that matches page 1 meets the damage.
  EXPECT_EQ(error_text([&] { drain(index->prefix_cursor_after("c")); }), "paged index: page crc mismatch");
}

TEST_F(PagedIndexTest, EqualKeysComeBackInFileOrderAcrossPages) {
  Entries entries;
  entries.push_back({"j", "0"});
  for (int i = 0; i < 1000; ++i) {
    char value[16];
    std::snprintf(value, sizeof value, "%04d", i);
    entries.push_back({"k", value});
  }
  entries.push_back({"l", "0"});
  auto index = PagedIndex::open(write_index(dir_.file("a.pidx"), entries));
  ASSERT_GT(index->page_count(), 2u);
  Entries expected(entries.begin() + 1, entries.end() - 1);
  EXPECT_EQ(drain(index->prefix_cursor_after("k")), expected);
  // With `after` equal to the repeated key, every copy is skipped.
  EXPECT_EQ(drain(index->prefix_cursor_after("", std::string_view("k"))), (Entries{{"l", "0"}}));
}

// Random keys over a small alphabet, many duplicates and page boundaries;
// every cursor must return exactly the model's matching keys in order.
TEST_F(PagedIndexTest, CursorsMatchAModelOnRandomFiles) {
  std::mt19937 rng(12345);
  auto random_key = [&](size_t max_len) {
    std::string k(1 + rng() % max_len, ' ');
    for (char& ch : k) ch = "abc"[rng() % 3];
    return k;
  };
  Entries entries;
  for (int i = 0; i < 8000; ++i) entries.push_back({random_key(6), std::string(rng() % 60, 'v') + char('0' + i % 10)});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.key, a.value) < std::tie(b.key, b.value); });
  auto index = PagedIndex::open(write_index(dir_.file("r.pidx"), entries));
  ASSERT_GT(index->page_count(), 64u);  // several groups of pages for the search

  for (int q = 0; q < 600; ++q) {
    std::string prefix = q % 7 == 0 ? "" : random_key(4);
    std::optional<std::string> after;
    if (q % 2 == 1) after = random_key(7);
    Entries expected;
    for (const Entry& e : entries) {
      if (e.key.compare(0, prefix.size(), prefix) != 0 || e.key.size() < prefix.size()) continue;
      if (after && e.key <= *after) continue;
      expected.push_back(e);
    }
    std::optional<std::string_view> after_view;
    if (after) after_view = *after;
    EXPECT_EQ(drain(index->prefix_cursor_after(prefix, after_view)), expected)
        << "prefix " << prefix << " after " << after.value_or("(none)");
    // A probe that borrows its bounds yields the same, preloaded or not.
    PagedPrefixProbe probe = index->probe_prefix(prefix, after_view);
    if (q % 3 == 0) probe.preload();
    Entries probed;
    std::string_view key, value;
    while (probe.next(key, value)) probed.push_back({std::string(key), std::string(value)});
    EXPECT_EQ(probed, expected) << "probe: prefix " << prefix << " after " << after.value_or("(none)");
    const bool any_in_range = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.key.compare(0, prefix.size(), prefix) == 0 && e.key.size() >= prefix.size();
    });
    if (any_in_range) {
      EXPECT_TRUE(index->may_contain_prefix(prefix)) << prefix;
    }
  }
}

// ---------------------------------------------------------------------------
// Exact-key probes

std::vector<std::string> probe_values(const PagedIndex& index, std::string_view key) {
  std::vector<std::string> out;
  PagedKeyProbe probe = index.probe_key(key);
  while (std::optional<std::string_view> value = probe.next()) out.emplace_back(*value);
  return out;
}

TEST_F(PagedIndexTest, ProbesMatchAModelOnRandomFiles) {
  // Short keys over a small alphabet (many duplicates, keys that are
  // prefixes of others), and long keys that share more than any cached head.
  std::mt19937 rng(777);
  auto random_key = [&] {
    std::string k(1 + rng() % 5, ' ');
    for (char& ch : k) ch = "abc"[rng() % 3];
    return rng() % 4 == 0 ? std::string(40, 'p') + k : k;
  };
  Entries entries;
  for (int i = 0; i < 6000; ++i) entries.push_back({random_key(), std::string(rng() % 50, 'v') + char('0' + i % 10)});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.key, a.value) < std::tie(b.key, b.value); });
  auto index = PagedIndex::open(write_index(dir_.file("p.pidx"), entries));
  ASSERT_GT(index->page_count(), 64u);

  std::vector<std::string> keys = {"", "0", "zzz", std::string(40, 'p'), std::string(41, 'p'), entries.front().key,
                                   entries.back().key};
  for (int q = 0; q < 500; ++q) keys.push_back(random_key());
  for (const std::string& key : keys) {
    std::vector<std::string> expected;
    for (const Entry& e : entries) {
      if (e.key == key) expected.push_back(e.value);
    }
    EXPECT_EQ(probe_values(*index, key), expected) << key;
  }

  auto empty = PagedIndex::open(write_index(dir_.file("e.pidx"), {}));
  EXPECT_TRUE(probe_values(*empty, "a").empty());
}

// The page search against a linear count over the pages' last keys, on files
// with enough pages for several levels of the search, for key shapes that
// make its cached key bytes decide (random ids), tie (a long run of bytes
// shared past the point where the group bounds differ) or repeat (duplicate
// keys across pages, keys that are prefixes of others). Probes, fresh and
// preloaded, must find exactly the model's values.
TEST_F(PagedIndexTest, PageSearchMatchesAModel) {
  struct Shape {
    const char* name;
    std::function<std::string(std::mt19937&)> key;
    size_t value_len;
  };
  const Shape shapes[] = {
      {"random ids",
       [](std::mt19937& rng) {
         std::string k(26, ' ');
         for (char& ch : k) ch = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[rng() % 32];
         return k;
       },
       70},
      {"long shared middle",
       [](std::mt19937& rng) {
         char tail[16];
         std::snprintf(tail, sizeof tail, "%05u", static_cast<unsigned>(rng() % 100000));
         return "g" + std::to_string(10 + rng() % 3) + "/" + std::string(40, 'm') + tail;
       },
       50},
      {"duplicates and prefixes",
       [](std::mt19937& rng) {
         std::string k(1 + rng() % 12, ' ');
         for (char& ch : k) ch = "ab"[rng() % 2];
         return k;
       },
       90},
      // Keys of several tables, as a primary index file holds them: the
      // groups of the upper levels span tables, so their entries of one
      // table tie on the eight bytes after the bounds' shared prefix (the
      // name's length and name) and the next eight tell them apart.
      {"tables of ids",
       [](std::mt19937& rng) {
         static const char* const kTables[] = {"files", "depends", "packages"};
         const std::string table = kTables[rng() % 3];
         std::string k(4, '\0');
         k[3] = static_cast<char>(table.size());
         k += table;
         for (int i = 0; i < 26; ++i) k += "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[i < 6 ? 0 : rng() % 32];
         return k;
       },
       60},
  };
  for (const Shape& shape : shapes) {
    std::mt19937 rng(99);
    Entries entries;
    for (int i = 0; i < 45000; ++i) {
      entries.push_back({shape.key(rng), std::string(shape.value_len, 'v') + std::to_string(i)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.key, a.value) < std::tie(b.key, b.value); });
    auto index = PagedIndex::open(write_index(dir_.file(std::string(shape.name) + ".pidx"), entries));
    ASSERT_GT(index->page_count(), 32u * 32u) << shape.name;  // three levels of search

    std::vector<std::string> last_keys;
    for (uint64_t i = 0; i < index->page_count(); ++i) last_keys.emplace_back(index->page(i).last_key);
    std::vector<std::string> queries = {"", "\x01", "\xff", entries.front().key, entries.back().key,
                                        entries.back().key + "x"};
    for (int q = 0; q < 1500; ++q) {
      const std::string& k = entries[rng() % entries.size()].key;
      queries.push_back(k);                                  // present
      queries.push_back(k.substr(0, k.size() - 1));         // a prefix of it
      queries.push_back(k + '\0');                          // just after it
      queries.push_back(shape.key(rng));                    // anything
    }
    for (const std::string& key : queries) {
      for (bool or_equal : {false, true}) {
        uint64_t expected = 0;
        for (const std::string& last : last_keys) expected += or_equal ? last <= key : last < key;
        ASSERT_EQ(index->pages_before(key, or_equal), expected)
            << shape.name << " key " << key << " or_equal " << or_equal;
      }
    }
    for (int round = 0; round < 2; ++round) {  // pages unchecked, then checked and sampled
      for (size_t q = 0; q < queries.size(); q += 3) {
        const std::string& key = queries[q];
        auto first = std::lower_bound(entries.begin(), entries.end(), key,
                                      [](const Entry& e, const std::string& k) { return e.key < k; });
        std::vector<std::string> expected;
        for (auto it = first; it != entries.end() && it->key == key; ++it) expected.push_back(it->value);
        PagedKeyProbe probe = index->probe_key(key);
        if (q % 2 == 0) probe.preload();
        std::vector<std::string> got;
        while (std::optional<std::string_view> value = probe.next()) got.emplace_back(*value);
        ASSERT_EQ(got, expected) << shape.name << " key " << key << " round " << round;
      }
    }
  }
}

TEST_F(PagedIndexTest, ProbesReadThePagesACursorReads) {
  // Page 0 holds "a..." keys, page 1 "c..." keys; page 1's data is damaged.
  std::string bytes = build_file(3, {{{{"a1", "x"}, {"a2", "y"}}}, {{{"c1", "x"}, {"c2", "x"}}}});
  bytes[v3_data_offset(bytes, 1) + 9] ^= 1;
  auto index = PagedIndex::open(put("a.pidx", bytes));
  // Between the pages, beyond every key, below every key: page 1 is never
  // checked.
  for (const char* key : {"b", "z", "a", "0"}) EXPECT_TRUE(probe_values(*index, key).empty()) << key;
  // The last key of page 0: the probe stops at page 1 without reading it.
  EXPECT_EQ(probe_values(*index, "a2"), std::vector<std::string>{"y"});
  // A key within page 1 meets the damage; preloading the probe reads no
  // page that still needs its check, so the damage surfaces from `next`.
  EXPECT_EQ(error_text([&] { probe_values(*index, "c1"); }), "paged index: page crc mismatch");
  PagedKeyProbe preloaded = index->probe_key("c2");
  EXPECT_EQ(error_text([&] { preloaded.preload(); }), "");
  EXPECT_EQ(error_text([&] { preloaded.next(); }), "paged index: page crc mismatch");

  // A page whose first key merely starts with the key is read (and checked)
  // as a prefix cursor for the key would read it.
  std::string spill = build_file(3, {{{{"k", "1"}}}, {{{"kk", "2"}}}});
  spill[v3_data_offset(spill, 1) + 9] ^= 1;
  auto spilled = PagedIndex::open(put("s.pidx", spill));
  EXPECT_EQ(error_text([&] { probe_values(*spilled, "k"); }),
            error_text([&] { drain(spilled->prefix_cursor_after("k")); }));
  EXPECT_EQ(error_text([&] { probe_values(*spilled, "k"); }), "paged index: page crc mismatch");
}

TEST_F(PagedIndexTest, LongKeysSharingALongHeadPositionCorrectly) {
  // Keys that agree on their first 40 bytes: positioning must look past any
  // cached head of the page bounds.
  const std::string common(40, 'p');
  Entries entries;
  for (int i = 0; i < 5000; ++i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04d", i);
    entries.push_back({common + tail, std::string(50, 'v')});
  }
  auto index = PagedIndex::open(write_index(dir_.file("l.pidx"), entries));
  ASSERT_GT(index->page_count(), 64u);
  for (size_t i = 0; i < entries.size(); i += 13) {
    auto e = index->prefix_cursor_after(entries[i].key).next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, entries[i].key);
    auto after = index->prefix_cursor_after(common, std::string_view(entries[i].key)).next();
    if (i + 1 == entries.size()) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->key, entries[i + 1].key);
    }
  }
  EXPECT_FALSE(index->prefix_cursor_after(entries.back().key, std::string_view(entries.back().key)).next());
  EXPECT_FALSE(index->prefix_cursor_after(common + "9").next());
  EXPECT_FALSE(index->prefix_cursor_after(common.substr(0, 30) + "q").next());
  EXPECT_EQ(drain(index->prefix_cursor_after(common.substr(0, 10))).size(), 5000u);
  EXPECT_EQ(drain(index->prefix_cursor_after(common + "12")).size(), 100u);
}

TEST_F(PagedIndexTest, PageWithKeysOutOfOrderIsWalkedFromItsStart) {
  // A page whose bounds are right but whose entries are not in order (its
  // CRC matches): a cursor meets the entries in file order and stops at the
  // first key beyond its prefix, as if it had walked from the page start.
  Entries page;
  for (const char* k : {"a", "e", "b", "b", "b", "b", "b", "b", "b", "b", "c", "d", "f"}) page.push_back({k, "v"});
  auto index = PagedIndex::open(put("a.pidx", build_file(3, {{page}})));
  EXPECT_TRUE(drain(index->prefix_cursor_after("c")).empty());
  EXPECT_EQ(drain(index->prefix_cursor_after("e")), (Entries{{"e", "v"}}));
  EXPECT_EQ(drain(index->prefix_cursor_after("", std::string_view("d"))), (Entries{{"e", "v"}, {"f", "v"}}));
  EXPECT_EQ(drain(index->prefix_cursor_after("")), page);
}

TEST_F(PagedIndexTest, ConcurrentLookupsOnAFreshIndex) {
  const Entries entries = numbered_entries(5000, 20);
  auto index = PagedIndex::open(write_index(dir_.file("c.pidx"), entries));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 20000; ++n) {
        const Entry& e = entries[rng() % entries.size()];
        auto got = index->prefix_cursor_after(e.key).next();
        if (!got || got->key != e.key || got->value != e.value) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The inline byte comparison agrees with memcmp in sign for every length up
// to a few words and a difference at every position, whichever way the
// differing bytes order (0x00 and 0xff included).
TEST(PagedKeyCompare, AgreesWithMemcmp) {
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at <= n; ++at) {  // at == n: equal ranges
      for (int round = 0; round < 8; ++round) {
        std::string a(n, ' '), b;
        for (char& c : a) c = static_cast<char>(rng());
        b = a;
        if (at < n) {
          b[at] = static_cast<char>(round == 0 ? 0 : round == 1 ? 0xff : rng());
          if (round > 1 && b[at] == a[at]) b[at] = static_cast<char>(a[at] ^ 0x80);
        }
        for (size_t k = at + 1; k < n; ++k) b[k] = static_cast<char>(rng());  // after the difference: anything
        ASSERT_EQ(sign(internal::compare_bytes(a.data(), b.data(), n)), sign(std::memcmp(a.data(), b.data(), n)))
            << "length " << n << " difference at " << at;
        ASSERT_EQ(sign(internal::compare_bytes(b.data(), a.data(), n)), sign(std::memcmp(b.data(), a.data(), n)))
            << "length " << n << " difference at " << at;
      }
    }
  }
}

TEST_F(PagedIndexTest, LookupsAndScansDoNotAllocate) {
  const Entries entries = numbered_entries(3000, 20);
  auto index = PagedIndex::open(write_index(dir_.file("a.pidx"), entries));
  testing::AllocationCounter allocations;
  uint64_t found = 0, scanned = 0;
  for (int round = 0; round < 2; ++round) {  // the first round checks the pages
    for (size_t i = 0; i < entries.size(); i += 7) {
      auto e = index->prefix_cursor_after(entries[i].key).next();
      found += e && e->key == entries[i].key;
      auto after = index->prefix_cursor_after("key", std::string_view(entries[i].key)).next();
      found += after.has_value();
    }
    index->scan([&](std::string_view, std::string_view) { ++scanned; });
    PagedPrefixCursor all = index->prefix_cursor_after("");
    while (all.next()) ++scanned;
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(found, 4 * ((entries.size() + 6) / 7));
  EXPECT_EQ(scanned, 4 * entries.size());
}

// ---------------------------------------------------------------------------
// Lookup filter

// The part of a key up to and including its first '/', as a file of
// "group/member" keys is looked up by group.
size_t group_of(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? key.size() : slash + 1;
}

// A file builds its filter only after lookups missed it four times per
// page; the filter then never rules out what the file holds (whole keys,
// or the prefixes a lookup names) and rules out nearly everything else.
TEST_F(PagedIndexTest, FilterBuiltAfterMissesHoldsEveryKey) {
  Entries entries;
  for (int g = 0; g < 400; ++g) {
    for (int m = 0; m < 1 + g % 5; ++m) {
      entries.push_back({"g" + std::to_string(1000 + g * 7) + "/m" + std::to_string(m), std::string(30, 'v')});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (const FilterPrefix prefix_of : {FilterPrefix{nullptr}, FilterPrefix{&group_of}}) {
    auto index = PagedIndex::open(write_index(dir_.file(prefix_of ? "groups.pidx" : "keys.pidx"), entries));
    const uint64_t needed = std::max<uint64_t>(64, 4 * index->page_count());
    for (uint64_t i = 0; i + 1 < needed; ++i) index->note_miss(prefix_of);
    EXPECT_FALSE(index->has_filter());
    EXPECT_TRUE(index->may_hold(PagedIndex::filter_hash("absent"), prefix_of));
    index->note_miss(prefix_of);
    ASSERT_TRUE(index->has_filter());

    for (const Entry& e : entries) {
      const std::string_view named = prefix_of ? std::string_view(e.key).substr(0, group_of(e.key)) : e.key;
      ASSERT_TRUE(index->may_hold(PagedIndex::filter_hash(named), prefix_of)) << named;
    }
    int passed = 0;
    for (int g = 0; g < 10000; ++g) {
      const std::string absent = "g" + std::to_string(1000 + g * 7 + 3) + (prefix_of ? "/" : "/m0");
      passed += index->may_hold(PagedIndex::filter_hash(absent), prefix_of);
    }
    EXPECT_LT(passed, 300) << "false positives out of 10000";
    // Asked for another kind of lookup than it was built for, the filter
    // rules out nothing.
    const FilterPrefix other = prefix_of ? FilterPrefix{nullptr} : FilterPrefix{&group_of};
    EXPECT_TRUE(index->may_hold(PagedIndex::filter_hash("g1003/"), other));
  }
}

// A damaged page keeps a file from building its filter: lookups keep
// reading its pages and keep meeting the damage, however often they miss.
TEST_F(PagedIndexTest, DamagedFileBuildsNoFilter) {
  const Entries entries = numbered_entries(300);
  std::string bytes = testing::read_file(write_index(dir_.file("a.pidx"), entries));
  bytes[v3_data_offset(bytes, 2) + 10] ^= 0x20;
  auto index = PagedIndex::open(put("b.pidx", bytes));
  const std::string damaged_first(index->page(2).first_key);
  for (int i = 0; i < 1000; ++i) index->note_miss(nullptr);
  EXPECT_FALSE(index->has_filter());
  EXPECT_TRUE(index->may_hold(PagedIndex::filter_hash("absent"), nullptr));
  EXPECT_EQ(error_text([&] { index->probe_key(damaged_first).next(); }), "paged index: page crc mismatch");

  // An entry that overruns its page (behind a correct CRC) does too.
  Entries one = {{"a", "1"}, {"b", "2"}};
  std::string overrun = testing::read_file(write_index(dir_.file("c.pidx"), one));
  const uint64_t data = v3_data_offset(overrun, 0);
  set32(overrun, data + 4, 100);  // the first entry's value length
  const uint32_t len = get32(overrun, 48);
  set32(overrun, 48 + 4, util::crc32(overrun.data() + data, size_t{len}));
  fix_nav_crc(overrun);
  auto bad = PagedIndex::open(put("d.pidx", overrun));
  for (int i = 0; i < 100; ++i) bad->note_miss(nullptr);
  EXPECT_FALSE(bad->has_filter());
  EXPECT_EQ(error_text([&] { bad->probe_key("b").next(); }), "paged index: truncated page entry");
}

TEST_F(PagedIndexTest, MayContainPrefixIsARangeTest) {
  auto index = PagedIndex::open(
      put("a.pidx", build_file(3, {{{{"b", "1"}, {"d", "1"}}}, {{{"f", "1"}, {"h1", "1"}}}})));
  const std::pair<const char*, bool> cases[] = {
      {"", true},   {"a", false}, {"b", true}, {"c", true},  // "c" falls in a gap
      {"e", true},  {"g", true},  {"h", true}, {"h1", true},
      {"h2", false}, {"i", false}, {"ba", true},
  };
  for (const auto& [prefix, expected] : cases) EXPECT_EQ(index->may_contain_prefix(prefix), expected) << prefix;
}

// ---------------------------------------------------------------------------
// Versions 1 and 2

std::vector<PageSpec> legacy_pages() {
  return {{{{"apple", "1"}, {"apricot", "2"}}}, {{{"banana", "3"}, {"banana", "4"}, {"cherry", "5"}}},
          {{{"date", "6"}}}};
}

TEST_F(PagedIndexTest, LegacyFilesReadLikeCurrentOnes) {
  const Entries all = {{"apple", "1"}, {"apricot", "2"}, {"banana", "3"}, {"banana", "4"},
                       {"cherry", "5"}, {"date", "6"}};
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    auto index = PagedIndex::open(put("legacy.pidx", build_file(version, legacy_pages())));
    EXPECT_EQ(index->version(), version);
    EXPECT_EQ(index->generation(), 99u);
    EXPECT_EQ(index->entry_count(), 6u);
    EXPECT_EQ(index->page_count(), 3u);
    EXPECT_EQ(index->page(1).first_key, "banana");
    EXPECT_EQ(index->page(1).last_key, "cherry");
    index->validate_pages();
    EXPECT_EQ(scan_all(*index), all);
    EXPECT_EQ(drain(index->prefix_cursor_after("ap")), (Entries{{"apple", "1"}, {"apricot", "2"}}));
    EXPECT_EQ(drain(index->prefix_cursor_after("b", std::string_view("apricot"))),
              (Entries{{"banana", "3"}, {"banana", "4"}}));
    EXPECT_EQ(drain(index->prefix_cursor_after("", std::string_view("banana"))),
              (Entries{{"cherry", "5"}, {"date", "6"}}));
    EXPECT_TRUE(index->may_contain_prefix("c"));
    EXPECT_FALSE(index->may_contain_prefix("e"));
  }
}

TEST_F(PagedIndexTest, LegacyFilesAreCheckedEntryByEntry) {
  struct LegacyCase {
    const char* name;
    std::function<std::string(uint32_t)> build;
    const char* message;
  };
  const LegacyCase cases[] = {
      {"page data byte",
       [](uint32_t v) {
         std::string b = build_file(v, legacy_pages());
         b[v == 1 ? 48 + 8 + 9 : 48 + 16 + 5 + 7 + 9] ^= 1;
         return b;
       },
       "paged index: legacy page crc mismatch"},
      {"empty page",
       [](uint32_t v) {
         auto pages = legacy_pages();
         pages.push_back({{}, "date", "date"});
         return build_file(v, pages);
       },
       "paged index: legacy navigation disagrees with entries"},
      {"first key disagrees",
       [](uint32_t v) {
         auto pages = legacy_pages();
         pages[1].first_key = "bananas";
         return build_file(v, pages);
       },
       "paged index: legacy navigation disagrees with entries"},
      {"last key disagrees",
       [](uint32_t v) {
         auto pages = legacy_pages();
         pages[0].last_key = "apricots";
         return build_file(v, pages);
       },
       "paged index: legacy navigation disagrees with entries"},
      {"values out of order",
       [](uint32_t v) {
         auto pages = legacy_pages();
         std::swap(pages[1].entries[0].value, pages[1].entries[1].value);
         return build_file(v, pages);
       },
       "paged index: unsorted legacy entries"},
      {"keys out of order across pages",
       [](uint32_t v) {
         auto pages = legacy_pages();
         // Page 0 now ends with "b" while page 1 starts with "azz"; the
         // pages' first keys are still in order.
         pages[0].entries[1].key = "b";
         pages[1].entries[0].key = "azz";
         return build_file(v, pages);
       },
       "paged index: unsorted legacy entries"},
      {"wrong entry count", [](uint32_t v) { return build_file(v, legacy_pages(), 7); },
       "paged index: incorrect legacy entry count"},
      {"entry past its page",
       [](uint32_t v) {
         std::string b = build_file(v, legacy_pages());
         // The last page's one entry ("date", "6") claims a second value byte;
         // the page CRC is made to match.
         const uint64_t dir = get64(b, 32);
         const uint64_t page = v == 1 ? get64(b, dir + 4 + (20 + 5 + 7) + (20 + 6 + 6)) : get64(b, dir + 4 + 16);
         const uint64_t data = page + (v == 1 ? 8 : 16 + 4 + 4);
         set32(b, data + 4, 2);
         set32(b, page + 4, util::crc32(b.data() + data, size_t{get32(b, page)}));
         return b;
       },
       "paged index: unexpected end"},
  };
  for (uint32_t version : {1u, 2u}) {
    for (const LegacyCase& c : cases) {
      const std::string path = put("legacy.pidx", c.build(version));
      EXPECT_EQ(error_text([&] { PagedIndex::open(path); }), c.message) << c.name << " v" << version;
    }
  }
}

TEST_F(PagedIndexTest, LegacyDirectoryAndTagChecks) {
  // A version 2 file carries no navigation CRC and only "DIR2".
  std::string v2 = build_file(2, legacy_pages());
  std::string tagged = v2;
  tagged[get64(v2, 32) + 3] = '3';
  EXPECT_EQ(error_text([&] { PagedIndex::open(put("t.pidx", tagged)); }), "paged index: bad directory");
  std::string trailing = v2 + "xxxx";
  EXPECT_EQ(error_text([&] { PagedIndex::open(put("t.pidx", trailing)); }),
            "paged index: trailing directory bytes");

  // A version 1 directory record whose key runs past the end of the file.
  std::string v1 = build_file(1, legacy_pages());
  set32(v1, get64(v1, 32) + 4 + 12, 1000);
  EXPECT_EQ(error_text([&] { PagedIndex::open(put("t.pidx", v1)); }), "paged index: unexpected end");
}

TEST_F(PagedIndexTest, LegacyPageLengthDisagreeingWithTheDirectory) {
  // In version 1 the directory carries the data length; the page header's
  // own copy is compared when the page is read.
  std::string b = build_file(1, legacy_pages());
  set32(b, 48, get32(b, 48) + 1);
  auto index = PagedIndex::open(put("a.pidx", b));
  EXPECT_EQ(error_text([&] { index->validate_pages(); }), "paged index: page length mismatch");
  EXPECT_EQ(error_text([&] { drain(index->prefix_cursor_after("a")); }), "paged index: page length mismatch");
  EXPECT_EQ(error_text([&] { scan_all(*index); }), "paged index: page length mismatch");
  // Other pages stay readable.
  EXPECT_EQ(drain(index->prefix_cursor_after("d")), (Entries{{"date", "6"}}));
}

}  // namespace paged_index_test
}  // namespace
}  // namespace vorlakdb::paged
