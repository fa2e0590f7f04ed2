// The source catalogue: one entry per configured source (RTP sources first, then HTTP audio
// sources, each in configuration order) with its kind, audio profile, runtime, the eight
// capabilities and, for HTTP sources, how it is recorded. Built from an applied configuration
// and its revision, plus the runtime snapshots a caller observed; the sources listing and the
// fleet controller both read it. Pure functions over immutable inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "config/status.hpp"

namespace source_catalogue {

inline constexpr std::string_view kRevisionBeyondExactRange =
    "catalogue revision exceeds exact JSON integer range";
inline constexpr std::string_view kTooManySnapshots =
    "source runtime snapshot count exceeds configured sources";
inline constexpr std::string_view kInvalidSnapshots =
    "source runtime snapshots require unique known IDs and valid origin-specific epochs";
inline constexpr std::string_view kUrlRequiresHost = "HTTP audio URL requires a host";

inline constexpr std::uint64_t kSchemaVersion = 1;
inline constexpr std::uint64_t kHttpAudioSourceCapacity = 512;

// The capability names, in the order an entry holds them.
inline constexpr std::string_view kCapabilityNames[8] = {"analysis",   "recording",  "export",
                                                         "programmes", "raw_output", "windows",
                                                         "recurrence", "restart"};

enum class SourceKind : std::uint8_t { NativeAes67, HttpOggOpus, HttpMp3 };

// What a caller observed of one source's runtime. The epoch is the runtime generation of the
// source's origin (a capture run or an HTTP fetch run); it must be an exact JSON integer.
struct RuntimeSnapshot {
  std::string source_id;
  std::string state;
  std::optional<std::uint64_t> runtime_generation;
};

struct Runtime {
  std::string state = "unknown";
  std::optional<std::uint64_t> source_revision;
  std::optional<std::uint64_t> runtime_generation;
  std::optional<config::UnavailableReason> unavailable_reason =
      config::UnavailableReason::RuntimeNotObserved;
};

struct Entry {
  std::string source_id;
  std::string label;
  SourceKind kind = SourceKind::NativeAes67;
  nlohmann::json profile;                     // the profile object
  std::optional<std::string> endpoint_label;  // HTTP: the URL's host
  std::uint64_t source_revision = 0;
  Runtime runtime;
  config::Capability capabilities[8];  // in kCapabilityNames order
  // HTTP: the configured recording representation (true: decoded PCM).
  std::optional<bool> recording_decoded;
};

struct Catalogue {
  std::uint64_t schema_version = kSchemaVersion;
  std::uint64_t http_audio_source_capacity = kHttpAudioSourceCapacity;
  std::vector<Entry> entries;
};

// Validates the configuration, then the revision, the snapshots and every HTTP source's host;
// the first failure's sentence.
std::expected<Catalogue, std::string> build_catalogue(const config::EditableConfig& config,
                                                      std::uint64_t revision,
                                                      std::span<const RuntimeSnapshot> snapshots);

// Whether an AM824 source can be written as raw output: 48000 Hz, an even channel count of 2 to
// 64, 4, 6 or 48 samples per packet, and fewer than 361 samples per packet over all channels.
bool raw_output_supported(const config::SourceConfig& source);

// The kind's name: "native_aes67", "http_ogg_opus" or "http_mp3".
std::string_view kind_name(SourceKind kind);

// The sources document: {"implementation_capacity":{"http_audio_sources":512},
// "schema_version":1,"sources":[...]}, every object in ascending byte order of its keys.
nlohmann::json catalogue_value(const Catalogue& catalogue);
nlohmann::json entry_value(const Entry& entry);

}  // namespace source_catalogue
