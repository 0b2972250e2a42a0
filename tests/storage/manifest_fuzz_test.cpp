// Mutation fuzzing of the framed JSON files: the manifest (alone, and as
// loading picks between it and its second copy) and the primary and derived
// run manifests.
//
// Samples are encoded by the engine (with and without a catalog, with
// segments, identity marks and runs of every kind) and taken from a
// database built through the engine. Half of the mutated inputs get their
// frame made whole again (the body CRC, and sometimes the body length), so
// that damage reaches the JSON, catalog and run list readers behind it.
// Whatever decodes must encode to bytes that decode to the same value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "support/fuzz.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace manifest_fuzz_test {

using manifest::Manifest;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::PrimaryRunManifest;
using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

// Makes the frame whole again: with `fix_length`, the body length becomes
// the bytes after the header; the CRC is then that of the body the length
// names, when it fits.
void fix_frame(std::string& s, bool fix_length) {
  if (s.size() < manifest::kFrameHeaderSize) return;
  if (fix_length) util::store_le32(s.data() + 12, static_cast<uint32_t>(s.size() - manifest::kFrameHeaderSize));
  const uint64_t len = util::load_le32(s.data() + 12);
  if (s.size() - manifest::kFrameHeaderSize < len) return;
  util::store_le32(s.data() + 8, util::crc32(s.data() + manifest::kFrameHeaderSize, len));
}

struct Corpus {
  std::vector<std::string> manifests;
  std::vector<std::string> primary_runs;
  std::vector<std::string> derived_runs;
};

const Corpus& corpus() {
  static Corpus* c = [] {
    auto* c = new Corpus;
    Manifest plain;
    c->manifests.push_back(plain.encode());
    Manifest full;
    full.committed_version = 41;
    full.segments = {{1, 0}, {4, 123456789}, {UINT32_MAX, UINT64_MAX}};
    full.wal_id = 3;
    full.required_wal_id = 5;
    full.identity_high_water = {{"s", 7}, {"t\xC3\xA9", INT64_MAX}};
    c->manifests.push_back(full.encode());

    PrimaryRunManifest primary;
    c->primary_runs.push_back(primary.encode());
    primary.generation = 9;
    primary.runs = {{"primary.pidx", 255, 4096, 9}, {"primary-L0-\"\xC3\xA9\".pidx.run", 0, 0, UINT64_MAX}};
    c->primary_runs.push_back(primary.encode());
    c->derived_runs.push_back(
        DerivedRunManifest::make(DerivedKind::Secondary, "p", "code", 0, {}, {0, 0}).encode());
    c->derived_runs.push_back(DerivedRunManifest::make(DerivedKind::Text, "docs", "body", 3,
                                                       {{"a.trun", 255, 10, 3}, {"b.trun", 0, 20, 4}}, {12, 345})
                                  .encode());
    c->derived_runs.push_back(
        DerivedRunManifest::make(DerivedKind::Vector, "m", "v\xC3\xA9", UINT64_MAX, {{"x.vrun", 1, 1, 1}}, {0, 0})
            .encode());

    // The manifests and run manifests of a database built through the engine.
    TempDir dir;
    const std::string db = dir.file("db");
    testing::build_database(db);
    for (const auto& [name, bytes] : testing::snapshot_files(db)) {
      if (name == "manifest" || name == "manifest.prev") {
        c->manifests.push_back(bytes);
      } else if (name.ends_with("primary.runs")) {
        c->primary_runs.push_back(bytes);
      } else if (name.ends_with(".runs")) {
        c->derived_runs.push_back(bytes);
      }
    }
    return c;
  }();
  return *c;
}

// Whether `m` encodes to bytes that decode to `m` again. Anything that
// decodes must: a refusal here is a fault, not a refused input.
template <typename M>
bool survives_encoding(const M& m) {
  try {
    return M::decode(m.encode()) == m;
  } catch (const Error&) {
    return false;
  }
}

