// Bracketed assembly. The steps run in a fixed order and the first failure decides the outcome,
// so one malformed input always gives the same answer. The relations' survivor stretches are
// checked against the survivor's own recorded files before anything is cut, so every piece of
// a plan names frames that some recorder actually wrote.
#include "pcm/assembly.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/counters.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"

namespace pcm {
namespace {

using export_jobs::FinitePcmPiece;
using export_jobs::FrameRange;
using export_jobs::PieceMember;

constexpr std::string_view kBracketRule = "bracketed-unchanged-feed-v1";

constexpr std::array<std::string_view, 7> kAssemblyRefusalNames{"missing_or_unqualified_edge",
                                                                "changed_intent_or_context",
                                                                "conflicting_mapping",
                                                                "unbracketed_request",
                                                                "interrupted_survivor",
                                                                "missing_selected_coverage",
                                                                "resource_bound"};

bool is_inside(const FrameRange& inner, const FrameRange& outer) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

// The comparison of the chosen candidate as two segments, or why it cannot be.
std::expected<void, EdgeFailure> add_compared_segments(const ComparedRange& compared,
                                                       std::span<const PcmContext> left,
                                                       std::span<const PcmContext> right,
                                                       SurvivorSide survivor, RelationEdge& edge) {
  if (!compared.equal) return std::unexpected(EdgeFailure::NotQualified);
  const RelationRange& r = compared.range;
  if (r.left_span >= left.size() || r.right_span >= right.size() ||
      r.left_ticks.start >= r.left_ticks.end || r.right_ticks.start >= r.right_ticks.end ||
      r.left_ticks.end - r.left_ticks.start != r.right_ticks.end - r.right_ticks.start)
    return std::unexpected(EdgeFailure::Invalid);
  const bool survivor_right = survivor == SurvivorSide::Right;
  const PcmContext& other = survivor_right ? left[r.left_span] : right[r.right_span];
  const PcmContext& kept = survivor_right ? right[r.right_span] : left[r.left_span];
  const FrameRange& other_ticks = survivor_right ? r.left_ticks : r.right_ticks;
  const FrameRange& survivor_ticks = survivor_right ? r.right_ticks : r.left_ticks;
  const std::uint64_t other_frame =
      survivor_right ? r.left_file_frame_offset : r.right_file_frame_offset;
  const std::uint64_t survivor_frame =
      survivor_right ? r.right_file_frame_offset : r.left_file_frame_offset;
  std::uint64_t expected_frame = 0;
  if (!is_inside(other_ticks, other.source_ticks) ||
      __builtin_add_overflow(other.file_frame_offset, other_ticks.start - other.source_ticks.start,
                             &expected_frame) ||
      expected_frame != other_frame)
    return std::unexpected(EdgeFailure::Invalid);
  edge.survivor_segments.push_back({.context = kept,
                                    .file_frame_offset = survivor_frame,
                                    .bracket = survivor_ticks,
                                    .own = survivor_ticks});
  edge.other_segments.push_back({.context = other,
                                 .file_frame_offset = other_frame,
                                 .bracket = survivor_ticks,
                                 .own = other_ticks});
  return {};
}

std::vector<PcmContext> recordings_of(const RelationDocument& relation, const PcmDomain& domain) {
  std::vector<PcmContext> out;
  for (const PcmContext& c : relation.recordings) {
    if (domains_equal(c.domain, domain)) out.push_back(c);
  }
  return out;
}

bool is_edge_side_sized(const std::vector<PcmContext>& side) {
  return !side.empty() && side.size() <= kMaxRelationContexts;
}

bool all_carry(const std::vector<PcmContext>& side, std::string_view digest) {
  return std::all_of(side.begin(), side.end(),
                     [&](const PcmContext& c) { return c.context_sha256 == digest; });
}

AssemblyOutcome refuse(AssemblyRefusal refusal) {
  return refusal;
}

AssemblyOutcome edge_outcome(EdgeFailure failure) {
  if (failure == EdgeFailure::Invalid) return AssemblyInvalid{};
  return refuse(AssemblyRefusal::MissingOrUnqualifiedEdge);
}

// The relations' survivor stretches are the survivor's own files at the same frames.
std::optional<AssemblyOutcome> check_survivor_segments(const std::vector<MappedSegment>& segments,
                                                       const std::vector<MappedSegment>& own,
                                                       const BracketDeclaration& declaration,
                                                       const PcmDomain& survivor_domain) {
  for (const MappedSegment& s : segments) {
    if (s.context.context_sha256 != declaration.survivor_context_sha256 ||
        !domains_equal(s.context.domain, survivor_domain))
      return refuse(AssemblyRefusal::InterruptedSurvivor);
  }
  for (const MappedSegment& s : segments) {
    auto pieces = cut_lane_pieces(own, s.own.start, s.own.end, PieceMember::Survivor);
    if (!pieces) {
      if (pieces.error() == CutFailure::Invalid) return AssemblyInvalid{};
      return refuse(AssemblyRefusal::InterruptedSurvivor);
    }
    for (const FinitePcmPiece& p : *pieces) {
      std::uint64_t expected_frame = 0;
      if (p.context_sha256 != s.context.context_sha256 ||
          p.manifest_sha256 != s.context.manifest_sha256 || p.wav_sha256 != s.context.wav_sha256 ||
          !domains_equal(p.source_domain, s.context.domain) ||
          __builtin_add_overflow(s.file_frame_offset, p.span.start - s.own.start,
                                 &expected_frame) ||
          p.file_frame_offset != expected_frame)
        return refuse(AssemblyRefusal::InterruptedSurvivor);
    }
  }
  return std::nullopt;
}

// The survivor's contexts cover [v, w) as one feed: no context after the first covering one
// starts with a discontinuity, and no context leaves a gap before the next.
bool survivor_is_unchanged(std::span<const PcmContext> contexts, std::uint64_t v, std::uint64_t w) {
  std::uint64_t p = v;
  std::size_t i = 0;
  while (p < w) {
    while (i < contexts.size() && contexts[i].source_ticks.end <= p) ++i;
    if (i == contexts.size()) return false;
    const PcmContext& c = contexts[i];
    if (c.source_ticks.start > p) return false;
    if (c.source_ticks.start > v && c.discontinuity_at_start) return false;
    p = c.source_ticks.end;
    ++i;
  }
  return !contexts_have_gap(contexts);
}

}  // namespace

std::vector<MappedSegment> self_mapped(std::span<const PcmContext> contexts) {
  std::vector<MappedSegment> out;
  out.reserve(contexts.size());
  for (const PcmContext& c : contexts) {
    out.push_back({.context = c,
                   .file_frame_offset = c.file_frame_offset,
                   .bracket = c.source_ticks,
                   .own = c.source_ticks});
  }
  return out;
}

std::expected<RelationEdge, EdgeFailure> resolve_relation_edge(
    const RelationDocument& relation, const RelationVerification& verification,
    std::string_view expected_left_context, std::string_view expected_right_context,
    const PcmDomain& left_domain, const PcmDomain& right_domain, std::string_view expected_intent,
    SurvivorSide survivor) {
  using enum EdgeFailure;
  if (!verification.verifies(relation)) return std::unexpected(Invalid);
  if (relation.intent.intent_sha256 != expected_intent ||
      relation.intent.left_context_sha256 != expected_left_context ||
      relation.intent.right_context_sha256 != expected_right_context || !relation.search_complete ||
      relation.grade != RelationGrade::VerifiedEqualOverlap)
    return std::unexpected(NotQualified);

  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < relation.candidates.size(); ++i) {
    if (relation.candidates[i].grade != RelationGrade::VerifiedEqualOverlap) continue;
    if (chosen) return std::unexpected(NotQualified);
    chosen = i;
  }
  if (!chosen) return std::unexpected(NotQualified);

