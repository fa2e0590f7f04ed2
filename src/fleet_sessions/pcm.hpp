// The context a node states for a PCM source read it answers for the controller (Projection):
// the request and read context it belongs to, the source and configuration, whether the
// configuration history is proven, and the recordings that back the read. Immutable once
// received; the read's state holds it shared and the writers only borrow it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"
#include "export_jobs/long_pcm.hpp"

namespace fleet_sessions {

struct Projection {
  std::uint8_t schema_version = 0;
  std::string context_digest;
  std::string request_digest;
  std::string source_ref;
  std::uint64_t configuration_revision = 0;
  std::string operation_configuration_sha256;
  std::string current_source_definition_sha256;
  bool selected_subset_only = false;
  bool historical_configuration_proven = false;
  std::vector<export_jobs::LongPcmMember> members;
  bool operator==(const Projection&) const = default;
};

// The value of the read status member "projection": null without a projection, else an object
// of the ten keys (the revision as a decimal string).
nlohmann::json projection_to_value(const Projection* projection);

}  // namespace fleet_sessions

template <>
struct common::RecordSchema<fleet_sessions::Projection> {
  using P = fleet_sessions::Projection;
  static constexpr std::string_view name = "Projection";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::schema_version>("schema_version"),
      common::field<&P::context_digest>("context_digest"),
      common::field<&P::request_digest>("request_digest"),
      common::field<&P::source_ref>("source_ref"),
      common::field_with<&P::configuration_revision, common::CanonicalCounter>(
          "configuration_revision"),
      common::field<&P::operation_configuration_sha256>("operation_configuration_sha256"),
      common::field<&P::current_source_definition_sha256>("current_source_definition_sha256"),
      common::field<&P::selected_subset_only>("selected_subset_only"),
      common::field<&P::historical_configuration_proven>("historical_configuration_proven"),
      common::field<&P::members>("members"));
};
