// The LinuxPTP management client: the GET message's bytes, answers read into a sample (pmc's
// identity texts, port states, unreadable values as field issues, missing answers), and a round
// against a scripted daemon on a Unix datagram socket, and against none.
#include "ptp/management.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace ptp {
namespace {

void put(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    v[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

const std::array<std::uint8_t, 8> kGm{0xa2, 0xcc, 0x91, 0xff, 0xfe, 0xa1, 0x14, 0xd4};
const std::array<std::uint8_t, 8> kLocal{0x0e, 0x11, 0xf2, 0xff, 0xfe, 0x33, 0x44, 0xaa};

ManagementAnswer answer(std::uint16_t id, std::vector<std::uint8_t> data) {
  ManagementAnswer a;
  a.id = id;
  a.data = std::move(data);
  return a;
}

std::vector<std::uint8_t> port_data_set(std::uint8_t state, std::uint8_t mechanism) {
  std::vector<std::uint8_t> d(26, 0);
  std::copy(kLocal.begin(), kLocal.end(), d.begin());
  put(d, 8, 1, 2);
  d[10] = state;
  d[11] = 0;
  d[20] = 1;     // logAnnounceInterval
  d[21] = 3;     // announceReceiptTimeout
  d[22] = 0xfd;  // logSyncInterval -3
  d[23] = mechanism;
  d[24] = 0;
  d[25] = 2;
  return d;
}

std::vector<ManagementAnswer> full_round() {
  std::vector<ManagementAnswer> answers;
  std::vector<std::uint8_t> ts(50, 0);
  put(ts, 0, static_cast<std::uint64_t>(-250), 8);
  put(ts, 8, 1'700'000'000'123'456'789ull, 8);
  put(ts, 38, 1, 4);
  std::copy(kGm.begin(), kGm.end(), ts.begin() + 42);
  answers.push_back(answer(kMgmtTimeStatusNp, ts));
  std::vector<std::uint8_t> parent(32, 0);
  parent[19] = 248;
  parent[20] = 0xfe;
  put(parent, 21, 0xffff, 2);
  std::copy(kGm.begin(), kGm.end(), parent.begin() + 24);
  answers.push_back(answer(kMgmtParentDataSet, parent));
  std::vector<std::uint8_t> current(18, 0);
  put(current, 10, 1500ull << 16, 8);
  answers.push_back(answer(kMgmtCurrentDataSet, current));
  std::vector<std::uint8_t> defaults(20, 0);
  std::copy(kLocal.begin(), kLocal.end(), defaults.begin() + 10);
  answers.push_back(answer(kMgmtDefaultDataSet, defaults));
  answers.push_back(answer(kMgmtTimePropertiesDataSet, {0, 37, 0x0c, 0xa0}));
  answers.push_back(answer(kMgmtPortDataSet, port_data_set(8, 1)));
  std::vector<std::uint8_t> props(13 + 5, 0);
  std::copy(kLocal.begin(), kLocal.end(), props.begin());
  put(props, 8, 1, 2);
  props[10] = 8;
  props[11] = 0;
  props[12] = 5;
  std::memcpy(props.data() + 13, "veth1", 5);
  answers.push_back(answer(kMgmtPortPropertiesNp, props));
  return answers;
}

TEST(PtpManagement, GetMessageBytes) {
  const auto m = encode_management_get(kMgmtParentDataSet, 0x0102, 3, 1);
  ASSERT_EQ(m.size(), 54u);
  EXPECT_EQ(m[0], 0x1d);  // transportSpecific 1, management
  EXPECT_EQ(m[1], 0x02);
  EXPECT_EQ(m[2], 0);
  EXPECT_EQ(m[3], 54);
  EXPECT_EQ(m[4], 3);
  EXPECT_EQ(m[30], 0x01);
  EXPECT_EQ(m[31], 0x02);
  EXPECT_EQ(m[32], 0x04);
  for (std::size_t i = 34; i < 44; ++i) EXPECT_EQ(m[i], 0xff) << i;
  EXPECT_EQ(m[46], 0);  // GET
  const std::vector<std::uint8_t> tlv(m.begin() + 48, m.end());
  EXPECT_EQ(tlv, (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x02, 0x20, 0x02}));
}

TEST(PtpManagement, AnswersBecomeASample) {
  const auto sample = sample_from_answers(full_round());
  EXPECT_EQ(sample.offset_ns, -250.0);
  EXPECT_EQ(sample.ingress_time_ns, "1700000000123456789");
  EXPECT_EQ(sample.gm_present, true);
  EXPECT_EQ(sample.grandmaster_identity, "a2cc91.fffe.a114d4");
  EXPECT_EQ(sample.local_clock_identity, "0e11f2.fffe.3344aa");
  EXPECT_EQ(sample.mean_path_delay_ns, 1500.0);
  EXPECT_EQ(sample.clock_quality.clock_class, 248);
  EXPECT_EQ(sample.clock_quality.clock_accuracy, "0xfe");
  EXPECT_EQ(sample.time_properties.current_utc_offset, 37);
  EXPECT_EQ(sample.time_properties.ptp_timescale, true);
  EXPECT_EQ(sample.time_properties.current_utc_offset_valid, true);
  EXPECT_EQ(sample.time_properties.leap61, false);
  EXPECT_EQ(sample.time_properties.time_source, 0xa0);
  EXPECT_EQ(sample.domain, 0);
  ASSERT_EQ(sample.ports.size(), 1u);
  const model::PtpPort& p = sample.ports[0];
  EXPECT_EQ(p.identity, "0e11f2.fffe.3344aa-1");
  EXPECT_EQ(p.state, "UNCALIBRATED");
  EXPECT_EQ(p.timestamping, "software");
  EXPECT_EQ(p.interface, "veth1");
  EXPECT_EQ(p.log_sync_interval, -3);
  EXPECT_EQ(p.delay_mechanism, 1);
  EXPECT_EQ(p.version_number, 2);
  EXPECT_TRUE(sample.field_issues.empty());
}

TEST(PtpManagement, UnreadableAndMissingValuesAreFieldIssues) {
  auto answers = full_round();
  answers[5] = answer(kMgmtPortDataSet, port_data_set(42, 0xfe));
  answers[2].data.resize(10);          // CURRENT_DATA_SET too short
  answers.erase(answers.begin() + 6);  // no PORT_PROPERTIES_NP
  answers[0].error_status = true;      // TIME_STATUS_NP refused
  const auto sample = sample_from_answers(answers);
  std::vector<std::string> fields;
  for (const auto& issue : sample.field_issues) fields.push_back(issue.field);
  EXPECT_EQ(fields, (std::vector<std::string>{"TIME_STATUS_NP", "CURRENT_DATA_SET", "state",
                                              "delay_mechanism", "PORT_PROPERTIES_NP"}));
  EXPECT_EQ(sample.field_issues[2].port, "0e11f2.fffe.3344aa-1");
  EXPECT_FALSE(sample.offset_ns.has_value());
  EXPECT_FALSE(sample.ports[0].state.has_value());
  EXPECT_FALSE(sample.ports[0].delay_mechanism.has_value());
}

TEST(PtpManagement, RoundAgainstAScriptedDaemon) {
  test_support::TempDir dir;
  const std::string daemon_path = dir.path() + "/ptp4l";
  common::UniqueFd daemon(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, daemon_path.c_str());
  ASSERT_EQ(::bind(daemon.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::thread responder([&] {
    const auto answers = full_round();
    for (int i = 0; i < 7; ++i) {
      std::array<std::uint8_t, 256> request{};
      sockaddr_un from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(daemon.get(), request.data(), request.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 54) return;
      const std::uint16_t id = static_cast<std::uint16_t>((request[52] << 8) | request[53]);
      for (const ManagementAnswer& a : answers) {
        if (a.id != id) continue;
        std::vector<std::uint8_t> reply(request.begin(), request.begin() + 48);
        reply[0] = 0x0d;
        reply[46] = 2;  // RESPONSE
        std::copy(kLocal.begin(), kLocal.end(), reply.begin() + 20);
        reply.resize(52 + 2 + a.data.size());
        put(reply, 48, 1, 2);
        put(reply, 50, 2 + a.data.size(), 2);
        put(reply, 52, id, 2);
        std::copy(a.data.begin(), a.data.end(), reply.begin() + 54);
        put(reply, 2, reply.size(), 2);
        ::sendto(daemon.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
      }
    }
  });
  ManagementRequest request;
  request.endpoint = daemon_path;
  request.runtime_dir = dir.path();
  request.timeout_ms = 2000;
  const model::PtpReading reading = sample_linuxptp(request);
  responder.join();
  ASSERT_TRUE(reading.has_value()) << reading.error();
  EXPECT_EQ(reading->grandmaster_identity, "a2cc91.fffe.a114d4");
  EXPECT_EQ(reading->ports.size(), 1u);
  EXPECT_TRUE(reading->field_issues.empty());
  // The client's socket file is gone after the round.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("ptp-mgmt.")) << entry.path();

  request.endpoint = dir.path() + "/absent";
  const model::PtpReading none = sample_linuxptp(request);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with(kManagementUnavailablePrefix)) << none.error();

  // A bound socket that never answers: the round times out.
  common::UniqueFd mute(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::strcpy(address.sun_path, (dir.path() + "/mute").c_str());
  ASSERT_EQ(::bind(mute.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  request.endpoint = dir.path() + "/mute";
  request.timeout_ms = 100;
  EXPECT_EQ(sample_linuxptp(request).error(), kManagementNoAnswer);
}

}  // namespace
}  // namespace ptp
