// Declared clock checks: tables of (source, declarations, local PTP view, RTP observation, now)
// whose documents are compared as JSON values with the stored documents, the words that matter
// checked beside them, and every document fed to the browser's strict reader. The local views
// are shaped like pmc's answers: dotted identities, port states, interface names.
#include "clock_reference/checks.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock_reference/ptp_assessment.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace clock_reference {
namespace {

using nlohmann::json;

constexpr std::uint64_t kChecksNow = 50'000'000'000;
constexpr std::string_view kLocalGrandmaster = "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0";
const std::filesystem::path kGoldenDocuments =
    std::filesystem::path(TOLVANE_FIXTURES_DIR) / "clock_reference/declared_clock_checks.json";
const std::filesystem::path kReaderTest =
    std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../ui/clock-checks.test.mjs";

config::SourceConfig rtp_source() {
  config::SourceConfig s;
  s.source_id = "studio";
  s.enabled = true;
  s.payload_type = 96;
  s.ssrc = 4660;
  s.media_interface = "eth0";
  s.sample_rate = 48000;
  return s;
}

model::PtpPort port(std::string interface, std::string state) {
  model::PtpPort p;
  p.identity = "001dc1.fffe.123456-1";
  p.interface = std::move(interface);
  p.state = std::move(state);
  return p;
}

// A locked daemon on eth0 following grandmaster 39a794.fffe.07cbd0 in domain 0.
PtpAssessment locked_view() {
  PtpAssessment v;
  v.status = store::PtpStatus::Locked;
  v.reason = "locked";
  v.age_ms = 120;
  v.measurement_age_ms = 80;
  v.gm_present = true;
  v.grandmaster_identity = "39a794.fffe.07cbd0";
  v.domain = 0;
  v.ports = {port("eth0", "SLAVE")};
  v.time_properties.ptp_timescale = true;
  v.time_properties.time_traceable = false;
  v.clock_quality.clock_accuracy = "0x21";
  return v;
}

RtpObservation observed(std::uint64_t age_ns = 500'000'000) {
  return {.valid = true,
          .time_ns = kChecksNow - age_ns,
          .payload_type = 96,
          .observed_ssrc = 4660,
          .pinned_ssrc = std::nullopt};
}

config::ClockDeclarations session(std::vector<std::string> references,
                                  std::vector<std::string> media_clocks = {}) {
  config::ClockDeclarations d;
  d.session.reference_clocks = std::move(references);
  d.session.media_clocks = std::move(media_clocks);
  return d;
}

struct ChecksCase {
  std::string name;
  config::SourceConfig source = rtp_source();
  config::ClockDeclarations declarations;
  std::optional<PtpAssessment> ptp = locked_view();
  std::optional<RtpObservation> observation = observed();
  bool telemetry_current = true;
  // The words that matter, beside the whole stored document.
  std::string status;
  std::vector<std::string> evidence;  // per leg
};

json evaluate(const ChecksCase& c) {
  return evaluate_declared_clock(c.source, c.declarations, c.ptp ? &*c.ptp : nullptr,
                                 c.telemetry_current, c.observation ? &*c.observation : nullptr,
                                 kChecksNow);
}

std::vector<ChecksCase> checks_cases() {
  std::vector<ChecksCase> cases;
  const std::string gm = std::string(kLocalGrandmaster);
  {
    ChecksCase c{.name = "grandmaster and domain 0 against the dotted local identity"};
    c.declarations = session({gm + ":0"}, {"direct=0"});
    c.status = "consistent";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "domain-nmbr form naming another grandmaster"};
    c.declarations = session({"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-nmbr=0"});
    c.status = "mismatch";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "domain 128"};
    c.declarations = session({gm + ":128"});
    c.status = "malformed";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "no domain part"};
    c.declarations = session({gm});
    c.status = "unknown";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "ssrc_auto with a pinned SSRC other than the observed one"};
    c.source.ssrc_auto = true;
    c.source.ssrc = 0;
    c.observation->pinned_ssrc = 1;
    c.observation->observed_ssrc = 2;
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"source_unavailable"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "ssrc_auto pinned and observed alike selects the source scope"};
    c.source.ssrc_auto = true;
    c.source.ssrc = 0;
    c.observation->pinned_ssrc = 77;
    c.observation->observed_ssrc = 77;
    c.declarations.media.resize(1);
    c.declarations.media[0].clocks.reference_clocks = {"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56"};
    c.declarations.media[0].sources[77].reference_clocks = {gm + ":0"};
    c.status = "consistent";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "observation exactly 1000000000 ns old"};
    c.observation = observed(1'000'000'000);
    c.declarations = session({gm + ":0"});
    c.status = "consistent";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "observation 1000000001 ns old"};
    c.observation = observed(1'000'000'001);
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"source_unavailable"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "telemetry not current"};
    c.telemetry_current = false;
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"source_unavailable"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "two SLAVE ports"};
    c.ptp->ports = {port("eth0", "SLAVE"), port("eth1", "SLAVE")};
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"interface_ambiguous"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "two ports on the leg's interface"};
    c.ptp->ports = {port("eth0", "SLAVE"), port("eth0", "PASSIVE")};
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"interface_ambiguous"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "daemon not locked"};
    c.ptp->status = store::PtpStatus::Unavailable;
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"local_unavailable"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "no local view"};
    c.ptp.reset();
    c.declarations = session({gm + ":0"});
    c.status = "unknown";
    c.evidence = {"local_unavailable"};
    cases.push_back(c);
  }
  {
    // The SSRC is unknown only while no current observation pins it: the leg cannot compare.
    ChecksCase c{.name = "per-SSRC declarations with an SSRC not yet known"};
    c.source.ssrc_auto = true;
    c.source.ssrc = 0;
    c.observation.reset();
    c.declarations.media.resize(1);
    c.declarations.media[0].sources[5].reference_clocks = {gm + ":0"};
    c.declarations.media[0].clocks.reference_clocks = {gm + ":0"};
    c.status = "unknown";
    c.evidence = {"source_unavailable"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "gps with ptp traceable is not mixed"};
    c.declarations = session({"gps", "ptp=IEEE1588-2008:traceable"});
    c.status = "unknown";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "gps with local is mixed"};
    c.declarations = session({"gps", "local"});
    c.status = "conflicting";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "other PTP version, local, localmac and a version without colon"};
    c.declarations = session({"ptp=IEEE1588-2019:39-A7-94-FF-FE-07-CB-D0:0", "local",
                              "localmac=00-1D-C1-12-34-56", "ptp=IEEE1588-2008"});
    c.status = "malformed";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "direct with rate 2/1 at 48 kHz"};
    c.declarations = session({gm + ":0"}, {"direct=1200 rate=2/1"});
    c.status = "consistent";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "direct with denominator 0"};
    c.declarations = session({gm + ":0"}, {"direct=0 rate=48000/0"});
    c.status = "malformed";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "direct offset with a letter"};
    c.declarations = session({gm + ":0"}, {"direct=12a"});
    c.status = "malformed";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "direct with numerator 4294967296"};
    c.declarations = session({gm + ":0"}, {"direct=0 rate=4294967296/1"});
    c.status = "consistent";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "direct without a reference clock"};
    c.declarations = session({}, {"direct=0"});
    c.status = "conflicting";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "two legs, leg B on an interface the daemon does not serve"};
    c.source.leg_b = config::TransportLeg{};
    c.source.leg_b->media_interface = "eth1";
    c.declarations.media.resize(2);
    c.declarations.media[0].clocks.reference_clocks = {gm + ":0"};
    c.declarations.media[0].clocks.media_clocks = {"direct=0"};
    c.declarations.media[1].clocks.reference_clocks = {gm + ":0"};
    c.declarations.media[1].clocks.media_clocks = {"sender", "IEEE1722=01-02-03-04-05-06-07-08",
                                                   "id=x"};
    c.status = "unknown";
    c.evidence = {"current", "interface_ambiguous"};
    cases.push_back(c);
  }
  {
    ChecksCase c{.name = "analysis-only source without clock rate and no declarations"};
    c.source.analysis = config::AnalysisConfig{};
    c.status = "unknown";
    c.evidence = {"current"};
    cases.push_back(c);
  }
  return cases;
}

