// Strict JSON reader and streaming writer.
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace common {
namespace {

TEST(JsonParse, KeepsMembersInWrittenOrder) {
  auto n = parse_json_node(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->keys, (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace common
