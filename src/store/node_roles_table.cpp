// The node-role table step. Its failure speaks the node-role language, so that an operator sees
// the same sentence whether the row could not be made, written or read.
#include "store/node_roles_table.hpp"

#include "common/sqlite.hpp"

namespace store {

std::expected<void, node_roles::NodeRoleError> create_node_roles_table(
    common::SqliteConnection& connection) {
  if (auto done = connection.execute(kNodeRolesTableStatement); !done)
    return std::unexpected(node_roles::NodeRoleError::unavailable());
  return {};
}

}  // namespace store
