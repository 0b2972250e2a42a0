// Blob garbage collection: which files of the blobs directory go, judged
// against a reference index of several pages; lookups that fail (a damaged
// page, an injected failure) never delete; and, inside a real compaction,
// the blob of a commit in flight survives while unreferenced ones go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "db/shared.h"
#include "maintain/blob_gc.h"
#include "maintain/rewrite.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {
namespace {
namespace blob_gc_test {

// A name of blob-name length (26 characters) that sorts by `n`.
std::string name(int n) {
  // The format is "01J" plus the number zero-padded to 23 digits, so every name is 26 characters
  // and string order matches numeric order; for example name(7) ends in twenty-two zeros and a 7.
  // The 32-byte buffer holds the 26 characters and the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "01J%023d", n);
  return buf;
}

// Returns a set, so the comparisons below ignore listing order. A failed listing is recorded with
// EXPECT, so the test keeps running.
std::set<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_EQ(platform::list_dir(dir, names), 0);
  return {names.begin(), names.end()};
}

class BlobGc : public ::testing::Test {
 protected:
  // Every test starts with an existing, empty blobs directory. The missing-directory case uses a
  // different path that is never created.
  void SetUp() override {
    blobs_ = dir_.file("blobs");
    ASSERT_EQ(platform::mkdir_path(blobs_, 0777), 0);
  }

  // A reference index holding the even names 0..598: several pages.
  std::shared_ptr<const paged::PagedIndex> references() {
    // The keys are added in ascending order because zero-padding makes name(0) < name(2) < ... <
    // name(598), 300 keys in all.
    const std::string path = dir_.file("refs");
    paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
    for (int n = 0; n < 600; n += 2) writer.add(name(n), "");
    writer.finish();
    return paged::PagedIndex::open(path);
  }

  // Only the file name matters to the collector; the one byte "x" is filler.
  void touch(const std::string& file) { durable::write_synced(durable::join(blobs_, file), "x"); }

