// The browser listen routes in-process over HTTP on a loopback listener on port 0: a producer
// thread cuts a sine into 10 ms blocks through the real producer step under the real monitoring
// state lock and expires the feed every 100 ms, while the client starts, polls and stops.
#include "listening/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/model_fixtures.hpp"
#include "support/tokens.hpp"

namespace listening {
namespace {

using namespace std::chrono_literals;
using test_support::HttpAnswer;
using test_support::HttpClient;
using test_support::kAdminToken;
using test_support::kViewerToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kRouteRun = "0123456789abcdef0123456789abcdef";
const std::string kBrowserA = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kBrowserB = "1f0e0d0c-0b0a-4908-8706-050403020100";
constexpr double kToneHz = 997;  // not a divisor of the block rate: a lost block shows
constexpr double kAmplitude = 12'000;

Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// Marks the stereo source "src" as observed and its shared PCM as fresh at now.
void refresh_source(status::MonitorState& s, std::uint64_t now) {
  test_support::observe_at(s.model.native_sources.at("src"), now);
  s.engine_runs["src"].pcm.last_update_ns = now;
}

status::SharedMonitorState listening_state() {
  status::SharedMonitorState shared = status::make_monitor_state();
  status::MonitorState& s = shared->state;
  config::SourceConfig source = test_support::native_source("src", 2);
  source.programmes.push_back(
      common::ProgrammeDefinition{"pair", "Pair", {2, 1}, common::ChannelLayout::StereoLeftRight});
  s.configured_sources = {source, test_support::native_source("dark", 2)};
  s.model = test_support::model_with(s.configured_sources);
  for (auto& [id, m] : s.model.native_sources) {
    m.engine_run = kRouteRun;
    m.pcm_epoch = 1;
  }
  s.supervision["src"] = {{"state", "running"}, {"shared_pcm_available", true}};
  s.supervision["dark"] = {{"state", "running"}, {"shared_pcm_available", false}};
  s.engine_runs["src"] =
      status::EngineRunEntry{kRouteRun, 5, {true, 0, 0, config::PcmFormat::L16, 48000, 2}};
  refresh_source(s, common::uptime_raw_now_ns());
  return shared;
}

// The operator router with the listen routes, served on its own io_context thread.
class ListenServer {
 public:
  explicit ListenServer(status::SharedMonitorState state) : state_(std::move(state)) {
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    EXPECT_TRUE(listener.has_value());
    port = listener->local_port();
    http::OperatorRouterSettings settings;
    settings.access.admin_token_digest = common::sha256(kAdminToken);
    settings.access.viewer_token_digest = common::sha256(kViewerToken);
    settings.host_policy.local_port = port;
    auto access = std::make_shared<const http::OperatorAccess>(settings.access);
    settings.handlers = listen_route_handlers(ListenRoutes{state_, access});
    auto router = http::build_operator_router(std::move(settings));
    EXPECT_TRUE(router.has_value()) << (router ? "" : router.error());
    server_ = http::Server::start(io_, std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ListenServer() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(io_, [this, done] { server_->stop([done] { done->set_value(); }); });
    if (finished.wait_for(5s) != std::future_status::ready)
      boost::asio::post(io_, [this] { server_->abort(); });
    io_.stop();
    thread_.join();
  }

  std::uint16_t port = 0;

 private:
  status::SharedMonitorState state_;
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The capture side of the test: every 10 ms one block of a sine on the lease's channel, through
// the producer step and the offer, under the monitoring state's lock; the expiry every 100 ms.
class SineProducer {
 public:
  explicit SineProducer(status::SharedMonitorState state) : state_(std::move(state)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SineProducer() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t failures() const { return failures_; }
  // Ticks that began 20 ms or more after their time: the producer then catches up in a burst,
  // which can overrun the queue or leave frames to age however regularly the client polls.
  std::uint64_t late_ticks() const { return late_ticks_; }

 private:
  void run() {
    ListenProducer producer;
    std::uint64_t bound_generation = 0;
    std::uint64_t position = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 0; !stop_; ++tick) {
      if (std::chrono::steady_clock::now() - next >= 20ms) ++late_ticks_;
      {
        std::lock_guard lock(state_->mutex);
        status::MonitorState& s = state_->state;
        const std::uint64_t now = common::uptime_raw_now_ns();
        refresh_source(s, now);
        const ListenLease* lease = s.listen_feed.lease ? &*s.listen_feed.lease : nullptr;
        if (lease && lease_is_live(*lease, now)) {
          if (lease->generation != bound_generation) {
            producer.reset();
            bound_generation = lease->generation;
          }
          ListenBinding binding{
              {lease->source_id, lease->source_channels, lease->rate, lease->sample_format},
              kRouteRun,
              lease->generation,
              lease->channels,
              lease->sample_format};
          std::vector<std::uint8_t> block;
          block.reserve(480 * 2 * lease->channels.size());
          for (std::uint64_t i = 0; i < 480; ++i) {
            const double phase = 2 * std::numbers::pi * kToneHz * double(position + i) / 48000.0;
            const auto sample =
                static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(phase)));
            for (std::size_t c = 0; c < lease->channels.size(); ++c) {
              block.push_back(static_cast<std::uint8_t>(sample & 0xFF));
              block.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
            }
          }
          if (!producer.step(binding, PcmBlock{std::move(block), 1, position, 480, now}, now))
            ++failures_;
          for (ListenFrame& frame : producer.take_staged())
            offer_listen_frame(s.listen_feed, std::move(frame), kRouteRun, 1, now);
        }
        position += 480;
        if (tick % 10 == 0) expire_listen_feed(s.listen_feed, now);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  status::SharedMonitorState state_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> late_ticks_{0};
};

std::vector<std::int16_t> decode_samples(const std::string& base64) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : base64) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return samples;
}

std::string start_body(const std::string& source, const std::string& channels,
                       const std::string& client, const std::string& extra = "") {
  return R"({"source_id":")" + source + R"(","channels":)" + channels + R"(,"client_id":")" +
         client + "\"" + extra + "}";
}

TEST(ListenRoutes, ContinuousSineOverHttp) {
  status::SharedMonitorState state = listening_state();
  ListenServer server(state);
  SineProducer producer(state);
  HttpClient client(server.port);

  // A viewer may start.
  const HttpAnswer started = client.request("POST", "/api/v1/listen/start", bearer(kViewerToken),
                                            start_body("src", "[1]", kBrowserA));
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto grant = nlohmann::json::parse(started.body);
  EXPECT_EQ(grant["channels"], nlohmann::json::array({1}));
  EXPECT_EQ(grant["rate"], 48000);
  EXPECT_EQ(grant["frame_samples"], 480);
  EXPECT_EQ(grant["sample_format"], "S16LE");
  EXPECT_FALSE(grant.contains("programme_id"));
  const std::string lease = grant["lease_id"];
  const std::string frames_path = "/api/v1/listen/" + lease + "/frames?client_id=" + kBrowserA;

  // A poller that is not scheduled for 100 ms, or a producer that falls behind and catches up in
  // a burst (sanitizers, parallel shards, a loaded host), loses frames, as the feed must; such a
  // stall is recognised from the client's own clock or the producer's late ticks, and the sine is
  // then checked piecewise. Anything else that drops a frame fails.
  std::vector<std::vector<std::int16_t>> pieces(1);
  std::optional<std::uint64_t> last;
  int discontinuities = 0;
  int stalls = 0;
  std::uint64_t dropped_before = 0;
  std::uint64_t late_ticks_before = producer.late_ticks();
  bool gap_after_previous = false;
  int first_discontinuity_poll = -1;
  std::uint64_t frames_seen = 0;
  auto previous_request = std::chrono::steady_clock::now();
  const auto until = previous_request + 800ms;
  for (int poll = 0; std::chrono::steady_clock::now() < until; ++poll) {
    const std::string target = frames_path + (last ? "&after=" + std::to_string(*last) : "");
    const auto request_start = std::chrono::steady_clock::now();
    const HttpAnswer answer = client.request("GET", target, bearer(kViewerToken));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto batch = nlohmann::json::parse(answer.body);
    // "dropped" counts for the lease's whole life: a stall shows as a rise.
    const std::uint64_t dropped = batch["dropped"];
    const bool stalled = dropped != dropped_before;
    dropped_before = dropped;
    const std::uint64_t late_ticks = producer.late_ticks();
    const bool producer_late = late_ticks != late_ticks_before;
    late_ticks_before = late_ticks;
    if (stalled) {
      EXPECT_TRUE(answered - previous_request >= 100ms || producer_late)
          << "frames lost without a stall: " << answer.body;
      const std::string reason = batch["diagnostics"]["last_loss"]["reason"];
      EXPECT_TRUE(reason == "queue_age" || reason == "queue_capacity") << answer.body;
      ++stalls;
    }
    previous_request = request_start;
    EXPECT_EQ(batch["expires_in_ms"], 3000);
    if (batch["discontinuity"] == true) {
      ++discontinuities;
      if (first_discontinuity_poll < 0) first_discontinuity_poll = poll;
    }
    // An aged queue is lost before this batch; frames over the ten-frame bound are lost after it.
    const bool gap_before = stalled || gap_after_previous;
    gap_after_previous = stalled;
    if (gap_before && !pieces.back().empty()) pieces.emplace_back();
    bool first_in_batch = true;
    for (const auto& frame : batch["frames"]) {
      const std::uint64_t sequence = frame["sequence"];
      if (last && !(gap_before && first_in_batch)) {
        EXPECT_EQ(sequence, *last + 1) << "frames follow each other";
      }
      first_in_batch = false;
      last = sequence;
      ++frames_seen;
      const auto decoded = decode_samples(frame["data"]);
      ASSERT_EQ(decoded.size(), 480u);
      pieces.back().insert(pieces.back().end(), decoded.begin(), decoded.end());
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(discontinuities, 1 + stalls);
  EXPECT_EQ(first_discontinuity_poll, 0);
  EXPECT_GE(frames_seen, 30u);
  EXPECT_EQ(producer.failures(), 0u);
  // A continuous sine keeps x[n+1] = 2 cos(w) x[n] - x[n-1] up to the rounding of its samples.
  const double twice_cos = 2 * std::cos(2 * std::numbers::pi * kToneHz / 48000.0);
  double worst = 0;
  for (const auto& samples : pieces) {
    for (std::size_t n = 1; n + 1 < samples.size(); ++n)
      worst = std::max(worst, std::abs(samples[n + 1] - (twice_cos * samples[n] - samples[n - 1])));
  }
  EXPECT_LE(worst, 3.0);
  {
    std::lock_guard lock(state->mutex);
    const ListenLease& held = *state->state.listen_feed.lease;
    // Nobody polls once the loop ends, so the queue may age out before this look: the count only
    // grows from what the last batch said, and a stall loses frames to age or to the ten-frame
    // bound, never for another reason.
    EXPECT_GE(held.dropped, dropped_before);
    if (held.dropped == 0) EXPECT_EQ(held.diagnostics.last_loss, std::nullopt);
    for (std::size_t reason = 0; reason < held.diagnostics.reason_counts.size(); ++reason) {
      if (reason == static_cast<std::size_t>(ListenLossReason::QueueAge) ||
          reason == static_cast<std::size_t>(ListenLossReason::QueueCapacity)) {
        continue;
      }
      EXPECT_EQ(held.diagnostics.reason_counts[reason], 0u) << "reason " << reason;
    }
  }

  // Another browser is refused while the lease lives; the same browser with another token too.
  const HttpAnswer other = client.request("POST", "/api/v1/listen/start", bearer(kViewerToken),
                                          start_body("src", "[2]", kBrowserB));
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(other.body, R"({"error":"another browser owns the appliance listen feed"})");
  const HttpAnswer foreign = client.request("GET", frames_path, bearer(kAdminToken));
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, R"({"error":"listen lease belongs to another authenticated browser"})");

  const std::string stop_body =
      R"({"lease_id":")" + lease + R"(","client_id":")" + kBrowserA + "\"}";
  const HttpAnswer stopped =
      client.request("POST", "/api/v1/listen/stop", bearer(kViewerToken), stop_body);
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  const HttpAnswer after_stop = client.request("GET", frames_path, bearer(kViewerToken));
  EXPECT_EQ(after_stop.status, 404u);
  EXPECT_EQ(after_stop.body, R"({"error":"listen lease is absent, replaced, or expired"})");
  EXPECT_EQ(client.request("POST", "/api/v1/listen/stop", bearer(kViewerToken), stop_body).status,
            404u);
}

TEST(ListenRoutes, StartAliasProgrammesAndRefusals) {
  status::SharedMonitorState state = listening_state();
  ListenServer server(state);
  HttpClient client(server.port);
  auto fresh = [&] {
    std::lock_guard lock(state->mutex);
    refresh_source(state->state, common::uptime_raw_now_ns());
  };
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    std::string body;
    unsigned status;
    std::string answer;  // empty: not compared
  };
  Headers foreign = bearer(kViewerToken);
  foreign.emplace_back("Origin", "http://evil.example");
  const std::vector<Case> cases{
      {"unknown source", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("nope", "[1]", kBrowserA), 400, R"({"error":"unknown source"})"},
      {"configured source without PCM", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("dark", "[1]", kBrowserA), 503, R"({"error":"cannot create a listen lease"})"},
      {"unknown programme", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("src", "[1]", kBrowserA, R"(,"programme_id":"other")"), 400,
       R"({"error":"unknown programme"})"},
      {"positions out of range", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("src", "[3]", kBrowserA), 400,
       R"({"error":"choose one or two distinct in-range channel positions"})"},
      {"not a browser UUID", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("src", "[1]", "browser"), 400,
       R"({"error":"valid browser UUID and authenticated principal required"})"},
      {"unknown member", "/api/v1/listen/start", bearer(kViewerToken),
       start_body("src", "[1]", kBrowserA, R"(,"extra":1)"), 422, ""},
      {"no token",
       "/api/v1/listen/start",
       {{"Content-Type", "application/json"}},
       start_body("src", "[1]", kBrowserA),
       401,
       R"({"error":"authentication required"})"},
      {"foreign origin", "/api/v1/listen/start", foreign, start_body("src", "[1]", kBrowserA), 403,
       R"({"error":"cross-origin request rejected"})"},
  };
  for (const Case& c : cases) {
    fresh();
    const HttpAnswer a = client.request("POST", c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.name;
    }
  }

