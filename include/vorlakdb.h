/*
 * vorlakdb: an embedded database engine. This is its C interface.
 *
 * A program includes this header and links libvorlakdb (pkg-config
 * "vorlakdb", or CMake's find_package(vorlakdb) and the target
 * vorlakdb::vorlakdb). Every call runs on the calling thread; the library
 * starts background threads of its own only for an open database.
 *
 * Status numbers. Every function but vorlakdb_version, vorlakdb_last_error
 * and vorlakdb_free_string returns a status: VORLAKDB_STATUS_OK (0) on
 * success, one of the numbers 1 to 18 below for an error of that kind, or
 * VORLAKDB_STATUS_PANIC (100) when the library caught an internal fault
 * (its last error then reads "internal panic in vorlakdb (please report)").
 * On a non-zero status no out argument has been written.
 *
 * Last error. Each thread has its own last-error text: the empty string
 * until a call on that thread fails, then the text of that thread's latest
 * failure (for example "invalid argument: null pointer"). A successful call
 * leaves it as it was. vorlakdb_last_error never returns NULL; the pointer
 * stays valid until the next failing call on the same thread and must not
 * be freed.
 *
 * Strings. Every const char* argument is NUL-terminated UTF-8 and is only
 * borrowed for the call. Every char** out argument receives, on success, a
 * new NUL-terminated JSON text that the caller owns and must release with
 * vorlakdb_free_string. vorlakdb_open and the calls that hand back JSON
 * text look at their out argument only after the work was done: a NULL
 * there still runs the call (an INSERT is committed, a write inside a
 * transaction stays staged, a new database is created and closed again)
 * and then fails with "null output pointer". vorlakdb_txn_begin,
 * vorlakdb_txn_delete and vorlakdb_snapshot_open refuse a NULL out argument
 * the same way before doing anything; vorlakdb_txn_commit refuses it with
 * "null pointer" (see there).
 *
 * JSON. Everything structured crosses as JSON text. Objects always come out
 * with their keys in byte order, and as compact text. Values:
 *   null, true/false, text as a JSON string;
 *   int64 as a JSON integer when |v| <= 9007199254740991, otherwise
 *     {"$t":"int64","v":"<decimal>"};
 *   float64 as a JSON number that always has a '.' or an exponent (3.0),
 *     NaN and infinities as {"$t":"float64","repr":"NaN"|"inf"|"-inf"}
 *     (a float64 column stores the infinities but refuses NaN with
 *     VORLAKDB_STATUS_SCHEMA_VIOLATION, "column '<c>' does not accept NaN
 *     ...", so NaN comes out only of SUM or AVG, over inf and -inf);
 *   blob      {"$t":"blob","hex":"0aff"}
 *   timestamp {"$t":"timestamp","iso":"2024-05-01 10:00:00Z","us":<micros>}
 *   date      {"$t":"date","days":<days since 1970-01-01>,"iso":"YYYY-MM-DD"}
 *   time      {"$t":"time","iso":"HH:MM:SS[.ffffff]","us":<micros>}
 *   vector    {"$t":"vector","v":[...]}
 *   json      {"$t":"json","v":<tree>} (or "text" when the tree holds an
 *             integer beyond +-9007199254740991).
 * On input an array, or an object without "$t", is a json value. A record
 * field must have exactly its column's type: 1 is an int64 and does not fit
 * a float64 column (1.0 does).
 *
 * Query results ("result JSON" below):
 *   {"columns":[...],"rows":[[...],...]}           SELECT, EXPLAIN, RETURNING
 *   {"inserted":[id,...]}                          INSERT
 *   {"identity":{"column":c,"values":[...]},"inserted":[...],"lastrowid":v}
 *                       INSERT, identity column; lastrowid is the identity
 *                       value of the first row inserted, not of the last
 *   {"affected":n}                                 UPDATE, DELETE
 *   {"ok":true}                                    CREATE, DROP
 * SQL parameters are a JSON array (for ? placeholders), an object (for
 * %(name)s placeholders) or null (none). Each parameter is read as a value
 * above; INSERT and UPDATE ... SET then convert it to its column's type,
 * reading a text only for text, timestamp, date, time and json columns
 * (README.md lists the conversions). So a blob parameter must be
 * {"$t":"blob","hex":"0aff"}, and a vector parameter a JSON array of
 * numbers, [1,2,3], or {"$t":"vector","v":[1,2,3]}: the text "[1,2,3]",
 * which a vector literal takes, fails as a parameter with
 * VORLAKDB_STATUS_SQL.
 *
 * Handles and threads.
 *   Db: one open database. Any number of threads may use one
 *     handle at once, except vorlakdb_close, which must not run while
 *     another call uses it.
 *   VorlakDbTxn: one optimistic transaction. Calls on one handle are
 *     serialised; a conflict shows at commit as VORLAKDB_STATUS_CONFLICT,
 *     after which a new transaction must be begun. Commit and rollback end
 *     the transaction but do not free the handle: vorlakdb_txn_close does.
 *   VorlakDbSnapshot: a read view pinned at one commit; immutable, usable
 *     by several threads at once, released by vorlakdb_snapshot_close.
 * Transaction and snapshot handles stay valid memory after vorlakdb_close
 * of their database; once it is closed, every read, write and commit of a
 * transaction fails with "invalid argument: database is closed".
 */
