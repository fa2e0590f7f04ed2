// Producer identities of recorded and analysed audio: the canonical producer_run_id of a
// software (HTTP radio) source, derived from the source, its revision, its fetch epoch and its
// codec; and the checks of the software analysis identity, of the SoftwareProducer record of
// radio recordings and of the producer a segment manifest names. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/archive_media.hpp"

namespace model {

// Every "-" removed and ASCII A to Z lowered; other bytes kept.
std::string normalize_identifier(std::string_view text);

// "software:radio:<id>:<revision>:<epoch>:mp3:<rate>:<channels>" for MP3 media,
// "software:radio:<id>:<revision>:<epoch>:<serial>" for an Ogg stream; <id> normalised.
std::string software_producer_text(const store::MediaIdentity& media, std::string_view source_id,
                                   std::uint64_t source_revision, std::uint64_t fetch_epoch);

struct SoftwareAnalysisIdentity {
  std::string source_id;  // as given
  std::string producer_run_id;
  store::MediaIdentity media;
  std::uint64_t source_revision = 0;
  std::uint64_t fetch_epoch = 0;

  bool operator==(const SoftwareAnalysisIdentity&) const = default;
};

// Fails with "invalid software analysis identity".
std::expected<SoftwareAnalysisIdentity, std::string> validate_software_analysis_identity(
    std::string_view source_id, std::uint64_t source_revision, std::uint64_t fetch_epoch,
    const store::MediaIdentity& media);

// Fails with "invalid software codec provenance" or "invalid software producer identity".
std::expected<void, std::string> validate_software_producer(const store::SoftwareProducer& producer,
                                                            std::string_view source_id);

// The producer members of a segment manifest.
struct ManifestProducer {
  std::uint8_t kind = 0;  // 1 to 6, in the manifest's declared order
  std::string identity;   // the captured producer's identity text
  std::uint64_t companion = 0;
  std::optional<store::SoftwareProducer> software;
  std::string source_id;
  std::uint8_t media_tag = 0;
  // Two members that must agree when the producer is a software one.
  std::uint64_t software_binding = 0;
  std::uint64_t software_binding_echo = 0;
};

// A captured producer: its identity text and the companion value returned with it.
struct CapturedProducer {
  std::string identity;
  std::uint64_t companion = 0;

  bool operator==(const CapturedProducer&) const = default;
};

// The captured identity, or the manifest's software producer; fails with "invalid capture
// producer identity" or an error of validate_software_producer.
std::expected<std::variant<CapturedProducer, const store::SoftwareProducer*>, std::string>
validate_capture_producer(const ManifestProducer& manifest);

}  // namespace model
