/*
 * Tests run manifests: lists of run files (name, level, byte size, generation) stored as compact
 * JSON inside a 16-byte frame. The frame holds an 8-byte magic, a little-endian CRC32 of the body
 * and the body length. PrimaryRunManifest and DerivedRunManifest use the same frame layout, so
 * frame_damage builds the same corruptions for both, while their JSON and identity rules are
 * checked separately. Publication goes through prepare, which writes a pending file with a ULID in
 * its name, then publish renames it over the target and syncs the directory. The fault injector
 * fails single platform calls to show which failures keep the old manifest and that no pending
 * file is left.
 */
#include "storage/run_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "storage/manifest.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::run_manifest {
namespace {
namespace run_manifest_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

using testing::error_of;

// Run 1 uses level 255. Run 2 has a name with a quote and non-ASCII UTF-8 bytes, plus the largest
// 64-bit generation, so escaping and full-range integers are both exercised.
PrimaryRunManifest sample_primary(uint64_t generation = 9) {
  PrimaryRunManifest m;
  m.generation = generation;
  m.runs = {{"primary.pidx", 255, 4096, 9},
            {"primary-L0-\"\xC3\xA9\".pidx.run", 0, 0, UINT64_MAX}};
  return m;
}

DerivedRunManifest sample_text(uint64_t generation = 3) {
  // A Text manifest whose two runs differ in level, size and generation, with aux values 12 and
  // 345.
  return DerivedRunManifest::make(DerivedKind::Text, "docs", "body", generation,
                                  {{"a.trun", 255, 10, 3}, {"b.trun", 0, 20, 4}}, {12, 345});
}

// Drops the 16-byte frame header, leaving the JSON body.
std::string body_of(const std::string& framed) { return framed.substr(manifest::kFrameHeaderSize); }

// Files in `dir` whose name ends in `suffix`.
std::vector<std::string> files_ending(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const std::string& name : testing::list_dir(dir)) {
    // Compares the name's tail with suffix; the size check comes first so the start offset cannot
    // underflow for short names.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(name);
    }
  }
  return out;
}

struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string text;  // exact text, or the prefix when `prefix_only`
  bool prefix_only = false;
};

// Runs every case through Manifest::decode and requires a Corrupt error. With prefix_only the text
// must start with c->text and say more after it, so a bare prefix with no detail fails.
template <typename Manifest>
void expect_decode_errors(const DecodeCase* begin, const DecodeCase* end) {
  for (const DecodeCase* c = begin; c != end; ++c) {
    std::optional<Error> error = error_of([&] { Manifest::decode(c->bytes); });
    ASSERT_TRUE(error.has_value()) << c->label;
    EXPECT_EQ(error->kind(), ErrorKind::Corrupt) << c->label;
    if (c->prefix_only) {
      EXPECT_EQ(error->text().rfind(c->text, 0), 0u) << c->label << ": " << error->text();
      EXPECT_GT(error->text().size(), c->text.size()) << c->label;
    } else {
      EXPECT_EQ(error->text(), c->text) << c->label;
    }
  }
}

// Damage to the frame of `good`, whose messages start with `prefix`.
std::vector<DecodeCase> frame_damage(const std::string& good, const std::string& prefix) {
  // Flipping one bit of body byte 5 keeps the length right, so only the CRC check can catch it.
  std::string flipped_body = good;
  flipped_body[manifest::kFrameHeaderSize + 5] ^= 0x02;
  std::string flipped_magic = good;
  // Changes the last byte of the magic.
  flipped_magic[7] ^= 0x01;
  std::string longer_length = good;
  // Raises the length field at offset 12 by one, so it claims a byte past the end.
  util::store_le32(longer_length.data() + 12, util::load_le32(good.data() + 12) + 1);
  // Input too short for a header reads as bad magic, as does a frame carrying manifest::kMagic. A
  // body one byte short or one byte long both give truncated body, so the length must match the
  // rest of the buffer exactly.
  return {
      {"15 bytes", good.substr(0, 15), prefix + "bad magic"},
      {"wrong magic", flipped_magic, prefix + "bad magic"},
      {"manifest magic", manifest::frame(manifest::kMagic, body_of(good)), prefix + "bad magic"},
      {"one byte missing", good.substr(0, good.size() - 1), prefix + "truncated body"},
      {"one byte extra", good + " ", prefix + "truncated body"},
      {"length past the end", longer_length, prefix + "truncated body"},
      {"flipped body byte", flipped_body, prefix + "crc mismatch"},
      // Magic, CRC 0 (the CRC of nothing) and length 0 pass the frame checks.
      {"empty body", good.substr(0, 8) + std::string(8, '\0'), prefix, true},
  };
}

