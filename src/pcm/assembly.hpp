// Bracketed assembly of a PCM interval across a capture break ("bracketed-unchanged-feed-v1"):
// the local stream before the break (a0), a surviving recorder's unchanged feed across it and
// the local stream after it (a1) are tied together by two proven relations, and the requested
// interval is cut into pieces, each from one WAV context of one of the three domains. Positions
// are survivor ticks unless said otherwise. Pure functions of their arguments, run on the
// calling worker; no state is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "export_jobs/records.hpp"
#include "model/finite_plan.hpp"
#include "pcm/domain.hpp"
#include "pcm/relation.hpp"

namespace pcm {

inline constexpr std::size_t kMaxLanePieces = 16;
inline constexpr std::size_t kMaxSurvivorContexts = 16;

// "candidate", "verified_equal_overlap", "conflict", "ambiguous", "unknown".
enum class RelationGrade : std::uint8_t {
  Candidate,
  VerifiedEqualOverlap,
  Conflict,
  Ambiguous,
  Unknown
};

struct GradedCandidate {
  std::int64_t offset = 0;
  RelationGrade grade = RelationGrade::Unknown;
};

// One compared range of a candidate.
struct ComparedRange {
  std::uint64_t candidate_index = 0;
  RelationRange range;
  bool equal = false;
};

// The members of a paired comparison's relation document that the assembly reads.
struct RelationDocument {
  std::string relation_sha256;
  RelationIntent intent;
  bool search_complete = false;
  RelationGrade grade = RelationGrade::Unknown;
  std::vector<PcmContext> recordings;  // the contexts of both sides
  std::vector<GradedCandidate> candidates;
  std::vector<ComparedRange> comparisons;
};

// Whether a relation document is the paired comparison's own, unaltered: the comparison
// verifies the digest it wrote into the document.
class RelationVerification {
 public:
  virtual ~RelationVerification() = default;
  virtual bool verifies(const RelationDocument& document) const = 0;
};

// Until the paired comparison can verify its documents, no document verifies, so every edge
// resolves as invalid.
class RelationVerificationUnavailable final : public RelationVerification {
 public:
  bool verifies(const RelationDocument&) const override { return false; }
};

// A stretch of a context placed on the survivor axis: [bracket) in survivor ticks, [own) the
// same frames in the context's own ticks, starting at file frame `file_frame_offset`.
struct MappedSegment {
  PcmContext context;
  std::uint64_t file_frame_offset = 0;
  export_jobs::FrameRange bracket;
  export_jobs::FrameRange own;

  bool operator==(const MappedSegment&) const = default;
};

// The survivor's own contexts mapped onto themselves.
std::vector<MappedSegment> self_mapped(std::span<const PcmContext> contexts);

struct RelationEdge {
  std::vector<MappedSegment> other_segments;     // sorted by bracket start, not overlapping
  std::vector<MappedSegment> survivor_segments;  // in comparison order
  std::int64_t offset = 0;                       // of the chosen candidate
};

enum class SurvivorSide : std::uint8_t { Left, Right };
enum class EdgeFailure : std::uint8_t { NotQualified, Invalid };

// One relation as an edge of the bracket. Invalid: the document does not verify, a side has 0
// or more than 16 recordings or an invalid one, or a comparison of the chosen candidate names a
// missing context, empty or unequal ticks, or a stretch outside its other-domain context or at
// another file frame. Not qualified: other intent or context digests, an incomplete search, a
// grade other than "verified_equal_overlap", not exactly one such candidate, a comparison that
// is not equal, no comparison, or overlapping other-domain stretches.
std::expected<RelationEdge, EdgeFailure> resolve_relation_edge(
    const RelationDocument& relation, const RelationVerification& verification,
    std::string_view expected_left_context, std::string_view expected_right_context,
    const PcmDomain& left_domain, const PcmDomain& right_domain, std::string_view expected_intent,
    SurvivorSide survivor);

enum class CutFailure : std::uint8_t { NotCoverable, Invalid };

// Up to 16 pieces that cover [start, end) exactly, each from the one segment that holds its
// start; an empty list for an empty range. Not coverable: a position no segment or two segments
// hold, or more than 16 pieces. Invalid: a position or file frame beyond 64 bits.
std::expected<std::vector<export_jobs::FinitePcmPiece>, CutFailure> cut_lane_pieces(
    std::span<const MappedSegment> segments, std::uint64_t start, std::uint64_t end,
    export_jobs::PieceMember lane);

// True when some context does not end exactly where the next begins.
bool contexts_have_gap(std::span<const PcmContext> contexts);

// What the bracket declares; written into the bracket digest in this order.
struct BracketDeclaration {
  PcmDomain a0_domain;
  PcmDomain survivor_domain;
  PcmDomain a1_domain;
  std::string declaration_sha256;
  std::string a0_context_sha256;
  std::string survivor_context_sha256;
  std::string a1_context_sha256;
  std::string before_intent_sha256;
  std::string after_intent_sha256;
};

struct BracketInputs {
  const BracketDeclaration& declaration;
  std::string_view before_relation_sha256;
  std::string_view after_relation_sha256;
  std::span<const PcmContext> survivor_contexts;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::int64_t before_offset = 0;
  std::int64_t after_offset = 0;
};

// SHA-256 in lower-case hex of ["bracketed-unchanged-feed-v1", declaration, before relation,
// after relation, survivor contexts, {"start","end"}, before offset, after offset], compact;
// nothing when a text is not UTF-8, so the array cannot be written as JSON.
std::optional<std::string> bracket_digest(const BracketInputs& inputs);

enum class AssemblyRefusal : std::uint8_t {
  MissingOrUnqualifiedEdge,
  ChangedIntentOrContext,
  ConflictingMapping,
  UnbracketedRequest,
  InterruptedSurvivor,
  MissingSelectedCoverage,
  ResourceBound,
};

// The name the paired workers report: "missing_or_unqualified_edge", ... "resource_bound".
std::string_view assembly_refusal_name(AssemblyRefusal refusal);

// Malformed or inconsistent inputs; the worker fails with an internal error.
struct AssemblyInvalid {
  bool operator==(const AssemblyInvalid&) const = default;
};

using AssemblyOutcome = std::variant<model::FinitePcmPlan, AssemblyRefusal, AssemblyInvalid>;

// The plan of [start, end) in survivor ticks, a refusal or invalid. The before relation has a0 on
// the left and the survivor on the right, the after relation the survivor on the left and a1 on
// the right. Bounded by construction: 16 survivor contexts, 16 pieces per lane.
AssemblyOutcome assemble_bracketed_interval(BracketDeclaration declaration, RelationDocument before,
                                            RelationDocument after,
                                            std::vector<PcmContext> survivor_contexts,
                                            std::uint64_t start, std::uint64_t end,
                                            const RelationVerification& verification);

}  // namespace pcm
