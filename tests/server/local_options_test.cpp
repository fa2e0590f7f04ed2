// Local audit options (both JSON forms, every range edge), the defaults of "development-default",
// the plan line and the request guard's table.
#include <gtest/gtest.h>

#include "server/local_options.hpp"

namespace {

using http::Method;

TEST(LocalAuditOptions, ParsesBothForms) {
  const server::AuditOptions want{2, 3, 8, 2048, 1000, 2000};
  EXPECT_EQ(server::parse_audit_options("[2,3,8,2048,1000,2000]"), want);
  EXPECT_EQ(server::parse_audit_options(
                R"( {"recorder_threads":2,"io_threads":3,"packet_slots_per_io":8,)"
                R"("datagram_bytes":2048,"native_packet_budget_bytes":1000,)"
                R"("fixed_records_budget_bytes":2000} )"),
            want);
  EXPECT_EQ(server::parse_audit_options("[1,1,1,65536,1,18446744073709551614]")->datagram_bytes,
            65536u);
  // Reader refusals name what is wrong; the ranges share one sentence.
  for (std::string_view text : {"[2,3,8,2048,1000]",
                                R"({"recorder_threads":2,"io_threads":3,"packet_slots_per_io":8,)"
                                R"("datagram_bytes":2048,"native_packet_budget_bytes":1000})",
                                "[2,3,8,2048,1000,2000] x", "development", ""}) {
    auto refused = server::parse_audit_options(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error(), server::kAuditBudgetsRequired) << text;
  }
  for (std::string_view text :
       {"[1,0,1,2048,1,1]", "[1,257,1,2048,1,1]", "[0,1,1,2048,1,1]", "[1,1,0,2048,1,1]",
        "[1,1,1,2047,1,1]", "[1,1,1,65537,1,1]", "[1,1,1,2048,0,1]", "[1,1,1,2048,1,0]",
        "[1,1,1,2048,18446744073709551615,1]", "[1,1,1,2048,1,18446744073709551615]"}) {
    EXPECT_EQ(server::parse_audit_options(text).error(), server::kAuditBudgetsRequired) << text;
  }
}

TEST(LocalAuditOptions, DevelopmentDefault) {
  auto one = server::resolve_audit_options("development-default", 0);
  EXPECT_EQ(one, (server::AuditOptions{1, 1, 4096, 2048, 536'870'912, 268'435'456}));
  EXPECT_EQ(server::resolve_audit_options("development-default", 3)->io_threads, 3);
  EXPECT_EQ(server::resolve_audit_options("[1,2,1,2048,1,1]", 3)->io_threads, 2);
}

TEST(LocalAuditOptions, PlanSummaryLine) {
  server::LocalPlanSummary plan{2, 1, 4096, 512, true};
  EXPECT_EQ(server::plan_summary_line(plan),
            "Single-process development runtime: LocalPlanSummary { configured_io_threads: 2, "
            "enabled_sources: 1, native_packet_bytes: 4096, fixed_records_bytes: 512, "
            "excludes_variable_payloads: true }; variable payloads excluded; unsupported "
            "operations explicitly refused");
}

TEST(LocalAuditOptions, RequestGuardTable) {
  struct Case {
    Method method;
    std::string_view path;
    bool passes;
  };
  const Case cases[] = {
      {Method::Get, "/api/v1/state", true},
      {Method::Head, "/", true},
      {Method::Options, "/api/v1/config", true},
      {Method::Put, "/api/v1/config", true},
      {Method::Post, "/api/v1/config", false},
      {Method::Put, "/api/v1/rtc-io-limit", true},
      {Method::Put, "/api/v1/pcm-checker-limit", true},
      {Method::Put, "/api/v1/node-roles", false},
      {Method::Post, "/api/v1/updates/check", true},
      {Method::Post, "/api/v1/listen/start", true},
      {Method::Post, "/api/v1/listen", false},
      {Method::Post, "/api/v1/notifications/test", false},
      {Method::Post, "/api/v1/sources/a/action", false},
      {Method::Post, "/api/v1/archive/finite-pcm/export", true},
      {Method::Post, "/api/v1/archive/finite-pcm/export/", false},
      {Method::Delete, "/api/v1/state", false},
      {Method::Delete, "/api/v1/recorder-pairs", false},
      {Method::Patch, "/api/v1/config", false},
      {Method::Other, "/api/v1/config", false},
      {Method::Post, "/api/v1/ALARMS/ack", false},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = std::string(c.path);
    request.query = "revision=1";
    auto refusal = server::audit_request_guard(request);
    EXPECT_EQ(!refusal.has_value(), c.passes) << http::method_name(c.method) << " " << c.path;
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 409u);
    EXPECT_EQ(
        refusal->body_view(),
        R"({"error":"This action is not available. Use the dedicated recording, source )"
        R"(configuration, alarm, or update controls.","error_code":"local_audit_read_only"})");
  }
}

}  // namespace
