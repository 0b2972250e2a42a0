// The syntax tree: literal debug texts, chain building, deep copies.
#include "sql/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorlakdb::sql::ast {
namespace {
namespace ast_test {

// Builds literals. col builds a column reference with no table qualifier.
Literal lit_int(int64_t v) { return Literal{Literal::Int{v}}; }
Literal lit_str(std::string s) { return Literal{Literal::Str{std::move(s)}}; }
ColumnRef col(std::string name) { return ColumnRef{std::nullopt, std::move(name)}; }

// Builds a Compare with the column on the left and the literal on the right.
Expr cmp(std::string column, CmpOp op, Literal value) {
  return Expr{Expr::Compare{col(std::move(column)), op, std::move(value)}};
}

TEST(LiteralDebug, EachVariantAndPayload) {
  struct Case {
    Literal literal;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Literal{Literal::Null{}}, "Null"},
      {Literal{Literal::Bool{true}}, "Bool(true)"},
      {Literal{Literal::Bool{false}}, "Bool(false)"},
      {lit_int(-5), "Int(-5)"},
      {lit_int(std::numeric_limits<int64_t>::min()), "Int(-9223372036854775808)"},
      {Literal{Literal::Float{2.5}}, "Float(2.5)"},
      {Literal{Literal::Float{3.0}}, "Float(3.0)"},
      {Literal{Literal::Float{1e20}}, "Float(1e20)"},
      {Literal{Literal::Float{1e16}}, "Float(1e16)"},
      {Literal{Literal::Float{9999999999999998.0}}, "Float(9999999999999998.0)"},
      {Literal{Literal::Float{0.00001}}, "Float(1e-5)"},
      {Literal{Literal::Float{0.0001}}, "Float(0.0001)"},
      {Literal{Literal::Float{1.5e-7}}, "Float(1.5e-7)"},
      {Literal{Literal::Float{-0.0}}, "Float(-0.0)"},
      {Literal{Literal::Float{inf}}, "Float(inf)"},
      {Literal{Literal::Float{-inf}}, "Float(-inf)"},
      {Literal{Literal::Float{std::nan("")}}, "Float(NaN)"},
      {lit_str("plain"), "Str(\"plain\")"},
      {lit_str("say \"hi\""), "Str(\"say \\\"hi\\\"\")"},
      {lit_str("it's"), "Str(\"it's\")"},
      {lit_str("a\\b\t\r\n" + std::string(1, '\0')), "Str(\"a\\\\b\\t\\r\\n\\0\")"},
      {lit_str("\x01\x7f"), "Str(\"\\u{1}\\u{7f}\")"},
      {lit_str("caf\xc3\xa9"), "Str(\"caf\xc3\xa9\")"},
      {lit_str("e\xcc\x81"), "Str(\"e\\u{301}\")"},  // a combining acute accent
      {Literal{Literal::Blob{std::string("\x00\xff", 2)}}, "Blob([0, 255])"},
      {Literal{Literal::Blob{}}, "Blob([])"},
      {Literal{Literal::CurrentTimestamp{}}, "CurrentTimestamp"},
      {Literal{Literal::PositionalParam{}}, "PositionalParam"},
      {Literal{Literal::NamedParam{"user_id"}}, "NamedParam(\"user_id\")"},
      {Literal{Literal::Bound{Value::int64(5)}}, "Bound(Int64(5))"},
      {Literal{Literal::Bound{Value::text("a")}}, "Bound(Text(\"a\"))"},
      {Literal{Literal::Bound{Value::null()}}, "Bound(Null)"},
  };
  // debug_string must give exactly the text shown for each literal, with nothing before or after
  // it.
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.literal), c.text);
}

