/*
 * Writes a graph as a run file, opens run files as memory-mapped graphs, and frames the format-3
 * payload for the legacy reader. A run file has a header, then node records, then a directory of
 * node count plus one absolute u64 offsets; the last offset is the directory's own. The writer
 * leaves the header as zeros, streams the body through a buffered writer that accumulates a CRC,
 * and fills in the header last. MappedHnsw::load checks both CRCs, the definition and the
 * identity, parses each record once, and builds per-node tables that searches read without
 * reparsing.
 */
#include "search/vector_run.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::search {

namespace {

[[noreturn]] void corrupt(const char* text) { throw Error::corrupt(text); }
[[noreturn]] void invalid(const char* text) { throw Error::invalid_argument(text); }

template <typename T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void put_le(std::string& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Fixed-width read at an absolute offset; "vidx: unexpected end" past `buf`.
template <typename T>
T fixed_at(std::string_view buf, uint64_t offset) {
  // The offset is tested first, so `buf.size() - offset` cannot wrap.
  if (offset > buf.size() || buf.size() - offset < sizeof(T)) corrupt("vidx: unexpected end");
  return read_le<T>(buf.data() + offset);
}

// A cursor over [pos, limit) of a buffer: `take` returns n bytes, advancing.
struct Cursor {
  std::string_view buf;
  uint64_t pos;
  uint64_t limit;

  const char* take(uint64_t n) {
    // Testing `pos > limit` first keeps `limit - pos` from wrapping.
    if (pos > limit || limit - pos < n) corrupt("vidx: unexpected end");
    const char* p = buf.data() + pos;
    pos += n;
    return p;
  }
  template <typename T>
  T fixed() {
    return read_le<T>(take(sizeof(T)));
  }
};

}  // namespace

// ---- writing ----

VectorDumpWriter::VectorDumpWriter(platform::File file, uint32_t header_len)
    : file_(std::move(file)) {
  // Header-sized zeros are written straight to the file and kept out of the CRC, so the body
  // checksum covers only what follows the header. Because `bytes_written_` starts at the header
  // length, the offsets taken from it are absolute file offsets.
  buf_.reserve(kBufferBytes);
  std::vector<uint8_t> zeros(header_len, 0);
  if (int err = platform::write_all(file_.fd(), zeros.data(), zeros.size())) throw Error::io(err);
  bytes_written_ = header_len;
}

void VectorDumpWriter::write(const void* data, size_t len) {
  // An empty write changes nothing (and a null pointer would restart the
  // CRC in the checksum library).
  if (len == 0) return;
  crc_ = util::crc32(data, len, crc_);
  uint64_t next = bytes_written_ + len;
  // The byte count saturates at the u64 maximum instead of wrapping.
  bytes_written_ = next < bytes_written_ ? std::numeric_limits<uint64_t>::max() : next;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Input is copied in pieces that fill the buffer, and each full buffer is written out at once,
  // so the buffer never grows past kBufferBytes.
  while (len > 0) {
    size_t room = kBufferBytes - buf_.size();
    size_t n = len < room ? len : room;
    buf_.insert(buf_.end(), p, p + n);
    p += n;
    len -= n;
    if (buf_.size() == kBufferBytes) flush();
  }
}

void VectorDumpWriter::write_f32_slice(std::span<const float> values) {
  // Floats are stored little-endian, the host's order (see distance.h).
  write(values.data(), values.size() * sizeof(float));
}

void VectorDumpWriter::flush() {
  if (buf_.empty()) return;
  if (int err = platform::write_all(file_.fd(), buf_.data(), buf_.size())) throw Error::io(err);
  buf_.clear();
}

// The order is needed: buffered body bytes go out before the seek to 0, or they would land over
// the header. The header is synced to disk before the file is closed.
void VectorDumpWriter::finish(std::string_view header) {
  flush();
  uint64_t pos = 0;
  if (int err = platform::seek(file_.fd(), 0, SEEK_SET, pos)) throw Error::io(err);
  if (int err = platform::write_all(file_.fd(), header.data(), header.size())) throw Error::io(err);
  if (int err = durable::sync_retry(file_.fd())) throw Error::io(err);
  file_.close();
}

void dump_vidx_file(const HnswIndex& graph, const std::string& path, std::string_view table,
                    std::string_view column, const schema::VectorIndexDef& def,
                    uint64_t generation) {
  // For example, a table "t" and column "v" give a header of kVidxFixedHeader + 2 bytes; the
  // identity follows the fixed fields.
  uint64_t h = kVidxFixedHeader + static_cast<uint64_t>(table.size()) + column.size();
  if (h > std::numeric_limits<uint32_t>::max()) invalid("vidx: header too large");
  if (table.size() > 0xFFFF || column.size() > 0xFFFF) invalid("vidx: identity too long");
  const VecStore& store = graph.store();
  if (store.quantized() != def.quantized || graph.metric() != def.metric) {
    throw std::logic_error("a graph is dumped under the definition it was built from");
  }
  size_t n = store.size();
  if (n > std::numeric_limits<uint32_t>::max()) invalid("vidx: too many nodes");
  if (def.m > std::numeric_limits<uint32_t>::max()) invalid("vidx: m exceeds u32::MAX");
  if (def.ef_construction > std::numeric_limits<uint32_t>::max()) {
    invalid("vidx: ef_construction exceeds u32::MAX");
  }

  platform::File file;
  // All the argument checks come before this open, so a rejected call creates no file.
  if (int err = platform::open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0666, file)) {
    throw Error::io(err);
  }
  VectorDumpWriter w(std::move(file), static_cast<uint32_t>(h));
  std::vector<uint64_t> directory;
  directory.reserve(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    // The record's start offset; the next record's start or the final directory entry marks its
    // end.
    directory.push_back(w.bytes_written());
    const std::string& id = *graph.id(i);
    if (id.size() > 0xFFFF) invalid("vidx: record id too long");
    uint16_t id_len = static_cast<uint16_t>(id.size());
    w.write(&id_len, 2);
    w.write(id.data(), id.size());
    uint8_t dead = graph.tombstone(i) != 0 ? 1 : 0;
    w.write(&dead, 1);
    // Unlike format 3, each record stores the node's norm before its dimension, so distances can
    // be finished without recomputing it.
    float norm = graph.norm(i);
    w.write(&norm, 4);
    if (store.dim() > std::numeric_limits<uint32_t>::max()) invalid("vidx: vector too large");
    uint32_t dim = static_cast<uint32_t>(store.dim());
    w.write(&dim, 4);
    if (store.quantized()) {
      QuantizedVector v = store.i8_at(i);
      w.write(&v.scale, 4);
      w.write(v.codes.data(), v.codes.size());
    } else {
      w.write_f32_slice(store.f32_at(i));
    }
    uint8_t layers = static_cast<uint8_t>(graph.layer_count(i));
    w.write(&layers, 1);
    for (unsigned l = 0; l < layers; ++l) {
      std::span<const uint32_t> list = graph.links(i, l);
      uint32_t k = static_cast<uint32_t>(list.size());
      w.write(&k, 4);
      w.write(list.data(), 4 * list.size());
    }
  }
  uint64_t directory_offset = w.bytes_written();
  directory.push_back(directory_offset);
  // Written through the writer, so the directory falls under the body CRC.
  w.write(directory.data(), 8 * directory.size());

