// PCM fixtures shared by the alignment and assembly tests: domains tied to source ticks, valid
// contexts over them, and byte patterns of recorded frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pcm/assembly.hpp"
#include "pcm/domain.hpp"
#include "support/run_program.hpp"

namespace test_support {

inline std::string digest_of(char c) {
  return std::string(64, c);
}

// A valid "source_ticks" domain of a 48 kHz stereo L24 stream; `run` names the capture run.
inline pcm::PcmDomain ticks_domain(std::string_view run = "run-a", std::uint32_t ssrc = 0x1234,
                                   bool l24 = true, std::uint16_t channels = 2) {
  return {.source_id = "studio-1",
          .engine_run = std::string(run),
          .pcm_epoch = 3,
          .is_l24 = l24,
          .sample_rate = 48000,
          .channels = channels,
          .coordinates = model::SourceTicks{.binding_id = "0123456789abcdef0123456789abcdef",
                                            .declaration_revision = 5,
                                            .timing_epoch = 1,
                                            .ssrc = ssrc,
                                            .payload_type = 97}};
}

// A valid context of `domain` over ticks [start, end) whose WAV data holds exactly the span
// from `file_frame` on (container = 44 + (file_frame + frames) x bytes per frame).
inline pcm::PcmContext ticks_context(const pcm::PcmDomain& domain, std::uint64_t start,
                                     std::uint64_t end, char digest = 'c',
                                     std::uint64_t file_frame = 0) {
  return {.context_sha256 = digest_of(digest),
          .manifest_sha256 = digest_of('d'),
          .wav_sha256 = digest_of('e'),
          .domain = domain,
          .source_ticks = {start, end},
          .file_frame_offset = file_frame,
          .original_container_bytes =
              pcm::kWavHeaderBytes + (file_frame + end - start) * pcm::bytes_per_frame(domain),
          .discontinuity_at_start = false};
}

// Deterministic bytes: byte i of the stream is a hash of (seed, i).
inline std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint32_t seed,
                                               std::size_t from = 0) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t x = static_cast<std::uint32_t>(from + i) * 2654435761u ^ seed;
    x ^= x >> 15;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Plain descriptions (numbers as numbers) for the independent python writer of
// tests/fixtures/pcm/canonical.py.
inline nlohmann::json domain_description(const pcm::PcmDomain& d) {
  nlohmann::json coordinates = nullptr;
  if (d.coordinates) {
    coordinates = {{"binding_id", d.coordinates->binding_id},
                   {"declaration_revision", d.coordinates->declaration_revision},
                   {"timing_epoch", d.coordinates->timing_epoch},
                   {"ssrc", d.coordinates->ssrc},
                   {"payload_type", d.coordinates->payload_type}};
  }
  return {{"source_id", d.source_id},  {"engine_run", d.engine_run},   {"pcm_epoch", d.pcm_epoch},
          {"l24", d.is_l24},           {"sample_rate", d.sample_rate}, {"channels", d.channels},
          {"coordinates", coordinates}};
}

inline nlohmann::json context_description(const pcm::PcmContext& c) {
  return {{"context_sha256", c.context_sha256},
          {"manifest_sha256", c.manifest_sha256},
          {"wav_sha256", c.wav_sha256},
          {"domain", domain_description(c.domain)},
          {"start", c.source_ticks.start},
          {"end", c.source_ticks.end},
          {"file_frame_offset", c.file_frame_offset},
          {"original_container_bytes", c.original_container_bytes},
          {"discontinuity_at_start", c.discontinuity_at_start}};
}

inline nlohmann::json contexts_description(const std::vector<pcm::PcmContext>& contexts) {
  nlohmann::json list = nlohmann::json::array();
  for (const pcm::PcmContext& c : contexts) list.push_back(context_description(c));
  return list;
}

// The python writer's digest of `kind` ("plan" or "bracket"); nothing when python3 fails.
inline std::optional<std::string> python_canonical_digest(std::string_view kind,
                                                          const nlohmann::json& description) {
  const ProgramOutput out = run_program(
      {"python3", TOLVANE_FIXTURES_DIR "/pcm/canonical.py", std::string(kind), description.dump()});
  if (out.status != 0 || out.out.size() != 64) return std::nullopt;
  return out.out;
}

// A verification that takes every relation document as the comparison's own.
class AcceptingRelationVerification final : public pcm::RelationVerification {
 public:
  bool verifies(const pcm::RelationDocument&) const override { return true; }
};

// One compared stretch: the same frames in left and in right ticks.
struct RelationLink {
  export_jobs::FrameRange left;
  export_jobs::FrameRange right;
};

inline std::size_t context_holding(const std::vector<pcm::PcmContext>& side,
                                   const export_jobs::FrameRange& ticks) {
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (side[i].source_ticks.start <= ticks.start && ticks.end <= side[i].source_ticks.end)
      return i;
  }
  return side.size();  // names no context
}

