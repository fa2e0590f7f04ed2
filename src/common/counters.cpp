// Canonical decimal counters: the writers, the JSON readers, the plain parsers and the revision
// relation check. Each acceptance rule has one implementation below; the readers differ only
// in the message they give.
#include "common/counters.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace common {

namespace {

constexpr char kInvalidCanonicalCounter[] = "invalid canonical counter";
constexpr char kInvalidPositiveCounter[] = "invalid positive canonical counter";
constexpr char kCounterOutOfRange[] = "counter out of range";
constexpr char kNoncanonicalFrameCoordinate[] = "noncanonical frame coordinate";
constexpr char kParseEmpty[] = "cannot parse integer from empty string";
constexpr char kParseInvalidDigit[] = "invalid digit found in string";
constexpr char kParseTooLarge[] = "number too large to fit in target type";
constexpr char kInvalidPositiveDecimal[] = "Invalid canonical positive decimal";
constexpr char kPositiveDecimalOutOfRange[] = "Positive decimal is out of range";
constexpr char kSoftwareCounterExceedsU64[] = "software counter exceeds u64";
constexpr char kNoncanonicalSoftwareCounter[] = "noncanonical software counter";

constexpr std::size_t kMaxU64Digits = 20;
constexpr std::size_t kMaxPositiveCounterDigits = 19;
constexpr std::uint64_t kMaxPositiveCounter = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

std::string decimal_text(std::uint64_t value) {
  char buf[kMaxU64Digits];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// The value of a text of digits only; nothing when it overflows 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// 1 to max_digits digits with no leading zero (the single "0" only when allowed).
bool has_canonical_digits(std::string_view text, std::size_t max_digits, bool allow_zero) {
  if (text.empty() || text.size() > max_digits || !all_digits(text)) return false;
  if (text[0] == '0') return allow_zero && text.size() == 1;
  return true;
}

// Canonical by re-formatting: the ordinary parse accepts it and its value formats back to it.
std::optional<std::uint64_t> reformatting_canonical(std::string_view text) {
  auto value = parse_u64_decimal(text);
  if (!value || decimal_text(*value) != text) return std::nullopt;
  return *value;
}

}  // namespace

std::string_view decimal_parse_message(DecimalParseError error) {
  switch (error) {
    case DecimalParseError::Empty:
      return kParseEmpty;
    case DecimalParseError::InvalidDigit:
      return kParseInvalidDigit;
    case DecimalParseError::TooLarge:
      break;
  }
  return kParseTooLarge;
}

std::expected<std::uint64_t, DecimalParseError> scan_decimal_digits(std::string_view digits,
                                                                    std::uint64_t max) {
  if (digits.empty()) return std::unexpected(DecimalParseError::Empty);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(DecimalParseError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10)
      return std::unexpected(DecimalParseError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, DecimalParseError> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalParseError::Empty);
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1)
    return std::unexpected(DecimalParseError::InvalidDigit);
  if (text[0] == '+') text.remove_prefix(1);
  return scan_decimal_digits(text);
}

void write_decimal_u64_string(JsonWriter& writer, std::uint64_t value) {
  char buf[kMaxU64Digits];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  writer.string(std::string_view(buf, r.ptr));
}

nlohmann::json decimal_u64_string_value(std::uint64_t value) {
  return decimal_text(value);
}

void write_start_end_range(JsonWriter& writer, std::uint64_t start, std::uint64_t end) {
  writer.begin_object().key("start");
  write_decimal_u64_string(writer, start);
  writer.key("end");
  write_decimal_u64_string(writer, end);
  writer.end_object();
}

std::expected<std::uint64_t, JsonReadError> read_decimal_u64_string(const JsonNode& node) {
  if (!node.is_string()) return invalid_type(node, "a string");
  auto value = parse_canonical_counter(node.text);
  if (!value) return custom_error(kInvalidCanonicalCounter, node);
  return *value;
}

std::expected<std::uint64_t, JsonReadError> read_positive_counter_string(const JsonNode& node) {
  if (!node.is_string()) return invalid_type(node, "a string");
  if (!has_canonical_digits(node.text, kMaxPositiveCounterDigits, false))
    return custom_error(kInvalidPositiveCounter, node);
  // 19 digits never overflow 64 bits.
  std::uint64_t value = *digits_value(node.text);
  if (value > kMaxPositiveCounter) return custom_error(kCounterOutOfRange, node);
  return value;
}

ReadStatus CanonicalCounter::read(const JsonNode& node, std::uint64_t& out) {
  auto value = read_decimal_u64_string(node);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

ReadStatus PositiveCounter::read(const JsonNode& node, std::uint64_t& out) {
  auto value = read_positive_counter_string(node);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

ReadStatus FrameCoordinate::read(const JsonNode& node, std::uint64_t& out) {
  if (!node.is_string()) return invalid_type(node, "a string");
  auto value = parse_frame_coordinate(node.text);
  if (!value) return custom_error(std::move(value.error()), node);
  out = *value;
  return {};
}

std::expected<std::uint64_t, std::string> parse_frame_coordinate(std::string_view text) {
  auto value = parse_u64_decimal(text);
  if (!value) return std::unexpected(std::string(decimal_parse_message(value.error())));
  if (text.size() > kMaxU64Digits || decimal_text(*value) != text)
    return std::unexpected(std::string(kNoncanonicalFrameCoordinate));
  return *value;
}

std::expected<std::uint64_t, std::string> parse_canonical_positive_decimal(std::string_view text) {
  if (!has_canonical_digits(text, kMaxU64Digits, false))
    return std::unexpected(std::string(kInvalidPositiveDecimal));
  auto value = digits_value(text);
  if (!value) return std::unexpected(std::string(kPositiveDecimalOutOfRange));
  return *value;
}

std::optional<std::uint64_t> parse_canonical_counter(std::string_view text) {
  if (!has_canonical_digits(text, kMaxU64Digits, true)) return std::nullopt;
  return digits_value(text);
}

std::expected<std::uint64_t, JsonReadError> parse_software_counter(std::string_view text) {
  if (!has_canonical_digits(text, kMaxU64Digits, true))
    return std::unexpected(JsonReadError{kNoncanonicalSoftwareCounter});
  auto value = digits_value(text);
  if (!value) return std::unexpected(JsonReadError{kSoftwareCounterExceedsU64});
  return *value;
}

bool is_canonical_positive_decimal(std::string_view text) {
  auto value = reformatting_canonical(text);
  return value && *value >= 1 && *value <= kMaxPositiveCounter;
}

std::optional<std::uint64_t> get_canonical_decimal_field(const nlohmann::json& object,
                                                         std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxU64Digits) return std::nullopt;
  return reformatting_canonical(text);
}

bool is_consistent_revision_relation(const Configuration& c) {
  for (const auto* revision : {&c.desired_revision, &c.model_revision, &c.applied_revision})
    if (*revision && !is_canonical_positive_decimal(**revision)) return false;
  if (c.revision_relation != RevisionRelation::Aligned) return true;
  return c.desired_revision && c.model_revision && c.applied_revision &&
         *c.desired_revision == *c.model_revision && *c.model_revision == *c.applied_revision &&
         !c.apply_failed;
}

}  // namespace common
