// Digests that identify a native source's definition: the source digest (SHA-256 of the
// declaration's compact text) and the definition digest (SHA-256 of the declaration, the
// per-channel detector thresholds and the detector tuples of the source's walk, streamed into
// the hash and never held whole). Both are 64 lower-case hexadecimal digits; the texts are
// byte-exact, so any other writer of the same forms gives the same digests.
#pragma once

#include <expected>
#include <string>

#include "common/error.hpp"
#include "config/source.hpp"
#include "model/view.hpp"

namespace model {

// SHA-256 of config::write_source_config's bytes; an invalid-data error "source digest
// unavailable" when the text cannot be written.
std::expected<std::string, common::IoError> source_digest(const config::SourceConfig& source);

// SHA-256 of [declaration, thresholds, tuples] for the view's source; runs under the model's
// lock. A writer fault ends the process: a definition that cannot be hashed is a broken model.
std::string native_definition_digest(const SourceView& view);

}  // namespace model
