#include "search/vector_index.h"

#include <algorithm>
#include <limits>

#include "platform/fs.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::search {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

VecIdx::VecIdx(const schema::VectorIndexDef& def) : live_(def) {}

VecIdx::VecIdx(HnswIndex live) : live_(std::move(live)) {}

void VecIdx::retire_in_runs(std::string_view id) {
  for (auto& run : mapped_) run->retire(id);
}

void VecIdx::hide_frozen(std::string_view id) {
  if (!frozen_ || frozen_->live_.live_count() == 0) return;
  if (!frozen_->live_.live_node(id).has_value()) return;
  if (hidden_.insert(std::string(id)).second) hidden_bytes_ = sat_add(hidden_bytes_, id.size() + 48);
}

void VecIdx::insert(std::string_view id, std::span<const float> v) {
  retire_in_runs(id);
  hide_frozen(id);
  if (auto old = live_.live_node(id)) live_.set_dead(*old);
  live_.insert(id, v);
  live_id_bytes_ = sat_add(live_id_bytes_, id.size() + 40);
}

void VecIdx::remove(std::string_view id) {
  retire_in_runs(id);
  if (auto old = live_.erase_id(id)) live_.set_dead(*old);
  hide_frozen(id);
}

std::vector<VectorHit> VecIdx::search_raw(std::span<const float> q, size_t k, size_t ef) const {
  std::vector<VectorHit> hits;
  uint64_t total = total_len();
  if (total == 0) return hits;
  size_t kk = static_cast<size_t>(std::min<uint64_t>(k, total));
  if (kk == 0) return hits;
  size_t eff = std::max(kk, ef);
  for (const auto& run : mapped_) {
    if (!run->entry().has_value() || run->live_count() == 0) continue;
    size_t found = 0;
    for (const Scored& s : run->search(q, eff)) {
      if (found >= kk) break;
      if (s.node >= run->node_count() || run->is_dead(s.node)) continue;
      std::string_view id = run->node_id(s.node);
      if (run->live_node(id) != s.node) continue;
      hits.push_back({std::string(id), s.dist});
      ++found;
    }
  }
  if (frozen_) {
    for (VectorHit& h : frozen_->search_raw(q, kk, eff)) {
      if (!hidden_.contains(h.id)) hits.push_back(std::move(h));
    }
  }
  if (live_.entry().has_value()) {
    std::vector<Scored> w = live_.search(q, eff);
    size_t n = std::min(kk, w.size());
    for (size_t i = 0; i < n; ++i) {
      uint32_t node = w[i].node;
      if (node >= live_.node_count() || live_.is_dead(node)) continue;
      const std::string& id = *live_.id(node);
      if (live_.live_node(id) != node) continue;
      hits.push_back({id, w[i].dist});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    uint32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.id < b.id;  // std::string compares bytes as unsigned
  });
  if (hits.size() > kk) hits.resize(kk);
  return hits;
}

std::shared_ptr<const VecIdx> VecIdx::freeze(uint64_t generation,
                                             const schema::VectorIndexDef& def) {
  if (frozen_ || live_.node_count() == 0) return nullptr;
  auto frozen = std::make_shared<VecIdx>(def);
  frozen->live_ = std::move(live_);
  frozen->live_id_bytes_ = live_id_bytes_;
  live_ = HnswIndex(def);
  live_id_bytes_ = 0;
  hidden_.clear();
  hidden_bytes_ = 0;
  frozen_ = frozen;
  frozen_generation_ = generation;
  return frozen_;
}

void VecIdx::dump_file(const VecIdx& idx, const std::string& path, std::string_view table,
                       std::string_view column, const schema::VectorIndexDef& def,
                       uint64_t generation) {
  dump_vidx_file(idx.live_, path, table, column, def, generation);
}

std::pair<VecIdx, uint64_t> VecIdx::load_mmap_file(const std::string& path,
                                                   std::string_view table,
                                                   std::string_view column,
                                                   const schema::VectorIndexDef& def) {
  std::unique_ptr<MappedHnsw> run = MappedHnsw::load(path, table, column, def);
  uint64_t generation = run->generation();
  VecIdx idx(def);
  idx.mapped_.push_back(std::move(run));
  return {std::move(idx), generation};
}

