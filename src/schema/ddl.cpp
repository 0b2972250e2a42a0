/*
 * Reads and writes the schema-change journal and gives its single pending intent a JSON and a text
 * form. An intent is a variant: to_json visits it and writes "op" and then the variant's fields,
 * and parse turns text into a JSON tree that read_intent sends back to the matching variant by
 * "op". save, load and clear work on ddl.json in the given directory through the durable and
 * platform file helpers. Every failure to read an intent from text is reported as Corrupt,
 * prefixed with the file name.
 */
#include "schema/ddl.h"

#include <cerrno>
#include <string>
#include <type_traits>

#include "platform/fs.h"
#include "schema/schema_json.h"
#include "util/error.h"

namespace vorlakdb::ddl {

using jsonio::Json;
using jsonio::Writer;

namespace {

// Merges the lambdas given to std::visit into one callable with one operator() per alternative, so
// each variant case has its own body.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas, whose types cannot be named.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void write_string_member(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

DdlIntent read_intent(const Json& json) {
  jsonio::ObjectReader r(json, "an intent object");
  // "op" is read first; each branch then asks only for its own variant's keys.
  const std::string& op = r.string("op");
  // A braced initializer evaluates its parts left to right, so a missing "table" is reported
  // before a missing "to".
  if (op == "RenameTable") return DdlIntent{RenameTable{r.string("table"), r.string("to")}};
  if (op == "RenameColumn") {
    return DdlIntent{RenameColumn{r.string("table"), r.string("column"), r.string("to")}};
  }
  if (op == "DropColumn") return DdlIntent{DropColumn{r.string("table"), r.string("column")}};
  if (op == "AddColumn") {
    AddColumn add;
    add.table = r.string("table");
    // The explicit object check gives a type error that names the "column" key before read_column
    // sees the value.
    const Json& column = r.required("column");
    if (!column.is_object()) jsonio::throw_invalid_type(column, "a column object", "column");
    add.column = schema::read_column(column);
    add.not_null = r.boolean("not_null");
    return DdlIntent{std::move(add)};
  }
  jsonio::throw_unknown_variant(op, {"RenameTable", "RenameColumn", "DropColumn", "AddColumn"}, "op");
}

}  // namespace

std::string DdlIntent::to_json() const {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.begin_object();
  std::visit(Overloaded{
                 [&](const RenameTable& v) {
                   write_string_member(w, "op", "RenameTable");
                   write_string_member(w, "table", v.table);
                   write_string_member(w, "to", v.to);
                 },
                 [&](const RenameColumn& v) {
                   write_string_member(w, "op", "RenameColumn");
                   write_string_member(w, "table", v.table);
                   write_string_member(w, "column", v.column);
                   write_string_member(w, "to", v.to);
                 },
                 [&](const DropColumn& v) {
                   write_string_member(w, "op", "DropColumn");
                   write_string_member(w, "table", v.table);
                   write_string_member(w, "column", v.column);
                 },
                 [&](const AddColumn& v) {
                   write_string_member(w, "op", "AddColumn");
                   write_string_member(w, "table", v.table);
                   w.key("column");
                   // The column uses the catalog's JSON form, which read_column in read_intent
                   // reads back.
                   schema::write_column(w, v.column);
                   w.key("not_null");
                   w.boolean(v.not_null);
                 },
             },
             op);
  w.end_object();
  return out;
}

DdlIntent DdlIntent::parse(std::string_view text) {
  // With kDdlFileName this is "invalid ddl.json: ", shared by syntax and content errors.
  const std::string prefix = "invalid " + std::string(kDdlFileName) + ": ";
  std::string error;
  // A repeated key already fails here, before read_intent looks at any member.
  std::optional<Json> json = jsonio::parse(text, &error, {.reject_duplicate_keys = true});
  if (!json.has_value()) throw Error::corrupt(prefix + error);
  try {
    return read_intent(*json);
  } catch (const Error& e) {
    // Content errors of any kind come out as Corrupt with the file prefix, so callers handle one
    // error kind for a bad file.
    throw Error::corrupt(prefix + e.text());
  }
}

std::string DdlIntent::describe() const {
  return std::visit(
      Overloaded{
          [](const RenameTable& v) { return "ALTER TABLE " + v.table + " RENAME TO " + v.to; },
          [](const RenameColumn& v) {
            return "ALTER TABLE " + v.table + " RENAME COLUMN " + v.column + " TO " + v.to;
          },
          [](const DropColumn& v) { return "ALTER TABLE " + v.table + " DROP COLUMN " + v.column; },
          [](const AddColumn& v) { return "ALTER TABLE " + v.table + " ADD COLUMN " + v.column.name; },
      },
      op);
}

std::optional<DdlIntent> DdlIntent::load(const std::string& dir) {
  std::string text;
  const int err = platform::read_file(durable::join(dir, kDdlFileName), text);
  // A missing journal means no change is pending; any other read error is Io.
  if (err == ENOENT) return std::nullopt;
  if (err != 0) throw Error::io(err);
  return parse(text);
}

void DdlIntent::clear(const std::string& dir) {
  const int err = platform::unlink_path(durable::join(dir, kDdlFileName));
  // Nothing was removed, so no directory sync is done.
  if (err == ENOENT) return;
  if (err != 0) throw Error::io(err);
  // The unlink is durable only after the directory itself is synced.
  durable::fsync_dir(dir);
}

durable::PublishOutcome DdlIntent::save(const std::string& dir) const {
  // The temporary file name sits in the same directory, so the final rename replaces ddl.json
  // within it.
  return durable::replace_file(durable::join(dir, kDdlFileName), durable::join(dir, kDdlTempFileName),
                               to_json());
}

}  // namespace vorlakdb::ddl
