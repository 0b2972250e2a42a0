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

std::string_view view_of(const auto& bytes) { return std::string_view(bytes.data(), bytes.size()); }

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

void add_delta_entries(paged::ExternalPagedWriter& writer, const TextDelta& delta, uint64_t generation) {
  std::string key;
  delta.for_each_doc_entry([&](uint32_t doc, uint8_t state) {
    key.assign(1, kDocKeyTag);
    key.append(delta.id(doc));
    const uint32_t length = state == kStateLive ? delta.posting_doc_len(doc) : 0;
    writer.add(key, view_of(doc_value(generation, state, length)));
  });
  for (const auto& [term, postings] : delta.postings()) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    for (const TextDeltaPosting& p : postings.entries) {
      if (p.tf == 0) continue;
      key.resize(prefix_len);
      key.append(delta.id(p.doc));
      writer.add(key, view_of(posting_value(generation, kStateLive, p.tf, delta.posting_doc_len(p.doc))));
    }
  }
  for (const auto& [term, ids] : delta.tombstones()) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    for (const uint32_t doc : ids) {
      key.resize(prefix_len);
      key.append(delta.id(doc));
      writer.add(key, view_of(posting_value(generation, kStateTombstone, 0, 0)));
    }
  }
}

void write_delta_run(const TextDelta& delta, const std::string& path, const std::string& spill_dir,
                     uint64_t generation, uint64_t budget) {
  // The delta is in memory already, so the run's order costs a sort of its
  // ids and of its terms, and per term the sort of its tombstones and of
  // its postings' unsorted tail; the entries stream straight into the paged
  // writer in the order an external sort of `add_delta_entries` would give
  // them, so the file is the same byte for byte. Nothing spills; the extra
  // memory is a handle per document and a view per term.
  (void)budget;
  durable::create_dirs(spill_dir);

  std::vector<std::string_view> terms;
  terms.reserve(delta.postings().size() + delta.tombstones().size());
  for (const auto& entry : delta.postings()) terms.push_back(entry.first);
  for (const auto& entry : delta.tombstones())
    if (!delta.postings().contains(entry.first)) terms.push_back(entry.first);
  std::sort(terms.begin(), terms.end(), term_before);

  paged::PagedWriter writer = paged::PagedWriter::create(path, generation);
  writer.add(kRunMarkerKey, kRunMarkerValue);
  std::string key;
  delta.for_each_doc_entry([&](uint32_t doc, uint8_t state) {
    key.assign(1, kDocKeyTag);
    key.append(delta.id(doc));
    const uint32_t length = state == kStateLive ? delta.posting_doc_len(doc) : 0;
    writer.add(key, view_of(doc_value(generation, state, length)));
  });

  const auto tombstone = posting_value(generation, kStateTombstone, 0, 0);
  std::vector<uint32_t> dead;
  for (const std::string_view term : terms) {
    key.clear();
    append_posting_prefix(key, term);
    const size_t prefix_len = key.size();
    const auto emit = [&](uint32_t doc, std::string_view value) {
      key.resize(prefix_len);
      key.append(delta.id(doc));
      writer.add(key, value);
    };

    TextDelta::TermCursor live;
    if (const TextTermPostings* postings = delta.postings_of(term)) live = TextDelta::TermCursor(delta, *postings);
    dead.clear();
    if (const auto r = delta.tombstones().find(term); r != delta.tombstones().end()) {
      dead.assign(r->second.begin(), r->second.end());
      dead = delta.sorted_handles(std::move(dead));
    }
    std::optional<TextDeltaPosting> li = live.next();
    auto di = dead.begin();
    while (li || di != dead.end()) {
      // Equal ids: the tombstone's value sorts first.
      if (di != dead.end() && (!li || *di == li->doc || delta.id_less(*di, li->doc))) {
        emit(*di, view_of(tombstone));
        ++di;
      } else {
        emit(li->doc, view_of(posting_value(generation, kStateLive, li->tf, delta.posting_doc_len(li->doc))));
        li = live.next();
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
