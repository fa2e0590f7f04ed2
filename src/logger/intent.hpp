// The segment intent: the small document a writer makes durable, in the file named by the
// segment identifier and ".intent", before it creates the segment's audio file, so that recovery
// after a crash finds what was planned and reserved. One encoding only (declaration order,
// compact, under 8,192 bytes with its line feed); the reader also takes the 14 values as an
// array. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/programme.hpp"
#include "common/record.hpp"
#include "store/archive_media.hpp"
#include "store/segment_manifest.hpp"
#include "store/tags.hpp"

namespace logger {

inline constexpr std::string_view kInvalidRecoveryIntent = "invalid recovery intent";
// An intent file holds at most this many bytes of JSON, then a line feed.
inline constexpr std::size_t kIntentTextMaxBytes = 8191;
inline constexpr std::uint32_t kDefaultIntentSampleRate = 48000;

struct SegmentIntent {
  std::uint32_t version = 0;  // 1 captured source, 2 software producer
  std::string owner;
  std::string segment_id;
  std::string source_id;
  std::optional<common::ProgrammeIdentity> programme;
  std::string engine_run;  // empty (left out) for a software producer
  std::optional<store::SoftwareProducer> producer;
  std::uint64_t pcm_epoch = 0;
  store::PcmSampleFormat format = store::PcmSampleFormat::L16;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = kDefaultIntentSampleRate;
  std::uint64_t first_sample_position = 0;
  std::uint64_t planned_frames = 0;
  std::uint64_t host_observed_unix_ms = 0;

  bool operator==(const SegmentIntent&) const = default;
};

// An object of the 14 members (any order; programme, run, producer and rate may be left out) or
// the array of the 14 values in declaration order.
std::expected<SegmentIntent, std::string> read_segment_intent(std::string_view text);

// Writes the intent as the value w is writing, members in declaration order.
void serialize_segment_intent(common::JsonWriter& w, const SegmentIntent& intent);

// Nothing, or kInvalidRecoveryIntent (kind invalid input).
common::IoResult<void> check_recovery_intent(const SegmentIntent& intent,
                                             std::string_view expected_segment_id,
                                             std::string_view expected_owner);

// The file's bytes: the compact text and a line feed; "archive metadata exceeds inclusive byte
// envelope" (kind invalid input) when the text holds more than kIntentTextMaxBytes bytes.
common::IoResult<std::string> encode_segment_intent(const SegmentIntent& intent);
// check_recovery_intent, then encode_segment_intent.
common::IoResult<std::string> segment_intent_bytes(const SegmentIntent& intent,
                                                   std::string_view expected_segment_id,
                                                   std::string_view expected_owner);

}  // namespace logger

template <>
struct common::RecordSchema<logger::SegmentIntent> {
  using I = logger::SegmentIntent;
  static constexpr auto O = common::Presence::Omitted;
  static constexpr std::string_view name = "SegmentIntent";
  static constexpr auto fields = std::make_tuple(
      common::field<&I::version>("version"), common::field<&I::owner>("owner"),
      common::field<&I::segment_id>("segment_id"), common::field<&I::source_id>("source_id"),
      common::field<&I::programme>("programme", O),
      common::field_with<&I::engine_run, store::OmittedWhenEmpty>("engine_run", O),
      common::field<&I::producer>("producer", O), common::field<&I::pcm_epoch>("pcm_epoch"),
      common::field<&I::format>("format"), common::field<&I::channels>("channels"),
      common::field<&I::sample_rate>("sample_rate", common::Presence::Defaulted),
      common::field<&I::first_sample_position>("first_sample_position"),
      common::field<&I::planned_frames>("planned_frames"),
      common::field<&I::host_observed_unix_ms>("host_observed_unix_ms"));
};
