// The gateway observation target check. A scope that passes it can be compared field by field
// with another: every identifier it carries is bounded and none of its counters is unset.
#include "router/gateway_observations.hpp"

#include "common/ids.hpp"

namespace router {

namespace {

constexpr std::string_view kPcmTarget = "pcm";
constexpr std::string_view kProgrammeTargetPrefix = "programme:";

bool is_target(std::string_view output_id) {
  if (output_id == kPcmTarget) return true;
  if (!output_id.starts_with(kProgrammeTargetPrefix)) return false;
  return common::is_valid_source_id(output_id.substr(kProgrammeTargetPrefix.size()));
}

}  // namespace

bool validate_target(const store::Scope& s) {
  if (!common::is_valid_source_id(s.source_id) || !is_target(s.output_id)) return false;
  if (s.native_run_id.empty() || s.native_run_id.size() > 256) return false;
  if (!common::is_lower_hex_32(s.attempt_id) || !common::is_lower_hex_32(s.writer_session_id))
    return false;
  return s.settings_generation != 0 && s.opening_request_id != 0 && s.native_generation != 0 &&
         s.minimum_packet_sequence != 0;
}

}  // namespace router
