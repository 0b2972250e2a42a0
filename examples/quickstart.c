/*
 * vorlakdb quickstart: open a database, create a table, insert with
 * parameters, query, run a transaction that meets a conflict and retries,
 * scan a snapshot, checkpoint, and close, printing every JSON result.
 *
 *   quickstart [database directory]      (default: ./quickstart.vorlakdb)
 *
 * Build against a library installed with
 * "cmake --install <build dir> --prefix <prefix>", in a POSIX shell:
 *   export PKG_CONFIG_PATH=<prefix>/lib/pkgconfig
 *   libdir=$(pkg-config --variable=libdir vorlakdb)
 *   cc quickstart.c -o quickstart $(pkg-config --cflags --libs vorlakdb) -Wl,-rpath,"$libdir"
 *   ./quickstart
 * The -Wl,-rpath option records the library's directory in the program, so
 * that it finds libvorlakdb.so.0 when it runs; a program linked without it
 * runs as LD_LIBRARY_PATH=<prefix>/lib ./quickstart.
 */
#include <stdio.h>
#include <stdlib.h>

#include "vorlakdb.h"

/* Ends the program with the thread's last error when a call failed. */
static void check(int32_t status, const char* what) {
  if (status != VORLAKDB_STATUS_OK) {
    fprintf(stderr, "%s failed with status %d: %s\n", what, (int)status, vorlakdb_last_error());
    exit(1);
  }
}

/* Prints and frees one JSON result. */
static void show(const char* label, char* json) {
  printf("%-22s %s\n", label, json);
  vorlakdb_free_string(json);
}

/* Adds `amount` to the balance of account `id` in transaction `txn`. */
static int32_t deposit(VorlakDbTxn* txn, const char* id, int amount) {
  char* json = NULL;
  int32_t status = vorlakdb_txn_get(txn, "accounts", id, &json);
  if (status != VORLAKDB_STATUS_OK) return status;
  /* {"record":{"balance":N,"id":...,"owner":...}}: the balance comes first. */
  long balance = 0;
  if (sscanf(json, "{\"record\":{\"balance\":%ld", &balance) != 1) {
    fprintf(stderr, "unexpected record %s\n", json);
    exit(1);
  }
  vorlakdb_free_string(json);
  char patch[64];
  snprintf(patch, sizeof patch, "{\"balance\":%ld}", balance + amount);
  return vorlakdb_txn_update(txn, "accounts", id, patch);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quickstart.vorlakdb";
  char* json = NULL;
  printf("vorlakdb %s\n", vorlakdb_version());

  Db* db = NULL;
  check(vorlakdb_open(path, "{\"durability\":\"safe\"}", &db), "open");

  check(vorlakdb_query(db, "DROP TABLE IF EXISTS accounts", &json), "drop table");
  vorlakdb_free_string(json);
  check(vorlakdb_query(db, "CREATE TABLE accounts (owner text NOT NULL, balance int NOT NULL)", &json),
        "create table");
  show("create table:", json);

  check(vorlakdb_query_params(db, "INSERT INTO accounts (id, owner, balance) VALUES (?, ?, ?), (?, ?, ?)",
                              "[\"a1\", \"ada\", 100, \"a2\", \"brian\", 50]", &json),
        "insert");
  show("insert:", json);

  check(vorlakdb_query_params(db, "SELECT owner, balance FROM accounts WHERE balance >= %(min)s ORDER BY owner",
                              "{\"min\": 10}", &json),
        "select");
  show("select:", json);

  /* Two transactions change the same account; the second to commit meets a
   * conflict and is retried in a new transaction. */
  VorlakDbTxn* other = NULL;
  check(vorlakdb_txn_begin(db, &other), "begin");
  check(deposit(other, "a1", 5), "deposit");
  int attempt = 0;
  for (;;) {
    attempt++;
    VorlakDbTxn* txn = NULL;
    check(vorlakdb_txn_begin(db, &txn), "begin");
    check(deposit(txn, "a1", 20), "deposit");
    if (other != NULL) {
      uint64_t version = 0;
      check(vorlakdb_txn_commit(other, &version), "commit of the other transaction");
      printf("%-22s other transaction committed at version %llu\n", "conflict:", (unsigned long long)version);
      check(vorlakdb_txn_close(other), "close");
      other = NULL;
    }
    uint64_t version = 0;
    int32_t status = vorlakdb_txn_commit(txn, &version);
    check(vorlakdb_txn_close(txn), "close");
    if (status == VORLAKDB_STATUS_CONFLICT && attempt < 10) {
      printf("%-22s attempt %d: %s; retrying\n", "", attempt, vorlakdb_last_error());
      continue;
    }
    check(status, "commit");
    printf("%-22s attempt %d committed at version %llu\n", "", attempt, (unsigned long long)version);
    break;
  }

  /* A snapshot pins what is committed now; a later change does not show. */
  VorlakDbSnapshot* snapshot = NULL;
  check(vorlakdb_snapshot_open(db, &snapshot), "snapshot");
  check(vorlakdb_query(db, "UPDATE accounts SET balance = balance - 1", &json), "update");
  show("update:", json);
  check(vorlakdb_snapshot_scan(db, snapshot, "accounts", &json), "snapshot scan");
  show("snapshot scan:", json);
  check(vorlakdb_snapshot_get(db, snapshot, "accounts", "a1", &json), "snapshot get");
  show("snapshot get:", json);
  check(vorlakdb_snapshot_close(snapshot), "snapshot close");

  check(vorlakdb_query(db, "SELECT id, balance FROM accounts ORDER BY id", &json), "select");
  show("after update:", json);

  /* A checkpoint moves every commit from the log into the data files. */
  check(vorlakdb_checkpoint(db), "checkpoint");
  printf("checkpoint done\n");
  check(vorlakdb_close(db), "close");
  printf("closed %s\n", path);
  return 0;
}
