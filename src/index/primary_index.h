// The primary index: for every record (table, id) of every table, the
// versions the record has had, across four layers of storage:
//
//   paged layers   the paged base file ("primary.pidx", level 255) first when
//                  there is one, then the primary runs; they hold Segment and
//                  Tombstone versions written by checkpoints, rebuilds and
//                  compactions
//   frozen delta   the delta map a background checkpoint is writing, if any
//   live delta     everything committed since
//
// Point reads (`newest_at_or_before`) visit the layers in list order, then the
// frozen delta, then the live delta, and keep the newest version at or below
// the limit; among equal versions the first one found wins. Tombstones are
// returned as such: the caller treats them as absent records, and also drops
// versions at or below its table's epoch.
//
// Table scans merge the same sources: one `PrimaryTableCursor` per paged
// layer in list order, then the frozen delta, then the live delta; the
// smallest id first; each record's versions gathered from every source,
// sorted by commit version and reduced to one entry per version (the source
// visited first keeps its entry). `PrimaryTableScan` implements that rule
// once, for `visit_table` and for every other scan built on the index.
//
// Thread safety: `PrimaryIdx` holds no lock. Its owner keeps it behind the
// state reader-writer lock: reads run under the read lock, changes to the
// layers, the live delta and the frozen delta under the write lock. Paged
// files and a frozen delta are immutable while shared, so background work may
// read them without the lock. A scan belongs to one thread; the index and its
// live delta must not change while a scan over them is open.
//
// Errors: damage throws Corrupt ("primary index: ..." for keys and entries,
// "paged index: ..." for pages); an interrupted scan throws QueryInterrupted.
// Nothing is retried or skipped.
#ifndef VORLAKDB_INDEX_PRIMARY_INDEX_H_
#define VORLAKDB_INDEX_PRIMARY_INDEX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/primary_delta.h"
#include "index/primary_entry.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "util/query_control.h"

namespace vorlakdb::db {

// Level of the paged base file: never picked by level compaction.
inline constexpr uint8_t kBaseLevel = 255;

// One paged file of the primary index and what "primary.runs" records of it.
struct PrimaryLayer {
  run_manifest::PrimaryRunMeta meta;
  std::shared_ptr<const paged::PagedIndex> index;
};

// The primary index of all tables. Movable, not copyable.
class PrimaryIdx {
 public:
  // An index with no layers, an empty live delta, generation 0 and no frozen
  // delta (a new database).
  static PrimaryIdx empty();

  // An index whose only layer is `index`, the base file `file` of `bytes`
  // bytes, with level 255 and the given generation, which also becomes the
  // index's generation.
  static PrimaryIdx paged_named(std::shared_ptr<const paged::PagedIndex> index, std::string file,
                                uint64_t bytes, uint64_t generation);

  PrimaryIdx() = default;
  PrimaryIdx(const PrimaryIdx&) = delete;
  PrimaryIdx& operator=(const PrimaryIdx&) = delete;
  PrimaryIdx(PrimaryIdx&&) noexcept = default;
  PrimaryIdx& operator=(PrimaryIdx&&) noexcept = default;

  // The paged files in visiting order. Their owners (open, checkpoint
  // adoption, compaction) add and replace entries.
  const std::vector<PrimaryLayer>& layers() const { return layers_; }
  std::vector<PrimaryLayer>& mutable_layers() { return layers_; }

  const PrimaryDeltaMap& delta() const { return delta_; }
  PrimaryDeltaMap& mutable_delta() { return delta_; }

  // The generation of the current run set, as "primary.runs" records it.
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t generation) { generation_ = generation; }

  // The frozen delta while a background checkpoint writes it, else null,
  // and the committed version it was frozen at (0 without one).
  const std::shared_ptr<const PrimaryDeltaMap>& frozen() const { return frozen_; }
  uint64_t frozen_generation() const { return frozen_generation_; }
  void set_frozen(std::shared_ptr<const PrimaryDeltaMap> frozen, uint64_t generation = 0) {
    frozen_ = std::move(frozen);
    frozen_generation_ = frozen_ == nullptr ? 0 : generation;
  }
  void clear_frozen() { set_frozen(nullptr); }

