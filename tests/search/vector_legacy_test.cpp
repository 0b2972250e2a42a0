// The older vector file format: files written here byte for byte from a
// graph load into an index that searches exactly like the graph; a table of
// damaged files, each refused with its message and none crashing; cut and
// randomly damaged files never get past the reader unnoticed.
#include "search/vector_legacy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "search/vector_run.h"
#include "support/temp_dir.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::search {
namespace {
namespace vector_legacy_test {

using testing::TempDir;

// Builds a definition with column "emb" to match the identity the reader checks; metric, m,
// ef_construction and quantized are the fields whose mismatch with the file header the damage
// table refuses as a changed definition.
schema::VectorIndexDef def_of(VectorMetric metric, uint64_t m, uint64_t efc, bool quantized) {
  schema::VectorIndexDef d;
  d.column = "emb";
  d.metric = metric;
  d.m = m;
  d.ef_construction = efc;
  d.quantized = quantized;
  return d;
}

// Fills n vectors of dim floats from a standard normal seeded with seed, so the same seed always
// gives the same data; the tests rely on this to use one seed for the stored points and another
// for the queries.
std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = g(rng);
  }
  return out;
}

// ---- a format-3 writer, field by field ----

struct Node {
  std::string id;
  uint8_t tombstone = 0;
  // Written independently of the vector bytes, so a case can claim a dimension the bytes do not
  // back, as the huge-dimension case does to reach "truncated vector".
  uint32_t dim = 0;     // as written
  std::string vector;   // the vector's bytes as written
  // A non-negative value is written in place of links.size() while the lists themselves are still
  // written, so a count of 0 with one list present yields "bad level count".
  int layer_count = -1;  // as written; -1: links.size()
  std::vector<std::vector<uint32_t>> links;
};

// The defaults are the header an unedited small_file is read with under small_def (m 4,
// ef_construction 16, unquantized, generation 7, entry node 0 on top level 0), so each damage case
// changes only the field it names.
struct File {
  uint32_t format = 3;
  std::string table = "t";
  std::string column = "emb";
  uint8_t metric = 2;
  uint32_t m = 4;
  uint32_t efc = 16;
  uint8_t quantized = 0;
  uint64_t generation = 7;
  uint8_t top_level = 0;
  uint32_t entry = 0;
  uint64_t rng = 0x1234;
  // Written in place of nodes.size() when not negative, letting a case claim more nodes than the
  // payload holds.
  int64_t count = -1;  // -1: nodes.size()
  std::vector<Node> nodes;
  // Appended inside the payload and so covered by the frame's CRC; the reader accepts and ignores
  // these bytes.
  std::string trailer;  // payload bytes after the last node
};

