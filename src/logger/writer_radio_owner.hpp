// The radio extent owner: receives the encoded units of software sources, one open extent per
// source, and decides when an extent ends (unit, byte and time limits, a producer change, a
// quota stop, the end of the stream) and the next begins. Also the opening of a radio extent
// under the recording root, its lease, intent and credit. The extent file's layout, its
// manifest, intent and header belong to the archive's media formats, reached through
// RadioExtentMedia; this build has none, so every opening answers unavailable. One owner per
// recorder worker thread; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/unique_fd.hpp"
#include "logger/raw_container.hpp"
#include "logger/settings.hpp"
#include "logger/writer.hpp"
#include "recording_quota/ledger.hpp"
#include "store/archive_media.hpp"

namespace logger {

inline constexpr std::uint64_t kRadioMaxUnitBytes = 65307;
inline constexpr std::uint64_t kRadioMaxUnits = 1024;
inline constexpr std::uint64_t kRadioMaxExtentBytes = 1048576;
inline constexpr std::uint64_t kRadioUnitHeaderBytes = 32;
inline constexpr std::size_t kRadioManifestBaseMaxBytes = 24576;

inline constexpr std::string_view kRadioProducerUnbound = "original producer is unbound";
inline constexpr std::string_view kRadioProducerMismatch =
    "original producer identity or continuity mismatch";
inline constexpr std::string_view kRadioOggDiscontinuity =
    "original Ogg sequence or logical stream changed";
inline constexpr std::string_view kArchiveIdentityExhausted = "archive identity exhausted";
inline constexpr std::string_view kRadioUnitOutOfBounds =
    "original radio unit must hold 1 to 65307 bytes";
inline constexpr std::string_view kRadioSegmentInvalid =
    "invalid original radio segment identity or bounds";
inline constexpr std::string_view kRadioHostObservationInvalid =
    "invalid original radio host observation";
inline constexpr std::string_view kRadioManifestHeadroom =
    "original manifest base exceeds metadata headroom";
inline constexpr std::string_view kMissingRadioLease = "missing original radio session lease";
inline constexpr std::string_view kRadioFormatsUnavailable =
    "original radio media formats unavailable";

// End reasons of an extent.
inline constexpr std::string_view kEndExtentLimit = "extent_limit";
inline constexpr std::string_view kEndEpochChanged = "epoch_changed";
inline constexpr std::string_view kEndOfStream = "end_of_stream";
inline constexpr std::string_view kEndDisconnect = "disconnect";

// One encoded unit as it arrived.
struct RadioUnit {
  std::span<const std::uint8_t> bytes;
  std::uint64_t byte_position = 0;  // of the unit's first byte in the stream
  std::uint64_t ordinal = 0;
  std::optional<std::uint32_t> ogg_page_sequence;  // Ogg streams only
};

// The extent a source is writing.
struct RadioExtentState {
  std::string segment_id;
  store::SoftwareProducer producer;
  std::uint64_t units = 0;
  std::uint64_t accounted_bytes = 0;  // units plus 32 bytes each
  std::uint64_t started_ns = 0;       // host monotonic time of the first unit
  std::uint64_t next_byte = 0;
  std::uint64_t next_ordinal = 0;
  bool finished = false;
  std::shared_ptr<void> media;  // the media format's own state of the open file
};

// The registered producer of a source and the position its binding starts at.
struct RadioBinding {
  store::SoftwareProducer producer;
  std::uint64_t position = 0;
};

// The radio extent format and its quota accounting: opening, unit append and finalisation.
class RadioExtentMedia {
 public:
  virtual ~RadioExtentMedia() = default;
  virtual common::IoResult<void> open(RadioExtentState& extent, const RadioUnit& first) = 0;
  virtual common::IoResult<void> append(RadioExtentState& extent, const RadioUnit& unit) = 0;
  virtual common::IoResult<void> finalize(RadioExtentState& extent, std::string_view reason) = 0;
};

// The media of this build: every call answers kRadioFormatsUnavailable (kind unsupported).
RadioExtentMedia& unavailable_radio_media();

// True when the unit cannot go into the extent: empty, finished, too long, 1,024 units held,
// bytes beyond 1 MiB, another producer, or the segment length reached.
bool extent_limit_reached(std::uint64_t unit_length, const store::SoftwareProducer& producer,
                          std::uint64_t now_ns, std::uint32_t limit_seconds,
                          const RadioExtentState& extent);

// The code byte of a coded quota stop, 255 for any other error.
std::uint8_t storage_error_code(const common::IoError& error);

class RadioExtentOwner {
 public:
  // Segment ids are the session id, "-" and a counter that starts after `last_counter`.
  RadioExtentOwner(RadioExtentMedia& media, std::string session_id, std::uint64_t last_counter = 0);

  void register_producer(std::string_view source_id, RadioBinding binding);

  // Appends the unit to the source's extent, closing and opening extents as needed.
  common::IoResult<void> accept_unit(std::string_view source_id, const RadioUnit& unit,
                                     const store::SoftwareProducer& producer,
                                     const RadioBinding& binding, std::uint64_t now_ns,
                                     const RecorderSettings& settings);
  // Closes the source's extent with "end_of_stream".
  common::IoResult<void> end_of_stream(std::string_view source_id);

  const RadioExtentState* extent(std::string_view source_id) const;

 private:
  common::IoResult<void> close_extent(std::string_view source_id, std::string_view reason);

  RadioExtentMedia& media_;
  std::string session_id_;
  std::uint64_t counter_;
  std::map<std::string, RadioExtentState, std::less<>> extents_;
  std::map<std::string, RadioBinding, std::less<>> producers_;
  std::map<std::string, std::uint32_t, std::less<>> last_ogg_sequence_;
};

// What the media format gives the opening of one extent.
struct RadioExtentDocuments {
  std::string intent_line;          // with its line feed; empty without an owner
  std::string manifest_base;        // the serialised base manifest
  std::string header_and_producer;  // the 64-byte header and the producer description
};
// Builds the documents of an extent (the media formats' part of the opening).
using RadioDocumentBuilder = std::function<common::IoResult<RadioExtentDocuments>(
    std::string_view segment_id, const store::SoftwareProducer& producer,
    const ClockObservation& clock, std::uint64_t host_observed_unix_ms, bool with_intent)>;
// The builder of this build: kRadioFormatsUnavailable.
common::IoResult<RadioExtentDocuments> unavailable_radio_documents(
    std::string_view segment_id, const store::SoftwareProducer& producer,
    const ClockObservation& clock, std::uint64_t host_observed_unix_ms, bool with_intent);

struct OpenRadioExtent {
  common::UniqueFd file;
  common::UniqueFd root;
  std::optional<recording_quota::GrowthCredit> credit;
  common::Sha256 digest;
  std::uint64_t bytes = 0;
};

// Opens "<segment id>.radioextent" in the root in the steps of the raw opening: identity and
// bounds, quota readiness, clock, documents, root, decision, credit, lease and intent, file and
// header.
common::IoResult<OpenRadioExtent> open_radio_extent(
    const RecorderSettings& settings, std::optional<std::string_view> owner,
    SessionLeaseSlot& lease_slot, std::string_view segment_id,
    const store::SoftwareProducer& producer, const ClockObservation& clock,
    std::uint64_t first_byte, std::uint64_t first_ordinal,
    const RadioDocumentBuilder& documents = unavailable_radio_documents);

}  // namespace logger
