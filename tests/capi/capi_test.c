/*
 * The C interface driven from plain C through vorlakdb.h alone: status
 * numbers, the per-thread last error, output strings, the order of each
 * function's argument checks with their texts, transactions that outlive
 * their database handle, and the JSON forms of values and results.
 *
 * Works in a new directory under $TMPDIR (or /tmp), removed at the end.
 * Exits non-zero on any failure.
 */
#define _XOPEN_SOURCE 700
#include <dirent.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorlakdb.h"

/* Every failed check adds one; main exits 1 when the count is not zero. */
static int g_failures;
/* Made by mkdtemp in main; all databases and scratch files live under it, and main removes the
   whole tree at the end. */
static char g_root[4096];
/* Numbers the database directories db1, db2, ... across all tests. */
static int g_dir_counter;

/* Counts the failure and carries on, so one test reports all of its broken checks. */
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      g_failures++;                                                       \
    }                                                                     \
  } while (0)

/* The call returned `want` and, when `text` is not NULL, left exactly that
 * last error. */
#define EXPECT(call, want, text) expect_status(__LINE__, #call, (call), (want), (text))

/* A wrong status is reported and counted once; the last error is then not compared, so one bad
   call adds only one failure. */
static void expect_status(int line, const char* what, int32_t got, int32_t want, const char* text) {
  if (got != want) {
    fprintf(stderr, "line %d: %s returned %d, want %d (last error: %s)\n", line, what, (int)got, (int)want,
            vorlakdb_last_error());
    g_failures++;
    return;
  }
  /* A NULL text skips the comparison for calls whose exact message does not matter. */
  if (text != NULL && strcmp(vorlakdb_last_error(), text) != 0) {
    fprintf(stderr, "line %d: %s left last error \"%s\", want \"%s\"\n", line, what, vorlakdb_last_error(),
            text);
    g_failures++;
  }
}

/* The last error starts with `prefix`. */
static void expect_error_prefix(int line, const char* prefix) {
  /* Compares only strlen(prefix) bytes, for messages whose tail varies. */
  if (strncmp(vorlakdb_last_error(), prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "line %d: last error \"%s\" does not start with \"%s\"\n", line, vorlakdb_last_error(),
            prefix);
    g_failures++;
  }
}

/* `out` holds exactly `want`; frees it. */
static void expect_json(int line, char* out, const char* want) {
  /* The string is freed even on a mismatch or when NULL, so callers can pass an export's result
     straight in. */
  if (out == NULL || strcmp(out, want) != 0) {
    fprintf(stderr, "line %d: got %s\n          want %s\n", line, out ? out : "(null)", want);
    g_failures++;
  }
  vorlakdb_free_string(out);
}
#define EXPECT_JSON(out, want) expect_json(__LINE__, (out), (want))

/* Returns a static buffer that the next call overwrites; a caller that must keep a path across a
   later fresh_dir copies it first. */
static const char* fresh_dir(void) {
  static char path[4200];
  snprintf(path, sizeof path, "%s/db%d", g_root, ++g_dir_counter);
  return path;
}

/* Exits the whole program on failure, since nothing after it can run without the handle; the
   temporary tree is then left on disk. */
static Db* open_db(const char* path, const char* options) {
  Db* db = NULL;
  int32_t rc = vorlakdb_open(path, options, &db);
  if (rc != 0) {
    fprintf(stderr, "open %s failed: %d %s\n", path, (int)rc, vorlakdb_last_error());
    exit(1);
  }
  return db;
}

/* Runs a statement that must succeed; returns its result (caller frees). */
static char* run(Db* db, const char* sql) {
  char* out = NULL;
  int32_t rc = vorlakdb_query(db, sql, &out);
  if (rc != 0) {
    fprintf(stderr, "%s failed: %d %s\n", sql, (int)rc, vorlakdb_last_error());
    g_failures++;
  }
  return out;
}

static void exec(Db* db, const char* sql) { vorlakdb_free_string(run(db, sql)); }

/* ------------------------------------------------------------------------ */

static void* fail_on_thread(void* arg) {
  const char** seen = (const char**)arg;
  /* A new thread starts with the empty text. */
  seen[0] = strcmp(vorlakdb_last_error(), "") == 0 ? "empty" : "not empty";
  /* A NULL handle fails the first check, which sets this thread's last error to the null-handle
     message. */
  vorlakdb_query(NULL, "x", NULL);
  seen[1] = strcmp(vorlakdb_last_error(), "invalid argument: null database handle") == 0 ? "ok" : "wrong";
  return NULL;
}

/* Checks what every call relies on: the version text, the last-error rules, per-thread error
   texts, NUL handling and the form of output strings. */
static void test_frame(void) {
  CHECK(strcmp(vorlakdb_version(), "0.0.1") == 0);
  CHECK(vorlakdb_last_error() != NULL);
  CHECK(strcmp(vorlakdb_last_error(), "") == 0);

  /* free_string and the close functions accept NULL, return 0 and leave the last error empty. */
  vorlakdb_free_string(NULL);
  EXPECT(vorlakdb_close(NULL), 0, "");
  EXPECT(vorlakdb_txn_close(NULL), 0, "");
  EXPECT(vorlakdb_snapshot_close(NULL), 0, "");

  /* A failure sets the text; a later success keeps it. */
  EXPECT(vorlakdb_query(NULL, NULL, NULL), 8, "invalid argument: null database handle");
  Db* db = open_db(fresh_dir(), NULL);
  char* out = NULL;
  EXPECT(vorlakdb_query(db, "CREATE TABLE t (a text)", &out), 0, "invalid argument: null database handle");
  EXPECT_JSON(out, "{\"ok\":true}");

  /* Another thread's failure leaves this thread's text alone. */
  const char* seen[2] = {0, 0};
  pthread_t thread;
  /* The thread starts and ends before the checks, so seen is filled when it is read. */
  CHECK(pthread_create(&thread, NULL, fail_on_thread, seen) == 0);
  pthread_join(thread, NULL);
  CHECK(seen[0] != NULL && strcmp(seen[0], "empty") == 0);
  CHECK(seen[1] != NULL && strcmp(seen[1], "ok") == 0);
  /* The other thread's null-handle failure set only its own text; this thread still has the same
     message only because its own first call failed the same way. */
  CHECK(strcmp(vorlakdb_last_error(), "invalid argument: null database handle") == 0);

  /* A NUL byte inside a message is stored as a space: the column name
   * "a\0b" comes back in the unknown-column text. */
  VorlakDbTxn* txn = NULL;
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  out = NULL;
  /* The key becomes the column name "a\0b", which t does not have, so the insert fails. */
  CHECK(vorlakdb_txn_insert(txn, "t", "{\"a\\u0000b\":\"x\"}", &out) != 0);
  CHECK(out == NULL);
  CHECK(strstr(vorlakdb_last_error(), "a b") != NULL);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);

  /* Output strings: the library's allocation, compact, keys in byte order,
   * no NUL before the terminator even for a text holding U+0000. */
  out = NULL;
  EXPECT(vorlakdb_query_params(db, "INSERT INTO t (id, a) VALUES (?, ?)", "[\"k\", \"x\\u0000y\"]", &out), 0,
         NULL);
  EXPECT_JSON(out, "{\"inserted\":[\"k\"]}");
  out = run(db, "SELECT a, id FROM t");
  EXPECT_JSON(out, "{\"columns\":[\"a\",\"id\"],\"rows\":[[\"x\\u0000y\",\"k\"]]}");
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* Every status number that C calls reach by themselves; the rest (and the
 * numbering of all eighteen) are shown by the hook test in C++. */
