// The node-role table step: its exact statement, the constraints of the table it makes, and the
// node-role error that replaces any database failure.
#include "store/node_roles_table.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"

namespace store {
namespace {

using common::SqliteConnection;

SqliteConnection memory_db() {
  auto db = SqliteConnection::open(":memory:");
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

bool insert(SqliteConnection& db, std::int64_t id, const std::string& payload) {
  auto statement = db.prepare("INSERT INTO node_roles(id,payload) VALUES(?1,?2)");
  return statement && statement->bind_int64(1, id) && statement->bind_text(2, payload) &&
         statement->run();
}

std::int64_t row_count(SqliteConnection& db) {
  auto statement = db.prepare("SELECT count(*) FROM node_roles");
  EXPECT_TRUE(statement && *statement->step());
  return statement->column_int64(0);
}

TEST(NodeRolesTable, StatementIsExactly139Bytes) {
  EXPECT_EQ(kNodeRolesTableStatement.size(), 139u);
}

TEST(NodeRolesTable, CreatedEmptyAndKeptOnTheNextRun) {
  SqliteConnection db = memory_db();
  ASSERT_TRUE(create_node_roles_table(db));
  EXPECT_EQ(row_count(db), 0);
  ASSERT_TRUE(insert(db, 1, R"({"schema_version":1})"));
  ASSERT_TRUE(create_node_roles_table(db));
  EXPECT_EQ(row_count(db), 1);
}

TEST(NodeRolesTable, OneRowOfAtMost2048Bytes) {
  SqliteConnection db = memory_db();
  ASSERT_TRUE(create_node_roles_table(db));
  EXPECT_FALSE(insert(db, 2, "{}"));  // CHECK(id=1)
  ASSERT_TRUE(insert(db, 1, std::string(2048, 'a')));
  EXPECT_FALSE(insert(db, 1, "{}"));  // primary key
  ASSERT_TRUE(db.execute("DELETE FROM node_roles"));
  EXPECT_FALSE(insert(db, 1, std::string(2049, 'a')));
  std::string two_byte_chars;
  for (int i = 0; i < 1025; ++i) two_byte_chars += "\xc3\xa9";  // 1025 characters, 2050 bytes
  EXPECT_FALSE(insert(db, 1, two_byte_chars));
  EXPECT_TRUE(insert(db, 1, two_byte_chars.substr(0, 2048)));
}

TEST(NodeRolesTable, AnyDatabaseFailureIsTheNodeRoleError) {
  SqliteConnection clash = memory_db();
  ASSERT_TRUE(clash.execute("CREATE TABLE t(x); CREATE INDEX node_roles ON t(x);"));
  auto made = create_node_roles_table(clash);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), node_roles::NodeRoleError::unavailable());
  EXPECT_EQ(node_roles::role_error_message(made.error()),
            "Node-role persistence unavailable; reload before retrying");

  auto read_only = SqliteConnection::open(":memory:", common::SqliteOpenMode::ReadOnly);
  if (read_only) {
    auto refused = create_node_roles_table(*read_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, node_roles::NodeRoleError::Kind::Unavailable);
  }
}

}  // namespace
}  // namespace store
