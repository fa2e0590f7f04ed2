// A sample is accepted only when the interface index reads the same non-zero value before and
// after the carrier and flags, so a link replaced between the reads never mixes two interfaces.
#include "server/interface_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "media_link/observations.hpp"

namespace server {

namespace {

// An attribute of this many bytes or more is not one the kernel writes for these files.
constexpr std::size_t kAttributeReadLimit = 64;
constexpr auto kObserverSlice = std::chrono::milliseconds(100);
constexpr int kObserverSlicesPerPass = 10;

std::optional<std::uint32_t> parse_ifindex(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_carrier(const std::optional<std::string>& text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

std::optional<bool> parse_up_flag(const std::optional<std::string>& text) {
  if (!text || !text->starts_with("0x") || text->size() == 2) return std::nullopt;
  std::uint32_t flags = 0;
  const char* begin = text->data() + 2;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(begin, end, flags, 16);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return (flags & 1u) != 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> read_interface_attribute(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, kAttributeReadLimit> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled >= kAttributeReadLimit) return std::nullopt;
  std::string_view text(buffer.data(), filled);
  if (!common::is_utf8(text)) return std::nullopt;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<store::Observation> observe_interfaces(std::span<const config::SourceConfig> sources,
                                                   std::uint64_t uptime_ns,
                                                   const server::ClockIdentity& clock,
                                                   const std::string& net_directory) {
  std::set<std::string> names;
  for (const config::SourceConfig& source : sources) {
    if (!source.enabled) continue;
    names.insert(source.media_interface);
    if (source.leg_b) names.insert(source.leg_b->media_interface);
  }
  std::vector<store::Observation> observations;
  observations.reserve(names.size());
  for (const std::string& name : names) {
    store::Observation o;
    o.interface_id = name;
    o.observed_monotonic_ns = uptime_ns;
    o.clock = clock;
    o.reason = std::string(kInterfaceObservationUnavailable);
    // The name check comes first: a name with "/" or ".." never reaches the file system.
    if (store::is_valid_interface_name(name)) {
      const std::string dir = net_directory + "/" + name + "/";
      const auto first = parse_ifindex(read_interface_attribute(dir + "ifindex"));
      const auto carrier = parse_carrier(read_interface_attribute(dir + "carrier"));
      const auto up = parse_up_flag(read_interface_attribute(dir + "flags"));
      const auto second = parse_ifindex(read_interface_attribute(dir + "ifindex"));
      if (first && *first != 0 && second == first) {
        o.ifindex = first;
        o.carrier_up = carrier;
        o.administrative_up = up;
        if (carrier) o.reason = std::string(kKernelCarrierSample);
      }
    }
    observations.push_back(std::move(o));
  }
  return observations;
}

void run_interface_status(status::SharedMonitorState monitor, common::SharedStopFlag stop) {
  const server::ClockIdentity clock = server::process_clock_identity();
  while (!stop->is_set()) {
    std::shared_ptr<config::ConfigOwner> owner;
    {
      std::lock_guard lock(monitor->mutex);
      owner = monitor->state.config_owner;
    }
    config::AppliedConfigRef applied = owner ? config::current_applied_config(*owner) : nullptr;
    if (applied) {
      const auto observations =
          observe_interfaces(applied->config.sources, common::uptime_raw_now_ns(), clock);
      nlohmann::json links = media_link::observations_json(observations);
      if (!links.is_array()) links = nlohmann::json::array();
      std::lock_guard lock(monitor->mutex);
      monitor->state.media_links = std::move(links);
    }
    for (int slice = 0; slice < kObserverSlicesPerPass && !stop->is_set(); ++slice)
      std::this_thread::sleep_for(kObserverSlice);
  }
}

}  // namespace server
