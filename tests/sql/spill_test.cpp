// Query spill files: frames written and read back, damaged frames refused
// (a damaged length before anything is allocated), private file creation
// and removal.
#include "sql/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonio/json.h"
#include "sql/budget.h"
#include "storage/value_codec.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace vorlakdb::testing {
namespace {
namespace spill_test {

namespace spill = sql::exec::spill;

// A frame is a 4-byte little-endian payload length followed by the payload: frame("ab") is 02 00
// 00 00 'a' 'b'.
std::string frame(std::string_view payload) {
  std::string out;
  util::put_le32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

platform::File open_for_write(const std::string& path) { return spill::create_spill_file(path); }

TEST(SpillFrameTest, RecordsAndJoinedRowsRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("rows.run");
  const db::Record a{{std::string(sql::exec::PHYSICAL_ROW_ID_COLUMN), Value::text("r1")},
                     {"n", Value::int64(-7)},
                     {"t", Value::text("héllo")},
                     {"z", Value::null()}};
  const db::Record empty;
  // Three slots with only the middle one present.
  sql::exec::JoinedRow joined{nullptr, std::make_shared<const db::Record>(a), nullptr};
  {
    platform::File f = open_for_write(path);
    EXPECT_EQ(spill::write_spill_record(f.fd(), empty), 8u);  // the 4-byte payload 0
    spill::write_spill_record(f.fd(), a);
    spill::write_spill_exec_row(f.fd(), joined);
    // A row of two absent slots. Its payload is the count 2 and two zero presence bytes, the six
    // bytes that next_frame returns below.
    spill::write_spill_exec_row(f.fd(), sql::exec::JoinedRow{nullptr, nullptr});
  }
  // Reads back in write order, each call consuming one frame.
  spill::SpillFrameReader reader(path);
  EXPECT_EQ(reader.next_record(), empty);
  EXPECT_EQ(reader.next_record(), a);
  std::optional<sql::exec::JoinedRow> back = reader.next_exec_row();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0], nullptr);
  ASSERT_NE((*back)[1], nullptr);
  EXPECT_EQ(*(*back)[1], a);
  EXPECT_EQ((*back)[2], nullptr);
  std::string payload;
  // next_frame returns the raw payload without decoding it.
  ASSERT_TRUE(reader.next_frame(payload));
  EXPECT_EQ(payload, std::string("\2\0\0\0\0\0", 6));
  // At the end of the file both readers report no more data rather than an error.
  EXPECT_FALSE(reader.next_frame(payload));
  EXPECT_FALSE(reader.next_record().has_value());
}

// Files whose bytes are given; the first read must fail with `expected`.
TEST(SpillFrameTest, DamagedFilesAreRefused) {
  // A column count of 1, then a name length of 5 with only "ab" after it.
  std::string one_col;
  util::put_le32(one_col, 1);
  util::put_le32(one_col, 5);  // a name of 5 bytes, but only 2 follow
  one_col += "ab";
  // One column whose one-byte name is 0xff.
  std::string bad_utf8;
  util::put_le32(bad_utf8, 1);
  util::put_le32(bad_utf8, 1);
  bad_utf8 += "\xff";
  bad_utf8 += std::string("\0", 1);  // a Null value
  // A count of zero columns, then a byte that no column accounts for.
  std::string trailing;
  util::put_le32(trailing, 0);
  trailing += "x";
  struct Case {
    const char* name;
    std::string bytes;
    bool joined;
    std::string expected;
  };
  // "payload past the end" keeps the 4-byte length and only 2 of its 4 payload bytes, so the file
  // ends mid-payload and the short read is an io error, not a corrupt-data one. The joined cases
  // are a slot count of 1 with no presence byte, and one absent slot followed by an extra byte.
  const std::vector<Case> cases = {
      {"cut in a length field", frame("") + std::string("\1\0", 2), false,
       "corrupt database: truncated query spill frame"},
      {"payload past the end", frame(std::string(4, '\0')).substr(0, 6), false,
       "io error: failed to fill whole buffer"},
      {"payload shorter than a column count", frame("ab"), false,
       "corrupt database: truncated query spill frame"},
      {"name past the payload", frame(one_col), false, "corrupt database: truncated query spill column"},
      {"name not utf8", frame(bad_utf8), false, "corrupt database: invalid utf8 in query spill column"},
      {"record with trailing bytes", frame(trailing), false,
       "corrupt database: query spill record has trailing bytes"},
      {"joined row without its slot", frame(std::string("\1\0\0\0", 4)), true,
       "corrupt database: truncated query spill row"},
      {"joined row with trailing bytes", frame(std::string("\1\0\0\0\0\0", 6)), true,
       "corrupt database: query spill row has trailing bytes"},
  };
  // Each case gets a fresh directory and reader, so only its first read is tested.
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("f.run"), c.bytes);
    spill::SpillFrameReader reader(dir.file("f.run"));
    std::optional<Error> e = error_of([&] {
      if (c.joined) {
        reader.next_exec_row();
      } else {
        reader.next_record();
      }
    });
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->display(), c.expected) << c.name;
  }
}