  // The alias starts exactly as start does; programme positions are mapped and echoed.
  fresh();
  const HttpAnswer alias =
      client.request("POST", "/api/v1/listen", bearer(kAdminToken),
                     start_body("src", "[1,2]", kBrowserA, R"(,"programme_id":"pair")"));
  ASSERT_EQ(alias.status, 200u) << alias.body;
  const auto grant = nlohmann::json::parse(alias.body);
  EXPECT_TRUE(
      alias.body.starts_with(R"({"programme_id":"pair","programme_channels":[1,2],"lease_id":)"))
      << alias.body;
  EXPECT_EQ(grant["channels"], nlohmann::json::array({2, 1}));
  EXPECT_EQ(grant["generation"], 1);
  const std::string lease = grant["lease_id"];

  // Frames: the query needs client_id, ignores other keys, refuses a repeated key.
  const std::string path = "/api/v1/listen/" + lease + "/frames";
  EXPECT_EQ(client.request("GET", path, bearer(kAdminToken)).status, 400u);
  EXPECT_EQ(
      client.request("GET", path + "?client_id=" + kBrowserA + "&x=1", bearer(kAdminToken)).status,
      200u);
  EXPECT_EQ(client
                .request("GET", path + "?client_id=" + kBrowserA + "&client_id=" + kBrowserA,
                         bearer(kAdminToken))
                .status,
            400u);
  EXPECT_EQ(
      client.request("GET", path + "?client_id=" + kBrowserA + "&after=x", bearer(kAdminToken))
          .status,
      400u);
  EXPECT_EQ(
      client
          .request("GET",
                   "/api/v1/listen/" + std::string(32, 'f') + "/frames?client_id=" + kBrowserA,
                   bearer(kAdminToken))
          .status,
      404u);
}

TEST(ListenRoutes, SourceCheckFlagResolvesThroughTheAudioMonitor) {
  status::SharedMonitorState state = listening_state();
  {
    std::lock_guard lock(state->mutex);
    state->state.listen_source_check = true;
    state->state.configured_sources[1].enabled = false;  // "dark": not listenable
  }
  ListenServer server(state);
  HttpClient client(server.port);
  auto start = [&](const std::string& source) {
    {
      std::lock_guard lock(state->mutex);
      refresh_source(state->state, common::uptime_raw_now_ns());
    }
    return client.request("POST", "/api/v1/listen/start", bearer(kViewerToken),
                          start_body(source, "[1]", kBrowserA));
  };
  EXPECT_EQ(start("nope").status, 400u);
  EXPECT_EQ(start("dark").status, 503u);
  const HttpAnswer started = start("src");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string lease = nlohmann::json::parse(started.body)["lease_id"];
  const std::string path = "/api/v1/listen/" + lease + "/frames?client_id=" + kBrowserA;

  // The local definition no longer evaluates: the lease records the invalidation and goes on.
  {
    std::lock_guard lock(state->mutex);
    state->state.model.native_sources.at("src").telemetry_ns.reset();
  }
  EXPECT_EQ(client.request("GET", path, bearer(kViewerToken)).status, 200u);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->state.listen_feed.lease->diagnostics
                  .reason_counts[static_cast<std::size_t>(ListenLossReason::SourceInvalidated)],
              1u);
    // The audio monitor no longer lets the source be listened to: the lease is removed.
    state->state.configured_sources[0].enabled = false;
  }
  const HttpAnswer gone = client.request("GET", path, bearer(kViewerToken));
  EXPECT_EQ(gone.status, 404u);
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->state.listen_feed.lease);
}

}  // namespace
}  // namespace listening