  std::string header(h, '\0');
  std::memcpy(header.data(), kVidxMagic, 8);
  put_le<uint32_t>(header, 8, kVidxFormat);
  put_le<uint32_t>(header, 16, w.crc());
  put_le<uint32_t>(header, 20, static_cast<uint32_t>(h));
  put_le<uint64_t>(header, 24, generation);
  put_le<uint32_t>(header, 32, static_cast<uint32_t>(n));
  put_le<uint64_t>(header, 36, directory_offset);
  header[44] = static_cast<char>(graph.top_level());
  header[45] = static_cast<char>(def.metric);
  header[46] = def.quantized ? 1 : 0;
  header[47] = 0;
  put_le<uint32_t>(header, 48, graph.entry().has_value() ? *graph.entry() : kNoEntry);
  put_le<uint32_t>(header, 52, static_cast<uint32_t>(def.m));
  put_le<uint32_t>(header, 56, static_cast<uint32_t>(def.ef_construction));
  put_le<uint64_t>(header, 60, graph.rng_state());
  put_le<uint16_t>(header, 68, static_cast<uint16_t>(table.size()));
  put_le<uint16_t>(header, 70, static_cast<uint16_t>(column.size()));
  std::memcpy(header.data() + 72, table.data(), table.size());
  std::memcpy(header.data() + 72 + table.size(), column.data(), column.size());
  // The header CRC covers bytes 16 up to the header end, which includes every header field set
  // above; it has to be computed last.
  put_le<uint32_t>(header, 12, util::crc32(header.data() + 16, h - 16));
  w.finish(header);
}

