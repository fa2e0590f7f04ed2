// Read-only SQLite URIs: component checks, percent-encoding, and a real SQLite open through one.
#include "server/read_only_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace server {
namespace {

TEST(SqliteReadonlyUri, PercentEncodesEverythingOutsideTheUnreservedSet) {
  EXPECT_EQ(sqlite_readonly_uri_for_path("/data", "events.sqlite3").value(),
            "file:/data/events.sqlite3?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_readonly_uri_for_path("/data/", "a b").value(),
            "file:/data/a%20b?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_readonly_uri_for_path("/d?x#y", "\xc3\xa9.db").value(),
            "file:/d%3Fx%23y/%C3%A9.db?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_readonly_uri_for_path("/A-z_0.9~", "%&=+").value(),
            "file:/A-z_0.9~/%25%26%3D%2B?mode=ro&immutable=1");
  EXPECT_EQ(sqlite_readonly_uri_for_path("/data", "data/events.sqlite3").value(),
            "file:/data/data/events.sqlite3?mode=ro&immutable=1");
}

TEST(SqliteReadonlyUri, RefusesUnsafeNames) {
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/../b"),
        std::string("/etc/passwd"), std::string("a//b"), std::string("a/"), std::string("./a"),
        std::string("a\0b", 3)}) {
    auto refused = sqlite_readonly_uri_for_path("/data", name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), common::IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "invalid SQLite component name");
  }
}

TEST(SqliteReadonlyUri, OpensTheDatabaseReadOnlyThroughSqlite) {
  std::string pattern = "/tmp/platform-fs-test ?#-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string db_path = dir + "/ev ents.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (7);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto uri = sqlite_readonly_uri(dir_fd.get(), "ev ents.db");
  ASSERT_TRUE(uri) << uri.error().message();

  sqlite3* ro = nullptr;
  ASSERT_EQ(sqlite3_open_v2(uri->c_str(), &ro, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  int value = 0;
  sqlite3_exec(
      ro, "SELECT x FROM t",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &value, nullptr);
  EXPECT_EQ(value, 7);
  EXPECT_NE(sqlite3_exec(ro, "INSERT INTO t VALUES (8)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(ro);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace server
