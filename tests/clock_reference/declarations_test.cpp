// Declared clocks: which scope each "ts-refclk" and "mediaclk" line lands in, the DUP order of
// media sections, the parser's sentences and the bounds of the validator; a source's effective
// declarations, their refresh and their clearing after a new receive target.
#include "clock_reference/declarations.hpp"
#include "clock_reference/summary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace clock_reference {
namespace {

using config::clock_metadata::Level;
using config::clock_metadata::Metadata;
using config::clock_metadata::Section;

constexpr const char* kScopeBound =
    "Clock declarations require at most 16 alternatives of 1..256 non-control bytes per scope";
constexpr const char* kBudget = "Clock metadata exceeds total 128-attribute/16-KiB budget";

Metadata parse_ok(const std::string& sdp) {
  auto r = parse_sdp_clock_declarations(sdp);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Metadata{});
}

TEST(ClockReferenceParse, ScopesOfEachLine) {
  const Metadata m = parse_ok(
      "v=0\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
      "a=mediaclk:direct=0\r\n"
      "a=ssrc-group:FID 1 2\r\n"
      "m=audio 5004 RTP/AVP 96\r\n"
      "a=ts-refclk:localmac=00-1D-C1-12-34-56\r\n"
      "a=ssrc:+42 mediaclk:direct=7 rate=48000/1\r\n"
      "a=ssrc:42 ts-refclk:ptp=traceable\r\n"
      "a=ssrc:7  \tmediaclk:sender\r\n"
      "a=ssrc:9 cname:ignored\r\n"
      "a=ssrc:9\r\n"
      "a=ssrc:x fmtp:ignored\r\n"
      "m=audio 5006 RTP/AVP 96\r\n"
      "a=mediaclk:direct=1\r\n");
  Metadata want;
  want.session.reference_clocks = {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0"};
  want.session.media_clocks = {"direct=0"};
  Section first;
  first.clocks.reference_clocks = {"localmac=00-1D-C1-12-34-56"};
  first.sources[42] = Level{{"ptp=traceable"}, {"direct=7 rate=48000/1"}};
  first.sources[7] = Level{{}, {"sender"}};
  Section second;
  second.clocks.media_clocks = {"direct=1"};
  want.media = {first, second};
  EXPECT_EQ(m, want);
}

TEST(ClockReferenceParse, DupGroupPutsItsFirstTagFirst) {
  auto two = [](const std::string& group) {
    return "v=0\n" + group +
           "m=audio 5004 RTP/AVP 96\na=mid:S\na=mediaclk:direct=1\n"
           "m=audio 5006 RTP/AVP 96\na=mid:P\na=mediaclk:direct=2\n";
  };
  auto first_clock = [](const Metadata& m) { return m.media.at(0).clocks.media_clocks.at(0); };
  EXPECT_EQ(first_clock(parse_ok(two("a=group:DUP P S\n"))), "direct=2");
  EXPECT_EQ(first_clock(parse_ok(two("a=group:DUP S P\n"))), "direct=1");
  EXPECT_EQ(first_clock(parse_ok(two("a=group:DUP P S T\n"))), "direct=1");
  EXPECT_EQ(first_clock(parse_ok(two("a=group:DUPX P S\n"))), "direct=1");
  EXPECT_EQ(first_clock(parse_ok(two(""))), "direct=1");
  // The last group line counts.
  EXPECT_EQ(first_clock(parse_ok(two("a=group:DUP S P\na=group:DUP P S\n"))), "direct=2");
}

TEST(ClockReferenceParse, Sentences) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string sentence;
  };
  std::string many_sources = "m=audio 5004 RTP/AVP 96\n";
  for (int i = 0; i < 17; ++i) many_sources += "a=ssrc:" + std::to_string(i) + " mediaclk:x\n";
  std::string many_alternatives;
  for (int i = 0; i < 17; ++i) many_alternatives += "a=ts-refclk:ptp=traceable\n";
  const std::vector<Case> cases = {
      {"oversized", std::string(16385, 'x'), "Clock SDP exceeds diagnostic size bound"},
      {"bare mediaclk", "a=mediaclk\n", "Malformed clock attribute"},
      {"refclk then a letter", "a=ts-refclkx:ptp\n", "Malformed clock attribute"},
      {"source-level malformed", "m=audio 1 RTP/AVP 96\na=ssrc:1 mediaclk direct=0\n",
       "Malformed clock attribute"},
      {"source outside media", "a=ssrc:1 mediaclk:direct=0\n",
       "Source clock outside a media section"},
      {"ssrc 33 bits", "m=a\na=ssrc:4294967296 mediaclk:direct=0\n", "Invalid clock SSRC"},
      {"ssrc minus", "m=a\na=ssrc:- mediaclk:direct=0\n", "Invalid clock SSRC"},
      {"ssrc plus alone", "m=a\na=ssrc:+ mediaclk:direct=0\n", "Invalid clock SSRC"},
      {"ssrc letter", "m=a\na=ssrc:12a mediaclk:direct=0\n", "Invalid clock SSRC"},
      {"third media", "m=a\nm=b\nm=c\n", "At most two clock media sections supported"},
      {"17 sources", many_sources, "Too many source clocks"},
      {"17 alternatives", many_alternatives, "Too many clock alternatives"},
      {"empty value", "a=mediaclk:\n", kScopeBound},
      {"control in value", "a=mediaclk:direct=0\x7f\n", kScopeBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_sdp_clock_declarations(c.sdp);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.sentence);
  }
}