// ---- reading ----

ParsedNode parse_mapped_node(std::string_view file, uint64_t directory_offset,
                             uint32_t node_count, bool quantized, uint32_t node) {
  // Reads directory entries `node` and `node + 1`. The extra entry (the directory offset) bounds
  // the last record.
  if (node >= node_count) corrupt("vidx: node out of range");
  uint64_t at = directory_offset + 8 * static_cast<uint64_t>(node);
  uint64_t start = fixed_at<uint64_t>(file, at);
  uint64_t end = fixed_at<uint64_t>(file, at + 8);
  // A record must lie between the fixed header and the directory and be non-empty. Checking `end >
  // directory_offset` also keeps records out of the directory.
  if (end > directory_offset || start < kVidxFixedHeader || end <= start) {
    corrupt("vidx: invalid node bounds");
  }
  Cursor c{file, start, end};
  ParsedNode p;
  uint16_t id_len = c.fixed<uint16_t>();
  // `take` checks the length against the record's end before the view is formed.
  p.id = std::string_view(c.take(id_len), id_len);
  if (!util::is_utf8(p.id)) corrupt("vidx: invalid id utf8");
  p.dead = c.fixed<uint8_t>() != 0;
  p.norm = c.fixed<float>();
  p.dim = c.fixed<uint32_t>();
  if (quantized) {
    p.scale = c.fixed<float>();
    // For a quantized run, the offset points past the f32 scale, at the `dim` one-byte codes.
    p.vector_offset = c.pos;
    c.take(p.dim);
  } else {
    p.vector_offset = c.pos;
    c.take(4 * static_cast<uint64_t>(p.dim));
  }
  p.level_offset = c.pos;
  p.layers = c.fixed<uint8_t>();
  for (unsigned l = 0; l < p.layers; ++l) {
    uint32_t k = c.fixed<uint32_t>();
    const char* list = c.take(4 * static_cast<uint64_t>(k));
    for (uint32_t j = 0; j < k; ++j) {
      if (read_le<uint32_t>(list + 4 * j) >= node_count) corrupt("vidx: neighbor out of range");
    }
  }
  // A record must be consumed exactly, so a directory entry that points too far is caught here.
  if (c.pos != end) corrupt("vidx: trailing node bytes");
  return p;
}

namespace {

// Closes the mapping's pages for a reader that walks it once from the start.
constexpr int kAdviseSequential = POSIX_MADV_SEQUENTIAL;
constexpr int kAdviseRandom = POSIX_MADV_RANDOM;
constexpr int kAdviseDontNeed = POSIX_MADV_DONTNEED;

// Takes the last path component: "/data/x/run-7.vidx" gives "run-7.vidx". A path ending in "/"
// gives an empty name, which is rejected.
std::string file_name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !util::is_utf8(name)) {
    invalid("vidx: run path has no utf8 filename");
  }
  return name;
}

}  // namespace

