// vorlakdb_repair: salvage of a damaged database directory into a new one,
// with its report as JSON.
#include <string>
#include <vector>

#include "capi/frame.h"
#include "capi/json_forms.h"
#include "check/salvage.h"
#include "jsonio/json.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {

// {"deleted_records":n,"notes":[...],"recovered_records":n,
//  "segments_scanned":n,"skipped":n,"tables":[...],"wal_files_scanned":n}
std::string salvage_report_json(const repair::SalvageReport& report) {
  // The keys are listed in sorted order, matching the key order the other JSON forms keep.
  return jsonio::to_compact(jsonio::Json::object({
      {"deleted_records", jsonio::Json::uint(report.deleted_records)},
      {"notes", texts_to_json(report.notes)},
      {"recovered_records", jsonio::Json::uint(report.recovered_records)},
      {"segments_scanned", jsonio::Json::uint(report.segments_scanned)},
      {"skipped", jsonio::Json::uint(report.skipped)},
      {"tables", texts_to_json(report.tables)},
      {"wal_files_scanned", jsonio::Json::uint(report.wal_files_scanned)},
  }));
}

}  // namespace
}  // namespace vorlakdb::capi

extern "C" int32_t vorlakdb_repair(const char* source_path, const char* destination_path, char** out) {
  using namespace vorlakdb;
  return capi::guarded([&] {
    // Both paths are copied into owned strings before salvage runs.
    const std::string source(capi::cstr(source_path));
    const std::string destination(capi::cstr(destination_path));
    // salvage reads the damaged source directory and writes what it recovers into the destination.
    const repair::SalvageReport report = repair::salvage(source, destination);
    // The report goes back to the caller as compact JSON.
    capi::out_string(out, capi::salvage_report_json(report));
  });
}