#ifndef VORLAKDB_H_
#define VORLAKDB_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORLAKDB_EXPORT __attribute__((visibility("default")))
#else
#define VORLAKDB_EXPORT
#endif

/* Status numbers: an error kind's number is its position in this list. */
#define VORLAKDB_STATUS_OK 0
#define VORLAKDB_STATUS_IO 1
#define VORLAKDB_STATUS_CORRUPT 2
#define VORLAKDB_STATUS_TABLE_EXISTS 3
#define VORLAKDB_STATUS_TABLE_NOT_FOUND 4
#define VORLAKDB_STATUS_RECORD_NOT_FOUND 5
#define VORLAKDB_STATUS_DUPLICATE_ID 6
#define VORLAKDB_STATUS_SCHEMA_VIOLATION 7
/* Also every misuse of the interface: NULL pointers, bad JSON text. */
#define VORLAKDB_STATUS_INVALID_ARGUMENT 8
/* A commit met a concurrent change: begin a new transaction and retry. */
#define VORLAKDB_STATUS_CONFLICT 9
#define VORLAKDB_STATUS_DATABASE_LOCKED 10
#define VORLAKDB_STATUS_UNIQUE_VIOLATION 11
#define VORLAKDB_STATUS_SQL 12
#define VORLAKDB_STATUS_READ_ONLY 13
#define VORLAKDB_STATUS_COLUMN_NOT_FOUND 14
#define VORLAKDB_STATUS_INDEX_NOT_FOUND 15
#define VORLAKDB_STATUS_MEMORY_LIMIT 16
/* The commit may or may not be durable; writes stay refused until reopen. */
#define VORLAKDB_STATUS_COMMIT_UNKNOWN 17
#define VORLAKDB_STATUS_QUERY_INTERRUPTED 18
#define VORLAKDB_STATUS_PANIC 100

/* Opaque handles. */
typedef struct Db Db;
typedef struct VorlakDbTxn VorlakDbTxn;
typedef struct VorlakDbSnapshot VorlakDbSnapshot;

/* ---- Frame ---- */

/* "0.0.1": static text, never to be freed. */
VORLAKDB_EXPORT const char* vorlakdb_version(void);
/* The calling thread's last error (see the top of this file). */
VORLAKDB_EXPORT const char* vorlakdb_last_error(void);
/* Releases a string that a char** out argument received. NULL is ignored. */
VORLAKDB_EXPORT void vorlakdb_free_string(char* s);

