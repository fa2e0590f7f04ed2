// Digests that identify a native source's definition: the source digest (SHA-256 of the
// declaration's compact text) and the definition digest (SHA-256 of the declaration, the
// per-channel detector thresholds and the detector tuples of the source's walk, streamed into
// the hash and never held whole). Both are 64 lower-case hexadecimal digits; the texts are
// byte-exact, so any other writer of the same forms gives the same digests. Also the live native
// source definition a reader of the source's live PCM (local or a fleet peer) receives, tied to
// the declaration by its own digest: two nodes with byte-identical declarations agree on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------------------
// Live native source definition

inline constexpr std::string_view kLiveDefinitionTag = "tolvane-live-native-source-definition";
inline constexpr std::uint64_t kLiveDefinitionVersion = 1;
inline constexpr std::string_view kLiveDisplayLabelFallback = "Source";

enum class LiveDefinitionStatus : std::uint8_t {
  Available = 0,
  SourceDisabled = 1,
  AnalysisOnly = 2,  // the source carries a manual analysis declaration
  SharedPcmOff = 3,
  NoPcmWindow = 4,
  NothingAvailable = 5,  // the caller's availability count is 0
};

enum class LiveSampleFormat : std::uint8_t { L16 = 0, L24 = 1, Other = 2 };

// The PCM window a caller hands on: a list and three numbers, copied unread.
struct LivePcmWindow {
  std::vector<std::uint64_t> list;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;

  bool operator==(const LivePcmWindow&) const = default;
};

struct LiveNativeDefinition {
  LiveDefinitionStatus status = LiveDefinitionStatus::Available;
  std::string digest;  // 64 lower-case hex digits
  std::string selection;
  std::string display_label;
  std::uint32_t sample_rate = 0;
  // Set with status Available only.
  std::optional<std::uint16_t> frames_per_10ms;
  std::optional<std::uint8_t> channels;
  LiveSampleFormat sample_format = LiveSampleFormat::Other;
  std::optional<LivePcmWindow> window;
};

enum class LiveDefinitionRefusal : std::uint8_t {
  ClockMetadataContradicts = 0,  // the clock declarations contradict the original SDP
  Unrepresentable = 2,           // channels or frames per 10 ms do not fit their fields
};

// ["tolvane-live-native-source-definition",1,<the declaration's compact text>]
std::string live_definition_text(const config::SourceConfig& source);
// SHA-256 of the canonical text, lower-case hex.
std::string live_definition_digest(const config::SourceConfig& source);

// The definition of one source for a reader of its live PCM; the status is the first that
// applies: disabled, analysis only, nothing available, shared PCM off, no window, available.
std::expected<LiveNativeDefinition, LiveDefinitionRefusal> live_native_definition(
    const config::SourceConfig& source, std::string_view selection,
    const std::optional<LivePcmWindow>& window, std::uint64_t availability_count, bool shared_pcm);

}  // namespace model
