// Freezing the secondary-index deltas and publishing them as runs in the
// background: no lookup changes across the freeze and the adoption, a
// failed publication keeps its frozen delta for the next freeze (which
// sends it again with its own generation), the worker's records carry the
// phase text, and a worker that is gone refuses every later freeze.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/maintenance_helpers.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace derived_publication_test {

using platform::FaultInjector;
using platform::Op;
using testing::fast_options;
using testing::column;
using testing::error_of;
using testing::eventually;
using testing::TestDb;

std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("g", ColumnType::Int64), column("h", ColumnType::Text)}, {"g", "h"})};
}

void put(Db& db, const std::string& id, int64_t g, const std::string& h) {
  Txn txn = db.begin();
  txn.insert_record("t", Record{{"id", Value::text(id)}, {"g", Value::int64(g)}, {"h", Value::text(h)}});
  std::move(txn).commit();
}

void change(Db& db, const std::string& id, int64_t g, const std::string& h) {
  Txn txn = db.begin();
  txn.update("t", id, Record{{"g", Value::int64(g)}, {"h", Value::text(h)}});
  std::move(txn).commit();
}

void remove(Db& db, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("t", id));
  std::move(txn).commit();
}

// Every lookup the tests make, as "column=value:id,id,...".
std::vector<std::string> lookups(Db& db) {
  std::vector<std::string> out;
  for (int64_t g = 0; g < 4; ++g) {
    std::string line = "g=" + std::to_string(g) + ":";
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "g", Value::int64(g))) line += row.first + ",";
    out.push_back(line);
  }
  for (const char* h : {"a", "b", "c", "z"}) {
    std::string line = std::string("h=") + h + ":";
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "h", Value::text(h))) line += row.first + ",";
    out.push_back(line);
  }
  return out;
}

// Freezes as the post-commit step does: under the commit mutex, with the
// serial taken without waiting (false when it is busy) and a permit of the
// derived delta bytes.
bool freeze(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  return release_on_error(held, [&] {
    std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
    if (!serial.has_value()) return false;
    MaintenanceLease lease(std::move(*serial),
                           shared.memory->acquire_unbounded(shared.state.read()->derived_delta_memory_bytes()));
    return maintenance::schedule_frozen_derived(shared, std::move(lease));
  });
}

struct IndexView {
  size_t runs = 0;
  bool frozen = false;
  uint64_t frozen_generation = 0;
  bool live_empty = true;
};

IndexView view(Shared& shared, const char* column) {
  auto state = shared.state.read();
  const SecIdx& index = state->secondary.at(IndexKey{"t", column});
  return {index.runs().size(), index.frozen() != nullptr,
          index.frozen() ? index.frozen()->generation : 0, index.live_empty()};
}

// The derived-index worker held before each job; dropping it also clears
// the injected faults, after the worker is let go.
class WorkerGate : public vorlakdb::testing::DerivedWorkerGate {
 public:
  ~WorkerGate() {
    open();
    testing_hooks::set_on_job(nullptr);
    FaultInjector::reset();
  }
};

class Cleanup {
 public:
  ~Cleanup() {
    FaultInjector::reset();
    testing_hooks::set_on_job(nullptr);
  }
};