/* ---- Database and SQL ---- */

/*
 * Opens the database directory at `path`, creating it when it holds no
 * database and the open is writable (the creation leaves the empty lock
 * file ".<name>.vorlakdb-create-lock" beside the directory, where it may
 * stay). `options_json` may be NULL, empty or white space (the defaults) or
 * an object such as
 *   {"durability":"safe"|"balanced"|"fast","read_only":false,
 *    "full_fsync":false,"memory":{"query_working_bytes":16777216,...}}
 * Safe durability (the default) syncs every commit before it returns;
 * balanced syncs at most every 25 ms; fast leaves syncing to close.
 *
 * Only the four keys above are read, and what the open does not understand
 * it ignores; pass JSON booleans and strings. read_only and full_fsync are
 * true only for the JSON literal true: any other value ("yes", 1) means
 * false, so {"read_only":"yes"} opens the database writable. A durability
 * that is not a string means "safe"; a string other than the three names
 * fails with "unknown durability '<value>'". Options that are not a JSON
 * object, and unknown keys at the top level and inside "memory", are
 * ignored.
 *
 * The "memory" object, every member optional (sizes in bytes):
 *   total_memory_bytes          402653184 (384 MiB)  the bound of the pools
 *   query_pool_bytes             67108864 (64 MiB)   all running queries
 *   query_working_bytes          16777216 (16 MiB)   one query's share
 *   query_admission_timeout_ms       5000            wait for that share
 *   index_delta_pool_bytes      134217728 (128 MiB)  in-memory index changes,
 *                                                    one transaction's writes
 *   maintenance_pool_bytes      134217728 (128 MiB)  checkpoints, compaction,
 *                                                    index builds
 *   reserved_memory_bytes         8388608 (8 MiB)    kept back from the pools
 *   scan_batch_rows                   512            rows per read batch
 *   spill_directory             null                 where query spill files
 *                                                    go (a string; null means
 *                                                    $TMPDIR/vorlakdb-query-spill)
 * Each number must be a JSON integer from 0 to 2^64-1 without a fraction or
 * an exponent, else the open fails with VORLAKDB_STATUS_INVALID_ARGUMENT
 * and "memory.<key> must be an integer" ("query_admission_timeout_ms must
 * be an unsigned integer" for that key); spill_directory is a string or
 * null, else "memory.spill_directory must be a string or null". A "memory"
 * that is not an object, null included, fails with "memory options must be
 * an object".
 *
 * Each SQL statement outside a transaction, search and snapshot scan takes
 * query_working_bytes from the query pool while it runs, waiting at most
 * query_admission_timeout_ms when the pool is taken
 * (VORLAKDB_STATUS_MEMORY_LIMIT after that); its sorts, joins and groupings
 * stay within that share. The rules, checked at open
 * (VORLAKDB_STATUS_INVALID_ARGUMENT otherwise): total_memory_bytes, the
 * three pools, query_working_bytes and scan_batch_rows are positive;
 * query_working_bytes <= query_pool_bytes; index_delta_pool_bytes <=
 * maintenance_pool_bytes; and
 * query_pool_bytes + index_delta_pool_bytes + maintenance_pool_bytes +
 * reserved_memory_bytes <= total_memory_bytes (the defaults: 328 MiB of
 * 384). Raising a pool may therefore need a larger total_memory_bytes.
 *
 * The spill directory is looked at only where files are about to be written
 * there. A statement looks at it when it is about to write spill files: a
 * sort or grouping once its rows outgrow query_working_bytes, and every hash
 * join as it starts, whatever its size (a join runs as a hash join when the
 * joined table's ON column is neither id nor indexed, and always for RIGHT
 * JOIN). Index builds sort there too when it is set, however few rows they
 * sort: CREATE INDEX, vorlakdb_create_text_index, the index runs of
 * checkpoints, compaction and close, and a writable open that builds an
 * index from the stored rows. Such an open of an existing database builds
 * each index whose files on disk were not written for the database it opens:
 * the index of ids is written by a checkpoint that stores changed rows, by
 * compaction and by such an open, and goes stale when a table is created or
 * dropped; secondary and text indexes must be written at the last commit, by
 * a checkpoint, a close or such an open. So the open after one that built
 * an index finds it, and CREATE TABLE followed by a checkpoint with no rows
 * to store leaves the index of ids to the next open only. A read-only open
 * builds no index file and opens whatever the spill directory is. Wherever
 * the directory is looked at, a missing one is created; an existing one must
 * be a real directory owned by the user running the process that group and
 * others cannot write into. Else a statement that needs spill files fails
 * with VORLAKDB_STATUS_IO and "io error: query spill directory <dir> is a
 * symbolic link" (or "belongs to another user", or "is writable by group or
 * others"), while statements that write no spill file go on working; an
 * index build fails with VORLAKDB_STATUS_IO and "io error: spill directory
 * <dir> is a symbolic link" (and so on), and so does a writable open that
 * builds one, until spill_directory names a usable directory or is left out.
 * A checkpoint with index changes to write fails with VORLAKDB_STATUS_IO and
 * a text that ends with that message ("io error: background derived-index
 * publication failed: io error: initializing derived-index publication: io
 * error: spill directory <dir> is a symbolic link"); a close that cannot
 * write an index there returns 0 and leaves the index to the next open.
 *
 * A read-only open of a path that holds no database (a missing or empty
 * directory) creates nothing and fails with VORLAKDB_STATUS_INVALID_ARGUMENT
 * and "not a vorlakdb database: <path>".
 *
 * A read-only open repairs nothing and reports nothing: where a segment
 * file is damaged (which fails a writable open with
 * VORLAKDB_STATUS_CORRUPT, "segment <file> failed validation"), it reads
 * the segment up to its first damaged entry and leaves every row stored
 * from there on out of all reads, scans, lookups by id and index lookups,
 * without an error. Run vorlakdb_check first to inspect a database that
 * may be damaged.
 *
 * On success *out receives the handle, to be closed with vorlakdb_close.
 */
