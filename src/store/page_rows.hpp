// Records of the operator pages a fleet node reports about itself: the shared label with its
// redaction and truncation flags, the programme heading of an archive row, the source a page is
// about, the cursor of the next page and the rows of the source list (each with its source,
// tagged by "kind", and its alarm counts). Read from parsed values in object or array form,
// closed to unknown keys, no partial record or list on a failure; written with members in
// declaration order. Reference and digest texts are carried, not checked. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/display_label.hpp"
#include "common/record.hpp"
#include "store/node_report.hpp"
#include "store/tags.hpp"

namespace store {

// The programme heading of an archive row; its label comes from the recorded manifest.
struct PageProgramme {
  std::string programme_ref;
  common::DisplayLabel label;
  LabelScope label_scope = LabelScope::RecordedManifest;

  bool operator==(const PageProgramme&) const = default;
};

// The source a page is about.
struct SourceHeading {
  std::string source_ref;
  common::DisplayLabel label;

  bool operator==(const SourceHeading&) const = default;
};

// Where the next page starts: after after_ref in the inventory the digest names.
struct PageCursor {
  std::string inventory_digest;
  std::string after_ref;

  bool operator==(const PageCursor&) const = default;
};

struct SourceRow {
  Source source;
  common::DisplayLabel label;
  std::uint32_t alarms_total = 0;
  std::uint32_t active_alarms = 0;
  std::uint32_t unacknowledged_active_alarms = 0;
  std::uint32_t unobserved_active_alarms = 0;

  bool operator==(const SourceRow&) const = default;
};

// null refused.
std::expected<common::DisplayLabel, std::string> read_display_label(const nlohmann::json& value);
// null is none for these three: no programme, no heading, no further page.
std::expected<std::optional<PageProgramme>, std::string> read_programme(
    const nlohmann::json& value);
std::expected<std::optional<SourceHeading>, std::string> read_source_heading(
    const nlohmann::json& value);
std::expected<std::optional<PageCursor>, std::string> read_page_cursor(const nlohmann::json& value);
// An array (else "a sequence") of rows in order; a null row is refused.
std::expected<std::vector<SourceRow>, std::string> read_source_rows(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::PageProgramme> {
  using P = store::PageProgramme;
  static constexpr std::string_view name = "Programme";
  static constexpr auto fields = std::make_tuple(common::field<&P::programme_ref>("programme_ref"),
                                                 common::field<&P::label>("label"),
                                                 common::field<&P::label_scope>("label_scope"));
};

template <>
struct common::RecordSchema<store::SourceHeading> {
  static constexpr std::string_view name = "SourceHeading";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SourceHeading::source_ref>("source_ref"),
                      common::field<&store::SourceHeading::label>("label"));
};

template <>
struct common::RecordSchema<store::PageCursor> {
  static constexpr std::string_view name = "Cursor";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::PageCursor::inventory_digest>("inventory_digest"),
                      common::field<&store::PageCursor::after_ref>("after_ref"));
};

template <>
struct common::RecordSchema<store::SourceRow> {
  using R = store::SourceRow;
  static constexpr std::string_view name = "SourceRow";
  static constexpr auto fields = std::make_tuple(
      common::field<&R::source>("source"), common::field<&R::label>("label"),
      common::field<&R::alarms_total>("alarms_total"),
      common::field<&R::active_alarms>("active_alarms"),
      common::field<&R::unacknowledged_active_alarms>("unacknowledged_active_alarms"),
      common::field<&R::unobserved_active_alarms>("unobserved_active_alarms"));
};
