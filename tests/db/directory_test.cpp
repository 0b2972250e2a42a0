/*
 * Tests the directory steps of database creation and the database lock. creation_lock_path derives
 * the lock file's name beside the target, and lock_creation_destination makes missing parents and
 * takes that lock, blocking while another creator holds it. prepare_creation_directory makes or
 * journals the target and clears leftovers only when the exact creation journal vouches for them,
 * refusing anything else unchanged. acquire_lock gives shared read-only and exclusive writable
 * locks on LOCK, checked within one process, across forked children that report by exit status,
 * and under failures injected through FaultInjector.
 */
#include "db/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace directory_test {

using platform::FaultInjector;
using platform::Op;
using testing::error_of;
using testing::FaultGuard;
using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Names = std::vector<std::string>;

// ASSERT_EQ in a void helper returns only from the helper; the calling test goes on.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }

// Checks both kind and the full display text; with no error it returns early after the failed
// assertion.
void expect_error(const std::optional<Error>& error, ErrorKind kind, const std::string& display) {
  ASSERT_TRUE(error.has_value()) << "expected: " << display;
  EXPECT_EQ(error->kind(), kind) << error->display();
  EXPECT_EQ(error->display(), display);
}

// ---------------------------------------------------------------------------
// Creation lock

TEST(CreationLockPath, NamesTheLockBesideTheDirectory) {
  struct Case {
    const char* path;
    const char* lock;
  };
  // The lock is the parent, then "/.", the last component and ".vorlakdb-create-lock". Trailing
  // "/" or "/." and doubled slashes are dropped, and a bare name gets "./" as parent: "a/b/."
  // gives "a/.b.vorlakdb-create-lock".
  for (const Case& c :
       {Case{"/data/db", "/data/.db.vorlakdb-create-lock"},
        Case{"db", "./.db.vorlakdb-create-lock"}, Case{"/db", "/.db.vorlakdb-create-lock"},
        Case{"a/b/", "a/.b.vorlakdb-create-lock"}, Case{"a/b/.", "a/.b.vorlakdb-create-lock"},
        Case{"a//b", "a/.b.vorlakdb-create-lock"}, Case{"./db", "./.db.vorlakdb-create-lock"},
        Case{"../db", "../.db.vorlakdb-create-lock"}}) {
    EXPECT_EQ(creation_lock_path(c.path), c.lock) << c.path;
  }
}

TEST(CreationLockPath, RefusesPathsWithoutAName) {
  // Each path's last component is empty, "." or "..", so there is no name to build the lock from;
  // "a/b/." above is accepted because its "." is dropped first.
  for (const char* path : {"/", ".", "..", "x/..", "", "a/b/.."}) {
    expect_error(error_of([&] { creation_lock_path(path); }), ErrorKind::InvalidArgument,
                 std::string("invalid argument: invalid database path: ") + path);
  }
}

TEST(LockCreationDestination, CreatesMissingParentsAndTheLockFile) {
  TempDir tmp;
  const std::string db = tmp.file("p/q/db");
  // Only the parents are made; the database directory itself is not.
  FileLock lock = lock_creation_destination(db);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(list_dir(tmp.file("p/q")), Names{".db.vorlakdb-create-lock"});
  EXPECT_EQ(read_file(tmp.file("p/q/.db.vorlakdb-create-lock")), "");
  // Taking it again after the release neither blocks nor truncates.
  lock.release();
  // The reopened file keeps "x", so taking the lock opens the file without truncating it.
  write_file(tmp.file("p/q/.db.vorlakdb-create-lock"), "x");
  FileLock again = lock_creation_destination(db);
  EXPECT_EQ(read_file(tmp.file("p/q/.db.vorlakdb-create-lock")), "x");
}

TEST(LockCreationDestination, InvalidNameFailsAfterTheParentWasCreated) {
  TempDir tmp;
  // The parent "x" is made before the name check fails, and it stays empty.
  const std::string db = tmp.file("x/..");
  expect_error(error_of([&] { lock_creation_destination(db); }), ErrorKind::InvalidArgument,
               "invalid argument: invalid database path: " + db);
  EXPECT_TRUE(file_exists(tmp.file("x")));
  EXPECT_EQ(list_dir(tmp.file("x")), Names{});
}

