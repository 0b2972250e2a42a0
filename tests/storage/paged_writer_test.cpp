/*
 * Tests a writer that streams sorted key/value entries into a paged index file, checking the
 * output both byte by byte and through PagedIndex. Each entry takes 8 + key + value bytes in a
 * page. A page is cut once adding an entry would pass 4096 bytes, unless the page is still empty.
 * A writer is made with create, fed with add in (key, value) order, and only finish makes the file
 * readable. Failures injected into open, write, pwrite and fsync must surface as Io errors.
 */
#include "storage/paged/paged_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/paged/paged_index.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::paged {
namespace {
namespace paged_writer_test {

using testing::TempDir;

// One key/value pair as the writer takes it and the index scan returns it; defaulted equality lets
// whole entry lists be compared.
struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};
using Entries = std::vector<Entry>;

Entries scan_all(const PagedIndex& index) {
  Entries out;
  // Copies each viewed key and value, since the views need not outlive the callback; entries
  // arrive in stored order.
  index.scan([&](std::string_view k, std::string_view v) { out.push_back({std::string(k), std::string(v)}); });
  return out;
}

// An entry whose page footprint (8 + key + value) is exactly `size` bytes.
Entry sized_entry(std::string key, size_t size) {
  // For example, key "a" with size 1024 gives a 1015-byte value; size must be at least 8 plus the
  // key length or the subtraction wraps.
  return {key, std::string(size - 8 - key.size(), 'v')};
}

class PagedWriterTest : public ::testing::Test {
 protected:
  // Writes all entries with the given generation and checks the writer's count before finish. It
  // then reopens the file, so tests inspect what a reader sees.
  std::shared_ptr<const PagedIndex> write(const Entries& entries, uint64_t generation = 5) {
    PagedWriter writer = PagedWriter::create(path_, generation);
    for (const Entry& e : entries) writer.add(e.key, e.value);
    EXPECT_EQ(writer.entry_count(), entries.size());
    writer.finish();
    return PagedIndex::open(path_);
  }

  std::vector<uint32_t> page_lengths(const PagedIndex& index) {
    std::vector<uint32_t> out;
    // Collects each page's data length, which is the sum of its entries' 8 + key + value
    // footprints.
    for (uint64_t i = 0; i < index.page_count(); ++i) out.push_back(index.page(i).data_len);
    return out;
  }

