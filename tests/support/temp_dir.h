// Test helpers: a temporary directory removed with its contents, file
// helpers, and a guard that resets the platform fault plan.
#ifndef VORLAKDB_TESTS_SUPPORT_TEMP_DIR_H_
#define VORLAKDB_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace vorlakdb::testing {

// A fresh directory under the system temporary directory, removed
// recursively when the object dies. Not copyable.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Whole-file helpers that bypass the platform layer (and so fault injection).
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);
bool file_exists(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// Resets the fault plan on construction and destruction.
class FaultGuard {
 public:
  FaultGuard() { platform::FaultInjector::reset(); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard() { platform::FaultInjector::reset(); }
};

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_TEMP_DIR_H_
