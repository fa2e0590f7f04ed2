// Three record forms of PCM exports, export plans and the radio archive: the PCM export intent
// (read; its geometry and source descriptors stay parsed values for their owners), the root
// record of a PCM export plan (written, one object and a newline) and the list of a radio
// extent's header pages (written). Compact JSON, members in declaration order. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace rtc {

struct PcmExportSource {
  nlohmann::json descriptor;  // the source descriptor record, read by its owner
  std::uint64_t frames = 0;
};

struct PcmExportBinding {
  std::string settings_sha256;
  std::string root_generation;
  std::string configuration_sha256;
};

struct PcmExportIntent {
  nlohmann::json geometry;  // the export geometry record, read by its owner
  std::uint64_t first_frame = 0;
  std::vector<PcmExportSource> sources;
  PcmExportBinding binding;
  std::string definition_sha256;
};

// Strict readers: every member required, none repeated, none unknown, each of its type.
std::expected<PcmExportIntent, std::string> read_intent(std::string_view text);
std::expected<PcmExportSource, std::string> read_source(std::string_view text);
std::expected<PcmExportBinding, std::string> read_binding(std::string_view text);

// One member of a plan record as its owner wrote it: the key and its value.
using PlanMember = std::pair<std::string, nlohmann::json>;

// The root record of a PCM export plan. The identity, index, previous-page, source and
// selection members belong to the plan's owner and are written in the order given.
struct PcmPlanRoot {
  std::uint8_t version = 1;
  std::vector<PlanMember> identity;
  std::uint64_t root_dev = 0;
  std::uint64_t root_ino = 0;
  std::vector<PlanMember> index;
  std::vector<PlanMember> previous_page;
  std::vector<PlanMember> sources;
  std::vector<PlanMember> selection;
};

// The record and exactly one newline; fails as a whole when it passes the 64 KiB envelope.
common::IoResult<std::string> write_plan_root(const PcmPlanRoot& plan);

enum class HeaderPageRole : std::uint8_t { Tags, Head, Preroll };

struct RadioHeaderPage {
  HeaderPageRole role = HeaderPageRole::Head;
  std::uint64_t offset = 0;
  std::uint64_t ordinal = 0;
  std::vector<std::uint8_t> raw;  // "raw_bytes" is its length, "raw_base64" its Base64
  std::string sha256;             // 64 lower-case hexadecimal digits
};

// Writes the member "pages": an array of the pages in order ([] for none).
void write_header_pages(common::JsonWriter& w, const std::vector<RadioHeaderPage>& pages);

}  // namespace rtc

template <>
struct common::RecordSchema<rtc::PcmExportSource> {
  using S = rtc::PcmExportSource;
  static constexpr std::string_view name = "PcmExportSource";
  static constexpr auto fields = std::make_tuple(common::field<&S::descriptor>("descriptor"),
                                                 common::field<&S::frames>("frames"));
};

template <>
struct common::RecordSchema<rtc::PcmExportBinding> {
  using S = rtc::PcmExportBinding;
  static constexpr std::string_view name = "PcmExportBinding";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::settings_sha256>("settings_sha256"),
                      common::field<&S::root_generation>("root_generation"),
                      common::field<&S::configuration_sha256>("configuration_sha256"));
};

template <>
struct common::RecordSchema<rtc::PcmExportIntent> {
  using S = rtc::PcmExportIntent;
  static constexpr std::string_view name = "PcmExportIntent";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::geometry>("geometry"), common::field<&S::first_frame>("first_frame"),
      common::field<&S::sources>("sources"), common::field<&S::binding>("binding"),
      common::field<&S::definition_sha256>("definition_sha256"));
};
