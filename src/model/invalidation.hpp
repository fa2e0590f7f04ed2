// The invalidation of a recording schedule in its durable state (the generation it concerns, the
// proposed generation, the digest of the proposed settings and a reason word), and the member
// names of the cloud-setup apply request. Both are read strictly: a member this program does not
// know is refused rather than partly understood. Pure functions of their input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace model {

enum class InvalidationReason : std::uint8_t {
  RestartOtherBoot,
  RestartWitnessMissing,
  RestartStateMismatch,
  RestartClockUnqualified,
  RestartSourceIdentityChanged,
  RestartReceiverNotExcluded,
  RestartQuotaReview,
  RestartPersistenceUncertain,
  RestartInvalidationPending,
  RestartActiveWriter,
  RestartRootChanged,
  RestartStorageUnqualified,
  OccurrenceExpired,
  ScheduleHistoryInvalid,
  ClockRollback,
  OperatorDisabled,
  OccurrencesCancelled,
};

struct Invalidation {
  std::uint64_t old_generation = 0;
  std::uint64_t proposed_generation = 0;
  std::string proposed_settings_sha256;
  InvalidationReason reason = InvalidationReason::RestartOtherBoot;

  bool operator==(const Invalidation&) const = default;
};

// The cloud-setup apply request's members at their positions.
inline constexpr std::array<std::string_view, 4> kSetupRequestFields{
    "schema_version", "expected_fleet_revision", "expected_setup_revision", "mode"};

// The value of "invalidation": null is none; an object of the four members (each once, none
// other) or the array of their four values is the record.
std::expected<std::optional<Invalidation>, common::JsonReadError> read_invalidation(
    const common::JsonNode& value);
// The same from JSON text; errors end in " at line L column C".
std::expected<std::optional<Invalidation>, std::string> read_invalidation_text(
    std::string_view text);
// A reason word as a string, or as an object whose one member is the word holding null.
std::expected<InvalidationReason, common::JsonReadError> read_invalidation_reason(
    const common::JsonNode& value);
// The reason a word names exactly, or the unknown-variant refusal listing the words.
std::expected<InvalidationReason, std::string> match_invalidation_reason(std::string_view word);
// The position 0 to 3 of a cloud-setup request member, or the unknown-field refusal listing the
// four names.
std::expected<std::size_t, std::string> match_setup_request_field(std::string_view name);

}  // namespace model

template <>
struct common::EnumWords<model::InvalidationReason> {
  static constexpr std::string_view name = "InvalidationReason";
  static constexpr std::array<std::string_view, 17> words{"restart_other_boot",
                                                          "restart_witness_missing",
                                                          "restart_state_mismatch",
                                                          "restart_clock_unqualified",
                                                          "restart_source_identity_changed",
                                                          "restart_receiver_not_excluded",
                                                          "restart_quota_review",
                                                          "restart_persistence_uncertain",
                                                          "restart_invalidation_pending",
                                                          "restart_active_writer",
                                                          "restart_root_changed",
                                                          "restart_storage_unqualified",
                                                          "occurrence_expired",
                                                          "schedule_history_invalid",
                                                          "clock_rollback",
                                                          "operator_disabled",
                                                          "occurrences_cancelled"};
};

template <>
struct common::RecordSchema<model::Invalidation> {
  using I = model::Invalidation;
  static constexpr std::string_view name = "Invalidation";
  static constexpr auto fields =
      std::make_tuple(common::field<&I::old_generation>("old_generation"),
                      common::field<&I::proposed_generation>("proposed_generation"),
                      common::field<&I::proposed_settings_sha256>("proposed_settings_sha256"),
                      common::field<&I::reason>("reason"));
};