VORLAKDB_EXPORT int32_t vorlakdb_open(const char* path, const char* options_json, Db** out);
/* Closes the database (syncing its log) and frees the handle. NULL: 0.
 * VORLAKDB_STATUS_PANIC when the close sequence met an internal fault; the
 * handle is freed all the same. */
VORLAKDB_EXPORT int32_t vorlakdb_close(Db* db);
/* Runs one SQL statement as its own transaction; *out: result JSON.
 * An UPDATE or DELETE whose commit meets a concurrent change runs again as
 * a new transaction, for up to three seconds, then fails with the last
 * conflict (VORLAKDB_STATUS_CONFLICT). INSERT ... ON CONFLICT DO NOTHING
 * does the same, also when another commit took one of its ids or unique
 * keys first, and past three seconds fails with the last of those errors,
 * its status and text (VORLAKDB_STATUS_CONFLICT, such as "conflict, retry
 * transaction: schema for t changed during INSERT IGNORE",
 * VORLAKDB_STATUS_DUPLICATE_ID or VORLAKDB_STATUS_UNIQUE_VIOLATION). A
 * plain INSERT is not run again: a change of its table's schema while it
 * prepared fails it at once with VORLAKDB_STATUS_CONFLICT, and its id
 * stored first by another commit fails it at once too: with
 * VORLAKDB_STATUS_DUPLICATE_ID when that commit came before the statement's
 * snapshot, with VORLAKDB_STATUS_CONFLICT ("t/<id> changed after this
 * transaction began") when it came after. */
VORLAKDB_EXPORT int32_t vorlakdb_query(Db* db, const char* sql, char** out);
/* The same with parameters: params_json is "[...]", "{...}" or "null". */
VORLAKDB_EXPORT int32_t vorlakdb_query_params(Db* db, const char* sql, const char* params_json,
                                              char** out);

