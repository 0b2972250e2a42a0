// vorlakdb_check: the integrity check of a database directory, with its
// report as JSON.
#include <string>
#include <vector>

#include "capi/frame.h"
#include "check/check.h"
#include "jsonio/json.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {

jsonio::Json lines(const std::vector<std::string>& texts) {
  jsonio::JsonArray out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(jsonio::Json::string(text));
  return jsonio::Json::array(std::move(out));
}

// {"errors":[...],"ok":bool,"used_manifest_prev":bool,"warnings":[...]}
std::string check_report_json(const check::CheckReport& report) {
  return jsonio::to_compact(jsonio::Json::object({
      {"errors", lines(report.errors)},
      {"ok", jsonio::Json(report.ok())},
      {"used_manifest_prev", jsonio::Json(report.used_manifest_prev)},
      {"warnings", lines(report.warnings)},
  }));
}

}  // namespace
}  // namespace vorlakdb::capi

extern "C" int32_t vorlakdb_check(const char* path, char** out) {
  using namespace vorlakdb;
  return capi::guarded([&] {
    const std::string dir(capi::cstr(path));
    const check::CheckReport report = check::check(dir);
    capi::out_string(out, capi::check_report_json(report));
  });
}
