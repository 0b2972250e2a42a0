// A scratch directory holding one new, empty database, for benchmarks that
// open and reopen a database of their own. The directory lives under
// $VORLAKDB_BENCH_DIR (or the system's temporary directory) and is removed,
// with everything in it, when the object is dropped. Not copyable.
#ifndef VORLAKDB_BENCH_BENCH_DB_H_
#define VORLAKDB_BENCH_BENCH_DB_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "db/open.h"

namespace vorlakdb::bench {

class BenchDb {
 public:
  // `name`: the directory's name before its random suffix.
  explicit BenchDb(const char* name) {
    const char* base = std::getenv("VORLAKDB_BENCH_DIR");
    std::string pattern =
        (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        (std::string(name) + "-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/db";
    db::OpenedDb created = db::open_entry(path_.c_str(), nullptr);
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;
  ~BenchDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace vorlakdb::bench

#endif  // VORLAKDB_BENCH_BENCH_DB_H_
