// Vector run files ("vidx" format 4): one HNSW graph written once and then
// searched in place through a read-only memory mapping.
//
// Layout, every integer and float little-endian, fields back to back:
//
//   header (H = 72 + t + c bytes)
//     0  "VRLKVIDX"            8  u32 format = 4     12 u32 header CRC (16..H-1)
//     16 u32 body CRC (H..EOF) 20 u32 H              24 u64 generation
//     32 u32 node count n      36 u64 directory offset
//     44 u8 top level  45 u8 metric  46 u8 quantized  47 u8 0
//     48 u32 entry node (0xFFFFFFFF: none)   52 u32 m   56 u32 ef_construction
//     60 u64 level-draw state (written, not read back)
//     68 u16 t   70 u16 c   72 table identity   72+t column identity
//   node records, in node order, from H
//     u16 id length L | id | u8 tombstone | f32 norm | u32 dimension d |
//     (f32 scale, d i8 codes) or (d f32 values) | u8 layer count |
//     per layer: u32 k, k u32 neighbour numbers
//   directory: n + 1 u64 absolute offsets (node i's record, then the
//     directory itself); the file ends right after it.
//
// m and ef_construction are the index definition's values as defined (not
// clamped); a file opened under a definition that differs in metric, m,
// ef_construction or the quantized flag is refused.
//
// `load` checks the whole file before it trusts any count: the directory
// must end exactly at the end of the file, so the node count, and every
// allocation sized from it, is bounded by the file's length; every node is
// decoded and every link checked. A loaded run is read only in place.
// Every format failure is Corrupt with a "vidx: " message; limits met while
// writing are InvalidArgument; operating-system failures are Io.
//
// Thread safety: a `MappedHnsw` may be searched by any number of threads at
// once; its tombstones and id map change only under the owner's exclusive
// access. Not copyable or movable (its id map points into the mapping).
#ifndef VORLAKDB_SEARCH_VECTOR_RUN_H_
#define VORLAKDB_SEARCH_VECTOR_RUN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "schema/index_defs.h"
#include "search/distance.h"
#include "search/hnsw.h"
#include "search/hnsw_search.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::search {

inline constexpr char kVidxMagic[8] = {'V', 'R', 'L', 'K', 'V', 'I', 'D', 'X'};
inline constexpr uint32_t kVidxFormat = 4;
inline constexpr size_t kVidxFixedHeader = 72;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// Buffered writer of one run file: reserves the header's bytes, then appends
// the body while keeping its CRC-32 and the absolute position of the next
// byte. Not copyable.
class VectorDumpWriter {
 public:
  static constexpr size_t kBufferBytes = 1 << 20;

  // Takes the created file and writes `header_len` placeholder zero bytes
  // (not part of the CRC). Throws Io.
  VectorDumpWriter(platform::File file, uint32_t header_len);
  VectorDumpWriter(const VectorDumpWriter&) = delete;
  VectorDumpWriter& operator=(const VectorDumpWriter&) = delete;

  void write(const void* data, size_t len);
  void write_f32_slice(std::span<const float> values);
  uint64_t bytes_written() const { return bytes_written_; }
  uint32_t crc() const { return crc_; }
  // Flushes the body, writes `header` at offset 0 and syncs the file
  // (retried while interrupted). Throws Io.
  void finish(std::string_view header);

 private:
  void flush();

  platform::File file_;
  std::vector<uint8_t> buf_;
  uint32_t crc_ = 0;
  uint64_t bytes_written_ = 0;
};

// Writes `graph` as a new run file at `path` (created or truncated). Checks
// the limits before creating anything; a failure after the file was created
// leaves it behind for the caller to remove.
void dump_vidx_file(const HnswIndex& graph, const std::string& path, std::string_view table,
                    std::string_view column, const schema::VectorIndexDef& def,
                    uint64_t generation);

// One node record decoded from a mapping.
struct ParsedNode {
  std::string_view id;
  bool dead = false;
  float norm = 0;
  uint32_t dim = 0;
  uint64_t vector_offset = 0;
  uint64_t level_offset = 0;  // offset of the layer-count byte
  float scale = 1.0f;
  uint8_t layers = 0;
};