  testing::TempDir dir_;
  std::string blobs_;
};

TEST_F(BlobGc, KeepsReferencedAndPendingFilesAndDeletesTheRest) {
  std::shared_ptr<const paged::PagedIndex> refs = references();
  // At least three pages guarantee page boundaries and an interior page to probe.
  ASSERT_GE(refs->page_count(), 3U);
  // The first and last keys of every page, and names between two pages.
  std::set<std::string> kept;
  std::set<std::string> gone;
  // Every key is even, and so is its last digit. Adding 1 to that last digit never carries and
  // always gives an odd, unreferenced name just past the page's last key, for example ...598
  // becoming ...599.
  for (uint64_t i = 0; i < refs->page_count(); ++i) {
    const paged::PageView page = refs->page(i);
    kept.insert(std::string(page.first_key) + ".blob");
    kept.insert(std::string(page.last_key) + ".blob");
    std::string after_last(page.last_key);
    after_last.back() = static_cast<char>(after_last.back() + 1);  // odd: no key
    gone.insert(after_last + ".blob");
  }
  for (int n : {0, 2, 100, 598}) kept.insert(name(n) + ".blob");
  // 1 and 99 fall between referenced keys, while 599, 601 and 1000 lie past the last key 598.
  for (int n : {1, 99, 599, 601, 1000}) gone.insert(name(n) + ".blob");
  gone.insert("zzz.blob");                    // after every key
  gone.insert("0.blob");                      // before every key
  kept.insert(name(7) + ".blob");             // pending
  // Never touched: other extensions and cases, staging files, no extension.
  for (const char* other : {"a.blob.tmp", "b.BLOB", ".blob", "noext", "c.blobs", "d.tmp"}) kept.insert(other);
  for (const std::string& f : kept) touch(f);
  for (const std::string& f : gone) touch(f);
  ASSERT_EQ(platform::mkdir_path(durable::join(blobs_, "dir.blob"), 0777), 0);

  // The pending set holds bare names without ".blob", matched against the stem of each blob file.
  const absl::flat_hash_set<std::string> in_flight = {name(7)};
  gc_blob_files(blobs_, in_flight, *refs);

  // The surviving set is exactly the kept names plus the directory.
  std::set<std::string> expected = kept;
  expected.insert("dir.blob");  // its deletion fails and is passed over
  EXPECT_EQ(files_in(blobs_), expected);
}

TEST_F(BlobGc, EmptyIndexDeletesEveryBlobAndAMissingDirectoryIsNoOp) {
  const std::string path = dir_.file("empty-refs");
  paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
  writer.finish();
  std::shared_ptr<const paged::PagedIndex> refs = paged::PagedIndex::open(path);
  touch(name(1) + ".blob");
  touch(name(2) + ".blob");
  touch("s.blob.tmp");
  // An index with no keys references nothing: both .blob files go and the staging file stays.
  gc_blob_files(blobs_, {}, *refs);
  EXPECT_EQ(files_in(blobs_), std::set<std::string>{"s.blob.tmp"});
  // A directory that does not exist is neither an error nor created.
  gc_blob_files(dir_.file("missing"), {}, *refs);
  EXPECT_FALSE(testing::file_exists(dir_.file("missing")));
}

TEST_F(BlobGc, DamagedPageDeletesNothingItWouldHaveToRead) {
  std::shared_ptr<const paged::PagedIndex> refs = references();
  ASSERT_GE(refs->page_count(), 3U);
  // Page 1 is interior, since there are at least three pages, so the pages on both sides stay
  // intact.
  const paged::PageView damaged = refs->page(1);
  const std::string first(damaged.first_key);
  const std::string last(damaged.last_key);
  // The middle of the page's data region, so the flip lands inside page 1's payload.
  const uint64_t offset = damaged.data_offset + damaged.data_len / 2;
  // The open index is released before the byte is changed, and a fresh one is opened after.
  refs.reset();
  {
    std::fstream file(dir_.file("refs"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(offset));
    // XOR with a nonzero mask always changes the byte.
    file.put(static_cast<char>(byte ^ 0x5a));
  }
  refs = paged::PagedIndex::open(dir_.file("refs"));
  ASSERT_THROW(refs->probe_key(first).next(), Error) << "the damage shows at lookup";

  // Inside the damaged page's range: a referenced and an unreferenced name.
  std::string inside_odd = first;
  // The first key is even, so this name is odd and unreferenced. The assertion checks it still
  // lies inside page 1's key range.
  inside_odd.back() = static_cast<char>(inside_odd.back() + 1);
  ASSERT_LT(inside_odd, last);
  // Outside it: decided by the intact pages.
  const std::string kept_elsewhere = name(0);
  const std::string gone_elsewhere = name(1);
  for (const std::string& n : {first, inside_odd, kept_elsewhere, gone_elsewhere}) touch(n + ".blob");

  gc_blob_files(blobs_, {}, *refs);

  // Both names inside the damaged range survive, even the unreferenced one, while name(1) goes.
  EXPECT_EQ(files_in(blobs_),
            (std::set<std::string>{first + ".blob", inside_odd + ".blob", kept_elsewhere + ".blob"}));
}

// ---------------------------------------------------------------------------
// Inside a compaction

std::vector<std::string> failed_lookups;

// The hook is a plain function, so the count goes into a global. Throwing a corrupt error makes
// every lookup fail the way a damaged page would.
void fail_every_lookup(std::string_view blob) {
  failed_lookups.emplace_back(blob);
  throw Error::corrupt("paged index: page crc mismatch");
}

std::vector<schema::TableSchema> blob_table() {
  return {testing::table("t", {testing::column("data", ColumnType::Blob)})};
}

db::DbOptions small_blobs() {
  db::DbOptions options = testing::fast_options();
  // A threshold of 64 bytes sends the 100- and 200-byte values below into blob files.
  options.blob_threshold_bytes = 64;
  return options;
}

void put_blob(db::Db& db, const std::string& id, const std::string& bytes) {
  db::Txn txn = db.begin();
  txn.insert_record("t", db::Record{{"id", Value::text(id)}, {"data", Value::blob(bytes)}});
  std::move(txn).commit();
}

// Only ".blob" entries are counted, so any staging files do not change the result.
size_t blob_files(const std::string& db_path) {
  std::set<std::string> names = files_in(durable::join(db_path, "blobs"));
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".blob"); }));
}

