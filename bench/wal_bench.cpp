// WAL throughput: appends without and with a sync per record (against a bare
// write + fsync loop on the same file system), batched appends, and the scan
// of a whole file as the open sequence does it.
//
// Files go to a fresh directory under $VORLAKDB_BENCH_DIR, or the system
// temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"

namespace vorlakdb {
namespace {

constexpr size_t kRecordSize = 200;
// Appends switch to a new file past this length, so the page cache and the
// disk do not fill up.
constexpr uint64_t kMaxFileBytes = 256ull << 20;

// A scratch database directory with a "wal" subdirectory, removed at exit.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VORLAKDB_BENCH_DIR");
    std::string pattern =
        (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        "vorlakdb-wal-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    if (platform::mkdir_path(wal::wal_dir(path_), 0755) != 0) std::abort();
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One commit of one row, exactly kRecordSize bytes long.
std::string record_of_size(uint64_t version, size_t size) {
  const std::string id = "01HZX3ABCDEFGHJKMNPQRSTVWX";
  const size_t overhead = 12 + 1 + 2 + 5 + 2 + id.size() + 4 + 4;
  const std::string payload(size - overhead, 'p');
  wal::WalChange change{"users", id, payload};
  std::string record = wal::encode_commit(version, {&change, 1}, {});
  if (record.size() != size) std::abort();
  return record;
}

// Opens writer number `id`, removing the file of the previous one.
wal::WalWriter next_writer(const BenchDir& dir, uint32_t& id) {
  if (id > 0) platform::unlink_path(wal::wal_path(dir.path(), id));
  ++id;
  return wal::WalWriter::open(dir.path(), id);
}

void BM_WalAppend(benchmark::State& state) {
  BenchDir dir;
  uint32_t id = 0;
  wal::WalWriter writer = next_writer(dir, id);
  std::string record = record_of_size(1, kRecordSize);
  uint64_t version = 1;
  for (auto _ : state) {
    wal::set_encoded_commit_version(record, version++);
    if (writer.append_commit_unflushed(record) >= kMaxFileBytes) {
      state.PauseTiming();
      writer = next_writer(dir, id);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecordSize));
}
BENCHMARK(BM_WalAppend)->MinTime(2.0);

void BM_WalAppendBatch64(benchmark::State& state) {
  BenchDir dir;
  uint32_t id = 0;
  wal::WalWriter writer = next_writer(dir, id);
  std::vector<std::string> batch;
  for (uint64_t v = 1; v <= 64; ++v) batch.push_back(record_of_size(v, kRecordSize));
  for (auto _ : state) {
    if (writer.append_commits_unflushed(batch) >= kMaxFileBytes) {
      state.PauseTiming();
      writer = next_writer(dir, id);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * 64 * static_cast<int64_t>(kRecordSize));
}
BENCHMARK(BM_WalAppendBatch64)->MinTime(1.0);

// The bare cost: write(2) and the full-sync control per record, nothing else.
void BM_RawWriteFsync(benchmark::State& state) {
  BenchDir dir;
  platform::File file;
  if (platform::open_file(wal::wal_path(dir.path(), 1), O_WRONLY | O_APPEND | O_CREAT, 0666,
                          file) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string record = record_of_size(1, kRecordSize);
  for (auto _ : state) {
    if (platform::write_all(file.fd(), record.data(), record.size()) != 0 ||
        platform::full_sync(file.fd()) != 0) {
      state.SkipWithError("write or sync failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WalAppendSync(benchmark::State& state) {
  BenchDir dir;
  uint32_t id = 0;
  wal::WalWriter writer = next_writer(dir, id);
  std::string record = record_of_size(1, kRecordSize);
  uint64_t version = 1;
  for (auto _ : state) {
    wal::set_encoded_commit_version(record, version++);
    writer.append_commit_unflushed(record);
    writer.sync_data();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawWriteFsync)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_WalAppendSync)->UseRealTime()->MinTime(3.0);

// The two loops above, alternated in blocks of 50 records within one run so
// that both see the same disk conditions: reports both rates and the WAL
// writer's rate as a fraction of the bare one.
void BM_SyncPerRecordPaired(benchmark::State& state) {
  BenchDir raw_dir, wal_dir;
  platform::File raw;
  if (platform::open_file(wal::wal_path(raw_dir.path(), 1), O_WRONLY | O_APPEND | O_CREAT, 0666,
                          raw) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  wal::WalWriter writer = wal::WalWriter::open(wal_dir.path(), 1);
  std::string record = record_of_size(1, kRecordSize);
  uint64_t version = 1;
  constexpr int kBlock = 50;
  double raw_seconds = 0, wal_seconds = 0;
  int64_t blocks = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (platform::write_all(raw.fd(), record.data(), record.size()) != 0 ||
          platform::full_sync(raw.fd()) != 0) {
        state.SkipWithError("write or sync failed");
        return;
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      wal::set_encoded_commit_version(record, version++);
      writer.append_commit_unflushed(record);
      writer.sync_data();
    }
    auto t2 = Clock::now();
    raw_seconds += std::chrono::duration<double>(t1 - t0).count();
    wal_seconds += std::chrono::duration<double>(t2 - t1).count();
    ++blocks;
  }
  const double raw_rate = blocks * kBlock / raw_seconds;
  const double wal_rate = blocks * kBlock / wal_seconds;
  state.counters["raw_per_s"] = raw_rate;
  state.counters["wal_per_s"] = wal_rate;
  state.counters["wal_vs_raw"] = wal_rate / raw_rate;
}
BENCHMARK(BM_SyncPerRecordPaired)->UseRealTime()->MinTime(10.0);

// A 64 MiB WAL file of 200-byte one-row commits, read from the page cache
// and scanned into records as the open sequence replays them.
class ScanFile {
 public:
  ScanFile() {
    wal::WalWriter writer = wal::WalWriter::open(dir_.path(), 1);
    std::vector<std::string> batch;
    uint64_t version = 1;
    while (writer.len() < (64ull << 20)) {
      batch.clear();
      for (int i = 0; i < 64; ++i) batch.push_back(record_of_size(version++, kRecordSize));
      writer.append_commits_unflushed(batch);
    }
    path_ = wal::wal_path(dir_.path(), 1);
    bytes_ = writer.len();
  }
  const std::string& dir() const { return dir_.path(); }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }

 private:
  BenchDir dir_;
  std::string path_;
  uint64_t bytes_ = 0;
};

void BM_WalScanFile(benchmark::State& state) {
  ScanFile file;
  std::string content;
  wal::read_wal_file(file.path(), content);  // warm the page cache
  for (auto _ : state) {
    wal::read_wal_file(file.path(), content);
    wal::WalScan scan = wal::scan_wal(content);
    if (!scan.complete) state.SkipWithError("scan incomplete");
    benchmark::DoNotOptimize(scan.records.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.bytes()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(file.bytes() / kRecordSize));
}
BENCHMARK(BM_WalScanFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The chain check of the open sequence over the same file: read, and scan
// for versions only.
void BM_WalValidateChain(benchmark::State& state) {
  ScanFile file;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wal::validate_wal_chain(file.dir(), 1, 1, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.bytes()));
}
BENCHMARK(BM_WalValidateChain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WalScanMemory(benchmark::State& state) {
  ScanFile file;
  std::string content;
  wal::read_wal_file(file.path(), content);
  for (auto _ : state) {
    wal::WalScan scan = wal::scan_wal(content);
    benchmark::DoNotOptimize(scan.records.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_WalScanMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