json golden_documents() {
  std::ifstream in(kGoldenDocuments);
  EXPECT_TRUE(in.good()) << kGoldenDocuments;
  return json::parse(in, nullptr, false);
}

TEST(DeclaredClockChecks, DocumentsOfTheEdgeCases) {
  // TOLVANE_WRITE_CLOCK_CHECKS=1 rewrites the stored documents (review the difference).
  if (const char* write = ::getenv("TOLVANE_WRITE_CLOCK_CHECKS"); write && *write == '1') {
    json all = json::object();
    for (const ChecksCase& c : checks_cases()) all[c.name] = evaluate(c);
    std::ofstream(kGoldenDocuments) << all.dump(1) << "\n";
  }
  const json golden = golden_documents();
  ASSERT_TRUE(golden.is_object());
  json produced = json::object();
  for (const ChecksCase& c : checks_cases()) {
    SCOPED_TRACE(c.name);
    const json document = evaluate(c);
    produced[c.name] = document;
    EXPECT_EQ(document["status"], c.status);
    ASSERT_EQ(document["legs"].size(), c.evidence.size());
    for (std::size_t i = 0; i < c.evidence.size(); ++i)
      EXPECT_EQ(document["legs"][i]["evidence"], c.evidence[i]) << "leg " << i;
    ASSERT_TRUE(golden.contains(c.name));
    EXPECT_EQ(document, golden[c.name]) << document.dump(1);
  }
  EXPECT_EQ(produced.size(), golden.size());

  // And as texts after `jq -S`, when jq is there.
  test_support::TempDir dir("clock-checks-golden");
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir / "produced.json") << produced.dump();
  const auto sorted_produced = test_support::run_program({"jq", "-S", ".", dir / "produced.json"});
  if (sorted_produced.status != 0) GTEST_SKIP() << "jq is not available";
  const auto sorted_golden = test_support::run_program({"jq", "-S", ".", kGoldenDocuments});
  ASSERT_EQ(sorted_golden.status, 0);
  EXPECT_EQ(sorted_produced.out, sorted_golden.out);
}