// Appends the value's raw bytes in the host's byte order, so every multi-byte field of the image
// is laid out as this machine stores it.
template <typename T>
void add(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// A u16 length prefix followed by the bytes.
void add_str16(std::string& b, const std::string& s) {
  add<uint16_t>(b, static_cast<uint16_t>(s.size()));
  b += s;
}

// Exactly 4 bytes per float, with no dimension prefix; the writer emits the dimension as a
// separate field.
std::string f32_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

// Header fields come first, in this fixed order; with table "t" and column "emb" the header is
// 4+3+5+1+4+4+1+8+1+4+8+4 = 47 bytes. Each node then follows as id, tombstone byte, dimension,
// vector bytes, layer count and its lists.
std::string payload_of(const File& f) {
  std::string b;
  add<uint32_t>(b, f.format);
  add_str16(b, f.table);
  add_str16(b, f.column);
  add<uint8_t>(b, f.metric);
  add<uint32_t>(b, f.m);
  add<uint32_t>(b, f.efc);
  add<uint8_t>(b, f.quantized);
  add<uint64_t>(b, f.generation);
  add<uint8_t>(b, f.top_level);
  add<uint32_t>(b, f.entry);
  add<uint64_t>(b, f.rng);
  add<uint32_t>(b, f.count < 0 ? static_cast<uint32_t>(f.nodes.size()) : static_cast<uint32_t>(f.count));
  for (const Node& n : f.nodes) {
    add_str16(b, n.id);
    add<uint8_t>(b, n.tombstone);
    add<uint32_t>(b, n.dim);
    b += n.vector;
    // The layer count is a single byte, which is why counts such as 64 and 65 can be written
    // directly for the level-count cases.
    add<uint8_t>(b, static_cast<uint8_t>(n.layer_count < 0 ? n.links.size() : n.layer_count));
    // Each layer's list is written as a u32 length followed by that many u32 neighbour indices.
    for (const auto& list : n.links) {
      add<uint32_t>(b, static_cast<uint32_t>(list.size()));
      for (uint32_t x : list) add<uint32_t>(b, x);
    }
  }
  return b + f.trailer;
}

// The frame is the 8-byte magic, the CRC-32 of the payload and the payload length as a u64: 20
// bytes, after which the payload starts.
std::string frame(const std::string& payload) {
  std::string b = "VRLKVIDX";
  add<uint32_t>(b, util::crc32(payload));
  add<uint64_t>(b, payload.size());
  return b + payload;
}

std::string encode(const File& f) { return frame(payload_of(f)); }

// The format-3 image of an in-memory graph, as the older writer laid it out.
File file_of(const HnswIndex& g, const schema::VectorIndexDef& def, uint64_t generation) {
  // Writes the graph's own entry, top level and RNG state so that the graph loaded back can be
  // compared with g field for field, including rng_state.
  File f;
  f.metric = static_cast<uint8_t>(def.metric);
  f.m = static_cast<uint32_t>(def.m);
  f.efc = static_cast<uint32_t>(def.ef_construction);
  f.quantized = def.quantized ? 1 : 0;
  f.generation = generation;
  f.top_level = static_cast<uint8_t>(g.top_level());
  // A graph without an entry point is written with kNoEntry in the entry field.
  f.entry = g.entry().has_value() ? *g.entry() : kNoEntry;
  f.rng = g.rng_state();
  for (uint32_t i = 0; i < g.node_count(); ++i) {
    Node n;
    n.id = *g.id(i);
    n.tombstone = g.tombstone(i);
    n.dim = static_cast<uint32_t>(g.store().dim());
    // A quantized vector is written as its 4-byte float scale followed by one code byte per
    // dimension; an f32 vector is written as its floats.
    if (def.quantized) {
      QuantizedVector q = g.store().i8_at(i);
      n.vector.append(reinterpret_cast<const char*>(&q.scale), 4);
      n.vector.append(reinterpret_cast<const char*>(q.codes.data()), q.codes.size());
    } else {
      std::span<const float> v = g.store().f32_at(i);
      n.vector = f32_bytes(std::vector<float>(v.begin(), v.end()));
    }
    // One list per layer the node has, from layer 0 upward.
    for (unsigned l = 0; l < g.layer_count(i); ++l) {
      std::span<const uint32_t> list = g.links(i, l);
      n.links.emplace_back(list.begin(), list.end());
    }
    f.nodes.push_back(std::move(n));
  }
  return f;
}

// Three nodes on one layer each, fully linked; node 1 is tombstoned.
File small_file() {
  // Node i sits at (i, 1) and links on layer 0 to the other two nodes, i+1 and i+2 mod 3; node 0
  // is the File default entry at top level 0.
  File f;
  for (int i = 0; i < 3; ++i) {
    Node n;
    n.id = "r" + std::to_string(i);
    n.dim = 2;
    n.vector = f32_bytes({float(i), 1.0f});
    n.links = {{uint32_t((i + 1) % 3), uint32_t((i + 2) % 3)}};
    f.nodes.push_back(n);
  }
  // The tombstoned node keeps its place and links but gets no id-map entry, so loads of this file
  // show 3 nodes and 2 live ids.
  f.nodes[1].tombstone = 1;
  return f;
}

// Agrees with the File defaults, so an unedited small_file reads without error.
schema::VectorIndexDef small_def() { return def_of(VectorMetric::L2, 4, 16, false); }

// Returns the text of the Error the reader throws, or "" when the image is accepted. An Error of a
// kind other than Corrupt fails the expectation but still returns its text; exceptions of other
// types are not caught.
std::string read_error(const std::string& image, const schema::VectorIndexDef& def) {
  try {
    read_legacy_vidx(image, "t", "emb", def);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.text();
    return e.text();
  }
  return "";
}

TEST(VectorLegacy, GraphLoadsAndSearchesLikeTheOneWritten) {
  for (bool quantized : {false, true}) {
    for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::L2}) {
      SCOPED_TRACE(::testing::Message() << "quantized " << quantized << " metric " << int(metric));
      const auto def = def_of(metric, 6, 40, quantized);
      const auto data = random_vectors(400, 8, 11);
      HnswIndex g(def);
      for (size_t i = 0; i < data.size(); ++i) g.insert("id" + std::to_string(i), data[i]);
      // Two records deleted before the file was written: their nodes stay as
      // tombstones that searches walk through.
      for (std::string_view gone : {"id3", "id250"}) g.set_dead(*g.erase_id(gone));

      // The generation written into the header, 42, comes back alongside the index.
      auto [idx, generation] = read_legacy_vidx(encode(file_of(g, def, 42)), "t", "emb", def);
      EXPECT_EQ(generation, 42u);
      const HnswIndex& live = idx.live();
      ASSERT_EQ(live.node_count(), g.node_count());
      EXPECT_EQ(live.live_count(), g.live_count());
      EXPECT_EQ(live.entry(), g.entry());
      EXPECT_EQ(live.top_level(), g.top_level());
      EXPECT_EQ(live.rng_state(), g.rng_state());
      EXPECT_EQ(live.link_count(), g.link_count());
      EXPECT_EQ(live.layer_list_count(), g.layer_list_count());
      EXPECT_TRUE(idx.mapped().empty());
      EXPECT_FALSE(idx.frozen_generation().has_value());
      EXPECT_FALSE(live.live_node("id3").has_value());
      for (uint32_t i = 0; i < g.node_count(); ++i) {
        // Norms are compared as bit patterns, so even a change of sign on a zero or a different
        // rounding counts as a difference.
        ASSERT_EQ(std::bit_cast<uint32_t>(live.norm(i)), std::bit_cast<uint32_t>(g.norm(i))) << i;
      }
      uint64_t id_bytes = 0;
      // Every node counts, tombstoned ones included: its id's length plus 40, so "id0" adds 43.
      for (uint32_t i = 0; i < g.node_count(); ++i) id_bytes += g.id(i)->size() + 40;
      EXPECT_EQ(idx.live_id_bytes(), id_bytes);

      for (const auto& q : random_vectors(20, 8, 5)) {
        auto a = g.search(q, 30);
        auto b = live.search(q, 30);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
          // Same node and same distance bits at every position: the loaded graph must walk exactly
          // as the written one does.
          ASSERT_EQ(a[i].node, b[i].node);
          ASSERT_EQ(std::bit_cast<uint32_t>(a[i].dist), std::bit_cast<uint32_t>(b[i].dist));
        }
        for (const VectorHit& h : idx.search_raw(q, 10, 40)) {
          EXPECT_NE(h.id, "id3");
          EXPECT_NE(h.id, "id250");
        }
      }
      // The loaded graph goes on taking vectors like any live graph, and
      // reaches the current format through a run.
      idx.insert("new", data[7]);
      TempDir dir;
      // Moves the live graph, including the node just inserted, into a mapped run at generation
      // 43.
      idx.flush_delta_mmap(dir.file("r.vidx.run"), "t", "emb", def, 43);
      ASSERT_EQ(idx.mapped().size(), 1u);
      EXPECT_EQ(idx.live_len(), g.live_count() + 1);
      auto hits = idx.search_raw(data[7], 2, 40);
      ASSERT_EQ(hits.size(), 2u);
      // "new" was given the very vector of id7, so both lie at distance zero from the query and
      // either order is accepted.
      EXPECT_TRUE((hits[0].id == "new" && hits[1].id == "id7") ||
                  (hits[0].id == "id7" && hits[1].id == "new"));
    }
  }
}

