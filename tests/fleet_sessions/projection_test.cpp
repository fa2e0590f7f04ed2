// The PCM source-read projection: its value form, its canonical element (golden bytes: escapes,
// "0" and 20-digit revisions, the 32,768-byte bound), and the same bytes from an independent
// python3 writer (json with compact separators) for a table of projections.
#include <gtest/gtest.h>

#include <string>

#include "common/bounded_json.hpp"
#include "fleet_sessions/pcm.hpp"
#include "fleet_sessions/stream.hpp"
#include "support/run_program.hpp"

namespace fleet_sessions {
namespace {

Projection projection_sample() {
  Projection p;
  p.schema_version = 1;
  p.context_digest = "c1";
  p.request_digest = "r1";
  p.source_ref = "s1";
  p.configuration_revision = 7;
  p.operation_configuration_sha256 = "o1";
  p.current_source_definition_sha256 = "d1";
  p.historical_configuration_proven = true;
  return p;
}

export_jobs::LongPcmMember projection_member() {
  export_jobs::LongPcmMember m;
  m.recording_ref = "rec-1";
  m.raw_manifest_sha256 = std::string(64, 'a');
  m.canonical_manifest_sha256 = std::string(64, 'b');
  m.original_wav_sha256 = std::string(64, 'c');
  m.original_container_bytes = 1'000'044;
  m.original_frames = 48'000;
  m.engine_run = "run-1";
  m.pcm_epoch = 2;
  m.first_delivery_sample = 18'446'744'073'709'551'615ull;
  m.selected_file_first_frame = 0;
  m.selected_frames = 480;
  m.output_first_frame = 0;
  return m;
}

// The preimage array with `before` elements ahead of the projection.
common::IoResult<std::string> preimage(const Projection& p, std::string_view before = "") {
  common::BoundedBuffer32k sink;
  common::JsonWriter w(sink);
  w.begin_array();
  if (!before.empty()) w.string(before);
  if (auto written = write_projection_element(w, p); !written)
    return std::unexpected(written.error());
  w.end_array();
  if (!w.ok()) return std::unexpected(w.status().error());
  return sink.take();
}

TEST(Projection, CanonicalElement) {
  EXPECT_EQ(preimage(projection_sample()).value(),
            R"([{"schema_version":1,"context_digest":"c1","request_digest":"r1","source_ref":"s1",)"
            R"("configuration_revision":"7","operation_configuration_sha256":"o1",)"
            R"("current_source_definition_sha256":"d1","selected_subset_only":false,)"
            R"("historical_configuration_proven":true,"members":[]}])");
  // A later element takes exactly one comma before its "{".
  EXPECT_TRUE(preimage(projection_sample(), "x").value().starts_with(R"(["x",{"schema_version":1,)"));

  Projection edges = projection_sample();
  edges.schema_version = 255;
  edges.configuration_revision = 0;
  edges.source_ref = std::string("a\"b\tc\x01") + "d/e\x7f";
  const std::string zero = preimage(edges).value();
  EXPECT_NE(zero.find(R"("schema_version":255,)"), std::string::npos);
  EXPECT_NE(zero.find(R"("configuration_revision":"0",)"), std::string::npos);
  EXPECT_NE(zero.find("\"source_ref\":\"a\\\"b\\tc\\u0001d/e\x7f\","), std::string::npos) << zero;
  edges.configuration_revision = 18'446'744'073'709'551'615ull;
  EXPECT_NE(preimage(edges).value().find(R"("configuration_revision":"18446744073709551615",)"),
            std::string::npos);
  // The same projection always gives the same bytes.
  EXPECT_EQ(preimage(edges).value(), preimage(edges).value());
}

TEST(Projection, BoundOfTheAggregate) {
  const std::string bare = preimage(projection_sample(), "-").value();
  // Pad the leading element so that the whole preimage is exactly 32,768 bytes.
  const std::string pad(32'768 - bare.size() + 1, 'p');
  auto exact = preimage(projection_sample(), pad);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 32'768u);
  auto over = preimage(projection_sample(), pad + "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Retained PCM aggregate metadata bound");
}

TEST(Projection, ValueForm) {
  EXPECT_TRUE(projection_to_value(nullptr).is_null());
  const nlohmann::json empty = projection_to_value(&static_cast<const Projection&>(projection_sample()));
  EXPECT_EQ(empty["members"], nlohmann::json::array());
  EXPECT_EQ(empty["configuration_revision"], "7");
  EXPECT_EQ(empty["schema_version"], 1);
  EXPECT_EQ(empty.size(), 10u);
  Projection full = projection_sample();
  full.members = {projection_member()};
  const nlohmann::json value = projection_to_value(&full);
  ASSERT_EQ(value["members"].size(), 1u);
  EXPECT_EQ(value["members"][0]["first_delivery_sample"], "18446744073709551615");
  EXPECT_TRUE(value["members"][0]["lineage"].is_null());
  EXPECT_EQ(value["members"][0].size(), 13u);
}

// python3 writes the same element from a plain description (its own key order, counters as
// str(), json.dumps with compact separators and ensure_ascii off).
TEST(Projection, AgreesWithPython) {
  constexpr const char* kScript = R"(
import json, sys
KEYS = ["schema_version", "context_digest", "request_digest", "source_ref",
        "configuration_revision", "operation_configuration_sha256",
        "current_source_definition_sha256", "selected_subset_only",
        "historical_configuration_proven", "members"]
MEMBER_KEYS = ["recording_ref", "raw_manifest_sha256", "canonical_manifest_sha256",
               "original_wav_sha256", "original_container_bytes", "original_frames", "engine_run",
               "pcm_epoch", "first_delivery_sample", "selected_file_first_frame",
               "selected_frames", "output_first_frame", "lineage"]
TEXTS = {"recording_ref", "raw_manifest_sha256", "canonical_manifest_sha256",
         "original_wav_sha256", "engine_run"}
for p in json.loads(sys.argv[1]):
    members = [{k: (m[k] if k in TEXTS or k == "lineage" else str(m[k])) for k in MEMBER_KEYS}
               for m in p["members"]]
    element = {k: p[k] for k in KEYS}
    element["configuration_revision"] = str(p["configuration_revision"])
    element["members"] = members
    sys.stdout.write(json.dumps([element], separators=(",", ":"), ensure_ascii=False) + "\n")
)";
  std::vector<Projection> table;
  table.push_back(projection_sample());
  Projection escaped = projection_sample();
  escaped.source_ref = "quote\" back\\ tab\t nl\n cr\r bs\b ff\f \x01\x1f slash/ del\x7f \xc3\xa9";
  escaped.configuration_revision = 18'446'744'073'709'551'615ull;
  escaped.selected_subset_only = true;
  table.push_back(escaped);
  Projection with_member = projection_sample();
  with_member.members = {projection_member(), projection_member()};
  with_member.members[1].recording_ref = "rec-\"2\"";
  table.push_back(with_member);

  nlohmann::json descriptions = nlohmann::json::array();
  std::string expected;
  for (const Projection& p : table) {
    nlohmann::json d = {{"schema_version", p.schema_version},
                        {"context_digest", p.context_digest},
                        {"request_digest", p.request_digest},
                        {"source_ref", p.source_ref},
                        {"configuration_revision", p.configuration_revision},
                        {"operation_configuration_sha256", p.operation_configuration_sha256},
                        {"current_source_definition_sha256", p.current_source_definition_sha256},
                        {"selected_subset_only", p.selected_subset_only},
                        {"historical_configuration_proven", p.historical_configuration_proven},
                        {"members", nlohmann::json::array()}};
    for (const auto& m : p.members)
      d["members"].push_back({{"recording_ref", m.recording_ref},
                              {"raw_manifest_sha256", m.raw_manifest_sha256},
                              {"canonical_manifest_sha256", m.canonical_manifest_sha256},
                              {"original_wav_sha256", m.original_wav_sha256},
                              {"original_container_bytes", m.original_container_bytes},
                              {"original_frames", m.original_frames},
                              {"engine_run", m.engine_run},
                              {"pcm_epoch", m.pcm_epoch},
                              {"first_delivery_sample", m.first_delivery_sample},
                              {"selected_file_first_frame", m.selected_file_first_frame},
                              {"selected_frames", m.selected_frames},
                              {"output_first_frame", m.output_first_frame},
                              {"lineage", nullptr}});
    descriptions.push_back(d);
    expected += preimage(p).value() + "\n";
  }
  auto peer = test_support::run_program({"python3", "-c", kScript, descriptions.dump()});
  if (peer.status == -1) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(peer.status, 0);
  EXPECT_EQ(peer.out, expected);
}

}  // namespace
}  // namespace fleet_sessions
