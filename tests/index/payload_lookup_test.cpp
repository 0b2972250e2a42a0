// Name lookups of records and payloads with names that look alike to a quick
// comparison: equal lengths, equal first and last bytes, one inner byte apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/payload.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace payload_lookup_test {

using db::Record;

std::vector<std::string> look_alike_names() {
  std::vector<std::string> names = {""};
  for (size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u}) {
    for (size_t at = 0; at < len; at += (len > 4 ? len / 3 : 1)) {
      for (char c : {'a', 'b'}) {
        std::string name(len, 'm');
        name[at] = c;
        names.push_back(name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string entry(std::string_view name, const Value& v) {
  std::string out;
  util::put_le16(out, static_cast<uint16_t>(name.size()));
  out.append(name);
  value::encode_value(out, v);
  return out;
}

TEST(PayloadLookupTest, FindTellsLookAlikeNamesApart) {
  // Every other name of a window is present, its neighbours absent: small
  // windows are scanned, the whole list searched.
  const std::vector<std::string> names = look_alike_names();
  for (size_t window : {size_t{16}, size_t{32}, names.size()}) {
    for (size_t start = 0; start < names.size(); start += window) {
      const size_t end = std::min(names.size(), start + window);
      Record r;
      for (size_t i = start; i < end; i += 2) r[names[i]] = Value::int64(static_cast<int64_t>(i));
      for (size_t i = start; i < end; ++i) {
        const auto it = r.find(names[i]);
        if ((i - start) % 2 == 0) {
          ASSERT_NE(it, r.end()) << window << " '" << names[i] << "'";
          EXPECT_EQ(it->first, names[i]);
        } else {
          EXPECT_EQ(it, r.end()) << window << " '" << names[i] << "'";
        }
      }
    }
  }
}

TEST(PayloadLookupTest, EncodingMatchesEveryColumnToItsOwnValue) {
  // Records small enough to be matched at once and larger ones, with columns
  // the record lacks and entries that are no column.
  const std::vector<std::string> names = look_alike_names();
  ASSERT_GT(names.size(), 40u);
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 10u, 32u, 33u, 40u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> shuffled = names;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      std::vector<schema::Column> columns;
      for (size_t i = 0; i < n; ++i) {
        schema::Column c;
        c.name = shuffled[i];
        columns.push_back(c);
      }
      Record record;
      for (size_t i = 0; i < shuffled.size() && record.size() < n; ++i) {
        if (rng() % 4 != 0) record[shuffled[i]] = Value::text("v" + shuffled[i]);
      }
      std::string expected;
      util::put_le16(expected, static_cast<uint16_t>(n));
      for (const schema::Column& c : columns) {
        const auto it = record.find(c.name);
        expected += entry(c.name, it == record.end() ? Value::null() : it->second);
      }
      std::string out;
      db::encode_record_ordered_into(out, columns, record, nullptr);
      ASSERT_EQ(out, expected) << n << " columns, round " << round;
      ASSERT_EQ(db::encode_record_ordered(columns, record), expected);

      // Decoding gives back every column in name order, whatever the stored
      // order, already ascending or not.
      Record want;
      for (const schema::Column& c : columns) {
        const auto it = record.find(c.name);
        want[c.name] = it == record.end() ? Value::null() : it->second;
      }
      ASSERT_EQ(db::decode_record(expected, nullptr), want);
      std::vector<schema::Column> sorted = columns;
      std::sort(sorted.begin(), sorted.end(),
                [](const schema::Column& a, const schema::Column& b) { return a.name < b.name; });
      ASSERT_EQ(db::decode_record(db::encode_record_ordered(sorted, record), nullptr), want);
    }
  }
}

TEST(PayloadLookupTest, LookAlikeDuplicatesAreTold) {
  // Two equal names among look-alikes fail; look-alikes alone do not.
  const std::vector<std::string> names = look_alike_names();
  for (size_t dup = 0; dup < names.size(); ++dup) {
    std::string payload;
    util::put_le16(payload, static_cast<uint16_t>(names.size() + 1));
    for (const std::string& name : names) payload += entry(name, Value::int64(1));
    payload += entry(names[dup], Value::int64(2));
    try {
      db::decode_record(payload, nullptr);
      ADD_FAILURE() << "no error for '" << names[dup] << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "duplicate column '" + names[dup] + "' in record payload");
    }
  }
}

}  // namespace payload_lookup_test
}  // namespace
}  // namespace vorlakdb