// ---------------------------------------------------------------------------
// Primary run manifest: format

TEST(PrimaryRunManifestTest, EncodesCompactJsonInAnExactFrame) {
  const PrimaryRunManifest m = sample_primary();
  const std::string bytes = m.encode();
  // Fields come in a fixed order with no spaces. The quote in the name is written as \" while the
  // UTF-8 bytes pass through unescaped, and UINT64_MAX is printed in full.
  const std::string body =
      R"({"format":1,"generation":9,"runs":[{"file":"primary.pidx","level":255,"bytes":4096,"generation":9},)"
      "{\"file\":\"primary-L0-\\\"\xC3\xA9\\\".pidx.run\",\"level\":0,\"bytes\":0,"
      "\"generation\":18446744073709551615}]}";
  ASSERT_EQ(body_of(bytes), body);
  EXPECT_EQ(bytes.substr(0, 8), "VRLKRUN1");
  EXPECT_EQ(util::load_le32(bytes.data() + 8), util::crc32(body));
  EXPECT_EQ(util::load_le32(bytes.data() + 12), body.size());
  // Frame header: magic in bytes 0 to 7, CRC of the body at 8, body length at 12, 16 bytes in all.
  EXPECT_EQ(bytes.size(), 16 + body.size());

  PrimaryRunManifest decoded = PrimaryRunManifest::decode(bytes);
  EXPECT_EQ(decoded, m);
  // Decoding then re-encoding reproduces the bytes exactly.
  EXPECT_EQ(decoded.encode(), bytes);

  PrimaryRunManifest empty;
  empty.generation = 1;
  // A manifest with no runs still writes an empty runs array.
  EXPECT_EQ(body_of(empty.encode()), R"({"format":1,"generation":1,"runs":[]})");
  EXPECT_EQ(PrimaryRunManifest::decode(empty.encode()), empty);
}

TEST(PrimaryRunManifestTest, ReaderAcceptsOtherOrderWhitespaceAndUnknownKeys) {
  // Keys may come in any order with any whitespace, and unknown keys holding nested values or null
  // are skipped.
  const std::string body =
      " {\n \"runs\" : [ {\"generation\": 9, \"x\": {\"nested\": [1]}, \"bytes\": 4096, \"level\": 255,"
      " \"file\": \"primary.pidx\"} ],\t\"extra\": null, \"generation\": 9, \"format\": 1 }\n";
  PrimaryRunManifest m = PrimaryRunManifest::decode(manifest::frame(kPrimaryMagic, body));
  EXPECT_EQ(m.generation, 9u);
  EXPECT_EQ(m.runs, (std::vector<PrimaryRunMeta>{{"primary.pidx", 255, 4096, 9}}));

  // Names made of dots only, with leading or trailing dots, or with spaces are accepted and
  // round-trip.
  for (const char* name : {"...", ".x", "x.", "a b"}) {
    PrimaryRunManifest odd;
    odd.runs = {{name, 0, 1, 1}};
    EXPECT_EQ(PrimaryRunManifest::decode(odd.encode()), odd) << name;
  }
}