TEST(VectorLegacy, HandWrittenFileDetails) {
  // The payload's trailing bytes are ignored, as are bytes after it.
  File f = small_file();
  // "junk" sits inside the framed payload, while "more" lies past the length the frame declares.
  f.trailer = "junk";
  auto [idx, generation] = read_legacy_vidx(encode(f) + "more", "t", "emb", small_def());
  EXPECT_EQ(generation, 7u);
  EXPECT_EQ(idx.live().node_count(), 3u);
  EXPECT_EQ(idx.live_len(), 2u);  // the tombstoned node has no id-map entry
  EXPECT_FALSE(idx.live().live_node("r1").has_value());
  EXPECT_EQ(idx.live().live_node("r2"), 2u);

  // No entry point although nodes exist: a graph nothing is found in.
  f = small_file();
  // kNoEntry in the header with three nodes present loads as a graph with no entry, so every
  // search comes back empty.
  f.entry = kNoEntry;
  auto [no_entry, g2] = read_legacy_vidx(encode(f), "t", "emb", small_def());
  EXPECT_FALSE(no_entry.live().entry().has_value());
  EXPECT_TRUE(no_entry.search_raw(std::vector<float>{0, 1}, 3, 10).empty());

  // Top level 63 with an entry node of 64 layers is the deepest graph.
  f = small_file();
  // Node 0, the entry, gets 64 lists (63 of them empty) to match top level 63; the other nodes
  // keep one layer.
  f.top_level = 63;
  f.nodes[0].links.resize(64);
  auto [deep, g3] = read_legacy_vidx(encode(f), "t", "emb", small_def());
  EXPECT_EQ(deep.live().top_level(), 63u);
  EXPECT_EQ(deep.live().layer_count(0), 64u);

  // A definition with m 1 reads a file written with m 1 (its graph uses 2).
  f = small_file();
  f.m = 1;
  auto [m1, g4] = read_legacy_vidx(encode(f), "t", "emb", def_of(VectorMetric::L2, 1, 16, false));
  EXPECT_EQ(m1.live().params().m, 2u);

  // Quantized: codes and scale are taken as stored; the norm is the scale
  // times the root of the exact sum of squared codes.
  f = small_file();
  f.quantized = 1;
  for (Node& n : f.nodes) {
    n.vector.clear();
    add<float>(n.vector, 0.5f);
    n.vector += std::string("\x03\xfc", 2);  // 3, -4
  }
  auto [q, g5] = read_legacy_vidx(encode(f), "t", "emb", def_of(VectorMetric::L2, 4, 16, true));
  // Worked example: codes 3 and -4 give 9 + 16 = 25, whose root is 5, and 0.5 * 5 = 2.5.
  EXPECT_EQ(q.live().norm(0), 2.5f);
  EXPECT_EQ(q.live().store().i8_at(2).codes[1], -4);

  // A layer-0 list longer than M0 (8 for m 4) is cut to M0.
  f = File{};
  // Node i sits at coordinate i and lists all 11 other nodes on layer 0, three more than the limit
  // of 8.
  for (int i = 0; i < 12; ++i) {
    Node n;
    n.id = "n" + std::to_string(i);
    n.dim = 1;
    n.vector = f32_bytes({float(i)});
    for (int j = 0; j < 12; ++j) {
      if (j != i) {
        if (n.links.empty()) n.links.emplace_back();
        n.links[0].push_back(uint32_t(j));
      }
    }
    f.nodes.push_back(n);
  }
  auto [cut, g6] = read_legacy_vidx(encode(f), "t", "emb", small_def());
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(cut.live().links(i, 0).size(), 8u);
  // 12 nodes times 8 kept neighbours gives 96 links.
  EXPECT_EQ(cut.live().link_count(), 12u * 8u);
  // Coordinate 4 is nearest to 4.2, so search still reaches the right node after the lists are
  // cut.
  EXPECT_EQ(cut.search_raw(std::vector<float>{4.2f}, 1, 10).at(0).id, "n4");
}

