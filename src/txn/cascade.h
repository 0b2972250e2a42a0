// ON DELETE CASCADE expansion: the first step of commit preparation, on the
// committing thread and before the commit lock. Starting from the
// transaction's own staged deletes, it stages a delete in the same
// transaction for every row that a foreign key with ON DELETE CASCADE
// reaches, breadth first, so that the commit carries the whole cascade as
// ordinary deletes. Rows are matched by value equality against the child
// table as the transaction sees it (its snapshot plus its staged writes);
// no index is consulted. Foreign keys with ON DELETE RESTRICT play no part:
// the commit road checks every foreign key again under the commit lock.
//
// Limits: a row reached 64 or more cascade steps from the nearest seed
// fails with SchemaViolation "ON DELETE CASCADE exceeded maximum depth 64"
// when it is taken from the queue; more than 100,000 visited rows (the
// seeds included) fail with MemoryLimit "ON DELETE CASCADE exceeds 100000
// rows". Errors of the transaction's reads and staging end the expansion.
//
// Each child table is read once per expansion (as the transaction sees it
// at that moment) and its rows are matched by key; a transaction without
// staged deletes returns at once. The state read lock is held only to copy
// the catalog's table list.
#ifndef VORLAKDB_TXN_CASCADE_H_
#define VORLAKDB_TXN_CASCADE_H_

#include "txn/txn.h"

namespace vorlakdb::db {

void expand_cascades(Txn& txn);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_CASCADE_H_
