// The declarative fleet configuration kept by the fleet controller: the fleet's identity and
// label, its sites, expected nodes, planned roles, declared management connections, revoked node
// identifiers and its one setting. Intent only: holding or saving it changes no node. This holds
// the records and their JSON value form; plain values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/record.hpp"

namespace fleet_controller {

struct Site {
  std::string site_id;
  std::string label;
  bool operator==(const Site&) const = default;
};

struct Node {
  std::string node_id;
  std::string label;
  std::optional<std::string> site_id;  // none: the node belongs to no site
  bool operator==(const Node&) const = default;
};

struct RoleAssignment {
  std::string node_id;
  std::vector<std::string> role_ids;
  bool operator==(const RoleAssignment&) const = default;
};

struct ConnectionDeclaration {
  std::string connection_id;
  std::string node_id;
  std::string provider;
  std::string endpoint_ref;
  std::string service_scope;
  bool operator==(const ConnectionDeclaration&) const = default;
};

struct Settings {
  std::uint32_t observation_interval_seconds = 0;
  bool operator==(const Settings&) const = default;
};

struct Config {
  std::uint32_t schema_version = 0;
  std::string fleet_id;
  std::string label;
  std::vector<Site> sites;
  std::vector<Node> nodes;
  std::vector<RoleAssignment> role_assignments;
  std::vector<ConnectionDeclaration> connections;
  std::vector<std::string> revoked_node_ids;
  Settings settings;
  bool operator==(const Config&) const = default;
};

// The configuration as a JSON object value with its nine members (every collection present, empty
// or not; a node without a site has "site_id": null). As a value its objects list their keys in
// byte order when written out. Fails only when the JSON writer does.
common::IoResult<nlohmann::json> config_to_value(const Config& config);
// Sets the member "settings" of the object under construction.
void settings_member(nlohmann::json& object, const Settings& settings);

}  // namespace fleet_controller

template <>
struct common::RecordSchema<fleet_controller::Site> {
  using S = fleet_controller::Site;
  static constexpr std::string_view name = "Site";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::site_id>("site_id"), common::field<&S::label>("label"));
};

template <>
struct common::RecordSchema<fleet_controller::Node> {
  using N = fleet_controller::Node;
  static constexpr std::string_view name = "Node";
  static constexpr auto fields =
      std::make_tuple(common::field<&N::node_id>("node_id"), common::field<&N::label>("label"),
                      common::field<&N::site_id>("site_id", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<fleet_controller::RoleAssignment> {
  using R = fleet_controller::RoleAssignment;
  static constexpr std::string_view name = "RoleAssignment";
  static constexpr auto fields = std::make_tuple(common::field<&R::node_id>("node_id"),
                                                 common::field<&R::role_ids>("role_ids"));
};

template <>
struct common::RecordSchema<fleet_controller::ConnectionDeclaration> {
  using C = fleet_controller::ConnectionDeclaration;
  static constexpr std::string_view name = "ConnectionDeclaration";
  static constexpr auto fields = std::make_tuple(
      common::field<&C::connection_id>("connection_id"), common::field<&C::node_id>("node_id"),
      common::field<&C::provider>("provider"), common::field<&C::endpoint_ref>("endpoint_ref"),
      common::field<&C::service_scope>("service_scope"));
};

template <>
struct common::RecordSchema<fleet_controller::Settings> {
  using S = fleet_controller::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::observation_interval_seconds>("observation_interval_seconds"));
};

template <>
struct common::RecordSchema<fleet_controller::Config> {
  using C = fleet_controller::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      common::field<&C::schema_version>("schema_version"), common::field<&C::fleet_id>("fleet_id"),
      common::field<&C::label>("label"), common::field<&C::sites>("sites"),
      common::field<&C::nodes>("nodes"), common::field<&C::role_assignments>("role_assignments"),
      common::field<&C::connections>("connections"),
      common::field<&C::revoked_node_ids>("revoked_node_ids"),
      common::field<&C::settings>("settings"));
};
