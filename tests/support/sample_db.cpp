/*
 * Whole-file helpers that read a closed database's files and damage them, and a reference database
 * built through the engine. build_database runs a fixed SQL script with two checkpoints, so part
 * of the data sits in segments while the last statements stay in the WAL. plant_commit and
 * load_manifest read the manifest and WAL directly. plant_commit appends an encoded commit after
 * the highest version found, so a reopen replays it.
 */
#include "support/sample_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "db/open.h"
#include "sql/dispatch.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::testing {

// Thin wrappers over read_file and write_file, which go straight to the file system rather than
// through the platform layer.
std::string slurp(const std::string& path) { return read_file(path); }
void spit(const std::string& path, std::string_view bytes) { write_file(path, bytes); }

std::map<std::string, std::string> snapshot_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Keys are paths relative to `dir`, such as "wal/<name>", so snapshots of two directories can
    // be compared.
    out[std::filesystem::relative(entry.path(), dir).string()] = slurp(entry.path().string());
  }
  return out;
}

std::vector<std::string> names_ending(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  // list_dir sorts the names, so the result is sorted too.
  for (const std::string& name : list_dir(dir)) {
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

void flip_byte(const std::string& path, size_t offset) {
  std::string bytes = slurp(path);
  // ASSERT_LT returns from this helper only; the caller goes on unless it checks for a fatal
  // failure.
  ASSERT_LT(offset, bytes.size()) << path;
  // The mask is nonzero, so the byte always changes, and XOR-ing again restores it.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
  spit(path, bytes);
}

manifest::Manifest load_manifest(const std::string& db) {
  return manifest::Manifest::decode(slurp(db + "/manifest"));
}

std::vector<std::pair<size_t, segment::EntryRef>> segment_entries(const std::string& path) {
  const std::string bytes = slurp(path);
  std::vector<std::pair<size_t, segment::EntryRef>> out;
  size_t cursor = 0;
  // parse_entry advances cursor past each entry; each pair records the offset where the entry
  // began.
  while (cursor < bytes.size()) {
    const size_t start = cursor;
    out.emplace_back(start, segment::parse_entry(bytes, cursor, start));
  }
  return out;
}

std::string error_text(const std::function<void()>& fn) {
  std::optional<Error> err = error_of(fn);
  // Only errors that error_of recognises give text; a call that returns normally gives "no error".
  return err ? err->display() : "no error";
}

std::string hex_blob(size_t n, char seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "X'";
  for (size_t i = 0; i < n; ++i) {
    // Byte i is seed + 7*i, truncated to 8 bits. With seed 1 the bytes are 0x01, 0x08, 0x0f…, so
    // the literal begins "X'01080f".
    const auto b = static_cast<unsigned char>(seed + i * 7);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('\'');
  return out;
}

// The order matters. Rows before the first checkpoint land in a segment, and the changes between
// the two checkpoints make a second segment. The statements after the second checkpoint stay only
// in the WAL.
void build_database(const std::string& path) {
  // The handle closes when `opened` leaves scope at the end of the function.
  db::OpenedDb opened = db::open_entry(path.c_str(), nullptr);
  db::Db& db = opened.db;
  auto exec = [&](const std::string& sql) { db.query(sql); };
  exec("CREATE TABLE p (code text, name text)");
  exec("CREATE UNIQUE INDEX ON p (code)");
  exec("CREATE INDEX ON p (name)");
  exec("CREATE TABLE c (parent text REFERENCES p(id), qty int)");
  exec("CREATE INDEX ON c (qty)");
  exec("CREATE TABLE s (n int AUTO_INCREMENT, label text)");
  exec("CREATE TABLE docs (body text, data blob)");
  db.create_text_index("docs", "body");
  exec("CREATE TABLE old (a text)");
  // Checkpointed with the value 'gone'; after the drop and re-create, the same id holds 'new'.
  exec("INSERT INTO old (id, a) VALUES ('o1', 'gone')");
  exec("CREATE TABLE misc (f float64, b bool, ts timestamp, d date, t time, j json, v vector(3))");
  // The two rows cover a negative zero float, a row of non-null values and a row of NULLs.
  exec("INSERT INTO misc (id, f, b, ts, d, t, j) VALUES ('m1', -0.0, true, '2024-05-01 10:00:00', "
       "'2024-05-01', '10:00:00', '{\"a\":[1,2]}'), ('m2', 1.5, NULL, NULL, NULL, NULL, NULL)");
  // The vector is set by an UPDATE rather than at insert time.
  exec("UPDATE misc SET v = '[1.0, 2.0, 3.0]' WHERE id = 'm2'");
  exec("CREATE INDEX ON misc (f)");

  exec("INSERT INTO p (id, code, name) VALUES ('p1', 'a', 'x'), ('p2', 'b', 'y'), "
       "('p3', 'c', 'x'), ('p4', NULL, NULL)");
  exec("INSERT INTO c (id, parent, qty) VALUES ('c1', 'p1', 5), ('c2', 'p2', 7), ('c3', NULL, 5)");
  exec("INSERT INTO s (label) VALUES ('one'), ('two'), ('three')");
  exec("INSERT INTO docs (id, body, data) VALUES ('d1', 'the quick brown fox', " +
       hex_blob(kBlobBytes, 1) + "), ('d2', 'lazy dogs sleep', X'00ff')");
  db.checkpoint();

  exec("DROP TABLE old");
  exec("CREATE TABLE old (a text)");
  exec("INSERT INTO old (id, a) VALUES ('o1', 'new')");
  exec("UPDATE p SET name = 'z' WHERE id = 'p3'");
  exec("DELETE FROM c WHERE id = 'c2'");
  exec("DELETE FROM p WHERE id = 'p2'");
  exec("INSERT INTO p (id, code, name) VALUES ('p5', 'e', 'y')");
  exec("INSERT INTO c (id, parent, qty) VALUES ('c4', 'p5', 9)");
  // A second checkpoint: a second segment and a primary run.
  db.checkpoint();
  exec("INSERT INTO s (label) VALUES ('four')");
  exec("INSERT INTO docs (id, body, data) VALUES ('d3', 'quick thinking', " +
       hex_blob(kBlobBytes, 9) + ")");
  exec("UPDATE docs SET body = 'slow dogs' WHERE id = 'd2'");
}

void plant_commit(const std::string& path, const std::vector<wal::WalChange>& changes,
                  const std::vector<wal::IdentityMark>& marks) {
  const manifest::Manifest m = load_manifest(path);
  std::vector<std::string> wals = names_ending(path + "/wal", ".wal");
  ASSERT_FALSE(wals.empty());
  // The last name in sorted order is taken as the newest WAL file.
  const std::string file = path + "/wal/" + wals.back();
  std::string bytes = slurp(file);
  // The new version follows both the manifest's committed version and every record in the file;
  // with the manifest at 10 and records 11 and 12, the planted commit is 13.
  uint64_t last = m.committed_version;
  for (const wal::WalRecord& r : wal::scan_wal(bytes).records) last = std::max(last, r.version);
  bytes += wal::encode_commit(last + 1, changes, marks);
  spit(file, bytes);
}

std::string payload_of(const schema::TableSchema& table, db::Record record) {
  return db::encode_record_ordered(table.columns, record);
}

schema::TableSchema table_of(const std::string& path, std::string_view name) {
  const manifest::Manifest m = load_manifest(path);
  const schema::TableSchema* t = m.catalog->table(name);
  EXPECT_NE(t, nullptr) << name;
  // A missing table gives a non-fatal test failure and an empty schema.
  return t != nullptr ? *t : schema::TableSchema{};
}

}  // namespace vorlakdb::testing
