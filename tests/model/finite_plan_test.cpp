#include "model/finite_plan.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support/run_program.hpp"

namespace model {
namespace {

const std::string kPlanDigestA(64, 'a');
const std::string kPlanDigestB(64, 'b');

PcmSourceBinding plan_binding(bool l24 = true, std::uint16_t channels = 2) {
  return {.source_id = "studio",
          .engine_run = "0123456789abcdef0123456789abcdef",
          .pcm_epoch = 4,
          .is_l24 = l24,
          .sample_rate = 48000,
          .channels = channels,
          .coordinates = std::nullopt};
}

export_jobs::FinitePcmPiece plan_piece(std::uint64_t start, std::uint64_t end,
                                       std::uint64_t container = 1000,
                                       const PcmSourceBinding& binding = plan_binding()) {
  export_jobs::FinitePcmPiece p;
  p.original_span = {.context_sha256 = kPlanDigestA,
                     .manifest_sha256 = kPlanDigestB,
                     .wav_sha256 = kPlanDigestA,
                     .domain = binding,
                     .source_ticks = {0, 96000},
                     .file_frame_offset = 0,
                     .original_container_bytes = container,
                     .discontinuity_at_start = false};
  p.original_container_bytes = container;
  p.span = {start, end};
  p.member = export_jobs::PieceMember::Single;
  p.manifest_sha256 = kPlanDigestB;
  p.wav_sha256 = kPlanDigestA;
  p.context_sha256 = kPlanDigestA;
  p.file_frame_offset = start;
  p.frames = end - start;
  p.source_domain = binding;
  p.source_ticks = {start, end};
  return p;
}

// The digest python's hashlib takes over the plan's JSON re-written compactly with plan_sha256
// emptied; nothing when python3 is missing.
std::optional<std::string> python_plan_digest(const std::string& encoding) {
  const test_support::ProgramOutput out = test_support::run_program(
      {"python3", "-c",
       "import hashlib, json, sys\n"
       "plan = json.loads(sys.argv[1])\n"
       "plan['plan_sha256'] = ''\n"
       "text = json.dumps(plan, separators=(',', ':'), ensure_ascii=False)\n"
       "print(hashlib.sha256(text.encode()).hexdigest(), end='')\n",
       encoding});
  if (out.status != 0) return std::nullopt;
  return out.out;
}

TEST(FinitePcmPlan, OnePieceGoldenText) {
  const export_jobs::FinitePcmPiece piece = plan_piece(0, 48000);
  const auto plan =
      build_finite_pcm_plan(kPlanDigestB, 0, 48000, plan_binding(), std::span(&piece, 1));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->selected_bytes, 288'000u);
  EXPECT_EQ(plan->schema_version, 1);
  EXPECT_FALSE(plan->sender_incarnation_known || plan->global_rtp_era_known ||
               plan->ptp_alignment_known || plan->read_authority);
  const std::string domain =
      R"({"output":"whole_source_pcm","source_id":"studio","engine_run":)"
      R"("0123456789abcdef0123456789abcdef","pcm_epoch":"4","format":"L24","sample_rate":48000,)"
      R"("channels":2,"coordinates":{"kind":"local_delivery"}})";
  const std::string unsigned_text =
      R"({"schema_version":1,"plan_sha256":"","qualification_sha256":")" + kPlanDigestB +
      R"(","request":{"start":"0","end":"48000"},"format":"L24","sample_rate":48000,)"
      R"("channels":2,"selected_bytes":288000,"pieces":[{"original_span":{"context_sha256":")" +
      kPlanDigestA + R"(","manifest_sha256":")" + kPlanDigestB + R"(","wav_sha256":")" +
      kPlanDigestA + R"(","domain":)" + domain +
      R"(,"source_ticks":{"start":"0","end":"96000"},"file_frame_offset":"0",)"
      R"("original_container_bytes":"1000","discontinuity_at_start":false},)"
      R"("original_container_bytes":"1000","axis":{"start":"0","end":"48000"},)"
      R"("member":"single","manifest_sha256":")" +
      kPlanDigestB + R"(","wav_sha256":")" + kPlanDigestA + R"(","context_sha256":")" +
      kPlanDigestA + R"(","file_frame_offset":"0","frames":"48000","source_domain":)" + domain +
      R"(,"source_ticks":{"start":"0","end":"48000"}}],"sender_incarnation_known":false,)"
      R"("global_rtp_era_known":false,"ptp_alignment_known":false,"read_authority":false})";
  EXPECT_EQ(plan->plan_sha256, common::sha256_hex(unsigned_text));
  FinitePcmPlan cleared = *plan;
  cleared.plan_sha256.clear();
  EXPECT_EQ(encode_finite_pcm_plan(cleared), unsigned_text);
  EXPECT_EQ(verify_finite_pcm_plan(*plan), encode_finite_pcm_plan(*plan));
}

