#include <gtest/gtest.h>

#include "schema/ddl.h"

namespace vorlakdb::ddl {
namespace {
namespace ddl_rewrite_test {

using schema::Column;
using schema::IndexDef;
using schema::TableSchema;

Column col(std::string name, ColumnType type = ColumnType::Text) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// Table t(a, emb, b) with a unique and a plain index on emb's neighbour a,
// a vector index and a text index; table c(a).
std::vector<TableSchema> sample() {
  TableSchema t;
  t.name = "t";
  t.epoch = 7;
  Column emb = col("emb", ColumnType::Vector);
  emb.dim = 3;
  t.columns = {col("a"), emb, col("b")};
  t.indexes = {IndexDef{"a", true}, IndexDef{"a", false}, IndexDef{"b", false}};
  schema::VectorIndexDef v;
  v.column = "emb";
  t.vector_indexes = {v};
  t.text_indexes = {schema::TextIndexDef{"a"}, schema::TextIndexDef{"b"}};
  TableSchema c;
  c.name = "c";
  c.columns = {col("a")};
  return {t, c};
}

TEST(RewriteTest, CompactChangesNothing) {
  std::vector<TableSchema> tables = sample();
  Rewrite::compact().apply_to_catalog(tables);
  EXPECT_EQ(tables, sample());
  EXPECT_EQ(Rewrite::compact().output_table("t", tables), "t");
  EXPECT_EQ(Rewrite::compact().output_table("gone", tables), "gone");
}

TEST(RewriteTest, RenameTableKeepsEverythingButTheName) {
  std::vector<TableSchema> tables = sample();
  const std::vector<TableSchema> before = tables;
  Rewrite r = Rewrite::rename_table("t", "u");
  r.apply_to_catalog(tables);
  EXPECT_EQ(tables[0].name, "u");
  TableSchema expected = before[0];
  expected.name = "u";
  EXPECT_EQ(tables[0], expected);
  EXPECT_EQ(tables[1], before[1]);
  EXPECT_EQ(r.output_table("t", before), "u");
  EXPECT_EQ(r.output_table("c", before), "c");
  EXPECT_EQ(r.output_table("T", before), "T");  // exact case only

  std::vector<TableSchema> untouched = sample();
  Rewrite::rename_table("missing", "x").apply_to_catalog(untouched);
  EXPECT_EQ(untouched, sample());
}

TEST(RewriteTest, RenameNeverBringsBackADroppedTablesRows) {
  // Records still stored under "u" belong to a dropped table u: renaming t
  // to u must not carry them over as rows of the renamed table.
  const std::vector<TableSchema> before = sample();
  Rewrite r = Rewrite::rename_table("t", "u");
  EXPECT_EQ(r.output_table("u", before), std::nullopt);
  // Carried out again after the catalog already names u (an interrupted
  // rename finished at open), u's records are the renamed table's own.
  std::vector<TableSchema> after = before;
  r.apply_to_catalog(after);
  EXPECT_EQ(r.output_table("u", after), "u");
}

TEST(RewriteTest, RenameColumnTakesItsIndexesAlong) {
  std::vector<TableSchema> tables = sample();
  Rewrite::rename_column("t", "a", "z").apply_to_catalog(tables);
  const TableSchema& t = tables[0];
  EXPECT_EQ(t.columns[0].name, "z");
  EXPECT_EQ(t.columns[1].name, "emb");
  EXPECT_EQ(t.indexes[0].column, "z");
  EXPECT_TRUE(t.indexes[0].unique);
  EXPECT_EQ(t.indexes[1].column, "z");
  EXPECT_EQ(t.indexes[2].column, "b");
  EXPECT_EQ(t.text_indexes[0].column, "z");
  EXPECT_EQ(t.text_indexes[1].column, "b");
  EXPECT_EQ(tables[1].columns[0].name, "a");  // same name in another table

  Rewrite::rename_column("t", "emb", "vec").apply_to_catalog(tables);
  EXPECT_EQ(tables[0].vector_indexes[0].column, "vec");
}

TEST(RewriteTest, DropColumnRemovesItAndItsIndexes) {
  std::vector<TableSchema> tables = sample();
  Rewrite::drop_column("t", "emb").apply_to_catalog(tables);
  const TableSchema& t = tables[0];
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "a");
  EXPECT_EQ(t.columns[1].name, "b");
  EXPECT_TRUE(t.vector_indexes.empty());
  EXPECT_EQ(t.indexes.size(), 3u);

  Rewrite::drop_column("t", "a").apply_to_catalog(tables);
  ASSERT_EQ(tables[0].indexes.size(), 1u);
  EXPECT_EQ(tables[0].indexes[0].column, "b");
  ASSERT_EQ(tables[0].text_indexes.size(), 1u);
  EXPECT_EQ(tables[0].text_indexes[0].column, "b");
}

TEST(RewriteTest, FollowsTheIntent) {
  DdlIntent rename{RenameTable{"t", "u"}};
  std::optional<Rewrite> r = Rewrite::for_intent(rename);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, Rewrite::Kind::RenameTable);
  EXPECT_EQ(r->from, "t");
  EXPECT_EQ(r->to, "u");
  DdlIntent column{RenameColumn{"t", "a", "z"}};
  r = Rewrite::for_intent(column);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, Rewrite::Kind::RenameColumn);
  EXPECT_EQ(r->table, "t");
  EXPECT_EQ(r->from, "a");
  DdlIntent drop{DropColumn{"t", "a"}};
  EXPECT_EQ(Rewrite::for_intent(drop)->column, "a");
  DdlIntent add{AddColumn{"t", col("n"), false}};
  EXPECT_FALSE(Rewrite::for_intent(add).has_value());
}

}  // namespace ddl_rewrite_test
}  // namespace
}  // namespace vorlakdb::ddl