  const std::vector<PcmContext> left = recordings_of(relation, left_domain);
  const std::vector<PcmContext> right = recordings_of(relation, right_domain);
  if (!is_edge_side_sized(left) || !is_edge_side_sized(right)) return std::unexpected(Invalid);
  const auto invalid = [](const PcmContext& c) { return is_invalid_alignment(c); };
  if (std::any_of(left.begin(), left.end(), invalid) ||
      std::any_of(right.begin(), right.end(), invalid))
    return std::unexpected(Invalid);
  if (!all_carry(left, expected_left_context) || !all_carry(right, expected_right_context))
    return std::unexpected(NotQualified);

  RelationEdge edge;
  edge.offset = relation.candidates[*chosen].offset;
  for (const ComparedRange& compared : relation.comparisons) {
    if (compared.candidate_index != *chosen) continue;
    if (auto added = add_compared_segments(compared, left, right, survivor, edge); !added)
      return std::unexpected(added.error());
  }
  if (edge.other_segments.empty()) return std::unexpected(NotQualified);
  std::stable_sort(edge.other_segments.begin(), edge.other_segments.end(),
                   [](const MappedSegment& a, const MappedSegment& b) {
                     return a.bracket.start < b.bracket.start;
                   });
  for (std::size_t i = 1; i < edge.other_segments.size(); ++i) {
    if (edge.other_segments[i].bracket.start < edge.other_segments[i - 1].bracket.end)
      return std::unexpected(NotQualified);
  }
  return edge;
}

