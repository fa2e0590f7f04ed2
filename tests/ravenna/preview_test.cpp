// The engine's preview and monitor steps with scripted fetch outcomes: the in-flight limit and
// its 8 s leases, back-off doubling to 64 s, session names, ticket replacement and eviction, the
// token (golden), the preview document's verdicts, the declared SSRC, the generation check, and
// the monitor check's ticket renewal and refusals.
#include "ravenna/preview.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "ravenna/sessions.hpp"
#include "support/mdns.hpp"

namespace {

using test_support::advertisement;

constexpr std::uint64_t kPreviewSec = 1'000'000'000;
constexpr std::uint64_t kPreviewT0 = 3'000 * kPreviewSec;

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 10.77.0.2\r\ns=Mic 1\r\nc=IN IP4 239.69.7.1/32\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\na=ptime:1\r\n"
    "a=ssrc:305419896 cname:mic\r\n";

struct Previewing {
  ravenna::RavennaEngine e = ravenna::initial_engine();
  std::string id, version;
  Previewing(std::string_view service = test_support::kSessionServiceName,
             std::string_view instance = "Mic 1") {
    e.interface = "eth0";
    e.interface_index = 2;
    e.interface_address = 0x0A4D0001;
    e.netmask = 0xFFFFFF00;
    e.generation = 1;
    add(service, instance);
    const auto list = ravenna::list_sessions(e, kPreviewT0);
    id = list.at(0).id;
    version = list.at(0).version;
  }
  void add(std::string_view service, std::string_view instance) {
    auto records = ravenna::parse_dns_response(
        advertisement(service, instance, "studio.local", 8554, {}, {10, 77, 0, 2}, 4500).bytes);
    ravenna::update_cache(e, *records, 2, kPreviewT0);
  }
  std::expected<ravenna::RavennaPreviewJob, std::string> begin(
      std::uint64_t now = kPreviewT0, std::optional<std::string> name = std::nullopt) {
    return ravenna::begin_preview(e, id, version, name, now);
  }
  std::expected<nlohmann::ordered_json, std::string> preview(const std::string& sdp,
                                                             std::uint64_t now = kPreviewT0) {
    auto job = begin(now);
    if (!job) return std::unexpected(job.error());
    return ravenna::finish_preview(e, *job, sdp, now);
  }
};

TEST(RavennaPreview, PreviewDocumentTicketAndGoldenToken) {
  Previewing p;
  auto job = p.begin();
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->path, "/by-name/Mic%201");
  EXPECT_EQ(job->host, "studio.local");
  EXPECT_EQ(job->address, 0x0A4D0002u);
  EXPECT_EQ(job->port, 8554);
  EXPECT_EQ(job->interface_index, 2u);
  EXPECT_EQ(job->interface_address, 0x0A4D0001u);
  EXPECT_EQ(job->ticket, 1u);
  EXPECT_EQ(job->generation, 1u);
  EXPECT_EQ(p.e.in_flight.at(1), kPreviewT0 + 8 * kPreviewSec);
  auto document = ravenna::finish_preview(p.e, *job, kSdp, kPreviewT0 + kPreviewSec);
  ASSERT_TRUE(document) << document.error();
  EXPECT_TRUE(p.e.in_flight.empty());
  const std::string token = common::sha256_hex(p.version + ":/by-name/Mic%201:" + kSdp);
  EXPECT_EQ(document->dump(), nlohmann::ordered_json({{"id", p.id},
                                                      {"version", p.version},
                                                      {"preview_token", token},
                                                      {"sdp", kSdp},
                                                      {"interface", "eth0"},
                                                      {"compatible", true},
                                                      {"reason", nullptr},
                                                      {"declared_ssrc", 305419896}})
                                  .dump());
  const ravenna::RavennaPreviewTicket& ticket = p.e.tickets.at(p.id);
  EXPECT_EQ(ticket.preview_token, token);
  EXPECT_EQ(ticket.expires_at, kPreviewT0 + 31 * kPreviewSec);
  auto again = p.preview(kSdp, kPreviewT0 + 2 * kPreviewSec);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["preview_token"], token) << "the same SDP gives the same token";
}