std::unique_ptr<MappedHnsw> MappedHnsw::load(const std::string& path, std::string_view table,
                                             std::string_view column,
                                             const schema::VectorIndexDef& def) {
  // Errors thrown after this point free the partly built run, including its mapping.
  std::unique_ptr<MappedHnsw> run(new MappedHnsw());
  run->file_name_ = file_name_of(path);
  run->kernels_ = &distance::kernels();
  {
    platform::File file;
    if (int err = platform::open_file(path, O_RDONLY, 0, file)) throw Error::io(err);
    struct stat st;
    if (int err = platform::fstat_fd(file.fd(), st)) throw Error::io(err);
    size_t len = static_cast<size_t>(st.st_size);
    run->map_ = paged::internal::MappedFile::map(file.fd(), len, len == 0 ? 1 : len);
  }
  std::string_view f = run->map_.bytes();
  platform::advise(run->map_.data(), f.size(), kAdviseSequential);

  if (f.size() < kVidxFixedHeader || std::memcmp(f.data(), kVidxMagic, 8) != 0) {
    corrupt("vidx: bad mmap header");
  }
  if (read_le<uint32_t>(f.data() + 8) != kVidxFormat) corrupt("vidx: unsupported mmap format");
  uint64_t h = read_le<uint32_t>(f.data() + 20);
  // `h <= f.size()` makes the header CRC range below valid; `h >= kVidxFixedHeader` keeps `h - 16`
  // from wrapping.
  if (h < kVidxFixedHeader || h > f.size()) corrupt("vidx: invalid header length");
  if (util::crc32(f.data() + 16, h - 16) != read_le<uint32_t>(f.data() + 12)) {
    corrupt("vidx: header crc mismatch");
  }
  run->generation_ = read_le<uint64_t>(f.data() + 24);
  uint32_t n = read_le<uint32_t>(f.data() + 32);
  uint64_t dir = read_le<uint64_t>(f.data() + 36);
  // For example, n = 3 gives 32 bytes: three record starts and the closing offset.
  uint64_t dir_bytes = 8 * static_cast<uint64_t>(n) + 8;
  // The directory must end exactly at the end of the file. The overflow test runs before the sum
  // is taken.
  if (dir < h || dir > std::numeric_limits<uint64_t>::max() - dir_bytes ||
      dir + dir_bytes != f.size()) {
    corrupt("vidx: invalid directory");
  }
  if (util::crc32(f.data() + h, f.size() - h) != read_le<uint32_t>(f.data() + 16)) {
    corrupt("vidx: body crc mismatch");
  }
  uint8_t metric = static_cast<uint8_t>(f[45]);
  if (metric > 2) corrupt("vidx: invalid metric");
  bool quantized = f[46] != 0;
  if (metric != static_cast<uint8_t>(def.metric) || quantized != def.quantized ||
      read_le<uint32_t>(f.data() + 52) != def.m ||
      read_le<uint32_t>(f.data() + 56) != def.ef_construction) {
    corrupt("vidx: index definition changed");
  }
  uint64_t t = read_le<uint16_t>(f.data() + 68);
  uint64_t c = read_le<uint16_t>(f.data() + 70);
  if (kVidxFixedHeader + t > f.size()) corrupt("vidx: truncated table identity");
  if (kVidxFixedHeader + t > h) corrupt("vidx: truncated column identity");
  std::string_view stored_table = f.substr(kVidxFixedHeader, t);
  std::string_view stored_column = f.substr(kVidxFixedHeader + t, h - kVidxFixedHeader - t);
  // The stored table and column lengths must add up to exactly the header's length.
  if (stored_table != table || stored_column != column || kVidxFixedHeader + t + c != h) {
    corrupt("vidx: identity mismatch");
  }

  run->node_count_ = n;
  run->directory_offset_ = dir;
  run->metric_ = static_cast<VectorMetric>(metric);
  run->quantized_ = quantized;
  run->top_level_ = static_cast<uint8_t>(f[44]);
  // n is bounded by the file's length here: the directory alone holds 8n
  // bytes of it.
  run->levels_.reserve(n);
  run->nodes_.reserve(n);
  run->tombstones_.reserve(n);
  run->live_.reserve(n);
  uint32_t prev_dim = 0;
  // Each record is parsed in full here, so decode later treats any error as impossible.
  for (uint32_t i = 0; i < n; ++i) {
    ParsedNode p = parse_mapped_node(f, dir, n, quantized, i);
    if (p.layers < 1 || p.layers > 64) corrupt("vidx: bad level count");
    if (i > 0 && p.dim != prev_dim) corrupt("vidx: inconsistent dimensions");
    prev_dim = p.dim;
    run->levels_.push_back(p.layers);
    run->nodes_.push_back({p.vector_offset, static_cast<uint32_t>(run->layer_links_.size()),
                           p.norm, p.scale, p.layers});
    uint64_t off = p.level_offset + 1;
    for (unsigned l = 0; l < p.layers; ++l) {
      uint32_t k = read_le<uint32_t>(f.data() + off);
      if (off > std::numeric_limits<uint64_t>::max() - 4) corrupt("vidx: link offset overflow");
      // Keeps where each layer's list starts and its length, so searches read neighbours without
      // reparsing the record.
      run->layer_links_.push_back({off + 4, k});
      off += 4 + 4 * static_cast<uint64_t>(k);
    }
    run->tombstones_.push_back(p.dead ? 1 : 0);
    run->live_.push_back(p.dead ? 0 : 1);
    if (!p.dead) {
      // A later live copy wins.
      auto [it, inserted] = run->id_map_.try_emplace(p.id, i);
      if (!inserted) {
        run->live_[it->second] = 0;
        it->second = i;
      }
      // Only live copies add to the memory estimate, matching the subtraction in retire.
      run->memory_bytes_ += p.id.size() + 56;
    }
  }
  run->dim_ = prev_dim;
  run->vector_bytes_ = quantized ? prev_dim : 4 * static_cast<size_t>(prev_dim);
  // The bound for a layer-0 list: one byte plus four bytes per entry. For example, m = 16 gives 1
  // + 4·34 = 137.
  run->max_list0_bytes_ = 1 + 4 * (2 * HnswParams::from(def).m + 2);
  uint32_t entry = read_le<uint32_t>(f.data() + 48);
  if (entry != kNoEntry) {
    // As in format 3, the entry node must have a layer at the top level.
    if (entry >= n || run->levels_[entry] <= run->top_level_) corrupt("vidx: invalid entry point");
    run->entry_ = entry;
  }
  // Must run before `nodes_` may be dropped below, because the check walks `nodes_`.
  run->validate_links();
  // Small runs drop their per-node tables; swapping with empty vectors frees the memory. Their
  // distances and neighbours are then decoded from the mapping on each call.
  if (n <= 255) {
    std::vector<MappedNode>().swap(run->nodes_);
    std::vector<LayerLinks>().swap(run->layer_links_);
  } else if (!quantized && f.size() <= std::numeric_limits<uint32_t>::max()) {
    run->walk_.reserve(n);
    for (const MappedNode& node : run->nodes_) {
      run->walk_.push_back({static_cast<uint32_t>(node.vector_offset), node.norm});
    }
  }
  platform::advise(run->map_.data(), f.size(), kAdviseDontNeed);
  platform::advise(run->map_.data(), f.size(), kAdviseRandom);
  return run;
}

