// LinuxPTP management over its Unix datagram socket. The requests carry empty management TLVs
// (the daemon answers a GET with the whole data set); ports answer port data sets one by one, so
// the round keeps reading until every id has an answer and the socket then stays quiet briefly,
// or until timeout_ms. Values the daemon reports outside their ranges are shown as field issues.
#include "ptp/management.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "common/unique_fd.hpp"

namespace ptp {
namespace {

constexpr std::uint8_t kManagementMessageType = 0x0D;
constexpr std::uint8_t kActionGet = 0;
constexpr std::uint8_t kActionResponse = 2;
constexpr std::uint16_t kTlvManagement = 0x0001;
constexpr std::uint16_t kTlvManagementErrorStatus = 0x0002;
constexpr std::size_t kMgmtHeaderBytes = 34;
constexpr std::size_t kMgmtBodyBytes = 48;  // header, target port, hops, action, reserved
constexpr std::size_t kMgmtReceiveBytes = 1500;
constexpr auto kQuietAfterAll = std::chrono::milliseconds(30);

constexpr std::array<std::uint16_t, 7> kRoundIds{
    kMgmtTimeStatusNp,          kMgmtParentDataSet, kMgmtCurrentDataSet,  kMgmtDefaultDataSet,
    kMgmtTimePropertiesDataSet, kMgmtPortDataSet,   kMgmtPortPropertiesNp};

std::atomic<std::uint32_t> g_client_serial{0};

std::uint16_t rd16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t rd32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::int64_t rd64s(const std::uint8_t* p) {
  const std::uint64_t v = (std::uint64_t{rd32(p)} << 32) | rd32(p + 4);
  return static_cast<std::int64_t>(v);
}

std::string_view id_name(std::uint16_t id) {
  switch (id) {
    case kMgmtDefaultDataSet:
      return "DEFAULT_DATA_SET";
    case kMgmtCurrentDataSet:
      return "CURRENT_DATA_SET";
    case kMgmtParentDataSet:
      return "PARENT_DATA_SET";
    case kMgmtTimePropertiesDataSet:
      return "TIME_PROPERTIES_DATA_SET";
    case kMgmtPortDataSet:
      return "PORT_DATA_SET";
    case kMgmtTimeStatusNp:
      return "TIME_STATUS_NP";
    case kMgmtPortPropertiesNp:
      return "PORT_PROPERTIES_NP";
    default:
      return "UNKNOWN";
  }
}

// The minimum data bytes of each answer.
std::size_t data_size(std::uint16_t id) {
  switch (id) {
    case kMgmtDefaultDataSet:
      return 20;
    case kMgmtCurrentDataSet:
      return 18;
    case kMgmtParentDataSet:
      return 32;
    case kMgmtTimePropertiesDataSet:
      return 4;
    case kMgmtPortDataSet:
      return 26;
    case kMgmtTimeStatusNp:
      return 50;
    case kMgmtPortPropertiesNp:
      return 13;
    default:
      return 0;
  }
}

std::string port_identity_text(const std::uint8_t* p) {
  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), p, 8);
  return clock_identity_text(id) + "-" + std::to_string(rd16(p + 8));
}

std::optional<std::string> port_state_word(std::uint8_t state) {
  static constexpr std::array<std::string_view, 10> kWords{
      "",           "INITIALIZING", "FAULTY",  "DISABLED",     "LISTENING",
      "PRE_MASTER", "MASTER",       "PASSIVE", "UNCALIBRATED", "SLAVE"};
  if (state == 0 || state >= kWords.size()) return std::nullopt;
  return std::string(kWords[state]);
}

std::optional<std::string> timestamping_word(std::uint8_t ts) {
  static constexpr std::array<std::string_view, 5> kWords{"software", "hardware", "legacy hardware",
                                                          "one-step", "p2p-one-step"};
  if (ts >= kWords.size()) return std::nullopt;
  return std::string(kWords[ts]);
}

std::string hex_byte(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0x0f];
}

model::PtpPort& port_entry(std::vector<model::PtpPort>& ports, const std::string& identity) {
  for (model::PtpPort& p : ports)
    if (p.identity == identity) return p;
  if (ports.size() >= 256) return ports.back();
  ports.push_back({});
  ports.back().identity = identity;
  return ports.back();
}

void issue(model::PtpManagementSample& s, std::string field, std::optional<std::string> port,
           std::string reason) {
  if (s.field_issues.size() >= 1024) return;
  s.field_issues.push_back({std::move(field), std::move(port), std::move(reason)});
}