TEST(RavennaPreview, VerdictsAndDeclaredSsrc) {
  Previewing p;
  std::string no_ssrc = kSdp.substr(0, kSdp.find("a=ssrc:"));
  auto doc = p.preview(no_ssrc);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["compatible"], true);
  EXPECT_EQ((*doc)["declared_ssrc"], nullptr);
  EXPECT_EQ((*doc)["reason"], "Enter the sender's SSRC before monitoring; no wildcard is inferred");

  doc = p.preview("v=0\r\ns=nothing\r\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["compatible"], false);
  EXPECT_TRUE((*doc)["reason"].is_string());
  EXPECT_NE((*doc)["reason"], "Enter the sender's SSRC before monitoring; no wildcard is inferred");

  std::string analysis = kSdp;
  analysis.replace(analysis.find("L24/48000/2"), 11, "L24/32000/2");
  doc = p.preview(analysis);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["compatible"], true);
  EXPECT_TRUE((*doc)["reason"].get<std::string>().starts_with("Analysis only: ")) << doc->dump();

  EXPECT_EQ(ravenna::declared_ssrc("a=ssrc:4294967296 x\r\na=ssrc:+7 y\r\n"), 7u)
      << "a number that overflows is passed over";
  EXPECT_EQ(ravenna::declared_ssrc("a=ssrc:\r\na=ssrc:x\r\na=ssrc:  12\r\n"), 12u);
  EXPECT_EQ(ravenna::declared_ssrc(" a=ssrc:5\r\na=ssrc:+\r\n"), std::nullopt);
  EXPECT_EQ(ravenna::declared_ssrc("a=ssrc:4294967295"), 4294967295u);
}

TEST(RavennaPreview, InFlightLimitAndLeases) {
  Previewing p;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.begin());
  EXPECT_EQ(p.begin().error(), "RAVENNA preview concurrency limit reached");
  EXPECT_EQ(p.begin(kPreviewT0 + 8 * kPreviewSec - 1).error(),
            "RAVENNA preview concurrency limit reached");
  auto late = p.begin(kPreviewT0 + 8 * kPreviewSec);
  ASSERT_TRUE(late) << "leases never finished stop counting after 8 s";
  EXPECT_EQ(late->ticket, 5u);
  p.e.ticket_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(p.begin(kPreviewT0 + 8 * kPreviewSec).error(), "preview ticket exhausted");
}

TEST(RavennaPreview, BackoffDoublesToSixtyFourSeconds) {
  Previewing p;
  std::uint64_t now = kPreviewT0;
  const std::vector<std::uint64_t> waits{2, 4, 8, 16, 32, 64, 64};
  for (const std::uint64_t wait : waits) {
    auto job = p.begin(now);
    ASSERT_TRUE(job) << job.error();
    auto failed =
        ravenna::finish_preview(p.e, *job, std::unexpected("RTSP connection failed"), now);
    EXPECT_EQ(failed.error(), "RTSP connection failed");
    EXPECT_EQ(p.begin(now + wait * kPreviewSec - 1).error(),
              "RTSP endpoint is backing off after a failure; retry later")
        << wait;
    now += wait * kPreviewSec;
  }
  EXPECT_EQ(p.e.backoff.at(p.id).failures, 6u);
  ASSERT_TRUE(p.preview(kSdp, now));
  EXPECT_FALSE(p.e.backoff.contains(p.id)) << "a success clears the back-off";

  auto job = p.begin(now);
  ASSERT_TRUE(job);
  ASSERT_TRUE(p.e.tickets.contains(p.id));
  (void)ravenna::finish_preview(p.e, *job, std::unexpected("RTSP request timed out"), now);
  EXPECT_FALSE(p.e.tickets.contains(p.id)) << "a failed fetch voids the ticket";
}

TEST(RavennaPreview, SessionNamesOfNodes) {
  Previewing node(test_support::kNodeServiceName);
  EXPECT_EQ(node.begin(kPreviewT0, std::nullopt).error(),
            "this node requires a known session name");
  for (const std::string& bad : {std::string(), std::string(256, 'n'), std::string("a\tb"),
                                 std::string("a\xC2\x85"), std::string("\xFF")})
    EXPECT_EQ(node.begin(kPreviewT0, bad).error(), "invalid session name") << bad;
  auto job = node.begin(kPreviewT0, std::string(255, 'n'));
  ASSERT_TRUE(job);
  job = node.begin(kPreviewT0, "Mic 2/ä");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->path, "/by-name/Mic%202%2F%C3%A4");
  EXPECT_EQ(job->session_name, "Mic 2/ä");

  Previewing session;
  auto ignored = session.begin(kPreviewT0, std::string("\t"));
  ASSERT_TRUE(ignored) << "a known path: the name is neither checked nor used";
  EXPECT_EQ(ignored->path, "/by-name/Mic%201");
}