void MappedHnsw::validate_links() const {
  for (uint32_t i = 0; i < node_count_; ++i) {
    const MappedNode& node = nodes_[i];
    for (unsigned l = 0; l < node.layers; ++l) {
      NeighborView list = neighbors(i, l);
      for (size_t j = 0; j < list.size(); ++j) {
        if (levels_[list[j]] <= l) corrupt("vidx: invalid neighbor layer");
      }
    }
  }
}

// Every record was parsed when the run was opened, so a parse failure here means the mapping
// changed, and is raised as a logic error.
ParsedNode MappedHnsw::decode(uint32_t node) const {
  try {
    return parse_mapped_node(map_.bytes(), directory_offset_, node_count_, quantized_, node);
  } catch (const Error&) {
    throw std::logic_error("mapped graph was validated on open");
  }
}

uint32_t MappedHnsw::dim() const { return dim_; }

// Returns 0 for a node outside the run, instead of reading past the table.
size_t MappedHnsw::layer_count(uint32_t node) const {
  return node < levels_.size() ? levels_[node] : 0;
}

NeighborView MappedHnsw::neighbors_decoded(uint32_t node, unsigned layer) const {
  // An absent node or layer gives an empty view.
  if (node >= node_count_ || layer >= levels_[node]) return {};
  const uint8_t* base = map_.data();
  ParsedNode p = decode(node);
  uint64_t off = p.level_offset + 1;
  // Skips each earlier layer's count and list. For layer 2, it passes the lists of layers 0 and 1.
  for (unsigned l = 0; l < layer; ++l) {
    uint32_t k;
    std::memcpy(&k, base + off, 4);
    off += 4 + 4 * static_cast<uint64_t>(k);
  }
  uint32_t k;
  std::memcpy(&k, base + off, 4);
  return {base + off + 4, k};
}

