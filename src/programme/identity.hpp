// Programme identities: a source's programme declaration stamped with the source's channel
// count, the check that such an identity is a valid channel mapping of its source, and the
// reference text that names one programme of one source in alarm identifiers
// ("pg:", the digest of the source and the programme, ":" and a suffix). Pure functions; the
// reference of the same identity, source and suffix is the same text on every call and node.
// Also whether a stored alarm target concerns an observation of a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/programme.hpp"

namespace programme {

inline constexpr std::string_view kInvalidPhysicalProgrammeChannelCount =
    "invalid physical programme channel count";

// The declaration as an identity of a source with source_channels channels. No check is made.
common::ProgrammeIdentity physical_programme(const common::ProgrammeDefinition& declaration,
                                             std::uint64_t source_channels);

// Whether the identity is a valid channel mapping of its source: a source of 1 to 64 channels
// (else kInvalidPhysicalProgrammeChannelCount), then the recorder's programme set rules for a set
// of this one programme with decoded PCM; the first failing rule's sentence.
std::expected<void, std::string> validate_physical_programme(
    const common::ProgrammeIdentity& identity);

// "pg:", the lower-case hex SHA-256 of the compact text ["<source_id>",<identity>], ":" and
// the suffix.
std::string programme_reference(const common::ProgrammeIdentity& identity,
                                std::string_view source_id, std::string_view suffix);

// Whether a text has the form programme_reference gives: "pg:", 64 lower-case hex digits, ":".
bool is_programme_reference(std::string_view text);

// Targets listing more entries than this match nothing.
inline constexpr std::size_t kMaxTargetEntries = 128;

// An alarm target as the notification side stores it: its key, alarm kind, the channel or
// programme it covers, and the optional list of entries it carries.
struct AlarmTarget {
  std::string key;
  std::string kind;
  std::optional<std::uint64_t> channel;
  std::optional<common::ProgrammeIdentity> programme;
  std::optional<std::vector<std::string>> entries;
};

// The key an observation is named by: the programme reference with the kind as suffix, else
// "<source>:<kind>:<channel>", else "<source>:<kind>".
std::string target_key(std::string_view source_id, std::string_view kind,
                       std::optional<std::uint64_t> channel,
                       const std::optional<common::ProgrammeIdentity>& programme);

bool target_matches(const AlarmTarget& target, std::string_view source_id, std::string_view kind,
                    std::optional<std::uint64_t> channel,
                    const std::optional<common::ProgrammeIdentity>& programme);

}  // namespace programme
