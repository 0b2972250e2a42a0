// Mutation fuzzing of the WAL readers: the scan of one file (records,
// their changes, identity marks and payloads) and the validation of a chain
// of files as recovery runs it.
//
// Samples are written by the engine's own encoder (an empty file, an empty
// commit, puts, deletes and identity marks) and taken from a database built
// through the engine. Half of the mutated inputs get their record CRCs
// recomputed so that damage reaches the parsing behind the checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "support/fuzz.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace wal_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;
using wal::IdentityMark;
using wal::WalChange;

void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

// Recomputes the CRC of every record whose framing still fits the bytes,
// front to back, stopping at the first that does not.
void fix_wal_crcs(std::string& s) {
  size_t p = 0;
  for (;;) {
    const size_t start = p;
    if (s.size() - p < wal::kRecordHeaderSize) return;
    const uint32_t count = util::load_le32(s.data() + p + 8);
    p += wal::kRecordHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      if (s.size() - p < 3) return;
      p += 1;
      const size_t table_len = util::load_le16(s.data() + p);
      p += 2;
      if (s.size() - p < table_len + 2) return;
      p += table_len;
      const size_t id_len = util::load_le16(s.data() + p);
      p += 2;
      if (s.size() - p < id_len + 4) return;
      p += id_len;
      const uint64_t payload_len = util::load_le32(s.data() + p);
      p += 4;
      if (s.size() - p < payload_len) return;
      p += payload_len;
    }
    if (s.size() - p < 4) return;
    util::store_le32(s.data() + p, util::crc32(s.data() + start, p - start));
    p += 4;
  }
}

std::string commit(uint64_t version, std::vector<WalChange> changes, std::vector<IdentityMark> marks = {}) {
  return wal::encode_commit(version, changes, marks);
}

// A chain of WAL files and the manifest values that name it.
struct Chain {
  std::map<uint32_t, std::string> files;
  uint32_t required_wal_id = 0;
  uint32_t wal_id = 0;
  uint64_t committed_version = 0;
};

struct Corpus {
  TempDir dir;  // a database built through the engine, kept for its blob files
  std::string blobs_dir;
  std::vector<std::string> files;
  std::vector<Chain> chains;
};

void fill(Corpus* c) {
  const std::string payload = db::encode_record_ordered(
      std::vector<schema::Column>{testing::column("n", ColumnType::Int64), testing::column("t", ColumnType::Text)},
      db::Record{{"n", Value::int64(-3)}, {"t", Value::text("x\xC3\xA9")}});
  const std::string one = commit(1, {{"t", "a", payload}, {"t", "b", std::nullopt}}, {{"t", 9}});
  const std::string two = commit(2, {}) + commit(3, {{"u", "", payload}, {"t", "a", std::nullopt}});
  const std::string three = commit(4, {{"t", "c", payload}}, {{"t", 10}, {"u", INT64_MAX}}) + commit(5, {});
  c->files = {"", one, two, one + two, three};
  c->chains.push_back(Chain{{{1, one + two}, {2, three}}, 2, 1, 2});
  c->chains.push_back(Chain{{{7, ""}, {8, one}, {9, ""}}, 9, 7, 0});

  // The WAL of a database built through the engine.
  const std::string db = c->dir.file("db");
  testing::build_database(db);
  c->blobs_dir = db + "/blobs";
  const manifest::Manifest m = testing::load_manifest(db);
  Chain built{{}, m.required_wal_id, m.wal_id, m.committed_version};
  for (const std::string& name : testing::names_ending(db + "/wal", ".wal")) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(name));
    std::string bytes = testing::slurp(db + "/wal/" + name);
    if (!bytes.empty() && bytes.size() <= 64 * 1024) c->files.push_back(bytes);
    if (id >= std::min(m.wal_id, m.required_wal_id)) built.files.emplace(id, std::move(bytes));
  }
  c->chains.push_back(std::move(built));
}

const Corpus& corpus() {
  static Corpus c;
  static const bool filled = (fill(&c), true);
  (void)filled;
  return c;
}

struct WalStats {
  uint64_t records = 0;
  uint64_t payloads_decoded = 0;
  uint64_t payloads_refused = 0;
};

// Scans one WAL image and reads every record as replay does; refuses the
// file (an Error) when it is damaged.
void read_wal(const std::string& data, const std::string& blobs_dir, WalStats& stats) {
  const wal::WalScan scan = wal::scan_wal(data);
  require(scan.valid_end <= data.size(), "valid end past the file");
  require(scan.complete == (scan.valid_end == data.size()), "completeness disagrees with the valid end");
  require(!scan.damage || !scan.complete, "damage in a complete file");
  uint64_t end = 0;
  std::optional<uint64_t> last;
  for (const wal::WalRecord& record : scan.records) {
    require(record.bytes.data() == data.data() + end, "records are not back to back");
    end += record.bytes.size();
    require(!last || record.version > *last, "versions do not increase");
    last = record.version;
    // The record parses alone to the same thing.
    size_t cursor = 0;
    const wal::Parsed<wal::WalRecord> alone = wal::parse_record(record.bytes, cursor, 0);
    require(alone.ok() && cursor == record.bytes.size() && alone.value.version == record.version,
            "record does not parse alone");
    size_t changes = 0, marks = 0;
    for (const WalChange& change : record.changes()) {
      ++changes;
      require(change.table != wal::kIdentityTable, "identity mark among the changes");
      if (!change.payload) continue;
      try {
        (void)db::decode_record_with_id(*change.payload, &blobs_dir, change.id);
        ++stats.payloads_decoded;
      } catch (const Error&) {
        ++stats.payloads_refused;
      }
    }
    for (const IdentityMark& mark : record.identity_high_water()) {
      ++marks;
      require(mark.value > 0, "identity mark not positive");
    }
    require(changes == record.change_count && marks == record.mark_count, "entry counts disagree");
    ++stats.records;
  }
  require(end == scan.valid_end, "records do not reach the valid end");
  if (scan.damage) throw Error::corrupt(*scan.damage);
}