/* Runs a full checkpoint and waits for it: every commit made before the
 * call is then in the database's data files, and the log files it no longer
 * needs are removed. Other threads may use the handle meanwhile; their
 * commits wait only while the in-memory changes are frozen. Read-only
 * database: VORLAKDB_STATUS_READ_ONLY. */
VORLAKDB_EXPORT int32_t vorlakdb_checkpoint(Db* db);
/* Compacts the database and waits for it: its data files are rewritten to
 * hold only what the newest state and the open snapshots can still read,
 * and files and blobs nothing refers to any more are removed. Each text
 * and vector index is rebuilt as one file, which a search reads faster than
 * the runs checkpoints leave after many writes (README.md gives figures).
 * Commits wait while it runs; reads go on. Read-only database:
 * VORLAKDB_STATUS_READ_ONLY. A database whose writes were stopped by an
 * earlier uncertain write reports VORLAKDB_STATUS_COMMIT_UNKNOWN until it
 * is reopened. */
VORLAKDB_EXPORT int32_t vorlakdb_compact(Db* db);

/* ---- Transactions ---- */

/* Begins a transaction reading at the newest commit; *out: its handle. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_begin(Db* db, VorlakDbTxn** out);
/* One SQL statement inside the transaction, with parameters as for
 * vorlakdb_query_params; *out: the result JSON, as there. Its writes are
 * staged in the transaction and its reads see what the transaction staged
 * so far over the transaction's snapshot. Accepted: SELECT over one table
 * without joins, grouping or aggregates; INSERT without ON CONFLICT DO
 * NOTHING; UPDATE; DELETE. EXPLAIN and schema statements are refused with
 * VORLAKDB_STATUS_SQL. A SELECT, UPDATE or DELETE here reads every row of
 * its table as the transaction sees it, whatever its WHERE or LIMIT (no
 * lookup by id or through an index), so its cost grows with the table:
 * SELECT ... WHERE id = ? on 100,000 rows took 9.1 ms, where
 * vorlakdb_txn_get of that record took 1.3 microseconds (README.md). For
 * one record use vorlakdb_txn_get, vorlakdb_txn_update and
 * vorlakdb_txn_delete, or vorlakdb_query_params outside the transaction;
 * an INSERT reads no rows. A statement that fails is undone and the
 * transaction stays open; ids and identity values it drew stay used. The
 * records an UPDATE or DELETE collects before it stages its changes are
 * bounded by memory.query_working_bytes (VORLAKDB_STATUS_MEMORY_LIMIT
 * beyond); a SELECT's rows are its result and are not. Nothing is written
 * to spill files here. The out pointer is checked after the statement ran:
 * with a NULL out, a write stays staged. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_query_params(VorlakDbTxn* txn, const char* sql,
                                                  const char* params_json, char** out);
/* Stages a new record given as a JSON object (an "id" member chooses its
 * id). *out: {"id":id,"record":{...the record with its defaults...}}. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_insert(VorlakDbTxn* txn, const char* table, const char* record_json,
                                            char** out);
/* The record as the transaction sees it. *out: {"record":{...}|null}. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_get(VorlakDbTxn* txn, const char* table, const char* id, char** out);
/* Stages a change of the fields named in the JSON object patch_json. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_update(VorlakDbTxn* txn, const char* table, const char* id,
                                            const char* patch_json);
/* Stages a delete; *out: 1 when the record existed, 0 when it did not. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_delete(VorlakDbTxn* txn, const char* table, const char* id,
                                            uint8_t* out);
/* Commits; *out: the commit version. A commit that gets past its argument
 * checks ends the transaction whether it succeeds or fails (a conflict
 * included): a retry needs a new transaction. A NULL out (or txn) fails
 * with "invalid argument: null pointer" before that: the transaction stays
 * open, its staged writes kept. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_commit(VorlakDbTxn* txn, uint64_t* out);
/* Discards the staged changes; 0 also when the transaction had ended. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_rollback(VorlakDbTxn* txn);
/* Frees the handle, discarding an open transaction. NULL: 0. */
VORLAKDB_EXPORT int32_t vorlakdb_txn_close(VorlakDbTxn* txn);