TEST(BlobGcInCompaction, FailedLookupsKeepEveryBlobUntilTheyWorkAgain) {
  testing::TestDb t(blob_table(), small_blobs());
  put_blob(t.db(), "kept", std::string(100, 'k'));
  put_blob(t.db(), "gone", std::string(100, 'g'));
  {
    db::Txn txn = t.db().begin();
    ASSERT_TRUE(txn.delete_record("t", "gone"));
    std::move(txn).commit();
  }
  // Deleting "gone" leaves its blob file behind until a collection runs.
  ASSERT_EQ(blob_files(t.path()), 2U);

  failed_lookups.clear();
  // The hook is cleared right after the compaction, so the second compaction does real lookups.
  testing_hooks::set_blob_lookup_hook(&fail_every_lookup);
  t.db().compact();
  testing_hooks::set_blob_lookup_hook(nullptr);
  // One failed lookup per blob file on disk.
  EXPECT_EQ(failed_lookups.size(), 2U);
  EXPECT_EQ(blob_files(t.path()), 2U) << "nothing deleted on a failed lookup";

  t.db().compact();
  // With lookups working again, the blob of the deleted record goes.
  EXPECT_EQ(blob_files(t.path()), 1U);
  db::Txn txn = t.db().begin();
  EXPECT_EQ(txn.get("t", "kept")->at("data"), Value::blob(std::string(100, 'k')));
}

// The commit the hook starts while the rewrite holds the commit mutex.
db::Db* g_db = nullptr;
std::thread g_committer;

void commit_during_rewrite(db::Shared& shared, std::string_view step) {
  // The hook is called at each rewrite step; it acts only after the compaction's checkpoint.
  if (step != "compaction.after_checkpoint") return;
  g_committer = std::thread([] { put_blob(*g_db, "late", std::string(200, 'l')); });
  // The commit has placed its blob file and now waits for the commit mutex.
  ASSERT_TRUE(testing::eventually([&] { return !shared.unpublished_blobs.lock()->empty(); }));
}

TEST(BlobGcInCompaction, BlobOfACommitInFlightSurvives) {
  testing::TestDb t(blob_table(), small_blobs());
  put_blob(t.db(), "old", std::string(100, 'o'));
  {
    db::Txn txn = t.db().begin();
    ASSERT_TRUE(txn.delete_record("t", "old"));
    std::move(txn).commit();
  }
  g_db = &t.db();
  testing_hooks::set_rewrite_step_hook(&commit_during_rewrite);
  t.db().compact();
  testing_hooks::set_rewrite_step_hook(nullptr);
  // Joinable shows the hook actually fired during the compaction.
  ASSERT_TRUE(g_committer.joinable());
  g_committer.join();

  EXPECT_EQ(blob_files(t.path()), 1U) << "the deleted record's blob went, the late one stayed";
  {
    db::Txn txn = t.db().begin();
    EXPECT_EQ(txn.get("t", "late")->at("data"), Value::blob(std::string(200, 'l')));
  }
  // The reopen shows the late commit was durable, not just visible in memory.
  t.reopen(small_blobs());
  db::Txn txn = t.db().begin();
  EXPECT_EQ(txn.get("t", "late")->at("data"), Value::blob(std::string(200, 'l')));
}

}  // namespace blob_gc_test
}  // namespace
}  // namespace vorlakdb::maintain
