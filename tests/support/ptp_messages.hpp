// PTPv2 datagrams for tests and benchmarks: Sync, Follow_Up, Announce and other types with the
// fields a case needs to vary, written big-endian as on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace test_support {

struct PtpMessageSpec {
  std::uint8_t message_type = 0;  // 0 Sync, 8 Follow_Up, 11 Announce
  std::uint8_t version_byte = 0x02;
  std::uint8_t transport_specific = 0;
  std::uint8_t domain = 0;
  std::uint16_t flags = 0x0200;  // two-step
  std::int64_t correction = 0;
  std::array<std::uint8_t, 10> port_identity{0xa2, 0xcc, 0x91, 0xff, 0xfe, 0xa1, 0x14, 0xd4, 0, 1};
  std::uint16_t sequence = 0;
  std::uint8_t control = 0;
  std::int8_t log_interval = 0;
  std::uint64_t origin_seconds = 1000;
  std::uint32_t origin_nanoseconds = 500;
  std::array<std::uint8_t, 8> grandmaster{0xa2, 0xcc, 0x91, 0xff, 0xfe, 0xa1, 0x14, 0xd4};
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> tlvs;
  std::optional<std::uint16_t> message_length;  // the header's; default: the real length
  std::optional<std::size_t> datagram_bytes;    // cut or pad the datagram to this
};

inline void put_be(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value,
                   std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

inline std::vector<std::uint8_t> ptp_message(const PtpMessageSpec& s) {
  const std::size_t body = s.message_type == 11 ? 64 : 44;
  std::vector<std::uint8_t> m(body, 0);
  for (const auto& [type, value] : s.tlvs) {
    const std::size_t at = m.size();
    m.resize(at + 4 + value.size());
    put_be(m, at, type, 2);
    put_be(m, at + 2, value.size(), 2);
    std::copy(value.begin(), value.end(), m.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  m[0] = static_cast<std::uint8_t>((s.transport_specific << 4) | (s.message_type & 0x0f));
  m[1] = s.version_byte;
  put_be(m, 2, s.message_length.value_or(static_cast<std::uint16_t>(m.size())), 2);
  m[4] = s.domain;
  put_be(m, 6, s.flags, 2);
  put_be(m, 8, static_cast<std::uint64_t>(s.correction), 8);
  std::copy(s.port_identity.begin(), s.port_identity.end(), m.begin() + 20);
  put_be(m, 30, s.sequence, 2);
  m[32] = s.control;
  m[33] = static_cast<std::uint8_t>(s.log_interval);
  put_be(m, 34, s.origin_seconds, 6);
  put_be(m, 40, s.origin_nanoseconds, 4);
  if (s.message_type == 11) {
    put_be(m, 44, 37, 2);  // currentUtcOffset
    m[47] = 128;           // priority1
    m[48] = 248;           // clockClass
    m[49] = 0xfe;          // clockAccuracy
    put_be(m, 50, 0xffff, 2);
    m[52] = 128;
    std::copy(s.grandmaster.begin(), s.grandmaster.end(), m.begin() + 53);
    put_be(m, 61, 0, 2);
    m[63] = 0xa0;
  }
  if (s.datagram_bytes) m.resize(*s.datagram_bytes, 0);
  return m;
}

}  // namespace test_support
