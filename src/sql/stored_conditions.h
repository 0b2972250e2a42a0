// Conditions tested on a row's stored form: the WHERE conjuncts of one
// table, when each compares its columns with constants, evaluated on the
// encoded values in the payload without decoding them.
//
// Leaves taken: `column op constant` and `constant op column` (=, <>, <,
// <=, >, >=), `column IS [NOT] NULL` and `column [NOT] IN (list)`, the
// constants of a leaf all Text or all numbers (Int64 and Float64, mixed
// freely; a list may hold NULLs too), combined by AND, OR and NOT; the
// columns are declared columns of the table (not its implicit id): text
// columns for Text constants, int64 and float64 columns for numbers. Stored
// Text is compared with Text byte for byte after its UTF-8 is checked,
// stored Int64 and Float64 with numbers by `compare_numeric`'s rules
// (sql/compare.h: exactly, -0.0 equal to +0.0 but below the integer 0, NaNs
// beyond the infinities), as the evaluation of decoded rows (rows.h)
// compares them, with the same three truth values and the same short cuts.
// Any other stored kind meets no verdict here: the caller then decodes the
// row and evaluates it as usual, which also raises the errors (an
// incomparable pair, damage) that a decoded row raises.
#ifndef VORLAKDB_SQL_STORED_CONDITIONS_H_
#define VORLAKDB_SQL_STORED_CONDITIONS_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "value/collate.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

// `values::sort_cmp` of the encoded value at `pos` of `bytes` (a plain one
// whose bytes are all there, as `db::ColumnSelection::locate` finds them)
// against `b`, under `collation`; nothing unless the stored value is Null,
// Int64, Float64 or UTF-8 Text.
std::optional<std::weak_ordering> stored_sort_cmp(std::string_view bytes, size_t pos, const Value& b,
                                                  collate::Collation collation);

class StoredConditions {
 public:
  // Nothing when a conjunct is not of the forms above or reads a column
  // that is not among `slot_names` (the names whose values
  // `db::ColumnSelection::locate` places, in its slot order). The conjuncts
  // must outlive the result.
  static std::optional<StoredConditions> make(const schema::TableSchema& schema, uint32_t table_index,
                                              const std::vector<RExpr>& conjuncts,
                                              const std::vector<std::string>& slot_names);

  // Whether every conjunct is True for the payload `bytes`, whose values
  // lie at `at` (by slot); nothing when a stored value is of a kind not
  // tested here.
  std::optional<bool> all_true(std::string_view bytes, std::span<const size_t> at) const;

 private:
  // One node of a condition; the children of And, Or and Not are the nodes
  // listed in `children_[first .. first + count)`.
  struct Node {
    enum class Kind : uint8_t { Compare, IsNull, In, And, Or, Not };
    Kind kind = Kind::Compare;
    ast::CmpOp op = ast::CmpOp::Eq;            // Compare: column op constant
    bool negated = false;                      // IsNull, In
    uint32_t slot = 0;                         // Compare, IsNull, In: the column's slot
    const Value* constant = nullptr;           // Compare
    Value::Tag constant_tag = Value::Tag::Null;  // Compare: Text, Int64 or Float64
    int64_t int_constant = 0;                  // Compare with an Int64
    double float_constant = 0;                 // Compare with a Float64
    const std::vector<Value>* list = nullptr;  // In
    uint32_t first = 0;                        // And, Or, Not
    uint32_t count = 0;                        // And, Or, Not
  };

  std::optional<uint32_t> build(const schema::TableSchema& schema, uint32_t table_index, const RExpr& expr,
                                const std::vector<std::string>& slot_names);
  // The truth of node `i`; nothing when a stored kind is not tested here.
  std::optional<Truth> eval(uint32_t i, std::string_view bytes, std::span<const size_t> at) const;
  // The same for a Compare node.
  static std::optional<Truth> eval_compare(const Node& node, std::string_view bytes, std::span<const size_t> at);

  std::vector<Node> nodes_;
  std::vector<uint32_t> children_;
  std::vector<uint32_t> roots_;
};

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_STORED_CONDITIONS_H_