/* ---- Snapshots ---- */

/* Pins the newest commit; *out: the handle. */
VORLAKDB_EXPORT int32_t vorlakdb_snapshot_open(Db* db, VorlakDbSnapshot** out);
/* Unpins and frees. NULL: 0. */
VORLAKDB_EXPORT int32_t vorlakdb_snapshot_close(VorlakDbSnapshot* snapshot);
/* A record at the snapshot; `db` must be the handle it was taken from.
 * *out: {"record":{...}|null}. */
VORLAKDB_EXPORT int32_t vorlakdb_snapshot_get(Db* db, VorlakDbSnapshot* snapshot, const char* table,
                                              const char* id, char** out);
/* Every record of the table at the snapshot, by id. *out: {"rows":[...]}. */
VORLAKDB_EXPORT int32_t vorlakdb_snapshot_scan(Db* db, VorlakDbSnapshot* snapshot,
                                               const char* table, char** out);

/* ---- Full-text search ---- */

/* Adds a full-text index to a text column of an existing table and builds
 * it from the stored records; later commits keep it current. params_json:
 *   {"table":"docs","column":"body"}
 * Commits, schema changes and searches wait while it builds. Nothing drops
 * a text or vector index by itself (DROP INDEX ON docs (body) fails with
 * VORLAKDB_STATUS_INDEX_NOT_FOUND): it goes with its column (ALTER TABLE
 * ... DROP COLUMN) or its table. */
VORLAKDB_EXPORT int32_t vorlakdb_create_text_index(Db* db, const char* params_json);
/* Ranks the records of a text index by BM25 against a query text:
 *   {"table":"docs","column":"body","query":"quick fox","top_k":10,
 *    "filter":{"lang":"en"}}
 * top_k defaults to 10 (any value that is not a non-negative integer counts
 * as 10) and is bounded by memory.query_working_bytes / 64; the optional
 * filter keeps records whose columns equal the given values ("id" compares
 * the record id). Words are the runs of letters and digits of 2 to 64
 * bytes, lower-cased. *out: {"hits":[{"id":..,"record":{..},"score":x}]},
 * best first, ties by id; a score that is not finite is null. */
VORLAKDB_EXPORT int32_t vorlakdb_search_text(Db* db, const char* params_json, char** out);

/* ---- Integrity check ---- */

/* Checks the database directory at `path` without opening it for writing
 * and without changing any byte of it (only a missing LOCK file is
 * created). Runs on the calling thread, beside read-only opens; a database
 * open for writing gives VORLAKDB_STATUS_DATABASE_LOCKED at once. Damage is
 * reported in the result with status 0:
 *   {"errors":[...],"ok":true|false,"used_manifest_prev":false,
 *    "warnings":[...]}
 * "ok" is true exactly when "errors" is empty; warnings name conditions
 * that the next open handles or that a rebuild of the derived indexes
 * cures. A non-zero status means the check could not run to its end. */
VORLAKDB_EXPORT int32_t vorlakdb_check(const char* path, char** out);

/* ---- Salvage ---- */

/* Copies every readable record of a damaged database directory into a new
 * database at `destination_path`, which must not exist. The source is only
 * read (a missing LOCK file is created); a database open for writing gives
 * VORLAKDB_STATUS_DATABASE_LOCKED. The copy is built beside the destination
 * under a temporary name, with its indexes, constraints and identity
 * sequences rebuilt, and appears by one rename when complete; a failure
 * leaves no partial destination. The newest readable version of each row is
 * kept, with its id; damage passed over is counted and named in the notes:
 *   {"deleted_records":0,"notes":[...],"recovered_records":120,
 *    "segments_scanned":2,"skipped":1,"tables":["a","b"],
 *    "wal_files_scanned":1}
 * Rows whose newest version is a deletion are not copied; "skipped" counts
 * rows that could not be carried over (an undecodable payload, a value that
 * breaks a unique or foreign key). Beside the destination the lock file
 * "<name>.vorlakdb-destination-lock" stays behind, and so does the creation
 * lock ".<name>.<ULID>.partial.vorlakdb-create-lock" of the temporary
 * copy (one per salvage). */
