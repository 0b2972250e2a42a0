// Test hooks of adding a column (txn/add_column.cpp, txn/backfill.cpp).
//
// `Db::add_column`, `Db::apply_add_column_intent`, `Db::backfill_column` and
// `Db::ids_needing_fill_in` are declared with the handle in db/shared.h.
// The hook below lets a test act at named steps of an added column's
// application: write concurrently, make a batch conflict, or kill the
// process. It is empty by default; setting or clearing it is not
// synchronised with a running schema change, so a test sets it before the
// change starts and clears it after the change has returned.
#ifndef VORLAKDB_TXN_ADD_COLUMN_H_
#define VORLAKDB_TXN_ADD_COLUMN_H_

#include <cstdint>
#include <functional>
#include <string_view>

namespace vorlakdb::db::add_column_hooks {

enum class Step : uint8_t {
  // The column is published nullable; no record is filled yet.
  AfterFirstPublication,
  // A backfill batch is staged and about to commit (once per attempt).
  BeforeBatchCommit,
  // One backfill pass (the first, or one of a NOT NULL check) has ended.
  AfterBackfill,
  // The NOT NULL check found nothing; the commit lock is held and the
  // NOT NULL catalog is about to be published. A hook here must not commit.
  BeforeNotNullPublication,
};

// Called with the step and the table's name.
using StepHook = std::function<void(Step step, std::string_view table)>;

void set_step_hook(StepHook hook);
// Runs the hook when one is set.
void at_step(Step step, std::string_view table);

}  // namespace vorlakdb::db::add_column_hooks

#endif  // VORLAKDB_TXN_ADD_COLUMN_H_
