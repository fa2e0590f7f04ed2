// Drain receipt settlement: the fixture receipt settles the key of its one PCM input, and each
// broken rule unsettles it; the empty receipt settles the empty set; the absent-output reasons;
// raw, software and encoded inputs with their backing floors; and the re-keying of software
// sources in a selection.
#include "rtc/drain_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "recording_fixtures.hpp"

namespace rtc {
namespace {

using namespace rtc_fixtures;

const InputKeySet kS1{{"s1", "pcm"}};

DrainReceipt empty_receipt() {
  DrainReceipt r = receipt();
  r.input_floors.clear();
  r.output_commits.clear();
  return r;
}

// A closed packet scatter-gather floor of s2's PCM with the given frames.
PacketSgFloor sg_floor(std::uint64_t valid, std::uint64_t invalid) {
  PacketSgFloor f;
  f.scope = {"s2",
             "pcm",
             store::RecordingOutputKind::PhysicalPcm,
             "native-run-1",
             hex32('a'),
             hex32('b'),
             2,
             5,
             6,
             1};
  f.closed = ClosedDisposition{9, 3, 3, 3, valid, invalid};
  return f;
}

OutputCommit absent_commit(std::string source, std::string reason) {
  OutputCommit c;
  c.source_id = std::move(source);
  c.output_id = "pcm";
  c.writer_session_id = hex32('b');
  c.quota_finalization_settled = true;
  c.absent_reason = std::move(reason);
  return c;
}

TEST(DrainReceipt, FixtureSettlesItsKey) {
  EXPECT_TRUE(check_drain_receipt(receipt(), kS1));
  EXPECT_FALSE(check_drain_receipt(receipt(), {}));
  EXPECT_FALSE(check_drain_receipt(receipt(), {{"s1", "pcm"}, {"s2", "pcm"}}));
}

TEST(DrainReceipt, EmptyKeySet) {
  EXPECT_TRUE(check_drain_receipt(empty_receipt(), {}));
  // Any raw floor fails against the empty set.
  DrainReceipt raw = empty_receipt();
  raw.rtc_raw_floors = {raw_floor("s1", RawFloorPhase::SealedClose)};
  EXPECT_FALSE(check_drain_receipt(raw, {}));
}

TEST(DrainReceipt, BrokenRules) {
  struct Case {
    const char* name;
    std::function<void(DrainReceipt&)> change;
  };
  const Case cases[] = {
      {"receipt id of 31 digits", [](DrainReceipt& r) { r.receipt_id.pop_back(); }},
      {"request 0", [](DrainReceipt& r) { r.request_id = 0; }},
      {"settings generation 0", [](DrainReceipt& r) { r.settings_generation = 0; }},
      {"a bracket of 2,000,001 ns",
       [](DrainReceipt& r) {
         r.observed_close.monotonic_after_ns = r.observed_close.monotonic_before_ns + 2'000'001;
       }},
      {"loss journal not committed", [](DrainReceipt& r) { r.loss_journal_committed = false; }},
      {"raw not quiesced", [](DrainReceipt& r) { r.raw_quiesced = false; }},
      {"raw readers not drained", [](DrainReceipt& r) { r.raw_readers_drained = false; }},
      {"raw pending", [](DrainReceipt& r) { r.raw_pending_zero = false; }},
      {"quota not finalised",
       [](DrainReceipt& r) { r.output_commits[0].quota_finalization_settled = false; }},
      {"file not synced", [](DrainReceipt& r) { r.output_commits[0].file_synced = false; }},
      {"frames without a segment", [](DrainReceipt& r) { r.output_commits[0].segment_id.reset(); }},
      {"frames with an absent reason",
       [](DrainReceipt& r) { r.output_commits[0].absent_reason = "no_selected_input"; }},
      {"a floor whose queue was not drained",
       [](DrainReceipt& r) { r.input_floors[0].accepted_queue_drained = false; }},
      {"a floor delivered short of its sequence",
       [](DrainReceipt& r) { r.input_floors[0].delivered_through_sequence -= 1; }},
      {"a commit of another kind than its floor",
       [](DrainReceipt& r) { r.output_commits[0].kind = FloorKind::ProgrammePcm; }},
      {"no commit", [](DrainReceipt& r) { r.output_commits.clear(); }},
      {"the same key committed twice, counts adding up",
       [](DrainReceipt& r) {
         r.input_floors.push_back(pcm_floor("s2"));
         r.output_commits.push_back(r.output_commits[0]);
       }},
      {"a software floor of a PCM source",
       [](DrainReceipt& r) { r.software_input_floors = {software_floor("s1")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainReceipt r = receipt();
    c.change(r);
    EXPECT_FALSE(check_drain_receipt(r, kS1));
  }
}

TEST(DrainReceipt, TheSameKeyTwiceWithTwoKeys) {
  // Two keys, two commits, but both commits name s1: never settled.
  DrainReceipt r = receipt();
  r.input_floors.push_back(pcm_floor("s2"));
  r.output_commits.push_back(r.output_commits[0]);
  EXPECT_FALSE(check_drain_receipt(r, {{"s1", "pcm"}, {"s2", "pcm"}}));
  r.output_commits[1].source_id = "s2";
  EXPECT_TRUE(check_drain_receipt(r, {{"s1", "pcm"}, {"s2", "pcm"}}));
}

TEST(DrainReceipt, KeySetBound) {
  InputKeySet keys;
  DrainReceipt r = empty_receipt();
  for (int i = 0; i < 1025; ++i) {
    const std::string source = "s" + std::to_string(i);
    keys.insert({source, "pcm"});
    if (i < 1024) {
      r.input_floors.push_back(pcm_floor(source));
      r.output_commits.push_back(absent_commit(source, "no_selected_input"));
    }
  }
  EXPECT_FALSE(check_drain_receipt(r, keys));
  keys.erase({"s1024", "pcm"});
  EXPECT_TRUE(check_drain_receipt(r, keys));
}

// A commit without frames names why: "no_valid_pcm" when its packet floor saw only invalid
// frames, "no_selected_input" otherwise.
TEST(DrainReceipt, AbsentOutputReasons) {
  DrainReceipt r = empty_receipt();
  r.packet_sg_floors = {sg_floor(0, 4)};
  r.output_commits = {absent_commit("s2", "no_selected_input")};
  const InputKeySet s2{{"s2", "pcm"}};
  EXPECT_FALSE(check_drain_receipt(r, s2));
  r.output_commits[0].absent_reason = "no_valid_pcm";
  EXPECT_TRUE(check_drain_receipt(r, s2));

  // Valid frames of its own: the reason is no longer "no_valid_pcm" and nothing else backs zero
  // frames.
  r.packet_sg_floors = {sg_floor(3, 0)};
  EXPECT_FALSE(check_drain_receipt(r, s2));
  r.output_commits[0] = absent_commit("s2", "no_selected_input");
  r.output_commits[0].positive_frames = 3;
  r.output_commits[0].absent_reason.reset();
  r.output_commits[0].segment_id = hex32('3');
  r.output_commits[0].exclusive_endpoint = 3;
  r.output_commits[0].file_synced = r.output_commits[0].manifest_synced = true;
  r.output_commits[0].namespace_synced = r.output_commits[0].inventory_acknowledged = true;
  EXPECT_TRUE(check_drain_receipt(r, s2));
  // An open packet floor never settles.
  r.packet_sg_floors[0].closed.reset();
  EXPECT_FALSE(check_drain_receipt(r, s2));
}

TEST(DrainReceipt, RawInputs) {
  DrainReceipt r = empty_receipt();
  r.rtc_raw_floors = {raw_floor("r1", RawFloorPhase::SealedClose)};
  OutputCommit c = absent_commit("r1", "no_selected_input");
  c.output_id = "raw";
  c.kind = FloorKind::RawAm824;
  c.writer_session_id = hex32('c');
  r.output_commits = {c};
  const InputKeySet raw{{"r1", "raw"}};
  EXPECT_TRUE(check_drain_receipt(r, raw));
  r.rtc_raw_floors[0].phase = RawFloorPhase::PreparedAttach;
  EXPECT_FALSE(check_drain_receipt(r, raw));
}

TEST(DrainReceipt, SoftwareInputs) {
  DrainReceipt r = empty_receipt();
  SoftwareFloor f = software_floor("h1");
  f.accepted_frames = 960;
  f.accepted_blocks = 2;
  r.software_input_floors = {f};
  OutputCommit c = absent_commit("h1", "");
  c.output_id = "software";
  c.positive_frames = 960;
  c.absent_reason.reset();
  c.segment_id = hex32('3');
  c.exclusive_endpoint = 960;
  c.file_synced = c.manifest_synced = c.namespace_synced = c.inventory_acknowledged = true;
  r.output_commits = {c};
  const InputKeySet software{{"h1", "software"}};
  EXPECT_TRUE(check_drain_receipt(r, software));

  DrainReceipt other_request = r;
  other_request.software_input_floors[0].request_id = 8;
  EXPECT_FALSE(check_drain_receipt(other_request, software));
  DrainReceipt short_frames = r;
  short_frames.output_commits[0].positive_frames = 959;
  short_frames.output_commits[0].exclusive_endpoint = 959;
  EXPECT_FALSE(check_drain_receipt(short_frames, software));

  // The same input recorded in its original encoding.
  DrainReceipt encoded = r;
  encoded.output_commits.clear();
  SoftwareFloor& ef = encoded.software_input_floors[0];
  ef.representation = SoftwareRepresentation::OriginalEncoded;
  ef.accepted_frames = 0;
  ef.accepted_bytes = 4096;
  ef.accepted_blocks = 4;
  EncodedOutputCommit e;
  e.commit.segment_id = "7F0C2B8E-4D1A-4C3B-9E2F-0A1B2C3D4E5F";
  e.commit.source_id = "h1";
  e.commit.attempt_id = ef.attempt_id;
  e.commit.writer_session_id = ef.writer_session_id;
  e.commit.registration_id = ef.registration_id;
  e.commit.producer_run_id = ef.producer_run_id;
  e.commit.configured_revision = ef.configured_revision;
  e.commit.fetch_epoch = ef.fetch_epoch;
  e.commit.manifest_sha256 = hex64('4');
  e.commit.first_ordinal = 10;
  e.commit.exclusive_ordinal = 12;
  e.commit.original_bytes = 2048;
  e.commit.units = 2;
  e.commit.file_synced = e.commit.manifest_synced = e.commit.namespace_synced = true;
  e.commit.inventory_acknowledged = e.commit.quota_finalization_settled = true;
  e.segments = 2;
  e.total_original_bytes = 4096;
  e.total_units = 4;
  e.chain_sha256 = hex64('0');
  e.all_durable = true;
  encoded.encoded_output_commits = {e};
  EXPECT_TRUE(check_drain_receipt(encoded, software));
  DrainReceipt miscounted = encoded;
  miscounted.encoded_output_commits[0].commit.exclusive_ordinal = 13;
  EXPECT_FALSE(check_drain_receipt(miscounted, software));
  DrainReceipt undurable = encoded;
  undurable.encoded_output_commits[0].all_durable = false;
  EXPECT_FALSE(check_drain_receipt(undurable, software));
  DrainReceipt zero_segment = encoded;
  zero_segment.encoded_output_commits[0].commit.segment_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(check_drain_receipt(zero_segment, software));
}

TEST(DrainReceipt, RekeyingSoftwareSources) {
  RecordingInputSelection selection;
  selection.pcm_inputs = {{"h1", "pcm"}, {"s1", "pcm"}};
  selection.raw_inputs = {"h1"};
  SoftwareSourceSet software;
  EXPECT_EQ(rekey_software_inputs(selection, software),
            (InputKeySet{{"h1", "pcm"}, {"h1", "raw"}, {"s1", "pcm"}}));
  software.publish(std::make_shared<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"h1"}));
  // h1's PCM and raw keys both become (h1, "software"): one key.
  EXPECT_EQ(rekey_software_inputs(selection, software),
            (InputKeySet{{"h1", "software"}, {"s1", "pcm"}}));
  EXPECT_TRUE(rekey_software_inputs({}, software).empty());
}

}  // namespace
}  // namespace rtc