// A verified relation of two sides whose chosen candidate (index 1, offset of the first link)
// compared every link equal; candidate 0, one tick below, holds one unequal comparison.
inline pcm::RelationDocument verified_relation(char relation, std::string intent,
                                               const std::vector<pcm::PcmContext>& left,
                                               const std::vector<pcm::PcmContext>& right,
                                               const std::vector<RelationLink>& links) {
  pcm::RelationDocument doc;
  doc.relation_sha256 = digest_of(relation);
  doc.intent = {.intent_sha256 = std::move(intent),
                .left_context_sha256 = left.front().context_sha256,
                .right_context_sha256 = right.front().context_sha256};
  doc.search_complete = true;
  doc.grade = pcm::RelationGrade::VerifiedEqualOverlap;
  doc.recordings = left;
  doc.recordings.insert(doc.recordings.end(), right.begin(), right.end());
  const std::int64_t offset = static_cast<std::int64_t>(links.front().right.start) -
                              static_cast<std::int64_t>(links.front().left.start);
  doc.candidates = {{.offset = offset - 1, .grade = pcm::RelationGrade::Conflict},
                    {.offset = offset, .grade = pcm::RelationGrade::VerifiedEqualOverlap}};
  for (const RelationLink& link : links) {
    const std::size_t li = context_holding(left, link.left);
    const std::size_t ri = context_holding(right, link.right);
    pcm::RelationRange range{.left_ticks = link.left,
                             .right_ticks = link.right,
                             .left_span = li,
                             .right_span = ri,
                             .left_file_frame_offset = 0,
                             .right_file_frame_offset = 0,
                             .frames = link.left.end - link.left.start};
    if (li < left.size())
      range.left_file_frame_offset =
          left[li].file_frame_offset + link.left.start - left[li].source_ticks.start;
    if (ri < right.size())
      range.right_file_frame_offset =
          right[ri].file_frame_offset + link.right.start - right[ri].source_ticks.start;
    doc.comparisons.push_back({.candidate_index = 1, .range = range, .equal = true});
  }
  doc.comparisons.push_back(
      {.candidate_index = 0, .range = doc.comparisons.front().range, .equal = false});
  return doc;
}

// A capture break bracketed by a survivor. Survivor ticks: survivor contexts [0, 1000) and
// [1000, 2000); a0 ticks [10000, 10600) are survivor [100, 700); a1 ticks [50000, 51000) are
// survivor [900, 1900), compared in two stretches. Every tick number is multiplied by `scale`.
// Context digests: a0 "a...", survivor "b...", a1 "c...".
struct BracketScenario {
  std::uint64_t scale = 1;
  pcm::BracketDeclaration declaration;
  std::vector<pcm::PcmContext> a0;
  std::vector<pcm::PcmContext> survivor;
  std::vector<pcm::PcmContext> a1;
  std::vector<RelationLink> before_links;
  std::vector<RelationLink> after_links;
  std::uint64_t start = 200;
  std::uint64_t end = 1500;

  std::uint64_t at(std::uint64_t tick) const { return tick * scale; }

  pcm::RelationDocument before() const {
    return verified_relation('7', declaration.before_intent_sha256, a0, survivor, before_links);
  }
  pcm::RelationDocument after() const {
    return verified_relation('8', declaration.after_intent_sha256, survivor, a1, after_links);
  }
  pcm::AssemblyOutcome run(const pcm::RelationVerification& verification) const {
    return run_with(before(), after(), verification);
  }
  pcm::AssemblyOutcome run_with(pcm::RelationDocument b, pcm::RelationDocument a,
                                const pcm::RelationVerification& verification) const {
    return pcm::assemble_bracketed_interval(declaration, std::move(b), std::move(a), survivor,
                                            start, end, verification);
  }
};

inline BracketScenario bracket_scenario(std::uint64_t scale = 1) {
  BracketScenario s;
  s.scale = scale;
  const pcm::PcmDomain a0 = ticks_domain("run-a0", 0x1000);
  const pcm::PcmDomain survivor = ticks_domain("run-s", 0x5000);
  const pcm::PcmDomain a1 = ticks_domain("run-a1", 0x1001);
  s.declaration = {.a0_domain = a0,
                   .survivor_domain = survivor,
                   .a1_domain = a1,
                   .declaration_sha256 = digest_of('d'),
                   .a0_context_sha256 = digest_of('a'),
                   .survivor_context_sha256 = digest_of('b'),
                   .a1_context_sha256 = digest_of('c'),
                   .before_intent_sha256 = digest_of('1'),
                   .after_intent_sha256 = digest_of('2')};
  s.a0 = {ticks_context(a0, s.at(10000), s.at(10600), 'a')};
  s.survivor = {ticks_context(survivor, 0, s.at(1000), 'b'),
                ticks_context(survivor, s.at(1000), s.at(2000), 'b')};
  s.survivor[1].wav_sha256 = digest_of('9');
  s.a1 = {ticks_context(a1, s.at(50000), s.at(51000), 'c')};
  s.before_links = {{{s.at(10000), s.at(10600)}, {s.at(100), s.at(700)}}};
  s.after_links = {{{s.at(900), s.at(1000)}, {s.at(50000), s.at(50100)}},
                   {{s.at(1000), s.at(1900)}, {s.at(50100), s.at(51000)}}};
  s.start = s.at(200);
  s.end = s.at(1500);
  return s;
}

}  // namespace test_support
