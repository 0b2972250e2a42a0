/*
 * Tests the manifest codec and the two-copy publication of manifests in a directory. encode writes
 * a header (magic, CRC of the body, body length) and then a pretty-printed JSON body, and decode
 * checks these in a fixed order before it validates the contents. publish, refresh_previous and
 * heal write "manifest" and "manifest.prev". load reads the primary copy and falls back to the
 * second copy. The directory tests use FaultInjector to fail chosen file-system calls by their
 * position, then check which copy holds which manifest and whether publish threw the error or
 * returned it in its outcome.
 */
#include "storage/manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "schema/schema.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::manifest {
namespace {
namespace manifest_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

using testing::error_of;

// A table with an identity column and a unique index on it, plus a table with no columns, so that
// catalog validation has something to check and something to accept.
schema::Catalog sample_catalog() {
  schema::Column n;
  n.name = "n";
  n.type = ColumnType::Int64;
  n.nullable = false;
  n.identity = true;
  schema::Column note;
  note.name = "note";
  note.type = ColumnType::Text;
  note.max_length = 20;
  schema::TableSchema orders;
  orders.name = "orders";
  orders.columns = {n, note};
  orders.indexes = {{"n", true}};
  schema::TableSchema empty;
  empty.name = "empty";
  schema::Catalog catalog;
  catalog.tables = {orders, empty};
  return catalog;
}

// Every member set, identity marks whose byte order differs from a
// case-insensitive one, and a catalog.
Manifest sample_manifest(uint64_t committed = 42) {
  Manifest m;
  m.committed_version = committed;
  // 1 << 40 is 1099511627776, which checks that lengths above 32 bits are written as plain JSON
  // integers.
  m.segments = {{1, 100}, {7, uint64_t{1} << 40}};
  m.wal_id = 3;
  m.required_wal_id = 5;
  // In byte order these keys sort "Z", "a", "b" and then the two-byte key, whose first byte is
  // above 0x7F. A case-insensitive order would put "Z" last. The mark 1 << 62 is
  // 4611686018427387904.
  m.identity_high_water = {{"b", 7}, {"Z", 1}, {"\xC3\xA9", int64_t{1} << 62}, {"a", 0}};
  m.catalog = sample_catalog();
  return m;
}

// Drops the fixed-size header and leaves only the JSON text.
std::string body_of(const std::string& framed) { return framed.substr(kFrameHeaderSize); }

// Frames a body with a correct CRC and length, so that only the JSON is wrong.
std::string framed(std::string_view body) { return frame(kMagic, body); }

// Replaces only the first occurrence. A missing pattern fails the test instead of passing the text
// through unchanged.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------
// Encoding

TEST(ManifestCodecTest, EncodesTheFrameAndThePrettyBody) {
  Manifest m = sample_manifest();
  // Without a catalog the body has no "catalog" member, so the expected text below stays short.
  m.catalog.reset();
  const std::string bytes = m.encode();
  const std::string expected_body =
      "{\n"
      "  \"format_version\": 2,\n"
      "  \"committed_version\": 42,\n"
      "  \"segments\": [\n"
      "    {\n"
      "      \"id\": 1,\n"
      "      \"len\": 100\n"
      "    },\n"
      "    {\n"
      "      \"id\": 7,\n"
      "      \"len\": 1099511627776\n"
      "    }\n"
      "  ],\n"
      "  \"wal_id\": 3,\n"
      "  \"required_wal_id\": 5,\n"
      "  \"identity_high_water\": {\n"
      "    \"Z\": 1,\n"
      "    \"a\": 0,\n"
      "    \"b\": 7,\n"
      "    \"\xC3\xA9\": 4611686018427387904\n"
      "  }\n"
      "}";
  // The marks come out in byte order ("Z" before "a"), whatever order the map was filled in.
  ASSERT_EQ(body_of(bytes), expected_body);
  EXPECT_EQ(bytes.substr(0, 8), "VRLKMANI");
  // The CRC covers the body alone, and the length field counts body bytes only.
  EXPECT_EQ(util::load_le32(bytes.data() + 8), util::crc32(expected_body));
  EXPECT_EQ(util::load_le32(bytes.data() + 12), expected_body.size());

  // A default manifest still writes format_version 2 and every required member, with zeros, [] and
  // {}.
  Manifest empty;
  EXPECT_EQ(body_of(empty.encode()),
            "{\n  \"format_version\": 2,\n  \"committed_version\": 0,\n  \"segments\": [],\n  \"wal_id\": 0,\n"
            "  \"required_wal_id\": 0,\n  \"identity_high_water\": {}\n}");
}

// Decoding and encoding again must give back the identical bytes, so the encoding is a fixed
// function of the manifest's value.
TEST(ManifestCodecTest, RoundTripsByteForByte) {
  Manifest with_catalog = sample_manifest();
  Manifest without_catalog = sample_manifest();
  without_catalog.catalog.reset();
  // Covers a catalog, no catalog, and an all-default manifest.
  for (const Manifest& m : {with_catalog, without_catalog, Manifest{}}) {
    const std::string bytes = m.encode();
    Manifest decoded = Manifest::decode(bytes);
    EXPECT_EQ(decoded, m);
    EXPECT_EQ(decoded.encode(), bytes);
  }
  // The catalog is nested as an object with its own format_version, at the body's top indentation
  // level.
  EXPECT_NE(body_of(with_catalog.encode()).find("\n  \"catalog\": {\n    \"format_version\": 2,"),
            std::string::npos);
  EXPECT_EQ(body_of(without_catalog.encode()).find("catalog"), std::string::npos);
}

// Reordered members and unknown ones (even nested) are accepted. required_wal_id,
// identity_high_water and catalog fall back to defaults when absent. wal_id is required, as the
// "missing wal_id" damage case shows.
TEST(ManifestCodecTest, ReaderAppliesDefaultsAndIgnoresUnknownMembers) {
  // Members in another order, unknown ones, the optional ones missing.
  Manifest m = Manifest::decode(framed(
      R"({"wal_id": 4, "future": {"x": [1, 2]}, "segments": [{"len": 9, "extra": null, "id": 2}],)"
      R"( "committed_version": 11, "format_version": 2})"));
  EXPECT_EQ(m.format_version, 2u);
  EXPECT_EQ(m.committed_version, 11u);
  EXPECT_EQ(m.segments, (std::vector<SegmentMeta>{{2, 9}}));
  EXPECT_EQ(m.wal_id, 4u);
  EXPECT_EQ(m.required_wal_id, 0u);
  EXPECT_TRUE(m.identity_high_water.empty());
  EXPECT_FALSE(m.catalog.has_value());
}

// ---------------------------------------------------------------------------
// Damage

struct DamageCase {
  const char* label;
  std::string bytes;
  std::string text;  // exact error text, or a prefix when `prefix_only`
  bool prefix_only = false;
};

// The cases show the order of the checks: magic, then length, then CRC, then JSON parsing, then
// format_version, then catalog validation, then negative marks. Every failure is
// ErrorKind::Corrupt.
TEST(ManifestCodecTest, DamagedBytesGiveTheirErrorsInOrder) {
  const std::string good = sample_manifest().encode();
  const std::string body = body_of(good);

  std::string flipped_body = good;
  // Only the body changes, so the header's CRC no longer matches.
  flipped_body[kFrameHeaderSize + 10] ^= 0x01;
  std::string flipped_magic = good;
  // XOR with 0x20 toggles the letter case of one magic byte, so the magic is one bit off.
  flipped_magic[3] ^= 0x20;
  std::string long_length = good;
  // Claims one byte more than is present. Decode must report a truncated body before it computes
  // any CRC.
  util::store_le32(long_length.data() + 12, static_cast<uint32_t>(body.size() + 1));

  schema::Catalog broken = sample_catalog();
  // The identity column keeps its flag but loses its unique index, which catalog validation
  // refuses.
  broken.tables[0].indexes.clear();  // identity without its unique index
  Manifest with_broken_catalog = sample_manifest();
  with_broken_catalog.catalog = broken;
  Manifest negative = sample_manifest();
  negative.identity_high_water["a"] = -1;
  Manifest negative_and_broken = negative;
  negative_and_broken.catalog = broken;

  const std::string json_prefix = "manifest: invalid json: ";
  // The 15-byte and empty inputs report bad magic, not truncation. A correct frame under another
  // magic is refused even though its CRC matches.
  const DamageCase cases[] = {
      {"15 bytes", good.substr(0, 15), "manifest: bad magic"},
      {"empty", "", "manifest: bad magic"},
      {"wrong magic", flipped_magic, "manifest: bad magic"},
      {"run manifest magic", frame("VRLKRUN1", body), "manifest: bad magic"},
      {"one byte short", good.substr(0, good.size() - 1), "manifest: truncated body"},
      {"length past the end", long_length, "manifest: truncated body"},
      {"flipped body byte", flipped_body, "manifest: crc mismatch"},
      {"empty body", framed(""), json_prefix + "EOF while parsing a value at line 1 column 0"},
      {"duplicate member", framed(replace_once(body, "\"wal_id\": 3,", "\"wal_id\": 3,\n  \"wal_id\": 3,")),
       json_prefix + "duplicate field `wal_id`", true},
      {"trailing text", framed(body + " x"), json_prefix, true},
      {"missing wal_id", framed(replace_once(body, "\"wal_id\": 3,", "")), json_prefix + "missing field `wal_id`"},
      {"wal_id beyond u32", framed(replace_once(body, "\"wal_id\": 3,", "\"wal_id\": 4294967296,")), json_prefix,
       true},
      {"segment id as text", framed(replace_once(body, "\"id\": 1,", "\"id\": \"1\",")), json_prefix, true},
      {"mark as float", framed(replace_once(body, "\"a\": 0", "\"a\": 0.5")), json_prefix, true},
      {"mark beyond i64", framed(replace_once(body, "\"a\": 0", "\"a\": 9223372036854775808")), json_prefix, true},
      {"catalog null", framed(replace_once(body, "\"catalog\": {", "\"catalog\": null, \"x\": {")),
       json_prefix + "invalid type: null, expected a catalog object for `catalog`"},
      // The format is checked only after the JSON was read.
      {"format 1", framed(replace_once(body, "\"format_version\": 2,", "\"format_version\": 1,")),
       "unsupported format_version 1 (expected 2)"},
      {"format 1 and missing wal_id",
       framed(replace_once(replace_once(body, "\"format_version\": 2,", "\"format_version\": 1,"), "\"wal_id\": 3,",
                           "")),
       json_prefix + "missing field `wal_id`"},
      {"invalid catalog", with_broken_catalog.encode(), "identity orders.n is missing its unique index"},
      {"negative mark", negative.encode(), "manifest contains a negative identity high-water mark"},
      {"negative mark after catalog", negative_and_broken.encode(), "identity orders.n is missing its unique index"},
  };
  // Every case must throw. prefix_only cases check only the start of the text, because the
  // parser's detail (line, column) varies with the input.
  for (const DamageCase& c : cases) {
    std::optional<Error> error = error_of([&] { Manifest::decode(c.bytes); });
    ASSERT_TRUE(error.has_value()) << c.label;
    EXPECT_EQ(error->kind(), ErrorKind::Corrupt) << c.label;
    if (c.prefix_only) {
      // rfind(text, 0) == 0 is a starts-with test. The next check then requires some detail after
      // the prefix.
      EXPECT_EQ(error->text().rfind(c.text, 0), 0u) << c.label << ": " << error->text();
      EXPECT_GT(error->text().size(), c.text.size()) << c.label;
    } else {
      EXPECT_EQ(error->text(), c.text) << c.label;
    }
  }
}

// Decode reads exactly the body length the header gives, so bytes after it are never parsed.
TEST(ManifestCodecTest, BytesAfterTheBodyAreIgnored) {
  const Manifest m = sample_manifest();
  EXPECT_EQ(Manifest::decode(m.encode() + "trailing garbage\0\xff"), m);
}

// ---------------------------------------------------------------------------
// Publication and loading

class ManifestDirTest : public ::testing::Test {
 protected:
  // All files live in this test's own temporary directory.
  std::string path(std::string_view name) const { return dir_.file(name); }
  std::string read(std::string_view name) const { return testing::read_file(path(name)); }
  bool exists(std::string_view name) const { return testing::file_exists(path(name)); }

