// Small, valid recording runtime records for the schedule history, drain receipt, restart and
// closing receipt tests: one attempt recording PCM source "s1" under one active occurrence, with
// the matching launch evidence and a fixture history stamp (the canonical history encoder belongs
// to the recording runtime). Each test changes one thing and looks at the verdict.
#pragma once

#include <cstdint>
#include <string>

#include "logger/restart_store.hpp"
#include "logger/time.hpp"
#include "rtc/restart_qualification.hpp"

namespace rtc_fixtures {

using namespace logger;

inline std::string hex32(char c) {
  return std::string(32, c);
}
inline std::string hex64(char c) {
  return std::string(64, c);
}

// 2027-01-15T08:00:00Z: the launch instant; the occurrence runs from a minute before to a
// minute after it.
inline constexpr std::uint64_t kNowMs = 1'800'000'000'000;
inline constexpr std::uint64_t kStartMs = kNowMs - 60'000;
inline constexpr std::uint64_t kEndMs = kNowMs + 60'000;

inline std::string system_release() {
  auto release = logger::system_tzdb_release();
  return release ? *release : std::string("unreadable");
}

// A bracket at UTC `utc_ns` with 10 ns brackets, the boot clock 1 s ahead of the uptime clock.
inline ClockRead clock_at(std::uint64_t utc_ns, std::uint64_t uptime_ns = 5'000'000'000) {
  return ClockRead{uptime_ns, uptime_ns + 1'000'000'000, utc_ns, uptime_ns + 1'000'000'010,
                   uptime_ns + 10};
}

inline RtcGraph graph(std::uint32_t n) {
  RtcGraph g;
  g.backend = {100 + n, 1000 + n};
  g.receiver = {200 + n, 2000 + n};
  g.receiver_control = {1, 10 + n, export_jobs::EndpointKind::ControlSeqpacket};
  g.receiver_data = {1, 20 + n, export_jobs::EndpointKind::ControlSeqpacket};
  g.child_incarnation[0] = static_cast<std::uint8_t>(n + 1);
  return g;
}

// A drained PCM input floor of `source` in its first epoch.
inline InputFloor pcm_floor(std::string source, std::uint32_t run = 1, std::string output = "pcm") {
  InputFloor f;
  f.source_id = std::move(source);
  f.output_id = std::move(output);
  f.kind = FloorKind::PhysicalPcm;
  f.receiver_run_id = hex32(static_cast<char>('0' + run));
  f.graph = graph(run);
  f.exclusive_sequence = 1;
  f.delivered_through_sequence = 1;
  f.accepted_queue_drained = true;
  f.prior_input_excluded = true;
  return f;
}

inline RtcRawFloor raw_floor(std::string source, RawFloorPhase phase, std::uint32_t run = 1) {
  RtcRawFloor f;
  f.source_id = std::move(source);
  f.receiver_run_id = hex32(static_cast<char>('0' + run));
  f.graph = graph(run);
  f.capture_generation = 1;
  f.attach_operation_id = 10;
  f.boundary_operation_id = 11;
  f.phase = phase;
  f.accepted_queue_drained = true;
  f.prior_input_excluded = true;
  return f;
}

inline SoftwareFloor software_floor(std::string source) {
  SoftwareFloor f;
  f.source_id = std::move(source);
  f.configured_revision = 3;
  f.fetch_epoch = 4;
  f.producer_run_id = "producer-1";
  f.backend_incarnation = 5;
  f.registration_id = hex32('4');
  f.representation = SoftwareRepresentation::DecodedPcm;
  f.request_id = 7;
  f.attempt_id = hex32('a');
  f.writer_session_id = hex32('b');
  f.settings_generation = 2;
  return f;
}

inline Binding binding() {
  Binding b;
  b.settings_generation = 2;
  b.settings_sha256 = hex64('1');
  b.sources_sha256 = hex64('2');
  b.applied_programmes_sha256 = hex64('3');
  b.archive_owner = hex32('5');
  b.root = {.device = 64769, .inode = 131, .owner = 1000, .mount_id = 29};
  b.quota_policy_sha256 = hex64('6');
  b.quota_stops_sha256 = hex64('7');
  return b;
}

inline ActiveOccurrence active_occurrence(char id, std::uint64_t start_ms, std::uint64_t end_ms) {
  ActiveOccurrence a;
  a.occurrence.occurrence_id = hex64(id);
  a.occurrence.rule_id = "r1";
  a.occurrence.rule_revision = 1;
  a.occurrence.timezone = "Europe/Berlin";
  a.occurrence.tzdb_release = system_release();
  a.occurrence.start_unix_ms = start_ms;
  a.occurrence.end_unix_ms = end_ms;
  a.clock.current_process = {4242, 777};
  a.clock.evidence.anchor = clock_at(start_ms * 1'000'000 + 1'000);
  a.clock.evidence.not_after_boottime_ns = a.clock.evidence.anchor.boottime_before_ns +
                                           (end_ms * 1'000'000 - (start_ms * 1'000'000 + 1'000));
  a.attempt_id = hex32('a');
  return a;
}

// The attempt "aaaa..." capturing PCM source s1 through writer sessions "bbbb..." and "cccc...".
inline Attempt attempt() {
  Attempt a;
  a.attempt_id = hex32('a');
  a.phase = AttemptPhase::Capturing;
  a.pcm_writer_session_id = hex32('b');
  a.raw_writer_session_id = hex32('c');
  a.opening_receipt_id = hex32('d');
  a.opening = clock_at(kStartMs * 1'000'000 + 2'000);
  a.floors = {pcm_floor("s1")};
  return a;
}

inline ScheduleHistory history() {
  ScheduleHistory h;
  h.history_id = hex32('e');
  h.revision = 4;
  h.last_rule_revision = 2;
  h.tzdb_release = system_release();
  h.accepted_utc_high_ms = kStartMs;
  h.one_shot_reserved_through_ms = 0;
  h.rule_versions = {RuleVersion{"r1", 1, hex64('8'), 1, std::nullopt},
                     RuleVersion{"r2", 2, hex64('9'), 1, std::nullopt}};
  h.binding = binding();
  h.active = {active_occurrence('1', kStartMs, kEndMs)};
  h.attempt = attempt();
  return h;
}

// What the recording runtime's encoder would stamp the history with.
inline HistoryStamp stamp_of(const ScheduleHistory& h, std::uint8_t mark = 1) {
  return HistoryStamp{h.history_id, hex64('f'),
                      h.attempt ? std::optional<std::string>(h.attempt->attempt_id) : std::nullopt,
                      h.revision, mark};
}

inline rtc::ScheduleHistoryEncoder fixture_encoder() {
  return
      [](const ScheduleHistory& h, std::uint8_t mark) -> std::expected<HistoryStamp, std::uint8_t> {
        return stamp_of(h, mark);
      };
}

// The evidence of a clean relaunch of history(): fresh identities, a new receiver run for s1.
inline rtc::LaunchEvidence launch() {
  rtc::LaunchEvidence l;
  l.attempt_id = hex32('f');
  l.pcm_writer_session_id = hex32('7');
  l.raw_writer_session_id = hex32('8');
  l.pcm_floors = {pcm_floor("s1", 2)};
  l.binding = binding();
  l.clock = clock_at(kNowMs * 1'000'000, 9'000'000'000);
  l.history_stamp = stamp_of(history());
  l.keys = {rtc::InputKey{"s1", "pcm"}};
  l.prior_inputs_excluded = true;
  l.no_active_writer = true;
  l.persistence_certain = true;
  l.quota_accounting_available = true;
  l.no_quota_stop = true;
  l.recording_enabled = true;
  return l;
}

// A receipt that settles the keys of attempt(): s1's floor drained further, its commit durable.
inline DrainReceipt receipt() {
  DrainReceipt r;
  r.receipt_id = hex32('9');
  r.request_id = 7;
  r.purpose = "normal_close";
  r.settings_generation = 2;
  r.observed_close = clock_at(kNowMs * 1'000'000, 9'000'000'000);
  InputFloor f = pcm_floor("s1");
  f.delivered_through_sequence = 480;
  f.exclusive_sequence = 480;
  f.epoch = 1;
  f.produced_count = 479;
  r.input_floors = {f};
  OutputCommit c;
  c.source_id = "s1";
  c.output_id = "pcm";
  c.kind = FloorKind::PhysicalPcm;
  c.writer_session_id = hex32('b');
  c.segment_id = "7f0c2b8e-4d1a-4c3b-9e2f-0a1b2c3d4e5f";
  c.exclusive_endpoint = 48'000;
  c.positive_frames = 48'000;
  c.file_synced = c.manifest_synced = c.namespace_synced = c.inventory_acknowledged = true;
  c.quota_finalization_settled = true;
  r.output_commits = {c};
  r.loss_journal_committed = r.raw_quiesced = r.raw_readers_drained = r.raw_pending_zero = true;
  return r;
}

}  // namespace rtc_fixtures
