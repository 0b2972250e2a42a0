// Mutation fuzzing of query spill files: the frame reader, the named-record
// and joined-row payloads of grace joins, and the sorted-row frames of sorts
// and groupings. Spill files carry no checksum, so every mutation reaches
// the decoders. A decoded record must encode back to bytes that decode to
// the same record; a file is read frame by frame to its end through read
// buffers of several sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonio/json.h"
#include "platform/fs.h"
#include "sql/sort.h"
#include "sql/spill.h"
#include "storage/value_codec.h"
#include "support/fuzz.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {
namespace {
namespace spill_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

// A value of every kind.
std::vector<Value> every_kind() {
  return {Value::null(),
          Value::boolean(true),
          Value::int64(-42),
          Value::float64(2.5),
          Value::text("t\xc3\xa9xt"),
          Value::blob(std::string("\x00\x01\xff", 3)),
          Value::timestamp(1700000000123456),
          Value::json(jsonio::Json::object({{"a", jsonio::Json::array({jsonio::Json::uint(1)})}})),
          Value::vector({1.0f, -0.5f, 3.25f}),
          Value::date(19000),
          Value::time(3600000001)};
}

// Names each column "col" plus its index in `values`, starting at `first`, so record_of(values, 8)
// on the eleven kinds holds col8, col9 and col10 only; a `first` at or past the end gives an empty
// record.
db::Record record_of(const std::vector<Value>& values, size_t first) {
  db::Record r;
  for (size_t i = first; i < values.size(); ++i) r.insert_or_assign("col" + std::to_string(i), values[i]);
  return r;
}

// The kinds of input, each read by its own reader.
enum class Kind { RecordPayload, RowPayload, RecordFile, RowFile, SortFile };

// Pairs the bytes with the kind that picks the reader in read_input; a mutated input is read as
// the kind of the sample it started from.
struct Sample {
  Kind kind;
  std::string bytes;
};

// The inner scope ends `f` before the bytes are read back. The file is then removed, so samples
// leave nothing in `dir` and the file name can be reused.
std::string file_of(const TempDir& dir, const std::function<void(int fd)>& write) {
  const std::string path = spill::spill_file_path(dir.path(), "sample-");
  {
    platform::File f = spill::create_spill_file(path);
    write(f.fd());
  }
  std::string bytes = testing::read_file(path);
  spill::remove_files({path});
  return bytes;
}

std::vector<Sample> make_samples(const TempDir& dir) {
  const std::vector<Value> values = every_kind();
  const db::Record empty;
  const db::Record full = record_of(values, 0);
  const db::Record small = record_of(values, 8);
  // Three slots with the middle one empty, so encoding covers both a present and an absent slot.
  const JoinedRow row = {std::make_shared<const db::Record>(full), nullptr,
                         std::make_shared<const db::Record>(small)};

  std::vector<Sample> out;
  // Payloads of 0, 3 and 11 columns.
  for (const db::Record* r : {&empty, &small, &full}) {
    std::string payload;
    spill::encode_spill_record(*r, payload);
    out.push_back({Kind::RecordPayload, payload});
  }
  // A joined row's payload is a frame's payload: the file minus its length.
  out.push_back({Kind::RowPayload, file_of(dir, [&](int fd) { spill::write_spill_exec_row(fd, row); }).substr(4)});
  // A row with no slots at all: only its slot count.
  out.push_back({Kind::RowPayload, file_of(dir, [&](int fd) { spill::write_spill_exec_row(fd, JoinedRow{}); }).substr(4)});

  // An empty file, which every reader must end on at once with zero rows.
  out.push_back({Kind::RecordFile, ""});
  // Four records, `full` twice. This is samples[6], which fuzz_spill counts back as 4 rows.
  out.push_back({Kind::RecordFile, file_of(dir, [&](int fd) {
                   for (const db::Record* r : {&full, &empty, &small, &full}) spill::write_spill_record(fd, *r);
                 })});
  out.push_back({Kind::RowFile, file_of(dir, [&](int fd) {
                   spill::write_spill_exec_row(fd, row);
                   // JoinedRow{nullptr} is one slot, and that slot is empty.
                   spill::write_spill_exec_row(fd, JoinedRow{nullptr});
                   spill::write_spill_exec_row(fd, row);
                 })});

  std::string sorted;
  // Frames are appended in memory, not written to a file. The first keys are values[0], [3], [6]
  // and [9] for seq 0 to 3, and row 2 has no values.
  for (uint64_t seq = 0; seq < 4; ++seq) {
    sort::SortedOutputRow r;
    r.seq = seq;
    r.keys = {values[(seq * 3) % values.size()], Value::text("k" + std::to_string(seq))};
    r.values = seq == 2 ? std::vector<Value>{} : values;
    sort::encode_sorted_row(r, sorted);
  }
  out.push_back({Kind::SortFile, sorted});
  return out;
}

// encode(decode(bytes)) decodes to the record it came from.
void check_round_trip(const db::Record& record) {
  // Compares encodings rather than records: the first encoding is decoded and encoded again, and
  // both must match byte for byte. The decode must also stop exactly at the end, so no trailing
  // byte is left over.
  std::string again;
  spill::encode_spill_record(record, again);
  size_t pos = 0;
  const db::Record back = spill::decode_spill_record(again, pos);
  std::string twice;
  spill::encode_spill_record(back, twice);
  if (pos != again.size() || twice != again) ADD_FAILURE() << "a decoded spill record does not encode back";
}

// Reads one input as its kind; returns the rows read.
size_t read_input(const TempDir& dir, Kind kind, const std::string& bytes, size_t buffer) {
  // The two payload kinds decode from memory and count as one row. Every file kind is written to
  // disk and read through a buffer of `buffer` bytes.
  size_t rows = 0;
  switch (kind) {
    case Kind::RecordPayload: {
      size_t pos = 0;
      const db::Record r = spill::decode_spill_record(bytes, pos);
      // A position past the payload means the decoder read bytes it does not own.
      if (pos > bytes.size()) ADD_FAILURE() << "decoding ran past the payload";
      check_round_trip(r);
      return 1;
    }
    case Kind::RowPayload: {
      const JoinedRow row = spill::decode_spill_exec_row(bytes);
      for (const SlotRecord& slot : row)
        if (slot) check_round_trip(*slot);
      return 1;
    }
    default:
      break;
  }
  // One path is overwritten for every input.
  const std::string path = dir.file("fuzz.run");
  testing::write_file(path, bytes);
  // Sort runs have their own reader. Record and joined-row files share the frame reader and differ
  // only in how each frame is decoded.
  if (kind == Kind::SortFile) {
    sort::SpillRunReader reader(path, buffer);
    while (reader.next_row()) ++rows;
  } else {
    spill::SpillFrameReader reader(path, buffer);
    if (kind == Kind::RecordFile) {
      while (std::optional<db::Record> r = reader.next_record()) {
        check_round_trip(*r);
        ++rows;
      }
    } else {
      while (reader.next_exec_row()) ++rows;
    }
  }
  return rows;
}

void fuzz_spill(uint64_t count, uint64_t seed) {
  TempDir dir;
  const std::vector<Sample> samples = make_samples(dir);
  // Every unmutated sample must read without an error before any mutation.
  for (const Sample& s : samples) ASSERT_NO_THROW(read_input(dir, s.kind, s.bytes, 4096));
  // A 7-byte buffer is smaller than most frames here, so the four records must be read across
  // refills.
  EXPECT_EQ(read_input(dir, Kind::RecordFile, samples[6].bytes, 7), 4u);
  EXPECT_EQ(read_input(dir, Kind::SortFile, samples.back().bytes, 1), 4u);

  ByteMutator mutator(seed);
  // The kind to read with is taken from the first pick. A second, independent pick is handed to
  // `mutate` as well.
  const Sample* current = nullptr;
  const FuzzOutcome out = testing::run_fuzz(
      count,
      [&](uint64_t) {
        current = &samples[mutator.rng().below(samples.size())];
        return mutator.mutate(current->bytes, samples[mutator.rng().below(samples.size())].bytes);
      },
      [&](const std::string& input) {
        // Buffer sizes go from a single byte, below even a 4-byte length field, up to 4096.
        static constexpr size_t kBuffers[] = {1, 5, 64, 4096};
        read_input(dir, current->kind, input, kBuffers[mutator.rng().below(std::size(kBuffers))]);
      });
  testing::print_fuzz_outcome("spill files", out);
  EXPECT_EQ(out.inputs, count);
  // Small runs only check the count. From 1000 inputs up, each outcome must pass count/50, for
  // example more than 20 of 1000.
  if (count >= 1000) {
    EXPECT_GT(out.accepted, count / 50);
    EXPECT_GT(out.refused, count / 50);
  }
}

// Fixed seeds make each run repeat the same inputs; the stress test uses a different seed and more
// inputs.
TEST(SpillFuzz, DamagedSpillFilesAreRefusedOrReadSafely) {
  fuzz_spill(testing::fuzz_inputs(testing::kFuzzInputs), 51);
}

TEST(StressSpillFuzz, DamagedSpillFilesAreRefusedOrReadSafely) {
  fuzz_spill(testing::fuzz_inputs(testing::kStressFuzzInputs), 52);
}

}  // namespace spill_fuzz_test
}  // namespace
}  // namespace vorlakdb::sql::exec