TEST(ClockReferenceParse, SizeBoundAndIgnoredLines) {
  std::string exact = "a=mediaclk:direct=0\n";
  exact.append(16384 - exact.size(), 'x');
  const Metadata m = parse_ok(exact);
  EXPECT_EQ(m.session.media_clocks, std::vector<std::string>{"direct=0"});
  // Short lines, other attributes and a mid before any media section change nothing.
  EXPECT_TRUE(parse_ok("a\na=\na=mid:A\na=rtpmap:96 L24/48000/2\na=ts\ns=mediaclk:x\n").empty());
}

TEST(ClockReferenceParse, SourceLevelLinesAndSectionScopes) {
  // A "+" SSRC is that SSRC; a source-level line with another attribute or none is ignored.
  const Metadata m = parse_ok(
      "a=ts-refclk:local\n"
      "m=audio 5004 RTP/AVP 96\n"
      "a=ts-refclk:local\n"
      "a=ssrc:+4294967295 mediaclk:direct=0\n"
      "a=ssrc:13 label:x\n"
      "a=ssrc:14 \n");
  EXPECT_EQ(m.session.reference_clocks, std::vector<std::string>{"local"});
  ASSERT_EQ(m.media.size(), 1u);
  EXPECT_EQ(m.media[0].clocks.reference_clocks, std::vector<std::string>{"local"});
  ASSERT_EQ(m.media[0].sources.size(), 1u);
  EXPECT_EQ(m.media[0].sources.at(4294967295u).media_clocks, std::vector<std::string>{"direct=0"});
  // A 17th SSRC scope fails; 16 of them pass, with 16 alternatives in one list.
  std::string sixteen = "m=audio 5004 RTP/AVP 96\n";
  for (int i = 0; i < 16; ++i) sixteen += "a=ssrc:" + std::to_string(i) + " mediaclk:sender\n";
  for (int i = 0; i < 15; ++i) sixteen += "a=ssrc:0 mediaclk:sender\n";
  EXPECT_EQ(parse_ok(sixteen).media[0].sources.at(0).media_clocks.size(), 16u);
  // A third media section fails though it declares no clock.
  EXPECT_EQ(parse_sdp_clock_declarations("m=a\nm=b\na=ts-refclk:local\nm=c\n").error(),
            "At most two clock media sections supported");
}

config::SourceConfig declared_source() {
  config::SourceConfig s;
  s.source_id = "s";
  return s;
}

TEST(ClockReferenceEffective, SdpThenStoredThenAnalysis) {
  config::SourceConfig s = declared_source();
  EXPECT_TRUE(effective_clock_declarations(s).empty());

  s.analysis = config::AnalysisConfig{};
  s.analysis->reference_clock = "local";
  Metadata want;
  want.session.reference_clocks = {"local"};
  EXPECT_EQ(effective_clock_declarations(s), want);

  Metadata stored;
  stored.session.media_clocks = {"sender"};
  s.clock_declarations = stored;
  EXPECT_EQ(effective_clock_declarations(s), stored);

  s.original_sdp = "v=0\na=ts-refclk:gps\n";
  EXPECT_EQ(effective_clock_declarations(s).session.reference_clocks,
            std::vector<std::string>{"gps"});
  // An SDP whose clocks break a rule declares nothing; nothing else shows through.
  s.original_sdp = "v=0\na=mediaclk\n";
  EXPECT_TRUE(effective_clock_declarations(s).empty());
}

