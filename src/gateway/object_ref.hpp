// A reference to one object on one node of the fleet: the node that holds it and the object's own
// identifier there. Aggregations, their assignments and routes name their endpoints this way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace gateway {

struct ObjectRef {
  std::string node_id;
  std::string id;
  bool operator==(const ObjectRef&) const = default;
};

// Both members required, in any order; no other member, none twice.
std::expected<ObjectRef, std::string> read_object_ref(std::string_view text);

}  // namespace gateway

template <>
struct common::RecordSchema<gateway::ObjectRef> {
  using R = gateway::ObjectRef;
  static constexpr std::string_view name = "ObjectRef";
  static constexpr auto fields =
      std::make_tuple(common::field<&R::node_id>("node_id"), common::field<&R::id>("id"));
};