// make_and extends its left operand when that operand is already an And, so two calls give one
// chain of three terms.
TEST(ExprChains, BuildFlatLeftNestedChains) {
  // a AND b AND c: one chain of three.
  Expr e = Expr::make_and(Expr::make_and(cmp("a", CmpOp::Eq, lit_int(1)), cmp("b", CmpOp::Lt, lit_int(2))),
                          cmp("c", CmpOp::GtEq, lit_int(3)));
  EXPECT_EQ(debug_string(e), "And(Compare(a = Int(1)), Compare(b < Int(2)), Compare(c >= Int(3)))");
  ASSERT_EQ(e.kind(), Expr::Kind::And);
  EXPECT_EQ(std::get<Expr::And>(e.v).terms.size(), 3u);

  // a AND (b AND c): the right chain stays a term of its own.
  Expr right = Expr::make_and(cmp("b", CmpOp::Eq, lit_int(2)), cmp("c", CmpOp::Eq, lit_int(3)));
  // Here the And sits on the right and is not merged in. Logically it is the same as e, but the
  // tree has a different shape.
  Expr nested = Expr::make_and(cmp("a", CmpOp::Eq, lit_int(1)), std::move(right));
  EXPECT_EQ(debug_string(nested),
            "And(Compare(a = Int(1)), And(Compare(b = Int(2)), Compare(c = Int(3))))");
  // Equality is structural, so a different tree shape compares unequal.
  EXPECT_NE(nested, e);

  // An OR chain is not extended by AND, nor the reverse.
  Expr mixed = Expr::make_or(Expr::make_and(cmp("a", CmpOp::Eq, lit_int(1)), cmp("b", CmpOp::Eq, lit_int(2))),
                             Expr::make_not(cmp("c", CmpOp::NotEq, lit_int(3))));
  // make_or keeps the And as a single term because the kinds differ. NotEq prints as "<>".
  EXPECT_EQ(debug_string(mixed),
            "Or(And(Compare(a = Int(1)), Compare(b = Int(2))), Not(Compare(c <> Int(3))))");
}

// A statement with nested AND/OR/NOT subtrees, IN lists and a boxed body.
Statement sample_select() {
  // The sample fills every clause, so the copy tests can edit each depth.
  SelectStmt s;
  s.items.push_back(SelectItem{SelectItem::Star{}});
  s.items.push_back(SelectItem{SelectItem::Column{ColumnRef{"t", "a"}, "x"}});
  // The third AggCall field set to true prints as Count(DISTINCT b).
  s.items.push_back(SelectItem{SelectItem::Aggregate{AggCall{AggFunc::Count, col("b"), true}, std::nullopt}});
  s.from = TableRef{"t", std::nullopt};
  s.joins.push_back(Join{JoinKind::Left, TableRef{"u", "v"}, ColumnRef{"t", "a"}, ColumnRef{"v", "b"}});
  // The InList flag set to true prints as NotIn.
  Expr in{Expr::InList{col("c"), {lit_int(1), Literal{Literal::PositionalParam{}}}, true}};
  s.where_clause = Expr::make_or(
      Expr::make_and(std::move(in), Expr::make_not(Expr{Expr::IsNull{col("d"), false}})),
      cmp("e", CmpOp::Gt, Literal{Literal::NamedParam{"p"}}));
  s.group_by.push_back(col("a"));
  s.having = Expr{Expr::Compare{AggCall{AggFunc::Sum, col("f"), false}, CmpOp::Gt, lit_int(0)}};
  // true prints DESC. Binary collation prints COLLATE binary, while the Unicode key prints as
  // plain "b ASC".
  s.order_by.push_back(OrderKey{col("a"), true, collate::Collation::Binary});
  s.order_by.push_back(OrderKey{col("b"), false, collate::Collation::Unicode});
  s.limit = LimitValue{LimitValue::Positional{}};
  s.offset = LimitValue{LimitValue::Named{"skip"}};
  // The select body is reached through body, which the tests dereference, so a copy of the
  // statement must copy the body itself.
  return Statement{Statement::Select{std::move(s)}};
}

