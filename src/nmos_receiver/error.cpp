// The fixed refusals of the own receivers, kept together so the texts the controllers see are in
// one place.
#include "nmos_receiver/error.hpp"

namespace nmos_receiver {

namespace {

constexpr std::string_view kIncompatibleSdp =
    "replacement SDP is incompatible with existing operator programme maps or whole-source "
    "loudness layout; update or remove those declarations deliberately before changing "
    "transport: ";
constexpr std::string_view kGenerationExhausted = "receiver state generation exhausted";
constexpr std::string_view kSsrcEpochExhausted = "SSRC learning activation epoch exhausted";
constexpr std::string_view kSecondRtpLeg = "unexpected second RTP leg";
constexpr std::string_view kInterfaceIp = "interface_ip must be the fixed IPv4 address or auto";
constexpr std::string_view kTransportParamsArray = "transport_params must be an array";
constexpr std::string_view kDestinationPort = "destination_port must be 1024..65535 or auto";
constexpr std::string_view kRtpEnabled = "rtp_enabled must be a boolean";
constexpr std::string_view kAdvertisedBaseUrl = "invalid advertised base URL";

}  // namespace

ReceiverError api_error(std::uint16_t status, std::string_view message) {
  return ReceiverError{std::string(message), status};
}

ReceiverError bad_request(std::string_view message) {
  return api_error(400, message);
}

ReceiverError conflict(std::string_view message) {
  return api_error(409, message);
}

ReceiverError not_found(std::string_view message) {
  return api_error(404, message);
}

ReceiverError incompatible_sdp_error(std::string_view text) {
  return bad_request(std::string(kIncompatibleSdp) + std::string(text));
}

ReceiverError conflict_generation_exhausted() {
  return conflict(kGenerationExhausted);
}

ReceiverError ssrc_learning_epoch_exhausted() {
  return conflict(kSsrcEpochExhausted);
}

ReceiverError second_rtp_leg_error() {
  return bad_request(kSecondRtpLeg);
}

ReceiverError interface_ip_error() {
  return bad_request(kInterfaceIp);
}

ReceiverError transport_params_array_error() {
  return bad_request(kTransportParamsArray);
}

ReceiverError destination_port_error() {
  return bad_request(kDestinationPort);
}

ReceiverError rtp_enabled_error() {
  return bad_request(kRtpEnabled);
}

ReceiverError advertised_base_url_error() {
  return bad_request(kAdvertisedBaseUrl);
}

}  // namespace nmos_receiver
