// The writing half of salvage: a fresh database built, through the engine's
// ordinary transaction path, from the newest entry of every row that the
// scan of a damaged source found.
//
// `build_salvaged_copy` creates the database at the staging path with the
// default options (but for Fast durability: the commits are not synced one
// by one, the checkpoint at the end makes them durable), creates the
// schema's tables without their foreign keys, re-inserts every put under
// its own record id (identity values as stored) in transactions of at most
// 1000 successful inserts, puts the foreign keys back, waits for vector
// indexing, checkpoints, raises the identity sequences to the source's
// marks and closes the copy.
//
// What cannot be carried is skipped with a note instead of ending the
// salvage, and counted in `skipped`:
//   "<table>/<id>: undecodable payload (<error>)"   the payload, or a blob
//                                                   file of the source it
//                                                   names, is damaged
//   "<table>/<id>: not re-inserted (<error>)"       the copy's table refuses
//                                                   the record, its unique
//                                                   value repeats one
//                                                   already carried over,
//                                                   or its index-delta
//                                                   estimate alone exceeds
//                                                   the pool
//   "<table>/<id>: not re-inserted (orphan <column> -> <table>.<column>)"
//                                                   its parent row did not
//                                                   make it into the copy
// A batch whose commit meets a duplicate unique value, or is refused for
// its index-delta estimate, is committed again row by row, one transaction
// per row, and the rows refused then are skipped. Child rows without a
// parent are deleted from the copy before the foreign keys are put back
// (the copy has none yet, so nothing cascades), again until none is left,
// since a deleted row can leave children of its own behind; the foreign
// keys themselves are kept.
//
// A batch is committed early when its staging fills the transaction memory,
// and when the next row would take its index-delta estimate past the pool
// (the commit refuses a transaction whose estimate exceeds it, and a
// text-indexed document weighs many times its size). Rows are weighed with
// the commit's own estimate of a new record, on the payload as the source
// stored it. A row too heavy for the pool on its own is refused by its own
// commit and skipped. Re-insertion notes come in key order (table, then
// id); orphan notes after them.
//
// Every other failure ends the build with its error: the creation, a table,
// a commit, the foreign keys, the vector indexing wait, the checkpoint, the
// identity restoration. The copy is then closed when it was opened; the
// staging directory stays for the caller to remove. The report fields filled
// here are `tables`, `recovered_records`, `deleted_records`, `skipped` and
// the re-insertion notes; a row of the map is counted in exactly one of the
// three counters.
#ifndef VORLAKDB_CHECK_SALVAGE_COPY_H_
#define VORLAKDB_CHECK_SALVAGE_COPY_H_

#include <string>

#include "check/salvage_types.h"
#include "db/options.h"
#include "schema/schema.h"

namespace vorlakdb::repair {

// Builds the copy at `staging_path` (see the top of this file) from
// `entries`, which it consumes, reading large values back from the blob
// files of `source_path`. `schema` is the source's catalog, with its
// foreign keys; `marks` the identity marks gathered from the source.
// `memory` are the copy's memory options (salvage gives the defaults).
void build_salvaged_copy(const std::string& staging_path, const std::string& source_path,
                         const schema::Catalog& schema, NewestEntryMap entries,
                         const IdentityMarks& marks, SalvageReport& report,
                         const db::MemoryOptions& memory = {});

}  // namespace vorlakdb::repair

#endif  // VORLAKDB_CHECK_SALVAGE_COPY_H_