void read_answer(model::PtpManagementSample& s, const ManagementAnswer& a) {
  const std::uint8_t* d = a.data.data();
  switch (a.id) {
    case kMgmtTimeStatusNp:
      s.offset_ns = static_cast<double>(rd64s(d));
      s.ingress_time_ns = std::to_string(rd64s(d + 8));
      s.gm_present = rd32(d + 38) != 0;
      break;
    case kMgmtParentDataSet: {
      std::array<std::uint8_t, 8> gm{};
      std::memcpy(gm.data(), d + 24, 8);
      s.grandmaster_identity = clock_identity_text(gm);
      s.clock_quality.clock_class = d[19];
      s.clock_quality.clock_accuracy = hex_byte(d[20]);
      s.clock_quality.offset_scaled_log_variance = rd16(d + 21);
      break;
    }
    case kMgmtCurrentDataSet:
      s.mean_path_delay_ns = static_cast<double>(rd64s(d + 10)) / 65536.0;
      break;
    case kMgmtDefaultDataSet: {
      std::array<std::uint8_t, 8> id{};
      std::memcpy(id.data(), d + 10, 8);
      s.local_clock_identity = clock_identity_text(id);
      break;
    }
    case kMgmtTimePropertiesDataSet: {
      const std::uint8_t flags = d[2];
      s.time_properties.current_utc_offset = static_cast<std::int16_t>(rd16(d));
      s.time_properties.leap61 = (flags & 0x01) != 0;
      s.time_properties.leap59 = (flags & 0x02) != 0;
      s.time_properties.current_utc_offset_valid = (flags & 0x04) != 0;
      s.time_properties.ptp_timescale = (flags & 0x08) != 0;
      s.time_properties.time_traceable = (flags & 0x10) != 0;
      s.time_properties.frequency_traceable = (flags & 0x20) != 0;
      s.time_properties.time_source = d[3];
      break;
    }
    case kMgmtPortDataSet: {
      const std::string identity = port_identity_text(d);
      model::PtpPort& p = port_entry(s.ports, identity);
      if (auto word = port_state_word(d[10]))
        p.state = std::move(word);
      else
        issue(s, "state", identity, "unknown port state " + std::to_string(d[10]));
      p.log_min_delay_req_interval = static_cast<std::int8_t>(d[11]);
      p.log_announce_interval = static_cast<std::int8_t>(d[20]);
      p.announce_receipt_timeout = d[21];
      p.log_sync_interval = static_cast<std::int8_t>(d[22]);
      if (d[23] == 1 || d[23] == 2)
        p.delay_mechanism = d[23];
      else
        issue(s, "delay_mechanism", identity,
              "delay mechanism " + std::to_string(d[23]) + " is neither E2E nor P2P");
      p.log_min_pdelay_req_interval = static_cast<std::int8_t>(d[24]);
      p.version_number = d[25] & 0x0f;
      break;
    }
    case kMgmtPortPropertiesNp: {
      const std::string identity = port_identity_text(d);
      model::PtpPort& p = port_entry(s.ports, identity);
      if (!p.state) {
        if (auto word = port_state_word(d[10])) p.state = std::move(word);
      }
      if (auto word = timestamping_word(d[11]))
        p.timestamping = std::move(word);
      else
        issue(s, "timestamping", identity, "unknown time stamping " + std::to_string(d[11]));
      const std::size_t length = d[12];
      if (13 + length <= a.data.size())
        p.interface = std::string(reinterpret_cast<const char*>(d + 13), length);
      else
        issue(s, "interface", identity, "interface name runs past the answer");
      break;
    }
    default:
      break;
  }
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::string clock_identity_text(std::span<const std::uint8_t, 8> id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(18);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 3 || i == 5) text.push_back('.');
    text.push_back(kDigits[id[i] >> 4]);
    text.push_back(kDigits[id[i] & 0x0f]);
  }
  return text;
}

std::vector<std::uint8_t> encode_management_get(std::uint16_t id, std::uint16_t sequence,
                                                std::uint8_t domain,
                                                std::uint8_t transport_specific) {
  std::vector<std::uint8_t> m(kMgmtBodyBytes + 6, 0);
  m[0] = static_cast<std::uint8_t>((transport_specific << 4) | kManagementMessageType);
  m[1] = 0x02;
  m[2] = static_cast<std::uint8_t>(m.size() >> 8);
  m[3] = static_cast<std::uint8_t>(m.size());
  m[4] = domain;
  // sourcePortIdentity: clock identity 0 and this process's number as the port.
  const std::uint16_t port = static_cast<std::uint16_t>(::getpid());
  m[28] = static_cast<std::uint8_t>(port >> 8);
  m[29] = static_cast<std::uint8_t>(port);
  m[30] = static_cast<std::uint8_t>(sequence >> 8);
  m[31] = static_cast<std::uint8_t>(sequence);
  m[32] = 0x04;                                       // controlField: management
  m[33] = 0x7f;                                       // logMessageInterval
  for (std::size_t i = 34; i < 44; ++i) m[i] = 0xff;  // every port of every clock
  m[44] = 0;                                          // startingBoundaryHops
  m[45] = 0;                                          // boundaryHops
  m[46] = kActionGet;
  m[48] = static_cast<std::uint8_t>(kTlvManagement >> 8);
  m[49] = static_cast<std::uint8_t>(kTlvManagement);
  m[50] = 0;
  m[51] = 2;  // lengthField: the management id alone
  m[52] = static_cast<std::uint8_t>(id >> 8);
  m[53] = static_cast<std::uint8_t>(id);
  return m;
}

