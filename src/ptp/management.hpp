// The client of the local PTP daemon's management socket (LinuxPTP's ptp4l): one round of GET
// requests for TIME_STATUS_NP, PARENT_DATA_SET, CURRENT_DATA_SET, DEFAULT_DATA_SET,
// TIME_PROPERTIES_DATA_SET, PORT_DATA_SET and PORT_PROPERTIES_NP over a Unix datagram socket,
// addressed to all ports, read into one management sample. The client binds its own socket file
// in the private runtime directory and removes it after the round. Read-only: it never sends a
// SET or a COMMAND. Blocking; runs on the clock-health thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/ptp_monitor.hpp"

namespace ptp {

// Management ids this client asks for.
inline constexpr std::uint16_t kMgmtDefaultDataSet = 0x2000;
inline constexpr std::uint16_t kMgmtCurrentDataSet = 0x2001;
inline constexpr std::uint16_t kMgmtParentDataSet = 0x2002;
inline constexpr std::uint16_t kMgmtTimePropertiesDataSet = 0x2003;
inline constexpr std::uint16_t kMgmtPortDataSet = 0x2004;
inline constexpr std::uint16_t kMgmtTimeStatusNp = 0xC000;
inline constexpr std::uint16_t kMgmtPortPropertiesNp = 0xC004;

inline constexpr std::string_view kManagementUnavailablePrefix =
    "LinuxPTP management socket unavailable: ";
inline constexpr std::string_view kManagementNoAnswer =
    "LinuxPTP management request timed out without an answer";

// What one round addresses.
struct ManagementRequest {
  std::string endpoint;     // the daemon's socket
  std::string runtime_dir;  // where the client's own socket file is bound
  std::uint8_t domain = 0;
  std::uint8_t transport_specific = 0;
  std::uint64_t timeout_ms = 2500;
};

// One GET message (header, management body, an empty management TLV) for the id.
std::vector<std::uint8_t> encode_management_get(std::uint16_t id, std::uint16_t sequence,
                                                std::uint8_t domain,
                                                std::uint8_t transport_specific);

// The answers of one round, read into a sample. Answers that are not management responses, or
// whose sequence is not one asked for, are ignored; a value that cannot be read becomes a field
// issue; an id that got no answer becomes a field issue naming it.
struct ManagementAnswer {
  std::uint8_t domain = 0;
  std::uint16_t id = 0;
  std::string port;  // the answering port's identity as pmc writes it
  bool error_status = false;
  std::vector<std::uint8_t> data;
};

// The answer in one datagram, or nothing when it is no management response to a GET.
std::optional<ManagementAnswer> decode_management_answer(std::span<const std::uint8_t> datagram);

// A sample from the answers of one round (at least one).
model::PtpManagementSample sample_from_answers(std::span<const ManagementAnswer> answers);

// An identity as pmc writes it: "a2cc91.fffe.a114d4".
std::string clock_identity_text(std::span<const std::uint8_t, 8> identity);

// One round against the daemon: the sample, or the failure when the socket cannot be reached or
// nothing answered within timeout_ms.
model::PtpReading sample_linuxptp(const ManagementRequest& request);

}  // namespace ptp