Manifest read_manifest(std::string_view bytes) {
  const Manifest m = Manifest::decode(bytes);
  require(survives_encoding(m), "manifest does not survive encoding");
  return m;
}

void read_primary_runs(std::string_view bytes) {
  const PrimaryRunManifest m = PrimaryRunManifest::decode(bytes);
  for (const auto& run : m.runs) require(run_manifest::is_valid_run_file_name(run.file), "invalid run name accepted");
  require(survives_encoding(m), "primary run manifest does not survive encoding");
}

void read_derived_runs(std::string_view bytes) {
  const DerivedRunManifest m = DerivedRunManifest::decode(bytes);
  for (const auto& run : m.runs) require(run_manifest::is_valid_run_file_name(run.file), "invalid run name accepted");
  require(survives_encoding(m), "derived run manifest does not survive encoding");
}

// Mutated samples of `samples`; odd inputs get a whole frame again.
std::function<std::string(uint64_t)> mutated(const std::vector<std::string>& samples, ByteMutator& mutator) {
  return [&samples, &mutator](uint64_t i) {
    std::string input = mutator.mutate(samples[i % samples.size()], samples[mutator.rng().below(samples.size())]);
    if (i % 2 == 1) fix_frame(input, i % 4 == 3);
    return input;
  };
}

FuzzOutcome fuzz_manifests(uint64_t count) {
  ByteMutator mutator(0x3A7);
  return testing::run_fuzz(count, mutated(corpus().manifests, mutator),
                           [](const std::string& input) { (void)read_manifest(input); });
}

FuzzOutcome fuzz_primary_runs(uint64_t count) {
  ByteMutator mutator(0x9121);
  return testing::run_fuzz(count, mutated(corpus().primary_runs, mutator),
                           [](const std::string& input) { read_primary_runs(input); });
}

FuzzOutcome fuzz_derived_runs(uint64_t count) {
  ByteMutator mutator(0xD3E);
  return testing::run_fuzz(count, mutated(corpus().derived_runs, mutator),
                           [](const std::string& input) { read_derived_runs(input); });
}

// Loading from a directory: the input is "manifest"; the second copy is,
// by input, a valid manifest, missing, or damaged. Loading must take the
// first copy when it decodes, else the second when it decodes, else refuse.
FuzzOutcome fuzz_load(uint64_t count, uint64_t& from_previous) {
  const Corpus& c = corpus();
  TempDir dir;
  const std::string current = dir.file(manifest::kManifestFile);
  const std::string previous = dir.file(manifest::kPreviousFile);
  ByteMutator mutator(0x10AD);
  std::optional<std::string> second;
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = c.manifests[i % c.manifests.size()];
        switch (mutator.rng().below(3)) {
          case 0:
            second = c.manifests[mutator.rng().below(c.manifests.size())];
            break;
          case 1:
            second.reset();
            break;
          default:
            second = mutator.mutate(sample);
            fix_frame(*second, false);
            break;
        }
        std::string input = mutator.mutate(sample);
        if (i % 2 == 1) fix_frame(input, false);
        return input;
      },
      [&](const std::string& input) {
        testing::write_file(current, input);
        std::remove(previous.c_str());
        if (second) testing::write_file(previous, *second);
        std::optional<Manifest> first_ok, second_ok;
        try {
          first_ok = Manifest::decode(input);
        } catch (const Error&) {
        }
        try {
          if (second) second_ok = Manifest::decode(*second);
        } catch (const Error&) {
        }
        require(Manifest::previous(dir.path()) == second_ok, "second copy read differently");
        manifest::LoadedManifest loaded;
        try {
          loaded = Manifest::load(dir.path());
        } catch (const Error& e) {
          require(!first_ok && !second_ok, "a valid copy was not loaded");
          require(e.kind() == ErrorKind::Corrupt && e.text().starts_with("no valid manifest (primary: "),
                  "unexpected refusal");
          throw;
        }
        if (first_ok) {
          require(!loaded.from_previous && loaded.manifest == *first_ok, "first copy not taken");
        } else {
          require(second_ok && loaded.from_previous && loaded.manifest == *second_ok, "second copy not taken");
          ++from_previous;
        }
      });
}

