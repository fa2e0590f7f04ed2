// The twelve alarm kinds in their fixed order (the order wherever kinds are indexed), their
// texts, and the two alarm identifier forms of source-wide and channel detectors. Programme
// detectors are named by programme::programme_reference instead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

enum class AlarmKind : std::uint8_t {
  Silence,
  NearFullScale,
  StreamLoss,
  LegALoss,
  LegBLoss,
  LoudnessHigh,
  LoudnessLow,
  TruePeak,
  ChannelImbalance,
  PhaseInversion,
  RepeatedAudio,
  MissingChannel,
};

inline constexpr std::array<std::string_view, 12> kAlarmKindTexts{
    "silence",           "near_full_scale", "stream_loss",    "leg_a_loss",
    "leg_b_loss",        "loudness_high",   "loudness_low",   "true_peak",
    "channel_imbalance", "phase_inversion", "repeated_audio", "missing_channel"};

// The seven live-analysis kinds in the order their detectors are created and kept everywhere.
inline constexpr std::array<AlarmKind, 7> kLiveAnalysisKinds{
    AlarmKind::LoudnessHigh,     AlarmKind::LoudnessLow,    AlarmKind::TruePeak,
    AlarmKind::ChannelImbalance, AlarmKind::PhaseInversion, AlarmKind::RepeatedAudio,
    AlarmKind::MissingChannel};

constexpr std::string_view alarm_kind_text(AlarmKind kind) {
  return kAlarmKindTexts[static_cast<std::size_t>(kind)];
}
std::optional<AlarmKind> alarm_kind_from_text(std::string_view text);

constexpr bool is_live_analysis_kind(AlarmKind kind) {
  return static_cast<std::uint8_t>(kind) >= static_cast<std::uint8_t>(AlarmKind::LoudnessHigh);
}

// The source ID, ":" and the kind.
std::string source_alarm_id(std::string_view source_id, AlarmKind kind);
// The source ID, ":", the kind, ":" and the one-based channel in decimal.
std::string channel_alarm_id(std::string_view source_id, AlarmKind kind, std::uint64_t channel);

}  // namespace model
