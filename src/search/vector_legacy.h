// The older vector file format ("vidx" format 3), read and never written,
// and the reading of an index's base vector file, whichever format it holds.
//
// A format-3 file is one framed payload:
//
//   0 "VRLKVIDX"   8 u32 CRC-32 of the payload   12 u64 payload length L
//   20 payload (L bytes); anything after it is ignored
//
// and the payload, every integer little-endian, a str16 being a u16 byte
// length and that many bytes of UTF-8:
//
//   u32 format = 3 | str16 table | str16 column | u8 metric | u32 m |
//   u32 ef_construction | u8 quantized | u64 generation | u8 top level |
//   u32 entry node (0xFFFFFFFF: none) | u64 level-draw state | u32 node count
//   then per node: str16 id | u8 tombstone | u32 dimension d |
//     (d f32) or (f32 scale, d i8) | u8 layer count (1..64) |
//     per layer: u32 k, k u32 node numbers (layer 0 first)
//
// Unlike a run file, a format-3 file is not searched in place: it is parsed
// once, whole, into an in-memory graph that becomes the live graph of a new
// `VecIdx`, whose content reaches the current format only when that graph
// is flushed as a run. The identity (table, column) and the definition's
// metric, m, ef_construction and quantized flag (as defined, not clamped)
// must match the file. Every read is bounded by the payload, and no
// allocation is sized from a count before the count is bounded by the bytes
// left in the payload; a failed allocation is reported like damage.
//
// Every format failure is Corrupt with a "vidx: " message (the field reads
// also report "unexpected end of data"); the index's loader discards it and
// builds the index again from the table's rows.
//
// Thread safety: plain functions over the caller's bytes; nothing shared.
#ifndef VORLAKDB_SEARCH_VECTOR_LEGACY_H_
#define VORLAKDB_SEARCH_VECTOR_LEGACY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "schema/index_defs.h"
#include "search/vector_index.h"

namespace vorlakdb::search {

inline constexpr uint32_t kVidxLegacyFormat = 3;

// Parses the format-3 file image `file` of index (`table`, `column`) with
// definition `def`. Returns the index (the whole graph live, no runs) with
// the file's generation. Throws Corrupt.
std::pair<VecIdx, uint64_t> read_legacy_vidx(std::string_view file, std::string_view table,
                                             std::string_view column,
                                             const schema::VectorIndexDef& def);

// Reads the base vector file at `path`: shorter than 12 bytes is Corrupt
// "vidx: bad magic"; a u32 of 4 at offset 8 makes it a run file, loaded
// mapped (`VecIdx::load_mmap_file`); any other value makes it a format-3
// file, parsed by `read_legacy_vidx` (that word is then its CRC). Returns
// the index with the file's generation. Throws Io when the file cannot be
// opened, measured or mapped, else the readers' errors.
std::pair<VecIdx, uint64_t> load_base_vidx_file(const std::string& path, std::string_view table,
                                                std::string_view column,
                                                const schema::VectorIndexDef& def);

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_VECTOR_LEGACY_H_