TEST(LockCreationDestination, SecondCreatorWaitsForTheFirst) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  FileLock first = lock_creation_destination(db);
  // Written by the second thread and read by this one.
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    FileLock lock = lock_creation_destination(db);
    acquired.store(true);
  });
  // The 100 ms sleep lets the second thread reach the lock; no acquisition by then is the evidence
  // that it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load()) << "a second creator got the lock while the first held it";
  first.release();
  second.join();
  EXPECT_TRUE(acquired.load());
}

TEST(LockCreationDestination, LockFailureIsIoAndClosesTheFile) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  {
    FaultGuard guard;
    // ENOLCK from the first flock call must surface as Io with that code kept.
    FaultInjector::fail_nth(Op::Flock, 1, ENOLCK);
    std::optional<Error> error = error_of([&] { lock_creation_destination(db); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(error->io_error().code(), ENOLCK);
  }
  // Nothing stays locked: a blocking lock would hang here otherwise.
  EXPECT_TRUE(lock_creation_destination(db).held());
}

// ---------------------------------------------------------------------------
// Preparing the directory

constexpr std::string_view kJournal = "vorlakdb creation journal v1\n";

// A missing directory is made and holds only the journal.
TEST(PrepareCreationDirectory, CreatesAMissingDirectoryWithAJournal) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  prepare_creation_directory(db);
  EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), kJournal);
  // "vorlakdb creation journal v1" is 28 characters, plus the line feed gives 29.
  EXPECT_EQ(kJournal.size(), 29u);
}

TEST(PrepareCreationDirectory, JournalsAnEmptyDirectoryAndASymlinkToOne) {
  TempDir tmp;
  make_dir(tmp.file("real"));
  // The symlink to an empty directory is followed, so the journal lands in the target.
  ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("link").c_str()), 0);
  prepare_creation_directory(tmp.file("link"));
  EXPECT_EQ(list_dir(tmp.file("real")), Names{".VORLAKDB.creating"});
}

// With an exact journal every leftover goes, nested directories and temporary files included, and
// the journal stays.
TEST(PrepareCreationDirectory, ClearsLeftoversOfAnInterruptedCreation) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  make_dir(db);
  write_file(db + "/.VORLAKDB.creating", kJournal);
  make_dir(db + "/segments");
  make_dir(db + "/wal");
  make_dir(db + "/wal/nested");
  write_file(db + "/wal/000001.wal", "abc");
  write_file(db + "/wal/nested/f", "x");
  write_file(db + "/LOCK", "");
  write_file(db + "/manifest.tmp", "partial");
  write_file(db + "/.VORLAKDB.tmp", "vorlakdb");
  prepare_creation_directory(db);
  EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), kJournal);
}

// The leftover symlink is removed itself; the directory it points to is not entered or cleared.
TEST(PrepareCreationDirectory, RemovesALeftoverSymlinkButNotWhatItPointsTo) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  make_dir(db);
  make_dir(tmp.file("precious"));
  write_file(tmp.file("precious/data"), "keep me");
  write_file(db + "/.VORLAKDB.creating", kJournal);
  ASSERT_EQ(::symlink(tmp.file("precious").c_str(), (db + "/segments").c_str()), 0);
  prepare_creation_directory(db);
  EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
  EXPECT_EQ(read_file(tmp.file("precious/data")), "keep me");
}