// The words inside the documents that the edge cases name.
TEST(DeclaredClockChecks, ReferenceAndRelationshipWords) {
  std::map<std::string, json> by_name;
  for (const ChecksCase& c : checks_cases()) by_name[c.name] = evaluate(c);
  const auto leg = [&](const std::string& name, std::size_t i = 0) {
    return by_name.at(name)["legs"][i];
  };

  const json consistent = leg("grandmaster and domain 0 against the dotted local identity");
  EXPECT_EQ(consistent["reference_checks"][0]["grandmaster"]["expected"], "39a794fffe07cbd0");
  EXPECT_EQ(consistent["reference_checks"][0]["grandmaster"]["observed"], "39a794fffe07cbd0");
  EXPECT_EQ(consistent["reference_checks"][0]["domain"]["status"], "consistent");

  const json no_domain = leg("no domain part")["reference_checks"][0];
  EXPECT_EQ(no_domain["grandmaster"]["status"], "consistent");
  EXPECT_EQ(no_domain["domain"]["status"], "unknown");
  EXPECT_EQ(no_domain["status"], "unknown");

  const json pinned = leg("ssrc_auto with a pinned SSRC other than the observed one");
  EXPECT_FALSE(by_name
                   .at("ssrc_auto with a pinned SSRC other than the observed one")
                       ["source_observation_current"]
                   .get<bool>());
  EXPECT_EQ(pinned["reference_checks"][0]["grandmaster"]["status"], "unknown");
  EXPECT_EQ(pinned["reference_checks"][0]["domain"]["status"], "unknown");
  EXPECT_EQ(leg("ssrc_auto pinned and observed alike selects the source scope")["reference_scope"],
            "source");

  const json versions = leg("other PTP version, local, localmac and a version without colon");
  std::vector<std::string> words;
  for (const json& check : versions["reference_checks"]) words.push_back(check["status"]);
  EXPECT_EQ(words,
            (std::vector<std::string>{"unsupported", "unsupported", "unsupported", "malformed"}));

  EXPECT_EQ(leg("gps with local is mixed")["reason"],
            "RFC 7273 §4.8 forbids mixed traceable/nontraceable alternatives");
  const json traceable = leg("gps with ptp traceable is not mixed")["reference_checks"][1];
  EXPECT_EQ(traceable["local_traceability"]["ptp_timescale"], true);
  EXPECT_EQ(traceable["local_traceability"]["clock_accuracy"], "0x21");

  const json rate = leg("direct with rate 2/1 at 48 kHz")["media_relationships"][0];
  EXPECT_EQ(rate["rate_numerator"], 2);
  EXPECT_EQ(rate["rate_denominator"], 1);
  EXPECT_EQ(rate["effective_rate_numerator"], "96000");
  EXPECT_EQ(rate["offset_ticks"], "1200");
  EXPECT_EQ(leg("direct with denominator 0")["media_relationships"][0]["status"], "malformed");
  EXPECT_EQ(leg("direct offset with a letter")["media_relationships"][0]["status"], "malformed");
  const json wide = leg("direct with numerator 4294967296")["media_relationships"][0];
  EXPECT_EQ(wide["status"], "unsupported");
  EXPECT_TRUE(wide["rate_numerator"].is_null());
  EXPECT_EQ(leg("direct without a reference clock")["media_relationships"][0]["status"],
            "conflicting");

  const json implicit = leg("no domain part")["media_relationships"];
  ASSERT_EQ(implicit.size(), 1u);
  EXPECT_TRUE(implicit[0]["declaration"].is_null());
  EXPECT_EQ(implicit[0]["relationship"], "sender");
  EXPECT_TRUE(implicit[0]["implicit"].get<bool>());

  const json leg_b = leg("two legs, leg B on an interface the daemon does not serve", 1);
  std::vector<std::string> kinds;
  for (const json& r : leg_b["media_relationships"]) kinds.push_back(r["relationship"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"sender", "stream_referenced", "stream_referenced"}));
  EXPECT_TRUE(
      by_name
          .at("analysis-only source without clock rate and no declarations")["nominal_rtp_rate_hz"]
          .is_null());
}

