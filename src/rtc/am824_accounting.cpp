// Raw AM824 range accounting. A range that ends below its start or past the block is reported
// and refused before any record is counted: counting frames of a range that cannot be meant
// would inflate the loss it accounts for.
#include "rtc/am824_accounting.hpp"

namespace rtc {

namespace {

constexpr const char* kInvalidRawBlock = "invalid raw AM824 block";
constexpr std::size_t kRawRecordHeader = 64;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

}  // namespace

std::expected<void, std::string> validate_raw_block(const RawAm824Block& b) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidRawBlock)); };
  if (b.identity.size() != 32) return refuse();
  for (char c : b.identity)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return refuse();
  if (b.channels < 2 || b.channels > 64 || b.channels % 2 != 0 || b.frames > 480) return refuse();
  if (b.record_count < 1 || b.record_count > 120) return refuse();
  if (b.bytes.size() > 1920u * b.channels + 7680u) return refuse();
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < b.record_count; ++i) {
    if (b.bytes.size() - at < kRawRecordHeader) return refuse();
    const std::uint32_t length = be32(b.bytes.data() + at);
    if (length < kRawRecordHeader || length > b.bytes.size() - at) return refuse();
    at += length;
  }
  return {};
}

std::expected<std::size_t, std::string> account_raw_range(
    RawLossReporter* reporter, std::atomic<std::uint64_t>& frames, const RawAm824Block& block,
    std::size_t start, std::size_t end, std::string_view context, RawLossVariant variant) {
  if (start == end) return start;
  if (auto valid = validate_raw_block(block); !valid) {
    if (reporter != nullptr) reporter->report(variant, std::nullopt);
    return std::unexpected(valid.error());
  }
  if (end < start || end > block.bytes.size()) {
    if (reporter != nullptr) reporter->report(variant, std::nullopt);
    return std::unexpected(std::string(kInvalidRawRange));
  }
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < block.record_count; ++i) {
    const std::uint8_t* header = block.bytes.data() + at;
    const std::size_t next = at + be32(header);
    if (at >= start && next <= end) {
      const std::uint32_t count = be32(header + 16);
      frames.fetch_add(count, std::memory_order_relaxed);
      if (reporter != nullptr)
        reporter->report(
            variant, RawLossRecord{block.identity, be64(header + 24), count != 0, count, context});
    }
    at = next;
  }
  return at;
}

}  // namespace rtc
