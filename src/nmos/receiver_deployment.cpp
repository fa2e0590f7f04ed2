// Reading the own-receiver deployment file. The record reader applies the member rules; the name
// readers here are the same tables for callers that match names themselves.
#include "nmos/receiver_deployment.hpp"

#include <fmt/format.h>

namespace nmos {
namespace {

template <std::size_t N>
std::optional<std::size_t> position_of(const std::array<std::string_view, N>& names,
                                       std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

template <std::size_t N>
std::expected<std::size_t, std::string> strict_position_of(
    const std::array<std::string_view, N>& names, std::string_view name) {
  if (auto i = position_of(names, name)) return *i;
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", name, common::expected_names(names)));
}

}  // namespace

std::expected<ReceiverDeployment, std::string> parse_receiver_deployment(std::string_view bytes) {
  return common::read_json_text<ReceiverDeployment>(bytes);
}

std::optional<std::size_t> match_deployment_member(std::string_view name) {
  return position_of(kDeploymentMembers, name);
}

std::expected<std::size_t, std::string> match_slot_member(std::string_view name) {
  return strict_position_of(kSlotMembers, name);
}

std::expected<std::size_t, std::string> match_slot_leg_member(std::string_view name) {
  return strict_position_of(kSlotLegMembers, name);
}

}  // namespace nmos