// A freeze moves both live deltas aside at one generation, the publication
// turns each into a level-0 run named in its manifest, and no lookup changes
// at any step: with the job held, after adoption, after later commits on
// top (deletes of published pairs included) and after a reopen.
TEST(DerivedPublicationTest, FreezeAndPublicationChangeNoLookup) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  for (int i = 0; i < 12; ++i) put(t.db(), "r" + std::to_string(10 + i), i % 4, std::string(1, "abc"[i % 3]));
  const std::vector<std::string> before = lookups(t.db());
  const size_t runs = view(shared, "g").runs;
  const uint64_t generation = shared.state.read()->committed_version;

  {
    WorkerGate gate;
    ASSERT_TRUE(freeze(shared));
    ASSERT_TRUE(eventually([&] { return gate.reached(); }));
    for (const char* c : {"g", "h"}) {
      const IndexView v = view(shared, c);
      EXPECT_TRUE(v.frozen) << c;
      EXPECT_EQ(v.frozen_generation, generation) << c;
      EXPECT_TRUE(v.live_empty) << c;
      EXPECT_EQ(v.runs, runs) << c;
    }
    EXPECT_TRUE(shared.background_derived.lock()->in_progress);
    // One publication at a time: refused even with the serial free.
    {
      CommitGuard held = shared.commit.lock();
      EXPECT_FALSE(maintenance::schedule_frozen_derived(shared, MaintenanceLease()));
    }
    EXPECT_EQ(lookups(t.db()), before);
    // Commits go on into the fresh live deltas meanwhile.
    change(t.db(), "r10", 3, "z");
    gate.open();
    maintenance::wait_for_background_derived(shared);
  }
  for (const char* c : {"g", "h"}) {
    const IndexView v = view(shared, c);
    EXPECT_FALSE(v.frozen) << c;
    EXPECT_EQ(v.runs, runs + 1) << c;
    EXPECT_FALSE(v.live_empty) << c;
    auto state = shared.state.read();
    const SecIdx& index = state->secondary.at(IndexKey{"t", c});
    const SecRun& run = index.runs().back();
    EXPECT_EQ(run.meta.level, 0);
    EXPECT_EQ(run.meta.generation, generation);
    EXPECT_NE(run.meta.file.find("-L0-"), std::string::npos) << run.meta.file;
    EXPECT_TRUE(run.meta.file.ends_with(".sidx.run")) << run.meta.file;
    EXPECT_EQ(index.generation(), generation);
    const run_manifest::DerivedRunManifest manifest = run_manifest::DerivedRunManifest::load(
        sidx_manifest_path(t.path(), "t", c), run_manifest::DerivedKind::Secondary, "t", c, generation);
    ASSERT_EQ(manifest.runs.size(), runs + 1);
    EXPECT_EQ(manifest.runs.back(), run.meta);
  }
  {
    auto state = shared.state.read();
    EXPECT_EQ(shared.memory->stats().index_delta_bytes,
              state->primary.delta().memory_bytes() + state->derived_delta_memory_bytes());
  }
  std::vector<std::string> expected = lookups(t.db());
  EXPECT_NE(expected, before);

  // Later changes remove pairs the new run holds; a second publication
  // writes them as deletes.
  remove(t.db(), "r11");
  change(t.db(), "r12", 0, "c");
  expected = lookups(t.db());
  ASSERT_TRUE(freeze(shared));
  maintenance::wait_for_background_derived(shared);
  EXPECT_EQ(view(shared, "g").runs, runs + 2);
  EXPECT_EQ(lookups(t.db()), expected);

  t.reopen(fast_options());
  EXPECT_EQ(lookups(t.db()), expected);
}

// A publication that fails keeps every frozen delta it did not publish;
// the record names the phase and the failure; the account counts the
// frozen deltas again. The next freeze sends the same deltas, with their
// own generation, and leaves the grown live deltas live.
TEST(DerivedPublicationTest, AFailedPublicationIsSentAgainByTheNextFreeze) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  Cleanup cleanup;
  for (int i = 0; i < 8; ++i) put(t.db(), "r" + std::to_string(10 + i), i % 4, "a");
  const uint64_t generation = shared.state.read()->committed_version;
  const size_t runs = view(shared, "g").runs;

  // The first rename the job makes is its staging file's.
  testing_hooks::set_on_job([](DbThread thread) {
    if (thread == DbThread::BackgroundDerived) FaultInjector::fail_nth(Op::Rename, 1, EIO);
  });
  ASSERT_TRUE(freeze(shared));
  ASSERT_TRUE(eventually([&] { return !shared.background_derived.lock()->in_progress; }));
  testing_hooks::set_on_job(nullptr);
  FaultInjector::reset();
  const std::string stored = shared.background_derived.lock()->error.value_or("");
  EXPECT_TRUE(stored.starts_with("io error: writing secondary index t.")) << stored;
  EXPECT_NE(stored.find(": io error: publishing frozen secondary run "), std::string::npos) << stored;
  EXPECT_NE(stored.find(".sidx.run.derived-pending.tmp -> "), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with(".derived-pending failed: Input/output error (os error 5)")) << stored;

  // Neither index was published: the first failed, the second was not
  // tried. The account holds the frozen deltas again.
  uint64_t frozen_bytes = 0;
  for (const char* c : {"g", "h"}) {
    const IndexView v = view(shared, c);
    EXPECT_TRUE(v.frozen) << c;
    EXPECT_EQ(v.frozen_generation, generation) << c;
    EXPECT_EQ(v.runs, runs) << c;
    frozen_bytes += frozen_secondary_memory_bytes(*shared.state.read()->secondary.at(IndexKey{"t", c}).frozen());
  }
  EXPECT_GT(frozen_bytes, 0u);
  {
    auto state = shared.state.read();
    EXPECT_EQ(shared.memory->stats().index_delta_bytes,
              state->primary.delta().memory_bytes() + state->derived_delta_memory_bytes() + frozen_bytes);
  }
  EXPECT_EQ(error_of([&] { maintenance::wait_for_background_derived(shared); }).value().display(),
            "io error: background derived-index publication failed: " + stored);
  EXPECT_FALSE(shared.background_derived.lock()->error.has_value());  // reported once

  put(t.db(), "r90", 1, "b");
  const std::vector<std::string> expected = lookups(t.db());
  ASSERT_TRUE(freeze(shared));
  maintenance::wait_for_background_derived(shared);
  for (const char* c : {"g", "h"}) {
    const IndexView v = view(shared, c);
    EXPECT_FALSE(v.frozen) << c;
    EXPECT_EQ(v.runs, runs + 1) << c;
    EXPECT_FALSE(v.live_empty) << c;  // r90 stayed live
    auto state = shared.state.read();
    EXPECT_EQ(state->secondary.at(IndexKey{"t", c}).runs().back().meta.generation, generation) << c;
  }
  EXPECT_EQ(lookups(t.db()), expected);
  t.reopen(fast_options());
  EXPECT_EQ(lookups(t.db()), expected);
}

