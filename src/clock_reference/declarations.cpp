// Reading and bounding declared clocks. Every limit is checked while appending, so no input can
// grow a record beyond two media sections, sixteen source scopes each and sixteen alternatives
// per list before the final validation runs.
#include "clock_reference/declarations.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/display_label.hpp"
#include "config/sdp_lines.hpp"

namespace clock_reference {

namespace {

constexpr std::string_view kSdpTooLarge = "Clock SDP exceeds diagnostic size bound";
constexpr std::string_view kMalformedAttribute = "Malformed clock attribute";
constexpr std::string_view kTooManySourceClocks = "Too many source clocks";
constexpr std::string_view kTooManyAlternatives = "Too many clock alternatives";
constexpr std::string_view kSourceOutsideMedia = "Source clock outside a media section";
constexpr std::string_view kInvalidSsrc = "Invalid clock SSRC";
constexpr std::string_view kTooManyMedia = "At most two clock media sections supported";
constexpr std::string_view kTooManyScopes = "Too many clock scopes";
constexpr std::string_view kScopeBound =
    "Clock declarations require at most 16 alternatives of 1..256 non-control bytes per scope";
constexpr std::string_view kBudget = "Clock metadata exceeds total 128-attribute/16-KiB budget";

constexpr std::string_view kGroupDup = "a=group:DUP";
constexpr std::string_view kRefclkPrefix = "ts-refclk:";
constexpr std::string_view kMediaclkPrefix = "mediaclk:";

using config::clock_metadata::Level;
using config::clock_metadata::Metadata;
using config::clock_metadata::Section;

struct OpenSection {
  Section section;
  std::optional<std::string> mid;
};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Appends one alternative to the list of its kind.
std::expected<void, std::string> append_alternative(Level& level, std::string_view attribute) {
  const bool reference = attribute.starts_with(kRefclkPrefix);
  const bool media = attribute.starts_with(kMediaclkPrefix);
  if (!reference && !media) return fail(kMalformedAttribute);
  auto& list = reference ? level.reference_clocks : level.media_clocks;
  if (list.size() >= kMaxAlternativesPerList) return fail(kTooManyAlternatives);
  list.emplace_back(attribute.substr(reference ? kRefclkPrefix.size() : kMediaclkPrefix.size()));
  return {};
}

bool is_clock_attribute(std::string_view text) {
  return text.starts_with("ts-refclk") || text.starts_with("mediaclk");
}

// Adds one list to the running totals and checks it; the budget comes first.
std::expected<void, std::string> check_list(const std::vector<std::string>& list,
                                            std::size_t& entries, std::size_t& bytes) {
  entries += list.size();
  for (const std::string& entry : list) bytes += entry.size();
  if (entries > kMaxTotalAlternatives || bytes > kMaxTotalAlternativeBytes) return fail(kBudget);
  if (list.size() > kMaxAlternativesPerList) return fail(kScopeBound);
  for (const std::string& entry : list) {
    if (entry.empty() || entry.size() > kMaxAlternativeBytes || common::has_control_chars(entry))
      return fail(kScopeBound);
  }
  return {};
}

std::expected<void, std::string> check_level(const Level& level, std::size_t& entries,
                                             std::size_t& bytes) {
  if (auto r = check_list(level.reference_clocks, entries, bytes); !r) return r;
  return check_list(level.media_clocks, entries, bytes);
}

}  // namespace

std::expected<Metadata, std::string> parse_sdp_clock_declarations(std::string_view sdp) {
  if (sdp.size() > kMaxClockSdpBytes) return fail(kSdpTooLarge);

  Metadata result;
  std::vector<OpenSection> sections;
  std::optional<std::vector<std::string_view>> dup_group;

  for (std::string_view line : config::split_trimmed_lines(sdp)) {
    if (line.size() <= 1) continue;
    if (line.starts_with("m=")) {
      if (sections.size() >= kMaxClockMediaSections) return fail(kTooManyMedia);
      sections.emplace_back();
      continue;
    }
    if (line.size() >= kGroupDup.size() + 1 && line.starts_with(kGroupDup) &&
        (line[kGroupDup.size()] == ' ' || line[kGroupDup.size()] == '\t')) {
      dup_group = config::split_white_space(line.substr(kGroupDup.size() + 1));
      continue;
    }
    if (line.starts_with("a=mid:")) {
      if (!sections.empty()) sections.back().mid = std::string(line.substr(6));
      continue;
    }
    if (!line.starts_with("a=")) continue;
    const std::string_view rest = line.substr(2);
    if (rest.size() < 5) continue;

    if (rest.starts_with("ssrc:")) {
      const std::string_view after = rest.substr(5);
      const std::size_t gap = config::find_white_space(after);
      if (gap == std::string_view::npos) continue;
      const std::string_view token = after.substr(0, gap);
      const std::string_view attribute = config::trim_white_space_start(after.substr(gap));
      if (!is_clock_attribute(attribute)) continue;
      const auto ssrc = config::parse_sdp_decimal(token, 0xFFFF'FFFFu);
      if (!ssrc) return fail(kInvalidSsrc);
      if (sections.empty()) return fail(kSourceOutsideMedia);
      auto& sources = sections.back().section.sources;
      auto it = sources.find(static_cast<std::uint32_t>(*ssrc));
      if (it == sources.end()) {
        if (sources.size() >= kMaxSourceScopesPerSection) return fail(kTooManySourceClocks);
        it = sources.emplace(static_cast<std::uint32_t>(*ssrc), Level{}).first;
      }
      if (auto r = append_alternative(it->second, attribute); !r)
        return std::unexpected(std::move(r.error()));
      continue;
    }

    if (!is_clock_attribute(rest)) continue;
    Level& target = sections.empty() ? result.session : sections.back().section.clocks;
    if (auto r = append_alternative(target, rest); !r) return std::unexpected(std::move(r.error()));
  }

  // The first identification tag of the DUP group names leg A.
  if (dup_group && dup_group->size() == 2 && sections.size() == 2 && sections[0].mid &&
      sections[1].mid && *sections[0].mid == (*dup_group)[1] &&
      *sections[1].mid == (*dup_group)[0]) {
    std::swap(sections[0], sections[1]);
  }
  for (OpenSection& s : sections) result.media.push_back(std::move(s.section));

  if (auto r = validate_clock_declarations(result); !r)
    return std::unexpected(std::move(r.error()));
  return result;
}

std::expected<void, std::string> validate_clock_declarations(const Metadata& metadata) {
  if (metadata.media.size() > kMaxClockMediaSections) return fail(kTooManyScopes);
  for (const Section& section : metadata.media)
    if (section.sources.size() > kMaxSourceScopesPerSection) return fail(kTooManyScopes);

  std::size_t entries = 0;
  std::size_t bytes = 0;
  if (auto r = check_level(metadata.session, entries, bytes); !r) return r;
  for (const Section& section : metadata.media) {
    if (auto r = check_level(section.clocks, entries, bytes); !r) return r;
    for (const auto& [ssrc, level] : section.sources)
      if (auto r = check_level(level, entries, bytes); !r) return r;
  }
  return {};
}

}  // namespace clock_reference
