// One workload that touches every part of the engine, and the verifier of
// what a database directory holds after it, for crash and fault tests.
//
// `run_mixed_workload` creates a database and runs a fixed list of steps on
// it: SQL statements (CREATE TABLE, INSERT, UPDATE, DELETE), transactions of
// several writes (some dropped without a commit), values large enough for
// blob files, a secondary, a text and a vector index created on populated
// tables and kept current by later commits, explicit checkpoints, enough of
// them that run compaction and the automatic segment compaction become due
// (the policy's thresholds are low), an explicit compaction, schema changes
// (CREATE/DROP INDEX, ADD COLUMN with a DEFAULT, RENAME TABLE and COLUMN,
// DROP COLUMN, DROP TABLE), the close, and, last, a salvage of the closed
// database into the sibling directory `salvage_destination(dir)`. Every
// commit is made under Safe durability. The seed varies the values written,
// not the list of steps.
//
// The workload reports, one line each (the lines the verifier reads):
//   "W <seed> <salvage 0|1>"   first, before anything is written
//   "S <n> <name>"             before step n (counting from 1)
//   "N <n> <note>"             step n (the salvage) returned and its report
//                              names input it could not read (tolerating
//                              errors); the copy need then only be sound
//   "A <n>"                    once step n returned
//   "F <n> <kind> <message>"   step n threw an engine error (only with
//                              `tolerate_errors`; otherwise it propagates)
//   "R <n> <0|1>"              after an "F": the reopened database shows
//                              step n as not done (0) or done (1)
//   "Q <n> <why>"              tolerating errors: step n needs what a step
//                              left undone would have made, and the run
//                              ends before it (settled, not a failure)
//   "X <why>"                  the workload gave up (tolerating errors: the
//                              database could not be reopened or read, or
//                              held neither outcome of a failed step)
// A step is all or nothing: after a crash or a failure the database holds
// the state after some number of whole steps.
//
// `verify_mixed_workload` runs after the workload's process ended, cut or
// not, in a process with no handle on `dir`. It checks, adding GoogleTest
// failures:
//  - the integrity check of the directory as the workload left it reports
//    no error;
//  - the database opens; its tables, columns, indexes and records are
//    exactly those after every finished step and maybe the one that was
//    running (nothing partial, nothing from a dropped transaction);
//  - every secondary, text and vector index finds exactly the records the
//    content says; the database takes a new commit;
//  - after the close, the check reports no error and no warning;
//  - the salvage destination is absent, or a complete database that opens
//    with the content of the source and passes the check.
// Scratch directories of the check go to TMPDIR, as the check's do.
#ifndef VORLAKDB_TESTS_SUPPORT_WORKLOAD_H_
#define VORLAKDB_TESTS_SUPPORT_WORKLOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/options.h"

namespace vorlakdb::testing {

struct MixedWorkloadOptions {
  uint64_t seed = 1;
  // Report an engine Error of a step and go on (see above).
  bool tolerate_errors = false;
  // End with the salvage of the closed database.
  bool salvage = true;
};

// Runs the workload in `dir`, which must not exist (see the top of this
// file). Reports through `report`, which must not throw.
void run_mixed_workload(const std::string& dir, const MixedWorkloadOptions& options,
                        const std::function<void(std::string_view)>& report);

// Checks `dir` against the lines the workload reported (see the top).
void verify_mixed_workload(const std::string& dir, const std::vector<std::string>& lines);

// Where the workload salvages `dir` to: a sibling directory.
std::string salvage_destination(const std::string& dir);

// Removes `dir`, the salvage destination and everything else the workload
// leaves beside `dir` (the destination's lock and staging directories).
void remove_mixed_workload(const std::string& dir);

// The options the workload opens its database with (low compaction
// thresholds, a small blob threshold, Safe durability).
db::DbOptions mixed_workload_db_options();

// The number of steps of the workload.
size_t mixed_workload_steps(const MixedWorkloadOptions& options);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_WORKLOAD_H_
