// The deployment file of the node's own NMOS receivers: the node's identity, the optional
// registry, its label and advertised base URL, and the receiver slots with their optional second
// leg. Reading checks structure and types only (the own-receiver validator checks the values):
// unknown top-level keys are ignored, unknown keys of a slot or a leg are refused naming the
// record's members, and any key given twice is refused. Plain values; pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "config/source.hpp"

namespace nmos {

inline constexpr std::string_view kDefaultNodeLabel = "Tolvane Monitor";

// Member names in declared order.
inline constexpr std::array<std::string_view, 5> kDeploymentMembers{"node_id", "registry_url",
                                                                    "label", "base_url", "slots"};
inline constexpr std::array<std::string_view, 5> kSlotMembers{"name", "source_id", "interface_ip",
                                                              "interface_mac", "leg_b"};
inline constexpr std::array<std::string_view, 3> kSlotLegMembers{"media_interface", "interface_ip",
                                                                 "interface_mac"};

// The redundant second leg of a slot.
struct SlotLeg {
  std::string media_interface;
  config::Ipv4Address interface_ip;
  std::string interface_mac;

  bool operator==(const SlotLeg&) const = default;
};

// One receiver: the configured source it drives and the primary leg's interface.
struct Slot {
  std::string name;
  std::string source_id;
  config::Ipv4Address interface_ip;
  std::string interface_mac;
  std::optional<SlotLeg> leg_b;

  bool operator==(const Slot&) const = default;
};

struct ReceiverDeployment {
  std::string node_id;
  std::optional<std::string> registry_url;  // none: no registration
  std::string label{kDefaultNodeLabel};
  std::string base_url;
  std::vector<Slot> slots;

  bool operator==(const ReceiverDeployment&) const = default;
};

// The file's bytes as a deployment; the reader's text on failure (the loader shows its own
// fixed sentence instead). Only white space may follow the document.
std::expected<ReceiverDeployment, std::string> parse_receiver_deployment(std::string_view bytes);

// Name readers: a member's position. A top-level name outside the table is ignored (nothing);
// a slot or leg name outside its table is the unknown-field refusal listing the table.
std::optional<std::size_t> match_deployment_member(std::string_view name);
std::expected<std::size_t, std::string> match_slot_member(std::string_view name);
std::expected<std::size_t, std::string> match_slot_leg_member(std::string_view name);

}  // namespace nmos

template <>
struct common::RecordSchema<nmos::SlotLeg> {
  using L = nmos::SlotLeg;
  static constexpr std::string_view name = "SlotLeg";
  static constexpr const auto& keys = nmos::kSlotLegMembers;
  static constexpr auto fields = std::make_tuple(common::field<&L::media_interface>(keys[0]),
                                                 common::field<&L::interface_ip>(keys[1]),
                                                 common::field<&L::interface_mac>(keys[2]));
};

template <>
struct common::RecordSchema<nmos::Slot> {
  using S = nmos::Slot;
  static constexpr std::string_view name = "Slot";
  static constexpr const auto& keys = nmos::kSlotMembers;
  static constexpr auto fields = std::make_tuple(
      common::field<&S::name>(keys[0]), common::field<&S::source_id>(keys[1]),
      common::field<&S::interface_ip>(keys[2]), common::field<&S::interface_mac>(keys[3]),
      common::field<&S::leg_b>(keys[4], common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 4;
};

template <>
struct common::RecordSchema<nmos::ReceiverDeployment> {
  using D = nmos::ReceiverDeployment;
  static constexpr std::string_view name = "ReceiverDeployment";
  static constexpr const auto& keys = nmos::kDeploymentMembers;
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&D::node_id>(keys[0]),
                      common::field<&D::registry_url>(keys[1], common::Presence::Defaulted),
                      common::field<&D::label>(keys[2], common::Presence::Defaulted),
                      common::field<&D::base_url>(keys[3]), common::field<&D::slots>(keys[4]));
};
