// Programme rules of a source that the recorder may be asked to record.
#include "logger/local_selected_addition.hpp"

#include <set>
#include <string_view>

#include "common/display_label.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"

namespace logger {

namespace {

constexpr std::string_view kTooMany =
    "at most 8 programmes and 64 mapped channel assignments per source are supported";
constexpr std::string_view kNeedsPcm = "programme analysis requires decoded PCM";
constexpr std::string_view kBadId = "programme IDs must be unique 1..64 byte ASCII identifiers";
constexpr std::string_view kBadLabel =
    "programme labels must contain 1..128 bytes without controls";
constexpr std::string_view kBadChannels =
    "programme channels must be distinct, in range, and match the declared layout";

constexpr std::size_t kMaxSelectedProgrammes = 8;
constexpr std::size_t kMaxMappedChannels = 64;

using common::text_failure;

}  // namespace

std::expected<void, std::string> validate_programmes(
    std::span<const common::ProgrammeDefinition> programmes, std::uint64_t channels,
    bool decoded_pcm) {
  std::size_t mapped = 0;
  for (const auto& p : programmes) mapped += p.channels.size();
  if (programmes.size() > kMaxSelectedProgrammes || mapped > kMaxMappedChannels)
    return text_failure(kTooMany);
  if (!programmes.empty() && !decoded_pcm) return text_failure(kNeedsPcm);

  // At most 8 programmes of at most 64 channels in all: the sets stay tiny.
  std::set<std::string_view> ids;
  for (const auto& p : programmes) {
    if (p.programme_id.empty() || p.programme_id.size() > 64 ||
        common::has_non_identifier_char(p.programme_id) || !ids.insert(p.programme_id).second)
      return text_failure(kBadId);
    if (p.label.empty() || p.label.size() > 128 || common::has_control_chars(p.label))
      return text_failure(kBadLabel);
    if (p.channels.size() != common::channel_layout_channel_count(p.layout))
      return text_failure(kBadChannels);
    std::set<std::uint64_t> seen;
    for (std::uint64_t ch : p.channels) {
      if (ch < 1 || ch > channels || !seen.insert(ch).second) return text_failure(kBadChannels);
    }
  }
  return {};
}

}  // namespace logger