  // Expects both copies to hold exactly `m`.
  void expect_both(const Manifest& m) {
    // Both copies must match encode() byte for byte, not just decode to an equal manifest.
    EXPECT_EQ(read(kManifestFile), m.encode());
    EXPECT_EQ(read(kPreviousFile), m.encode());
  }

  TempDir dir_;
  FaultGuard guard_;
};

// After the first publish the directory holds exactly the two copies, with no temporary file left.
TEST_F(ManifestDirTest, FirstPublicationWritesBothCopies) {
  const Manifest m = sample_manifest();
  durable::PublishOutcome outcome = m.publish(dir_.path());
  EXPECT_TRUE(outcome.ok());
  expect_both(m);
  EXPECT_EQ(testing::list_dir(dir_.path()), (std::vector<std::string>{"manifest", "manifest.prev"}));

  LoadedManifest loaded = Manifest::load(dir_.path());
  EXPECT_EQ(loaded.manifest, m);
  // The primary copy was valid, so load did not fall back.
  EXPECT_FALSE(loaded.from_previous);
  EXPECT_EQ(Manifest::previous(dir_.path()), m);

  const Manifest next = sample_manifest(43);
  EXPECT_TRUE(next.publish(dir_.path()).ok());
  expect_both(next);
}

// A failed directory sync after the rename does not throw. The new manifest is already in place,
// and the error comes back in post_rename_error.
TEST_F(ManifestDirTest, FailedDirectorySyncAfterRenameIsCarriedByTheOutcome) {
  const Manifest old_manifest = sample_manifest(1);
  const Manifest new_manifest = sample_manifest(2);
  // The fault is armed only after this setup publish, so the old manifest is written without
  // interference.
  old_manifest.publish(dir_.path());

  // Syncs: "manifest.tmp", then the directory after the rename.
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  durable::PublishOutcome outcome = new_manifest.publish(dir_.path());
  ASSERT_TRUE(outcome.post_rename_error.has_value());
  EXPECT_EQ(outcome.post_rename_error->code(), EIO);
  EXPECT_EQ(read(kManifestFile), new_manifest.encode());
  // publish stops before refreshing the second copy, which keeps the old manifest.
  EXPECT_EQ(read(kPreviousFile), old_manifest.encode()) << "the second copy is not refreshed";
}

// Failing the rename that installs the new manifest throws the IO error and puts the old file back
// under "manifest".
TEST_F(ManifestDirTest, FailedFinalRenameRestoresThePreviousManifest) {
  const Manifest old_manifest = sample_manifest(1);
  old_manifest.publish(dir_.path());
  // Rename 1 moves "manifest" aside, rename 2 would put the new one in.
  FaultInjector::fail_nth(Op::Rename, 2, EXDEV);
  std::optional<Error> error = error_of([&] { sample_manifest(2).publish(dir_.path()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  EXPECT_EQ(error->io_error().code(), EXDEV);
  EXPECT_EQ(read(kManifestFile), old_manifest.encode());
  LoadedManifest loaded = Manifest::load(dir_.path());
  EXPECT_EQ(loaded.manifest, old_manifest);
  // Restored to the primary name, the old manifest loads without falling back.
  EXPECT_FALSE(loaded.from_previous);
}

// Stops one kind of file-system call at every position in turn, either once
// or for good (what a crash at that point leaves behind), and checks that a
// valid manifest is always on disk: the old one when publish failed, the new
// one when it returned.
TEST_F(ManifestDirTest, EveryInterruptedPublicationLeavesAValidManifest) {
  const Op ops[] = {Op::Open, Op::Write, Op::Fsync, Op::Rename, Op::Stat, Op::Read, Op::Fstat};
  const Manifest old_manifest = sample_manifest(1);
  const Manifest new_manifest = sample_manifest(2);
  // Counts positions where the injected fault was reached, so the final check proves that faults
  // actually landed.
  int faults_hit = 0;
  for (bool sticky : {false, true}) {
    for (Op op : ops) {
      // n walks the call positions of op one by one until publish no longer makes an nth call.
      for (uint64_t n = 1;; ++n) {
        TempDir dir;
        // Each position starts from a fresh directory and a clean injector, so the old manifest is
        // always published intact.
        FaultInjector::reset();
        old_manifest.publish(dir.path());
        if (sticky) {
          FaultInjector::fail_from(op, n, EIO);
        } else {
          FaultInjector::fail_nth(op, n, EIO);
        }
        std::optional<durable::PublishOutcome> outcome;
        std::optional<Error> error = error_of([&] { outcome = new_manifest.publish(dir.path()); });
        // Read before the reset that follows: whether publish made at least n calls of op, and so
        // met the fault.
        const bool reached = FaultInjector::calls(op) >= n;
        FaultInjector::reset();
        const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n) +
                                  (sticky ? " and later" : " only");

        std::optional<LoadedManifest> loaded;
        std::optional<Error> load_error = error_of([&] { loaded = Manifest::load(dir.path()); });
        // Whether publish threw, returned or was cut off, some copy must still load.
        ASSERT_FALSE(load_error.has_value()) << label << ": " << load_error->display();
        if (error.has_value()) {
          EXPECT_EQ(error->kind(), ErrorKind::Io) << label;
          // A thrown error means the old manifest must still be what load returns.
          EXPECT_EQ(loaded->manifest, old_manifest) << label;
        } else {
          EXPECT_EQ(testing::read_file(dir.file(kManifestFile)), new_manifest.encode()) << label;
          EXPECT_EQ(loaded->manifest, new_manifest) << label;
          // Only a clean outcome promises a refreshed second copy. With a post-rename error it may
          // still hold the old manifest.
          if (outcome->ok()) {
            EXPECT_EQ(testing::read_file(dir.file(kPreviousFile)), new_manifest.encode()) << label;
          }
        }
        // The nth call never happened, so every position for this op and mode has been tried.
        if (!reached) break;
        ++faults_hit;
        // Stops a runaway loop if publish kept making calls of op.
        ASSERT_LT(n, 50u) << label;
      }
    }
  }
  // Seven ops, each one-shot and sticky, must together reach well over twenty positions.
  EXPECT_GT(faults_hit, 20);
}

// fail_from lets the first rename (moving "manifest" aside) succeed and fails every later one.
// This is the state a crash right after the move leaves.
TEST_F(ManifestDirTest, CrashAfterMovingTheManifestAsideFallsBackToTheSecondCopy) {
  const Manifest old_manifest = sample_manifest(1);
  old_manifest.publish(dir_.path());
  // The move aside succeeds; the new manifest and the repair never land.
  FaultInjector::fail_from(Op::Rename, 2, EIO);
  EXPECT_TRUE(error_of([&] { sample_manifest(2).publish(dir_.path()); }).has_value());
  FaultInjector::reset();
  // The primary name is empty, so load must take the second copy.
  EXPECT_FALSE(exists(kManifestFile));
  LoadedManifest loaded = Manifest::load(dir_.path());
  EXPECT_TRUE(loaded.from_previous);
  EXPECT_EQ(loaded.manifest, old_manifest);
}

// Starts with a garbage primary and a valid second copy, then fails renames from the first, second
// and third onward.
TEST_F(ManifestDirTest, DamagedManifestNeverReplacesAValidSecondCopy) {
  const Manifest good = sample_manifest(1);
  good.publish(dir_.path());
  testing::write_file(path(kManifestFile), "not a manifest at all");
  for (uint64_t n = 1; n <= 3; ++n) {
    FaultInjector::reset();
    FaultInjector::fail_from(Op::Rename, n, EIO);
    std::optional<Error> error = error_of([&] { sample_manifest(2).publish(dir_.path()); });
    FaultInjector::reset();
    std::optional<LoadedManifest> loaded;
    std::optional<Error> load_error = error_of([&] { loaded = Manifest::load(dir_.path()); });
    ASSERT_FALSE(load_error.has_value()) << "rename " << n << ": " << load_error->display();
    // The loaded manifest is the old one when publish threw and the new one when it returned. The
    // garbage never reaches the second copy.
    EXPECT_EQ(loaded->manifest, error.has_value() ? good : sample_manifest(2)) << n;
    // Put the damaged state back for the next round.
    good.refresh_previous(dir_.path());
    testing::write_file(path(kManifestFile), "not a manifest at all");
  }
}

// refresh_previous never throws for these failures. Each comes back in post_rename_error, and
// "manifest.prev" keeps the old manifest.
TEST_F(ManifestDirTest, RefreshPreviousCarriesEveryFailure) {
  const Manifest old_manifest = sample_manifest(1);
  const Manifest new_manifest = sample_manifest(2);
  old_manifest.publish(dir_.path());
  struct Case {
    Op op;
    bool replaced;  // whether "manifest.prev" holds the new manifest afterwards
  };
  // All four cases have replaced false: a failure at any of these points leaves the old copy in
  // place.
  for (Case c : {Case{Op::Open, false}, Case{Op::Write, false}, Case{Op::Fsync, false}, Case{Op::Rename, false}}) {
    FaultInjector::reset();
    FaultInjector::fail_nth(c.op, 1, ENOSPC);
    durable::PublishOutcome outcome = new_manifest.refresh_previous(dir_.path());
    FaultInjector::reset();
    ASSERT_TRUE(outcome.post_rename_error.has_value()) << static_cast<int>(c.op);
    EXPECT_EQ(outcome.post_rename_error->code(), ENOSPC);
    // The primary is never touched by refresh_previous.
    EXPECT_EQ(read(kPreviousFile), (c.replaced ? new_manifest : old_manifest).encode());
  }
  // The directory sync is the second sync: the copy is in place, the error
  // still reported.
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  durable::PublishOutcome outcome = new_manifest.refresh_previous(dir_.path());
  FaultInjector::reset();
  ASSERT_TRUE(outcome.post_rename_error.has_value());
  EXPECT_EQ(read(kPreviousFile), new_manifest.encode());
  EXPECT_EQ(read(kManifestFile), old_manifest.encode());
}

// heal writes both copies from the manifest it is called on.
TEST_F(ManifestDirTest, HealRewritesBothCopies) {
  const Manifest m = sample_manifest();
  // No "manifest" at all: a missing file is fine.
  EXPECT_TRUE(m.heal(dir_.path()).ok());
  expect_both(m);

  // A garbage primary makes load fall back to the second copy, and healing from that result
  // restores both files.
  testing::write_file(path(kManifestFile), "garbage");
  LoadedManifest loaded = Manifest::load(dir_.path());
  ASSERT_TRUE(loaded.from_previous);
  EXPECT_TRUE(loaded.manifest.heal(dir_.path()).ok());
  expect_both(m);
  EXPECT_FALSE(Manifest::load(dir_.path()).from_previous);
}

// heal's first unlink is the first file call it makes here. Failing it throws EACCES before
// anything is written.
TEST_F(ManifestDirTest, HealFailures) {
  const Manifest m = sample_manifest();
  m.publish(dir_.path());

  FaultInjector::fail_nth(Op::Unlink, 1, EACCES);
  std::optional<Error> error = error_of([&] { m.heal(dir_.path()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->io_error().code(), EACCES);
  FaultInjector::reset();

  // Here heal has already removed "manifest" when the rename fails, so only the second copy
  // remains.
  FaultInjector::fail_nth(Op::Rename, 1, EIO);
  error = error_of([&] { sample_manifest(7).heal(dir_.path()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  FaultInjector::reset();
  // "manifest" was removed; the second copy still holds a valid manifest.
  LoadedManifest loaded = Manifest::load(dir_.path());
  EXPECT_TRUE(loaded.from_previous);
  EXPECT_EQ(loaded.manifest, m);

  // A failed directory sync after the rename: success with the error, and
  // the second copy left alone.
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  durable::PublishOutcome outcome = sample_manifest(8).heal(dir_.path());
  FaultInjector::reset();
  ASSERT_TRUE(outcome.post_rename_error.has_value());
  EXPECT_EQ(read(kManifestFile), sample_manifest(8).encode());
  EXPECT_EQ(read(kPreviousFile), m.encode());
}

// With both copies unusable, load names only the primary's failure, and previous() returns nothing
// for a second copy that is invalid or missing.
TEST_F(ManifestDirTest, LoadQuotesOnlyTheFirstFailure) {
  const Manifest m = sample_manifest();
  m.publish(dir_.path());
  std::string damaged = m.encode();
  // XOR with 0x40 changes one body byte and leaves the header as it was, which gives a CRC
  // mismatch.
  damaged[kFrameHeaderSize + 3] ^= 0x40;
  testing::write_file(path(kManifestFile), damaged);
  LoadedManifest loaded = Manifest::load(dir_.path());
  EXPECT_TRUE(loaded.from_previous);
  EXPECT_EQ(loaded.manifest, m);

  testing::write_file(path(kPreviousFile), "garbage that is long enough");
  std::optional<Error> error = error_of([&] { Manifest::load(dir_.path()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Corrupt);
  // The second copy's own failure is not part of the message.
  EXPECT_EQ(error->text(), "no valid manifest (primary: corrupt database: manifest: crc mismatch)");
  EXPECT_FALSE(Manifest::previous(dir_.path()).has_value());

  TempDir empty;
  error = error_of([&] { Manifest::load(empty.path()); });
  ASSERT_TRUE(error.has_value());
  // An empty directory fails on opening the primary, which is reported as an IO error inside the
  // "no valid manifest" text.
  EXPECT_EQ(error->text(), "no valid manifest (primary: io error: No such file or directory (os error 2))");
  EXPECT_FALSE(Manifest::previous(empty.path()).has_value());
}

}  // namespace manifest_test
}  // namespace
}  // namespace vorlakdb::manifest
