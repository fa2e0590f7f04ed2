// Four socket owner threads capturing real RTP over loopback in a network namespace of the test's
// own: sources placed on their owners by identity, readiness, the activation with each source's
// grant, GO, datagrams from the test and from GStreamer counted exactly per source, then stop,
// every source retired and no descriptor left open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtc/authority.hpp"
#include "rtc/local_owner_set.hpp"
#include "support/model_fixtures.hpp"
#include "support/native_engine.hpp"
#include "support/ptp_service.hpp"
#include "support/run_in_child.hpp"

namespace {

using namespace std::chrono_literals;

#define OWNER_CHECK(cond, text) \
  do {                          \
    if (!(cond)) return text;   \
  } while (0)


// An authority that lets the source capture for the whole test.
std::shared_ptr<const rtc::AuthorityRecord> open_authority(const rtc::OwnerSourceState& s) {
  auto a = std::make_shared<rtc::AuthorityRecord>();
  a->source_id = s.owner->source_id;
  a->instance_key = s.owner->instance_token;
  a->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
  a->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
  a->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  a->expected_epoch_a = a->expected_epoch_b = 1;
  rtc::rewrite_authority_window(*a, {1, 1, UINT64_MAX, UINT64_MAX, 3});
  return a;
}

rtc::SourceLaunchRecord launch_record(const std::string& id, std::uint16_t port,
                                      std::uint32_t ssrc) {
  rtc::SourceLaunchRecord r;
  r.source = test_support::native_source(id, 2);
  r.source.address = config::Ipv4Address{{127, 0, 0, 1}};
  r.source.port = port;
  r.source.media_interface = "lo";
  r.source.ssrc = ssrc;
  r.source_nonce.fill(0x42);
  r.source_binding = 9;
  r.registration_sequence = 1;
  return r;
}

void send_rtp(int fd, std::uint16_t port, std::uint32_t ssrc, std::uint16_t sequence) {
  const auto bytes = test_support::rtp_packet(sequence, sequence * 48u, ssrc, 96,
                                              std::vector<std::uint8_t>(2 * 48 * 2, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string capture_with_four_owners() {
  if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
    return e;
  const int fds_before = test_support::open_descriptor_count();
  const bool gstreamer = std::system("gst-inspect-1.0 rtpL16pay >/dev/null 2>&1") == 0;
  {
    auto runtime = *rtc::RuntimeTopology::make(4, 1);
    std::vector<rtc::OwnerDescriptor> pools(4);
    for (auto& d : pools) {
      d.packet_slots = 64;
      d.datagram_bytes = 1500;
      d.pool_bytes = *rtc::packet_pool_bytes(64, 1500);
      d.publication_depth = 4;
    }
    // Eight sources, each on the owner its identity names.
    struct Placed {
      std::string id;
      std::uint16_t port;
      std::uint32_t ssrc;
      std::uint64_t owner;
    };
    std::vector<Placed> sources;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "owner-src-" + std::to_string(i);
      const auto placed = rtc::place_source(4, 1, id);
      OWNER_CHECK(placed, "placement");
      const auto port = static_cast<std::uint16_t>(7000 + 2 * i);
      const std::uint32_t ssrc = 0x1000 + static_cast<std::uint32_t>(i);
      sources.push_back({id, port, ssrc, placed->owner});
      pools[placed->owner].sources.push_back(launch_record(id, port, ssrc));
    }
    rtc::OwnerLoopHooks hooks;
    hooks.authority = open_authority;
    hooks.getenv = [](const char*) -> const char* { return nullptr; };
    const rtc::OwnerSpawnBounds bounds{1, 4, 4, 64, 4'194'304, 0, 1'000'000};
    auto spawn = rtc::spawn_io_owners(std::move(pools), bounds, runtime, hooks);
    OWNER_CHECK(spawn, "spawn: " + spawn.error());
    rtc::OwnerSet& set = spawn->set;
    std::vector<std::shared_ptr<rtc::ActivationGrantList>> grants;
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<rtc::OwnerReadinessReport> r;
      for (int k = 0; k < 4000 && !r; ++k) {
        auto p = set.owners[i].readiness.try_pop();
        if (p.kind == rtc::SpscPopKind::Item) r = std::move(p.item);
        if (!r) std::this_thread::sleep_for(500us);
      }
      OWNER_CHECK(r, "no readiness from owner " + std::to_string(i));
      OWNER_CHECK(!r->startup_failure, "startup failure: " + r->startup_failure.value_or(""));
      auto g = std::make_shared<rtc::ActivationGrantList>();
      for (const rtc::ReadinessEntry& e : r->entries)
        g->grants.push_back({e.source_id, e.instance_token, 1});
      grants.push_back(std::move(g));
    }
    set.activation_armed = true;
    OWNER_CHECK(rtc::activate_owners(set, runtime, 4, std::move(grants)).submitted, "activation");
    for (int k = 0; k < 4000 && runtime->state() != rtc::RunState::Running; ++k) {
      for (std::size_t i = 0; i < 4; ++i) (void)rtc::pop_owner_reply(set, i);
      std::this_thread::sleep_for(500us);
    }
    OWNER_CHECK(runtime->state() == rtc::RunState::Running, "no GO");

    // Our own sender: sources 0 to 6 get 10 + i datagrams; source 7 is GStreamer's.
    common::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::map<std::string, std::uint64_t> expected;
    for (int i = 0; i < 7; ++i) {
      for (int s = 0; s < 10 + i; ++s)
        send_rtp(sender.get(), sources[i].port, sources[i].ssrc, static_cast<std::uint16_t>(s + 1));
      expected[sources[i].id] = 10 + i;
    }
    if (gstreamer) {
      const std::string pipeline =
          "gst-launch-1.0 -q audiotestsrc num-buffers=25 samplesperbuffer=48 ! "
          "audio/x-raw,format=S16BE,rate=48000,channels=2,layout=interleaved ! "
          "rtpL16pay pt=96 ssrc=" +
          std::to_string(sources[7].ssrc) +
          " min-ptime=1000000 max-ptime=1000000 ! udpsink host=127.0.0.1 port=" +
          std::to_string(sources[7].port) + " >/dev/null 2>&1";
      OWNER_CHECK(std::system(pipeline.c_str()) == 0, "gst-launch failed");
      expected[sources[7].id] = 25;
    }
    std::this_thread::sleep_for(100ms);
    rtc::stop_owners(set);
    std::map<std::string, std::uint64_t> counted;
    for (std::size_t i = 0; i < 4; ++i) {
      auto report = set.owners[i].exit.get();
      OWNER_CHECK(report.stage == 0, "owner " + std::to_string(i) + " stage " +
                                         std::to_string(report.stage) + ": " +
                                         report.failure.value_or(""));
      OWNER_CHECK(report.retirement && *report.retirement, "retirement");
      for (const rtc::RetiredOwnerSource& r : (*report.retirement)->retired_sources)
        counted[r.source_id] = r.counters.datagrams;
      set.owners[i].thread.join();
    }
    OWNER_CHECK(counted.size() == 8, "retired sources " + std::to_string(counted.size()));
    for (const auto& [id, n] : expected)
      OWNER_CHECK(counted[id] == n,
                  id + ": " + std::to_string(counted[id]) + " of " + std::to_string(n));
  }
  OWNER_CHECK(test_support::open_descriptor_count() == fds_before, "a descriptor stayed open");
  return "";
}

TEST(OwnerCapture, FourOwnersCountEveryDatagram) {
  EXPECT_CHILD_OK(test_support::run_in_child(capture_with_four_owners));
}

}  // namespace