TEST(RavennaPreview, FinishRefusals) {
  Previewing p;
  auto job = p.begin();
  ASSERT_TRUE(job);
  p.e.generation = 2;
  EXPECT_EQ(ravenna::finish_preview(p.e, *job, kSdp, kPreviewT0).error(),
            "RAVENNA selection changed during preview");
  EXPECT_TRUE(p.e.in_flight.empty());
  p.e.generation = 1;
  job = p.begin();
  p.e.records.clear();
  EXPECT_EQ(ravenna::finish_preview(p.e, *job, kSdp, kPreviewT0).error(),
            "RAVENNA selection changed during preview");
  EXPECT_FALSE(p.e.backoff.contains(p.id));

  Previewing q;
  EXPECT_EQ(
      ravenna::begin_preview(q.e, q.id, std::string(64, '0'), std::nullopt, kPreviewT0).error(),
      "RAVENNA selection changed or expired; refresh discovery");
  std::string large = kSdp + std::string(16384 - kSdp.size() + 1, 'x');
  EXPECT_EQ(q.preview(large).error(), "SDP too large");
  large.pop_back();
  EXPECT_TRUE(q.preview(large)) << "16384 bytes";
}

TEST(RavennaPreview, NinthTicketEvictsTheFirstId) {
  Previewing p;
  for (int i = 2; i <= 9; ++i) p.add(test_support::kSessionServiceName, "Mic " + std::to_string(i));
  const auto list = ravenna::list_sessions(p.e, kPreviewT0);
  ASSERT_EQ(list.size(), 9u);
  for (const auto& s : list) {
    auto job = ravenna::begin_preview(p.e, s.id, s.version, std::nullopt, kPreviewT0);
    ASSERT_TRUE(job);
    ASSERT_TRUE(ravenna::finish_preview(p.e, *job, kSdp, kPreviewT0));
  }
  EXPECT_EQ(p.e.tickets.size(), 8u);
  EXPECT_FALSE(p.e.tickets.contains(list[0].id));
  EXPECT_TRUE(p.e.tickets.contains(list[8].id));
}

TEST(RavennaPreview, MonitorChecks) {
  Previewing p;
  auto doc = p.preview(kSdp);
  ASSERT_TRUE(doc);
  const std::string token = (*doc)["preview_token"];
  EXPECT_EQ(
      ravenna::begin_monitor_check(p.e, p.id, p.version, std::string(64, 'a'), kPreviewT0).error(),
      "preview this session again before monitoring");
  EXPECT_EQ(ravenna::begin_monitor_check(p.e, p.id, p.version, token, kPreviewT0 + 30 * kPreviewSec)
                .error(),
            "preview this session again before monitoring");
  EXPECT_EQ(
      ravenna::begin_monitor_check(p.e, std::string(64, 'b'), p.version, token, kPreviewT0).error(),
      "RAVENNA selection changed or expired");

  auto job =
      ravenna::begin_monitor_check(p.e, p.id, p.version, token, kPreviewT0 + 10 * kPreviewSec);
  ASSERT_TRUE(job) << job.error();
  auto checked =
      ravenna::finish_monitor_check(p.e, *job, kSdp, token, kPreviewT0 + 11 * kPreviewSec);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->sdp, kSdp);
  EXPECT_EQ(checked->interface, "eth0");
  EXPECT_EQ(p.e.tickets.at(p.id).expires_at, kPreviewT0 + 41 * kPreviewSec) << "renewed";

  job = ravenna::begin_monitor_check(p.e, p.id, p.version, token, kPreviewT0 + 12 * kPreviewSec);
  ASSERT_TRUE(job);
  std::string changed = kSdp;
  changed.replace(changed.find("o=- 1 1"), 7, "o=- 2 2");
  EXPECT_EQ(ravenna::finish_monitor_check(p.e, *job, changed, token, kPreviewT0 + 12 * kPreviewSec)
                .error(),
            "session SDP changed; preview again before monitoring");
  EXPECT_FALSE(p.e.tickets.contains(p.id));
  EXPECT_EQ(ravenna::begin_monitor_check(p.e, p.id, p.version, token, kPreviewT0 + 13 * kPreviewSec)
                .error(),
            "preview this session again before monitoring");

  doc = p.preview(kSdp, kPreviewT0 + 14 * kPreviewSec);
  ASSERT_TRUE(doc);
  p.e.interface.reset();
  EXPECT_EQ(
      ravenna::check_preview_ticket(p.e, p.id, p.version, token, kPreviewT0 + 15 * kPreviewSec)
          .error(),
      "RAVENNA selection changed or expired")
      << "without an interface nothing is listed";
}

}  // namespace