void VecIdx::flush_delta_mmap(const std::string& path, std::string_view table,
                              std::string_view column, const schema::VectorIndexDef& def,
                              uint64_t generation) {
  if (live_.node_count() == 0) return;
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (name.empty() || !util::is_utf8(name)) {
    throw Error::invalid_argument("vidx: run path has no utf8 filename");
  }
  std::string tmp = path + ".tmp";
  try {
    dump_file(*this, tmp, table, column, def, generation);
  } catch (...) {
    platform::unlink_path(tmp);
    throw;
  }
  if (int err = platform::rename_path(tmp, path)) throw Error::io(err);
  std::pair<VecIdx, uint64_t> loaded{VecIdx(def), 0};
  try {
    loaded = load_mmap_file(path, table, column, def);
  } catch (...) {
    platform::unlink_path(path);
    throw;
  }
  if (loaded.second != generation || loaded.first.mapped_.size() != 1) {
    platform::unlink_path(path);
    throw Error::corrupt("invalid vector delta generation");
  }
  mapped_.push_back(std::move(loaded.first.mapped_.front()));
  live_ = HnswIndex(def);
  live_id_bytes_ = 0;
}

bool VecIdx::publish_frozen_loaded(const std::shared_ptr<const VecIdx>& written, VecIdx loaded) {
  if (!frozen_ || frozen_.get() != written.get()) return false;
  if (loaded.mapped_.empty()) return false;
  std::unique_ptr<MappedHnsw> run = std::move(loaded.mapped_.back());
  for (const std::string& id : hidden_) run->retire(id);
  mapped_.push_back(std::move(run));
  frozen_.reset();
  frozen_generation_.reset();
  hidden_.clear();
  hidden_bytes_ = 0;
  return true;
}

VecIdx VecIdx::from_live_graph(HnswIndex live) {
  VecIdx idx(std::move(live));
  for (uint32_t node = 0; node < idx.live_.node_count(); ++node) {
    idx.live_id_bytes_ = sat_add(idx.live_id_bytes_, idx.live_.id(node)->size() + 40);
  }
  return idx;
}

void VecIdx::append_runs(VecIdx loaded) {
  for (auto& run : loaded.mapped_) mapped_.push_back(std::move(run));
}

bool VecIdx::replace_run_group(std::span<const std::string> files, VecIdx merged) {
  std::vector<size_t> positions;
  positions.reserve(files.size());
  for (const std::string& file : files) {
    auto it = std::find_if(mapped_.begin(), mapped_.end(),
                           [&](const std::unique_ptr<MappedHnsw>& run) { return run->file_name() == file; });
    if (it == mapped_.end()) return false;
    positions.push_back(static_cast<size_t>(it - mapped_.begin()));
  }
  std::unique_ptr<MappedHnsw> run;
  if (!merged.mapped_.empty()) run = std::move(merged.mapped_.back());
  if (run) {
    std::vector<std::string_view> stale;
    for (uint32_t node = 0; node < run->node_count(); ++node) {
      if (run->is_dead(node)) continue;
      const std::string_view id = run->node_id(node);
      if (run->live_node(id) != node) continue;
      const bool still_live = std::any_of(positions.begin(), positions.end(), [&](size_t at) {
        return mapped_[at]->live_node(id).has_value();
      });
      if (!still_live) stale.push_back(id);
    }
    // The views point into the mapping, which outlives the retirements.
    for (std::string_view id : stale) run->retire(id);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
    mapped_.erase(mapped_.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  if (run) {
    const uint64_t generation = run->generation();
    auto before = std::find_if(mapped_.begin(), mapped_.end(),
                               [&](const std::unique_ptr<MappedHnsw>& r) { return r->generation() > generation; });
    mapped_.insert(before, std::move(run));
  }
  return true;
}

std::vector<MappedRunSummary> VecIdx::mapped_run_summaries() const {
  std::vector<MappedRunSummary> out;
  for (const auto& run : mapped_) {
    out.push_back({run->file_name(), run->file_size(), run->node_count(), run->live_count()});
  }
  return out;
}

uint64_t VecIdx::live_len() const {
  uint64_t n = live_.live_count();
  for (const auto& run : mapped_) n += run->live_count();
  if (frozen_) {
    uint64_t f = frozen_->live_.live_count();
    n += f > hidden_.size() ? f - hidden_.size() : 0;
  }
  return n;
}

uint64_t VecIdx::total_len() const {
  uint64_t n = live_.node_count();
  for (const auto& run : mapped_) n += run->node_count();
  if (frozen_) n += frozen_->live_.node_count();
  return n;
}

uint64_t VecIdx::delta_memory_bytes() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (live_.link_count() > kMax / 4 || live_.layer_list_count() > kMax / 24) return kMax;
  uint64_t bytes = sat_add(hidden_bytes_, live_id_bytes_);
  bytes = sat_add(bytes, live_.store().data_bytes());
  bytes = sat_add(bytes, 24 * live_.layer_list_count());
  bytes = sat_add(bytes, 4 * live_.link_count());
  bytes = sat_add(bytes, 4 * static_cast<uint64_t>(live_.node_count()));
  bytes = sat_add(bytes, (static_cast<uint64_t>(live_.node_count()) + 7) / 8);
  return bytes;
}

}  // namespace vorlakdb::search