TEST(PrimaryRunManifestTest, DamagedBytesGiveTheirErrors) {
  const std::string prefix = "primary run manifest: ";
  std::vector<DecodeCase> cases = frame_damage(sample_primary().encode(), prefix);
  auto framed = [](std::string_view body) { return manifest::frame(kPrimaryMagic, body); };
  auto one_run = [&](std::string_view run) {
    return framed(R"({"format":1,"generation":1,"runs":[)" + std::string(run) + "]}");
  };
  // JSON parse errors carry the prefix plus parser detail, so most cases check by prefix. Level
  // 256 shows levels stop at 255, and 4294967296 = 2^32 shows format must fit in 32 bits.
  const std::vector<DecodeCase> json_cases = {
      {"duplicate key", framed(R"({"format":1,"generation":1,"generation":1,"runs":[]})"),
       prefix + "duplicate field `generation`", true},
      {"duplicate key in a run", one_run(R"({"file":"a","file":"b","level":0,"bytes":1,"generation":1})"),
       prefix + "duplicate field `file`", true},
      {"level 256", one_run(R"({"file":"a","level":256,"bytes":1,"generation":1})"), prefix, true},
      {"negative bytes", one_run(R"({"file":"a","level":0,"bytes":-1,"generation":1})"), prefix, true},
      {"file not a string", one_run(R"({"file":7,"level":0,"bytes":1,"generation":1})"), prefix, true},
      {"missing generation in a run", one_run(R"({"file":"a","level":0,"bytes":1})"),
       prefix + "missing field `generation`"},
      {"missing runs", framed(R"({"format":1,"generation":1})"), prefix + "missing field `runs`"},
      {"format beyond u32", framed(R"({"format":4294967296,"generation":1,"runs":[]})"), prefix, true},
      {"text after the value", framed(R"({"format":1,"generation":1,"runs":[]} [])"), prefix, true},
      {"not an object", framed("[]"), prefix, true},
      {"format 2", framed(R"({"format":2,"generation":1,"runs":[]})"), prefix + "unsupported format 2"},
      {"bad name", one_run(R"({"file":"..","level":0,"bytes":1,"generation":1})"),
       prefix + "invalid run filename"},
  };
  cases.insert(cases.end(), json_cases.begin(), json_cases.end());
  for (const char* name : {"", ".", "..", "a/b", "/abs", "a\\\\b", "a\\u0000b"}) {
    cases.push_back({name, one_run(std::string(R"({"file":")") + name + R"(","level":0,"bytes":1,"generation":1})"),
                     prefix + "invalid run filename"});
  }
  // The format is checked before the names.
  cases.push_back({"format and name", framed(R"({"format":3,"generation":1,"runs":[{"file":"..","level":0,)"
                                             R"("bytes":1,"generation":1}]})"),
                   prefix + "unsupported format 3"});
  expect_decode_errors<PrimaryRunManifest>(cases.data(), cases.data() + cases.size());
}

// ---------------------------------------------------------------------------
// Primary run manifest: publication and loading

class PrimaryPublishTest : public ::testing::Test {
 protected:
  // Paths under the per-test directory; the primary manifest lives at indexes/primary.runs.
  std::string indexes() const { return dir_.file("indexes"); }
  std::string runs_file() const { return dir_.file("indexes/primary.runs"); }
  // Leftover pending files in the indexes directory, matched by suffix.
  std::vector<std::string> pending() const { return files_ending(indexes(), kPrimaryPendingSuffix); }

  TempDir dir_;
  FaultGuard guard_;
};

TEST_F(PrimaryPublishTest, PublishCreatesTheDirectoryAndLoadChecksTheGeneration) {
  const std::string nested = dir_.file("a/b/indexes");
  const PrimaryRunManifest m = sample_primary(5);
  // publish creates the missing directories a/b/indexes and leaves only primary.runs behind.
  m.publish(nested);
  EXPECT_EQ(testing::list_dir(nested), std::vector<std::string>{"primary.runs"});
  EXPECT_EQ(testing::read_file(nested + "/primary.runs"), m.encode());
  EXPECT_EQ(PrimaryRunManifest::load(nested, 5), m);

  // load requires the stored generation to equal the one asked for; 5 against 6 is reported as
  // Corrupt.
  std::optional<Error> error = error_of([&] { PrimaryRunManifest::load(nested, 6); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Corrupt);
  EXPECT_EQ(error->text(), "primary run manifest: stale generation");

  // A missing directory surfaces as an Io error with ENOENT.
  error = error_of([&] { PrimaryRunManifest::load(dir_.file("none"), 5); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  EXPECT_EQ(error->io_error().code(), ENOENT);
}

TEST_F(PrimaryPublishTest, PendingFileHasAFreshUlidNameAndIsRemovedWhenDropped) {
  const PrimaryRunManifest m = sample_primary();
  std::string first_pending;
  {
    // Two prepares of the same manifest coexist, each with its own pending file.
    PreparedPrimaryRunManifest prepared = m.prepare(indexes());
    PreparedPrimaryRunManifest other = m.prepare(indexes());
    std::vector<std::string> names = pending();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(prepared.pending_path(), other.pending_path());
    const std::string name = prepared.pending_path().substr(indexes().size() + 1);
    // The name is "primary.runs." (13 characters), a 26-character ULID, then the pending suffix;
    // substr(13, 26) extracts the ULID.
    ASSERT_EQ(name.size(), std::string("primary.runs.").size() + 26 + kPrimaryPendingSuffix.size());
    EXPECT_EQ(name.rfind("primary.runs.", 0), 0u);
    EXPECT_TRUE(util::ulid_from_text(name.substr(13, 26)).has_value()) << name;
    EXPECT_EQ(testing::read_file(prepared.pending_path()), m.encode());
    EXPECT_EQ(prepared.target_path(), runs_file());
    EXPECT_FALSE(testing::file_exists(runs_file())) << "prepare must not touch the target";
    first_pending = prepared.pending_path();

    // publish consumes the prepared object and renames its pending file onto the target, leaving
    // pending_path empty.
    std::move(other).publish();
    EXPECT_TRUE(other.pending_path().empty());
  }
  // Leaving the scope drops prepared unpublished, which deletes its pending file.
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(testing::file_exists(first_pending));
  EXPECT_EQ(testing::read_file(runs_file()), m.encode());
}

TEST_F(PrimaryPublishTest, FailuresKeepTheOldManifestAndLeaveNoPendingFile) {
  const PrimaryRunManifest old_manifest = sample_primary(1);
  const PrimaryRunManifest new_manifest = sample_primary(2);
  struct Case {
    const char* label;
    Op op;
    uint64_t nth;
    int err;
    bool fails;      // publish reports an error
    bool replaced;   // "primary.runs" holds the new manifest afterwards
  };
  // Fsync 1 syncs the pending file and fsync 2 the directory after the rename. EINTR on the first
  // is retried and publish succeeds, while every other listed failure is reported.
  const Case cases[] = {
      {"mkdir", Op::Mkdir, 1, EACCES, true, false},
      {"open pending", Op::Open, 1, EMFILE, true, false},
      {"write pending", Op::Write, 1, ENOSPC, true, false},
      {"sync pending", Op::Fsync, 1, EIO, true, false},
      {"interrupted pending sync is retried", Op::Fsync, 1, EINTR, false, true},
      {"rename", Op::Rename, 1, EXDEV, true, false},
      // The rename happened: the error is reported although the file is new.
      {"directory sync", Op::Fsync, 2, EIO, true, true},
  };
  for (const Case& c : cases) {
    // Each case resets the injector and publishes generation 1 without faults before arming, so
    // nth counts only calls made by the second publish.
    FaultInjector::reset();
    old_manifest.publish(indexes());
    FaultInjector::fail_nth(c.op, c.nth, c.err);
    std::optional<Error> error = error_of([&] { new_manifest.publish(indexes()); });
    FaultInjector::reset();
    EXPECT_EQ(error.has_value(), c.fails) << c.label;
    if (error.has_value()) {
      EXPECT_EQ(error->kind(), ErrorKind::Io) << c.label;
      EXPECT_EQ(error->io_error().code(), c.err) << c.label;
    }
    // Whether the new manifest is in place is checked by loading with the generation it should
    // hold.
    EXPECT_EQ(PrimaryRunManifest::load(indexes(), c.replaced ? 2 : 1), c.replaced ? new_manifest : old_manifest)
        << c.label;
    // No pending file survives, whether the failure came before or after the rename.
    EXPECT_TRUE(pending().empty()) << c.label;
  }
}

TEST_F(PrimaryPublishTest, PrepareRefusesRunNamesThatCouldNotBeLoaded) {
  // Bad names found on the writing side give InvalidArgument, whereas the same names read back by
  // decode give Corrupt.
  for (const char* name : {"", ".", "..", "../primary.pidx", "a\\b"}) {
    PrimaryRunManifest m = sample_primary();
    m.runs.push_back({name, 0, 1, 1});
    std::optional<Error> error = error_of([&] { m.publish(indexes()); });
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument) << name;
    EXPECT_EQ(error->text(), "primary run manifest: invalid run filename") << name;
  }
  PrimaryRunManifest with_nul = sample_primary();
  with_nul.runs.push_back({std::string("a\0b", 3), 0, 1, 1});
  EXPECT_TRUE(error_of([&] { with_nul.prepare(indexes()); }).has_value());
  // Names are checked before anything touches the disk, so the indexes directory is never created.
  EXPECT_FALSE(testing::file_exists(indexes())) << "nothing is written for a refused manifest";
}

// ---------------------------------------------------------------------------
// Derived run manifests: format

TEST(DerivedRunManifestTest, EncodesCompactJsonInAnExactFrame) {
  // make sets format to 1.
  const DerivedRunManifest m = sample_text();
  EXPECT_EQ(m.format, 1u);
  const std::string bytes = m.encode();
  // The kind is written as its name and aux as a two-number array, after the runs.
  const std::string body =
      R"({"format":1,"kind":"Text","table":"docs","column":"body","generation":3,"runs":[)"
      R"({"file":"a.trun","level":255,"bytes":10,"generation":3},{"file":"b.trun","level":0,"bytes":20,)"
      R"("generation":4}],"aux":[12,345]})";
  ASSERT_EQ(body_of(bytes), body);
  EXPECT_EQ(bytes.substr(0, 8), "VRLKDRN1");
  EXPECT_EQ(util::load_le32(bytes.data() + 8), util::crc32(body));
  EXPECT_EQ(util::load_le32(bytes.data() + 12), body.size());
  EXPECT_EQ(DerivedRunManifest::decode(bytes), m);
  EXPECT_EQ(DerivedRunManifest::decode(bytes).encode(), bytes);

  // An empty run list and zero aux values still round-trip.
  const DerivedRunManifest fresh = DerivedRunManifest::make(DerivedKind::Secondary, "t", "c", 1, {}, {0, 0});
  EXPECT_EQ(body_of(fresh.encode()),
            R"({"format":1,"kind":"Secondary","table":"t","column":"c","generation":1,"runs":[],"aux":[0,0]})");
  EXPECT_EQ(DerivedRunManifest::decode(fresh.encode()), fresh);

  // The table has non-ASCII bytes and a quote, the column a newline, and UINT64_MAX appears in
  // generation and aux, to exercise escaping in identity fields.
  const DerivedRunManifest vector =
      DerivedRunManifest::make(DerivedKind::Vector, "\xC3\xA9t\"", "v\n", UINT64_MAX, {{"g.vrun", 0, 1, 2}},
                               {UINT64_MAX, 0});
  EXPECT_EQ(DerivedRunManifest::decode(vector.encode()), vector);
  // In the encoded body the quote is escaped, the UTF-8 bytes stay raw and the newline becomes \n.
  EXPECT_NE(body_of(vector.encode()).find(R"("kind":"Vector","table":")"
                                          "\xC3\xA9t\\\""
                                          R"(","column":"v\n")"),
            std::string::npos);
}

TEST(DerivedRunManifestTest, DamagedBytesGiveTheirErrors) {
  const std::string prefix = "derived run manifest: ";
  std::vector<DecodeCase> cases = frame_damage(sample_text().encode(), prefix);
  // Builds a body in the encoder's field order with generation 1. Each field is taken as raw JSON,
  // so cases can insert wrong types.
  auto with = [](std::string_view kind, std::string_view table, std::string_view column, std::string_view aux,
                 std::string_view runs = "[]", std::string_view format = "1") {
    std::string body = R"({"format":)" + std::string(format) + R"(,"kind":)" + std::string(kind) +
                       R"(,"table":)" + std::string(table) + R"(,"column":)" + std::string(column) +
                       R"(,"generation":1,"runs":)" + std::string(runs) + R"(,"aux":)" + std::string(aux) + "}";
    return manifest::frame(kDerivedMagic, body);
  };
  // One message covers an empty table or column and any bad run name.
  const std::string identity = prefix + "invalid identity or filename";
  // Kind names are case-sensitive, and aux must be exactly two non-negative integers. The format 2
  // case has an empty table yet reports the format, so the format is checked before identity.
  const std::vector<DecodeCase> more = {
      {"lower-case kind", with(R"("secondary")", R"("t")", R"("c")", "[0,0]"), prefix + "unknown variant", true},
      {"unknown kind", with(R"("Index")", R"("t")", R"("c")", "[0,0]"), prefix + "unknown variant", true},
      {"kind as number", with("0", R"("t")", R"("c")", "[0,0]"), prefix, true},
      {"aux of one", with(R"("Text")", R"("t")", R"("c")", "[1]"), prefix, true},
      {"aux of three", with(R"("Text")", R"("t")", R"("c")", "[1,2,3]"), prefix, true},
      {"negative aux", with(R"("Text")", R"("t")", R"("c")", "[1,-2]"), prefix, true},
      {"float aux", with(R"("Text")", R"("t")", R"("c")", "[1,2.5]"), prefix, true},
      {"table not a string", with(R"("Text")", "null", R"("c")", "[0,0]"), prefix, true},
      {"duplicate aux", manifest::frame(kDerivedMagic, R"({"format":1,"kind":"Text","table":"t","column":"c",)"
                                                       R"("generation":1,"runs":[],"aux":[0,0],"aux":[0,0]})"),
       prefix + "duplicate field `aux`", true},
      {"missing column", manifest::frame(kDerivedMagic, R"({"format":1,"kind":"Text","table":"t",)"
                                                        R"("generation":1,"runs":[],"aux":[0,0]})"),
       prefix + "missing field `column`"},
      {"format 2", with(R"("Text")", R"("")", R"("c")", "[0,0]", "[]", "2"), prefix + "unsupported format 2"},
      {"empty table", with(R"("Text")", R"("")", R"("c")", "[0,0]"), identity},
      {"empty column", with(R"("Text")", R"("t")", R"("")", "[0,0]"), identity},
      {"run ..", with(R"("Text")", R"("t")", R"("c")", "[0,0]", R"([{"file":"..","level":0,"bytes":1,"generation":1}])"),
       identity},
      {"run with slash",
       with(R"("Text")", R"("t")", R"("c")", "[0,0]", R"([{"file":"x/y","level":0,"bytes":1,"generation":1}])"),
       identity},
      {"run with backslash",
       with(R"("Text")", R"("t")", R"("c")", "[0,0]", R"([{"file":"x\\y","level":0,"bytes":1,"generation":1}])"),
       identity},
      {"run with NUL",
       with(R"("Text")", R"("t")", R"("c")", "[0,0]", R"([{"file":"x\u0000","level":0,"bytes":1,"generation":1}])"),
       identity},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_decode_errors<DerivedRunManifest>(cases.data(), cases.data() + cases.size());
}

// ---------------------------------------------------------------------------
// Derived run manifests: publication, loading, referenced files

class DerivedPublishTest : public ::testing::Test {
 protected:
  // Path of the derived manifest under indexes; its file name becomes the stem of the pending
  // name.
  std::string target() const { return dir_.file("indexes/0a1b2c3d.tidx.runs"); }
  std::vector<std::string> pending() const { return files_ending(dir_.file("indexes"), kDerivedPendingSuffix); }

  TempDir dir_;
  FaultGuard guard_;
};

TEST_F(DerivedPublishTest, PublishThenLoadChecksIdentityAndGeneration) {
  const DerivedRunManifest m = sample_text(3);
  // publish leaves only the target in indexes.
  m.publish(target());
  EXPECT_EQ(testing::list_dir(dir_.file("indexes")), std::vector<std::string>{"0a1b2c3d.tidx.runs"});
  EXPECT_EQ(testing::read_file(target()), m.encode());
  EXPECT_EQ(DerivedRunManifest::load(target(), DerivedKind::Text, "docs", "body", 3), m);

  struct Mismatch {
    const char* label;
    DerivedKind kind;
    const char* table;
    const char* column;
    uint64_t generation;
  };
  // A difference in any one of kind, table, column or generation gives the same Corrupt message;
  // table comparison is case-sensitive, so "Docs" does not match "docs".
  for (const Mismatch& c : {Mismatch{"kind", DerivedKind::Secondary, "docs", "body", 3},
                            Mismatch{"table", DerivedKind::Text, "Docs", "body", 3},
                            Mismatch{"column", DerivedKind::Text, "docs", "title", 3},
                            Mismatch{"generation", DerivedKind::Text, "docs", "body", 4}}) {
    std::optional<Error> error =
        error_of([&] { DerivedRunManifest::load(target(), c.kind, c.table, c.column, c.generation); });
    ASSERT_TRUE(error.has_value()) << c.label;
    EXPECT_EQ(error->kind(), ErrorKind::Corrupt) << c.label;
    EXPECT_EQ(error->text(), "derived run manifest: stale or mismatched identity") << c.label;
  }
  // A missing target surfaces ENOENT from the open.
  std::optional<Error> error =
      error_of([&] { DerivedRunManifest::load(dir_.file("missing.sidx.runs"), DerivedKind::Text, "docs", "body", 3); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->io_error().code(), ENOENT);
}

TEST_F(DerivedPublishTest, ReferencedFiles) {
  using Files = std::optional<std::vector<std::string>>;
  sample_text(3).publish(target());
  // all and none tell an empty list, meaning no files are referenced, apart from nullopt.
  const Files all = std::vector<std::string>{"a.trun", "b.trun"};
  const Files none = std::vector<std::string>{};
  // Files are listed only when kind, table and column match; a mismatch or a missing file yields
  // an empty list.
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Text, "docs", "body"), all);
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Text, "docs", "title"), none);
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Secondary, "docs", "body"), none);
  EXPECT_EQ(DerivedRunManifest::referenced_files(dir_.file("indexes/missing.tidx.runs"), DerivedKind::Text, "docs",
                                                 "body"),
            none);

  // Another generation still lists its files.
  sample_text(9).publish(target());
  // No generation is passed, so a newer generation with the same identity still returns its runs.
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Text, "docs", "body"), all);

  // Unreadable: the caller cannot tell.
  FaultInjector::fail_nth(Op::Open, 1, EACCES);
  // A failed open returns nullopt rather than an empty list.
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Text, "docs", "body"), std::nullopt);
  FaultInjector::reset();

  std::string damaged = testing::read_file(target());
  // Byte 20 lies in the body, past the 16-byte header, so the CRC fails; a corrupt manifest yields
  // an empty list, not nullopt.
  damaged[20] ^= 0x08;
  testing::write_file(target(), damaged);
  EXPECT_EQ(DerivedRunManifest::referenced_files(target(), DerivedKind::Text, "docs", "body"), none);
}