// Writes `chain` into `db` (whose "wal" directory exists) and validates it.
void validate_chain(const std::string& db, const Chain& chain) {
  for (const std::string& name : testing::list_dir(db + "/wal")) std::remove((db + "/wal/" + name).c_str());
  for (const auto& [id, bytes] : chain.files) testing::write_file(wal::wal_path(db, id), bytes);
  const std::vector<uint32_t> ids =
      wal::validate_wal_chain(db, chain.required_wal_id, chain.wal_id, chain.committed_version);
  // An accepted chain scans without damage, file by file.
  std::string content;
  for (uint32_t id : ids) {
    wal::read_wal_file(wal::wal_path(db, id), content);
    require(!wal::scan_wal(content).damage, "accepted chain holds a damaged file");
  }
}

FuzzOutcome fuzz_files(uint64_t count, WalStats& stats) {
  const Corpus& c = corpus();
  ByteMutator mutator(0x3A1);
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = c.files[i % c.files.size()];
        std::string input = mutator.mutate(sample, c.files[mutator.rng().below(c.files.size())]);
        if (i % 2 == 1) fix_wal_crcs(input);
        return input;
      },
      [&](const std::string& input) { read_wal(input, c.blobs_dir, stats); });
}

// Inputs are the mutated file of a chain: its id and bytes, then the rest
// of the chain as it was.
FuzzOutcome fuzz_chains(uint64_t count) {
  const Corpus& c = corpus();
  TempDir dir;
  const std::string db = dir.file("db");
  EXPECT_EQ(platform::mkdir_path(db, 0755), 0);
  EXPECT_EQ(platform::mkdir_path(db + "/wal", 0755), 0);
  ByteMutator mutator(0xC4A);
  const Chain* current = nullptr;
  uint32_t mutated_id = 0;
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        current = &c.chains[i % c.chains.size()];
        auto it = current->files.begin();
        std::advance(it, mutator.rng().below(current->files.size()));
        mutated_id = it->first;
        std::string input = mutator.mutate(it->second);
        if (i % 2 == 1) fix_wal_crcs(input);
        return input;
      },
      [&](const std::string& input) {
        Chain chain = *current;
        chain.files[mutated_id] = input;
        validate_chain(db, chain);
      });
}

TEST(WalFuzz, SamplesScanWhole) {
  const Corpus& c = corpus();
  ASSERT_GE(c.files.size(), 6u);
  WalStats stats;
  for (const std::string& file : c.files) {
    const wal::WalScan scan = wal::scan_wal(file);
    EXPECT_TRUE(scan.complete);
    EXPECT_NO_THROW(read_wal(file, c.blobs_dir, stats));
  }
  EXPECT_EQ(stats.payloads_refused, 0u);
  EXPECT_GT(stats.payloads_decoded, 0u);
  TempDir dir;
  const std::string db = dir.file("db");
  ASSERT_EQ(platform::mkdir_path(db, 0755), 0);
  ASSERT_EQ(platform::mkdir_path(db + "/wal", 0755), 0);
  for (const Chain& chain : c.chains) EXPECT_NO_THROW(validate_chain(db, chain));
}

TEST(WalFuzz, CrcFixUpReachesTheEntries) {
  // A changed id is caught by the CRC alone; once the CRC is recomputed
  // the record reads with the changed id.
  std::string file = commit(1, {{"t", "a", std::nullopt}}) + commit(2, {});
  file[wal::kRecordHeaderSize + 6] = 'b';  // kind, table length, "t", id length, "a"
  EXPECT_EQ(wal::scan_wal(file).damage, std::optional<std::string>("wal: record crc mismatch"));
  fix_wal_crcs(file);
  const wal::WalScan scan = wal::scan_wal(file);
  ASSERT_TRUE(scan.complete);
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_EQ(scan.records[0].changes().begin()->id, "b");
}

TEST(WalFuzz, MutatedFilesAreScannedOrRefused) {
  WalStats stats;
  const FuzzOutcome out = fuzz_files(testing::fuzz_inputs(testing::kFuzzInputs), stats);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
  EXPECT_GT(stats.payloads_decoded, 0u);
  EXPECT_GT(stats.payloads_refused, 0u);
}

TEST(WalFuzz, MutatedChainsAreValidatedOrRefused) {
  const FuzzOutcome out = fuzz_chains(testing::fuzz_inputs(testing::kFuzzInputs));
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

void print(const char* what, const FuzzOutcome& out) {
  testing::print_fuzz_outcome(what, out);
}

TEST(StressWalFuzz, MutatedFilesAreScannedOrRefused) {
  WalStats stats;
  const FuzzOutcome out = fuzz_files(testing::fuzz_inputs(testing::kStressFuzzInputs), stats);
  print("wal scan fuzz", out);
  std::printf("wal scan fuzz: %llu records, payloads %llu decoded / %llu refused\n",
              static_cast<unsigned long long>(stats.records), static_cast<unsigned long long>(stats.payloads_decoded),
              static_cast<unsigned long long>(stats.payloads_refused));
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

TEST(StressWalFuzz, MutatedChainsAreValidatedOrRefused) {
  const FuzzOutcome out = fuzz_chains(testing::fuzz_inputs(testing::kStressFuzzInputs));
  print("wal chain fuzz", out);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

}  // namespace wal_fuzz_test
}  // namespace
}  // namespace vorlakdb