// A worker that fails internally records its fixed text and ends; every
// later freeze that has something to send refuses with the worker's
// absence and leaves its deltas frozen, still answering lookups. The close
// writes what it can and a reopen rebuilds the rest.
TEST(DerivedPublicationTest, AWorkerThatIsGoneRefusesEveryLaterFreeze) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  Cleanup cleanup;
  put(t.db(), "r1", 1, "a");
  testing_hooks::set_on_job([](DbThread thread) {
    if (thread == DbThread::BackgroundDerived) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(freeze(shared));
  ASSERT_TRUE(eventually([&] { return !shared.background_derived.lock()->in_progress; }));
  EXPECT_EQ(shared.background_derived.lock()->error, "background derived-index worker panicked");
  testing_hooks::set_on_job(nullptr);
  EXPECT_TRUE(view(shared, "g").frozen);

  put(t.db(), "r2", 2, "b");
  const std::vector<std::string> expected = lookups(t.db());
  const Error e = error_of([&] { (void)freeze(shared); }).value();
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.display(), "io error: derived-index maintenance worker is unavailable");
  EXPECT_FALSE(shared.background_derived.lock()->in_progress);
  EXPECT_FALSE(shared.commit.poisoned());
  EXPECT_FALSE(shared.maintenance_serial->busy());
  EXPECT_TRUE(view(shared, "g").frozen);
  EXPECT_FALSE(view(shared, "g").live_empty);  // the frozen one is resent, not the live one
  EXPECT_EQ(lookups(t.db()), expected);

  t.reopen(fast_options());
  EXPECT_EQ(lookups(t.db()), expected);
}

// The explicit checkpoint publishes the derived deltas after the primary
// one and reports a failed derived publication, the primary checkpoint
// standing.
TEST(DerivedPublicationTest, ExplicitCheckpointPublishesTheDerivedDeltas) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  Cleanup cleanup;
  put(t.db(), "r1", 1, "a");
  const size_t runs = view(shared, "g").runs;
  t.db().checkpoint();
  for (const char* c : {"g", "h"}) {
    const IndexView v = view(shared, c);
    EXPECT_TRUE(v.live_empty) << c;
    EXPECT_FALSE(v.frozen) << c;
    EXPECT_EQ(v.runs, runs + 1) << c;
  }

  put(t.db(), "r2", 2, "b");
  testing_hooks::set_on_job([](DbThread thread) {
    if (thread == DbThread::BackgroundDerived) FaultInjector::fail_nth(Op::Rename, 1, EIO);
  });
  const Error e = error_of([&] { t.db().checkpoint(); }).value();
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(e.display().starts_with("io error: background derived-index publication failed: io error: "
                                      "writing secondary index t."))
      << e.display();
  EXPECT_TRUE(shared.state.read()->primary.delta().empty());
  EXPECT_TRUE(view(shared, "g").frozen);
  testing_hooks::set_on_job(nullptr);
  FaultInjector::reset();
  t.db().checkpoint();
  EXPECT_FALSE(view(shared, "g").frozen);
  EXPECT_EQ(view(shared, "g").runs, runs + 2);
  EXPECT_EQ(t.db().find_eq_unbudgeted("t", "g", Value::int64(2)).size(), 1u);
}

}  // namespace derived_publication_test
}  // namespace
}  // namespace vorlakdb::db
