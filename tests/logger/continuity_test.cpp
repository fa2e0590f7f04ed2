#include "logger/continuity.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace logger {
namespace {

ContinuitySummary summary_at(std::uint64_t next, std::uint64_t last_sequence = 9) {
  return ContinuitySummary{.source_id = "src-1",
                           .run_identity = "run-7",
                           .sample_rate = 48000,
                           .next_sample_position = next,
                           .last_sequence = last_sequence,
                           .channels = 2,
                           .is_24bit = true};
}

ContinuityChunk chunk_at(std::uint64_t first, std::uint64_t sequence = 10) {
  return ContinuityChunk{.source_id = "src-1",
                         .run_identity = "run-7",
                         .sample_rate = 48000,
                         .first_sample_position = first,
                         .sequence = sequence,
                         .channels = 2,
                         .is_24bit = true,
                         .flags = 0};
}

std::string reasons(const std::vector<store::Gap>& gaps) {
  std::string out;
  for (const store::Gap& g : gaps) {
    out += out.empty() ? "" : ",";
    out += g.reason;
    if (g.frames)
      out += "(" + std::to_string(*g.first_sample_position) + "+" + std::to_string(*g.frames) + ")";
  }
  return out;
}

struct GapCase {
  const char* name;
  std::optional<ContinuitySummary> finalised;
  std::optional<ContinuitySummary> failed;
  ContinuityChunk chunk;
  const char* expected;
};

TEST(SegmentGaps, ClassifiedInOrder) {
  ContinuityChunk rate_and_channels = chunk_at(480);
  rate_and_channels.sample_rate = 96000;
  rate_and_channels.channels = 4;
  ContinuityChunk other_run = chunk_at(480);
  other_run.run_identity = "run-8";
  ContinuityChunk flagged = chunk_at(480);
  flagged.flags = 4 | 1;
  ContinuityChunk l16 = chunk_at(480);
  l16.is_24bit = false;
  const std::vector<GapCase> cases = {
      {"seamless", summary_at(480), {}, chunk_at(480), ""},
      {"a later segment of the same chunk", summary_at(480, 10), {}, chunk_at(480, 11), ""},
      {"a sequence jump", summary_at(480), {}, chunk_at(480, 12), "block_sequence_discontinuity"},
      {"the last sequence number",
       summary_at(480, std::numeric_limits<std::uint64_t>::max()),
       {},
       chunk_at(480, 0),
       "block_sequence_discontinuity"},
      {"dropped audio", summary_at(480), {}, chunk_at(960), "missing_or_dropped_pcm(480+480)"},
      {"a regression", summary_at(480), {}, chunk_at(479), "sample_position_regressed"},
      {"after a failed write, seamless",
       {},
       summary_at(480),
       chunk_at(480),
       "previous_archive_write_failed"},
      {"after a failed write, later",
       {},
       summary_at(480),
       chunk_at(1000),
       "uncommitted_or_missing_pcm(480+520)"},
      {"a failed write after a finalised one", summary_at(100), summary_at(480), chunk_at(480),
       "uncommitted_or_missing_pcm(100+380)"},
      {"a new rate and channels",
       summary_at(480),
       {},
       rate_and_channels,
       "sample_rate_changed,format_or_channels_changed"},
      {"another run", summary_at(480), {}, other_run, "run_or_epoch_changed"},
      {"another format", summary_at(480), {}, l16, "format_or_channels_changed"},
      {"the engine's flag", summary_at(480), {}, flagged, "engine_discontinuity_flag"},
      {"the flag without a reference", {}, {}, flagged, "engine_discontinuity_flag"},
      {"nothing to compare with", {}, {}, chunk_at(0), ""},
  };
  for (const GapCase& c : cases)
    EXPECT_EQ(reasons(classify_segment_gaps(c.finalised, c.failed, c.chunk)), c.expected) << c.name;
}

store::Evidence evidence_with_spans(std::size_t spans, std::size_t run_bytes) {
  store::Evidence e;
  e.schema_version = 1;
  e.output_definition.source_id = "src-1";
  e.output_definition.engine_run = std::string(run_bytes, 'r');
  for (std::size_t i = 0; i < spans; ++i)
    e.spans.push_back(store::Span{.file_frame_start = i,
                                  .frames = 1,
                                  .delivery_sample_start = i,
                                  .source = {store::SourceKnowledgeUnknown{}}});
  return e;
}

bool fits(const store::Evidence&) {
  return false;
}
std::expected<void, std::string> pass_timing(const store::HeldRecord&, std::uint64_t) {
  return {};
}
std::expected<void, std::string> pass_clock(const store::CompletionClock&,
                                            const store::HeldRecord&) {
  return {};
}
const ManifestNeighbourChecks kFitting{pass_timing, pass_clock, fits};

TEST(SourceLineage, FullCompactOrNone) {
  const nlohmann::json base = {{"version", 2}, {"segment_id", "x"}};
  // Full form: the version moves from 2 to 6.
  nlohmann::json full = base;
  attach_source_lineage(full, SegmentLineage{false, evidence_with_spans(3, 4)}, kFitting);
  EXPECT_EQ(full["version"], 6);
  EXPECT_EQ(full["source_lineage"]["spans"].size(), 3u);
  // Compact form when the spans would reach 65,536 bytes.
  nlohmann::json compact = {{"version", 1}};
  attach_source_lineage(compact, SegmentLineage{false, evidence_with_spans(1000, 4)}, kFitting);
  EXPECT_EQ(compact["version"], 5);
  EXPECT_TRUE(compact["source_lineage"]["spans"].empty());
  EXPECT_LT(common::dump_json_value(compact).size(), 65536u);
  // Neither fits: nothing attached, the version kept.
  nlohmann::json none = base;
  attach_source_lineage(none, SegmentLineage{false, evidence_with_spans(1, 70000)}, kFitting);
  EXPECT_EQ(none, base);
  // Excluded, empty, unfit (the stand-in lineage check): nothing.
  for (const auto& lineage :
       {std::optional<SegmentLineage>{},
        std::optional<SegmentLineage>{SegmentLineage{true, evidence_with_spans(1, 1)}},
        std::optional<SegmentLineage>{SegmentLineage{false, {}}}}) {
    nlohmann::json m = base;
    attach_source_lineage(m, lineage, kFitting);
    EXPECT_EQ(m, base);
  }
  nlohmann::json unfit = base;
  attach_source_lineage(unfit, SegmentLineage{false, evidence_with_spans(1, 1)});
  EXPECT_EQ(unfit, base);
}

// The manifest's text with the full lineage of one span and a run of `run` bytes.
std::size_t full_text_size(const nlohmann::json& base, std::size_t run) {
  nlohmann::json m = base;
  m["source_lineage"] = common::to_json_value(evidence_with_spans(1, run));
  m["version"] = 5;
  return common::dump_json_value(m).size();
}

TEST(SourceLineage, CompactFormBoundary) {
  const nlohmann::json base = {{"version", 1}};
  // The text grows by one byte per byte of run: the run whose full text is 65,536 bytes.
  const std::size_t run = 1000 + (65536 - full_text_size(base, 1000));
  ASSERT_EQ(full_text_size(base, run), 65536u);
  nlohmann::json compact = base;
  attach_source_lineage(compact, SegmentLineage{false, evidence_with_spans(1, run)}, kFitting);
  EXPECT_TRUE(compact["source_lineage"]["spans"].empty());
  nlohmann::json full = base;
  attach_source_lineage(full, SegmentLineage{false, evidence_with_spans(1, run - 1)}, kFitting);
  EXPECT_EQ(full["source_lineage"]["spans"].size(), 1u);
  EXPECT_EQ(common::dump_json_value(full).size(), 65535u);
}

TEST(SegmentNames, RouteAndFormat) {
  EXPECT_EQ(segment_route_key(std::nullopt), "pcm");
  EXPECT_EQ(segment_route_key(common::ProgrammeIdentity{.programme_id = "main"}), "programme:main");
  EXPECT_EQ(sample_format_name(true), "L24");
  EXPECT_EQ(sample_format_name(false), "L16");
}

}  // namespace
}  // namespace logger