  // Freezing. `freeze` moves the live delta whole into the frozen slot,
  // tagged with `generation`, and leaves an empty live delta hinted to grow
  // like the frozen one (`PrimaryDeltaMap::hint_capacity_like`); no entry is
  // copied, so no read result changes. The slot must be empty
  // (std::logic_error otherwise). Returns the frozen delta.
  //
  // `thaw` gives the frozen delta back: its versions are merged into the
  // live delta (an id present in both keeps every version, ordered by commit
  // version, one per version, the live one first among equals) and the slot
  // is emptied. Returns the delta taken out of the slot, or null when the
  // slot was empty (and then changes nothing). Throws only
  // std::bad_alloc: the slot then still holds the frozen delta, some tables
  // may already hold their merged versions too, no read result differs, and
  // a later thaw completes the merge.
  std::shared_ptr<const PrimaryDeltaMap> freeze(uint64_t generation);
  std::shared_ptr<const PrimaryDeltaMap> thaw();

  // One copy of each layer's meta, in list order, the base file included.
  std::vector<run_manifest::PrimaryRunMeta> run_metas() const;

  // The newest version of (table, id) whose commit version is at most
  // `version`, or nothing. A Mem version shares its buffer. Allocates
  // nothing for keys of up to 192 bytes. Throws Corrupt for a damaged page
  // or entry on the way.
  std::optional<VersionEntry> newest_at_or_before(std::string_view table, std::string_view id,
                                                  uint64_t version) const;

  // Calls `visit(id, versions)` for every record of `table` in increasing id
  // order; `versions` (a std::span<const VersionEntry>, valid for the call
  // only) holds one entry per version, oldest first, tombstones included,
  // never empty. The calling thread's query control, when installed, is
  // checked before the first record and after every 256. An exception from
  // the visitor ends the scan and propagates unchanged.
  template <typename Visitor>
  void visit_table(std::string_view table, Visitor&& visit) const;

 private:
  std::vector<PrimaryLayer> layers_;
  PrimaryDeltaMap delta_;
  uint64_t generation_ = 0;
  std::shared_ptr<const PrimaryDeltaMap> frozen_;
  uint64_t frozen_generation_ = 0;
};

// Reads the entries of one table from one paged file, grouped by record id
// (a paged file keeps the versions of one key together, oldest first).
// Must not outlive the file's `PagedIndex`. Movable, not copyable.
//
// Ids are checked as they are read, and each entry is read one ahead of
// the group it ends, so a damaged entry fails the group before it. The
// ids `next_group` hands out are views into the file's mapping: they stay
// valid while the file lives, not merely until the next call.
class PrimaryTableCursor {
 public:
  // A cursor over `table`'s keys of `index`, from the start of the table or,
  // with `after_id`, strictly after that record's key.
  PrimaryTableCursor(const paged::PagedIndex& index, std::string_view table,
                     std::optional<std::string_view> after_id = std::nullopt);
  PrimaryTableCursor(const PrimaryTableCursor&) = delete;
  PrimaryTableCursor& operator=(const PrimaryTableCursor&) = delete;
  PrimaryTableCursor(PrimaryTableCursor&&) noexcept = default;
  PrimaryTableCursor& operator=(PrimaryTableCursor&&) noexcept = default;

  struct Entry {
    std::string id;
    VersionEntry version;
  };

  // The next entry of the table, or nothing at its end. Throws Corrupt for a
  // key that does not belong to the table or is not UTF-8, and for a damaged
  // entry or page.
  std::optional<Entry> next_entry();

  // Reads the next group (one id and all its versions found consecutively,
  // oldest first) into `id` and `versions`, which the caller passes back in
  // from group to group so that their storage is reused; `versions` is
  // cleared first. Returns false at the end of the table.
  bool next_group_into(std::string& id, VersionList& versions);

  // The same with the id viewed in the file's mapping (valid while the
  // file lives); `id` is left empty at the end of the table.
  bool next_group(std::string_view& id, VersionList& versions);