TEST_F(DerivedPublishTest, PendingFileIsNamedAfterTheTarget) {
  const DerivedRunManifest m = sample_text();
  {
    PreparedDerivedRunManifest prepared = m.prepare(target());
    EXPECT_EQ(prepared.target_path(), target());
    // directory() is the target's parent, and the pending name starts with the target's file name
    // and a dot.
    EXPECT_EQ(prepared.directory(), dir_.file("indexes"));
    const std::string name = prepared.pending_path().substr(prepared.directory().size() + 1);
    const std::string stem = "0a1b2c3d.tidx.runs.";
    ASSERT_EQ(name.size(), stem.size() + 26 + kDerivedPendingSuffix.size()) << name;
    EXPECT_EQ(name.rfind(stem, 0), 0u);
    EXPECT_TRUE(util::ulid_from_text(name.substr(stem.size(), 26)).has_value()) << name;
    EXPECT_EQ(testing::read_file(prepared.pending_path()), m.encode());
  }
  EXPECT_TRUE(pending().empty()) << "a dropped publication removes its pending file";
  EXPECT_FALSE(testing::file_exists(target()));
}

TEST_F(DerivedPublishTest, FailedDirectorySyncIsCarriedByThePreparedPublication) {
  const DerivedRunManifest m = sample_text();
  PreparedDerivedRunManifest prepared = m.prepare(target());
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);  // the pending file is already synced
  // With the pending file already synced, the armed fsync is the directory sync after the rename.
  // publish returns that error in its outcome instead of throwing, and the target already holds
  // the new manifest.
  durable::PublishOutcome outcome = std::move(prepared).publish();
  FaultInjector::reset();
  ASSERT_TRUE(outcome.post_rename_error.has_value());
  EXPECT_EQ(outcome.post_rename_error->code(), EIO);
  EXPECT_EQ(DerivedRunManifest::load(target(), DerivedKind::Text, "docs", "body", 3), m);
  EXPECT_TRUE(pending().empty());

  // The one-step publish turns the same failure into an Io error.
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  // In the one-step form fsync 1 syncs the pending file and fsync 2 the directory, so the fault
  // lands after the rename and generation 4 is loadable.
  std::optional<Error> error = error_of([&] { sample_text(4).publish(target()); });
  FaultInjector::reset();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  EXPECT_EQ(DerivedRunManifest::load(target(), DerivedKind::Text, "docs", "body", 4), sample_text(4));
}

