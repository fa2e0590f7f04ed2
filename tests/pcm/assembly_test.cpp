#include "pcm/assembly.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "support/pcm_fixtures.hpp"

namespace pcm {
namespace {

using export_jobs::FinitePcmPiece;
using export_jobs::FrameRange;
using export_jobs::PieceMember;
using test_support::AcceptingRelationVerification;
using test_support::BracketScenario;
using test_support::digest_of;
using test_support::ticks_context;
using test_support::ticks_domain;

const AcceptingRelationVerification kAcceptAll;

// "plan", "invalid" or the refusal's name.
std::string outcome_word(const AssemblyOutcome& outcome) {
  if (std::holds_alternative<model::FinitePcmPlan>(outcome)) return "plan";
  if (std::holds_alternative<AssemblyInvalid>(outcome)) return "invalid";
  return std::string(assembly_refusal_name(std::get<AssemblyRefusal>(outcome)));
}

// Each piece as "member [axis) own [ticks) @file frame".
std::vector<std::string> piece_lines(const model::FinitePcmPlan& plan) {
  constexpr const char* kMembers[] = {"a0", "survivor", "a1", "single"};
  std::vector<std::string> out;
  for (const FinitePcmPiece& p : plan.pieces) {
    out.push_back(std::string(kMembers[static_cast<int>(p.member)]) + " [" +
                  std::to_string(p.span.start) + "," + std::to_string(p.span.end) + ") own [" +
                  std::to_string(p.source_ticks.start) + "," + std::to_string(p.source_ticks.end) +
                  ") @" + std::to_string(p.file_frame_offset));
  }
  return out;
}

TEST(BracketAssembly, PlansThreeLanes) {
  const BracketScenario s = test_support::bracket_scenario();
  const AssemblyOutcome outcome = s.run(kAcceptAll);
  ASSERT_EQ(outcome_word(outcome), "plan");
  const auto& plan = std::get<model::FinitePcmPlan>(outcome);
  EXPECT_EQ(piece_lines(plan), (std::vector<std::string>{
                                   "a0 [200,700) own [10100,10600) @100",
                                   "survivor [700,900) own [700,900) @700",
                                   "a1 [900,1000) own [50000,50100) @0",
                                   "a1 [1000,1500) own [50100,50600) @100",
                               }));
  EXPECT_EQ(plan.request_start, 200u);
  EXPECT_EQ(plan.request_end, 1500u);
  EXPECT_EQ(plan.selected_bytes, 1300u * 6);
  EXPECT_TRUE(plan.is_l24);
  EXPECT_EQ(plan.channels, 2);
  EXPECT_EQ(plan.pieces[0].context_sha256, digest_of('a'));
  EXPECT_EQ(plan.pieces[1].source_domain, s.declaration.survivor_domain);
  EXPECT_EQ(plan.pieces[3].source_domain, s.declaration.a1_domain);
  EXPECT_TRUE(model::verify_finite_pcm_plan(plan));

  const std::string before_relation = digest_of('7');
  const std::string after_relation = digest_of('8');
  const auto digest = bracket_digest({.declaration = s.declaration,
                                      .before_relation_sha256 = before_relation,
                                      .after_relation_sha256 = after_relation,
                                      .survivor_contexts = s.survivor,
                                      .start = 200,
                                      .end = 1500,
                                      .before_offset = 100 - 10000,
                                      .after_offset = 50000 - 900});
  ASSERT_TRUE(digest);
  EXPECT_EQ(plan.qualification_sha256, *digest);
}

TEST(BracketAssembly, LanesFollowTheInterval) {
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {100, 700, {"a0 [100,700) own [10000,10600) @0"}},
      {300, 400, {"a0 [300,400) own [10200,10300) @200"}},
      {700, 900, {"survivor [700,900) own [700,900) @700"}},
      {750, 760, {"survivor [750,760) own [750,760) @750"}},
      {1200, 1900, {"a1 [1200,1900) own [50300,51000) @300"}},
      {650,
       1050,
       {"a0 [650,700) own [10550,10600) @550", "survivor [700,900) own [700,900) @700",
        "a1 [900,1000) own [50000,50100) @0", "a1 [1000,1050) own [50100,50150) @100"}},
  };
  for (const Case& c : cases) {
    BracketScenario s = test_support::bracket_scenario();
    s.start = c.start;
    s.end = c.end;
    const AssemblyOutcome outcome = s.run(kAcceptAll);
    ASSERT_EQ(outcome_word(outcome), "plan") << c.start << ".." << c.end;
    EXPECT_EQ(piece_lines(std::get<model::FinitePcmPlan>(outcome)), c.pieces)
        << c.start << ".." << c.end;
  }
}

TEST(BracketAssembly, RefusalsAndInvalidInputs) {
  // `relations_first`: the relation documents are made before the change, so only the
  // declaration or the survivor contexts handed to the assembly differ from them.
  struct Case {
    const char* name;
    bool relations_first;
    std::function<void(BracketScenario&)> change;
    const char* outcome;
  };
  const Case cases[] = {
      {"empty interval", true, [](BracketScenario& s) { s.end = s.start; }, "invalid"},
      {"no survivor context", true, [](BracketScenario& s) { s.survivor.clear(); }, "invalid"},
      {"17 survivor contexts", true,
       [](BracketScenario& s) {
         while (s.survivor.size() < 17) s.survivor.push_back(s.survivor.back());
       },
       "invalid"},
      {"zero declaration digest", true,
       [](BracketScenario& s) { s.declaration.declaration_sha256 = std::string(64, '0'); },
       "invalid"},
      {"invalid a1 domain", true, [](BracketScenario& s) { s.declaration.a1_domain.channels = 65; },
       "invalid"},
      {"a0 declared as the survivor", true,
       [](BracketScenario& s) { s.declaration.a0_domain = s.declaration.survivor_domain; },
       "changed_intent_or_context"},
      {"a1 declared as the survivor", true,
       [](BracketScenario& s) { s.declaration.a1_domain = s.declaration.survivor_domain; },
       "changed_intent_or_context"},
      {"other before intent", true,
       [](BracketScenario& s) { s.declaration.before_intent_sha256 = digest_of('3'); },
       "missing_or_unqualified_edge"},
      {"other a1 context digest", true,
       [](BracketScenario& s) { s.declaration.a1_context_sha256 = digest_of('f'); },
       "missing_or_unqualified_edge"},
      {"survivor of another epoch", true,
       [](BracketScenario& s) {
         for (PcmContext& c : s.survivor) c.domain.pcm_epoch = 4;
       },
       "interrupted_survivor"},
      {"survivor context under another digest", true,
       [](BracketScenario& s) { s.survivor[1].context_sha256 = digest_of('f'); },
       "interrupted_survivor"},
      {"survivor context of another engine run", true,
       [](BracketScenario& s) { s.survivor[1].domain.engine_run = "run-x"; },
       "interrupted_survivor"},
      {"invalid survivor context", true,
       [](BracketScenario& s) { s.survivor[1].original_container_bytes = 44; }, "invalid"},
      {"survivor files at other frames than compared", true,
       [](BracketScenario& s) {
         s.survivor[0].file_frame_offset = 1;
         s.survivor[0].original_container_bytes += 6;
       },
       "interrupted_survivor"},
      {"starts one tick before a0", false, [](BracketScenario& s) { s.start = 99; },
       "unbracketed_request"},
      {"ends one tick after a1", false, [](BracketScenario& s) { s.end = 1901; },
       "unbracketed_request"},
      {"ends at the end of a1", false, [](BracketScenario& s) { s.end = 1900; }, "plan"},
      {"starts at the start of a0", false, [](BracketScenario& s) { s.start = 100; }, "plan"},
      {"later survivor context starts with a discontinuity", false,
       [](BracketScenario& s) { s.survivor[1].discontinuity_at_start = true; },
       "interrupted_survivor"},
      {"first covering context starts with a discontinuity", false,
       [](BracketScenario& s) { s.survivor[0].discontinuity_at_start = true; }, "plan"},
      {"a gap in the survivor between the edges", false,
       [](BracketScenario& s) {
         const PcmDomain& d = s.declaration.survivor_domain;
         s.survivor = {ticks_context(d, 0, 500, 'b'), ticks_context(d, 600, 2000, 'b')};
         s.a0 = {ticks_context(s.declaration.a0_domain, 10000, 10300, 'a')};
         s.before_links = {{{10000, 10300}, {100, 400}}};
         s.after_links = {{{700, 1000}, {50000, 50300}}};
         s.start = 200;
         s.end = 900;
       },
       "interrupted_survivor"},
      {"a1 stretches with a gap", false,
       [](BracketScenario& s) {
         s.after_links[0] = {{900, 950}, {50000, 50050}};
       },
       "missing_selected_coverage"},
  };
  for (const Case& c : cases) {
    BracketScenario s = test_support::bracket_scenario();
    RelationDocument before = s.before();
    RelationDocument after = s.after();
    c.change(s);
    if (!c.relations_first) {
      before = s.before();
      after = s.after();
    }
    EXPECT_EQ(outcome_word(s.run_with(std::move(before), std::move(after), kAcceptAll)), c.outcome)
        << c.name;
  }
}

TEST(BracketAssembly, DomainsAreComparedBeforeAnyRelation) {
  BracketScenario s = test_support::bracket_scenario();
  const RelationVerificationUnavailable unavailable;
  EXPECT_EQ(outcome_word(s.run(unavailable)), "invalid");
  s.declaration.a1_domain = s.declaration.a0_domain;
  EXPECT_EQ(outcome_word(s.run(unavailable)), "changed_intent_or_context");
}

TEST(BracketAssembly, UnbracketedWhenA0EndsAfterA1Begins) {
  BracketScenario s = test_support::bracket_scenario();
  s.a0 = {ticks_context(s.declaration.a0_domain, 10000, 10900, 'a')};
  s.before_links = {{{10000, 10900}, {100, 1000}}};
  EXPECT_EQ(outcome_word(s.run(kAcceptAll)), "unbracketed_request");
}

TEST(BracketAssembly, SurvivorGapInsideTheBracketStillInterrupts) {
  BracketScenario s = test_support::bracket_scenario();
  s.survivor = {ticks_context(s.declaration.survivor_domain, 0, 100, 'b'),
                ticks_context(s.declaration.survivor_domain, 101, 200, 'b')};
  s.a0 = {ticks_context(s.declaration.a0_domain, 10000, 10020, 'a')};
  s.a1 = {ticks_context(s.declaration.a1_domain, 50000, 50020, 'c')};
  s.before_links = {{{10000, 10020}, {10, 30}}};
  s.after_links = {{{60, 80}, {50000, 50020}}};
  s.start = 15;
  s.end = 75;
  EXPECT_EQ(outcome_word(s.run(kAcceptAll)), "interrupted_survivor");
  s.survivor[1] = ticks_context(s.declaration.survivor_domain, 100, 200, 'b');
  EXPECT_EQ(outcome_word(s.run(kAcceptAll)), "plan");
}

TEST(BracketAssembly, EdgeResolution) {
  const BracketScenario s = test_support::bracket_scenario();
  struct Case {
    const char* name;
    std::function<void(RelationDocument&)> change;
    const char* outcome;
  };
  const Case cases[] = {
      {"as built", [](RelationDocument&) {}, "plan"},
      {"search incomplete", [](RelationDocument& r) { r.search_complete = false; },
       "missing_or_unqualified_edge"},
      {"graded conflict", [](RelationDocument& r) { r.grade = RelationGrade::Conflict; },
       "missing_or_unqualified_edge"},
      {"two verified candidates",
       [](RelationDocument& r) { r.candidates[0].grade = RelationGrade::VerifiedEqualOverlap; },
       "missing_or_unqualified_edge"},
      {"no verified candidate",
       [](RelationDocument& r) { r.candidates[1].grade = RelationGrade::Ambiguous; },
       "missing_or_unqualified_edge"},
      {"a chosen comparison not equal", [](RelationDocument& r) { r.comparisons[0].equal = false; },
       "missing_or_unqualified_edge"},
      {"no comparison of the chosen candidate",
       [](RelationDocument& r) { r.comparisons.erase(r.comparisons.begin()); },
       "missing_or_unqualified_edge"},
      {"a left recording under another digest",
       [](RelationDocument& r) { r.recordings[0].context_sha256 = digest_of('f'); },
       "missing_or_unqualified_edge"},
      {"no recording of the survivor", [](RelationDocument& r) { r.recordings.resize(1); },
       "invalid"},
      {"an invalid recording", [](RelationDocument& r) { r.recordings[0].wav_sha256 = "x"; },
       "invalid"},
      {"a span naming no context",
       [](RelationDocument& r) { r.comparisons[0].range.left_span = 1; }, "invalid"},
      {"ticks of unequal length",
       [](RelationDocument& r) { r.comparisons[0].range.right_ticks.end -= 1; }, "invalid"},
      {"empty ticks",
       [](RelationDocument& r) {
         r.comparisons[0].range.left_ticks.end = r.comparisons[0].range.left_ticks.start;
         r.comparisons[0].range.right_ticks.end = r.comparisons[0].range.right_ticks.start;
       },
       "invalid"},
      {"a0 stretch outside its context",
       [](RelationDocument& r) {
         r.comparisons[0].range.left_ticks = {10100, 10700};
         r.comparisons[0].range.left_file_frame_offset = 100;
       },
       "invalid"},
      {"a0 stretch at another file frame",
       [](RelationDocument& r) { r.comparisons[0].range.left_file_frame_offset = 1; }, "invalid"},
      {"survivor stretch at another file frame",
       [](RelationDocument& r) { r.comparisons[0].range.right_file_frame_offset = 101; },
       "interrupted_survivor"},
      {"survivor stretch beyond the survivor's files",
       [](RelationDocument& r) {
         r.recordings[1].source_ticks.end = 5000;
         r.recordings[1].original_container_bytes = 44 + 5000 * 6;
         r.comparisons[0].range.right_ticks = {2100, 2700};
         r.comparisons[0].range.right_file_frame_offset = 2100;
       },
       "interrupted_survivor"},
  };
  for (const Case& c : cases) {
    RelationDocument before = s.before();
    c.change(before);
    EXPECT_EQ(outcome_word(s.run_with(std::move(before), s.after(), kAcceptAll)), c.outcome)
        << c.name;
  }

  // The other-domain stretches of one edge must not overlap.
  BracketScenario overlapping = test_support::bracket_scenario();
  overlapping.after_links.push_back({{1050, 1100}, {50150, 50200}});
  EXPECT_EQ(outcome_word(overlapping.run(kAcceptAll)), "missing_or_unqualified_edge");
}

TEST(BracketAssembly, ConflictingMappingAndCoverage) {
  // An a0 stream of another shape than the survivor's.
  BracketScenario mono = test_support::bracket_scenario();
  mono.declaration.a0_domain = ticks_domain("run-a0", 0x1000, true, 1);
  mono.a0 = {ticks_context(mono.declaration.a0_domain, 10000, 10600, 'a')};
  EXPECT_EQ(outcome_word(mono.run(kAcceptAll)), "conflicting_mapping");

  // The a0 lane compared in 17 stretches needs 17 pieces.
  BracketScenario split = test_support::bracket_scenario();
  split.before_links.clear();
  for (std::uint64_t i = 0; i < 17; ++i)
    split.before_links.push_back({{10000 + i * 10, 10010 + i * 10}, {100 + i * 10, 110 + i * 10}});
  split.start = 100;
  split.end = 270;
  EXPECT_EQ(outcome_word(split.run(kAcceptAll)), "missing_selected_coverage");
  split.end = 260;  // 16 pieces
  EXPECT_EQ(outcome_word(split.run(kAcceptAll)), "plan");
}

TEST(BracketAssembly, ResourceBounds) {
  // 1,300,000 frames of 6 bytes: far above 4 MiB.
  const BracketScenario large = test_support::bracket_scenario(1000);
  EXPECT_EQ(outcome_word(large.run(kAcceptAll)), "resource_bound");
  // 699,050 frames are 4,194,300 bytes; one more frame passes 4 MiB.
  BracketScenario edge = test_support::bracket_scenario(1000);
  edge.start = 100'000;
  edge.end = 100'000 + 699'050;
  EXPECT_EQ(outcome_word(edge.run(kAcceptAll)), "plan");
  edge.end += 1;
  EXPECT_EQ(outcome_word(edge.run(kAcceptAll)), "resource_bound");

  // Three lanes of 16, 1 and 1 pieces: 18 pieces are past the plan's bound.
  BracketScenario many = test_support::bracket_scenario();
  many.before_links.clear();
  for (std::uint64_t i = 0; i < 16; ++i)
    many.before_links.push_back({{10000 + i * 10, 10010 + i * 10}, {100 + i * 10, 110 + i * 10}});
  many.start = 100;
  many.end = 950;
  EXPECT_EQ(outcome_word(many.run(kAcceptAll)), "resource_bound");
}

TEST(BracketAssembly, CutLanePieces) {
  const PcmDomain d = ticks_domain();
  const PcmContext ctx = ticks_context(d, 0, 1000, 'b');
  const std::vector<MappedSegment> segments{
      {.context = ctx, .file_frame_offset = 10, .bracket = {100, 200}, .own = {500, 600}},
      {.context = ctx, .file_frame_offset = 90, .bracket = {200, 250}, .own = {580, 630}},
  };
  auto both = cut_lane_pieces(segments, 150, 230, PieceMember::Single);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].span, (FrameRange{150, 200}));
  EXPECT_EQ((*both)[0].source_ticks, (FrameRange{550, 600}));
  EXPECT_EQ((*both)[0].file_frame_offset, 60u);
  EXPECT_EQ((*both)[0].member, PieceMember::Single);
  EXPECT_EQ((*both)[1].span, (FrameRange{200, 230}));
  EXPECT_EQ((*both)[1].source_ticks, (FrameRange{580, 610}));
  EXPECT_EQ((*both)[1].file_frame_offset, 90u);
  EXPECT_EQ((*both)[1].original_container_bytes, ctx.original_container_bytes);

  auto empty = cut_lane_pieces(segments, 230, 230, PieceMember::A0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(cut_lane_pieces(segments, 99, 150, PieceMember::A0).error(), CutFailure::NotCoverable);
  EXPECT_EQ(cut_lane_pieces(segments, 240, 251, PieceMember::A0).error(), CutFailure::NotCoverable);

  std::vector<MappedSegment> doubled = segments;
  doubled.push_back(
      {.context = ctx, .file_frame_offset = 0, .bracket = {120, 130}, .own = {0, 10}});
  EXPECT_EQ(cut_lane_pieces(doubled, 125, 140, PieceMember::A0).error(), CutFailure::NotCoverable);

  const std::vector<MappedSegment> high{
      {.context = ctx, .file_frame_offset = UINT64_MAX - 5, .bracket = {0, 100}, .own = {0, 100}}};
  EXPECT_TRUE(cut_lane_pieces(high, 5, 6, PieceMember::A0));
  EXPECT_EQ(cut_lane_pieces(high, 6, 7, PieceMember::A0).error(), CutFailure::Invalid);

  std::vector<MappedSegment> sixteen;
  for (std::uint64_t i = 0; i < 17; ++i)
    sixteen.push_back(
        {.context = ctx, .file_frame_offset = i, .bracket = {i, i + 1}, .own = {i, i + 1}});
  EXPECT_EQ(cut_lane_pieces(sixteen, 0, 16, PieceMember::A0)->size(), 16u);
  EXPECT_EQ(cut_lane_pieces(sixteen, 0, 17, PieceMember::A0).error(), CutFailure::NotCoverable);
}

