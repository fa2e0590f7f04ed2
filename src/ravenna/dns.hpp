// Multicast DNS messages as the RAVENNA browser reads and writes them: the response parser that
// keeps PTR, SRV, TXT and A records of class IN and refuses anything malformed whole, the name
// reader with its step and length budgets, canonical names, and the query of PTR, SRV, TXT and A
// questions. Every byte read is bounded by the message; pure functions, any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravenna {

// Record types and header bits.
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsCacheFlush = 0x8000;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;
inline constexpr std::uint16_t kDnsFlagTruncated = 0x0200;

inline constexpr std::size_t kDnsHeaderBytes = 12;
inline constexpr std::uint16_t kMaxDnsQuestions = 64;
inline constexpr std::uint32_t kMaxDnsRecords = 256;
inline constexpr std::size_t kMaxDnsNameSteps = 127;
inline constexpr std::size_t kMaxDnsNameBytes = 255;

// The parse's refusals, in the order its checks run.
inline constexpr std::string_view kInvalidResponse = "invalid mDNS response";
inline constexpr std::string_view kRecordBudget = "DNS record budget exceeded";
inline constexpr std::string_view kDnsOverflow = "DNS overflow";
inline constexpr std::string_view kShortQuestion = "short DNS question";
inline constexpr std::string_view kShortInteger = "short DNS integer";
inline constexpr std::string_view kShortTtl = "short DNS TTL";
inline constexpr std::string_view kShortRecord = "short DNS record";
inline constexpr std::string_view kShortTxt = "short TXT";
inline constexpr std::string_view kShortSrv = "short SRV";
inline constexpr std::string_view kInvalidSrvLength = "invalid SRV length";
inline constexpr std::string_view kInvalidPtrLength = "invalid PTR length";
inline constexpr std::string_view kNameOutside = "DNS name outside packet";
inline constexpr std::string_view kInvalidLabel = "invalid DNS label";
inline constexpr std::string_view kShortPointer = "short DNS pointer";
inline constexpr std::string_view kPointerNotEarlier = "DNS pointer must reference earlier data";
inline constexpr std::string_view kPointerBudget = "DNS pointer budget exceeded";
inline constexpr std::string_view kNameTooLong = "expanded DNS name too long";
inline constexpr std::string_view kShortLabel = "short DNS label";
inline constexpr std::string_view kNonUtf8Label = "non UTF-8 DNS label";
inline constexpr std::string_view kControlInName = "control in DNS name";

// A name as its labels, each exactly as received (case kept).
using DnsName = std::vector<std::string>;

// The fixed header of a message.
struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
};

struct PtrData {
  DnsName target;
  bool operator==(const PtrData&) const = default;
};
// Priority and weight are not kept.
struct SrvData {
  DnsName target;
  std::uint16_t port = 0;
  bool operator==(const SrvData&) const = default;
};
struct AData {
  std::uint32_t address = 0;  // host byte order
  bool operator==(const AData&) const = default;
};
// The character strings that are valid UTF-8, in order.
struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};
using DnsData = std::variant<PtrData, SrvData, AData, TxtData>;

struct DnsRecord {
  DnsName name;
  DnsData data;
  std::uint32_t ttl = 0;
  std::uint16_t type = 0;
  bool cache_flush = false;
};

// A question of a query.
struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  bool operator==(const DnsQuestion&) const = default;
};

// The big-endian u16 at `offset`, or "short DNS integer".
std::expected<std::uint16_t, std::string_view> read_dns_u16(std::span<const std::uint8_t> message,
                                                            std::size_t offset);

// One possibly compressed name at `offset`. On success `offset` moves past the first compression
// pointer followed, else past the terminating zero; on failure it is left where it was.
std::expected<DnsName, std::string_view> read_dns_name(std::span<const std::uint8_t> message,
                                                       std::size_t& offset);

// The records of a response that this browser keeps: PTR, SRV, TXT and A (4 bytes) of class IN,
// in message order. Any fault refuses the whole message with its text.
std::expected<std::vector<DnsRecord>, std::string_view> parse_dns_response(
    std::span<const std::uint8_t> message);

// Per label in order: its byte length in decimal, ":", the label in Unicode lower case.
std::string canonical_dns_name(const DnsName& labels);

// True when `dotted` splits at its dots into exactly these labels under ASCII case folding.
bool dns_name_is(const DnsName& labels, std::string_view dotted);

// The labels of a dotted name.
DnsName split_dns_name(std::string_view dotted);

// Label by label bytewise (a prefix first), then by type.
bool question_before(const DnsQuestion& a, const DnsQuestion& b);

// The query message: a header with QDCOUNT alone, then each question uncompressed, class IN.
std::vector<std::uint8_t> build_dns_query(std::span<const DnsQuestion> questions);

}  // namespace ravenna
