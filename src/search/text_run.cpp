#include "search/text_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "search/tokenizer.h"
#include "storage/paged/paged_writer.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::search::text {

namespace {

// A term or id longer than a u32 can count cannot come from the tokenizer
// or a record id; refuse rather than write a key that reads back wrong.
uint32_t term_length(std::string_view term) {
  if (term.size() > std::numeric_limits<uint32_t>::max())
    throw Error::invalid_argument("text index term too large");
  return static_cast<uint32_t>(term.size());
}

void append_posting_prefix(std::string& out, std::string_view term) {
  out.push_back(kPostingKeyTag);
  util::put_be32(out, term_length(term));
  out.append(term);
}

// Creates `path` and any missing parents (mode 0777 before the umask), as
// the external writer does with its spill directory. Throws Io.
void create_dir_all(const std::string& path) {
  int err = platform::mkdir_path(path, 0777);
  if (err == ENOENT) {
    const std::string parent = durable::parent_of(path);
    if (parent != path && parent != "." && parent != "/") {
      create_dir_all(parent);
      err = platform::mkdir_path(path, 0777);
    }
  }
  if (err == EEXIST) {
    struct stat st;
    if (platform::stat_path(path, st) == 0 && S_ISDIR(st.st_mode)) return;
  }
  if (err != 0) throw Error::io(err);
}

std::string_view view_of(const auto& bytes) { return std::string_view(bytes.data(), bytes.size()); }

// One document entry of a delta, before sorting.
struct DocEntry {
  std::string_view id;
  uint8_t state;
  uint32_t length;
};

// Terms sort as their posting prefixes do: by byte length, then bytes.
bool term_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::string doc_key(std::string_view id) {
  std::string key;
  key.reserve(1 + id.size());
  key.push_back(kDocKeyTag);
  key.append(id);
  return key;
}

std::string posting_prefix(std::string_view term) {
  std::string prefix;
  prefix.reserve(kPostingPrefixOverhead + term.size());
  append_posting_prefix(prefix, term);
  return prefix;
}

std::array<char, kDocValueSize> doc_value(uint64_t generation, uint8_t state, uint32_t length) {
  std::array<char, kDocValueSize> v;
  util::store_be64(v.data(), generation);
  v[8] = static_cast<char>(state);
  util::store_be32(v.data() + 9, length);
  return v;
}

std::array<char, kPostingValueSize> posting_value(uint64_t generation, uint8_t state, uint32_t tf,
                                                  uint32_t length) {
  std::array<char, kPostingValueSize> v;
  util::store_be64(v.data(), generation);
  v[8] = static_cast<char>(state);
  util::store_be32(v.data() + 9, tf);
  util::store_be32(v.data() + 13, length);
  return v;
}

PostingValue decode_posting_value(std::string_view value) {
  if (value.size() != kPostingValueSize) throw Error::corrupt("text index: invalid posting value");
  const uint8_t state = static_cast<uint8_t>(value[8]);
  if (state != kStateLive && state != kStateTombstone)
    throw Error::corrupt("text index: invalid posting value");
  return PostingValue{util::load_be64(value.data()), state, util::load_be32(value.data() + 9),
                      util::load_be32(value.data() + 13)};
}

void validate_run(const paged::PagedIndex& run) {
  // Keys that start with 0x00 sort before every other key not below 0x00,
  // so the cursor's first entry is the first entry not below the marker key
  // whenever that entry starts with 0x00; otherwise there is no marker. The
  // cursor checks each page it loads (extent, length, CRC, entry bounds).
  std::optional<paged::PagedEntry> first;
  try {
    first = run.prefix_cursor_after(kRunMarkerKey).next();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Corrupt && e.text() == "paged index: truncated page entry")
      throw Error::corrupt("paged index: unexpected end");
    throw;
  }
  if (!first || first->key != kRunMarkerKey || first->value != kRunMarkerValue)
    throw Error::corrupt("text index: unsupported run format");
}

void add_delta_entries(paged::ExternalPagedWriter& writer, const TextDeltaMaps& maps,
                       uint64_t generation) {
  const auto view = [](const auto& a) { return std::string_view(a.data(), a.size()); };
  std::string key;
  for (const auto& [id, length] : maps.doc_lengths) {
    key.assign(1, kDocKeyTag);
    key.append(id);
    writer.add(key, view(doc_value(generation, kStateLive, length)));
  }
  for (const std::string& id : maps.removed) {
    key.assign(1, kDocKeyTag);
    key.append(id);
    writer.add(key, view(doc_value(generation, kStateTombstone, 0)));
  }
  for (const auto& [term, ids] : maps.postings) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    for (const auto& [id, tf] : ids) {
      const auto len = maps.doc_lengths.find(id);
      const uint32_t doc_len = len == maps.doc_lengths.end() ? 1 : len->second;
      key.resize(prefix_len);
      key.append(id);
      writer.add(key, view(posting_value(generation, kStateLive, tf, doc_len)));
    }
  }
  for (const auto& [term, ids] : maps.removed_terms) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    for (const std::string& id : ids) {
      key.resize(prefix_len);
      key.append(id);
      writer.add(key, view(posting_value(generation, kStateTombstone, 0, 0)));
    }
  }
}

