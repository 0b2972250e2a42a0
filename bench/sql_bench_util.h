// Helpers shared by the benchmarks that run SQL through the engine and
// through SQLite in the same binary: a temporary directory, SQLite error
// checks, reading a SQLite result row as a caller would, and a switch that
// limits a perf profile to the timed part of a benchmark.
#ifndef VORLAKDB_BENCH_SQL_BENCH_UTIL_H_
#define VORLAKDB_BENCH_SQL_BENCH_UTIL_H_

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorlakdb::bench {

// A fresh directory under /tmp, removed with everything in it when dropped.
// Not copyable.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/vorlakdb-sql-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Throws with SQLite's message unless `rc` reports success.
inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Reads every column of the current row, as a caller would.
inline int64_t consume_row(sqlite3_stmt* stmt) {
  int64_t sum = 0;
  for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: sum += sqlite3_column_int64(stmt, c); break;
      case SQLITE_FLOAT: sum += static_cast<int64_t>(sqlite3_column_double(stmt, c)); break;
      case SQLITE_TEXT: sum += sqlite3_column_bytes(stmt, c); break;
      default: break;
    }
  }
  return sum;
}

// The table size: $VORLAKDB_SQL_BENCH_ROWS (at least `minimum`, for quick
// profiles), else a million rows.
inline int64_t rows_from_env(int64_t minimum) {
  const char* env = std::getenv("VORLAKDB_SQL_BENCH_ROWS");
  return env != nullptr ? std::max<int64_t>(std::atoll(env), minimum) : int64_t{1'000'000};
}

// A "Name:   N kB" line of /proc/self/status, in bytes; -1 when absent.
inline int64_t status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size()) * 1024;
  }
  return -1;
}

// Profiling one benchmark without the set-up before it: run the binary as
//
//   mkfifo ctl ack
//   export VORLAKDB_PERF_CONTROL=ctl,ack
//   perf record -g -D -1 --control=fifo:ctl,ack -- sql_bench --benchmark_filter=...
//
// perf starts with its events disabled; a ProfiledSection enables them for
// its lifetime and waits for perf's acknowledgement each time. Without the
// variable it does nothing. Single-threaded use (the benchmark's thread).
class ProfiledSection {
 public:
  ProfiledSection() { send("enable\n"); }
  ~ProfiledSection() { send("disable\n"); }
  ProfiledSection(const ProfiledSection&) = delete;
  ProfiledSection& operator=(const ProfiledSection&) = delete;

 private:
  struct Fifos {
    int ctl = -1;
    int ack = -1;
  };
  static const Fifos& fifos() {
    static const Fifos f = [] {
      Fifos out;
      const char* env = std::getenv("VORLAKDB_PERF_CONTROL");
      if (env == nullptr) return out;
      const std::string spec = env;
      const size_t comma = spec.find(',');
      if (comma == std::string::npos) throw std::runtime_error("VORLAKDB_PERF_CONTROL: expected <ctl>,<ack>");
      out.ctl = ::open(spec.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
      out.ack = ::open(spec.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
      if (out.ctl < 0 || out.ack < 0) throw std::runtime_error("VORLAKDB_PERF_CONTROL: cannot open the fifos");
      return out;
    }();
    return f;
  }
  static void send(const char* command) {
    const Fifos& f = fifos();
    if (f.ctl < 0) return;
    const size_t n = std::char_traits<char>::length(command);
    if (::write(f.ctl, command, n) != static_cast<ssize_t>(n)) throw std::runtime_error("perf control: write failed");
    char c = 0;
    do {
      if (::read(f.ack, &c, 1) != 1) throw std::runtime_error("perf control: no acknowledgement");
    } while (c != '\n');
  }
};

}  // namespace vorlakdb::bench

#endif  // VORLAKDB_BENCH_SQL_BENCH_UTIL_H_