float MappedHnsw::dist_raw_decoded(std::span<const float> q, uint32_t node, float qn) const {
  const ParsedNode p = decode(node);
  const uint8_t* v = map_.data() + p.vector_offset;
  if (quantized_) {
    return dist_i8(*kernels_, metric_, q, qn, reinterpret_cast<const int8_t*>(v), p.scale, p.dim,
                   p.norm);
  }
  return dist_f32_bytes(*kernels_, metric_, q, qn, v, p.dim, p.norm);
}

void MappedHnsw::dist_raw_n(std::span<const float> q, const uint32_t* nodes, size_t n, float qn,
                            float* out) const {
  // Small runs without per-node tables compute each distance on its own, decoding the record.
  if (nodes_.empty()) {
    for (size_t i = 0; i < n; ++i) out[i] = dist_raw_decoded(q, nodes[i], qn);
    return;
  }
  // Distances use at most the shorter of the query and stored dimension.
  const size_t k = q.size() < dim_ ? q.size() : dim_;
  const uint8_t* base = map_.data();
  // Groups of four, as in the in-memory graph: a last group of fewer
  // repeats its last node, whose extra results are dropped.
  for (size_t i = 0; i < n; i += 4) {
    // For example, n = 6 takes groups [0..3] and [4, 5, 5, 5]; only `out[4]` and `out[5]` are
    // written from the second group.
    const size_t m = n - i < 4 ? n - i : 4;
    float raw[4];
    // The walk table, if present, is preferred: it holds only the offset and norm, so fewer bytes
    // are touched per node.
    if (!walk_.empty()) {
      const WalkNode* w[4];
      for (size_t j = 0; j < 4; ++j) w[j] = &walk_[nodes[i + (j < m ? j : m - 1)]];
      const void* vecs[4];
      for (size_t j = 0; j < 4; ++j) vecs[j] = base + w[j]->vector_offset;
      raw_f32_x4(*kernels_, metric_, q.data(), vecs, k, raw);
      for (size_t j = 0; j < m; ++j) out[i + j] = finish_distance(metric_, raw[j], qn, w[j]->norm);
      continue;
    }
    const MappedNode* nd[4];
    for (size_t j = 0; j < 4; ++j) nd[j] = &nodes_[nodes[i + (j < m ? j : m - 1)]];
    if (quantized_) {
      const int8_t* codes[4];
      float scales[4];
      for (size_t j = 0; j < 4; ++j) {
        codes[j] = reinterpret_cast<const int8_t*>(base + nd[j]->vector_offset);
        scales[j] = nd[j]->scale;
      }
      raw_i8_x4(*kernels_, metric_, q.data(), codes, scales, k, raw);
    } else {
      const void* vecs[4];
      for (size_t j = 0; j < 4; ++j) vecs[j] = base + nd[j]->vector_offset;
      raw_f32_x4(*kernels_, metric_, q.data(), vecs, k, raw);
    }
    for (size_t j = 0; j < m; ++j) out[i + j] = finish_distance(metric_, raw[j], qn, nd[j]->norm);
  }
}

std::string_view MappedHnsw::node_id(uint32_t node) const {
  // Every record was decoded on open: its directory entry and id length
  // lie within the file.
  if (node >= node_count_) throw std::logic_error("node of a mapped run out of range");
  const char* f = reinterpret_cast<const char*>(map_.data());
  // The id is read straight from the record: its u16 length is at `start`, and its bytes begin at
  // `start + 2`.
  const uint64_t start = read_le<uint64_t>(f + directory_offset_ + 8 * uint64_t{node});
  return {f + start + 2, read_le<uint16_t>(f + start)};
}

