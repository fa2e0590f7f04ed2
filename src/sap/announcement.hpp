// SAP datagrams (session announcement and deletion, carrying an SDP) read into announcements:
// the header checks, the payload type, the SDP's character and line rules, the origin line and
// the announcement's identity, then, only for an announcement the table keeps, the metadata the
// operator sees and the verdict on adopting it. Datagrams are untrusted: every length, count and
// character class is bounded before anything is kept. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/source.hpp"

namespace sap {

// SAP header bits of byte 0 after the three version bits.
inline constexpr std::uint8_t kVersionMask = 0xE0;
inline constexpr std::uint8_t kVersionOne = 0x20;
inline constexpr std::uint8_t kAddressTypeBit = 0x10;  // IPv6 originating source
inline constexpr std::uint8_t kReservedBit = 0x08;
inline constexpr std::uint8_t kMessageTypeBit = 0x04;  // deletion
inline constexpr std::uint8_t kEncryptionBit = 0x02;
inline constexpr std::uint8_t kCompressionBit = 0x01;

inline constexpr std::size_t kSapHeaderBytes = 8;
inline constexpr std::size_t kMaxSapDatagramBytes = 16448;
// A receive buffer one byte longer than the longest datagram shows a longer one as truncated.
inline constexpr std::size_t kSapReceiveBufferBytes = kMaxSapDatagramBytes + 1;
inline constexpr std::size_t kMaxAnnouncedSdpBytes = 16384;
inline constexpr std::size_t kMaxSdpLines = 512;
inline constexpr std::size_t kMaxSdpLineBytes = 2048;
inline constexpr std::string_view kSdpPayloadType = "application/sdp";
inline constexpr std::string_view kUnnamedSession = "Unnamed SAP session";
inline constexpr std::string_view kEnterSsrc =
    "Enter the sender's SSRC before monitoring; no wildcard is inferred";

// One received datagram as the listener hands it on.
struct SapDatagram {
  std::span<const std::uint8_t> bytes;
  config::Ipv4Address sender;
  std::uint32_t interface_index = 0;  // the listener's configured interface
  std::string_view interface_name;
};

struct SapAnnouncement {
  bool deletion = false;
  std::uint16_t message_id_hash = 0;  // 0: no hash
  config::Ipv4Address origin;
  config::Ipv4Address sender;
  std::string origin_key;
  std::uint64_t session_version = 0;
  std::string sdp;
  std::string id;  // 64 lower-case hex digits
  // Set by describe_sap_announcement.
  std::string version;  // SHA-256 of sdp
  std::string name;
  std::optional<std::string> format;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::string> source;
  std::optional<std::uint64_t> stop_time;  // NTP seconds; none: unbounded
  bool compatible = false;
  std::optional<std::string> reason;
};

enum class SapRefusal : std::uint8_t { Invalid, Unsupported };

// The announcement with its header fields, origin key, session version, SDP and identity; or why
// it is refused. The first failing check decides. One SHA-256 computation, nothing else.
std::expected<SapAnnouncement, SapRefusal> parse_sap_datagram(const SapDatagram& datagram);

// Completes an accepted announcement (not a deletion) with its version digest, its metadata and
// the verdict of the source SDP parser for the listener's interface.
void describe_sap_announcement(SapAnnouncement& announcement, std::string_view interface_name);

}  // namespace sap