TEST(FinitePcmPlan, DigestEqualsPythonHashlib) {
  const std::vector<export_jobs::FinitePcmPiece> pieces = {
      plan_piece(100, 150, 5000), plan_piece(150, 151, 7), plan_piece(151, 400, 9)};
  auto plan = build_finite_pcm_plan(kPlanDigestA, 100, 400, plan_binding(false, 3), pieces);
  ASSERT_TRUE(plan);
  plan->pieces[1].original_span.domain.source_id = "stüdio \"b\"";  // not ASCII, escaped
  plan->plan_sha256.clear();
  plan->plan_sha256 = common::sha256_hex(encode_finite_pcm_plan(*plan));
  const auto python = python_plan_digest(encode_finite_pcm_plan(*plan));
  if (!python) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(*python, plan->plan_sha256);
}

TEST(FinitePcmPlan, AnyChangeBreaksTheDigest) {
  const std::vector<export_jobs::FinitePcmPiece> pieces = {plan_piece(0, 10), plan_piece(10, 20)};
  auto plan = build_finite_pcm_plan(kPlanDigestA, 0, 20, plan_binding(), pieces);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(verify_finite_pcm_plan(*plan));
  ASSERT_TRUE(derive_finite_pcm_tally(*plan));
  const std::vector<void (*)(FinitePcmPlan&, bool)> changes = {
      [](FinitePcmPlan& p, bool on) { p.read_authority = on; },
      [](FinitePcmPlan& p, bool on) { p.ptp_alignment_known = on; },
      [](FinitePcmPlan& p, bool on) { p.selected_bytes += on ? 1 : -1; },
      [](FinitePcmPlan& p, bool on) {
        p.pieces[1].member = on ? export_jobs::PieceMember::A1 : export_jobs::PieceMember::Single;
      },
      [](FinitePcmPlan& p, bool on) { p.qualification_sha256[0] = on ? 'b' : 'a'; },
      [](FinitePcmPlan& p, bool on) { p.pieces[0].source_domain.pcm_epoch = on ? 5 : 4; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i](*plan, true);
    EXPECT_FALSE(verify_finite_pcm_plan(*plan)) << i;
    EXPECT_FALSE(derive_finite_pcm_tally(*plan)) << i;
    changes[i](*plan, false);
    EXPECT_TRUE(verify_finite_pcm_plan(*plan)) << i;
  }
  FinitePcmPlan upper = *plan;
  upper.plan_sha256[0] = static_cast<char>(std::toupper(upper.plan_sha256[0]));
  if (upper.plan_sha256 != plan->plan_sha256) {
    EXPECT_FALSE(verify_finite_pcm_plan(upper));
  }
}

TEST(FinitePcmPlan, TilingAndArithmetic) {
  using enum FinitePcmPlanError;
  const auto build = [](std::uint64_t start, std::uint64_t end,
                        std::vector<export_jobs::FinitePcmPiece> pieces,
                        PcmSourceBinding binding = plan_binding()) {
    return build_finite_pcm_plan(kPlanDigestA, start, end, binding, pieces);
  };
  EXPECT_TRUE(build(0, 20, {plan_piece(0, 10), plan_piece(10, 20)}));
  EXPECT_EQ(build(0, 20, {plan_piece(0, 10), plan_piece(11, 20)}).error(), Invalid);  // gap
  EXPECT_EQ(build(0, 20, {plan_piece(0, 11), plan_piece(10, 20)}).error(), Invalid);  // overlap
  EXPECT_EQ(build(0, 20, {plan_piece(0, 10), plan_piece(10, 19)}).error(), Invalid);  // short
  EXPECT_EQ(build(1, 20, {plan_piece(0, 10), plan_piece(10, 20)}).error(), Invalid);  // late start
  auto wrong_frames = plan_piece(10, 20);
  wrong_frames.frames = 9;
  EXPECT_EQ(build(0, 20, {plan_piece(0, 10), wrong_frames}).error(), Invalid);
  EXPECT_EQ(build(20, 10, {plan_piece(0, 10)}).error(), Invalid);  // end before start
  auto huge = plan_piece(0, 10);
  huge.frames = ~0ull / 2;
  EXPECT_EQ(build(0, 10, {huge}).error(), Invalid);  // piece bytes overflow
  auto huge_container = plan_piece(0, 10, ~0ull - 10);
  EXPECT_EQ(build(0, 10, {huge_container}).error(), Invalid);           // budget overflow
  EXPECT_EQ(build(0, ~0ull, {plan_piece(0, ~0ull)}).error(), Invalid);  // selected overflow
}