  // Declared before path_ so the directory exists when path_ is initialised from it.
  TempDir dir_;
  std::string path_ = dir_.file("out.pidx");
};

TEST_F(PagedWriterTest, EmptyWriterProducesTheSmallestFile) {
  // With no entries, the 56-byte file is a 48-byte header followed by a directory holding only its
  // tag and CRC.
  write({}, 0xabcdef);
  const std::string b = testing::read_file(path_);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(b.substr(0, 8), "VRLKPAGE");
  EXPECT_EQ(util::load_le32(b.data() + 8), 3u);
  EXPECT_EQ(util::load_le32(b.data() + 12), 4096u);
  // Offset 16 carries the generation passed to create, and offset 32 the directory offset, here
  // 48, right after the header.
  EXPECT_EQ(util::load_le64(b.data() + 16), 0xabcdefu);
  EXPECT_EQ(util::load_le64(b.data() + 24), 0u);
  EXPECT_EQ(util::load_le64(b.data() + 32), 48u);
  EXPECT_EQ(util::load_le32(b.data() + 40), 0u);
  // The header ends with a CRC over its first 44 bytes.
  EXPECT_EQ(util::load_le32(b.data() + 44), util::crc32(b.data(), size_t{44}));
  EXPECT_EQ(b.substr(48, 4), "DIR3");
  // An empty directory's CRC covers just its four-byte tag.
  EXPECT_EQ(util::load_le32(b.data() + 52), util::crc32("DIR3"));
}

TEST_F(PagedWriterTest, PageLayoutOnDisk) {
  auto index = write({{"alpha", "1"}, {"beta", "22"}});
  const std::string b = testing::read_file(path_);
  // One page at 48: header, both key bounds, then the entries.
  std::string data;
  for (auto [k, v] : {std::pair{"alpha", "1"}, std::pair{"beta", "22"}}) {
    util::put_le32(data, static_cast<uint32_t>(std::strlen(k)));
    util::put_le32(data, static_cast<uint32_t>(std::strlen(v)));
    data += k;
    data += v;
  }
  // A page header is the data length, the CRC of the entry data, then the lengths of the first and
  // last keys ("alpha" is 5, "beta" is 4), followed by both key bounds and the data.
  std::string page;
  util::put_le32(page, static_cast<uint32_t>(data.size()));
  util::put_le32(page, util::crc32(data));
  util::put_le32(page, 5);
  util::put_le32(page, 4);
  page += "alphabeta" + data;
  EXPECT_EQ(b.substr(48, page.size()), page);
  const uint64_t dir = 48 + page.size();
  EXPECT_EQ(util::load_le64(b.data() + 32), dir);
  EXPECT_EQ(b.substr(dir, 4), "DIR3");
  EXPECT_EQ(util::load_le64(b.data() + dir + 4), 48u);
  // The directory holds its tag, one 8-byte page offset and a 4-byte CRC.
  EXPECT_EQ(b.size(), dir + 4 + 8 + 4);
  // The directory CRC is chained: it starts over the page's 16-byte header and 9 bytes of key
  // bounds, then continues over the directory's tag and offset, leaving the page data out.
  uint32_t nav = util::crc32(page.data(), 16 + 9);
  nav = util::crc32(b.data() + dir, size_t{12}, nav);
  EXPECT_EQ(util::load_le32(b.data() + dir + 12), nav);
}

TEST_F(PagedWriterTest, PagesAreCutAtTheTargetSize) {
  struct Case {
    const char* name;
    Entries entries;
    std::vector<uint32_t> pages;
  };
  // Traces of the cut rule: four 1024-byte entries total 4096 and fit exactly. 3072 + 1025 = 4097
  // > 4096, so "d" starts a new page. 100 + 10000 cuts before "b", and 10000 + 100 cuts again. An
  // empty page takes a 5000-byte entry without a cut.
  const Case cases[] = {
      {"exactly 4096 bytes share one page",
       {sized_entry("a", 1024), sized_entry("b", 1024), sized_entry("c", 1024), sized_entry("d", 1024)},
       {4096}},
      {"one byte more starts a new page",
       {sized_entry("a", 1024), sized_entry("b", 1024), sized_entry("c", 1024), sized_entry("d", 1025)},
       {3072, 1025}},
      {"an oversized entry has a page of its own",
       {sized_entry("a", 100), sized_entry("b", 10000), sized_entry("c", 100)},
       {100, 10000, 100}},
      {"an oversized first entry", {sized_entry("a", 5000), sized_entry("b", 10)}, {5000, 10}},
  };
  for (const Case& c : cases) {
    auto index = write(c.entries);
    EXPECT_EQ(page_lengths(*index), c.pages) << c.name;
    EXPECT_EQ(scan_all(*index), c.entries) << c.name;
    index->validate_pages();
  }
}

// Page boundaries of random input follow the cut rule, and every page's
// bounds are its first and last entries' keys.
TEST_F(PagedWriterTest, RandomInputFollowsTheCutRule) {
  // A fixed seed keeps the input reproducible. Keys over a four-letter alphabet give many
  // duplicate keys, and about one value in fifty is 3000 to 8999 bytes long, so oversized entries
  // occur.
  std::mt19937 rng(7);
  Entries entries;
  for (int i = 0; i < 3000; ++i) {
    std::string key(1 + rng() % 12, ' ');
    for (char& ch : key) ch = static_cast<char>('a' + rng() % 4);
    size_t value_len = rng() % 50 == 0 ? 3000 + rng() % 6000 : rng() % 120;
    entries.push_back({key, std::string(value_len, static_cast<char>('0' + rng() % 10))});
  }
  // Sorting on (key, value) matches the order the writer demands, so duplicate keys are accepted.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.key, a.value) < std::tie(b.key, b.value); });
  auto index = write(entries);

  std::vector<uint32_t> expected_pages;
  std::vector<std::pair<std::string, std::string>> bounds;
  // Re-derives the expected layout with the writer's rule: cut when the page is non-empty and
  // would exceed 4096, open new bounds at each page start, and move the last key forward with
  // every entry.
  uint64_t page = 0;
  for (const Entry& e : entries) {
    uint64_t size = 8 + e.key.size() + e.value.size();
    if (page != 0 && page + size > 4096) {
      expected_pages.push_back(static_cast<uint32_t>(page));
      page = 0;
    }
    if (page == 0) bounds.push_back({e.key, e.key});
    bounds.back().second = e.key;
    page += size;
  }
  expected_pages.push_back(static_cast<uint32_t>(page));
  ASSERT_EQ(page_lengths(*index), expected_pages);
  for (uint64_t i = 0; i < index->page_count(); ++i) {
    EXPECT_EQ(index->page(i).first_key, bounds[i].first);
    EXPECT_EQ(index->page(i).last_key, bounds[i].second);
  }
  EXPECT_EQ(index->entry_count(), entries.size());
  EXPECT_EQ(scan_all(*index), entries);
}

TEST_F(PagedWriterTest, OrderIsCheckedOnKeyAndValue) {
  PagedWriter writer = PagedWriter::create(path_, 1);
  // Equal keys are allowed as long as values do not decrease.
  writer.add("a", "1");
  writer.add("a", "2");
  auto refused = [&](std::string_view k, std::string_view v) {
    try {
      writer.add(k, v);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(), "paged index entries must be sorted");
      return true;
    }
    return false;
  };
  // Each refused pair sorts before the last accepted ("a", "2"): an equal key with a smaller
  // value, the empty key, and "0", which sorts below "a".
  EXPECT_TRUE(refused("a", "1"));
  EXPECT_TRUE(refused("", "9"));
  EXPECT_TRUE(refused("0", "9"));
  // The writer stays usable; the same pair twice is stored twice.
  writer.add("a", "2");
  writer.add("b", "");
  // After ("b", ""), both "a" and "ab" sort lower, while "ba" is higher and accepted.
  EXPECT_TRUE(refused("a", "9"));
  EXPECT_TRUE(refused("ab", ""));
  writer.add("ba", "");
  // Refused calls are not counted, so only the five accepted adds appear.
  EXPECT_EQ(writer.entry_count(), 5u);
  writer.finish();
  auto index = PagedIndex::open(path_);
  EXPECT_EQ(index->entry_count(), 5u);
  EXPECT_EQ(scan_all(*index), (Entries{{"a", "1"}, {"a", "2"}, {"a", "2"}, {"b", ""}, {"ba", ""}}));
}

