// Multicast DNS parsing and queries. Offsets are checked before every read with additions that
// cannot wrap, so a message can only be refused, never read past. Compression pointers must point
// strictly backwards, which makes loops impossible; the step budget bounds a chain.
#include "ravenna/dns.hpp"

#include <unicase.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/utf8.hpp"

namespace ravenna {

namespace {

constexpr std::uint8_t kPointerBits = 0xC0;

std::expected<std::size_t, std::string_view> checked_add(std::size_t a, std::size_t b) {
  if (a > std::numeric_limits<std::size_t>::max() - b) return std::unexpected(kDnsOverflow);
  return a + b;
}

bool has_control(std::string_view label) {
  for (std::size_t i = 0; i < label.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(label, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

std::uint32_t read_u32(std::span<const std::uint8_t> m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) |
         (std::uint32_t{m[at + 2]} << 8) | std::uint32_t{m[at + 3]};
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The label in Unicode lower case; labels were checked to be UTF-8 when read.
std::string unicode_lower(std::string_view label) {
  std::size_t length = 0;
  std::uint8_t* lowered = u8_tolower(reinterpret_cast<const std::uint8_t*>(label.data()),
                                     label.size(), "", nullptr, nullptr, &length);
  if (lowered == nullptr) {
    // Only a failed allocation gets here: the ASCII fold keeps the comparison usable.
    std::string out(label);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
  }
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(lowered, &std::free);
  return std::string(reinterpret_cast<const char*>(lowered), length);
}

// One record's fields after its owner name; `offset` moves to the data's end.
std::expected<std::optional<DnsRecord>, std::string_view> read_record(
    std::span<const std::uint8_t> m, std::size_t& offset) {
  auto name = read_dns_name(m, offset);
  if (!name) return std::unexpected(name.error());
  auto type = read_dns_u16(m, offset);
  if (!type) return std::unexpected(type.error());
  auto klass = read_dns_u16(m, offset + 2);
  if (!klass) return std::unexpected(klass.error());
  const std::size_t ttl_at = offset + 4;
  if (ttl_at > m.size() || m.size() - ttl_at < 4) return std::unexpected(kShortTtl);
  const std::uint32_t ttl = read_u32(m, ttl_at);
  auto rdlength = read_dns_u16(m, ttl_at + 4);
  if (!rdlength) return std::unexpected(rdlength.error());
  const std::size_t data = ttl_at + 6;
  auto end = checked_add(data, *rdlength);
  if (!end) return std::unexpected(end.error());
  if (*end > m.size()) return std::unexpected(kShortRecord);

  std::optional<DnsData> kept;
  switch (*type) {
    case kDnsTypeTxt: {
      TxtData txt;
      for (std::size_t at = data; at < *end;) {
        const std::size_t length = m[at];
        if (*end - at - 1 < length) return std::unexpected(kShortTxt);
        std::string text(reinterpret_cast<const char*>(m.data() + at + 1), length);
        if (common::is_utf8(text)) txt.strings.push_back(std::move(text));
        at += 1 + length;
      }
      kept = std::move(txt);
      break;
    }
    case kDnsTypeSrv: {
      if (*rdlength < 7) return std::unexpected(kShortSrv);
      SrvData srv;
      srv.port = static_cast<std::uint16_t>((m[data + 4] << 8) | m[data + 5]);
      std::size_t at = data + 6;
      auto target = read_dns_name(m, at);
      if (!target) return std::unexpected(target.error());
      if (at != *end) return std::unexpected(kInvalidSrvLength);
      srv.target = std::move(*target);
      kept = std::move(srv);
      break;
    }
    case kDnsTypeA:
      if (*rdlength == 4) kept = AData{read_u32(m, data)};
      break;
    case kDnsTypePtr: {
      std::size_t at = data;
      auto target = read_dns_name(m, at);
      if (!target) return std::unexpected(target.error());
      if (at != *end) return std::unexpected(kInvalidPtrLength);
      kept = PtrData{std::move(*target)};
      break;
    }
    default:
      break;
  }
  offset = *end;
  if (!kept || (*klass & ~kDnsCacheFlush) != kDnsClassIn) return std::optional<DnsRecord>();
  return DnsRecord{std::move(*name), std::move(*kept), ttl, *type, (*klass & kDnsCacheFlush) != 0};
}

}  // namespace

std::expected<std::uint16_t, std::string_view> read_dns_u16(std::span<const std::uint8_t> message,
                                                            std::size_t offset) {
  if (offset > message.size() || message.size() - offset < 2) return std::unexpected(kShortInteger);
  return static_cast<std::uint16_t>((message[offset] << 8) | message[offset + 1]);
}

std::expected<DnsName, std::string_view> read_dns_name(std::span<const std::uint8_t> message,
                                                       std::size_t& offset) {
  DnsName labels;
  std::size_t at = offset;
  std::optional<std::size_t> after_pointer;
  std::size_t steps = 0;
  std::size_t expanded = 1;
  for (;;) {
    if (at >= message.size()) return std::unexpected(kNameOutside);
    const std::uint8_t length = message[at];
    if (length == 0) {
      offset = after_pointer.value_or(at + 1);
      return labels;
    }
    if (++steps > kMaxDnsNameSteps) return std::unexpected(kPointerBudget);
    const std::uint8_t bits = length & kPointerBits;
    if (bits == 0x40 || bits == 0x80) return std::unexpected(kInvalidLabel);
    if (bits == kPointerBits) {
      if (at + 1 >= message.size()) return std::unexpected(kShortPointer);
      const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | message[at + 1];
      if (target >= at) return std::unexpected(kPointerNotEarlier);
      if (!after_pointer) after_pointer = at + 2;
      at = target;
      continue;
    }
    expanded += std::size_t{length} + 1;
    if (expanded > kMaxDnsNameBytes) return std::unexpected(kNameTooLong);
    if (message.size() - at - 1 < length) return std::unexpected(kShortLabel);
    std::string label(reinterpret_cast<const char*>(message.data() + at + 1), length);
    if (!common::is_utf8(label)) return std::unexpected(kNonUtf8Label);
    if (has_control(label)) return std::unexpected(kControlInName);
    labels.push_back(std::move(label));
    at += 1 + std::size_t{length};
  }
}

std::expected<std::vector<DnsRecord>, std::string_view> parse_dns_response(
    std::span<const std::uint8_t> m) {
  if (m.size() < kDnsHeaderBytes) return std::unexpected(kInvalidResponse);
  DnsHeader header;
  header.id = *read_dns_u16(m, 0);
  header.flags = *read_dns_u16(m, 2);
  header.qdcount = *read_dns_u16(m, 4);
  header.ancount = *read_dns_u16(m, 6);
  header.nscount = *read_dns_u16(m, 8);
  header.arcount = *read_dns_u16(m, 10);
  const unsigned opcode = (header.flags >> 11) & 0xF;
  const unsigned rcode = header.flags & 0xF;
  if ((header.flags & kDnsFlagResponse) == 0 || opcode != 0 ||
      (header.flags & kDnsFlagTruncated) != 0 || rcode != 0)
    return std::unexpected(kInvalidResponse);
  const std::uint32_t record_count =
      std::uint32_t{header.ancount} + header.nscount + header.arcount;
  if (header.qdcount > kMaxDnsQuestions || record_count > kMaxDnsRecords)
    return std::unexpected(kRecordBudget);

  std::size_t offset = kDnsHeaderBytes;
  for (unsigned q = 0; q < header.qdcount; ++q) {
    auto name = read_dns_name(m, offset);
    if (!name) return std::unexpected(name.error());
    auto next = checked_add(offset, 4);
    if (!next) return std::unexpected(next.error());
    if (*next > m.size()) return std::unexpected(kShortQuestion);
    offset = *next;
  }
  std::vector<DnsRecord> records;
  for (std::uint32_t r = 0; r < record_count; ++r) {
    auto record = read_record(m, offset);
    if (!record) return std::unexpected(record.error());
    if (*record) records.push_back(std::move(**record));
  }
  return records;
}

std::string canonical_dns_name(const DnsName& labels) {
  std::string out;
  for (const std::string& label : labels) {
    out += std::to_string(label.size());
    out += ':';
    out += unicode_lower(label);
  }
  return out;
}

DnsName split_dns_name(std::string_view dotted) {
  DnsName labels;
  for (;;) {
    const std::size_t dot = dotted.find('.');
    labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return labels;
}

bool dns_name_is(const DnsName& labels, std::string_view dotted) {
  const DnsName parts = split_dns_name(dotted);
  if (parts.size() != labels.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!ascii_equal_folded(parts[i], labels[i])) return false;
  return true;
}

bool question_before(const DnsQuestion& a, const DnsQuestion& b) {
  if (a.name != b.name) return a.name < b.name;  // label by label, bytewise; a prefix first
  return a.type < b.type;
}

std::vector<std::uint8_t> build_dns_query(std::span<const DnsQuestion> questions) {
  std::vector<std::uint8_t> out(kDnsHeaderBytes, 0);
  out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
  out[5] = static_cast<std::uint8_t>(questions.size() & 0xFF);
  for (const DnsQuestion& q : questions) {
    for (const std::string& label : q.name) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(q.type >> 8));
    out.push_back(static_cast<std::uint8_t>(q.type & 0xFF));
    out.push_back(0);
    out.push_back(kDnsClassIn);
  }
  return out;
}

}  // namespace ravenna
