// Records of a durable export job: what is to be exported (the request's "selection"), the
// plan's intent (the producer and byte range it reads, how many sources it expects and the digest
// of the selection), the archived segments it reads, the lease it runs under, the hold it keeps
// on its sources and the length and digest of a produced content. Closed records, read from
// parsed values (object or array form); the producer identity and the range are read by the
// archive's own readers and held here as parsed. Texts are opaque; counts are JSON numbers.
// Plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "server/process_settings.hpp"
#include "store/net_interface_observation.hpp"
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

// One archived segment an export job reads.
struct JobSource {
  std::string id;
  std::string owner;
  std::string sha256;
  std::string manifest_sha256;
  std::string source_id;
  std::uint64_t bytes = 0;

  bool operator==(const JobSource&) const = default;
};

// The lease a job runs under; expires_ns is measured on the clock named.
struct Lease {
  std::string id;
  std::string reason;
  server::ClockIdentity clock;
  std::uint64_t expires_ns = 0;

  bool operator==(const Lease&) const = default;
};

struct JobHold {
  std::string job_id;
  std::string ownership_token;
  std::string request_sha256;

  bool operator==(const JobHold&) const = default;
};

// The length and digest of a produced content.
struct ContentIdentity {
  std::uint64_t bytes = 0;
  std::string sha256;

  bool operator==(const ContentIdentity&) const = default;
};

inline constexpr std::array<std::string_view, 4> kLeaseFields{"id", "reason", "clock",
                                                              "expires_ns"};

std::expected<ExportRequest, std::string> read_export_request(const nlohmann::json& value);
std::expected<Intent, std::string> read_intent(const nlohmann::json& value);
// "segment_ids": an array of strings (an empty one included).
std::expected<std::vector<std::string>, std::string> read_segment_ids(const nlohmann::json& value);
// "sources": an array (else "a sequence") of segments; a null element expects "struct JobSource".
std::expected<std::vector<JobSource>, std::string> read_job_sources(const nlohmann::json& value);
// null is no lease.
std::expected<std::optional<Lease>, std::string> read_lease(const nlohmann::json& value);
// The position of a lease key, or the unknown-field refusal listing the four.
std::expected<std::size_t, std::string> match_lease_field(std::string_view key);
// null is no hold.
std::expected<std::optional<JobHold>, std::string> read_job_hold(const nlohmann::json& value);
// null refused; a document whose content is nullable maps null to none first.
std::expected<ContentIdentity, std::string> read_bytes_digest_record(const nlohmann::json& value);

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

template <>
struct common::RecordSchema<store::JobSource> {
  using J = store::JobSource;
  static constexpr std::string_view name = "JobSource";
  static constexpr auto fields = std::make_tuple(
      common::field<&J::id>("id"), common::field<&J::owner>("owner"),
      common::field<&J::sha256>("sha256"), common::field<&J::manifest_sha256>("manifest_sha256"),
      common::field<&J::source_id>("source_id"), common::field<&J::bytes>("bytes"));
};

template <>
struct common::RecordSchema<store::Lease> {
  using L = store::Lease;
  static constexpr const auto& keys = store::kLeaseFields;
  static constexpr std::string_view name = "Lease";
  static constexpr auto fields =
      std::make_tuple(common::field<&L::id>(keys[0]), common::field<&L::reason>(keys[1]),
                      common::field_with<&L::clock, store::ClockIdentityCodec>(keys[2]),
                      common::field<&L::expires_ns>(keys[3]));
};

template <>
struct common::RecordSchema<store::JobHold> {
  using H = store::JobHold;
  static constexpr std::string_view name = "JobHold";
  static constexpr auto fields = std::make_tuple(
      common::field<&H::job_id>("job_id"), common::field<&H::ownership_token>("ownership_token"),
      common::field<&H::request_sha256>("request_sha256"));
};

template <>
struct common::RecordSchema<store::ContentIdentity> {
  static constexpr std::string_view name = "ContentIdentity";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::ContentIdentity::bytes>("bytes"),
                      common::field<&store::ContentIdentity::sha256>("sha256"));
};
