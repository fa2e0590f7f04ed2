// Programme identities: a source's programme declaration stamped with the source's channel
// count, and the reference text that names one programme of one source in alarm identifiers
// ("pg:", the digest of the source and the programme, ":" and a suffix). Pure functions; the
// reference of the same identity, source and suffix is the same text on every call and node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/programme.hpp"

namespace programme {

// The declaration as an identity of a source with source_channels channels. No check is made.
common::ProgrammeIdentity with_revision(const common::ProgrammeDefinition& declaration,
                                        std::uint64_t source_channels);

// "pg:", the lower-case hex SHA-256 of the compact text ["<source_id>",<identity>], ":" and
// the suffix.
std::string programme_reference(const common::ProgrammeIdentity& identity,
                                std::string_view source_id, std::string_view suffix);

// Whether a text has the form programme_reference gives: "pg:", 64 lower-case hex digits, ":".
bool is_programme_reference(std::string_view text);

}  // namespace programme
