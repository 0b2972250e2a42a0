#include "index/secondary_build.h"

#include <array>
#include <optional>
#include <span>

#include "index/secondary_index.h"
#include "storage/paged/external_sort.h"
#include "value/value.h"

namespace vorlakdb::db {

void write_secondary_from_canonical(const std::string& run_path, const std::string& temp_dir,
                                    uint64_t generation, uint64_t budget_bytes,
                                    const std::string& blobs_dir, std::string_view table,
                                    std::string_view column, uint64_t table_epoch,
                                    const PrimaryIdx& primary, const SegmentReaders& segments) {
  ScanInterruptCheck interrupt;
  // Creates the temporary directory; the sort's spill files are removed when
  // the writer finishes or is dropped.
  paged::ExternalPagedWriter writer(run_path, temp_dir, generation, budget_bytes);
  writer.add(kSecondaryRunMarkerKey, kSecondaryRunMarkerValue);

  const std::array<char, kSecPairValueSize> present = secondary_pair_value(generation, kSecPairPresent);
  const std::string_view pair_value(present.data(), present.size());
  std::string key;
  PrimaryTableScan scan(primary, table);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();

    const VersionEntry& newest = scan.versions().back();
    // Versions at or below the epoch belong to a dropped table of the same
    // name; a deleted record holds no value.
    if (newest.version <= table_epoch || newest.is_tombstone()) continue;
    const Record record = read_record_kind(&blobs_dir, segments, newest);
    const auto it = record.find(column);
    if (it == record.end()) continue;
    const std::optional<std::string> indexed = secondary_indexed_value(it->second);
    if (!indexed.has_value()) continue;

    key.clear();
    append_secondary_pair_prefix(key, *indexed);
    key.append(scan.id());
    writer.add(key, pair_value);
  }
  writer.finish();
}

}  // namespace vorlakdb::db