std::expected<std::vector<FinitePcmPiece>, CutFailure> cut_lane_pieces(
    std::span<const MappedSegment> segments, std::uint64_t start, std::uint64_t end,
    PieceMember lane) {
  std::vector<FinitePcmPiece> pieces;
  const auto holds = [](const MappedSegment& s, std::uint64_t at) {
    return s.bracket.start <= at && at < s.bracket.end;
  };
  while (start < end) {
    // Linear in the segments, at most 16 of a lane.
    const auto found = std::find_if(segments.begin(), segments.end(),
                                    [&](const auto& s) { return holds(s, start); });
    if (found == segments.end() ||
        std::any_of(found + 1, segments.end(), [&](const auto& s) { return holds(s, start); }))
      return std::unexpected(CutFailure::NotCoverable);
    const MappedSegment& s = *found;
    const std::uint64_t into = start - s.bracket.start;
    const std::uint64_t piece_end = std::min(end, s.bracket.end);
    std::uint64_t own_start = 0;
    std::uint64_t own_end = 0;
    std::uint64_t file_frame = 0;
    if (__builtin_add_overflow(s.own.start, into, &own_start) ||
        __builtin_add_overflow(s.file_frame_offset, into, &file_frame) ||
        __builtin_add_overflow(s.own.start, piece_end - s.bracket.start, &own_end))
      return std::unexpected(CutFailure::Invalid);
    if (pieces.size() == kMaxLanePieces) return std::unexpected(CutFailure::NotCoverable);
    FinitePcmPiece p;
    p.original_span = s.context;
    p.original_container_bytes = s.context.original_container_bytes;
    p.span = {start, piece_end};
    p.member = lane;
    p.manifest_sha256 = s.context.manifest_sha256;
    p.wav_sha256 = s.context.wav_sha256;
    p.context_sha256 = s.context.context_sha256;
    p.file_frame_offset = file_frame;
    p.frames = piece_end - start;
    p.source_domain = s.context.domain;
    p.source_ticks = {own_start, own_end};
    pieces.push_back(std::move(p));
    start = piece_end;
  }
  return pieces;
}

bool contexts_have_gap(std::span<const PcmContext> contexts) {
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    if (contexts[i - 1].source_ticks.end != contexts[i].source_ticks.start) return true;
  }
  return false;
}

std::optional<std::string> bracket_digest(const BracketInputs& in) {
  const BracketDeclaration& d = in.declaration;
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_array();
  w.string(kBracketRule);
  w.begin_object();
  (void)model::write_pcm_source_binding(w, "a0_domain", d.a0_domain);
  (void)model::write_pcm_source_binding(w, "survivor_domain", d.survivor_domain);
  (void)model::write_pcm_source_binding(w, "a1_domain", d.a1_domain);
  w.key("declaration_sha256").string(d.declaration_sha256);
  w.key("a0_context_sha256").string(d.a0_context_sha256);
  w.key("survivor_context_sha256").string(d.survivor_context_sha256);
  w.key("a1_context_sha256").string(d.a1_context_sha256);
  w.key("before_intent_sha256").string(d.before_intent_sha256);
  w.key("after_intent_sha256").string(d.after_intent_sha256);
  w.end_object();
  w.string(in.before_relation_sha256);
  w.string(in.after_relation_sha256);
  (void)export_jobs::write_pcm_context_array(w, in.survivor_contexts);
  common::write_start_end_range(w, in.start, in.end);
  w.i64(in.before_offset);
  w.i64(in.after_offset);
  w.end_array();
  // The writer passes string bytes through as they are: a text that is not UTF-8 would make
  // the array something other than JSON.
  if (!w.ok() || !common::is_utf8(text)) return std::nullopt;
  return common::sha256_hex(text);
}

std::string_view assembly_refusal_name(AssemblyRefusal refusal) {
  return kAssemblyRefusalNames[static_cast<std::size_t>(refusal)];
}

