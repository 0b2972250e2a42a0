#include "db/state.h"

namespace vorlakdb::db {

uint64_t State::derived_delta_memory_bytes() const {
  uint64_t total = 0;
  for (const auto& [key, index] : secondary) total = saturating_add(total, index.delta_memory_bytes());
  for (const auto& [key, index] : text) total = saturating_add(total, index.delta_memory_bytes());
  for (const auto& [key, index] : vector) total = saturating_add(total, index.delta_memory_bytes());
  return total;
}

}  // namespace vorlakdb::db