// Each refusal names its cause and deletes nothing.
TEST(PrepareCreationDirectory, Refusals) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string message;                                     // "{db}" stands for the database path
  };
  const std::string no_journal =
      "invalid argument: refusing to initialize non-empty directory without an VorlakDB creation "
      "journal: {db}";
  // Without an exact journal any entry blocks clearing; with one, a name outside the known
  // leftovers (ddl.json too) is refused by its full path, even a name that is not UTF-8; a marker
  // is refused as an existing database even without a journal.
  const std::vector<Case> cases = {
      {"unrelated file, no journal", {{".DS_Store", ""}}, no_journal},
      {"journal without its line feed",
       {{".VORLAKDB.creating", "vorlakdb creation journal v1"}, {"LOCK", ""}},
       no_journal},
      {"journal with one byte more",
       {{".VORLAKDB.creating", "vorlakdb creation journal v1\n\n"}, {"LOCK", ""}},
       no_journal},
      {"leftovers without a journal", {{"manifest", "m"}, {"LOCK", ""}}, no_journal},
      {"journal and a foreign file",
       {{".VORLAKDB.creating", std::string(kJournal)}, {"LOCK", ""}, {"notes.txt", "mine"}},
       "invalid argument: refusing to remove unknown file '{db}/notes.txt' while recovering an "
       "incomplete database creation"},
      {"journal and ddl.json",
       {{".VORLAKDB.creating", std::string(kJournal)}, {"ddl.json", "{}"}},
       "invalid argument: refusing to remove unknown file '{db}/ddl.json' while recovering an "
       "incomplete database creation"},
      {"journal and a name that is not UTF-8",
       {{".VORLAKDB.creating", std::string(kJournal)}, {"bad\xff", ""}},
       "invalid argument: refusing to remove unknown file '{db}/bad\xff' while recovering an "
       "incomplete database creation"},
      {"marker present",
       {{"VORLAKDB", "vorlakdb format_version=2\n"}, {"LOCK", ""}},
       "invalid argument: database already exists at {db}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string db = tmp.file("db");
    make_dir(db);
    for (const auto& [name, content] : c.files) write_file(db + "/" + name, content);
    const Names before = list_dir(db);
    std::string message = c.message;
    // Each message holds "{db}" once, so one replacement fills it.
    message.replace(message.find("{db}"), 4, db);
    expect_error(error_of([&] { prepare_creation_directory(db); }), ErrorKind::InvalidArgument,
                 message);
    // The listing is unchanged, so a refusal deleted nothing.
    EXPECT_EQ(list_dir(db), before);
  }
}

TEST(PrepareCreationDirectory, RefusesARegularFile) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  write_file(db, "not a directory");
  // The regular file is refused as not a directory and its content stays.
  expect_error(error_of([&] { prepare_creation_directory(db); }), ErrorKind::InvalidArgument,
               "invalid argument: database path is not a directory: " + db);
  EXPECT_EQ(read_file(db), "not a directory");
}

// A journal vouches for the directory only with its exact 29 bytes, also
// when it is the only entry: anything else at its name is refused and left
// as it is.
TEST(PrepareCreationDirectory, ALoneJournalCountsOnlyWithItsExactBytes) {
  struct Case {
    const char* label;
    std::optional<std::string> journal;  // nothing: a directory at the journal's name
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the journal bytes", std::string(kJournal), true},
      {"empty", std::string(), false},
      {"torn", std::string("vorlakdb crea"), false},
      {"without its line feed", std::string("vorlakdb creation journal v1"), false},
      {"one byte more", std::string(kJournal) + "x", false},
      {"same length, other text", std::string("vorlakdb creation journal v2\n"), false},
      {"garbage", std::string("\x00\xff garbage\n", 11), false},
      {"a directory", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string db = tmp.file("db");
    make_dir(db);
    const std::string journal = db + "/.VORLAKDB.creating";
    if (c.journal.has_value()) {
      write_file(journal, *c.journal);
    } else {
      make_dir(journal);
    }
    const std::optional<Error> error = error_of([&] { prepare_creation_directory(db); });
    if (c.accepted) {
      // Streams the error's text only when one is present against expectation.
      EXPECT_FALSE(error.has_value()) << error->display();
      EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
      EXPECT_EQ(read_file(journal), kJournal);
      continue;
    }
    expect_error(error, ErrorKind::InvalidArgument,
                 "invalid argument: refusing to initialize non-empty directory without an "
                 "VorlakDB creation journal: " +
                     db);
    // A refused directory still holds only the journal entry; a file there keeps the bytes the
    // case wrote.
    EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
    if (c.journal.has_value()) {
      EXPECT_EQ(read_file(journal), *c.journal);
    }
  }
}

// A journal whose writing failed is no journal: the next creation refuses
// the directory instead of taking it.
TEST(PrepareCreationDirectory, FailedJournalWriteLeavesADirectoryTheNextCreationRefuses) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  {
    FaultGuard guard;
    // The first write is the journal's, so the file is created but stays empty.
    FaultInjector::fail_nth(Op::Write, 1, ENOSPC);
    std::optional<Error> error = error_of([&] { prepare_creation_directory(db); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->io_error().code(), ENOSPC);
  }
  // An empty journal vouches for nothing: the next call refuses and leaves it as it is.
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), "");
  std::optional<Error> refused = error_of([&] { prepare_creation_directory(db); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), "");
}

