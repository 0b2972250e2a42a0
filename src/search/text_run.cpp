#include "search/text_run.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "search/tokenizer.h"
#include "util/bytes.h"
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
  paged::ExternalPagedWriter writer(path, spill_dir, generation, std::max<uint64_t>(1, budget));
  writer.add(kRunMarkerKey, kRunMarkerValue);
  add_delta_entries(writer, maps, generation);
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
