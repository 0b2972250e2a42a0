/*
 * Parses a format-3 vector file into an in-memory graph, and decides for an index's base file
 * whether to use that parser or the mapped run loader. The parse makes two passes over the
 * payload. The first reads each node's id, tombstone, vector and layer count, checks every
 * neighbour number against the node count, restores the node and remembers where its lists begin.
 * The second, once every node's layer count is known, rereads the lists, checks that each
 * neighbour reaches the layer it is linked on, and restores the links.
 */
#include "search/vector_legacy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/fs.h"
#include "search/hnsw.h"
#include "search/vector_run.h"
#include "storage/paged/paged_index.h"
#include "util/error.h"

namespace vorlakdb::search {

namespace {

// Every format failure goes through here, so each one reaches the loader as Corrupt.
[[noreturn]] void corrupt(const char* text) { throw Error::corrupt(text); }

// The smallest node record: id length, tombstone, dimension, layer count and
// one list length (the vector comes on top).
constexpr uint64_t kMinNodeBytes = 2 + 1 + 4 + 1 + 4;
constexpr unsigned kMaxTopLevel = 63;
constexpr unsigned kMaxLayers = 64;

// A cursor over the payload; every read is bounded by its end.
struct PayloadReader {
  std::string_view buf;
  size_t pos = 0;