// Decodes node `node` of a file whose bytes are `file`, checking its bounds,
// fields and neighbour numbers. Throws Corrupt.
ParsedNode parse_mapped_node(std::string_view file, uint64_t directory_offset,
                             uint32_t node_count, bool quantized, uint32_t node);

class MappedHnsw {
 public:
  // Per node of a run above 255 nodes, so that lookups need no decoding.
  // Every node of a run has the run's dimension, and its layer-0 list
  // follows its vector after the layer-count byte.
  struct MappedNode {
    uint64_t vector_offset;
    uint32_t first_link;  // position in layer_links
    float norm;
    float scale;
    uint8_t layers;
  };
  struct LayerLinks {
    uint64_t offset;
    uint32_t count;
  };
  // What a walk reads of a node of a float32 run: its vector's offset and
  // norm, packed into 8 bytes so that a walk's lookups stay in cache (a
  // walk reads one per neighbour it measures, at random).
  struct WalkNode {
    uint32_t vector_offset;
    float norm;
  };

  // Maps and validates the run file at `path` for index (table, column) with
  // definition `def`. Returns the run; its generation is `generation()`.
  static std::unique_ptr<MappedHnsw> load(const std::string& path, std::string_view table,
                                          std::string_view column,
                                          const schema::VectorIndexDef& def);

  MappedHnsw(const MappedHnsw&) = delete;
  MappedHnsw& operator=(const MappedHnsw&) = delete;

  // Nearest nodes to q with breadth ef, ascending; dead nodes included.
  std::vector<Scored> search(std::span<const float> q, size_t ef) const {
    return search_graph(*this, q, ef);
  }

  // The graph walk's accessors (see hnsw_search.h). A run above 255 nodes
  // answers from its per-node index in line; a smaller one decodes.
  NeighborView neighbors(uint32_t node, unsigned layer) const {
    if (nodes_.empty() || node >= node_count_) return neighbors_decoded(node, layer);
    if (layer == 0) {  // every node has layer 0
      const uint8_t* p = map_.data() + vector_offset(node) + vector_bytes_ + 1;
      uint32_t k;
      std::memcpy(&k, p, 4);
      return {p + 4, k};
    }
    const MappedNode& m = nodes_[node];
    if (layer >= m.layers) return {};
    const LayerLinks& ll = layer_links_[m.first_link + layer];
    return {map_.data() + ll.offset, ll.count};
  }
  float dist_raw(std::span<const float> q, uint32_t node, float qn) const {
    if (nodes_.empty()) return dist_raw_decoded(q, node, qn);
    if (!walk_.empty()) {
      const WalkNode& w = walk_[node];
      return dist_f32_bytes(*kernels_, metric_, q, qn, map_.data() + w.vector_offset, dim_, w.norm);
    }
    const MappedNode& m = nodes_[node];
    const uint8_t* v = map_.data() + m.vector_offset;
    if (quantized_) {
      return dist_i8(*kernels_, metric_, q, qn, reinterpret_cast<const int8_t*>(v), m.scale, dim_,
                     m.norm);
    }
    return dist_f32_bytes(*kernels_, metric_, q, qn, v, dim_, m.norm);
  }
  // out[i] = dist_raw(q, nodes[i], qn) for i < n, computed four at a time.
  void dist_raw_n(std::span<const float> q, const uint32_t* nodes, size_t n, float qn,
                  float* out) const;
  // Asks for every cache line of a node's vector.
  void prefetch(uint32_t node) const {
    if (nodes_.empty() || node >= node_count_) return;
    const char* p = reinterpret_cast<const char*>(map_.data() + vector_offset(node));
    for (size_t off = 0; off < vector_bytes_; off += 64) prefetch_line(p + off);
    if (vector_bytes_ > 0) prefetch_line(p + vector_bytes_ - 1);
  }
  // Asks for a node's layer-0 list, up to the longest a list may be.
  void prefetch_links(uint32_t node) const {
    if (nodes_.empty() || node >= node_count_) return;
    const char* p =
        reinterpret_cast<const char*>(map_.data() + vector_offset(node) + vector_bytes_);
    for (size_t off = 0; off < max_list0_bytes_; off += 64) prefetch_line(p + off);
    prefetch_line(p + max_list0_bytes_ - 1);
  }
  // The record id of a node (a view into the mapping).
  std::string_view node_id(uint32_t node) const;