TEST(StatementCopy, DeepCopyIsEqualAndIndependent) {
  const Statement original = sample_select();
  const std::string before = debug_string(original);
  // Pins the full rendering so that any change in the copy below can be detected.
  EXPECT_EQ(before,
            "Select { items: [*, t.a AS x, Count(DISTINCT b)], from: t, joins: [Left u AS v ON t.a = v.b], "
            "where: Or(And(NotIn(c, [Int(1), PositionalParam]), Not(IsNull(d))), "
            "Compare(e > NamedParam(\"p\"))), group_by: [a], having: Compare(Sum(f) > Int(0)), "
            "order_by: [a DESC COLLATE binary, b ASC], limit: Positional, offset: Named(\"skip\") }");

  // After the copy, edits reach into the IN list, under NOT, into the OR's second term, and into
  // the limit and items. The original's text is unchanged, so no nested part is shared.
  Statement copy = original;
  EXPECT_EQ(copy, original);
  // Edit every nested level of the copy.
  SelectStmt& body = *std::get<Statement::Select>(copy.v).body;
  auto& or_terms = std::get<Expr::Or>(body.where_clause->v).terms;
  auto& and_terms = std::get<Expr::And>(or_terms[0].v).terms;
  std::get<Expr::InList>(and_terms[0].v).list[1] = Literal{Literal::Bound{Value::int64(7)}};
  std::get<Expr::IsNull>(std::get<Expr::Not>(and_terms[1].v).inner->v).negated = true;
  std::get<Expr::Compare>(or_terms[1].v).right = Literal{Literal::Bound{Value::text("v")}};
  body.limit = LimitValue{LimitValue::Count{3}};
  body.items.clear();

  EXPECT_NE(copy, original);
  EXPECT_EQ(debug_string(original), before);
  EXPECT_EQ(debug_string(copy),
            "Select { items: [], from: t, joins: [Left u AS v ON t.a = v.b], "
            "where: Or(And(NotIn(c, [Int(1), Bound(Int64(7))]), Not(IsNotNull(d))), "
            "Compare(e > Bound(Text(\"v\")))), group_by: [a], having: Compare(Sum(f) > Int(0)), "
            "order_by: [a DESC COLLATE binary, b ASC], limit: Count(3), offset: Named(\"skip\") }");
}

// Assigning over a statement of another variant (DropTable) must also copy in depth. Renaming b's
// table leaves a's "t" as it was.
TEST(StatementCopy, AssignmentCopiesToo) {
  Statement a = sample_select();
  Statement b{Statement::DropTable{"x", true}};
  b = a;
  EXPECT_EQ(a, b);
  std::get<Statement::Select>(b.v).body->from.name = "other";
  EXPECT_EQ(std::get<Statement::Select>(a.v).body->from.name, "t");
}

// ColumnDef prints optional parts only when set. not_null and if_exists print as bare flags.
// references prints as table(column) ON DELETE action, and the first ForeignKeyDef field is not
// shown.
TEST(StatementDebug, FlagsAndOptionalFieldsShowOnlyWhenSet) {
  ColumnDef def;
  def.name = "owner";
  def.column_type = ColumnType::Text;
  def.max_length = 40;
  def.not_null = true;
  def.default_value = lit_str("x");
  def.references = schema::ForeignKeyDef{"owner", "users", "id", schema::OnDelete::Cascade};
  Statement add{Statement::AddColumn{"t", def}};
  EXPECT_EQ(debug_string(add),
            "AddColumn { table: t, column: ColumnDef { name: owner, type: text, max_length: 40, not_null, "
            "default: Str(\"x\"), references: users(id) ON DELETE cascade } }");
  EXPECT_EQ(debug_string(Statement{Statement::DropIndex{"t", "c", false}}), "DropIndex { table: t, column: c }");
  EXPECT_EQ(debug_string(Statement{Statement::DropIndex{"t", "c", true}}),
            "DropIndex { table: t, column: c, if_exists }");
}

}  // namespace ast_test
}  // namespace
}  // namespace vorlakdb::sql::ast