static void test_status_numbers(void) {
  /* One database holds table t with a unique u, for the statuses that need a schema. */
  const char* path = fresh_dir();
  Db* db = open_db(path, NULL);
  exec(db, "CREATE TABLE t (a text, u int)");
  exec(db, "CREATE UNIQUE INDEX ON t (u)");
  exec(db, "INSERT INTO t (id, a, u) VALUES ('r1', 'x', 1)");
  char* out = NULL;

  /* 1 Io: a path below a regular file. */
  char file_path[4300];
  /* A regular file named "file" with "/db" added after it: the open has to make a directory under
     a file. */
  snprintf(file_path, sizeof file_path, "%s/file", g_root);
  FILE* f = fopen(file_path, "w");
  fputs("x", f);
  fclose(f);
  strcat(file_path, "/db");
  Db* none = NULL;
  EXPECT(vorlakdb_open(file_path, NULL, &none), 1, NULL);
  /* The failed open leaves the handle at NULL. */
  CHECK(none == NULL);

  /* 3 TableExists, 4 TableNotFound, 12 Sql. */
  EXPECT(vorlakdb_query(db, "CREATE TABLE t (a text)", &out), 3, NULL);
  EXPECT(vorlakdb_query(db, "SELECT a FROM nope", &out), 4, "table not found: nope");
  EXPECT(vorlakdb_query(db, "SELEC 1", &out), 12, NULL);
  expect_error_prefix(__LINE__, "sql error: ");

  VorlakDbTxn* txn = NULL;
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  /* 5 RecordNotFound, 6 DuplicateId, 7 SchemaViolation, 11 UniqueViolation. */
  EXPECT(vorlakdb_txn_update(txn, "t", "absent", "{\"a\":\"y\"}"), 5, NULL);
  EXPECT(vorlakdb_txn_insert(txn, "t", "{\"id\":\"r1\",\"a\":\"y\"}", &out), 6, NULL);
  EXPECT(vorlakdb_txn_insert(txn, "t", "{\"a\":1}", &out), 7, NULL);
  /* Staging r2 with u = 1 succeeds; the clash with r1's u = 1 is only found by the commit below,
     which gives 11. */
  EXPECT(vorlakdb_txn_insert(txn, "t", "{\"id\":\"r2\",\"u\":1}", &out), 0, NULL);
  vorlakdb_free_string(out);
  uint64_t version = 0;
  EXPECT(vorlakdb_txn_commit(txn, &version), 11, NULL);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);

  /* 15 IndexNotFound. */
  EXPECT(vorlakdb_query(db, "DROP INDEX ON t (a)", &out), 15, NULL);

  /* 10 DatabaseLocked: the directory is open in this process already. */
  EXPECT(vorlakdb_open(path, NULL, &none), 10, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);

  /* 13 ReadOnly. */
  db = open_db(path, "{\"read_only\":true}");
  EXPECT(vorlakdb_query(db, "INSERT INTO t (a) VALUES ('z')", &out), 13, NULL);
  /* Even a commit with nothing staged. */
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  /* Even with nothing staged, the commit is refused as read-only. */
  EXPECT(vorlakdb_txn_commit(txn, &version), 13, NULL);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);

  /* 2 Corrupt: both manifest copies damaged. */
  const char* names[] = {"manifest", "manifest.prev"};
  /* Both manifest files are overwritten after the handle is closed, so the next open finds neither
     copy usable. */
  for (int i = 0; i < 2; i++) {
    char p[4300];
    snprintf(p, sizeof p, "%s/%s", path, names[i]);
    f = fopen(p, "w");
    fputs("garbage", f);
    fclose(f);
  }
  EXPECT(vorlakdb_open(path, NULL, &none), 2, NULL);
  CHECK(none == NULL);
}

/* Options that are NULL, empty or only whitespace all give the defaults; after that, the order of
   the open checks and their texts. */
