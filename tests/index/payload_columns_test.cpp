// Decoding some columns of a payload (`ColumnSelection`): the values a whole
// decode gives those columns, for payloads of every layout, into records
// reused from payload to payload, and the failures of a whole decode.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace payload_columns_test {

using db::ColumnSelection;
using db::Record;

std::vector<schema::Column> columns_named(std::initializer_list<const char*> names) {
  std::vector<schema::Column> columns;
  for (const char* name : names) {
    schema::Column c;
    c.name = name;
    columns.push_back(c);
  }
  return columns;
}

const std::vector<schema::Column> kSchema = columns_named({"a", "bb", "c", "d"});

// What a whole decode gives the `wanted` columns of `payload` (with "id"
// read as the record id).
Record expected_columns(std::string_view payload, const std::vector<std::string_view>& wanted,
                        std::string_view id) {
  const Record whole = db::decode_record(payload, nullptr);
  Record out;
  for (std::string_view name : wanted) {
    if (name == "id") {
      out.insert_or_assign("id", Value::text(std::string(id)));
      continue;
    }
    auto it = whole.find(name);
    out.insert_or_assign(std::string(name), it == whole.end() ? Value() : it->second);
  }
  return out;
}

// The error text of `fn`, or "no error".
template <typename Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(PayloadColumnsTest, WantedColumnsOfEveryLayoutReadAsAWholeDecodeReadsThem) {
  const Record full{{"a", Value::text("alpha")},
                    {"bb", Value::int64(-7)},
                    {"c", Value::text(std::string(40, 'c'))},
                    {"d", Value()}};
  const Record other{{"a", Value()}, {"bb", Value::int64(1LL << 40)}, {"c", Value::text("")}, {"d", Value::int64(3)}};
  // The schema's layout; an older one without c and d; the columns in
  // another order; one more column; a renamed column the reader does not
  // want; a renamed column it wants.
  const std::vector<std::vector<schema::Column>> layouts = {
      kSchema,
      columns_named({"a", "bb"}),
      columns_named({"d", "c", "a", "bb"}),
      columns_named({"a", "bb", "c", "d", "e"}),
      columns_named({"a", "bb", "cx", "d"}),
      columns_named({"a", "bx", "c", "d"}),
  };
  const std::vector<std::vector<std::string_view>> wanted_sets = {
      {}, {"a"}, {"bb", "d"}, {"d", "c", "bb", "a"}, {"id", "c"}, {"c", "id", "a"},
  };
  for (const std::vector<std::string_view>& wanted : wanted_sets) {
    const ColumnSelection selection(kSchema, wanted, true);
    EXPECT_EQ(selection.size(), wanted.size());
    Record reused;
    selection.prepare(reused);
    for (size_t layout = 0; layout < layouts.size(); ++layout) {
      for (const Record* record : {&full, &other, &full}) {
        const std::string payload = db::encode_record_ordered(layouts[layout], *record);
        const std::string id = "row" + std::to_string(layout);
        selection.decode(payload, nullptr, id, reused);
        EXPECT_EQ(reused, expected_columns(payload, wanted, id)) << "layout " << layout << " wants " << wanted.size();
      }
    }
  }
}

TEST(PayloadColumnsTest, DeclaredIdIsAColumnAndUnknownNamesAreLookedUp) {
  // A table declaring "id" reads it from the payload; a wanted name the
  // schema lacks is looked up in each payload.
  const std::vector<schema::Column> with_id = columns_named({"id", "a"});
  const Record record{{"id", Value::int64(5)}, {"a", Value::text("x")}, {"z", Value::text("extra")}};
  const std::string payload = db::encode_record_ordered(columns_named({"id", "a", "z"}), record);
  const std::vector<std::string_view> wanted = {"id", "z"};
  const ColumnSelection selection(with_id, wanted, false);
  Record out;
  selection.prepare(out);
  selection.decode(payload, nullptr, "ignored", out);
  EXPECT_EQ(out, (Record{{"id", Value::int64(5)}, {"z", Value::text("extra")}}));
}

TEST(PayloadColumnsTest, DamageFailsAsAWholeDecodeFails) {
  const Record record{{"a", Value::text("@@")}, {"bb", Value::int64(2)}, {"c", Value::text("##")}, {"d", Value()}};
  const std::string good = db::encode_record_ordered(kSchema, record);
  auto replaced = [&](std::string_view what, std::string_view with) {
    std::string out = good;
    out.replace(out.find(what), what.size(), with);
    return out;
  };
  std::vector<std::string> damaged;
  for (size_t cut = 0; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  damaged.push_back(good + "!");
  damaged.push_back(replaced("@@", "\xff\xfe"));  // text that is not UTF-8, in a wanted column
  std::string unknown_tag = good;
  unknown_tag[good.find("##") - 5] = static_cast<char>(0x7f);  // the tag of c's value
  damaged.push_back(unknown_tag);
  std::string more_columns = good;
  more_columns[0] = 5;
  damaged.push_back(more_columns);

  const std::vector<std::string_view> wanted = {"a", "d"};
  const ColumnSelection selection(kSchema, wanted, false);
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string& payload = damaged[i];
    const std::string whole = error_of([&] { db::decode_record(payload, nullptr); });
    ASSERT_NE(whole, "no error") << i;
    Record out;
    selection.prepare(out);
    EXPECT_EQ(error_of([&] { selection.decode(payload, nullptr, "r", out); }), whole) << i;
  }

  // The value of a column not wanted is measured, not decoded: text that
  // is not UTF-8 there goes unnoticed, while the wanted values are right.
  const std::string bad_unwanted = replaced("##", "\xff\xfe");
  Record out;
  selection.prepare(out);
  selection.decode(bad_unwanted, nullptr, "r", out);
  EXPECT_EQ(out, (Record{{"a", Value::text("@@")}, {"d", Value()}}));
}

}  // namespace payload_columns_test
}  // namespace
}  // namespace vorlakdb
