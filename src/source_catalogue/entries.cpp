// Building the catalogue. The configuration is validated first, so every later step reads a
// consistent declaration; snapshots are judged as a whole before any entry takes one.
#include "source_catalogue/entries.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "http_source/profile.hpp"
#include "http_source/url.hpp"

namespace source_catalogue {
namespace {

using config::Capability;
using R = config::UnavailableReason;

constexpr std::uint64_t kMaxExactJsonInteger = 9'007'199'254'740'991;
constexpr std::uint32_t kRawOutputRate = 48000;
constexpr std::uint64_t kRawOutputMaxChannels = 64;
constexpr std::uint64_t kRawOutputSampleBound = 361;  // channels x samples per packet below it
constexpr std::uint32_t kRawOutputPacketSizes[] = {4, 6, 48};

constexpr std::uint64_t kOggOpusChannels = 2;
constexpr std::uint64_t kOggOpusRate = 48000;
constexpr std::uint64_t kOggOpusPacketMs = 20;
constexpr std::uint64_t kMp3Rates[] = {44100, 48000};
constexpr std::uint64_t kMp3Channels[] = {1, 2};

enum CapabilityIndex : std::size_t {
  kAnalysis,
  kRecording,
  kExport,
  kProgrammes,
  kRawOutput,
  kWindows,
  kRecurrence,
  kRestart,
};

constexpr Capability kUsable{true, true, std::nullopt};

Capability unsupported(R reason) {
  return Capability{false, false, reason};
}

nlohmann::json native_profile(const config::SourceConfig& s) {
  nlohmann::json p = nlohmann::json::object();
  const bool am824 = s.input_encoding == config::InputEncoding::Am824;
  p["kind"] = "native";
  p["channels"] = s.channels;
  p["sample_rate"] = s.sample_rate;
  p["format"] = common::enum_word(s.format);
  if (am824) p["input_encoding"] = common::enum_word(*s.input_encoding);
  if (s.analysis)
    p["encoding"] = s.analysis->encoding;
  else
    p["encoding"] = am824 ? std::string_view("AM824") : common::enum_word(s.format);
  p["samples_per_packet"] = s.samples_per_packet;
  p["decode_supported"] = !s.analysis.has_value();
  return p;
}

Entry native_entry(const config::SourceConfig& s, std::uint64_t revision) {
  Entry e;
  e.source_id = s.source_id;
  e.label = s.label;
  e.kind = SourceKind::NativeAes67;
  e.profile = native_profile(s);
  e.source_revision = revision;
  if (s.analysis) {
    for (Capability& c : e.capabilities) c = unsupported(R::DecodeUnsupported);
    e.capabilities[kRawOutput] = unsupported(R::RawOutputUnsupported);
    return e;
  }
  e.capabilities[kAnalysis] = Capability{true, false, R::RuntimeNotObserved};
  e.capabilities[kRecording] = Capability{true, false, R::RuntimeNotObserved};
  for (std::size_t i : {kExport, kProgrammes, kWindows, kRecurrence, kRestart})
    e.capabilities[i] = kUsable;
  e.capabilities[kRawOutput] =
      raw_output_supported(s) ? kUsable : unsupported(R::RawOutputUnsupported);
  return e;
}

nlohmann::json http_profile(const config::HttpAudioSourceConfig& s) {
  const bool mp3 = s.kind == config::HttpAudioKind::HttpMp3;
  nlohmann::json p = nlohmann::json::object();
  p["kind"] = kind_name(mp3 ? SourceKind::HttpMp3 : SourceKind::HttpOggOpus);
  // The profile named is the configured one; the check made it agree with the kind.
  http_source::write_http_profile(
      p, s.profile == config::HttpAudioProfile::Mpeg1Layer3Mono44k1Or48kV1);
  if (mp3) {
    p["supported_sample_rates"] = kMp3Rates;
    p["supported_channel_counts"] = kMp3Channels;
  } else {
    p["channels"] = kOggOpusChannels;
    p["sample_rate"] = kOggOpusRate;
    p["packet_time_ms"] = kOggOpusPacketMs;
  }
  return p;
}

Entry http_entry(const config::HttpAudioSourceConfig& s, std::uint64_t revision, std::string host) {
  Entry e;
  e.source_id = s.source_id;
  e.label = s.label;
  e.kind = s.kind == config::HttpAudioKind::HttpMp3 ? SourceKind::HttpMp3 : SourceKind::HttpOggOpus;
  e.profile = http_profile(s);
  e.endpoint_label = std::move(host);
  e.source_revision = revision;
  e.capabilities[kAnalysis] = unsupported(R::FeatureDisabled);
  e.capabilities[kRecording] = unsupported(R::FeatureDisabled);
  e.capabilities[kExport] = unsupported(R::FeatureDisabled);
  e.capabilities[kProgrammes] = unsupported(R::ProgrammeUnsupported);
  e.capabilities[kRawOutput] = unsupported(R::RawOutputUnsupported);
  e.capabilities[kWindows] = unsupported(R::WindowUnsupported);
  e.capabilities[kRecurrence] = unsupported(R::RecurrenceUnsupported);
  e.capabilities[kRestart] = unsupported(R::RestartUnsupported);
  e.recording_decoded = s.recording_representation == config::RecordingRepresentation::DecodedPcm;
  return e;
}

// Linear in the snapshots and the sources; the snapshots number at most the sources.
bool snapshots_valid(const config::EditableConfig& config,
                     std::span<const RuntimeSnapshot> snapshots) {
  std::set<std::string_view> known;
  for (const auto& s : config.sources) known.insert(s.source_id);
  for (const auto& s : config.http_audio_sources) known.insert(s.source_id);
  std::set<std::string_view> seen;
  for (const RuntimeSnapshot& snapshot : snapshots) {
    if (!known.contains(snapshot.source_id) || !seen.insert(snapshot.source_id).second)
      return false;
    if (snapshot.runtime_generation && *snapshot.runtime_generation > kMaxExactJsonInteger)
      return false;
  }
  return true;
}

void apply_snapshot(Entry& entry, std::span<const RuntimeSnapshot> snapshots) {
  for (const RuntimeSnapshot& snapshot : snapshots) {
    if (snapshot.source_id != entry.source_id) continue;
    entry.runtime =
        Runtime{snapshot.state, entry.source_revision, snapshot.runtime_generation, std::nullopt};
    return;
  }
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

bool raw_output_supported(const config::SourceConfig& s) {
  if (s.input_encoding != config::InputEncoding::Am824 || s.sample_rate != kRawOutputRate)
    return false;
  if (s.channels < 2 || s.channels > kRawOutputMaxChannels || s.channels % 2 != 0) return false;
  if (std::ranges::find(kRawOutputPacketSizes, s.samples_per_packet) ==
      std::end(kRawOutputPacketSizes))
    return false;
  return s.channels * s.samples_per_packet < kRawOutputSampleBound;
}

std::string_view kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::HttpOggOpus:
      return "http_ogg_opus";
    case SourceKind::HttpMp3:
      return "http_mp3";
    case SourceKind::NativeAes67:
      break;
  }
  return "native_aes67";
}

std::expected<Catalogue, std::string> build_catalogue(const config::EditableConfig& config,
                                                      std::uint64_t revision,
                                                      std::span<const RuntimeSnapshot> snapshots) {
  if (auto valid = config::validate_editable_config(config); !valid)
    return std::unexpected(std::move(valid.error()));
  if (revision > kMaxExactJsonInteger)
    return std::unexpected(std::string(kRevisionBeyondExactRange));
  if (snapshots.size() > config.sources.size() + config.http_audio_sources.size())
    return std::unexpected(std::string(kTooManySnapshots));
  if (!snapshots_valid(config, snapshots)) return std::unexpected(std::string(kInvalidSnapshots));
  Catalogue catalogue;
  catalogue.entries.reserve(config.sources.size() + config.http_audio_sources.size());
  for (const config::SourceConfig& source : config.sources)
    catalogue.entries.push_back(native_entry(source, revision));
  for (const config::HttpAudioSourceConfig& source : config.http_audio_sources) {
    auto url = http_source::validate_audio_url(source.url, source.transport_policy);
    if (!url) return std::unexpected(std::move(url.error()));
    if (url->host.empty()) return std::unexpected(std::string(kUrlRequiresHost));
    catalogue.entries.push_back(http_entry(source, revision, url->host));
  }
  for (Entry& entry : catalogue.entries) apply_snapshot(entry, snapshots);
  return catalogue;
}

nlohmann::json entry_value(const Entry& e) {
  nlohmann::json entry = nlohmann::json::object();
  entry["source_id"] = e.source_id;
  entry["label"] = e.label;
  entry["kind"] = kind_name(e.kind);
  entry["profile"] = e.profile;
  if (e.endpoint_label) entry["endpoint_label"] = *e.endpoint_label;
  entry["source_revision"] = e.source_revision;
  nlohmann::json runtime = nlohmann::json::object();
  runtime["state"] = e.runtime.state;
  runtime["source_revision"] = optional_value(e.runtime.source_revision);
  runtime["runtime_generation"] = optional_value(e.runtime.runtime_generation);
  runtime["unavailable_reason"] =
      e.runtime.unavailable_reason
          ? nlohmann::json(config::unavailable_reason_text(*e.runtime.unavailable_reason))
          : nlohmann::json(nullptr);
  entry["runtime"] = std::move(runtime);
  nlohmann::json capabilities = nlohmann::json::object();
  for (std::size_t i = 0; i < std::size(kCapabilityNames); ++i)
    config::write_capability_entry(capabilities, kCapabilityNames[i], e.capabilities[i]);
  entry["capabilities"] = std::move(capabilities);
  if (e.recording_decoded) {
    nlohmann::json recording = nlohmann::json::object();
    http_source::write_recording_representation(recording, "representation", *e.recording_decoded);
    http_source::write_recording_representation(recording, "default_representation", false);
    recording["selectable_representations"] = {http_source::kOriginalEncoded,
                                               http_source::kDecodedPcm};
    entry["recording"] = std::move(recording);
  }
  return entry;
}

nlohmann::json catalogue_value(const Catalogue& catalogue) {
  nlohmann::json document = nlohmann::json::object();
  document["schema_version"] = catalogue.schema_version;
  document["implementation_capacity"] = {
      {"http_audio_sources", catalogue.http_audio_source_capacity}};
  nlohmann::json sources = nlohmann::json::array();
  for (const Entry& entry : catalogue.entries) sources.push_back(entry_value(entry));
  document["sources"] = std::move(sources);
  return document;
}

}  // namespace source_catalogue