TEST(BracketAssembly, DigestMatchesAnIndependentWriter) {
  BracketScenario s = test_support::bracket_scenario();
  s.declaration.a1_domain.coordinates.reset();
  s.declaration.a0_domain.source_id = "studio-\xC3\xA9t\xC3\xA9";
  s.survivor[0].discontinuity_at_start = true;
  const std::string before_relation = digest_of('7');
  const std::string after_relation = digest_of('8');
  const BracketInputs inputs{.declaration = s.declaration,
                             .before_relation_sha256 = before_relation,
                             .after_relation_sha256 = after_relation,
                             .survivor_contexts = s.survivor,
                             .start = 200,
                             .end = UINT64_MAX,
                             .before_offset = INT64_MIN,
                             .after_offset = 49'100};
  const auto digest = bracket_digest(inputs);
  ASSERT_TRUE(digest);
  const BracketDeclaration& d = s.declaration;
  const nlohmann::json description{
      {"declaration",
       {{"a0_domain", test_support::domain_description(d.a0_domain)},
        {"survivor_domain", test_support::domain_description(d.survivor_domain)},
        {"a1_domain", test_support::domain_description(d.a1_domain)},
        {"declaration_sha256", d.declaration_sha256},
        {"a0_context_sha256", d.a0_context_sha256},
        {"survivor_context_sha256", d.survivor_context_sha256},
        {"a1_context_sha256", d.a1_context_sha256},
        {"before_intent_sha256", d.before_intent_sha256},
        {"after_intent_sha256", d.after_intent_sha256}}},
      {"before", digest_of('7')},
      {"after", digest_of('8')},
      {"survivor", test_support::contexts_description(s.survivor)},
      {"start", 200},
      {"end", UINT64_MAX},
      {"before_offset", INT64_MIN},
      {"after_offset", 49'100}};
  auto python = test_support::python_canonical_digest("bracket", description);
  if (!python) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(*digest, *python);

  // A relation text that is not UTF-8 cannot be written.
  BracketInputs broken = inputs;
  broken.before_relation_sha256 = "\xFF";
  EXPECT_FALSE(bracket_digest(broken));
}

TEST(BracketAssembly, RefusalNames) {
  const char* names[] = {"missing_or_unqualified_edge",
                         "changed_intent_or_context",
                         "conflicting_mapping",
                         "unbracketed_request",
                         "interrupted_survivor",
                         "missing_selected_coverage",
                         "resource_bound"};
  for (std::uint8_t code = 0; code < 7; ++code)
    EXPECT_EQ(assembly_refusal_name(static_cast<AssemblyRefusal>(code)), names[code]);
}

}  // namespace
}  // namespace pcm