VORLAKDB_EXPORT int32_t vorlakdb_repair(const char* source_path, const char* destination_path,
                                        char** out);

/* ---- Vector and hybrid search ---- */

/* Adds a vector index (HNSW) to a vector column of an existing table and
 * builds it from the stored records; later commits keep it current.
 *   {"table":"docs","column":"emb","metric":"cosine","m":16,
 *    "ef_construction":200,"quantized":false,"mode":"sync"}
 * Only table and column are required. metric is "cosine" (the default),
 * "dot" or "l2", and sets the distance that search reports, smaller being
 * nearer:
 *   cosine  1 - cos(q, v), that is 1 - q.v / (|q| |v|): 0 for the same
 *           direction up to float rounding (README.md gives measured
 *           bounds), 2 for the opposite; the denominator is at least
 *           1.1920929e-7, so a zero vector is at 1 from all, and vectors
 *           whose lengths multiply to less than that are farther apart
 *           than their angle
 *   dot     1 - q.v (for unit vectors the same as cosine)
 *   l2      the Euclidean distance sqrt(sum (q_i - v_i)^2)
 * With "quantized" the stored side is held as int8 codes, so distances are
 * close to, not exactly, these.
 * mode "sync" indexes each vector as its commit applies, "async" hands it
 * to a background worker (deletions always apply at once). m must lie in
 * 1..256; m and ef_construction that are not non-negative integers take
 * their defaults, and so does quantized (int8 storage) when not a bool.
 * Commits, schema changes and searches wait while it builds. It is dropped
 * only with its column or table, as a text index is. */
VORLAKDB_EXPORT int32_t vorlakdb_create_vector_index(Db* db, const char* params_json);
/* The stored records whose vector lies nearest to a query vector:
 *   {"table":"docs","column":"emb","vector":[0.1,0.2,0.3],"top_k":10,
 *    "ef_search":64,"filter":{"lang":"en"}}
 * top_k defaults to 10 and ef_search to max(2 * top_k, 64) (values that are
 * not non-negative integers count as absent); top_k is bounded by
 * memory.query_working_bytes / 128. A column that declares a dimension
 * takes only query vectors of that length. The distance is the one of the
 * index's metric (see vorlakdb_create_vector_index). The optional filter
 * keeps records whose columns equal the given values ("id" compares the
 * record id); the search widens until it finds top_k qualifying records or
 * has seen every vector.
 * *out: {"hits":[{"distance":x,"id":..,"record":{..}}]}, nearest first,
 * ties by id; a distance that is not finite is null. */
VORLAKDB_EXPORT int32_t vorlakdb_search_vector(Db* db, const char* params_json, char** out);
/* A text query, a vector query or both against one table, fused by
 * reciprocal rank (each list adds 1 / (rank + 61), rank from 0):
 *   {"table":"docs","text":{"column":"body","query":"quick fox"},
 *    "vector":{"column":"emb","vector":[0.1,0.2,0.3]},"top_k":10,
 *    "ef_search":64,"filter":{"lang":"en"}}
 * Both sides apply the filter. *out: {"hits":[{"id":..,"record":{..},
 * "score":x}]}, best first, ties by id. */
VORLAKDB_EXPORT int32_t vorlakdb_search_hybrid(Db* db, const char* params_json, char** out);

#ifdef __cplusplus
}
#endif

#endif /* VORLAKDB_H_ */