TEST(DeclaredClockChecks, MediaRelationshipTable) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t references;
    std::string status;
    std::string relationship;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, "declared", "sender"},
      {"sender", 0, "declared", "sender"},
      {"sender extra", 1, "unsupported", "unsupported"},
      {"direct", 1, "declared", "direct"},
      {"direct", 0, "conflicting", "direct"},
      {"direct=", 1, "malformed", "direct"},
      {"direct=0 rate=1/1 x", 1, "malformed", "direct"},
      {"direct=0 rate=01/1", 1, "malformed", "direct"},
      {"direct=0 rate=1", 1, "malformed", "direct"},
      {"direct=0 ratio=1/1", 1, "malformed", "direct"},
      {"direct=0 rate=1/4294967295", 1, "declared", "direct"},
      {"direct=0 rate=1/99999999999", 1, "unsupported", "direct"},
      {"direct=x rate=4294967296/1", 1, "malformed", "direct"},
      {"id=stream1", 1, "unsupported", "stream_referenced"},
      {"01-02-03-04-05-06-07-08", 1, "unsupported", "stream_referenced"},
      {"IEEE1722=01-02-03-04-05-06-07", 1, "unsupported", "unsupported"},
      {"directly", 1, "unsupported", "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    const json r = evaluate_media_relationship(c.text, c.references, 48000);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["relationship"], c.relationship);
  }
  const json without_rate = evaluate_media_relationship("direct rate=3/2", 1, std::nullopt);
  EXPECT_EQ(without_rate["rate_numerator"], 3);
  EXPECT_TRUE(without_rate["effective_rate_numerator"].is_null());
  EXPECT_TRUE(without_rate["offset_ticks"].is_null());
}

TEST(DeclaredClockChecks, EuiGroupsComparisonAndRateProduct) {
  EXPECT_EQ(parse_eui_groups("39-A7-94-FF-FE-07-CB-D0", 8), "39a794fffe07cbd0");
  EXPECT_EQ(parse_eui_groups("00-1d-c1-12-34-56", 6), "001dc1123456");
  for (std::string_view bad :
       {"39-A7-94-FF-FE-07-CB", "39-A7-94-FF-FE-07-CB-D0-", "39:A7:94:FF:FE:07:CB:D0",
        "39-A7-94-FF-FE-07-CB-DG", "3-9A7-94-FF-FE-07-CB-D0", ""})
    EXPECT_FALSE(parse_eui_groups(bad, 8)) << bad;

  EXPECT_EQ(compare_clock_field(0, 0, true, "r")["status"], "consistent");
  EXPECT_EQ(compare_clock_field(0, 1, true, "r")["status"], "mismatch");
  EXPECT_EQ(compare_clock_field(0, 0, false, "r")["status"], "unknown");
  EXPECT_EQ(compare_clock_field(nullptr, 0, true, "r")["status"], "unknown");
  EXPECT_EQ(compare_clock_field(0, nullptr, true, "r")["status"], "unknown");

  EXPECT_EQ(format_rate_product(2, 48000), "96000");
  EXPECT_EQ(format_rate_product(4294967295u, 4294967295u), "18446744065119617025");
  EXPECT_EQ(format_rate_product(0, 48000), "0");
}

// Every document above, as the server writes it, passes the browser's strict reader.
TEST(DeclaredClockChecks, BrowserReaderAcceptsEveryDocument) {
  if (test_support::run_program({"node", "--version"}).status != 0)
    GTEST_SKIP() << "node is not installed";
  json produced = json::object();
  for (const ChecksCase& c : checks_cases()) produced[c.name] = evaluate(c);
  test_support::TempDir dir("clock-checks");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir / "documents.json";
  std::ofstream(file) << produced.dump();
  ::setenv("TOLVANE_CLOCK_CHECKS_FILE", file.c_str(), 1);
  const auto run =
      test_support::run_program({"node", "--test", "--test-reporter=tap", kReaderTest.string()});
  ::unsetenv("TOLVANE_CLOCK_CHECKS_FILE");
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace clock_reference
