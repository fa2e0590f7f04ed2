// Multicast DNS messages written byte by byte for the RAVENNA tests: a builder of headers, names,
// pointers and records, and the records a RAVENNA advertisement is made of (PTR, SRV, TXT, A).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class MdnsMessage {
 public:
  // A response (QR set, AA set) unless flags say otherwise.
  explicit MdnsMessage(std::uint16_t flags = 0x8400) {
    u16(0).u16(flags).u16(0).u16(0).u16(0).u16(0);
  }

  MdnsMessage& counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0,
                      std::uint16_t ar = 0) {
    put16(4, qd);
    put16(6, an);
    put16(8, ns);
    put16(10, ar);
    return *this;
  }
  MdnsMessage& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  MdnsMessage& u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    return *this;
  }
  MdnsMessage& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xFFFF);
  }
  MdnsMessage& raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  MdnsMessage& label(std::string_view text) {
    u8(static_cast<std::uint8_t>(text.size()));
    return raw(text);
  }
  // The dotted name's labels and the terminating zero.
  MdnsMessage& name(std::string_view dotted) {
    labels(dotted);
    return u8(0);
  }
  // The labels without the terminator (for a pointer to follow).
  MdnsMessage& labels(std::string_view dotted) {
    while (!dotted.empty()) {
      const std::size_t dot = dotted.find('.');
      label(dotted.substr(0, dot));
      if (dot == std::string_view::npos) break;
      dotted.remove_prefix(dot + 1);
    }
    return *this;
  }
  MdnsMessage& pointer(std::uint16_t offset) {
    return u16(static_cast<std::uint16_t>(0xC000 | offset));
  }
  std::size_t size() const { return bytes.size(); }

  // A record after its owner name: type, class (cache flush on request), TTL and data.
  MdnsMessage& record_fields(std::uint16_t type, std::uint32_t ttl,
                             const std::vector<std::uint8_t>& data, bool flush = false,
                             std::uint16_t klass = 1) {
    u16(type).u16(static_cast<std::uint16_t>(klass | (flush ? 0x8000 : 0))).u32(ttl);
    u16(static_cast<std::uint16_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  MdnsMessage& ptr(std::string_view owner, std::string_view target, std::uint32_t ttl = 120) {
    name(owner);
    return record_fields(12, ttl, name_bytes(target));
  }
  MdnsMessage& srv(std::string_view owner, std::string_view target, std::uint16_t port,
                   std::uint32_t ttl = 120, bool flush = false) {
    name(owner);
    std::vector<std::uint8_t> data{
        0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
    const std::vector<std::uint8_t> host = name_bytes(target);
    data.insert(data.end(), host.begin(), host.end());
    return record_fields(33, ttl, data, flush);
  }
  MdnsMessage& txt(std::string_view owner, const std::vector<std::string_view>& strings,
                   std::uint32_t ttl = 120) {
    name(owner);
    std::vector<std::uint8_t> data;
    for (std::string_view s : strings) {
      data.push_back(static_cast<std::uint8_t>(s.size()));
      data.insert(data.end(), s.begin(), s.end());
    }
    return record_fields(16, ttl, data);
  }
  MdnsMessage& a(std::string_view owner, std::uint8_t a0, std::uint8_t a1, std::uint8_t a2,
                 std::uint8_t a3, std::uint32_t ttl = 120, bool flush = false) {
    name(owner);
    return record_fields(1, ttl, {a0, a1, a2, a3}, flush);
  }

  static std::vector<std::uint8_t> name_bytes(std::string_view dotted) {
    MdnsMessage m;
    m.bytes.clear();
    m.name(dotted);
    return m.bytes;
  }

  std::vector<std::uint8_t> bytes;

 private:
  void put16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
  }
};

inline constexpr std::string_view kSessionServiceName = "_ravenna_session._sub._rtsp._tcp.local";
inline constexpr std::string_view kNodeServiceName = "_ravenna._sub._rtsp._tcp.local";

// One whole advertisement: PTR of the service type, SRV (port), TXT (when strings are given) and A.
inline MdnsMessage advertisement(std::string_view service, std::string_view instance,
                                 std::string_view host, std::uint16_t port,
                                 const std::vector<std::string_view>& txt_strings,
                                 std::array<std::uint8_t, 4> address = {10, 77, 0, 2},
                                 std::uint32_t ttl = 120) {
  MdnsMessage m;
  const std::string target = std::string(instance) + "._rtsp._tcp.local";
  const bool with_txt = txt_strings.size() > 0;
  m.counts(0, with_txt ? 4 : 3);
  m.ptr(service, target, ttl);
  m.srv(target, host, port, ttl);
  if (with_txt) m.txt(target, txt_strings, ttl);
  m.a(host, address[0], address[1], address[2], address[3], ttl);
  return m;
}

}  // namespace test_support
