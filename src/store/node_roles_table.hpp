// The "node_roles" table of the events database: one row at most (id 1) holding the node role
// set's payload of at most 2048 bytes. Created by one schema step of the events database's open;
// a table of that name that exists already is left exactly as it is.
#pragma once

#include <expected>
#include <string_view>

#include "node_roles/role_set.hpp"

namespace common {
class SqliteConnection;
}

namespace store {

inline constexpr std::string_view kNodeRolesTableStatement =
    "CREATE TABLE IF NOT EXISTS node_roles(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT "
    "NULL CHECK(length(CAST(payload AS BLOB))<=2048));";

// Runs the statement once on the connection, nothing else. Any failure of the database (read
// only, locked, full, damaged, a clashing object of that name) is the node-role "unavailable"
// error; the database's own error is dropped.
std::expected<void, node_roles::NodeRoleError> create_node_roles_table(
    common::SqliteConnection& connection);

}  // namespace store