void write_delta_run(const TextDeltaMaps& maps, const std::string& path, const std::string& spill_dir,
                     uint64_t generation, uint64_t budget) {
  // The delta is in memory already and its inner maps are ordered by id,
  // so the run's order costs two small sorts (documents, terms) and a merge
  // per term; the entries stream straight into the paged writer in the
  // order an external sort of `add_delta_entries` would give them, so the
  // file is the same byte for byte. Nothing spills; the extra memory is a
  // view per document and per term, below what the delta itself holds.
  (void)budget;
  create_dir_all(spill_dir);

  std::vector<DocEntry> docs;
  docs.reserve(maps.doc_lengths.size() + maps.removed.size());
  for (const auto& [id, length] : maps.doc_lengths) docs.push_back({id, kStateLive, length});
  for (const std::string& id : maps.removed) docs.push_back({id, kStateTombstone, 0});
  // Equal ids: the tombstone's value sorts first.
  std::sort(docs.begin(), docs.end(), [](const DocEntry& a, const DocEntry& b) {
    if (const int c = a.id.compare(b.id)) return c < 0;
    return a.state < b.state;
  });

  std::vector<std::string_view> terms;
  terms.reserve(maps.postings.size() + maps.removed_terms.size());
  for (const auto& entry : maps.postings) terms.push_back(entry.first);
  for (const auto& entry : maps.removed_terms)
    if (!maps.postings.contains(entry.first)) terms.push_back(entry.first);
  std::sort(terms.begin(), terms.end(), term_before);

  paged::PagedWriter writer = paged::PagedWriter::create(path, generation);
  writer.add(kRunMarkerKey, kRunMarkerValue);
  std::string key;
  for (const DocEntry& doc : docs) {
    key.assign(1, kDocKeyTag);
    key.append(doc.id);
    writer.add(key, view_of(doc_value(generation, doc.state, doc.length)));
  }

  const auto tombstone = posting_value(generation, kStateTombstone, 0, 0);
  for (const std::string_view term : terms) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    const auto emit = [&](std::string_view id, std::string_view value) {
      key.resize(prefix_len);
      key.append(id);
      writer.add(key, value);
    };
    const auto live_entry = [&](const std::string& id, uint32_t tf) {
      const auto len = maps.doc_lengths.find(id);
      const uint32_t doc_len = len == maps.doc_lengths.end() ? 1 : len->second;
      emit(id, view_of(posting_value(generation, kStateLive, tf, doc_len)));
    };

    static const TextIdFreqs kNoPostings;
    static const TextIdSet kNoTombstones;
    const auto p = maps.postings.find(term);
    const auto r = maps.removed_terms.find(term);
    const TextIdFreqs& live = p == maps.postings.end() ? kNoPostings : p->second;
    const TextIdSet& dead = r == maps.removed_terms.end() ? kNoTombstones : r->second;
    auto li = live.begin();
    auto di = dead.begin();
    while (li != live.end() || di != dead.end()) {
      // Equal ids: the tombstone's value sorts first.
      if (di != dead.end() && (li == live.end() || *di <= li->first)) {
        emit(*di, view_of(tombstone));
        ++di;
      } else {
        live_entry(li->first, li->second);
        ++li;
      }
    }
  }
  writer.finish();
}

CanonicalRunBuilder::CanonicalRunBuilder(const std::string& path, const std::string& spill_dir,
                                         uint64_t generation, uint64_t budget)
    : writer_(path, spill_dir, generation, std::max<uint64_t>(1, budget)), generation_(generation) {
  writer_.add(kRunMarkerKey, kRunMarkerValue);
}

bool CanonicalRunBuilder::add_document(std::string_view id, std::string_view text) {
  counts_.clear();
  uint64_t n = 0;
  for_each_token(text, [&](std::string_view token) {
    uint32_t& tf = counts_[token];
    if (tf != std::numeric_limits<uint32_t>::max()) ++tf;
    ++n;
  });
  if (n == 0) return false;
  const uint32_t doc_len = static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
  for (const auto& [term, tf] : counts_) {
    key_.clear();
    append_posting_prefix(key_, term);
    key_.append(id);
    const auto value = posting_value(generation_, kStateLive, tf, doc_len);
    writer_.add(key_, std::string_view(value.data(), value.size()));
  }
  key_.assign(1, kDocKeyTag);
  key_.append(id);
  const auto value = doc_value(generation_, kStateLive, doc_len);
  writer_.add(key_, std::string_view(value.data(), value.size()));
  ++doc_count_;
  total_len_ += doc_len;
  return true;
}

}  // namespace vorlakdb::search::text
