// The four PTP multicast sockets of one observation session (event and general messages on the
// primary group 224.0.1.129 and the peer-delay group 224.0.0.107) and the receive of one
// datagram from them. The server opens the sockets itself and asks the privileged PTP socket
// service only when the reserved ports are refused; either way every socket ends verified in
// one state. A set owns its four descriptors; everything here runs on the capture owner thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace ptp {

inline constexpr std::size_t kPtpSocketCount = 4;

inline constexpr std::string_view kInvalidPtpSocketScope =
    "invalid native PTP socket scope or options";
inline constexpr std::string_view kPtpDatagramOutsideScope =
    "PTP datagram outside selected multicast scope";
inline constexpr std::string_view kPtpObservationClockInvalid = "PTP observation clock invalid";
inline constexpr std::string_view kPtpObservationClockOverflow = "PTP observation clock overflow";
inline constexpr std::string_view kPtpSocketServicePrefix = "privileged PTP socket service: ";

// The four sockets in socket order: 0 primary event (224.0.1.129:319), 1 primary general
// (:320), 2 peer event (224.0.0.107:319), 3 peer general (:320).
struct PtpSocketSet {
  std::array<common::UniqueFd, kPtpSocketCount> descriptors;
  std::array<std::uint16_t, kPtpSocketCount> ports{};  // as verified: 319, 320, 319, 320
  std::uint64_t cursor = 0;                            // where the next receive starts, modulo 4
  std::uint32_t interface_index = 0;                   // never 0 in a verified set
};

// One received datagram; its bytes stay in the caller's buffer.
struct PtpDatagram {
  std::size_t length = 0;
  std::uint64_t observed_ns = 0;  // uptime clock right after the receive, never 0
  std::uint32_t source = 0;       // network byte order
  std::uint32_t destination = 0;  // the IP header's, network byte order
  std::uint32_t interface_index = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;  // the local port of the socket it arrived on
};

// The group of socket `index` (network byte order) and its port.
std::uint32_t multicast_group(std::size_t index);
std::uint16_t multicast_port(std::size_t index);

// The four sockets on the interface: opened directly, or from the PTP socket service when the
// direct attempt is refused with permission denied. A status of the service becomes an error
// of that number's kind whose message is kPtpSocketServicePrefix and the system's text for it.
// Blocks at most 1.5 s waiting for the service.
common::IoResult<PtpSocketSet> open_ptp_sockets(std::uint32_t interface_index);
// The same with the service listening at `service_path`.
common::IoResult<PtpSocketSet> open_ptp_sockets(std::uint32_t interface_index,
                                                const std::string& service_path);

// The direct attempt alone: the four sockets opened by this process and verified. A failure
// closes whatever was opened; ports below 1024 give permission denied to an ordinary user.
common::IoResult<PtpSocketSet> open_own_ptp_sockets(std::uint32_t interface_index);

// Checks four descriptors in socket order against the verified state (bound to their group and
// port, datagram sockets bound to the interface, packet information on, not connected,
// close-on-exec and non-blocking) and makes the set of them. Takes the descriptors: on failure
// all four are closed. A mismatch is the invalid-data error kInvalidPtpSocketScope.
common::IoResult<PtpSocketSet> verify_ptp_sockets(
    std::array<common::UniqueFd, kPtpSocketCount> descriptors, std::uint32_t interface_index);

// One datagram from the first socket that has one, trying the four round-robin from the
// cursor, which moves on by one per call. Nothing when all four would block. A truncated or
// malformed datagram, one outside the set's interface or group (kPtpDatagramOutsideScope), or
// an unusable clock reading is an error; the capture owner ends its run on it. Allocates
// nothing unless it fails.
common::IoResult<std::optional<PtpDatagram>> receive_ptp_datagram(PtpSocketSet& set,
                                                                  std::span<std::uint8_t> buffer);
// The same, reading the uptime clock from `clocks`.
common::IoResult<std::optional<PtpDatagram>> receive_ptp_datagram(PtpSocketSet& set,
                                                                  std::span<std::uint8_t> buffer,
                                                                  common::ClockSource& clocks);

}  // namespace ptp