TEST(FinitePcmPlan, Bounds) {
  using enum FinitePcmPlanError;
  EXPECT_EQ(build_finite_pcm_plan(kPlanDigestA, 0, 0, plan_binding(), {}).error(), Bound);
  std::vector<export_jobs::FinitePcmPiece> seventeen;
  for (std::uint64_t i = 0; i < 17; ++i) seventeen.push_back(plan_piece(i, i + 1));
  EXPECT_EQ(build_finite_pcm_plan(kPlanDigestA, 0, 17, plan_binding(), seventeen).error(), Bound);
  seventeen.pop_back();
  EXPECT_TRUE(build_finite_pcm_plan(kPlanDigestA, 0, 16, plan_binding(), seventeen));

  // Mono L16: 2 bytes a frame, so 2,097,152 frames select exactly 4 MiB.
  const PcmSourceBinding mono = plan_binding(false, 1);
  const auto exact = plan_piece(0, 2'097'152, 0, mono);
  EXPECT_TRUE(build_finite_pcm_plan(kPlanDigestA, 0, 2'097'152, mono, std::span(&exact, 1)));
  // Mono L24 of 1,398,102 frames: 4,194,306 bytes, the nearest selection past the bound (no
  // frame size of 2 x channels or 3 x channels divides 4,194,305).
  const PcmSourceBinding mono24 = plan_binding(true, 1);
  const auto over = plan_piece(0, 1'398'102, 0, mono24);
  EXPECT_EQ(build_finite_pcm_plan(kPlanDigestA, 0, 1'398'102, mono24, std::span(&over, 1)).error(),
            Bound);
  const PcmSourceBinding stereo16 = plan_binding(false, 2);  // 4 bytes a frame
  // Container budget: 268,435,456 bytes pass, one more is the bound.
  const std::uint64_t frames = 1000;  // 4000 PCM bytes + 44 header
  const auto at_budget = plan_piece(0, frames, 268'435'456 - 4000 - 44, stereo16);
  EXPECT_TRUE(build_finite_pcm_plan(kPlanDigestA, 0, frames, stereo16, std::span(&at_budget, 1)));
  const auto past_budget = plan_piece(0, frames, 268'435'456 - 4000 - 43, stereo16);
  EXPECT_EQ(
      build_finite_pcm_plan(kPlanDigestA, 0, frames, stereo16, std::span(&past_budget, 1)).error(),
      Bound);
  // An odd PCM size counts a pad byte.
  const PcmSourceBinding mono24b = plan_binding(true, 1);
  const auto odd_pad = plan_piece(0, 1001, 268'435'456 - 3003 - 44, mono24b);
  EXPECT_EQ(build_finite_pcm_plan(kPlanDigestA, 0, 1001, mono24b, std::span(&odd_pad, 1)).error(),
            Bound);
  const auto odd_fit = plan_piece(0, 1001, 268'435'456 - 3003 - 45, mono24b);
  EXPECT_TRUE(build_finite_pcm_plan(kPlanDigestA, 0, 1001, mono24b, std::span(&odd_fit, 1)));

  // A canonical plan over 64 KiB: sixteen pieces with long source names.
  PcmSourceBinding long_names = plan_binding(false, 1);
  long_names.source_id = std::string(2000, 's');
  std::vector<export_jobs::FinitePcmPiece> big;
  for (std::uint64_t i = 0; i < 16; ++i) big.push_back(plan_piece(i, i + 1, 0, long_names));
  EXPECT_EQ(build_finite_pcm_plan(kPlanDigestA, 0, 16, long_names, big).error(), Bound);
}

TEST(FinitePcmPlan, Tally) {
  const std::vector<export_jobs::FinitePcmPiece> pieces = {plan_piece(0, 10), plan_piece(10, 25)};
  const auto plan = build_finite_pcm_plan(kPlanDigestB, 0, 25, plan_binding(true, 2), pieces);
  ASSERT_TRUE(plan);
  const auto tally = derive_finite_pcm_tally(*plan);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->plan_sha256, plan->plan_sha256);
  EXPECT_EQ(tally->qualification_sha256, kPlanDigestB);
  EXPECT_EQ(tally->bytes_per_frame, 6u);
  EXPECT_EQ(tally->expected_piece_bytes, (std::vector<std::uint64_t>{60, 90}));
  EXPECT_TRUE(tally->piece_results.empty());
  EXPECT_EQ(tally->counters, (std::array<std::uint64_t, 3>{}));
  EXPECT_EQ(common::hex_encode_lower(tally->digests[0].finish()), common::sha256_hex(""));
}

}  // namespace
}  // namespace model
