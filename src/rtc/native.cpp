// Reading what the native engine publishes: its fixed text buffers and its status report,
// through the engine's own readers only.
#include "rtc/native.hpp"

#include <cerrno>
#include <cstring>

#include "common/utf8.hpp"

namespace rtc {

std::optional<std::string> read_c_text(std::span<const char> buffer) {
  if (buffer.empty()) return std::nullopt;
  const void* nul = std::memchr(buffer.data(), 0, buffer.size());
  if (nul == nullptr) return std::nullopt;
  const std::string_view text(
      buffer.data(), static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data()));
  if (!common::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::expected<EngineBlock, int> ReportQuery::read_block() const {
  NativeReportHeader h{};
  if (const int rc = native_c_read_report_header(&report_, &h); rc != 0) return std::unexpected(rc);
  EngineBlock b;
  b.sequence = h.report_sequence;
  b.reported_at = h.reported_at;
  b.last_packet_at = h.last_accepted_at;
  b.last_pcm_at = h.last_decoded_at;
  b.analysis_only = h.transport_only != 0;
  if ((h.learned_ssrc_word >> 32) & 1) {
    // The report keeps the last header's payload type beside the learned SSRC; it carries no
    // sequence number of the learning packet.
    b.learned = LearnedPayload{static_cast<std::uint8_t>(h.last_header_word & 0x7F),
                               static_cast<std::uint32_t>(h.learned_ssrc_word), 0};
  }
  b.aes3_pairs_available = false;
  b.raw_recording_supported = h.am824 != 0;
  b.aes3_pending_frames = h.pending_frames;
  b.burst_epoch = h.analyser_resets;
  b.burst_observed_frames = h.frames_since_reset;
  b.transport_legs_reported = h.two_legs != 0;
  if (h.two_legs) {
    EngineRedundancy r;
    std::uint64_t leg_b_seen = 0, dup_a = 0, dup_b = 0, leg_b_last = 0;
    native_c_read_report_value(&report_, NATIVE_VALUE_LEG_COUNTERS, 6, &leg_b_seen);
    native_c_read_report_value(&report_, NATIVE_VALUE_LEG_COUNTERS, 2, &dup_a);
    native_c_read_report_value(&report_, NATIVE_VALUE_LEG_COUNTERS, 8, &dup_b);
    native_c_read_report_value(&report_, NATIVE_VALUE_LEG_COUNTERS, 11, &leg_b_last);
    r.second_leg = leg_b_seen != 0;
    r.match_instant = report_.skew_valid_read && h.skew_valid ? h.skew_measured_at : 0;
    r.second_instant = leg_b_last;
    r.match_counter = dup_a + dup_b;
    b.redundancy = r;
  }
  if (h.has_meter_block) {
    NativeMeterSummary s{};
    EngineMeterWindow m;
    if (const int rc = native_c_read_report_meter(&report_, &s, m.peaks.data(),
                                                  m.sums_of_squares.data(), m.peaks.size());
        rc != 0)
      return std::unexpected(rc);
    m.start = s.window_start;
    m.end = s.window_end;
    m.frames = s.frames;
    b.meter = m;
    b.meter_sequence = s.meter_sequence;
  }
  b.packets_seen = h.packets_seen;
  b.header_updates = h.header_updates;
  b.retired = h.retired != 0;
  b.failed = h.failed != 0;
  return b;
}

std::size_t ReportQuery::counter_count() const {
  return native_c_counter_count();
}

std::optional<std::string_view> ReportQuery::counter_name(std::size_t index) const {
  const char* name = native_c_counter_name(index);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

std::expected<std::uint64_t, int> ReportQuery::counter_value(std::size_t index) const {
  std::uint64_t v = 0;
  if (const int rc = native_c_read_counter(&report_, index, &v); rc != 0)
    return std::unexpected(rc);
  return v;
}

std::expected<std::uint64_t, int> ReportQuery::value(EngineValueCategory category,
                                                     std::size_t index) const {
  std::uint64_t v = 0;
  if (const int rc =
          native_c_read_report_value(&report_, static_cast<std::uint32_t>(category), index, &v);
      rc != 0)
    return std::unexpected(rc);
  return v;
}

std::expected<Aes3PairBlock, int> ReportQuery::aes3_pairs(std::size_t channels) const {
  if (channels > kEngineMaxAes3PairChannels) return std::unexpected(EINVAL);
  return std::unexpected(ENOTSUP);
}

}  // namespace rtc