TEST(VectorLegacy, DamagedFilesAreRefusedWithTheirMessage) {
  // Each case edits a fresh small_file and must be refused with exactly its message; def defaults
  // to small_def and is replaced only where the case concerns the definition itself.
  struct Case {
    const char* name;
    std::function<void(File&)> edit;
    std::string message;
    schema::VectorIndexDef def = small_def();
  };
  const std::vector<Case> cases = {
      {"format 4 word in the payload", [](File& f) { f.format = 4; }, "vidx: unsupported format"},
      {"table", [](File& f) { f.table = "u"; }, "vidx: identity mismatch"},
      {"column", [](File& f) { f.column = "other"; }, "vidx: identity mismatch"},
      {"metric", [](File& f) { f.metric = 0; }, "vidx: index definition changed"},
      {"m", [](File& f) { f.m = 5; }, "vidx: index definition changed"},
      {"m 2 for a definition of m 1", [](File& f) { f.m = 2; }, "vidx: index definition changed",
       def_of(VectorMetric::L2, 1, 16, false)},
      {"ef_construction", [](File& f) { f.efc = 17; }, "vidx: index definition changed"},
      {"quantized", [](File& f) { f.quantized = 1; }, "vidx: index definition changed"},
      {"top level 64", [](File& f) { f.top_level = 64; }, "vidx: implausible top level"},
      {"node count above the payload", [](File& f) { f.count = 100000; },
       "vidx: implausible node count"},
      {"node count near the payload length", [](File& f) { f.count = 100; }, "unexpected end of data"},
      {"huge dimension", [](File& f) { f.nodes[2].dim = 0x7fffffff; }, "vidx: truncated vector"},
      {"second dimension differs",
       [](File& f) {
         // Node 1 is consistent on its own (one float for dimension 1) but disagrees with node 0's
         // dimension of 2.
         f.nodes[1].dim = 1;
         f.nodes[1].vector = f32_bytes({1});
       },
       "vidx: inconsistent dimensions"},
      {"empty vectors",
       [](File& f) {
         // The comma operator sets dimension 0 and clears the bytes of every node, so all nodes
         // agree on an empty vector.
         for (Node& n : f.nodes) n.dim = 0, n.vector.clear();
       },
       "vidx: empty vector"},
      {"level count 0", [](File& f) { f.nodes[1].layer_count = 0; }, "vidx: bad level count"},
      {"level count 65",
       [](File& f) {
         // 65 lists is one more than the 64 the deep-graph case accepts; top level stays 0 so the
         // level count is the only fault.
         f.nodes[0].links.resize(65);
         f.top_level = 0;
       },
       "vidx: bad level count"},
      {"neighbour equal to the node count", [](File& f) { f.nodes[0].links[0][0] = 3; },
       "vidx: neighbor out of range"},
      {"entry node out of range", [](File& f) { f.entry = 3; }, "vidx: invalid entry point"},
      {"top level above the entry node", [](File& f) { f.top_level = 1; },
       "vidx: invalid entry point"},
      {"neighbour below its layer",
       [](File& f) {
         // Node 0 has layers 0 to 2 and on layer 2 links node 2, which has only layers 0 and 1.
         // Entry 0 at top level 2 is valid, so the reader gets as far as the link check.
         f.nodes[0].links = {{1, 2}, {2}, {2}};
         f.nodes[2].links = {{0, 1}, {0}};
         f.entry = 0;
         f.top_level = 2;
       },
       "vidx: neighbor below its layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = small_file();
    c.edit(f);
    EXPECT_EQ(read_error(encode(f), c.def), c.message);
  }

  // A link count beyond the payload.
  File f = small_file();
  std::string payload = payload_of(f);
  // The last node's single list: its length is the 12 bytes before the end
  // (u32 count, two u32 neighbours).
  uint32_t huge = 0x40000000;
  // Overwrites the list length with 0x40000000, that is 2^32 bytes of neighbours at 4 bytes each,
  // far beyond what remains of the payload.
  std::memcpy(payload.data() + payload.size() - 12, &huge, 4);
  EXPECT_EQ(read_error(frame(payload), small_def()), "vidx: truncated links");

  // Frame damage: one flipped payload byte fails the CRC.
  std::string image = encode(small_file());
  // Byte 30 of the image is payload byte 10, the 'm' of "emb"; flipping 0x20 changes only its
  // case, and the CRC check reports it ahead of the identity check.
  image[30] ^= 0x20;
  EXPECT_EQ(read_error(image, small_def()), "vidx: crc mismatch");
}

TEST(VectorLegacy, BaseFileDispatch) {
  TempDir dir;
  const std::string path = dir.file("b.vidx");
  const auto def = small_def();
  auto load_error = [&](const std::string& bytes) -> std::string {
    testing::write_file(path, bytes);
    try {
      load_base_vidx_file(path, "t", "emb", def);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.text();
      return e.text();
    }
    return "";
  };
  // Empty input, a magic with one byte, and a magic with 7 bytes are each refused as bad magic
  // before any format is chosen.
  EXPECT_EQ(load_error(""), "vidx: bad magic");
  EXPECT_EQ(load_error("VRLKVIDX\x03"), "vidx: bad magic");
  EXPECT_EQ(load_error(std::string("VRLKVIDX\x03\0\0\0\0\0\0", 15)), "vidx: bad magic");
  // A format-3 file whose CRC happens to be 4 is taken for a run file.
  EXPECT_EQ(load_error(std::string("VRLKVIDX\x04\0\0\0", 12) + std::string(60, '\0')),
            "vidx: invalid header length");

  // A legacy file loads into the live graph; a run file loads mapped.
  testing::write_file(path, encode(small_file()));
  // A format-3 file is loaded into the live graph and leaves no mapped runs.
  auto [legacy, g1] = load_base_vidx_file(path, "t", "emb", def);
  EXPECT_EQ(g1, 7u);
  EXPECT_EQ(legacy.live().node_count(), 3u);
  EXPECT_TRUE(legacy.mapped().empty());

  // Overwrites the same path with the current format at generation 9, so the same loader now takes
  // the mapped path.
  dump_vidx_file(legacy.live(), path, "t", "emb", def, 9);
  auto [run, g2] = load_base_vidx_file(path, "t", "emb", def);
  EXPECT_EQ(g2, 9u);
  ASSERT_EQ(run.mapped().size(), 1u);
  EXPECT_EQ(run.live().node_count(), 0u);
  // The tombstoned node 1 leaves two live ids in the run.
  EXPECT_EQ(run.live_len(), 2u);

  // A missing file throws Error; its kind is not checked here.
  EXPECT_THROW(load_base_vidx_file(dir.file("missing.vidx"), "t", "emb", def), Error);
}

TEST(VectorLegacy, EveryCutOfThePayloadIsRefused) {
  File f = small_file();
  // Two layers on nodes 0 and 2 (entry 0, top level 1) make the cuts also fall inside upper-layer
  // lists.
  f.nodes[0].links = {{1, 2}, {2}};
  f.nodes[2].links = {{0, 1}, {0}};
  f.top_level = 1;
  const std::string payload = payload_of(f);
  // The uncut payload must load, so that each refusal below is caused by the cut alone.
  ASSERT_EQ(read_error(frame(payload), small_def()), "");
  for (size_t len = 0; len < payload.size(); ++len) {
    SCOPED_TRACE(len);
    // frame recomputes the CRC over the cut payload, so only the reader's structural checks can
    // refuse it; len 0 covers the empty payload.
    EXPECT_NE(read_error(frame(payload.substr(0, len)), small_def()), "");
  }
}

// Random damage to a real file of either format, through the base-file
// reader, checksums recomputed so that the structural checks are reached:
// the file is refused with Corrupt or loads into an index that searches.
void fuzz_base_files(int rounds, uint32_t seed) {
  TempDir dir;
  const std::string path = dir.file("f.vidx");
  std::mt19937 rng(seed);
  for (bool quantized : {false, true}) {
    const auto def = def_of(VectorMetric::Cosine, 4, 8, quantized);
    HnswIndex g(def);
    const auto data = random_vectors(60, 3, 3);
    for (size_t i = 0; i < data.size(); ++i) g.insert("k" + std::to_string(i), data[i]);
    // The legacy image is kept unframed so it can be damaged and then framed with a matching CRC.
    const std::string legacy = payload_of(file_of(g, def, 5));
    dump_vidx_file(g, path, "t", "emb", def, 5);
    const std::string current = testing::read_file(path);
    const auto queries = random_vectors(3, 3, 8);
    for (int round = 0; round < rounds; ++round) {
      const bool old_format = round % 2 == 0;
      std::string b = old_format ? legacy : current;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Legacy damage skips the 4-byte format word, so the payload stays format 3.
        // Current-format damage skips the first 16 bytes, so the magic and whatever precedes
        // offset 16 stay as written.
        size_t at = (old_format ? 4 : 16) + rng() % (b.size() - (old_format ? 4 : 16));
        // A random byte, which may happen to equal the old one.
        b[at] = static_cast<char>(rng());
      }
      // One round in eight also truncates the image to a random shorter length.
      if (rng() % 8 == 0) b.resize(rng() % b.size());
      if (old_format) {
        b = frame(b);
      } else if (b.size() >= 24) {
        uint32_t h;
        std::memcpy(&h, b.data() + 20, 4);
        if (h >= 16 && h <= b.size()) {
          uint32_t body = util::crc32(b.data() + h, b.size() - h);
          std::memcpy(b.data() + 16, &body, 4);
          uint32_t head = util::crc32(b.data() + 16, size_t{h} - 16);
          std::memcpy(b.data() + 12, &head, 4);
        }
      }
      testing::write_file(path, b);
      try {
        // A file that loads must also search and take an insert without crashing.
        auto [idx, generation] = load_base_vidx_file(path, "t", "emb", def);
        (void)generation;
        for (const auto& q : queries) idx.search_raw(q, 5, 10);
        idx.insert("fresh", data[0]);
      } catch (const Error& e) {
        // Any refusal must be Corrupt; ASSERT ends the whole helper on the first other kind.
        ASSERT_EQ(e.kind(), ErrorKind::Corrupt) << e.text();
      }
    }
  }
}

// A short run of 100 rounds, split evenly between the two formats.
TEST(VectorLegacy, RandomDamageIsRefusedOrHarmless) { fuzz_base_files(100, 1); }

// The same damage over 40000 rounds with its own seed.
TEST(StressVectorLegacyFuzz, RandomDamageIsRefusedOrHarmless) { fuzz_base_files(40000, 4321); }

}  // namespace vector_legacy_test
}  // namespace
}  // namespace vorlakdb::search
