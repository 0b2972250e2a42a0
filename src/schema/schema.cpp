/*
 * Validates the schema catalog and supplies the name lookups and column-default values that
 * validation relies on. Checks nest: Catalog::validate runs TableSchema::validate on each table,
 * and that runs Column::validate on each column. The catalog then adds the rules that span tables:
 * identity indexes, unique table names and foreign-key resolution. A table's or column's error is
 * rethrown as Corrupt naming the table. default_value turns a stored default into a value and is
 * also called by validation. CURRENT_TIMESTAMP defaults read the system clock through
 * timestamp_micros.
 */
#include "schema/schema.h"

#include <string>
#include <unordered_set>

#include "util/error.h"
#include "value/json_form.h"

namespace vorlakdb::schema {

namespace {

// Wraps the name in single quotes with no escaping: t gives 't'.
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '\'';
  out += name;
  out += '\'';
  return out;
}

// Unicode scalar values in well-formed UTF-8: every byte that does not
// continue a sequence starts one.
uint64_t char_count(std::string_view text) {
  uint64_t n = 0;
  // Continuation bytes are 10xxxxxx and are not counted: "aé" is 61 C3 A9, so only 61 and C3
  // count, giving 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// U+0000..U+001F, U+007F and U+0080..U+009F (encoded C2 80..C2 9F).
bool has_control_char(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Single-byte controls: everything below 0x20, and 0x7F.
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls take two bytes in UTF-8. The bound check keeps a final lone C2 from reading past
    // the end. Example: C2 85 is refused and C2 A0 passes.
    if (c == 0xC2 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_index(const TableSchema& table, std::string_view column, bool need_unique) {
  for (const IndexDef& index : table.indexes) {
    // With need_unique false any index on the column counts; with true only a unique one does.
    if (index.column == column && (index.unique || !need_unique)) return true;
  }
  return false;
}

// Checks that a foreign key of `child` resolves against the catalog.
void check_foreign_key(const Catalog& catalog, const TableSchema& child, const ForeignKeyDef& fk) {
  // Every failed rule throws this same message naming both ends of the key.
  auto fail = [&]() {
    return Error::corrupt("invalid foreign key " + child.name + "." + fk.column + " -> " +
                          fk.referenced_table + "." + fk.referenced_column);
  };
  const TableSchema* parent = catalog.table(fk.referenced_table);
  if (parent == nullptr) throw fail();

  // Referring to "id" on a parent with no column of that name targets the implicit text id. That
  // target needs no column lookup and no unique index, and the child column must then be text.
  const bool implicit_id = fk.referenced_column == "id" && parent->has_implicit_id();
  ColumnType referenced_type = ColumnType::Text;
  if (!implicit_id) {
    const Column* referenced = parent->column(fk.referenced_column);
    if (referenced == nullptr) throw fail();
    referenced_type = referenced->type;
  }
  const Column* child_column = child.column(fk.column);
  // The child column must exist and have exactly the referenced type.
  if (child_column == nullptr || child_column->type != referenced_type) throw fail();
  if (!implicit_id && !has_index(*parent, fk.referenced_column, /*need_unique=*/true)) throw fail();
  // The child side needs an index, but it does not have to be unique.
  if (!has_index(child, fk.column, /*need_unique=*/false)) throw fail();
}

}  // namespace

std::string_view on_delete_name(OnDelete action) {
  // Any value other than Cascade is written as "restrict".
  return action == OnDelete::Cascade ? "cascade" : "restrict";
}

std::optional<OnDelete> on_delete_from_name(std::string_view name) {
  if (name == "restrict") return OnDelete::Restrict;
  if (name == "cascade") return OnDelete::Cascade;
  return std::nullopt;
}

int64_t timestamp_micros(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch would give a negative count, and is refused outright.
  if (since_epoch < decltype(since_epoch)::zero()) {
    throw Error::schema_violation("system clock is before Unix epoch");
  }
  // Whole seconds times 10^6 plus the sub-second part in microseconds,
  // truncated. A non-negative clock count in any unit no finer than a
  // nanosecond always fits; coarser clocks are checked.
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto sub_micros = duration_cast<microseconds>(since_epoch - secs).count();
  const auto s = secs.count();
  // Integer-division form of s * 10^6 + sub_micros <= INT64_MAX, so the product is never computed
  // when it would overflow.
  if (s > (INT64_MAX - sub_micros) / 1000000) {
    throw Error::schema_violation("current timestamp is outside int64 range");
  }
  // Example: 1.5000007 s after the epoch gives secs 1 and sub_micros 500000, so the result is
  // 1500000.
  return static_cast<int64_t>(s) * 1000000 + static_cast<int64_t>(sub_micros);
}

// ---------------------------------------------------------------------------
// Column

Value Column::default_value() const {
  // CURRENT_TIMESTAMP wins over default_, and the clock is read on every call.
  if (default_current_timestamp) {
    return Value::timestamp(timestamp_micros(std::chrono::system_clock::now()));
  }
  // An absent default and a JSON null both give Null. Whether Null is allowed is left to validate.
  if (!default_.has_value() || default_->is_null()) return Value::null();
  return value::json_to_value_for_type(*default_, type);
}

void Column::validate() const {
  if (name.empty()) throw Error::invalid_argument("column name must not be empty");
  if (name.size() > kMaxNameBytes) {
    throw Error::invalid_argument("column name exceeds the 65535-byte storage limit");
  }
  // An identity column may take the name "id"; no other column may.
  if (name == "id" && !identity) {
    throw Error::invalid_argument("column name 'id' is reserved unless it is an identity column");
  }

  if (type == ColumnType::Vector) {
    // A dimension must be present and at least 1 on a vector column, and must be absent on any
    // other column.
    if (!dim.has_value() || *dim < 1) {
      throw Error::invalid_argument("vector column " + quoted(name) + " needs a dimension >= 1");
    }
  } else if (dim.has_value()) {
    throw Error::invalid_argument("column " + quoted(name) + " is not a vector; it cannot have a dimension");
  }

  // varchar is rejected both on non-text columns and with a length of 0.
  if (max_length.has_value() && (type != ColumnType::Text || *max_length < 1)) {
    throw Error::schema_violation("varchar constraint on " + quoted(name) +
                                  " requires text and a length >= 1");
  }

  if (enum_values.has_value()) {
    if (type != ColumnType::Text || enum_values->empty()) {
      throw Error::schema_violation("enum constraint on " + quoted(name) +
                                    " requires text and at least one value");
    }
    // The views point into enum_values, which outlives the set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(enum_values->size());
    for (const std::string& value : *enum_values) {
      if (!seen.insert(value).second) {
        throw Error::schema_violation("enum constraint on " + quoted(name) + " contains duplicate value " +
                                      quoted(value));
      }
    }
  }

  if (identity) {
    if (type != ColumnType::Int64) {
      throw Error::schema_violation("identity column " + quoted(name) + " must have type int");
    }
    if (nullable) throw Error::schema_violation("identity column " + quoted(name) + " must be NOT NULL");
    // DEFAULT and CURRENT_TIMESTAMP are both refused, since an identity column's values come from
    // elsewhere.
    if (default_.has_value() || default_current_timestamp) {
      throw Error::schema_violation("identity column " + quoted(name) + " cannot also have DEFAULT");
    }
  }

  if (default_current_timestamp) {
    if (type != ColumnType::Timestamp) {
      throw Error::schema_violation("CURRENT_TIMESTAMP default on " + quoted(name) +
                                    " requires a timestamp column");
    }
    if (default_.has_value()) {
      throw Error::schema_violation("column " + quoted(name) + " cannot have two defaults");
    }
    // Both defaults being set was ruled out above, so nothing below applies.
    return;  // The clock is not read.
  }

  if (!default_.has_value()) return;
  // Errors converting the default, such as a value that does not fit the type, propagate
  // unchanged.
  const Value value = default_value();
  if (value.is_null()) {
    if (!nullable) {
      throw Error::schema_violation("column " + quoted(name) + " is NOT NULL; its default cannot be NULL");
    }
    return;
  }
  if (!value.matches(type)) {
    throw Error::schema_violation("default for column " + quoted(name) + " is not a " +
                                  std::string(column_type_name(type)) + " value");
  }
  if (value.tag() == Value::Tag::Text) {
    const std::string& text = value.as_text();
    // The limit counts characters, not bytes: "héllo" is 6 bytes but 5 characters, so it passes
    // varchar(5).
    if (max_length.has_value() && char_count(text) > *max_length) {
      throw Error::schema_violation("default for column " + quoted(name) + " exceeds varchar(" +
                                    std::to_string(*max_length) + ")");
    }
    // The enum check does not depend on a varchar limit: enum columns carry
    // none, and their default must still be one of the values.
    if (enum_values.has_value()) {
      bool allowed = false;
      for (const std::string& v : *enum_values) allowed = allowed || v == text;
      if (!allowed) {
        throw Error::schema_violation("default for column " + quoted(name) + " is not an allowed enum value");
      }
    }
  }
  // Only a vector default is checked for length; it must equal dim exactly.
  if (value.tag() == Value::Tag::Vector && dim.has_value() && value.as_vector().size() != *dim) {
    throw Error::schema_violation("default for column " + quoted(name) + " has dimension " +
                                  std::to_string(value.as_vector().size()) + ", expected " +
                                  std::to_string(*dim));
  }
}

// ---------------------------------------------------------------------------
// TableSchema

const Column* TableSchema::column(std::string_view column_name) const {
  for (const Column& c : columns) {
    if (c.name == column_name) return &c;
  }
  return nullptr;
}

Column* TableSchema::column(std::string_view column_name) {
  // Delegates to the const lookup. Casting away const is sound because this object itself is not
  // const.
  return const_cast<Column*>(static_cast<const TableSchema*>(this)->column(column_name));
}

// Any column named "id", identity or not, takes the name over from the implicit id.
bool TableSchema::has_implicit_id() const { return column("id") == nullptr; }

const Column* TableSchema::identity_column() const {
  for (const Column& c : columns) {
    if (c.identity) return &c;
  }
  return nullptr;
}

void TableSchema::validate() const {
  if (name.empty()) throw Error::invalid_argument("table name must not be empty");
  if (name.size() > kMaxNameBytes) {
    throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
  }
  // Unlike table names, column names are not checked for control characters.
  if (has_control_char(name)) {
    throw Error::invalid_argument("table name must not contain control characters");
  }
  if (columns.size() > kMaxColumns) {
    throw Error::invalid_argument("table " + quoted(name) + " has more than 65535 columns");
  }

  // Views into the column names, which stay unchanged while the set is in use.
  std::unordered_set<std::string_view> names;
  names.reserve(columns.size());
  size_t identities = 0;
  for (const Column& c : columns) {
    c.validate();
    if (!names.insert(c.name).second) {
      throw Error::invalid_argument("duplicate column name " + quoted(c.name));
    }
    // The flag adds 0 or 1, so this counts identity columns.
    identities += c.identity;
  }
  if (identities > 1) {
    throw Error::schema_violation("table " + quoted(name) + " can have at most one identity column");
  }

  std::unordered_set<std::string_view> fk_columns;
  for (const ForeignKeyDef& fk : foreign_keys) {
    // Only the child column is checked here; what it references is resolved by Catalog::validate.
    if (names.count(fk.column) == 0) {
      throw Error::schema_violation("foreign key uses unknown column '" + name + "." + fk.column + "'");
    }
    // A column may carry at most one foreign key.
    if (!fk_columns.insert(fk.column).second) {
      throw Error::schema_violation("column '" + name + "." + fk.column + "' has more than one foreign key");
    }
  }
}

// ---------------------------------------------------------------------------
// Catalog

const TableSchema* Catalog::table(std::string_view table_name) const {
  for (const TableSchema& t : tables) {
    if (t.name == table_name) return &t;
  }
  return nullptr;
}

TableSchema* Catalog::table(std::string_view table_name) {
  return const_cast<TableSchema*>(static_cast<const Catalog*>(this)->table(table_name));
}

void Catalog::validate() const {
  // Only the exact version this build knows is accepted, whether older or newer.
  if (format_version != kCatalogFormatVersion) {
    throw Error::corrupt("unsupported format_version " + std::to_string(format_version) + " (expected " +
                         std::to_string(kCatalogFormatVersion) + ")");
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(tables.size());
  for (const TableSchema& t : tables) {
    try {
      t.validate();
    } catch (const Error& e) {
      // display() keeps the original error's text inside the Corrupt message.
      throw Error::corrupt("invalid catalog table " + quoted(t.name) + ": " + e.display());
    }
    for (const Column& c : t.columns) {
      // This needs the table's index list, which TableSchema::validate does not examine.
      if (c.identity && !has_index(t, c.name, /*need_unique=*/true)) {
        throw Error::corrupt("identity " + t.name + "." + c.name + " is missing its unique index");
      }
    }
    // The table's own checks run first, so an invalid duplicate reports its own error rather than
    // the duplication.
    if (!seen.insert(t.name).second) {
      throw Error::corrupt("catalog contains duplicate table " + quoted(t.name));
    }
    // The parent is looked up by name in the whole catalog, and the first table of that name is
    // used.
    for (const ForeignKeyDef& fk : t.foreign_keys) check_foreign_key(*this, t, fk);
  }
}

}  // namespace vorlakdb::schema