 private:
  // Reads the next entry, its id viewed in the mapping and its value
  // checked and parsed; false at the end of the table. Throws as
  // `next_entry`.
  bool read_entry(std::string_view& id, PagedVersion& version);

  paged::PagedPrefixCursor inner_;
  // The entry read past the end of the last group: the next group's first.
  std::string_view pending_id_;
  PagedVersion pending_version_;
  bool has_pending_ = false;
  // The length of the table prefix every key the inner cursor yields
  // starts with; the id follows it.
  size_t prefix_len_ = 0;
  bool table_is_utf8_ = false;
};

// The merged scan of one table over every source of a `PrimaryIdx`, one
// record at a time, in increasing id order. Holds shares of the paged files
// and of the frozen delta; the index's live delta must not change while the
// scan is open. Not copyable, not movable.
class PrimaryTableScan {
 public:
  // Opens a cursor on every layer and reads its first group (which may
  // throw), and positions the delta sources; with `after_id`, every source
  // starts strictly after that id.
  PrimaryTableScan(const PrimaryIdx& index, std::string_view table,
                   std::optional<std::string_view> after_id = std::nullopt);
  PrimaryTableScan(const PrimaryTableScan&) = delete;
  PrimaryTableScan& operator=(const PrimaryTableScan&) = delete;

  // Moves to the next record; false when every source is exhausted. Throws
  // the cursors' errors.
  bool next();

  // The current record's id and versions (oldest first, one per version),
  // valid until the next call of `next`.
  std::string_view id() const { return current_id_; }
  std::span<const VersionEntry> versions() const { return current_; }

 private:
  struct Head {
    std::shared_ptr<const paged::PagedIndex> file;  // keeps the cursor's file alive
    PrimaryTableCursor cursor;
    std::string_view id;  // in the file's mapping
    VersionList versions;
    bool live = false;  // holds a group
  };
  struct DeltaSource {
    PrimaryTableDelta::Iterator it;
    PrimaryTableDelta::Iterator end;
    bool live() const { return !(it == end); }
  };

  std::vector<Head> heads_;  // not resized after construction
  // The head whose group the last `next` served in place; it reads its
  // next group at the start of the following call.
  Head* served_ = nullptr;
  std::shared_ptr<const PrimaryDeltaMap> frozen_;  // keeps the frozen delta alive
  std::optional<DeltaSource> frozen_source_;
  std::optional<DeltaSource> live_source_;
  // The current record's id, in a file's mapping or a delta's storage (both
  // outlive the scan's positions).
  std::string_view current_id_;
  VersionList versions_;                   // merged versions, when more than a delta's own
  std::span<const VersionEntry> current_;  // the current record's versions
};

// Of one record's versions as a scan yields them (oldest first, one per
// commit version), the one a read at `version` sees, when it is a put of
// the current table: nullptr when there is none, when it is a tombstone, or
// when it is at or below `epoch` (an earlier table of the same name).
inline const VersionEntry* visible_put(std::span<const VersionEntry> versions, uint64_t version,
                                       uint64_t epoch) {
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->version > version) continue;
    if (it->version <= epoch || it->is_tombstone()) return nullptr;
    return &*it;
  }
  return nullptr;
}

// Tests a captured query control before the first row of a scan and after
// every 256 rows. Without a control installed at construction it tests
// nothing.
class ScanInterruptCheck {
 public:
  static constexpr uint64_t kInterval = 256;

  ScanInterruptCheck() : control_(query_control::current()) {}

  // Called before each row (and once more before finding the end): throws
  // QueryInterrupted when the row count is a multiple of 256 and the control
  // is cancelled or past its deadline.
  void before_row() {
    if (control_.has_value() && rows_ % kInterval == 0) control_->check();
  }
  void count_row() { ++rows_; }

 private:
  std::optional<query_control::QueryControl> control_;
  uint64_t rows_ = 0;
};

template <typename Visitor>
void PrimaryIdx::visit_table(std::string_view table, Visitor&& visit) const {
  ScanInterruptCheck interrupt;
  PrimaryTableScan scan(*this, table);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) return;
    visit(scan.id(), scan.versions());
    interrupt.count_row();
  }
}

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_PRIMARY_INDEX_H_