TEST_F(PagedWriterTest, OrderIsCheckedAcrossPageBoundaries) {
  PagedWriter writer = PagedWriter::create(path_, 1);
  writer.add("m", std::string(4000, 'x'));
  // Each 4000-byte value gives a 4009-byte entry, so no two share a page; the order check must
  // still compare against the last key already written out.
  writer.add("n", std::string(4000, 'x'));  // flushes the page holding "m"
  EXPECT_THROW(writer.add("m", "z"), Error);
  writer.add("n", std::string(4000, 'y'));  // flushes the page holding "n"
  // Same key, but "x" is below the previous value's "y", so this pair sorts lower and is refused.
  EXPECT_THROW(writer.add("n", std::string(4000, 'x')), Error);
  writer.finish();
  EXPECT_EQ(PagedIndex::open(path_)->entry_count(), 3u);
}

TEST_F(PagedWriterTest, EntryTooLargeForTheFormat) {
  // Lengths beyond 32 bits are refused before any byte is read, so a view
  // that only claims such a length is enough here.
  static const char byte = 'k';
  const std::string_view huge(&byte, size_t{1} << 32);
  // A key of 2^32 - 8 bytes fits in 32 bits alone. With the 8-byte header and a 1-byte value,
  // though, the footprint reaches 2^32 + 1 and is refused too.
  const std::string_view almost(&byte, (size_t{1} << 32) - 8);
  PagedWriter writer = PagedWriter::create(path_, 1);
  for (auto [k, v] : {std::pair{huge, std::string_view("v")}, std::pair{std::string_view(), huge},
                      std::pair{almost, std::string_view("v")}}) {
    try {
      writer.add(k, v);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(), "paged index entry too large");
    }
  }
  // Refused entries leave the writer empty and still usable.
  EXPECT_EQ(writer.entry_count(), 0u);
  writer.add("k", "v");
  writer.finish();
  EXPECT_EQ(PagedIndex::open(path_)->entry_count(), 1u);
}

