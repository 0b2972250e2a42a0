#include "maintain/blob_gc.h"

#include <atomic>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

std::atomic<testing_hooks::BlobLookupHook> g_lookup_hook{nullptr};

// Whether `name` is a key of the index. Throws the index's Corrupt errors.
bool referenced(const paged::PagedIndex& references, std::string_view name) {
  if (testing_hooks::BlobLookupHook hook = g_lookup_hook.load(std::memory_order_acquire)) hook(name);
  paged::PagedKeyProbe probe = references.probe_key(name);
  return probe.next().has_value();
}

}  // namespace

void testing_hooks::set_blob_lookup_hook(BlobLookupHook hook) { g_lookup_hook.store(hook, std::memory_order_release); }

void gc_blob_files(const std::string& blobs_dir, const absl::flat_hash_set<std::string>& in_flight,
                   const paged::PagedIndex& references) {
  std::vector<std::string> names;
  if (platform::list_dir(blobs_dir, names) != 0) return;
  for (const std::string& file : names) {
    const size_t dot = file.rfind('.');
    // No extension when there is no dot or the name starts with its only one.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(file).substr(dot + 1) != "blob") continue;
    const std::string name = file.substr(0, dot);
    if (in_flight.contains(name)) continue;
    try {
      if (referenced(references, name)) continue;
    } catch (const Error&) {
      continue;
    }
    (void)platform::unlink_path(durable::join(blobs_dir, file));
  }
}

}  // namespace vorlakdb::maintain