TEST_F(DerivedPublishTest, FailuresBeforeTheRenameKeepTheOldManifest) {
  const DerivedRunManifest old_manifest = sample_text(1);
  struct Case {
    const char* label;
    Op op;
    int err;
  };
  // Each fault hits the first call of its kind, all before the rename, so generation 1 stays
  // loadable and the pending file is removed.
  for (const Case& c : {Case{"open", Op::Open, EMFILE}, Case{"write", Op::Write, ENOSPC},
                        Case{"sync", Op::Fsync, EIO}, Case{"rename", Op::Rename, EXDEV}}) {
    FaultInjector::reset();
    old_manifest.publish(target());
    FaultInjector::fail_nth(c.op, 1, c.err);
    std::optional<Error> error = error_of([&] { sample_text(2).publish(target()); });
    FaultInjector::reset();
    ASSERT_TRUE(error.has_value()) << c.label;
    EXPECT_EQ(error->io_error().code(), c.err) << c.label;
    EXPECT_EQ(DerivedRunManifest::load(target(), DerivedKind::Text, "docs", "body", 1), old_manifest) << c.label;
    EXPECT_TRUE(pending().empty()) << c.label;
  }
}

TEST_F(DerivedPublishTest, MalformedTargetsAreRefused) {
  struct Case {
    const char* label;
    std::string target;
    std::string text;
  };
  // "" and "/" have no parent, and paths ending in ".." or "." have no file name. Names with
  // non-UTF-8 bytes or a NUL are refused as file names too.
  const Case cases[] = {
      {"empty", "", "run manifest has no parent"},
      {"root", "/", "run manifest has no parent"},
      {"dot dot", dir_.file("made/.."), "run manifest has no utf8 filename"},
      {"dot", dir_.file("dot/."), "run manifest has no utf8 filename"},
      {"not utf-8", dir_.file("\xff\xfe.sidx.runs"), "run manifest has no utf8 filename"},
      {"NUL", dir_.file(std::string("a\0b.sidx.runs", 13)), "run manifest has no utf8 filename"},
  };
  for (const Case& c : cases) {
    std::optional<Error> error = error_of([&] { sample_text().prepare(c.target); });
    ASSERT_TRUE(error.has_value()) << c.label;
    EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument) << c.label;
    EXPECT_EQ(error->text(), c.text) << c.label;
  }
  // The directory is created before the name is looked at.
  EXPECT_TRUE(testing::file_exists(dir_.file("made")));
  // The NUL case leaves nothing named after the part before the NUL.
  EXPECT_FALSE(testing::file_exists(dir_.file("a")));

  DerivedRunManifest no_table = sample_text();
  no_table.table.clear();
  DerivedRunManifest bad_run = sample_text();
  bad_run.runs.push_back({"../escape", 0, 1, 1});
  // Identity and run names are validated before writing, giving InvalidArgument with the same text
  // decode uses for Corrupt; the target is never created.
  for (const DerivedRunManifest& m : {no_table, bad_run}) {
    std::optional<Error> error = error_of([&] { m.publish(target()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(error->text(), "derived run manifest: invalid identity or filename");
  }
  EXPECT_FALSE(testing::file_exists(target()));
}

}  // namespace run_manifest_test
}  // namespace
}  // namespace vorlakdb::run_manifest