TEST_F(PagedWriterTest, UnfinishedWriterLeavesAFileTheReaderRefuses) {
  {
    PagedWriter writer = PagedWriter::create(path_, 1);
    // The writer goes out of scope without finish.
    for (int i = 0; i < 1000; ++i) writer.add("key" + std::to_string(1000 + i), std::string(30, 'v'));
  }
  const std::string b = testing::read_file(path_);
  ASSERT_GE(b.size(), 48u);
  // The header slot stays all zero until finish, which is why the reader rejects the file as a bad
  // header.
  EXPECT_EQ(b.substr(0, 48), std::string(48, '\0'));
  try {
    PagedIndex::open(path_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "paged index: bad header");
  }
}

TEST_F(PagedWriterTest, SyncRetriesOnlyWhileInterrupted) {
  {
    testing::FaultGuard guard;
    // The first fsync fails with EINTR and is retried, so a successful write takes exactly two
    // fsync calls.
    platform::FaultInjector::fail_nth(platform::Op::Fsync, 1, EINTR);
    write({{"a", "1"}});
    EXPECT_EQ(platform::FaultInjector::calls(platform::Op::Fsync), 2u);
  }
  {
    testing::FaultGuard guard;
    platform::FaultInjector::fail_nth(platform::Op::Fsync, 1, EIO);
    PagedWriter writer = PagedWriter::create(path_, 1);
    writer.add("a", "1");
    try {
      writer.finish();
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.io_error().code(), EIO);
    }
    // Other errnos are not retried: one fsync, then an Io error carrying EIO.
    EXPECT_EQ(platform::FaultInjector::calls(platform::Op::Fsync), 1u);
  }
}

TEST_F(PagedWriterTest, WriteFailuresAreIoErrors) {
  struct Case {
    platform::Op op;
    uint64_t nth;
    int err;
  };
  // A file large enough to fill the write buffer more than once.
  const Case cases[] = {
      {platform::Op::Open, 1, EACCES},
      {platform::Op::Write, 1, ENOSPC},
      {platform::Op::Write, 2, ENOSPC},
      {platform::Op::Write, 3, EIO},
      {platform::Op::Pwrite, 1, EIO},
  };
  for (const Case& c : cases) {
    testing::FaultGuard guard;
    platform::FaultInjector::fail_nth(c.op, c.nth, c.err);
    try {
      PagedWriter writer = PagedWriter::create(path_, 1);
      // 30000 entries of 9 + 60 + 8 = 77 bytes give about 2.3 MB, enough that the third write call
      // is reached for the Write #3 case.
      for (int i = 0; i < 30000; ++i) writer.add("key" + std::to_string(100000 + i), std::string(60, 'v'));
      writer.finish();
      ADD_FAILURE() << "no error for op " << static_cast<int>(c.op) << " #" << c.nth;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.io_error().code(), c.err);
    }
  }
}

TEST_F(PagedWriterTest, CreateTruncatesAnExistingFile) {
  testing::write_file(path_, std::string(100000, 'z'));
  auto index = write({{"k", "v"}});
  EXPECT_EQ(scan_all(*index), (Entries{{"k", "v"}}));
  // A leftover 100000-byte file must not survive; the new file holds one small page.
  EXPECT_LT(index->file_length(), 200u);
}

}  // namespace paged_writer_test
}  // namespace
}  // namespace vorlakdb::paged