TEST(ClockReferenceEffective, ClearingThenRefreshing) {
  config::SourceConfig s = declared_source();
  s.analysis = config::AnalysisConfig{};
  s.analysis->reference_clock = "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0";
  s.analysis->media_clock = "direct=0";
  s.analysis->findings = {
      {.code = "media_clock_unverified",
       .status = config::FindingStatus::Info,
       .message = "declared"},
      {.code = "clock_reference_unverified",
       .status = config::FindingStatus::Violation,
       .message = "declared"},
      {.code = "packet_time", .status = config::FindingStatus::Info, .message = "kept"}};
  refresh_clock_summary_cache(s);
  ASSERT_TRUE(s.clock_declarations);
  EXPECT_EQ(s.clock_declarations->session.media_clocks, std::vector<std::string>{"direct=0"});

  clear_declarations_on_target_change(s);
  EXPECT_EQ(s.clock_declarations, Metadata{});  // present and empty
  EXPECT_FALSE(s.analysis->reference_clock);
  EXPECT_FALSE(s.analysis->media_clock);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.analysis->findings[i].status, config::FindingStatus::Unknown);
    EXPECT_EQ(s.analysis->findings[i].message,
              "Clock declaration cleared after receive target changed; no synchronization is "
              "established.");
  }
  EXPECT_EQ(s.analysis->findings[2].message, "kept");
  EXPECT_TRUE(effective_clock_declarations(s).empty());
  refresh_clock_summary_cache(s);
  EXPECT_EQ(s.clock_declarations, Metadata{});
  EXPECT_TRUE(effective_clock_declarations(s).empty());

  // The SDP is not touched, and a refresh then takes its clocks again.
  s.original_sdp = "v=0\na=ts-refclk:gps\n";
  clear_declarations_on_target_change(s);
  EXPECT_TRUE(s.original_sdp);
  refresh_clock_summary_cache(s);
  EXPECT_EQ(s.clock_declarations->session.reference_clocks, std::vector<std::string>{"gps"});
}

TEST(ClockReferenceValidate, Bounds) {
  EXPECT_TRUE(validate_clock_declarations(Metadata{}).has_value());

  Metadata three;
  three.media.resize(3);
  EXPECT_EQ(validate_clock_declarations(three).error(), "Too many clock scopes");
  Metadata many_sources;
  many_sources.media.resize(2);
  for (std::uint32_t i = 0; i < 17; ++i) many_sources.media[1].sources[i] = Level{};
  EXPECT_EQ(validate_clock_declarations(many_sources).error(), "Too many clock scopes");

  Metadata long_entry;
  long_entry.session.media_clocks = {std::string(256, 'a')};
  EXPECT_TRUE(validate_clock_declarations(long_entry).has_value());
  long_entry.session.media_clocks = {std::string(257, 'a')};
  EXPECT_EQ(validate_clock_declarations(long_entry).error(), kScopeBound);
  Metadata c1;
  c1.session.reference_clocks = {"ptp\xC2\x85"};
  EXPECT_EQ(validate_clock_declarations(c1).error(), kScopeBound);
  Metadata seventeen;
  seventeen.session.reference_clocks.assign(17, "x");
  EXPECT_EQ(validate_clock_declarations(seventeen).error(), kScopeBound);

  // 128 alternatives in all pass, 129 fail, though every list holds at most 16.
  auto spread = [](std::size_t total) {
    Metadata m;
    m.media.resize(1);
    std::uint32_t ssrc = 0;
    while (total > 0) {
      const std::size_t n = std::min<std::size_t>(total, 16);
      m.media[0].sources[ssrc++].reference_clocks.assign(n, "ptp=traceable");
      total -= n;
    }
    return m;
  };
  EXPECT_TRUE(validate_clock_declarations(spread(128)).has_value());
  EXPECT_EQ(validate_clock_declarations(spread(129)).error(), kBudget);

  // The byte budget: 65 entries of 256 bytes are 16640 bytes.
  auto bytes = [](std::size_t entries) {
    Metadata m;
    m.media.resize(1);
    for (std::uint32_t i = 0; entries > 0; ++i) {
      const std::size_t n = std::min<std::size_t>(entries, 16);
      m.media[0].sources[i].media_clocks.assign(n, std::string(256, 'b'));
      entries -= n;
    }
    return m;
  };
  EXPECT_TRUE(validate_clock_declarations(bytes(64)).has_value());
  EXPECT_EQ(validate_clock_declarations(bytes(65)).error(), kBudget);

  // The budget is checked before the list's own bound.
  Metadata both = spread(128);
  both.media[0].sources[99].media_clocks = {""};
  EXPECT_EQ(validate_clock_declarations(both).error(), kBudget);
}

}  // namespace
}  // namespace clock_reference