static void test_open(void) {
  const char* blanks[] = {NULL, "", " \n\t\r "};
  for (int i = 0; i < 3; i++) {
    Db* db = NULL;
    EXPECT(vorlakdb_open(fresh_dir(), blanks[i], &db), 0, NULL);
    CHECK(db != NULL);
    EXPECT(vorlakdb_close(db), 0, NULL);
  }
  Db* db = NULL;
  /* The path is checked before the options: a NULL path with broken options reports the NULL. */
  EXPECT(vorlakdb_open(NULL, "{", &db), 8, "invalid argument: null pointer");
  /* Path UTF-8 is checked before the options are parsed. */
  EXPECT(vorlakdb_open("\xff", "{", &db), 8, "invalid argument: invalid utf8");
  EXPECT(vorlakdb_open(fresh_dir(), "\xff", &db), 8, "invalid argument: invalid utf8");
  EXPECT(vorlakdb_open(fresh_dir(), "{", &db), 8,
         "invalid argument: options: EOF while parsing an object at line 1 column 1");
  /* -1 and null both fail as "must be an integer", the same text for a negative number as for a
     wrong type. */
  EXPECT(vorlakdb_open(fresh_dir(), "{\"memory\":{\"scan_batch_rows\":-1}}", &db), 8,
         "invalid argument: memory.scan_batch_rows must be an integer");
  EXPECT(vorlakdb_open(fresh_dir(), "{\"memory\":{\"scan_batch_rows\":null}}", &db), 8,
         "invalid argument: memory.scan_batch_rows must be an integer");
  /* No failed open wrote the handle. */
  CHECK(db == NULL);

  /* A NULL out creates the database, closes it and fails; the database
   * stays and opens again. */
  const char* path = fresh_dir();
  /* Valid options with a NULL out: the database is created on disk, and only then does the call
     fail. */
  EXPECT(vorlakdb_open(path, "{\"memory\":{}}", NULL), 8, "invalid argument: null output pointer");
  char marker[4300];
  snprintf(marker, sizeof marker, "%s/VORLAKDB", path);
  struct stat st;
  CHECK(stat(marker, &st) == 0);
  EXPECT(vorlakdb_open(path, NULL, &db), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* Argument-check order and texts for query and query_params, then the JSON shape of each kind of
   result. */
static void test_query(void) {
  Db* db = open_db(fresh_dir(), NULL);
  char* out = NULL;
  /* Argument order: the handle before the text, the text before the params. */
  EXPECT(vorlakdb_query(NULL, NULL, &out), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_query(db, NULL, &out), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_query(db, "\xc3", &out), 8, "invalid argument: invalid utf8");
  EXPECT(vorlakdb_query_params(NULL, NULL, NULL, &out), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_query_params(db, NULL, NULL, &out), 8, "invalid argument: null pointer");
  /* "SELEC" is broken SQL, yet here and in the following calls the parameter errors come first:
     parameters are checked before the statement is looked at. */
  EXPECT(vorlakdb_query_params(db, "SELEC", NULL, &out), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_query_params(db, "SELEC", "[", &out), 8,
         "invalid argument: SQL params: EOF while parsing a list at line 1 column 1");
  /* Scalars that parse as JSON are still refused by the kind check. */
  EXPECT(vorlakdb_query_params(db, "SELEC", "5", &out), 8,
         "invalid argument: SQL parameters must be a JSON array, object, or null");
  EXPECT(vorlakdb_query_params(db, "SELEC", "\"x\"", &out), 8,
         "invalid argument: SQL parameters must be a JSON array, object, or null");
  EXPECT(vorlakdb_query_params(db, "SELEC", "true", &out), 8,
         "invalid argument: SQL parameters must be a JSON array, object, or null");
  EXPECT(vorlakdb_query_params(db, "SELEC", "[{\"$t\":\"int64\",\"v\":\"x\"}]", &out), 8,
         "invalid argument: invalid tagged value (int64): bad int64");
  EXPECT(vorlakdb_query_params(db, "SELEC", "[1, {\"$t\":\"date\",\"iso\":\"x\"}]", &out), 8,
         "invalid argument: invalid tagged value (date): bad iso");
  /* No refused call wrote the out pointer. */
  CHECK(out == NULL);

  /* Result shapes. */
  EXPECT_JSON(run(db, "CREATE TABLE t (name text, n int)"), "{\"ok\":true}");
  EXPECT_JSON(run(db, "CREATE TABLE s (k int AUTO_INCREMENT PRIMARY KEY, a text)"), "{\"ok\":true}");
  out = NULL;
  /* Placeholders and literals mix in one INSERT; inserted lists both ids in row order. */
  EXPECT(vorlakdb_query_params(db, "INSERT INTO t (id, name, n) VALUES (?, ?, ?), ('b', 'y', 2)",
                               "[\"a\", \"x\", 1]", &out),
         0, NULL);
  EXPECT_JSON(out, "{\"inserted\":[\"a\",\"b\"]}");
  out = NULL;
  EXPECT(vorlakdb_query_params(db, "INSERT INTO s (id, a) VALUES ('i1', 'x'), ('i2', 'y')", "null", &out), 0,
         NULL);
  /* The auto-increment column k takes 1 and 2; lastrowid is 1 here. */
  EXPECT_JSON(out, "{\"identity\":{\"column\":\"k\",\"values\":[1,2]},\"inserted\":[\"i1\",\"i2\"],"
                   "\"lastrowid\":1}");
  /* Named parameters bind by name, whatever their order. */
  out = NULL;
  EXPECT(vorlakdb_query_params(db, "SELECT name FROM t WHERE n = %(b)s OR name = %(a)s ORDER BY name",
                               "{\"b\":2,\"a\":\"x\"}", &out),
         0, NULL);
  EXPECT_JSON(out, "{\"columns\":[\"name\"],\"rows\":[[\"x\"],[\"y\"]]}");
  out = NULL;
  /* An empty result still lists its columns. */
  EXPECT(vorlakdb_query_params(db, "SELECT name FROM t WHERE n > 5", "[]", &out), 0, NULL);
  EXPECT_JSON(out, "{\"columns\":[\"name\"],\"rows\":[]}");
  out = NULL;
  EXPECT(vorlakdb_query_params(db, "UPDATE t SET n = n + 1", "{}", &out), 0, NULL);
  EXPECT_JSON(out, "{\"affected\":2}");
  /* "null" parameters are the same as none. */
  char* a = run(db, "SELECT id, n FROM t ORDER BY id");
  out = NULL;
  EXPECT(vorlakdb_query_params(db, "SELECT id, n FROM t ORDER BY id", "null", &out), 0, NULL);
  CHECK(a != NULL && out != NULL && strcmp(a, out) == 0);
  EXPECT_JSON(a, "{\"columns\":[\"id\",\"n\"],\"rows\":[[\"a\",2],[\"b\",3]]}");
  vorlakdb_free_string(out);

  /* A NULL out runs the statement, then fails. */
  EXPECT(vorlakdb_query(db, "DELETE FROM t WHERE id = 'a'", NULL), 8, "invalid argument: null output pointer");
  EXPECT(vorlakdb_query_params(db, "DELETE FROM t WHERE id = ?", "[\"b\"]", NULL), 8,
         "invalid argument: null output pointer");
  EXPECT_JSON(run(db, "SELECT id FROM t"), "{\"columns\":[\"id\"],\"rows\":[]}");
  EXPECT(vorlakdb_close(db), 0, NULL);
}

static void test_transactions(void) {
  Db* db = open_db(fresh_dir(), NULL);
  /* The default on tag and the auto-increment k both appear in the staged record that the insert
     returns. */
  exec(db, "CREATE TABLE t (name text, score float64, tag text DEFAULT 'none', k int AUTO_INCREMENT PRIMARY KEY)");
  char* out = NULL;
  VorlakDbTxn* txn = NULL;
  /* The NULL handle is reported before the NULL out pointer. */
  EXPECT(vorlakdb_txn_begin(NULL, &txn), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_txn_begin(db, NULL), 8, "invalid argument: null output pointer");
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);

  /* Insert returns the staged record with its id, default and identity. */
  out = NULL;
  EXPECT(vorlakdb_txn_insert(txn, "t", "{\"id\":\"a\",\"name\":\"x\",\"score\":1.5}", &out), 0, NULL);
  EXPECT_JSON(out, "{\"id\":\"a\",\"record\":{\"id\":\"a\",\"k\":1,\"name\":\"x\",\"score\":1.5,\"tag\":\"none\"}}");
  out = NULL;
  EXPECT(vorlakdb_txn_get(txn, "t", "a", &out), 0, NULL);
  EXPECT_JSON(out, "{\"record\":{\"id\":\"a\",\"k\":1,\"name\":\"x\",\"score\":1.5,\"tag\":\"none\"}}");
  out = NULL;
  /* A missing id is a success with a null record, not RecordNotFound. */
  EXPECT(vorlakdb_txn_get(txn, "t", "zz", &out), 0, NULL);
  EXPECT_JSON(out, "{\"record\":null}");

  /* Snapshots taken before the commit do not see it; after, they do. */
  VorlakDbSnapshot* before = NULL;
  EXPECT(vorlakdb_snapshot_open(db, &before), 0, NULL);
  EXPECT(vorlakdb_txn_update(txn, "t", "a", "{\"score\":2.0}"), 0, NULL);
  /* 9 is neither 0 nor 1, so the check shows the flag was written. */
  uint8_t existed = 9;
  EXPECT(vorlakdb_txn_delete(txn, "t", "zz", &existed), 0, NULL);
  CHECK(existed == 0);
  /* A NULL out leaves the transaction open. */
  EXPECT(vorlakdb_txn_commit(txn, NULL), 8, "invalid argument: null pointer");
  uint64_t version = 0;
  EXPECT(vorlakdb_txn_commit(txn, &version), 0, NULL);
  /* version holds the committed version; the empty commit below must return the same value. */
  CHECK(version > 0);
  EXPECT(vorlakdb_txn_commit(txn, &version), 8, "invalid argument: transaction is already closed");
  /* Rollback of a closed transaction still returns 0, while get and a second commit are refused;
     close is still needed to free the handle. */
  EXPECT(vorlakdb_txn_rollback(txn), 0, NULL);
  EXPECT(vorlakdb_txn_get(txn, "t", "a", &out), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);

  VorlakDbSnapshot* after = NULL;
  EXPECT(vorlakdb_snapshot_open(db, &after), 0, NULL);
  out = NULL;
  EXPECT(vorlakdb_snapshot_get(db, before, "t", "a", &out), 0, NULL);
  EXPECT_JSON(out, "{\"record\":null}");
  out = NULL;
  EXPECT(vorlakdb_snapshot_get(db, after, "t", "a", &out), 0, NULL);
  /* The float 2.0 is written with its ".0" in the JSON. */
  EXPECT_JSON(out, "{\"record\":{\"id\":\"a\",\"k\":1,\"name\":\"x\",\"score\":2.0,\"tag\":\"none\"}}");
  out = NULL;
  EXPECT(vorlakdb_snapshot_scan(db, before, "t", &out), 0, NULL);
  EXPECT_JSON(out, "{\"rows\":[]}");
  out = NULL;
  EXPECT(vorlakdb_snapshot_scan(db, after, "t", &out), 0, NULL);
  EXPECT_JSON(out, "{\"rows\":[{\"id\":\"a\",\"k\":1,\"name\":\"x\",\"score\":2.0,\"tag\":\"none\"}]}");

  /* An empty commit writes nothing and returns the committed version. */
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  uint64_t empty_version = 0;
  EXPECT(vorlakdb_txn_commit(txn, &empty_version), 0, NULL);
  CHECK(empty_version == version);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);

  /* A conflict closes the handle; a new transaction succeeds. */
  VorlakDbTxn* first = NULL;
  VorlakDbTxn* second = NULL;
  EXPECT(vorlakdb_txn_begin(db, &first), 0, NULL);
  EXPECT(vorlakdb_txn_begin(db, &second), 0, NULL);
  EXPECT(vorlakdb_txn_update(first, "t", "a", "{\"name\":\"first\"}"), 0, NULL);
  EXPECT(vorlakdb_txn_update(second, "t", "a", "{\"name\":\"second\"}"), 0, NULL);
  EXPECT(vorlakdb_txn_commit(first, &version), 0, NULL);
  EXPECT(vorlakdb_txn_commit(second, &version), 9, NULL);
  EXPECT(vorlakdb_txn_get(second, "t", "a", &out), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_close(first), 0, NULL);
  EXPECT(vorlakdb_txn_close(second), 0, NULL);

  /* Delete of a present record; rollback discards it. */
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  existed = 9;
  EXPECT(vorlakdb_txn_delete(txn, "t", "a", &existed), 0, NULL);
  CHECK(existed == 1);
  EXPECT(vorlakdb_txn_rollback(txn), 0, NULL);
  /* A second rollback is also 0. */
  EXPECT(vorlakdb_txn_rollback(txn), 0, NULL);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  out = NULL;
  /* The rolled-back delete left a visible through the later snapshot. */
  EXPECT(vorlakdb_snapshot_get(db, after, "t", "a", &out), 0, NULL);
  CHECK(out != NULL && strstr(out, "\"id\":\"a\"") != NULL);
  vorlakdb_free_string(out);

  /* A snapshot of another database handle is refused. */
  Db* other = open_db(fresh_dir(), NULL);
  exec(other, "CREATE TABLE t (name text)");
  EXPECT(vorlakdb_snapshot_get(other, after, "t", "a", &out), 8,
         "invalid argument: snapshot belongs to a different database handle");
  EXPECT(vorlakdb_snapshot_scan(other, after, "t", &out), 8,
         "invalid argument: snapshot belongs to a different database handle");
  EXPECT(vorlakdb_close(other), 0, NULL);

  /* Each snapshot is closed apart from its database. */
  EXPECT(vorlakdb_snapshot_close(before), 0, NULL);
  EXPECT(vorlakdb_snapshot_close(after), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* Runs a statement inside `txn` that must succeed; checks its result. */
#define TXN_SQL(txn, sql, params, want)                                    \
  do {                                                                     \
    char* txn_out_ = NULL;                                                 \
    EXPECT(vorlakdb_txn_query_params((txn), (sql), (params), &txn_out_), 0, NULL); \
    EXPECT_JSON(txn_out_, (want));                                         \
  } while (0)

/* SQL inside a transaction: parameters, identity results, undo of a failed statement, the DDL ban,
   visibility, commit and rollback. */
static void test_transaction_sql(void) {
  Db* db = open_db(fresh_dir(), NULL);
  exec(db, "CREATE TABLE t (name text, n int)");
  exec(db, "CREATE TABLE s (k int AUTO_INCREMENT PRIMARY KEY, a text)");
  exec(db, "INSERT INTO t (id, name, n) VALUES ('a', 'x', 1)");
  char* out = NULL;

  VorlakDbTxn* txn = NULL;
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  TXN_SQL(txn, "INSERT INTO t (id, name, n) VALUES (?, ?, ?)", "[\"b\", \"y\", 2]", "{\"inserted\":[\"b\"]}");
  TXN_SQL(txn, "INSERT INTO s (id, a) VALUES ('s1', %(a)s), ('s2', 'q')", "{\"a\":\"p\"}",
          "{\"identity\":{\"column\":\"k\",\"values\":[1,2]},\"inserted\":[\"s1\",\"s2\"],\"lastrowid\":1}");
  /* `?` and `%s` take values from the same list in order: 10 is the increment, 2 the bound; only b
     (n = 2) matches, so b becomes 12. */
  TXN_SQL(txn, "UPDATE t SET n = n + ? WHERE n >= %s", "[10, 2]", "{\"affected\":1}");
  /* A failed statement is undone; the transaction stays open. */
  EXPECT(vorlakdb_txn_query_params(txn, "INSERT INTO t (id, name) VALUES ('c', 'z'), ('a', 'dup')", "null", &out),
         6, NULL);
  CHECK(out == NULL);
  /* DDL inside a transaction is refused with status 12 and this fixed text. */
  EXPECT(vorlakdb_txn_query_params(txn, "CREATE TABLE u (x int)", "[]", &out), 12,
         "sql error: DDL is not allowed inside a transaction; create the schema before BEGIN");
  /* The transaction sees its own writes; others do not until the commit. */
  TXN_SQL(txn, "SELECT * FROM t ORDER BY n DESC", "null",
          "{\"columns\":[\"id\",\"name\",\"n\"],\"rows\":[[\"b\",\"y\",12],[\"a\",\"x\",1]]}");
  /* Outside the transaction only a exists until the commit. */
  EXPECT_JSON(run(db, "SELECT id FROM t"), "{\"columns\":[\"id\"],\"rows\":[[\"a\"]]}");
  uint64_t version = 0;
  EXPECT(vorlakdb_txn_commit(txn, &version), 0, NULL);
  /* After the commit the handle is closed for SQL too. */
  EXPECT(vorlakdb_txn_query_params(txn, "SELECT id FROM t", "[]", &out), 8,
         "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  EXPECT_JSON(run(db, "SELECT id, n FROM t ORDER BY id"),
              "{\"columns\":[\"id\",\"n\"],\"rows\":[[\"a\",1],[\"b\",12]]}");
  EXPECT_JSON(run(db, "SELECT k, a FROM s ORDER BY k"),
              "{\"columns\":[\"k\",\"a\"],\"rows\":[[1,\"p\"],[2,\"q\"]]}");

  /* Rolled back: nothing of it is committed. */
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  /* Only a has name x, so one row is affected and b remains inside the transaction. */
  TXN_SQL(txn, "DELETE FROM t WHERE name = ?", "[\"x\"]", "{\"affected\":1}");
  TXN_SQL(txn, "SELECT id FROM t", "[]", "{\"columns\":[\"id\"],\"rows\":[[\"b\"]]}");
  EXPECT(vorlakdb_txn_rollback(txn), 0, NULL);
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  /* The rollback brings back a; both rows stay committed. */
  EXPECT_JSON(run(db, "SELECT id FROM t ORDER BY id"), "{\"columns\":[\"id\"],\"rows\":[[\"a\"],[\"b\"]]}");
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* The first failing check of each function, with its exact text. */
static void test_argument_order(void) {
  Db* db = open_db(fresh_dir(), NULL);
  exec(db, "CREATE TABLE t (name text)");
  VorlakDbTxn* open = NULL;
  VorlakDbTxn* closed = NULL;
  EXPECT(vorlakdb_txn_begin(db, &open), 0, NULL);
  EXPECT(vorlakdb_txn_begin(db, &closed), 0, NULL);
  EXPECT(vorlakdb_txn_rollback(closed), 0, NULL);
  char* out = NULL;
  uint8_t flag = 0;
  uint64_t version = 0;

  /* txn_query_params: sql, params text, params JSON, handle, closed, params
   * kind. */
  EXPECT(vorlakdb_txn_query_params(NULL, NULL, NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_query_params(NULL, "x", NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_query_params(NULL, "x", "[", NULL), 8,
         "invalid argument: SQL params: EOF while parsing a list at line 1 column 1");
  /* "5" parses as JSON, so the handle, closed-state and kind checks come next, in that order. */
  EXPECT(vorlakdb_txn_query_params(NULL, "x", "5", NULL), 8, "invalid argument: null transaction handle");
  EXPECT(vorlakdb_txn_query_params(closed, "x", "5", NULL), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_query_params(open, "x", "5", NULL), 8,
         "invalid argument: SQL parameters must be a JSON array, object, or null");
  EXPECT(vorlakdb_txn_query_params(open, "x", "[{\"$t\":\"blob\",\"hex\":\"g\"}]", NULL), 8,
         "invalid argument: invalid tagged value (blob): bad hex");
  /* The statement runs before the out pointer is checked. */
  EXPECT(vorlakdb_txn_query_params(open, "SELECT nope FROM t", "[]", NULL), 12,
         "sql error: unknown column 'nope'");
  EXPECT(vorlakdb_txn_query_params(open, "SELECT name FROM t", "[]", NULL), 8,
         "invalid argument: null output pointer");

  /* txn_insert: handle, closed, table, record text, record JSON, object. */
  EXPECT(vorlakdb_txn_insert(NULL, NULL, NULL, NULL), 8, "invalid argument: null transaction handle");
  EXPECT(vorlakdb_txn_insert(closed, NULL, NULL, NULL), 8, "invalid argument: transaction is already closed");
  /* The record "{" would fail to parse, but the NULL table is found first. */
  EXPECT(vorlakdb_txn_insert(open, NULL, "{", NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_insert(open, "t", NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_insert(open, "t", "{", NULL), 8,
         "invalid argument: record: EOF while parsing an object at line 1 column 1");
  EXPECT(vorlakdb_txn_insert(open, "t", "[1,2]", NULL), 8, "invalid argument: record must be a JSON object");
  EXPECT(vorlakdb_txn_insert(open, "t", "{\"a\":{\"$t\":\"int64\",\"v\":\"x\"}}", NULL), 8,
         "invalid argument: invalid tagged value (int64): bad int64");
  /* A missing table is found only after the record has passed every shape check. */
  EXPECT(vorlakdb_txn_insert(open, "nope", "{}", NULL), 4, "table not found: nope");
  /* The insert is staged before the NULL out is found. */
  EXPECT(vorlakdb_txn_insert(open, "t", "{\"id\":\"staged\",\"name\":\"n\"}", NULL), 8,
         "invalid argument: null output pointer");
  out = NULL;
  /* The staged record is there even though its insert call failed. */
  EXPECT(vorlakdb_txn_get(open, "t", "staged", &out), 0, NULL);
  EXPECT_JSON(out, "{\"record\":{\"id\":\"staged\",\"name\":\"n\"}}");

  /* txn_get: handle, closed, table, id. */
  EXPECT(vorlakdb_txn_get(NULL, NULL, NULL, NULL), 8, "invalid argument: null transaction handle");
  EXPECT(vorlakdb_txn_get(closed, NULL, NULL, NULL), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_get(open, NULL, "x", NULL), 8, "invalid argument: null pointer");
  /* An id that is not UTF-8 is refused before the NULL out pointer. */
  EXPECT(vorlakdb_txn_get(open, "t", "\xff", NULL), 8, "invalid argument: invalid utf8");
  EXPECT(vorlakdb_txn_get(open, "t", "staged", NULL), 8, "invalid argument: null output pointer");

  /* txn_update: handle, closed, patch text, patch JSON, table, id, object. */
  EXPECT(vorlakdb_txn_update(NULL, NULL, NULL, NULL), 8, "invalid argument: null transaction handle");
  EXPECT(vorlakdb_txn_update(closed, NULL, NULL, NULL), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_update(open, NULL, NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_update(open, NULL, NULL, "{"), 8,
         "invalid argument: patch: EOF while parsing an object at line 1 column 1");
  /* "[1]" is valid JSON but not an object; the NULL table and id are reported first, so the object
     check comes last. */
  EXPECT(vorlakdb_txn_update(open, NULL, NULL, "[1]"), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_update(open, "t", NULL, "[1]"), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_update(open, "t", "staged", "[1]"), 8, "invalid argument: record must be a JSON object");

  /* txn_delete: out first, then handle, closed, table, id. */
  EXPECT(vorlakdb_txn_delete(NULL, NULL, NULL, NULL), 8, "invalid argument: null output pointer");
  /* With the flag pointer given, the handle is checked next. */
  EXPECT(vorlakdb_txn_delete(NULL, NULL, NULL, &flag), 8, "invalid argument: null transaction handle");
  EXPECT(vorlakdb_txn_delete(closed, NULL, NULL, &flag), 8, "invalid argument: transaction is already closed");
  EXPECT(vorlakdb_txn_delete(open, NULL, NULL, &flag), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_delete(open, "t", NULL, &flag), 8, "invalid argument: null pointer");

  /* txn_commit: either NULL gives "null pointer"; then closed. */
  EXPECT(vorlakdb_txn_commit(NULL, &version), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_commit(NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_txn_commit(closed, &version), 8, "invalid argument: transaction is already closed");
  /* Rollback reports a NULL handle as "null transaction handle", unlike commit's "null pointer". */
  EXPECT(vorlakdb_txn_rollback(NULL), 8, "invalid argument: null transaction handle");

  /* Snapshots: handle, snapshot, table, id (get); out last. */
  VorlakDbSnapshot* snap = NULL;
  EXPECT(vorlakdb_snapshot_open(NULL, NULL), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_snapshot_open(db, NULL), 8, "invalid argument: null output pointer");
  EXPECT(vorlakdb_snapshot_open(db, &snap), 0, NULL);
  EXPECT(vorlakdb_snapshot_get(NULL, NULL, NULL, NULL, NULL), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_snapshot_get(db, NULL, NULL, NULL, NULL), 8, "invalid argument: null snapshot handle");
  EXPECT(vorlakdb_snapshot_get(db, snap, NULL, NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_snapshot_get(db, snap, "t", NULL, NULL), 8, "invalid argument: null pointer");
  EXPECT(vorlakdb_snapshot_get(db, snap, "t", "x", NULL), 8, "invalid argument: null output pointer");
  EXPECT(vorlakdb_snapshot_scan(NULL, NULL, NULL, NULL), 8, "invalid argument: null database handle");
  EXPECT(vorlakdb_snapshot_scan(db, NULL, NULL, NULL), 8, "invalid argument: null snapshot handle");
  EXPECT(vorlakdb_snapshot_scan(db, snap, NULL, NULL), 8, "invalid argument: null pointer");
  /* The table lookup comes before the NULL out check. */
  EXPECT(vorlakdb_snapshot_scan(db, snap, "nope", NULL), 4, "table not found: nope");
  EXPECT(vorlakdb_snapshot_scan(db, snap, "t", NULL), 8, "invalid argument: null output pointer");

  EXPECT(vorlakdb_snapshot_close(snap), 0, NULL);
  EXPECT(vorlakdb_txn_close(open), 0, NULL);
  EXPECT(vorlakdb_txn_close(closed), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* Total filled in by the nftw callback below. */
static long long g_tree_bytes;
/* Adds only regular files; FTW_PHYS keeps nftw from following links. */
static int add_size(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)path;
  (void)ftw;
  if (type == FTW_F) g_tree_bytes += (long long)st->st_size;
  return 0;
}
/* The tree's byte count, taken before and after the calls on closed handles; nftw's return value
   is ignored. */
static long long tree_bytes(const char* path) {
  g_tree_bytes = 0;
  nftw(path, add_size, 16, FTW_PHYS);
  return g_tree_bytes;
}

/* Transactions that outlive their database handle: every read, write and
 * commit fails with "database is closed" and nothing reaches the disk. */
static void test_closed_database(void) {
  /* Both durability settings, since each may write differently at commit. */
  const char* durabilities[] = {"{\"durability\":\"safe\"}", "{\"durability\":\"fast\"}"};
  for (int d = 0; d < 2; d++) {
    char path[4200];
    /* Copied out of fresh_dir's shared buffer so the path stays valid for the checks below. */
    snprintf(path, sizeof path, "%s", fresh_dir());
    Db* db = open_db(path, durabilities[d]);
    exec(db, "CREATE TABLE t (name text)");
    exec(db, "INSERT INTO t (id, name) VALUES ('a', 'x')");
    VorlakDbTxn* staged = NULL;
    VorlakDbTxn* empty = NULL;
    /* staged holds one insert, empty stages nothing, idle is used for new reads and writes after
       the close. */
    VorlakDbTxn* idle = NULL;
    VorlakDbSnapshot* snap = NULL;
    char* out = NULL;
    EXPECT(vorlakdb_txn_begin(db, &staged), 0, NULL);
    EXPECT(vorlakdb_txn_begin(db, &empty), 0, NULL);
    EXPECT(vorlakdb_txn_begin(db, &idle), 0, NULL);
    EXPECT(vorlakdb_snapshot_open(db, &snap), 0, NULL);
    EXPECT(vorlakdb_txn_insert(staged, "t", "{\"id\":\"b\",\"name\":\"y\"}", &out), 0, NULL);
    vorlakdb_free_string(out);
    /* The database is closed with three transactions and a snapshot still open. */
    EXPECT(vorlakdb_close(db), 0, NULL);
    const long long bytes = tree_bytes(path);

    const char* closed = "invalid argument: database is closed";
    uint64_t version = 0;
    uint8_t flag = 0;
    out = NULL;
    EXPECT(vorlakdb_txn_insert(idle, "t", "{\"id\":\"c\",\"name\":\"z\"}", &out), 8, closed);
    EXPECT(vorlakdb_txn_get(idle, "t", "a", &out), 8, closed);
    EXPECT(vorlakdb_txn_update(idle, "t", "a", "{\"name\":\"q\"}"), 8, closed);
    EXPECT(vorlakdb_txn_delete(idle, "t", "a", &flag), 8, closed);
    EXPECT(vorlakdb_txn_query_params(idle, "INSERT INTO t (name) VALUES ('w')", "[]", &out), 8, closed);
    /* None of the refused calls wrote out. */
    CHECK(out == NULL);
    EXPECT(vorlakdb_txn_commit(staged, &version), 8, closed);
    EXPECT(vorlakdb_txn_commit(empty, &version), 8, closed);
    EXPECT(vorlakdb_txn_commit(idle, &version), 8, closed);
    /* No refused commit wrote version. */
    CHECK(version == 0);
    /* Rollback and close still succeed on these handles. */
    EXPECT(vorlakdb_txn_rollback(staged), 0, NULL);
    EXPECT(vorlakdb_txn_close(staged), 0, NULL);
    EXPECT(vorlakdb_txn_close(empty), 0, NULL);
    EXPECT(vorlakdb_txn_close(idle), 0, NULL);
    CHECK(tree_bytes(path) == bytes);
    EXPECT(vorlakdb_snapshot_close(snap), 0, NULL);

    /* Reopened, the table holds only a: the staged b never reached the disk. */
    db = open_db(path, NULL);
    EXPECT_JSON(run(db, "SELECT id, name FROM t"), "{\"columns\":[\"id\",\"name\"],\"rows\":[[\"a\",\"x\"]]}");
    EXPECT(vorlakdb_close(db), 0, NULL);
  }
}

/* Values through a record and back: the JSON given, the JSON returned. */
struct ValueCase {
  const char* type;
  const char* in;
  const char* out;
};

/* Whole numbers up to 9007199254740991 stay plain; beyond that they are written as tagged strings,
   and the plain -9223372036854775808 comes back tagged. A tagged "+5" reads back as 5, 0.1 in a
   vector comes back as its float32 value, hex is lowercased, and when a timestamp gives both us
   and iso, the iso wins (1.5 becomes 1000000). */
static const struct ValueCase kValueCases[] = {
    {"bool", "true", "true"},
    {"bool", "false", "false"},
    {"int64", "9007199254740991", "9007199254740991"},
    {"int64", "-9007199254740991", "-9007199254740991"},
    {"int64", "{\"$t\":\"int64\",\"v\":\"9007199254740992\"}", "{\"$t\":\"int64\",\"v\":\"9007199254740992\"}"},
    {"int64", "{\"$t\":\"int64\",\"v\":\"-9007199254740992\"}", "{\"$t\":\"int64\",\"v\":\"-9007199254740992\"}"},
    {"int64", "-9223372036854775808", "{\"$t\":\"int64\",\"v\":\"-9223372036854775808\"}"},
    {"int64", "{\"$t\":\"int64\",\"v\":\"+5\"}", "5"},
    {"float64", "1.5", "1.5"},
    {"float64", "3.0", "3.0"},
    {"float64", "9223372036854775808", "9.223372036854776e18"},
    {"float64", "{\"$t\":\"float64\",\"repr\":\"inf\"}", "{\"$t\":\"float64\",\"repr\":\"inf\"}"},
    {"float64", "{\"$t\":\"float64\",\"repr\":\"-Infinity\"}", "{\"$t\":\"float64\",\"repr\":\"-inf\"}"},
    {"float64", "{\"$t\":\"float64\",\"repr\":\"1.5\"}", "1.5"},
    {"text", "\"h\\u00e9llo \\\"q\\\"\"", "\"h\xc3\xa9llo \\\"q\\\"\""},
    {"text", "\"\"", "\"\""},
    {"blob", "{\"$t\":\"blob\",\"hex\":\"0aFF\"}", "{\"$t\":\"blob\",\"hex\":\"0aff\"}"},
    {"blob", "{\"$t\":\"blob\",\"hex\":\"\"}", "{\"$t\":\"blob\",\"hex\":\"\"}"},
    {"timestamp", "{\"$t\":\"timestamp\",\"us\":0}", "{\"$t\":\"timestamp\",\"iso\":\"1970-01-01 00:00:00Z\",\"us\":0}"},
    {"timestamp", "{\"$t\":\"timestamp\",\"us\":-1}",
     "{\"$t\":\"timestamp\",\"iso\":\"1969-12-31 23:59:59.999999Z\",\"us\":-1}"},
    {"timestamp", "{\"$t\":\"timestamp\",\"us\":1.5,\"iso\":\"1970-01-01 00:00:01Z\"}",
     "{\"$t\":\"timestamp\",\"iso\":\"1970-01-01 00:00:01Z\",\"us\":1000000}"},
    {"timestamp", "{\"$t\":\"timestamp\",\"iso\":\"2024-05-01 10:00:00Z\"}",
     "{\"$t\":\"timestamp\",\"iso\":\"2024-05-01 10:00:00Z\",\"us\":1714557600000000}"},
    {"date", "{\"$t\":\"date\",\"days\":0}", "{\"$t\":\"date\",\"days\":0,\"iso\":\"1970-01-01\"}"},
    {"date", "{\"$t\":\"date\",\"iso\":\"0005-01-01\"}", "{\"$t\":\"date\",\"days\":-717701,\"iso\":\"0005-01-01\"}"},
    {"time", "{\"$t\":\"time\",\"us\":86399999999}", "{\"$t\":\"time\",\"iso\":\"23:59:59.999999\",\"us\":86399999999}"},
    {"time", "{\"$t\":\"time\",\"us\":1500000}", "{\"$t\":\"time\",\"iso\":\"00:00:01.500000\",\"us\":1500000}"},
    {"time", "{\"$t\":\"time\",\"iso\":\"00:00:00\"}", "{\"$t\":\"time\",\"iso\":\"00:00:00\",\"us\":0}"},
    {"json", "{\"a\":1}", "{\"$t\":\"json\",\"v\":{\"a\":1}}"},
    {"json", "[1,\"x\",null]", "{\"$t\":\"json\",\"v\":[1,\"x\",null]}"},
    {"json", "{\"$t\":\"json\",\"v\":null}", "{\"$t\":\"json\",\"v\":null}"},
    {"json", "{\"$t\":\"json\",\"v\":\"s\"}", "{\"$t\":\"json\",\"v\":\"s\"}"},
    {"json", "{\"$t\":\"json\",\"text\":\"[12345678901234567890]\"}",
     "{\"$t\":\"json\",\"text\":\"[12345678901234567890]\"}"},
    {"json", "[9007199254740992]", "{\"$t\":\"json\",\"text\":\"[9007199254740992]\"}"},
    {"vector(2)", "{\"$t\":\"vector\",\"v\":[0.1,1]}", "{\"$t\":\"vector\",\"v\":[0.10000000149011612,1.0]}"},
};

/* Value texts that no value reads from, with the reader's message. */
struct BadValueCase {
  const char* in;
  const char* error;
};

/* Tags are case-sensitive and a non-string tag reports ''. The int64 v must be a string within
   range; days must fit in int32. A time's us must fall within one day, so 86400000000 and -1 both
   fail. A vector component must be a finite float32, so 3.5e38 fails. */
static const struct BadValueCase kBadValueCases[] = {
    {"{\"$t\":5}", "unknown value tag ''"},
    {"{\"$t\":\"Int64\",\"v\":\"1\"}", "unknown value tag 'Int64'"},
    {"{\"$t\":\"int64\",\"v\":1}", "invalid tagged value (int64): missing string v"},
    {"{\"$t\":\"int64\",\"v\":\"1 \"}", "invalid tagged value (int64): bad int64"},
    {"{\"$t\":\"int64\",\"v\":\"9223372036854775808\"}", "invalid tagged value (int64): bad int64"},
    {"{\"$t\":\"float64\"}", "invalid tagged value (float64): missing repr"},
    {"{\"$t\":\"float64\",\"repr\":\"abc\"}", "invalid tagged value (float64): bad repr"},
    {"{\"$t\":\"blob\"}", "invalid tagged value (blob): missing hex"},
    {"{\"$t\":\"blob\",\"hex\":\"ABC\"}", "invalid tagged value (blob): bad hex"},
    {"{\"$t\":\"timestamp\"}", "invalid tagged value (timestamp): missing us/iso"},
    {"{\"$t\":\"timestamp\",\"iso\":\"yesterday\"}", "invalid tagged value (timestamp): bad iso"},
    {"{\"$t\":\"date\",\"days\":2147483648}", "invalid tagged value (date): days outside the int32 storage range"},
    {"{\"$t\":\"date\"}", "invalid tagged value (date): missing days/iso"},
    {"{\"$t\":\"date\",\"iso\":\" 1970-01-01\"}", "invalid tagged value (date): bad iso"},
    {"{\"$t\":\"time\",\"us\":86400000000}", "invalid tagged value (time): us must be within one day"},
    {"{\"$t\":\"time\",\"us\":-1}", "invalid tagged value (time): us must be within one day"},
    {"{\"$t\":\"time\",\"iso\":\"25:00\"}", "invalid tagged value (time): bad iso"},
    {"{\"$t\":\"vector\"}", "invalid tagged value (vector): missing v"},
    {"{\"$t\":\"vector\",\"v\":[3.5e38]}",
     "invalid tagged value (vector): component is non-numeric or outside finite float32"},
    {"{\"$t\":\"vector\",\"v\":[\"a\"]}",
     "invalid tagged value (vector): component is non-numeric or outside finite float32"},
    {"{\"$t\":\"json\"}", "invalid tagged value (json): missing v/text"},
    {"{\"$t\":\"json\",\"text\":\"[1,\"}", "invalid tagged value (json): bad json text"},
};

/* Each value case goes in through an insert and comes out through the insert's result, a snapshot
   and SQL; its written form is then read back in again. */
static void test_value_forms(void) {
  Db* db = open_db(fresh_dir(), "{\"durability\":\"fast\"}");
  char sql[256];
  const char* created[32];
  int n_created = 0;
  const size_t n_cases = sizeof kValueCases / sizeof kValueCases[0];
  for (size_t i = 0; i < n_cases; i++) {
    const struct ValueCase* c = &kValueCases[i];
    char table[64];
    /* The table name is the type up to any "(": "vector(2)" gives t_vector, "int64" gives t_int64. */
    snprintf(table, sizeof table, "t_%.*s", (int)strcspn(c->type, "("), c->type);
    int seen = 0;
    /* Each type's table is made once; created holds the type texts (ten distinct ones here, 32
       slots). */
    for (int k = 0; k < n_created; k++) seen |= strcmp(created[k], c->type) == 0;
    if (!seen) {
      snprintf(sql, sizeof sql, "CREATE TABLE %s (v %s)", table, c->type);
      exec(db, sql);
      created[n_created++] = c->type;
    }
    /* Into a record and back out of the transaction, a snapshot and SQL. */
    char record[512];
    /* Each case gets its own id r<i>, so all rows of one type share a table. */
    snprintf(record, sizeof record, "{\"id\":\"r%zu\",\"v\":%s}", i, c->in);
    char want_record[512];
    snprintf(want_record, sizeof want_record, "{\"id\":\"r%zu\",\"v\":%s}", i, c->out);
    char want[600];
    VorlakDbTxn* txn = NULL;
    char* out = NULL;
    EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
    EXPECT(vorlakdb_txn_insert(txn, table, record, &out), 0, NULL);
    snprintf(want, sizeof want, "{\"id\":\"r%zu\",\"record\":%s}", i, want_record);
    EXPECT_JSON(out, want);
    uint64_t version;
    EXPECT(vorlakdb_txn_commit(txn, &version), 0, NULL);
    EXPECT(vorlakdb_txn_close(txn), 0, NULL);

    VorlakDbSnapshot* snap = NULL;
    EXPECT(vorlakdb_snapshot_open(db, &snap), 0, NULL);
    char id[32];
    snprintf(id, sizeof id, "r%zu", i);
    out = NULL;
    EXPECT(vorlakdb_snapshot_get(db, snap, table, id, &out), 0, NULL);
    snprintf(want, sizeof want, "{\"record\":%s}", want_record);
    EXPECT_JSON(out, want);
    EXPECT(vorlakdb_snapshot_close(snap), 0, NULL);

    /* The written form is read back to the same value: as a parameter. */
    char params[600];
    snprintf(params, sizeof params, "[\"%s\"]", id);
    snprintf(sql, sizeof sql, "SELECT v FROM %s WHERE id = ?", table);
    out = NULL;
    EXPECT(vorlakdb_query_params(db, sql, params, &out), 0, NULL);
    snprintf(want, sizeof want, "{\"columns\":[\"v\"],\"rows\":[[%s]]}", c->out);
    EXPECT_JSON(out, want);
    /* The output form goes back in as input under id w<i> and must come back unchanged; the
       transaction is closed without a commit. */
    snprintf(record, sizeof record, "{\"id\":\"w%zu\",\"v\":%s}", i, c->out);
    EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
    out = NULL;
    EXPECT(vorlakdb_txn_insert(txn, table, record, &out), 0, NULL);
    snprintf(want, sizeof want, "{\"id\":\"w%zu\",\"record\":{\"id\":\"w%zu\",\"v\":%s}}", i, i, c->out);
    EXPECT_JSON(out, want);
    EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  }

  /* One transaction serves every bad case, since each insert is refused. */
  VorlakDbTxn* txn = NULL;
  EXPECT(vorlakdb_txn_begin(db, &txn), 0, NULL);
  const size_t n_bad = sizeof kBadValueCases / sizeof kBadValueCases[0];
  for (size_t i = 0; i < n_bad; i++) {
    char record[512];
    char want[512];
    char* out = NULL;
    snprintf(record, sizeof record, "{\"v\":%s}", kBadValueCases[i].in);
    snprintf(want, sizeof want, "invalid argument: %s", kBadValueCases[i].error);
    /* t_json exists because the json cases above created it. */
    EXPECT(vorlakdb_txn_insert(txn, "t_json", record, &out), 8, want);
    CHECK(out == NULL);
    /* The same refusal as a SQL parameter, before anything runs. */
    snprintf(record, sizeof record, "[%s]", kBadValueCases[i].in);
    /* The SQL is broken, yet the value error is what comes back, with the same text. */
    EXPECT(vorlakdb_query_params(db, "SELEC", record, &out), 8, want);
  }
  /* A record field takes exactly its column's type: 1 is no float64. */
  char* out = NULL;
  EXPECT(vorlakdb_txn_insert(txn, "t_float64", "{\"v\":1}", &out), 7, NULL);
  /* NaN reads as a float64, which a float64 column refuses. */
  EXPECT(vorlakdb_txn_insert(txn, "t_float64", "{\"v\":{\"$t\":\"float64\",\"repr\":\"nan\"}}", &out), 7, NULL);
  expect_error_prefix(__LINE__, "schema violation: column 'v' does not accept NaN");
  EXPECT(vorlakdb_txn_close(txn), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* Called by nftw with FTW_DEPTH, so a directory's contents are removed before the directory. */
static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)type;
  (void)ftw;
  return remove(path);
}

/* Regular files in `dir` (0 when it does not exist). */
static int count_files(const char* dir) {
  /* Counts every entry whose name does not begin with a dot, directories included; a missing
     directory counts 0. */
  DIR* d = opendir(dir);
  if (d == NULL) return 0;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

/* Checkpoint argument check, writes to the segments directory, reopen after a checkpoint, and the
   read-only refusal. */
static void test_checkpoint(void) {
  EXPECT(vorlakdb_checkpoint(NULL), 8, "invalid argument: null database handle");

  char path[4200];
  snprintf(path, sizeof path, "%s", fresh_dir());
  char segments[4300];
  snprintf(segments, sizeof segments, "%s/segments", path);
  Db* db = open_db(path, NULL);
  exec(db, "CREATE TABLE t (a TEXT, n INT64)");
  EXPECT(vorlakdb_checkpoint(db), 0, NULL); /* nothing committed yet */
  /* Rows r0 to r19 have n 0 to 19, which sum to 190; the row added after the checkpoint brings the
     totals to 21 rows and 290. */
  for (int i = 0; i < 20; i++) {
    char sql[128];
    snprintf(sql, sizeof sql, "INSERT INTO t (a, n) VALUES ('r%d', %d)", i, i);
    exec(db, sql);
  }
  const int before = count_files(segments);
  EXPECT(vorlakdb_checkpoint(db), 0, NULL);
  /* The checkpoint must add entries under segments. */
  CHECK(count_files(segments) > before);
  /* Commits go on after it, and everything reads back after a reopen. */
  exec(db, "INSERT INTO t (a, n) VALUES ('late', 100)");
  EXPECT(vorlakdb_close(db), 0, NULL);

  db = open_db(path, NULL);
  char* out = run(db, "SELECT COUNT(*), SUM(n) FROM t");
  EXPECT_JSON(out, "{\"columns\":[\"count(*)\",\"sum(n)\"],\"rows\":[[21,290]]}");
  EXPECT(vorlakdb_close(db), 0, NULL);

  db = open_db(path, "{\"read_only\":true}");
  /* A read-only handle refuses the checkpoint with 13. */
  EXPECT(vorlakdb_checkpoint(db), 13, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
}

/* An open that builds no index does not look at the spill directory: a
 * statement does, when it is about to write spill files (a hash join as it
 * starts, a sort once its rows outgrow the budget, an index build), and
 * fails with the Io status, while statements that write none go on. The
 * path is looked at again by each statement. */
static void test_spill_directory(void) {
  char spill[4300], target[4300], link[4300], options[9000];
  snprintf(spill, sizeof spill, "%s/spill-open", g_root);
  snprintf(target, sizeof target, "%s/spill-target", g_root);
  snprintf(link, sizeof link, "%s/spill-link", g_root);
  /* mkdir's mode is reduced by the umask, so chmod is what actually makes the directory writable
     by group and others. */
  CHECK(mkdir(spill, 0700) == 0 && chmod(spill, 0777) == 0);
  /* target is a real directory and link a symbolic link to it. */
  CHECK(mkdir(target, 0700) == 0 && symlink(target, link) == 0);

  struct {
    const char* dir;
    const char* why;
  } cases[] = {{spill, "is writable by group or others"}, {link, "is a symbolic link"}};
  for (int i = 0; i < 2; i++) {
    /* A 4096-byte working budget, so a full sort of the 200 rows outgrows it while the LIMIT 1
       sort does not. */
    snprintf(options, sizeof options, "{\"memory\":{\"spill_directory\":\"%s\",\"query_working_bytes\":4096}}",
             cases[i].dir);
    Db* db = NULL;
    EXPECT(vorlakdb_open(fresh_dir(), options, &db), 0, NULL);
    exec(db, "CREATE TABLE t (a int, b text)");
    exec(db, "CREATE TABLE u (k int)");
    exec(db, "INSERT INTO u (k) VALUES (1)");
    /* Rows a = 0 to 199 with b = 'row <a>', built into one INSERT; about 4 KB of text fits the
       buffer. */
    char sql[8192] = "INSERT INTO t (a, b) VALUES (0, 'row 0')";
    for (int r = 1; r < 200; r++) {
      char row[64];
      snprintf(row, sizeof row, ", (%d, 'row %d')", r, r);
      strcat(sql, row);
    }
    exec(db, sql);

    char want[9000];
    snprintf(want, sizeof want, "io error: query spill directory %s %s", cases[i].dir, cases[i].why);
    /* Statements that write no spill file run: a sort that fits, a join
     * through the id. */
    EXPECT_JSON(run(db, "SELECT a FROM t ORDER BY b DESC LIMIT 1"), "{\"columns\":[\"a\"],\"rows\":[[99]]}");
    EXPECT_JSON(run(db, "SELECT s.a FROM t JOIN t AS s ON s.id = t.id WHERE t.a = 5"),
                "{\"columns\":[\"a\"],\"rows\":[[5]]}");
    /* A hash join of two small tables, and a sort of rows beyond the budget. */
    char* out = NULL;
    /* Joining on u.k = t.a is not a join through the id, so it goes the hash-join way and fails
       with Io. */
    EXPECT(vorlakdb_query(db, "SELECT t.a FROM t JOIN u ON u.k = t.a", &out), 1, want);
    EXPECT(vorlakdb_query(db, "SELECT a FROM t ORDER BY b", &out), 1, want);
    CHECK(out == NULL);
    /* An index build sorts there too, and is refused the same way. */
    char want_build[9000];
    /* The index build's message lacks the word "query" that the statement messages carry. */
    snprintf(want_build, sizeof want_build, "io error: spill directory %s %s", cases[i].dir, cases[i].why);
    EXPECT(vorlakdb_query(db, "CREATE INDEX ON t (b)", &out), 1, want_build);
    CHECK(out == NULL);

    /* Once the directory is fit, the same handle uses it. */
    if (i == 0) {
      /* The first case takes away the group and other bits; the second replaces the link with the
         real directory under the link's name. */
      CHECK(chmod(spill, 0700) == 0);
    } else {
      CHECK(unlink(link) == 0 && rename(target, link) == 0);
    }
    EXPECT_JSON(run(db, "SELECT t.a FROM t JOIN u ON u.k = t.a"), "{\"columns\":[\"a\"],\"rows\":[[1]]}");
    out = run(db, "SELECT a FROM t ORDER BY b");
    /* Text order of b: 'row 0', 'row 1', 'row 10', 'row 100', 'row 101', ... */
    const char* sorted = "{\"columns\":[\"a\"],\"rows\":[[0],[1],[10],[100],[101],";
    CHECK(out != NULL && strncmp(out, sorted, strlen(sorted)) == 0);
    vorlakdb_free_string(out);
    exec(db, "CREATE INDEX ON t (b)");
    EXPECT_JSON(run(db, "SELECT a FROM t WHERE b = 'row 7'"), "{\"columns\":[\"a\"],\"rows\":[[7]]}");
    EXPECT(vorlakdb_close(db), 0, NULL);
  }
}

/* Index builds sort in a set spill directory, those of a checkpoint and of
 * an open included: with a symbolic link there, a checkpoint with index
 * changes to write fails, the close that cannot write the index still
 * succeeds, and the reopen, which must build the index, fails until the
 * option is left out. Nothing is lost on the way. */
static void test_spill_directory_at_open(void) {
  char target[4300], link[4300], options[9000], path[4300];
  snprintf(target, sizeof target, "%s/open-spill-target", g_root);
  snprintf(link, sizeof link, "%s/open-spill-link", g_root);
  CHECK(mkdir(target, 0700) == 0 && symlink(target, link) == 0);
  snprintf(options, sizeof options, "{\"memory\":{\"spill_directory\":\"%s\"}}", link);
  snprintf(path, sizeof path, "%s", fresh_dir());
  char want[9000], want_checkpoint[9400];
  snprintf(want, sizeof want, "io error: spill directory %s is a symbolic link", link);
  /* The checkpoint's text wraps the spill-directory message in two layers of index-publication
     errors. */
  snprintf(want_checkpoint, sizeof want_checkpoint,
           "io error: background derived-index publication failed: io error: initializing derived-index "
           "publication: %s",
           want);

  /* Made and checkpointed without the option, the database opens with it. */
  Db* db = open_db(path, NULL);
  exec(db, "CREATE TABLE t (a int, b int)");
  exec(db, "CREATE INDEX ON t (a)");
  exec(db, "INSERT INTO t (a) VALUES (1), (2)");
  EXPECT(vorlakdb_checkpoint(db), 0, NULL);
  EXPECT(vorlakdb_close(db), 0, NULL);
  db = open_db(path, options);
  char* out = NULL;
  /* Building the new index on b sorts in the linked directory and fails. */
  EXPECT(vorlakdb_query(db, "CREATE INDEX ON t (b)", &out), 1, want);
  exec(db, "INSERT INTO t (a) VALUES (3)");
  /* The insert left an index change to write, so the checkpoint fails, and the next insert still
     commits. */
  EXPECT(vorlakdb_checkpoint(db), 1, want_checkpoint);
  exec(db, "INSERT INTO t (a) VALUES (4)");
  EXPECT(vorlakdb_close(db), 0, NULL);

  db = NULL;
  /* Reopening with the option must build the index and fails; the handle stays NULL. */
  EXPECT(vorlakdb_open(path, options, &db), 1, want);
  CHECK(db == NULL);
  db = open_db(path, NULL);
  /* Values 2, 3 and 4 are above 1: the rows inserted around the failed checkpoint survive. */
  EXPECT_JSON(run(db, "SELECT COUNT(*) FROM t WHERE a > 1"), "{\"columns\":[\"count(*)\"],\"rows\":[[3]]}");
  EXPECT_JSON(run(db, "SELECT a FROM t WHERE a = 4"), "{\"columns\":[\"a\"],\"rows\":[[4]]}");
  EXPECT(vorlakdb_close(db), 0, NULL);
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  /* TMPDIR when set and non-empty, else /tmp; mkdtemp replaces the XXXXXX with a unique name. */
  snprintf(g_root, sizeof g_root, "%s/vorlakdb_capi_XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(g_root) == NULL) {
    perror("mkdtemp");
    /* Status 2 tells a setup failure apart from failed checks (1). */
    return 2;
  }

  /* The tests share g_root and the directory counter and run in this fixed order. */
  test_frame();
  test_status_numbers();
  test_open();
  test_query();
  test_transactions();
  test_transaction_sql();
  test_argument_order();
  test_closed_database();
  test_value_forms();
  test_checkpoint();
  test_spill_directory();
  test_spill_directory_at_open();

  /* Depth-first and without following links, so the remaining symbolic link is removed itself and
     its target only through its own path. */
  nftw(g_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (g_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
