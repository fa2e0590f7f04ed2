// Two records of a durable export job: what is to be exported (the request's "selection") and
// the plan's intent (the producer and byte range it reads, how many sources it expects and the
// digest of the selection). Closed records, read from parsed values; the producer identity and
// the range are read by the archive's own readers and held here as parsed. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

inline constexpr std::string_view kProducerIdentityName = "ProducerIdentity";
inline constexpr std::string_view kRangeName = "Range";

struct ExportRequest {
  ExportFormat format = ExportFormat::Recommended;
  std::vector<std::string> segment_ids;
  std::string first_frame;  // texts, taken as they stand
  std::string frames;

  bool operator==(const ExportRequest&) const = default;
};

struct Intent {
  HeldRecord producer;  // ProducerIdentity
  HeldRecord range;     // Range
  std::uint64_t expected_sources = 0;
  std::string selection_sha256;
};

std::expected<ExportRequest, std::string> read_export_request(const nlohmann::json& value);
std::expected<Intent, std::string> read_intent(const nlohmann::json& value);
// "segment_ids": an array of strings (an empty one included).
std::expected<std::vector<std::string>, std::string> read_segment_ids(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::ExportRequest> {
  using E = store::ExportRequest;
  static constexpr std::string_view name = "ExportRequest";
  static constexpr auto fields = std::make_tuple(
      common::field<&E::format>("format", common::Presence::Defaulted),
      common::field<&E::segment_ids>("segment_ids"), common::field<&E::first_frame>("first_frame"),
      common::field<&E::frames>("frames"));
};

template <>
struct common::RecordSchema<store::Intent> {
  using I = store::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&I::producer, store::HeldRecordOf<store::kProducerIdentityName>>(
          "producer"),
      common::field_with<&I::range, store::HeldRecordOf<store::kRangeName>>("range"),
      common::field<&I::expected_sources>("expected_sources"),
      common::field<&I::selection_sha256>("selection_sha256"));
};