std::optional<ManagementAnswer> decode_management_answer(std::span<const std::uint8_t> b) {
  if (b.size() < kMgmtBodyBytes + 4) return std::nullopt;
  if ((b[0] & 0x0f) != kManagementMessageType || (b[1] & 0x0f) != 2) return std::nullopt;
  const std::size_t length = rd16(&b[2]);
  if (length > b.size() || length < kMgmtBodyBytes + 4) return std::nullopt;
  if ((b[46] & 0x0f) != kActionResponse) return std::nullopt;
  ManagementAnswer a;
  a.domain = b[4];
  a.port = port_identity_text(&b[20]);
  const std::uint16_t tlv = rd16(&b[48]);
  const std::size_t tlv_length = rd16(&b[50]);
  if (kMgmtBodyBytes + 4 + tlv_length > length) return std::nullopt;
  const std::uint8_t* value = &b[52];
  if (tlv == kTlvManagement) {
    if (tlv_length < 2) return std::nullopt;
    a.id = rd16(value);
    a.data.assign(value + 2, value + tlv_length);
  } else if (tlv == kTlvManagementErrorStatus) {
    if (tlv_length < 4) return std::nullopt;
    a.id = rd16(value + 2);
    a.error_status = true;
  } else {
    return std::nullopt;
  }
  return a;
}

model::PtpManagementSample sample_from_answers(std::span<const ManagementAnswer> answers) {
  model::PtpManagementSample s;
  std::set<std::uint16_t> answered;
  for (const ManagementAnswer& a : answers) {
    if (!s.domain) s.domain = a.domain;
    answered.insert(a.id);
    if (a.error_status) {
      issue(s, std::string(id_name(a.id)), std::nullopt, "management error status");
      continue;
    }
    if (a.data.size() < data_size(a.id)) {
      issue(s, std::string(id_name(a.id)), std::nullopt,
            "answer of " + std::to_string(a.data.size()) + " bytes is too short");
      continue;
    }
    read_answer(s, a);
  }
  for (std::uint16_t id : kRoundIds)
    if (!answered.contains(id)) issue(s, std::string(id_name(id)), std::nullopt, "no answer");
  return s;
}

model::PtpReading sample_linuxptp(const ManagementRequest& request) {
  const auto failure = [](std::string text) {
    return model::PtpReading(std::unexpect, std::move(text));
  };
  if (request.runtime_dir.empty() || request.endpoint.empty())
    return failure(std::string(kManagementUnavailablePrefix) + "no socket path");
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure(std::string(kManagementUnavailablePrefix) + errno_text(errno));

  // A socket file of our own: an abstract name would not reach a daemon in another network
  // namespace.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  const std::string local_path = request.runtime_dir + "/ptp-mgmt." + std::to_string(::getpid()) +
                                 "." + std::to_string(g_client_serial.fetch_add(1));
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  if (local_path.size() >= sizeof local.sun_path || request.endpoint.size() >= sizeof peer.sun_path)
    return failure(std::string(kManagementUnavailablePrefix) + "socket path too long");
  std::memcpy(local.sun_path, local_path.c_str(), local_path.size() + 1);
  std::memcpy(peer.sun_path, request.endpoint.c_str(), request.endpoint.size() + 1);
  (void)::unlink(local_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return failure(std::string(kManagementUnavailablePrefix) + errno_text(errno));
  struct Unlinker {
    std::string path;
    ~Unlinker() { (void)::unlink(path.c_str()); }
  } unlinker{local_path};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    return failure(std::string(kManagementUnavailablePrefix) + request.endpoint + ": " +
                   errno_text(errno));

  const std::uint16_t base = static_cast<std::uint16_t>(g_client_serial.fetch_add(8) * 8);
  std::map<std::uint16_t, std::uint16_t> asked;  // sequence -> id
  for (std::size_t i = 0; i < kRoundIds.size(); ++i) {
    const std::uint16_t sequence = static_cast<std::uint16_t>(base + i);
    const auto message =
        encode_management_get(kRoundIds[i], sequence, request.domain, request.transport_specific);
    if (::send(fd.get(), message.data(), message.size(), 0) < 0)
      return failure(std::string(kManagementUnavailablePrefix) + request.endpoint + ": " +
                     errno_text(errno));
    asked.emplace(sequence, kRoundIds[i]);
  }

  std::vector<ManagementAnswer> answers;
  std::set<std::uint16_t> answered;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms);
  std::array<std::uint8_t, kMgmtReceiveBytes> buffer{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (answered.size() == kRoundIds.size()) wait = std::min(wait, kQuietAfterAll);
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (answered.size() == kRoundIds.size()) break;
      continue;
    }
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    if (datagram.size() < 32) continue;
    const std::uint16_t sequence = rd16(&datagram[30]);
    auto asked_id = asked.find(sequence);
    if (asked_id == asked.end()) continue;
    auto answer = decode_management_answer(datagram);
    if (!answer || answer->id != asked_id->second) continue;
    answered.insert(answer->id);
    if (answers.size() < 512) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return failure(std::string(kManagementNoAnswer));
  return sample_from_answers(answers);
}

}  // namespace ptp