  size_t left() const { return buf.size() - pos; }
  // The check compares against what is left, not `pos + n`, so an oversized `n` cannot wrap the
  // sum.
  const char* take(size_t n) {
    if (left() < n) corrupt("unexpected end of data");
    const char* p = buf.data() + pos;
    pos += n;
    return p;
  }
  template <typename T>
  T fixed() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  uint8_t u8() { return fixed<uint8_t>(); }
  uint32_t u32() { return fixed<uint32_t>(); }
  uint64_t u64() { return fixed<uint64_t>(); }
  // The local check reports a missing length field with this reader's message; vidx_read_str16
  // then bounds the string and advances `pos` past it.
  std::string_view str16() {
    if (left() < 2) corrupt("unexpected end of data");  // the length field itself
    return vidx_read_str16(buf, pos);
  }
};

std::pair<VecIdx, uint64_t> parse(std::string_view file, std::string_view table,
                                  std::string_view column, const schema::VectorIndexDef& def) {
  // Starts at 4 to skip the u32 format word, which vidx_legacy_payload has already checked.
  PayloadReader r{vidx_legacy_payload(file), 4};

  if (r.str16() != table) corrupt("vidx: identity mismatch");
  if (r.str16() != column) corrupt("vidx: identity mismatch");
  if (r.u8() != static_cast<uint8_t>(def.metric)) corrupt("vidx: index definition changed");
  if (r.u32() != def.m) corrupt("vidx: index definition changed");
  if (r.u32() != def.ef_construction) corrupt("vidx: index definition changed");
  if (r.u8() != (def.quantized ? 1 : 0)) corrupt("vidx: index definition changed");
  const uint64_t generation = r.u64();
  const unsigned top_level = r.u8();
  if (top_level > kMaxTopLevel) corrupt("vidx: implausible top level");
  const uint32_t entry = r.u32();
  const uint64_t rng_state = r.u64();
  const uint32_t count = r.u32();
  // Every node takes payload bytes, so a count above the payload size cannot be genuine; this also
  // bounds both passes' loops.
  if (count > r.buf.size()) corrupt("vidx: implausible node count");

  HnswIndex graph(HnswParams::from(def));
  // Each node takes at least kMinNodeBytes of what is left, so no
  // reservation outgrows the payload however large the stated count.
  const size_t bounded = std::min<uint64_t>(count, r.left() / kMinNodeBytes);
  std::vector<size_t> links_at;  // per node: where its layer count byte is
  links_at.reserve(bounded);
  std::vector<uint8_t> layers;
  layers.reserve(bounded);
  std::vector<float> values;
  std::optional<uint32_t> dim;

  for (uint32_t node = 0; node < count; ++node) {
    // The id is copied into an owned string, because the graph outlives the file image.
    auto id = std::make_shared<const std::string>(r.str16());
    const bool dead = r.u8() != 0;
    const uint32_t d = r.u32();
    // For example, d = 128 takes 132 bytes quantized (f32 scale and 128 codes) or 512 bytes as
    // floats.
    const uint64_t bytes = def.quantized ? 4 + uint64_t{d} : 4 * uint64_t{d};
    if (r.left() < bytes) corrupt("vidx: truncated vector");
    if (!dim.has_value()) {
      // A vector column has at least one component; a store of empty
      // vectors could not number its nodes.
      if (d == 0) corrupt("vidx: empty vector");
      dim = d;
      // A single float buffer is reused for every node's vector. A quantized graph reads its codes
      // straight from the image, so it needs no buffer.
      values.resize(def.quantized ? 0 : d);
    } else if (d != *dim) {
      corrupt("vidx: inconsistent dimensions");
    }
    const char* v = r.take(bytes);
    // The position of the layer count byte, so the second pass can reread this node's lists.
    const size_t at = r.pos;
    const uint8_t n_layers = r.u8();
    if (n_layers == 0 || n_layers > kMaxLayers) corrupt("vidx: bad level count");
    for (unsigned l = 0; l < n_layers; ++l) {
      const uint32_t k = r.u32();
      if (r.left() < 4 * uint64_t{k}) corrupt("vidx: truncated links");
      const char* list = r.take(4 * size_t{k});
      for (uint32_t j = 0; j < k; ++j) {
        uint32_t n;
        std::memcpy(&n, list + 4 * size_t{j}, 4);
        // Only the range is checked here, because layers of later nodes are not known yet; the
        // layer check waits for the second pass.
        if (n >= count) corrupt("vidx: neighbor out of range");
      }
    }
    if (def.quantized) {
      float scale;
      std::memcpy(&scale, v, 4);
      graph.restore_node(std::move(id), dead,
                         std::span(reinterpret_cast<const int8_t*>(v + 4), d), scale, n_layers);
    } else {
      std::memcpy(values.data(), v, bytes);
      graph.restore_node(std::move(id), dead, values, n_layers);
    }
    links_at.push_back(at);
    layers.push_back(n_layers);
  }

  std::optional<uint32_t> entry_node;
  if (entry != kNoEntry) {
    // The entry point must exist on the top level: with top_level 2, the entry node needs at least
    // 3 layers.
    if (entry >= count || top_level >= layers[entry]) corrupt("vidx: invalid entry point");
    entry_node = entry;
  }

  // Second pass over the lists, now that every node exists: each neighbour
  // must have the layer it is linked on.
  std::vector<uint32_t> list;
  for (uint32_t node = 0; node < count; ++node) {
    // The `+ 1` skips the layer count byte. These reads were already bounded in the first pass, so
    // they stay within the payload.
    PayloadReader lr{r.buf, links_at[node] + 1};
    for (unsigned l = 0; l < layers[node]; ++l) {
      const uint32_t k = lr.u32();
      const auto* bytes = lr.take(4 * size_t{k});
      list.resize(k);
      // An empty list has no storage to copy into (a null data pointer).
      if (k != 0) std::memcpy(list.data(), bytes, 4 * size_t{k});
      for (uint32_t n : list) {
        if (l >= layers[n]) corrupt("vidx: neighbor below its layer");
      }
      graph.restore_links(node, l, list);
    }
  }
  // Passing the saved level-draw state lets new inserts continue the same sequence of level draws.
  graph.finish_restore(entry_node, top_level, rng_state);
  return {VecIdx::from_live_graph(std::move(graph)), generation};
}

}  // namespace

// A count or length that passed the bounds but still cannot be allocated is reported as Corrupt,
// like damage, so the loader rebuilds the index.
std::pair<VecIdx, uint64_t> read_legacy_vidx(std::string_view file, std::string_view table,
                                             std::string_view column,
                                             const schema::VectorIndexDef& def) {
  try {
    return parse(file, table, column, def);
  } catch (const std::bad_alloc&) {
    throw Error::corrupt("vidx: too large to read");
  } catch (const std::length_error&) {
    throw Error::corrupt("vidx: too large to read");
  }
}

std::pair<VecIdx, uint64_t> load_base_vidx_file(const std::string& path, std::string_view table,
                                                std::string_view column,
                                                const schema::VectorIndexDef& def) {
  paged::internal::MappedFile map;
  {
    platform::File file;
    // The descriptor is only needed to create the mapping; it is closed when this block ends.
    if (int err = platform::open_file(path, O_RDONLY, 0, file)) throw Error::io(err);
    struct stat st {};
    if (int err = platform::fstat_fd(file.fd(), st)) throw Error::io(err);
    const size_t len = static_cast<size_t>(st.st_size);
    map = paged::internal::MappedFile::map(file.fd(), len, len == 0 ? 1 : len);
  }
  const std::string_view bytes = map.bytes();
  // Twelve bytes cover the word at offset 8, which tells the two formats apart.
  if (bytes.size() < 12) corrupt("vidx: bad magic");
  uint32_t word;
  std::memcpy(&word, bytes.data() + 8, 4);
  // At offset 8, a run file stores its format word and a format-3 file stores its CRC.
  if (word == kVidxFormat) {
    map = paged::internal::MappedFile();  // the run loader maps the file itself
    return VecIdx::load_mmap_file(path, table, column, def);
  }
  return read_legacy_vidx(bytes, table, column, def);
}

}  // namespace vorlakdb::search
