#include "pcm/stream_verifier.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/ids.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pcm {
namespace {

using test_support::digest_of;
using test_support::pattern_bytes;
using test_support::ticks_context;
using test_support::ticks_domain;

// A single-recorder plan over `contexts`, as the recorder's own assembly cuts it.
model::FinitePcmPlan single_plan(const std::vector<PcmContext>& contexts, std::uint64_t start,
                                 std::uint64_t end) {
  auto pieces =
      cut_lane_pieces(self_mapped(contexts), start, end, export_jobs::PieceMember::Single);
  EXPECT_TRUE(pieces);
  auto plan =
      model::build_finite_pcm_plan(digest_of('f'), start, end, contexts.front().domain, *pieces);
  EXPECT_TRUE(plan);
  return *plan;
}

// Mono L16 (2 bytes a frame) in three pieces of 100, 300 and 100 bytes.
model::FinitePcmPlan three_piece_plan() {
  const PcmDomain mono = ticks_domain("run-a", 1, false, 1);
  return single_plan({ticks_context(mono, 0, 100, 'a'), ticks_context(mono, 100, 250, 'a'),
                      ticks_context(mono, 250, 400, 'a')},
                     50, 300);
}

std::span<const std::uint8_t> part(const std::vector<std::uint8_t>& bytes, std::size_t at,
                                   std::size_t n) {
  return std::span<const std::uint8_t>(bytes).subspan(at, n);
}

TEST(StreamVerifier, ThreePiecesFedExactly) {
  const model::FinitePcmPlan plan = three_piece_plan();
  ASSERT_EQ(plan.pieces.size(), 3u);
  auto v = create_stream_verifier(plan);
  ASSERT_TRUE(v);
  const std::vector<std::uint8_t> bytes = pattern_bytes(500, 3);
  EXPECT_TRUE(feed_stream_verifier(*v, 0, part(bytes, 0, 60)));
  EXPECT_TRUE(feed_stream_verifier(*v, 0, part(bytes, 60, 40)));
  EXPECT_TRUE(feed_stream_verifier(*v, 1, part(bytes, 100, 300)));
  EXPECT_TRUE(feed_stream_verifier(*v, 2, part(bytes, 400, 100)));
  auto result = finish_stream_verifier(std::move(*v));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_sha256, plan.plan_sha256);
  EXPECT_EQ(result->qualification_sha256, digest_of('f'));
  EXPECT_EQ(result->sha256, common::sha256_hex(std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(result->piece_count, 3u);
  EXPECT_EQ(result->total_bytes, 500u);
  EXPECT_EQ(result->total_frames, 250u);
  const std::vector<StreamPieceRecord> expected{{common::sha256_hex(part(bytes, 0, 100)), 0, 50},
                                                {common::sha256_hex(part(bytes, 100, 300)), 1, 150},
                                                {common::sha256_hex(part(bytes, 400, 100)), 2, 50}};
  EXPECT_EQ(result->pieces, expected);
}

TEST(StreamVerifier, RefusedChunksChangeNothing) {
  const model::FinitePcmPlan plan = three_piece_plan();
  auto v = create_stream_verifier(plan);
  ASSERT_TRUE(v);
  const std::vector<std::uint8_t> bytes = pattern_bytes(70'000, 5);
  EXPECT_TRUE(feed_stream_verifier(*v, 0, part(bytes, 0, 40)));
  const model::FinitePcmTally before = v->tally;

  struct Case {
    const char* name;
    std::uint64_t piece;
    std::size_t length;
  };
  const Case refused[] = {
      {"piece 1 while piece 0 is incomplete", 1, 20},
      {"past the end of the piece, though the rest would fit the next", 0, 62},
      {"65,537 bytes", 0, 65'537},
      {"empty", 0, 0},
      {"5 bytes at 2 bytes a frame", 0, 5},
      {"a piece the plan does not have", 3, 2},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(feed_stream_verifier(*v, c.piece, part(bytes, 0, c.length))) << c.name;
    EXPECT_EQ(v->tally.counters, before.counters) << c.name;
    EXPECT_TRUE(v->pieces.empty()) << c.name;
  }
  // The digests did not move either: the stream still completes to the same result.
  EXPECT_TRUE(feed_stream_verifier(*v, 0, part(bytes, 40, 60)));
  EXPECT_TRUE(feed_stream_verifier(*v, 1, part(bytes, 100, 300)));
  EXPECT_TRUE(feed_stream_verifier(*v, 2, part(bytes, 400, 98)));
  AssemblyStreamVerifier short_by_one = *v;
  EXPECT_FALSE(finish_stream_verifier(std::move(short_by_one)));
  EXPECT_TRUE(feed_stream_verifier(*v, 2, part(bytes, 498, 2)));
  EXPECT_FALSE(feed_stream_verifier(*v, 2, part(bytes, 0, 2)));
  EXPECT_FALSE(feed_stream_verifier(*v, 3, part(bytes, 0, 2)));
  auto result = finish_stream_verifier(std::move(*v));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sha256, common::sha256_hex(part(bytes, 0, 500)));
}

TEST(StreamVerifier, PlansItRefuses) {
  model::FinitePcmPlan plan = three_piece_plan();
  plan.read_authority = true;  // no longer the plan its digest names
  EXPECT_FALSE(create_stream_verifier(plan));
  plan.read_authority = false;
  EXPECT_TRUE(create_stream_verifier(plan));

  // A plan of no channel has no frames to count.
  PcmDomain none = ticks_domain("run-a", 1, false, 1);
  none.channels = 0;
  export_jobs::FinitePcmPiece piece = three_piece_plan().pieces.front();
  piece.span = {0, 10};
  piece.frames = 10;
  auto empty = model::build_finite_pcm_plan(digest_of('f'), 0, 10, none, std::span(&piece, 1));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(create_stream_verifier(*empty));

  // Finishing before anything was fed.
  auto fresh = create_stream_verifier(plan);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(finish_stream_verifier(std::move(*fresh)));
}

// The assembled interval read from its WAV files: the verifier's digests are sha256sum's over
// the pieces and over their concatenation by cat.
TEST(StreamVerifier, AssembledIntervalAgainstSha256sum) {
  const test_support::BracketScenario s = test_support::bracket_scenario(50);
  const test_support::AcceptingRelationVerification accept;
  const AssemblyOutcome outcome = s.run(accept);
  ASSERT_TRUE(std::holds_alternative<model::FinitePcmPlan>(outcome));
  const auto& plan = std::get<model::FinitePcmPlan>(outcome);
  ASSERT_EQ(plan.pieces.size(), 4u);

  // One canonical WAV file per recorded context: a 44-byte header and its frames.
  test_support::TempDir dir("tolvane-assembled");
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::uint32_t seed = 1;
  for (const auto* side : {&s.a0, &s.survivor, &s.a1}) {
    for (const PcmContext& c : *side) {
      std::vector<std::uint8_t> wav(44, 0);
      const auto data = pattern_bytes(c.original_container_bytes - 44, seed++);
      wav.insert(wav.end(), data.begin(), data.end());
      files[c.wav_sha256 + c.domain.engine_run + std::to_string(c.source_ticks.start)] = wav;
    }
  }

  auto v = create_stream_verifier(plan);
  ASSERT_TRUE(v);
  const std::size_t chunk = 65'536 / 6 * 6;
  std::string piece_paths;
  std::vector<std::string> piece_sums;
  for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
    const export_jobs::FinitePcmPiece& p = plan.pieces[i];
    const PcmContext& c = p.original_span;
    const auto& wav =
        files.at(c.wav_sha256 + c.domain.engine_run + std::to_string(c.source_ticks.start));
    const std::size_t from = 44 + p.file_frame_offset * 6;
    const std::size_t length = p.frames * 6;
    ASSERT_LE(from + length, wav.size());
    const std::string path = dir.path() + "/piece-" + std::to_string(i);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data() + from),
               static_cast<std::streamsize>(length));
    piece_paths += " " + path;
    for (std::size_t done = 0; done < length; done += chunk) {
      const std::size_t n = std::min(chunk, length - done);
      ASSERT_TRUE(feed_stream_verifier(*v, i, part(wav, from + done, n))) << i << " at " << done;
    }
    piece_sums.push_back(test_support::run_program({"sha256sum", path}).out.substr(0, 64));
  }
  auto result = finish_stream_verifier(std::move(*v));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->total_frames, 1'300u * 50);
  EXPECT_EQ(result->qualification_sha256, plan.qualification_sha256);
  ASSERT_EQ(result->pieces.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result->pieces[i].sha256, piece_sums[i]) << i;
    EXPECT_EQ(result->pieces[i].frames, plan.pieces[i].frames) << i;
  }
  const std::string whole = dir.path() + "/whole";
  const auto summed = test_support::run_program(
      {"sh", "-c", "cat" + piece_paths + " > " + whole + " && sha256sum " + whole});
  ASSERT_EQ(summed.status, 0);
  EXPECT_EQ(result->sha256, summed.out.substr(0, 64));
}

}  // namespace
}  // namespace pcm
