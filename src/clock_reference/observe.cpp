// The native source row. The verdict words of the packet view and the clock checks are copied
// as they stand; any word outside a vocabulary is "unknown". The clock checks read the source's
// effective declarations and the RTP observation of its packet analysis record.
#include "clock_reference/observe.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "clock_reference/summary.hpp"
#include "packet_analysis/view.hpp"

namespace clock_reference {
namespace {

std::string_view status_word(const nlohmann::json& document, std::string_view member) {
  const nlohmann::json* object = &document;
  if (!member.empty()) {
    if (!document.is_object()) return {};
    auto it = document.find(member);
    if (it == document.end()) return {};
    object = &*it;
  }
  if (!object->is_object()) return {};
  auto status = object->find("status");
  if (status == object->end() || !status->is_string()) return {};
  return status->get_ref<const std::string&>();
}

store::PacketCheck packet_check(std::string_view word) {
  if (word == "consistent") return store::PacketCheck::Consistent;
  if (word == "mismatch") return store::PacketCheck::Mismatch;
  if (word == "unsupported") return store::PacketCheck::Unsupported;
  return store::PacketCheck::Unknown;
}

store::DeclaredClockCheck clock_check(std::string_view word) {
  if (word == "consistent") return store::DeclaredClockCheck::Consistent;
  if (word == "mismatch") return store::DeclaredClockCheck::Mismatch;
  if (word == "conflicting") return store::DeclaredClockCheck::Conflicting;
  if (word == "malformed") return store::DeclaredClockCheck::Malformed;
  return store::DeclaredClockCheck::Unknown;
}

store::NativeRtpSource build_row(const model::SourceView& view, std::string_view source_ref,
                                 std::uint64_t now, const ClockContext& clock,
                                 store::PcmQuality quality) {
  const config::SourceConfig& config = view.config();
  const bool live = model::telemetry_live(view, now) && !view.stale();
  store::NativeRtpSource row;
  row.source_ref = std::string(source_ref);
  row.enabled = config.enabled;
  row.state = model::derive_source_state(view, now);
  row.telemetry_age_ms = model::mark_age_ms(view.telemetry_mark(), now);
  row.packet_age_ms = model::mark_age_ms(view.packet_mark(), now);
  row.pcm_age_ms = model::mark_age_ms(view.pcm_mark(), now);
  row.packet_valid_at_sample = model::packet_valid(view, now);
  row.pcm_valid_at_sample = model::pcm_valid(view, now);
  row.quality = quality == store::PcmQuality::Current && view.retired()
                    ? store::PcmQuality::StaleOrInvalidated
                    : quality;
  const packet_analysis::PacketAnalysis* record =
      view.definition().packet_analysis ? &*view.definition().packet_analysis : nullptr;
  const nlohmann::json packet_view =
      packet_analysis::build_packet_analysis_view(config, record, now);
  row.payload_length = packet_check(status_word(packet_view, "payload_length"));
  row.timestamp_step = packet_check(status_word(packet_view, "timestamp_step"));
  std::optional<RtpObservation> observation;
  if (record != nullptr) observation = rtp_observation_of(*record);
  const nlohmann::json clock_checks =
      evaluate_declared_clock(config, effective_clock_declarations(config), clock.ptp, live,
                              observation ? &*observation : nullptr, now);
  row.declared_clock = clock_check(status_word(clock_checks, ""));
  auto current = clock_checks.find("source_observation_current");
  row.clock_source_current_at_sample =
      current != clock_checks.end() && current->is_boolean() && current->get<bool>();
  return row;
}

}  // namespace

store::Source observe_native_source(const model::SourceView& view, std::string_view source_ref,
                                    std::uint64_t now, const ClockContext& clock,
                                    store::PcmQuality quality) {
  // A retirement that races the fill must not leave a row built from live telemetry.
  if (view.retired())
    return {build_row(view.retired_presentation(), source_ref, now, clock, quality)};
  store::NativeRtpSource row = build_row(view, source_ref, now, clock, quality);
  if (clock.after_fill != nullptr) clock.after_fill(clock.after_fill_context);
  if (view.retired())
    return {build_row(view.retired_presentation(), source_ref, now, clock, quality)};
  return {std::move(row)};
}

}  // namespace clock_reference
