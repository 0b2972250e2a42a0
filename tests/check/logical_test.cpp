// The pieces of the logical check that stand on their own: the scratch row
// key, the exact-key lookup, the scratch directory guard and the walk over
// live secondary pairs.
#include "check/logical.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "check/derived.h"
#include "index/secondary_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/value_codec.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::check::logical {
namespace {
namespace logical_test {

using testing::TempDir;

TEST(RowKeyTest, EscapesExactlyAndParsesBack) {
  struct Case {
    std::string first;
    std::string second;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"t", "a", R"(["t","a"])"},
      {"", "", R"(["",""])"},
      {"q\"b\\", "x", R"(["q\"b\\","x"])"},
      {std::string("\b\f\n\r\t", 5), "y", R"(["\b\f\n\r\t","y"])"},
      {std::string("\x01\x1f\0", 3), "\x7f", "[\"\\u0001\\u001f\\u0000\",\"\x7f\"]"},
      {"caf\xc3\xa9", "\xe2\x82\xac", "[\"caf\xc3\xa9\",\"\xe2\x82\xac\"]"},
      // A comma or bracket inside a text stays inside its string.
      {"a\",\"b", "]", R"(["a\",\"b","]"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_key(c.first, c.second), c.key);
    std::string first, second;
    parse_row_key(c.key, first, second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  // Keys of one table sort together, by the bytes of the escaped text.
  EXPECT_LT(row_key("t", "a"), row_key("t", "b"));
  // ... by the escaped bytes: "\u0001" sorts after "\"".
  EXPECT_GT(row_key("t", "\x01"), row_key("t", "\""));
}

TEST(RowKeyTest, RejectsWhatItDidNotMake) {
  for (const std::string key : {"", "[", R"(["a"])", R"(["a","b"]x)", R"(["a",b])", R"(["\u0100","b"])",
                                R"(["\q","b"])", R"(["a","b)"}) {
    std::string first, second;
    std::optional<Error> err = testing::error_of([&] { parse_row_key(key, first, second); });
    ASSERT_TRUE(err.has_value()) << key;
    EXPECT_EQ(err->display(), "corrupt database: invalid scratch row key") << key;
  }
}

TEST(LossyUtf8Test, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(lossy_utf8("\xc3"), "\xef\xbf\xbd");            // cut short
  EXPECT_EQ(lossy_utf8("\xc0\x80"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

TEST(FindExactTest, FindsOnlyEqualKeysAcrossPages) {
  TempDir dir;
  const std::string file = dir.file("x.pidx");
  {
    paged::PagedWriter writer = paged::PagedWriter::create(file, 0);
    // Enough entries for several pages; keys with a common prefix.
    for (int i = 0; i < 5000; i += 2) {
      char key[16];
      std::snprintf(key, sizeof key, "k%06d", i);
      writer.add(key, "v" + std::to_string(i));
    }
    writer.finish();
  }
  const auto index = paged::PagedIndex::open(file);
  ASSERT_GT(index->page_count(), 1u);
  EXPECT_EQ(find_exact(*index, "k000000"), "v0");
  EXPECT_EQ(find_exact(*index, "k004998"), "v4998");
  EXPECT_EQ(find_exact(*index, "k002500"), "v2500");
  EXPECT_EQ(find_exact(*index, "k002501"), std::nullopt);
  EXPECT_EQ(find_exact(*index, "k00250"), std::nullopt);   // a prefix of a key
  EXPECT_EQ(find_exact(*index, "k0025000"), std::nullopt); // a key plus a byte
  EXPECT_EQ(find_exact(*index, "a"), std::nullopt);
  EXPECT_EQ(find_exact(*index, "z"), std::nullopt);
}

TEST(ScratchTest, PrivateDirectoryRemovedWithItsContent) {
  TempDir tmp;
  std::string path;
  {
    const Scratch scratch(tmp.path());
    path = scratch.path();
    EXPECT_EQ(path.rfind(tmp.path() + "/vorlakdb-check-", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    testing::write_file(path + "/versions.pidx", "x");
  }
  EXPECT_FALSE(testing::file_exists(path));
  // Missing parents are not created.
  std::optional<Error> err = testing::error_of([&] { Scratch s(tmp.path() + "/missing/dir"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

// ---------------------------------------------------------------------------
// The secondary pair walk

using Visit = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Visit> walk(const db::Db& db) {
  std::vector<Visit> out;
  visit_secondary_entries(*db.shared(), [&](std::string_view t, std::string_view c,
                                            std::string_view v, std::string_view id) {
    out.emplace_back(t, c, v, id);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_value(const std::string& s) {
  std::string out;
  value::encode_value(out, Value::text(s));
  return out;
}

TEST(SecondaryWalkTest, VisitsLivePairsOncePerPlace) {
  testing::TestDb db({testing::table("t", {testing::column("v", ColumnType::Text)}, {"v"})},
                     testing::fast_options());
  EXPECT_TRUE(walk(db.db()).empty());

  testing::put_text(db.db(), "t", "a", "x");
  testing::put_text(db.db(), "t", "b", "y");
  testing::put_text(db.db(), "t", "c", "z");
  // Closing writes the live deltas as runs.
  db.reopen(testing::fast_options());
  EXPECT_EQ(walk(db.db()), (std::vector<Visit>{{"t", "v", text_value("x"), "a"},
                                                {"t", "v", text_value("y"), "b"},
                                                {"t", "v", text_value("z"), "c"}}));

  // b moves to a new value: its old pair is shadowed by the live removal;
  // a is added again in the live delta although its run holds it: it is
  // stored twice and visited twice.
  testing::set_text(db.db(), "t", "b", "w");
  db.shared()->state.write()->secondary.at({"t", "v"}).add_pair(text_value("x"), "a");
  EXPECT_EQ(walk(db.db()), (std::vector<Visit>{{"t", "v", text_value("w"), "b"},
                                                {"t", "v", text_value("x"), "a"},
                                                {"t", "v", text_value("x"), "a"},
                                                {"t", "v", text_value("z"), "c"}}));
}

TEST(SecondaryWalkTest, VisitorErrorStopsTheWalk) {
  testing::TestDb db({testing::table("t", {testing::column("v", ColumnType::Text)}, {"v"})},
                     testing::fast_options());
  testing::put_text(db.db(), "t", "a", "x");
  testing::put_text(db.db(), "t", "b", "y");
  int calls = 0;
  std::optional<Error> err = testing::error_of([&] {
    visit_secondary_entries(*db.db().shared(),
                            [&](std::string_view, std::string_view, std::string_view, std::string_view) {
                              ++calls;
                              throw Error::corrupt("stop");
                            });
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->display(), "corrupt database: stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace logical_test
}  // namespace
}  // namespace vorlakdb::check::logical
