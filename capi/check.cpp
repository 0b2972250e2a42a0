// vorlakdb_check: the integrity check of a database directory, with its
// report as JSON.
#include <string>
#include <vector>

#include "capi/frame.h"
#include "capi/json_forms.h"
#include "check/check.h"
#include "jsonio/json.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {

// {"errors":[...],"ok":bool,"used_manifest_prev":bool,"warnings":[...]}
std::string check_report_json(const check::CheckReport& report) {
  // Keys are written in sorted order; "ok" comes from report.ok() rather than a stored field, and
  // the error and warning lists each go through texts_to_json.
  return jsonio::to_compact(jsonio::Json::object({
      {"errors", texts_to_json(report.errors)},
      {"ok", jsonio::Json(report.ok())},
      {"used_manifest_prev", jsonio::Json(report.used_manifest_prev)},
      {"warnings", texts_to_json(report.warnings)},
  }));
}

}  // namespace
}  // namespace vorlakdb::capi

extern "C" int32_t vorlakdb_check(const char* path, char** out) {
  using namespace vorlakdb;
  return capi::guarded([&] {
    // cstr throws InvalidArgument for a null or non-UTF-8 path, and guarded turns that into a
    // status before any check of the directory runs.
    const std::string dir(capi::cstr(path));
    const check::CheckReport report = check::check(dir);
    capi::out_string(out, capi::check_report_json(report));
  });
}