AssemblyOutcome assemble_bracketed_interval(BracketDeclaration declaration, RelationDocument before,
                                            RelationDocument after,
                                            std::vector<PcmContext> survivor, std::uint64_t start,
                                            std::uint64_t end,
                                            const RelationVerification& verification) {
  const BracketDeclaration& d = declaration;
  // 1. Shape.
  const std::array<const std::string*, 6> digests{
      &d.declaration_sha256, &d.a0_context_sha256,    &d.survivor_context_sha256,
      &d.a1_context_sha256,  &d.before_intent_sha256, &d.after_intent_sha256};
  if (start >= end || survivor.empty() || survivor.size() > kMaxSurvivorContexts ||
      !std::all_of(digests.begin(), digests.end(),
                   [](const std::string* s) { return common::is_nonzero_lower_hex_64(*s); }) ||
      !is_valid_domain(d.a0_domain) || !is_valid_domain(d.survivor_domain) ||
      !is_valid_domain(d.a1_domain))
    return AssemblyInvalid{};

  // 2. Three different streams.
  if (domains_equal(d.a0_domain, d.a1_domain) || domains_equal(d.a0_domain, d.survivor_domain) ||
      domains_equal(d.a1_domain, d.survivor_domain))
    return refuse(AssemblyRefusal::ChangedIntentOrContext);

  // 3, 4. The two edges.
  auto before_edge = resolve_relation_edge(
      before, verification, d.a0_context_sha256, d.survivor_context_sha256, d.a0_domain,
      d.survivor_domain, d.before_intent_sha256, SurvivorSide::Right);
  if (!before_edge) return edge_outcome(before_edge.error());
  auto after_edge = resolve_relation_edge(after, verification, d.survivor_context_sha256,
                                          d.a1_context_sha256, d.survivor_domain, d.a1_domain,
                                          d.after_intent_sha256, SurvivorSide::Left);
  if (!after_edge) return edge_outcome(after_edge.error());

  // 5. The survivor's own contexts.
  const PcmDomain survivor_domain = survivor[0].domain;
  if (!domains_equal(survivor_domain, d.survivor_domain))
    return refuse(AssemblyRefusal::InterruptedSurvivor);
  for (const PcmContext& c : survivor) {
    if (is_invalid_alignment(c)) return AssemblyInvalid{};
    if (c.context_sha256 != d.survivor_context_sha256 || !domains_equal(c.domain, survivor_domain))
      return refuse(AssemblyRefusal::InterruptedSurvivor);
  }

  // 6, 7. The relations' survivor stretches against the survivor's files.
  const std::vector<MappedSegment> own = self_mapped(survivor);
  std::vector<MappedSegment> compared = before_edge->survivor_segments;
  compared.insert(compared.end(), after_edge->survivor_segments.begin(),
                  after_edge->survivor_segments.end());
  if (auto failed = check_survivor_segments(compared, own, d, survivor_domain)) return *failed;

  // 8. a0 and a1 stretches carry the survivor's PCM shape.
  const auto foreign_shape = [&](const MappedSegment& s) {
    return !same_pcm_shape(s.context.domain, survivor_domain);
  };
  if (std::any_of(before_edge->other_segments.begin(), before_edge->other_segments.end(),
                  foreign_shape) ||
      std::any_of(after_edge->other_segments.begin(), after_edge->other_segments.end(),
                  foreign_shape))
    return refuse(AssemblyRefusal::ConflictingMapping);

  // 9. The interval lies inside the bracket, and a0 ends before a1 begins.
  const std::uint64_t v = before_edge->other_segments.front().bracket.start;
  const std::uint64_t u = before_edge->other_segments.back().bracket.end;
  const std::uint64_t t = after_edge->other_segments.front().bracket.start;
  const std::uint64_t w = after_edge->other_segments.back().bracket.end;
  if (end > w || start < v || u > t) return refuse(AssemblyRefusal::UnbracketedRequest);

  // 10. One unchanged survivor feed over [v, w).
  if (!survivor_is_unchanged(survivor, v, w)) return refuse(AssemblyRefusal::InterruptedSurvivor);

  // 11.
  auto qualification = bracket_digest({.declaration = d,
                                       .before_relation_sha256 = before.relation_sha256,
                                       .after_relation_sha256 = after.relation_sha256,
                                       .survivor_contexts = survivor,
                                       .start = start,
                                       .end = end,
                                       .before_offset = before_edge->offset,
                                       .after_offset = after_edge->offset});
  if (!qualification) return AssemblyInvalid{};

  // 12. The three lanes, in order.
  struct Lane {
    std::uint64_t from;
    std::uint64_t to;
    const std::vector<MappedSegment>* segments;
    PieceMember member;
  };
  const std::array<Lane, 3> lanes{
      Lane{start, std::min(u, end), &before_edge->other_segments, PieceMember::A0},
      Lane{std::max(u, start), std::min(t, end), &own, PieceMember::Survivor},
      Lane{std::max(start, t), end, &after_edge->other_segments, PieceMember::A1}};
  std::vector<FinitePcmPiece> pieces;
  for (const Lane& lane : lanes) {
    if (lane.from >= lane.to) continue;
    auto cut = cut_lane_pieces(*lane.segments, lane.from, lane.to, lane.member);
    if (!cut) {
      if (cut.error() == CutFailure::Invalid) return AssemblyInvalid{};
      return refuse(AssemblyRefusal::MissingSelectedCoverage);
    }
    std::move(cut->begin(), cut->end(), std::back_inserter(pieces));
  }

  // 13. The plan.
  auto plan = model::build_finite_pcm_plan(*qualification, start, end, survivor_domain, pieces);
  if (!plan) {
    if (plan.error() == model::FinitePcmPlanError::Bound)
      return refuse(AssemblyRefusal::ResourceBound);
    return AssemblyInvalid{};
  }
  return std::move(*plan);
}

}  // namespace pcm