MappedHnsw::VectorPlace MappedHnsw::vector_place(uint32_t node) const {
  // Uses the cached table when it exists; otherwise the record is decoded.
  if (!nodes_.empty()) return {vector_offset(node), dim_, nodes_[node].scale};
  const ParsedNode p = decode(node);
  return {p.vector_offset, p.dim, p.scale};
}

void MappedHnsw::read_vector(uint32_t node, std::vector<float>& out) const {
  const auto [offset, dim, scale] = vector_place(node);
  out.resize(dim);
  const uint8_t* v = map_.data() + offset;
  if (quantized_) {
    const int8_t* codes = reinterpret_cast<const int8_t*>(v);
    // Dequantizes each code: a code of -3 with scale 0.5 gives -1.5.
    for (uint32_t i = 0; i < dim; ++i) out[i] = scale * static_cast<float>(codes[i]);
  } else if (dim != 0) {
    std::memcpy(out.data(), v, 4 * static_cast<size_t>(dim));
  }
}

bool MappedHnsw::stores_same(uint32_t node, std::span<const float> v,
                             std::span<const int8_t> codes, float scale) const {
  const auto [offset, dim, stored_scale] = vector_place(node);
  const uint8_t* stored = map_.data() + offset;
  if (quantized_) {
    // Scales and floats are compared as bit patterns, so 0.0 and -0.0 count as different, and a
    // NaN matches only the identical bits.
    return codes.size() == dim &&
           std::bit_cast<uint32_t>(stored_scale) == std::bit_cast<uint32_t>(scale) &&
           (dim == 0 || std::memcmp(stored, codes.data(), dim) == 0);
  }
  return v.size() == dim && (dim == 0 || std::memcmp(stored, v.data(), 4 * size_t{dim}) == 0);
}

// Returns false when the run holds no live copy of `id`. Because the entry is erased, a second
// retire of the same id also returns false.
bool MappedHnsw::retire(std::string_view id) {
  auto it = id_map_.find(id);
  if (it == id_map_.end()) return false;
  tombstones_[it->second] = 1;
  live_[it->second] = 0;
  uint64_t bytes = id.size() + 56;
  // The memory estimate saturates at zero instead of wrapping.
  memory_bytes_ = memory_bytes_ > bytes ? memory_bytes_ - bytes : 0;
  id_map_.erase(it);
  return true;
}

// ---- format 3 framing ----

std::string_view vidx_legacy_payload(std::string_view file) {
  // Framing: the magic, a CRC at offset 8, the u64 payload length at offset 12, and the payload at
  // offset 20.
  if (file.size() < 20 || std::memcmp(file.data(), kVidxMagic, 8) != 0) corrupt("vidx: bad magic");
  uint32_t crc = read_le<uint32_t>(file.data() + 8);
  uint64_t len = read_le<uint64_t>(file.data() + 12);
  // Because the file is at least 20 bytes long, `file.size() - 20` cannot wrap.
  if (len > file.size() - 20) corrupt("vidx: truncated body");
  std::string_view payload = file.substr(20, len);
  if (util::crc32(payload) != crc) corrupt("vidx: crc mismatch");
  // The payload must hold at least the u32 format word that is read next.
  if (payload.size() <= 3) corrupt("unexpected end of data");
  if (read_le<uint32_t>(payload.data()) != 3) corrupt("vidx: unsupported format");
  return payload;
}

std::string_view vidx_read_str16(std::string_view buf, size_t& pos) {
  if (pos > buf.size() || buf.size() - pos < 2) corrupt("vidx: unexpected end");
  uint16_t len = read_le<uint16_t>(buf.data() + pos);
  // Guards `pos + 2 + len` against overflow before the remaining-bytes test.
  if (pos > std::numeric_limits<size_t>::max() - 2 - len) corrupt("vidx: length overflow");
  if (buf.size() - pos - 2 < len) corrupt("vidx: unexpected end");
  std::string_view s = buf.substr(pos + 2, len);
  if (!util::is_utf8(s)) corrupt("vidx: invalid utf8");
  // For example, a length of 5 at `pos` 10 returns bytes 12 through 16 and leaves `pos` at 17.
  pos += 2 + len;
  return s;
}

}  // namespace vorlakdb::search
