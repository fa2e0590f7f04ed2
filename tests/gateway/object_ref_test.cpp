// Fleet object references.
#include "gateway/object_ref.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(GatewayObjectRef, ReaderTable) {
  EXPECT_EQ(*read_object_ref(R"({"node_id":"n1","id":"src-1"})"), (ObjectRef{"n1", "src-1"}));
  EXPECT_EQ(*read_object_ref(R"({"id":"src-1","node_id":"n1"})"), (ObjectRef{"n1", "src-1"}));
  const std::pair<const char*, const char*> refused[] = {
      {R"({"node_id":"n1","id":"a","label":"x"})",
       "unknown field `label`, expected `node_id` or `id`"},
      {R"({"node_id":"n1","node_id":"n2","id":"a"})", "duplicate field `node_id`"},
      {R"({"id":"a"})", "missing field `node_id`"},
      {R"({"node_id":"n1"})", "missing field `id`"},
      {R"({"node_id":1,"id":"a"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, expected] : refused) {
    auto r = read_object_ref(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().substr(0, r.error().find(" at line ")), expected) << text;
  }
}

}  // namespace
}  // namespace gateway
