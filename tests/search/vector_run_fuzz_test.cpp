// Mutation fuzzing of vector index files: run files (format 4), loaded
// mapped and searched in place, and the older format-3 base files, parsed
// into a live graph. Half of the inputs get their checksums recomputed so
// that the damage reaches the node parsing behind them; an accepted file is
// then searched, walked node by node and layer by layer, and changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "search/hnsw.h"
#include "search/vector_index.h"
#include "search/vector_legacy.h"
#include "search/vector_run.h"
#include "support/fuzz.h"
#include "support/temp_dir.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::search {
namespace {
namespace vector_run_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

schema::VectorIndexDef def_of(VectorMetric metric, uint64_t m, uint64_t efc, bool quantized) {
  schema::VectorIndexDef d;
  d.column = "emb";
  d.metric = metric;
  d.m = m;
  d.ef_construction = efc;
  d.quantized = quantized;
  return d;
}

std::vector<float> random_vector(testing::FuzzRng& rng, size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = static_cast<float>(static_cast<int>(rng.below(2001)) - 1000) / 250.0f;
  return v;
}

HnswIndex graph_of(const schema::VectorIndexDef& def, size_t nodes, size_t dim, uint64_t seed) {
  HnswIndex g(def);
  testing::FuzzRng rng(seed);
  for (size_t i = 0; i < nodes; ++i) g.insert("n" + std::to_string(i), random_vector(rng, dim));
  // A few retired nodes, so that tombstones are written.
  for (size_t i = 1; i < nodes; i += 7) {
    if (std::optional<uint32_t> node = g.erase_id("n" + std::to_string(i))) g.set_dead(*node);
  }
  return g;
}

// One sample: the definition it was written under, its dimension and bytes.
struct Sample {
  schema::VectorIndexDef def;
  size_t dim = 0;
  std::string bytes;
};

// The shapes every format is sampled with: empty, tiny, float32 and int8
// over every metric, one graph past the per-node index limit of runs.
struct Shape {
  VectorMetric metric;
  bool quantized;
  size_t nodes;
  size_t dim;
};
constexpr Shape kShapes[] = {{VectorMetric::L2, false, 0, 3},
                             {VectorMetric::Cosine, false, 1, 2},
                             {VectorMetric::Dot, false, 40, 4},
                             {VectorMetric::Cosine, true, 60, 5},
                             {VectorMetric::L2, true, 300, 2}};

// ---- checksum fix-ups ----

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Format 4: body CRC over [H, EOF), header CRC over [16, H).
void reseal_run(std::string& b) {
  if (b.size() < 24) return;
  const uint32_t h = u32_at(b, 20);
  if (h < 16 || h > b.size()) return;
  put32(b, 16, util::crc32(b.data() + h, b.size() - h));
  put32(b, 12, util::crc32(b.data() + 16, size_t{h} - 16));
}

// Format 3: payload CRC over the payload's stated length.
void reseal_legacy(std::string& b) {
  if (b.size() < 20) return;
  uint64_t len;
  std::memcpy(&len, b.data() + 12, 8);
  if (len > b.size() - 20) return;
  put32(b, 8, util::crc32(b.data() + 20, len));
}

// ---- a format-3 image of a graph, laid out field by field ----

template <typename T>
void add(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void add_str16(std::string& b, std::string_view s) {
  add<uint16_t>(b, static_cast<uint16_t>(s.size()));
  b += s;
}

std::string legacy_image(const HnswIndex& g, const schema::VectorIndexDef& def, uint64_t generation) {
  std::string p;
  add<uint32_t>(p, kVidxLegacyFormat);
  add_str16(p, "t");
  add_str16(p, def.column);
  add<uint8_t>(p, static_cast<uint8_t>(def.metric));
  add<uint32_t>(p, static_cast<uint32_t>(def.m));
  add<uint32_t>(p, static_cast<uint32_t>(def.ef_construction));
  add<uint8_t>(p, def.quantized ? 1 : 0);
  add<uint64_t>(p, generation);
  add<uint8_t>(p, static_cast<uint8_t>(g.top_level()));
  add<uint32_t>(p, g.entry().value_or(kNoEntry));
  add<uint64_t>(p, g.rng_state());
  add<uint32_t>(p, static_cast<uint32_t>(g.node_count()));
  for (uint32_t i = 0; i < g.node_count(); ++i) {
    add_str16(p, *g.id(i));
    add<uint8_t>(p, g.tombstone(i));
    add<uint32_t>(p, static_cast<uint32_t>(g.store().dim()));
    if (def.quantized) {
      const QuantizedVector q = g.store().i8_at(i);
      add<float>(p, q.scale);
      p.append(reinterpret_cast<const char*>(q.codes.data()), q.codes.size());
    } else {
      for (float x : g.store().f32_at(i)) add<float>(p, x);
    }
    add<uint8_t>(p, static_cast<uint8_t>(g.layer_count(i)));
    for (unsigned l = 0; l < g.layer_count(i); ++l) {
      const std::span<const uint32_t> list = g.links(i, l);
      add<uint32_t>(p, static_cast<uint32_t>(list.size()));
      for (uint32_t x : list) add<uint32_t>(p, x);
    }
  }
  std::string b = "VRLKVIDX";
  add<uint32_t>(b, util::crc32(p));
  add<uint64_t>(b, p.size());
  return b + p;
}

std::vector<Sample> make_samples(const TempDir& dir, bool legacy) {
  std::vector<Sample> out;
  uint64_t seed = 1;
  for (const Shape& shape : kShapes) {
    const auto def = def_of(shape.metric, 4, 12, shape.quantized);
    const HnswIndex g = graph_of(def, shape.nodes, shape.dim, seed++);
    Sample s{def, shape.dim, {}};
    if (legacy) {
      s.bytes = legacy_image(g, def, 7);
    } else {
      const std::string path = dir.file("sample.vidx");
      dump_vidx_file(g, path, "t", "emb", def, 7);
      s.bytes = testing::read_file(path);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- the readers under test ----

// Searches, walks and changes a loaded run; returns its node count.
size_t exercise_run(MappedHnsw& run, size_t dim) {
  testing::FuzzRng rng(run.node_count());
  for (int q = 0; q < 3; ++q) run.search(random_vector(rng, dim), 8);
  std::vector<float> stored;
  for (uint32_t node = 0; node < run.node_count(); ++node) {
    (void)run.node_id(node);
    (void)run.is_dead(node);
    run.read_vector(node, stored);
    for (unsigned layer = 0; layer < run.layer_count(node); ++layer) {
      const NeighborView links = run.neighbors(node, layer);
      for (size_t i = 0; i < links.size(); ++i) {
        if (links[i] >= run.node_count()) ADD_FAILURE() << "a loaded run links past its nodes";
      }
    }
  }
  if (run.node_count() > 0) {
    const std::string id(run.node_id(0));
    run.retire(id);
    run.search(random_vector(rng, dim), 4);
  }
  return run.node_count();
}

// Searches and changes an index loaded from a base file. An open discards
// a base file whose graph has another dimension than the column (the graph
// would take the column's vectors), and so does this.
void exercise_index(VecIdx& idx, size_t dim) {
  if (idx.live().node_count() > 0 && idx.live().store().dim() != dim)
    throw Error::corrupt("graph dimension differs from the column's");
  testing::FuzzRng rng(dim);
  for (int q = 0; q < 3; ++q) idx.search_raw(random_vector(rng, dim), 5, 10);
  idx.insert("fresh", random_vector(rng, dim));
  idx.remove("n0");
  idx.search_raw(random_vector(rng, dim), 5, 10);
}

size_t read_run(const TempDir& dir, const std::string& bytes, const Sample& as) {
  const std::string path = dir.file("fuzz.vidx");
  testing::write_file(path, bytes);
  std::unique_ptr<MappedHnsw> run = MappedHnsw::load(path, "t", "emb", as.def);
  return exercise_run(*run, as.dim);
}

void read_legacy(const std::string& bytes, const Sample& as) {
  auto [idx, generation] = read_legacy_vidx(bytes, "t", "emb", as.def);
  (void)generation;
  exercise_index(idx, as.dim);
}

// Mutates samples (spliced with others of any shape) and reads each input
// as the sample it came from; every 16th input also goes through the base
// file reader, which picks the format from the bytes.
void fuzz_vector_files(uint64_t count, uint64_t seed, bool legacy) {
  TempDir dir;
  const std::vector<Sample> samples = make_samples(dir, legacy);
  for (const Sample& s : samples) {
    if (legacy) {
      ASSERT_NO_THROW(read_legacy(s.bytes, s));
    } else {
      ASSERT_NO_THROW(read_run(dir, s.bytes, s));
    }
  }
  ASSERT_EQ(read_run(dir, make_samples(dir, false).back().bytes, samples.back()), 300u);

  ByteMutator mutator(seed);
  size_t current = 0;
  uint64_t resealed = 0;
  const std::string base_path = dir.file("base.vidx");
  const FuzzOutcome out = testing::run_fuzz(
      count,
      [&](uint64_t i) {
        current = mutator.rng().below(samples.size());
        const std::string& other = samples[mutator.rng().below(samples.size())].bytes;
        std::string b = mutator.mutate(samples[current].bytes, other);
        if (i % 2 == 0) {
          legacy ? reseal_legacy(b) : reseal_run(b);
          ++resealed;
        }
        return b;
      },
      [&](const std::string& input) {
        const Sample& as = samples[current];
        if (mutator.rng().one_in(16)) {
          testing::write_file(base_path, input);
          auto [idx, generation] = load_base_vidx_file(base_path, "t", "emb", as.def);
          (void)generation;
          exercise_index(idx, as.dim);
        } else if (legacy) {
          read_legacy(input, as);
        } else {
          read_run(dir, input, as);
        }
      });
  testing::print_fuzz_outcome(legacy ? "format-3 files" : "run files", out);
  EXPECT_EQ(out.inputs, count);
  EXPECT_GT(resealed, 0u);
  if (count >= 1000) {
    EXPECT_GT(out.accepted, count / 50) << "too few inputs reach the graph";
    EXPECT_GT(out.refused, count / 50);
  }
}

TEST(VectorRunFuzz, DamagedRunFilesAreRefusedOrReadSafely) {
  fuzz_vector_files(testing::fuzz_inputs(testing::kFuzzInputs), 21, false);
}

TEST(VectorRunFuzz, DamagedLegacyFilesAreRefusedOrReadSafely) {
  fuzz_vector_files(testing::fuzz_inputs(testing::kFuzzInputs), 22, true);
}

TEST(StressVectorRunFuzz, DamagedRunFilesAreRefusedOrReadSafely) {
  fuzz_vector_files(testing::fuzz_inputs(testing::kStressFuzzInputs), 23, false);
}

TEST(StressVectorLegacyFuzz, DamagedLegacyFilesAreRefusedOrReadSafely) {
  fuzz_vector_files(testing::fuzz_inputs(testing::kStressFuzzInputs), 24, true);
}

}  // namespace vector_run_fuzz_test
}  // namespace
}  // namespace vorlakdb::search