  // Whether `node` stores exactly what inserting `v` would store (see
  // `HnswIndex::stores_same`). `node` must be below `node_count()`.
  bool stores_same(uint32_t node, std::span<const float> v, std::span<const int8_t> codes,
                   float scale) const;

  // Retires `id`: drops its id-map entry and marks its node dead. Returns
  // whether the run held it live.
  bool retire(std::string_view id);
  std::optional<uint32_t> live_node(std::string_view id) const {
    auto it = id_map_.find(id);
    if (it == id_map_.end()) return std::nullopt;
    return it->second;
  }
  bool is_dead(uint32_t node) const { return tombstones_[node] != 0; }
  // Whether `node` is the live node of its id: not dead, and the id map
  // names it (see `HnswIndex::is_live`).
  bool is_live(uint32_t node) const { return live_[node] != 0; }
  // Calls f(id, node) for every live node, in no particular order.
  template <typename F>
  void for_each_live(F&& f) const {
    for (const auto& [id, node] : id_map_) f(id, node);
  }
  // The dimension of the run's vectors; 0 for a run without nodes.
  uint32_t dim() const;

  size_t node_count() const { return node_count_; }
  size_t live_count() const { return id_map_.size(); }
  std::optional<uint32_t> entry() const { return entry_; }
  unsigned top_level() const { return top_level_; }
  uint64_t generation() const { return generation_; }
  uint64_t file_size() const { return map_.size(); }
  const std::string& file_name() const { return file_name_; }
  uint64_t memory_bytes() const { return memory_bytes_; }
  VectorMetric metric() const { return metric_; }
  bool quantized() const { return quantized_; }
  // Whether lookups use the per-node index (runs above 255 nodes).
  bool indexed() const { return !nodes_.empty(); }
  size_t layer_count(uint32_t node) const;
  const distance::Kernels& kernels() const { return *kernels_; }
  // The stored vector of `node` as float32 components into `out`: the
  // values of a float32 run, scale x code (in float32) for an int8 run.
  // `node` must be below `node_count()`.
  void read_vector(uint32_t node, std::vector<float>& out) const;

 private:
  MappedHnsw() = default;
  void validate_links() const;
  ParsedNode decode(uint32_t node) const;
  NeighborView neighbors_decoded(uint32_t node, unsigned layer) const;
  float dist_raw_decoded(std::span<const float> q, uint32_t node, float qn) const;
  // The offset of an indexed run's node's vector in the mapping.
  uint64_t vector_offset(uint32_t node) const {
    return walk_.empty() ? nodes_[node].vector_offset : walk_[node].vector_offset;
  }
  // Where a node's vector lies in the mapping, its dimension and its scale.
  struct VectorPlace {
    uint64_t offset;
    uint32_t dim;
    float scale;
  };
  VectorPlace vector_place(uint32_t node) const;

  paged::internal::MappedFile map_;
  std::string file_name_;
  const distance::Kernels* kernels_ = nullptr;
  uint32_t node_count_ = 0;
  uint64_t directory_offset_ = 0;
  uint64_t generation_ = 0;
  std::optional<uint32_t> entry_;
  unsigned top_level_ = 0;
  VectorMetric metric_ = VectorMetric::Cosine;
  bool quantized_ = false;
  uint32_t dim_ = 0;
  size_t vector_bytes_ = 0;
  // The layer-count byte, a list's count and room for 2·m + 1 entries.
  size_t max_list0_bytes_ = 0;
  std::vector<uint8_t> levels_;
  std::vector<MappedNode> nodes_;
  // Beside nodes_ for a float32 run whose offsets fit 32 bits; else empty.
  std::vector<WalkNode> walk_;
  std::vector<LayerLinks> layer_links_;
  std::vector<uint8_t> tombstones_;
  // 1 for a node that is not dead and that the id map names.
  std::vector<uint8_t> live_;
  absl::flat_hash_map<std::string_view, uint32_t> id_map_;
  uint64_t memory_bytes_ = 0;
};

// The framing of the older format-3 file: the payload after its magic, CRC
// and length checks. Throws Corrupt.
std::string_view vidx_legacy_payload(std::string_view file);
// A u16-length UTF-8 string at `pos` of `buf`, advancing `pos`. Throws Corrupt.
std::string_view vidx_read_str16(std::string_view buf, size_t& pos);

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_VECTOR_RUN_H_
