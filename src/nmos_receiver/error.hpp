// The refusal of the own NMOS receivers: a message and the HTTP status the own-node API answers
// with, plus the constructors of the fixed refusals shared by deployment, synchronisation and
// staging. Plain values; any thread may build them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nmos_receiver {

struct ReceiverError {
  std::string message;
  std::uint16_t status = 400;

  bool operator==(const ReceiverError&) const = default;
};

inline constexpr std::string_view kUnknownOwnReceiver = "Unknown own receiver";

ReceiverError api_error(std::uint16_t status, std::string_view message);
ReceiverError bad_request(std::string_view message);
ReceiverError conflict(std::string_view message);
ReceiverError not_found(std::string_view message = kUnknownOwnReceiver);
// 400: the operator's programme maps or loudness layout do not fit the replacement SDP.
ReceiverError incompatible_sdp_error(std::string_view text);
ReceiverError conflict_generation_exhausted();
// 409: an activation that learns the SSRC would take an epoch above 2^53 - 1.
ReceiverError ssrc_learning_epoch_exhausted();
ReceiverError second_rtp_leg_error();
ReceiverError interface_ip_error();
ReceiverError transport_params_array_error();
ReceiverError destination_port_error();
ReceiverError rtp_enabled_error();
ReceiverError advertised_base_url_error();

}  // namespace nmos_receiver