// The journal is deleted after every other leftover, so a clearing that
// fails half-way can be resumed whatever order the listing gives.
TEST(PrepareCreationDirectory, ClearingCutShortCanBeResumed) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  make_dir(db);
  write_file(db + "/.VORLAKDB.creating", kJournal);
  for (const char* name : {"manifest", "manifest.prev", "catalog.json", "LOCK", "manifest.tmp"}) {
    write_file(db + "/" + name, "x");
  }
  {
    FaultGuard guard;
    // The third unlink fails, after two of the five leftovers were removed.
    FaultInjector::fail_nth(Op::Unlink, 3, EIO);
    std::optional<Error> error = error_of([&] { prepare_creation_directory(db); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
  }
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), kJournal);
  // Five files minus the two removed leave three, plus the journal: four entries.
  EXPECT_EQ(list_dir(db).size(), 4u);  // journal and three files not yet removed
  // The journal still has its exact bytes, so a second run may finish the clearing.
  prepare_creation_directory(db);
  EXPECT_EQ(list_dir(db), Names{".VORLAKDB.creating"});
}

TEST(PrepareCreationDirectory, IoFailures) {
  struct Case {
    Op op;
    uint64_t nth;
    bool existing;
  };
  // Mkdir and the first two fsyncs hit a fresh creation; Opendir and Readdir hit the listing of an
  // existing directory. Each must surface as Io with EIO kept.
  for (const Case& c :
       {Case{Op::Mkdir, 1, false}, Case{Op::Fsync, 1, false}, Case{Op::Fsync, 2, false},
        Case{Op::Opendir, 1, true}, Case{Op::Readdir, 1, true}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir tmp;
    const std::string db = tmp.file("db");
    if (c.existing) make_dir(db);
    FaultGuard guard;
    FaultInjector::fail_nth(c.op, c.nth, EIO);
    std::optional<Error> error = error_of([&] { prepare_creation_directory(db); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(error->io_error().code(), EIO);
  }
}

// ---------------------------------------------------------------------------
// The database lock

std::string locked_text(const std::string& db) {
  return "database is locked by another process: " + db;
}

TEST(AcquireLock, WritableExcludesEveryOtherHandleInOneProcess) {
  TempDir tmp;
  const std::string db = tmp.path();
  // The temporary directory serves as the database directory; acquire_lock works on its LOCK file.
  FileLock writer = acquire_lock(db, false);
  EXPECT_TRUE(writer.held());
  // Inside one process a held writable lock refuses both kinds of second handle.
  for (bool read_only : {false, true}) {
    expect_error(error_of([&] { acquire_lock(db, read_only); }), ErrorKind::DatabaseLocked,
                 locked_text(db));
  }
  std::optional<Error> error = error_of([&] { acquire_lock(db, false); });
  ASSERT_TRUE(error.has_value());
  // The error's text is the bare path, and its status is checked as 10.
  EXPECT_EQ(error->text(), db);
  EXPECT_EQ(error->status(), 10);
}

// Read-only locks are shared: two coexist, and a writer stays refused until both are released.
TEST(AcquireLock, ReadOnlyHandlesCoexistButExcludeAWriter) {
  TempDir tmp;
  const std::string db = tmp.path();
  FileLock a = acquire_lock(db, true);
  FileLock b = acquire_lock(db, true);
  expect_error(error_of([&] { acquire_lock(db, false); }), ErrorKind::DatabaseLocked,
               locked_text(db));
  a.release();
  expect_error(error_of([&] { acquire_lock(db, false); }), ErrorKind::DatabaseLocked,
               locked_text(db));
  b.release();
  EXPECT_TRUE(acquire_lock(db, false).held());
}

TEST(AcquireLock, ReleasedWhenTheGuardDiesAndTheFileStaysEmpty) {
  TempDir tmp;
  const std::string db = tmp.path();
  { FileLock lock = acquire_lock(db, false); }
  EXPECT_EQ(read_file(db + "/LOCK"), "");
  // A default-constructed FileLock holds nothing and is a valid move target.
  FileLock moved;
  {
    FileLock lock = acquire_lock(db, false);
    moved = std::move(lock);
  }
  // The moved-to guard still holds it.
  expect_error(error_of([&] { acquire_lock(db, false); }), ErrorKind::DatabaseLocked,
               locked_text(db));
  // Assigning an empty guard releases the lock the moved-to guard held.
  moved = FileLock();
  EXPECT_TRUE(acquire_lock(db, false).held());
  EXPECT_EQ(read_file(db + "/LOCK"), "");
}

TEST(AcquireLock, ReadOnlyCreatesAMissingLockFileAndNeverTruncates) {
  TempDir tmp;
  const std::string db = tmp.path();
  ASSERT_FALSE(file_exists(db + "/LOCK"));
  // A read-only acquire makes a missing LOCK file, empty.
  FileLock lock = acquire_lock(db, true);
  EXPECT_EQ(read_file(db + "/LOCK"), "");
  lock.release();
  write_file(db + "/LOCK", "stray");
  // The writable acquire keeps "stray", so it does not truncate an existing LOCK file.
  lock = acquire_lock(db, false);
  EXPECT_EQ(read_file(db + "/LOCK"), "stray");
}

TEST(AcquireLock, OtherFailuresAreIoAndHoldNothing) {
  TempDir tmp;
  const std::string db = tmp.path();
  {
    FaultGuard guard;
    FaultInjector::fail_nth(Op::Flock, 1, ENOLCK);
    std::optional<Error> error = error_of([&] { acquire_lock(db, false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(error->io_error().code(), ENOLCK);
  }
  // A missing directory gives Io with ENOENT's text rather than a lock conflict.
  expect_error(error_of([&] { acquire_lock(tmp.file("missing"), false); }), ErrorKind::Io,
               "io error: No such file or directory (os error 2)");
  // Neither failed attempt left anything locked.
  EXPECT_TRUE(acquire_lock(db, false).held());
}

// Child exit statuses of the cross-process tests.
constexpr int kChildLocked = 10;
// Distinct statuses let the parent tell an acquired lock from any other failure.
constexpr int kChildAcquired = 20;
constexpr int kChildOtherError = 30;

// Forks a child that tries the lock and reports the outcome by its exit
// status: kChildLocked only for DatabaseLocked with the exact text.
int try_lock_in_child(const std::string& db, bool read_only) {
  // The child leaves through _exit so no atexit handlers or test teardown run in the forked copy.
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = kChildOtherError;
    try {
      FileLock lock = acquire_lock(db, read_only);
      status = kChildAcquired;
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::DatabaseLocked && e.display() == locked_text(db)) {
        status = kChildLocked;
      }
    }
    ::_exit(status);
  }
  int status = 0;
  // The child's status is valid only if it exited normally.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

TEST(AcquireLock, ConflictsAcrossProcesses) {
  TempDir tmp;
  const std::string db = tmp.path();
  {
    FileLock writer = acquire_lock(db, false);
    EXPECT_EQ(try_lock_in_child(db, false), kChildLocked);
    EXPECT_EQ(try_lock_in_child(db, true), kChildLocked);
  }
  {
    FileLock reader = acquire_lock(db, true);
    // A shared lock in the parent still lets a child reader in, but not a child writer.
    EXPECT_EQ(try_lock_in_child(db, true), kChildAcquired);
    EXPECT_EQ(try_lock_in_child(db, false), kChildLocked);
  }
  // Each child's lock ended with the child, and the parent's locks ended with their scopes.
  EXPECT_EQ(try_lock_in_child(db, false), kChildAcquired);
}

TEST(AcquireLock, LockHeldByAnotherProcessIsReleasedWhenItEnds) {
  TempDir tmp;
  const std::string db = tmp.path();
  // Two pipes order the steps: the child reports on ready once it holds the lock, then waits on go
  // before it ends.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Statuses 1 to 3 tell which step in the child failed; 0 means it held the lock until told to
    // stop.
    int status = 0;
    try {
      FileLock lock = acquire_lock(db, false);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) status = 2;
      if (::read(go[0], &byte, 1) != 1) status = 3;
    } catch (const Error&) {
      status = 1;
    }
    ::_exit(status);
  }
  char byte = 0;
  // Blocks until the child holds the lock, so the refusals below cannot race its acquire.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  expect_error(error_of([&] { acquire_lock(db, false); }), ErrorKind::DatabaseLocked,
               locked_text(db));
  expect_error(error_of([&] { acquire_lock(db, true); }), ErrorKind::DatabaseLocked,
               locked_text(db));
  // Lets the child go; after waitpid it has exited and its lock is gone.
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(acquire_lock(db, false).held());
  // Closes both ends of both pipes in the parent.
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace directory_test
}  // namespace
}  // namespace vorlakdb::db