// Presence byte 2, not 1, followed by a record of zero columns: the slot must still be read as
// present.
TEST(SpillFrameTest, PresenceByteTwoReadsAsPresent) {
  std::string payload;
  util::put_le32(payload, 1);
  payload += '\2';
  util::put_le32(payload, 0);
  const sql::exec::JoinedRow row = spill::decode_spill_exec_row(payload);
  ASSERT_EQ(row.size(), 1u);
  ASSERT_NE(row[0], nullptr);
  EXPECT_TRUE(row[0]->empty());
}

// A length near 4 GiB in a small file is refused before the payload buffer
// is sized from it.
TEST(SpillFrameTest, DamagedLengthIsCheckedBeforeAllocating) {
  // Reads the first frame ("abcd"), then a length of 0xFFFFFFF0 with only four bytes after it. The
  // read fails as a short read, and the payload capacity stays below 1 MiB. A buffer sized from
  // the length would be near 4 GiB.
  TempDir dir;
  std::string bytes = frame("abcd");
  util::put_le32(bytes, 0xFFFFFFF0u);
  bytes += "tail";
  write_file(dir.file("f.run"), bytes);
  spill::SpillFrameReader reader(dir.file("f.run"));
  std::string payload;
  ASSERT_TRUE(reader.next_frame(payload));
  EXPECT_EQ(payload, "abcd");
  std::optional<Error> e = error_of([&] { reader.next_frame(payload); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  EXPECT_EQ(e->display(), "io error: failed to fill whole buffer");
  EXPECT_LT(payload.capacity(), size_t{1} << 20);
}

// Records of varied shapes: every kind of value, names and texts on both
// sides of a string's inline capacity, the hidden row-id column, none.
std::vector<db::Record> shaped_records() {
  // 40 characters, longer than a typical inline string buffer.
  const std::string long_text(40, 'x');
  const std::string long_name = "a_column_name_longer_than_inline";
  return {
      db::Record{},
      db::Record{{std::string(sql::exec::PHYSICAL_ROW_ID_COLUMN), Value::text("r1")},
                 {"k", Value::text("key")},
                 {"n", Value::int64(7)}},
      db::Record{{"k", Value::text(long_text)}, {long_name, Value::text("")}, {"z", Value::null()}},
      db::Record{{"b", Value::blob(std::string(20, '\0'))},
                 {"f", Value::float64(2.0)},
                 {"j", Value::json(jsonio::Json::object({{"a", jsonio::Json::array({jsonio::Json::uint(1)})}}))},
                 {"k", Value::timestamp(1700000000123456)},
                 {"v", Value::vector({1.0f, -0.5f, 3.25f})}},
      db::Record{{"d", Value::date(19000)}, {"k", Value::boolean(true)}, {"t", Value::time(3600000001)}},
      db::Record{{"k", Value::text("héllo wörld, a text past the inline buffer")}, {"n", Value::int64(-1)}},
  };
}

// Returns the named-record payload without a frame length.
std::string encoded(const db::Record& record) {
  std::string out;
  spill::encode_spill_record(record, out);
  return out;
}

// A named record is its column count, then per column the name's length,
// the name and the encoded value. Read in place, it tells what decoding it
// tells: each column's encoded value, the decoded record's estimate, and
// the record itself when decoded into one kept from record to record (of
// other columns).
TEST(SpillPayloadTest, InPlaceReadersAgreeWithDecoding) {
  db::Record reused;
  // The second round starts with `reused` holding the last shape's columns, so decoding the empty
  // record into it must drop them all.
  for (int round = 0; round < 2; ++round) {
    for (const db::Record& record : shaped_records()) {
      const std::string bytes = encoded(record);
      std::string expected_bytes;
      // Builds the expected layout by hand to pin the encoding byte for byte.
      util::put_le32(expected_bytes, static_cast<uint32_t>(record.size()));
      for (const auto& [name, value] : record) {
        util::put_le32(expected_bytes, static_cast<uint32_t>(name.size()));
        expected_bytes += name;
        value::encode_value(expected_bytes, value);
      }
      EXPECT_EQ(bytes, expected_bytes);
      size_t pos = 0;
      const db::Record decoded = spill::decode_spill_record(bytes, pos);
      // Each in-place reader starts at 0 and must leave `pos` at the payload's end. The estimate
      // read straight from the bytes must equal record_bytes of the decoded record.
      pos = 0;
      EXPECT_EQ(spill::spill_record_estimate(bytes, pos), sql::exec::record_bytes(decoded)) << bytes;
      EXPECT_EQ(pos, bytes.size());
      for (const auto& [name, value] : record) {
        std::string expected;
        value::encode_value(expected, value);
        pos = 0;
        // The lookup returns a view of the column's encoded value bytes, not a decoded Value. It
        // still consumes the whole record, whichever column is found.
        EXPECT_EQ(spill::spill_record_value(bytes, pos, name), std::optional<std::string_view>(expected)) << name;
        EXPECT_EQ(pos, bytes.size());
      }
      pos = 0;
      // A column the record lacks gives nullopt, not an error.
      EXPECT_EQ(spill::spill_record_value(bytes, pos, "absent"), std::nullopt);
      pos = 0;
      spill::decode_spill_record_into(bytes, pos, reused);
      EXPECT_EQ(reused, record);
      EXPECT_EQ(pos, bytes.size());
    }
  }
}

// Joined rows read in place: a column of any slot, and the row decoded into
// records kept from row to row while its slots come and go.
TEST(SpillPayloadTest, JoinedRowsReadInPlace) {
  const std::vector<db::Record> shapes = shaped_records();
  auto shared = [&](size_t i) { return std::make_shared<const db::Record>(shapes[i]); };
  const std::vector<sql::exec::JoinedRow> rows = {
      {shared(1), nullptr, shared(5)}, {nullptr, shared(2)}, {shared(5), shared(1), shared(3)}, {}, {shared(0)}};
  std::vector<db::Record> records;
  std::vector<const db::Record*> slots;
  for (const sql::exec::JoinedRow& row : rows) {
    std::string payload;
    // A joined-row payload is the slot count, then per slot a presence byte (1 or 0) and, when
    // present, the slot's named record.
    util::put_le32(payload, static_cast<uint32_t>(row.size()));
    for (const sql::exec::SlotRecord& slot : row) {
      payload.push_back(slot ? '\1' : '\0');
      if (slot) spill::encode_spill_record(*slot, payload);
    }
    // Slot indexes run to 3, past the end of the shorter rows. An index past the row, an absent
    // slot and a missing column each give nullopt.
    for (uint32_t s = 0; s < 4; ++s) {
      for (const char* column : {"k", "n", "absent"}) {
        std::optional<std::string> expected;
        if (s < row.size() && row[s] && row[s]->contains(column)) {
          expected.emplace();
          value::encode_value(*expected, row[s]->at(column));
        }
        const std::optional<std::string_view> got = spill::spill_row_value(payload, s, column);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << s << column;
      }
    }
    // `records` and `slots` carry over from the previous row. `slots` must come back sized to this
    // row, with null where a slot is absent.
    spill::decode_spill_exec_row_into(payload, records, slots);
    ASSERT_EQ(slots.size(), row.size());
    for (size_t s = 0; s < row.size(); ++s) {
      ASSERT_EQ(slots[s] == nullptr, row[s] == nullptr) << s;
      if (row[s]) {
        EXPECT_EQ(*slots[s], *row[s]) << s;
      }
    }
  }
}

// Damaged payloads fail the in-place readers with the errors of decoding.
TEST(SpillPayloadTest, DamagedPayloadsFailAsDecodingDoes) {
  std::string long_name;
  util::put_le32(long_name, 1);
  util::put_le32(long_name, 5);
  long_name += "ab";
  std::string bad_utf8;
  util::put_le32(bad_utf8, 1);
  util::put_le32(bad_utf8, 1);
  bad_utf8 += "\xff";
  bad_utf8 += std::string("\0", 1);
  // The encoded record with its last byte replaced by 0xff.
  std::string bad_text = encoded(db::Record{{"k", Value::text("abc")}});
  bad_text.back() = '\xff';
  // The encoded record missing its last byte.
  std::string cut_value = encoded(db::Record{{"k", Value::text("abc")}});
  cut_value.pop_back();
  for (const std::string& bytes : {std::string("ab"), long_name, bad_utf8, bad_text, cut_value}) {
    size_t pos = 0;
    const std::optional<Error> expected = error_of([&] { spill::decode_spill_record(bytes, pos); });
    ASSERT_TRUE(expected.has_value());
    // `reused` already holds a column, so a failure after partial work in the reused record is
    // also checked.
    db::Record reused{{"k", Value::text("kept from an earlier record")}};
    pos = 0;
    const std::optional<Error> into = error_of([&] { spill::decode_spill_record_into(bytes, pos, reused); });
    ASSERT_TRUE(into.has_value());
    EXPECT_EQ(into->display(), expected->display());
    std::string row;
    // Wraps the damaged record as the only, present slot of a joined row: count 1, presence byte
    // 1.
    util::put_le32(row, 1);
    row += '\1';
    row += bytes;
    std::vector<db::Record> records;
    std::vector<const db::Record*> slots;
    const std::optional<Error> in_row = error_of([&] { spill::decode_spill_exec_row_into(row, records, slots); });
    ASSERT_TRUE(in_row.has_value());
    EXPECT_EQ(in_row->display(), expected->display());
  }
}

// Frames read as views give the payloads `next_frame` gives, whether a
// frame lies whole in the read buffer or runs past it, through buffers
// smaller and larger than the frames; a damaged length fails the same way.
TEST(SpillFrameTest, FramesViewedInPlace) {
  TempDir dir;
  std::vector<std::string> payloads;
  std::string bytes;
  // Payload sizes include empties and a 300-byte one larger than any small buffer below. The
  // letters shift with `n`, so neighbouring payloads differ. The file is 362 payload bytes plus
  // ten 4-byte lengths, 402 bytes.
  for (size_t n : {0, 1, 3, 4, 7, 40, 5, 0, 300, 2}) {
    std::string payload;
    for (size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>('a' + (i + n) % 26));
    bytes += frame(payload);
    payloads.push_back(std::move(payload));
  }
  write_file(dir.file("f.run"), bytes);
  // A 1-byte buffer splits even a length field. 6 and 9 split frames at varied offsets, and 4096
  // holds the whole file.
  for (size_t buffer : {size_t{1}, size_t{6}, size_t{9}, size_t{64}, size_t{4096}}) {
    spill::SpillFrameReader reader(dir.file("f.run"), buffer);
    std::vector<std::string> got;
    while (std::optional<std::string_view> view = reader.next_frame_view()) got.emplace_back(*view);
    EXPECT_EQ(got, payloads) << buffer;
  }
  // A good frame, then a length of 9 with only the 5 bytes "short" after it.
  std::string damaged = frame("abcd");
  util::put_le32(damaged, 9);
  damaged += "short";
  write_file(dir.file("d.run"), damaged);
  // A 4-byte buffer holds exactly one length field, so the payload always runs past it.
  for (size_t buffer : {size_t{4}, size_t{4096}}) {
    spill::SpillFrameReader reader(dir.file("d.run"), buffer);
    ASSERT_EQ(reader.next_frame_view(), std::optional<std::string_view>("abcd"));
    std::optional<Error> e = error_of([&] { reader.next_frame_view(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), "io error: failed to fill whole buffer");
  }
}

// The spill directory is private: made 0700, and an existing name is taken
// only when it is a real directory of this user's, so that nobody else can
// choose where spill files go or swap them under a query.
TEST(SpillFilesTest, SpillDirectoryIsPrivate) {
  TempDir dir;
  const std::string made = dir.file("made");
  spill::create_spill_directory(made);
  struct stat st;
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  // lstat checks the path itself, so a link could not pass as the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  const std::string file = dir.file("file");
  ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  // Existing directories of this user's, by mode: only those nobody else
  // may write into are taken.
  struct Existing {
    mode_t mode;
    bool taken;
  };
  // The accepted modes have no group or other write bit. The refused ones each have one: 0702 has
  // only other-write, and 01777 also has the sticky bit.
  for (const Existing& c : {Existing{0700, true}, Existing{0755, true}, Existing{0500, true},
                            Existing{0777, false}, Existing{0770, false}, Existing{0702, false},
                            Existing{01777, false}}) {
    const std::string existing = dir.file("existing");
    // chmod after mkdir sets the exact mode whatever the umask is. rmdir at the end lets the next
    // case create the same name.
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(existing.c_str(), c.mode), 0);
    std::optional<Error> e = error_of([&] { spill::create_spill_directory(existing); });
    EXPECT_EQ(e.has_value(), !c.taken) << std::oct << c.mode;
    if (e) {
      EXPECT_EQ(e->display(), "io error: query spill directory " + existing + " is writable by group or others");
    }
    ASSERT_EQ(::rmdir(existing.c_str()), 0);
  }
  struct Refused {
    std::string path;
    std::string text;
  };
  // The link is refused even though its target is a private directory. A regular file fails with
  // the OS's not-a-directory error.
  for (const Refused& c : {Refused{link, "io error: query spill directory " + link + " is a symbolic link"},
                           Refused{file, "io error: Not a directory (os error 20)"}}) {
    std::optional<Error> e = error_of([&] { spill::create_spill_directory(c.path); });
    ASSERT_TRUE(e.has_value()) << c.path;
    EXPECT_EQ(e->kind(), ErrorKind::Io) << c.path;
    EXPECT_EQ(e->display(), c.text);
  }

  // chown to another owner needs root, so the ownership check runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  const std::string foreign = dir.file("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  std::optional<Error> e = error_of([&] { spill::create_spill_directory(foreign); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: query spill directory " + foreign + " belongs to another user");
}

TEST(SpillFilesTest, PrivateExclusiveFilesRemovedOnDrop) {
  TempDir dir;
  // The nested path checks that missing parent directories are made too.
  const std::string spill_dir = dir.file("a/b/spill");
  spill::create_spill_directory(spill_dir);
  spill::create_spill_directory(spill_dir);  // an existing directory is accepted
  // With the umask at 0, the 0600 mode checked below must come from create_spill_file itself, not
  // from the process mask. The old mask is restored after creation.
  const mode_t old_mask = ::umask(0);
  std::string first = spill::spill_file_path(spill_dir, "query-");
  std::string second = spill::spill_file_path(spill_dir, "query-");
  EXPECT_NE(first, second);
  // The directory, a slash, the 6-character prefix "query-", 26 characters that made the two names
  // differ, and a 4-character suffix.
  EXPECT_EQ(first.size(), spill_dir.size() + 1 + 6 + 26 + 4);
  {
    // The files are removed when `files` leaves the scope, including the never-created path, which
    // must not make the cleanup throw. The empty listing at the end shows both created files went
    // with it.
    spill::SpillFiles files;
    files.add(dir.file("never-created.run"));
    files.add(first);
    files.add(second);
    spill::create_spill_file(first);
    spill::create_spill_file(second);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Never through an existing name, nor through a planted link.
    std::optional<Error> e = error_of([&] { spill::create_spill_file(first); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->io_error().code(), EEXIST);
    const std::string target = dir.file("target");
    const std::string link = spill_dir + "/link.run";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The link's target does not exist; following the link would create it.
    EXPECT_TRUE(error_of([&] { spill::create_spill_file(link); }).has_value());
    EXPECT_FALSE(file_exists(target));
    ::unlink(link.c_str());
  }
  EXPECT_TRUE(list_dir(spill_dir).empty());
}

TEST(SpillFilesTest, WriteFaultIsAnIoError) {
  TempDir dir;
  FaultGuard guard;
  platform::File f = spill::create_spill_file(dir.file("f.run"));
  platform::FaultInjector::fail_nth(platform::Op::Write, 2, ENOSPC);  // the payload write
  std::optional<Error> e = error_of([&] { spill::write_spill_record(f.fd(), db::Record{{"a", Value::int64(1)}}); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  EXPECT_EQ(e->io_error().code(), ENOSPC);
}

// An explicit spill_directory is used as given. Unset, the default path ends in the 21-character
// "/vorlakdb-query-spill".
TEST(SpillFilesTest, DefaultDirectory) {
  memory::MemoryOptions m;
  m.spill_directory = "/some/where";
  EXPECT_EQ(spill::spill_directory(m), "/some/where");
  m.spill_directory.reset();
  const std::string d = spill::spill_directory(m);
  EXPECT_EQ(d.substr(d.size() - 21), "/vorlakdb-query-spill");
}

}  // namespace spill_test
}  // namespace
}  // namespace vorlakdb::testing