TEST(ManifestFuzz, SamplesDecode) {
  const Corpus& c = corpus();
  ASSERT_GE(c.manifests.size(), 3u);
  ASSERT_GE(c.primary_runs.size(), 2u);
  ASSERT_GE(c.derived_runs.size(), 4u);
  for (const std::string& s : c.manifests) EXPECT_NO_THROW(read_manifest(s));
  for (const std::string& s : c.primary_runs) EXPECT_NO_THROW(read_primary_runs(s));
  for (const std::string& s : c.derived_runs) EXPECT_NO_THROW(read_derived_runs(s));
  // At least one manifest carries a catalog for the fuzzer to reach.
  bool catalog = false;
  for (const std::string& s : c.manifests) catalog = catalog || Manifest::decode(s).catalog.has_value();
  EXPECT_TRUE(catalog);
}

TEST(ManifestFuzz, FrameFixUpReachesTheBody) {
  std::string bytes = corpus().manifests[1];
  bytes.push_back(' ');  // trailing bytes are ignored by the manifest
  bytes[manifest::kFrameHeaderSize] = '[';
  EXPECT_EQ(testing::error_text([&] { Manifest::decode(bytes); }).find("crc mismatch") != std::string::npos, true);
  fix_frame(bytes, true);
  EXPECT_NE(testing::error_text([&] { Manifest::decode(bytes); }).find("invalid json"), std::string::npos);
}

struct FuzzCase {
  const char* label;
  FuzzOutcome (*run)(uint64_t);
};

const FuzzCase kCases[] = {
    {"manifest", fuzz_manifests},
    {"primary run manifest", fuzz_primary_runs},
    {"derived run manifest", fuzz_derived_runs},
};

void print(const char* what, const FuzzOutcome& out) {
  testing::print_fuzz_outcome(std::string(what) + " fuzz", out);
}

TEST(ManifestFuzz, MutatedFilesAreDecodedOrRefused) {
  for (const FuzzCase& fc : kCases) {
    SCOPED_TRACE(fc.label);
    const FuzzOutcome out = fc.run(testing::fuzz_inputs(testing::kFuzzInputs));
    EXPECT_GT(out.accepted, 0u);
    EXPECT_GT(out.refused, 0u);
  }
}

TEST(ManifestFuzz, LoadingPicksAValidCopy) {
  uint64_t from_previous = 0;
  const FuzzOutcome out = fuzz_load(testing::fuzz_inputs(testing::kFuzzInputs), from_previous);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
  EXPECT_GT(from_previous, 0u);
}

void stress(const FuzzCase& fc) {
  const FuzzOutcome out = fc.run(testing::fuzz_inputs(testing::kStressFuzzInputs));
  print(fc.label, out);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

TEST(StressManifestFuzz, MutatedManifestsAreDecodedOrRefused) { stress(kCases[0]); }
TEST(StressManifestFuzz, MutatedPrimaryRunManifestsAreDecodedOrRefused) { stress(kCases[1]); }
TEST(StressManifestFuzz, MutatedDerivedRunManifestsAreDecodedOrRefused) { stress(kCases[2]); }

TEST(StressManifestFuzz, LoadingPicksAValidCopy) {
  uint64_t from_previous = 0;
  const FuzzOutcome out = fuzz_load(testing::fuzz_inputs(testing::kStressFuzzInputs), from_previous);
  print("manifest load", out);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
  EXPECT_GT(from_previous, 0u);
}

}  // namespace manifest_fuzz_test
}  // namespace
}  // namespace vorlakdb
