// PTP interface choice and the PTP socket service unit. The choice file is written whole through
// a temporary name and one rename, so a failed write leaves the previous choice in place.
#include "desktop/ptp.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/durable_sync.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace desktop {

namespace {

constexpr std::size_t kPtpInterfaceMaxBytes = 15;
constexpr std::string_view kPtpTemporaryFile = ".ptp-interface.json.tmp";
constexpr std::array<std::string_view, 4> kUnitDirectories = {
    "/etc/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
    "/lib/systemd/system"};

bool ptp_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

bool valid_ptp_interface_name(std::string_view name) {
  return !name.empty() && name.size() <= kPtpInterfaceMaxBytes &&
         std::all_of(name.begin(), name.end(), ptp_name_byte);
}

std::optional<std::string> read_ptp_interface(const std::string& data_dir) {
  std::ifstream in(data_dir + "/" + std::string(kPtpInterfaceFile), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  std::string name = value.get<std::string>();
  if (!valid_ptp_interface_name(name)) return std::nullopt;
  return name;
}

std::optional<std::string> write_ptp_interface(const std::string& data_dir,
                                               const std::optional<std::string>& name) {
  std::string text = name ? nlohmann::json(*name).dump() : std::string("null");
  common::UniqueFd directory(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return errno_text(errno);
  std::string temporary(kPtpTemporaryFile);
  ::unlinkat(directory.get(), temporary.c_str(), 0);
  common::UniqueFd fd(
      ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return errno_text(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int error = wrote < 0 ? errno : EIO;
      ::unlinkat(directory.get(), temporary.c_str(), 0);
      return errno_text(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (auto synced = common::sync_file(fd.get()); !synced) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return synced.error().message();
  }
  if (::renameat(directory.get(), temporary.c_str(), directory.get(),
                 std::string(kPtpInterfaceFile).c_str()) != 0) {
    int error = errno;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return errno_text(error);
  }
  if (auto synced = common::sync_directory(directory.get()); !synced)
    return synced.error().message();
  return std::nullopt;
}

std::vector<std::string> multicast_ipv4_interfaces() {
  std::set<std::string> names;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_MULTICAST) == 0) continue;
    names.insert(entry->ifa_name);
  }
  ::freeifaddrs(list);
  return {names.begin(), names.end()};
}

std::vector<std::string> ptp_choice_names(std::vector<std::string> interfaces,
                                          const std::optional<std::string>& current) {
  if (current && std::find(interfaces.begin(), interfaces.end(), *current) == interfaces.end())
    interfaces.push_back(*current);
  return interfaces;
}

bool ptp_service_available(const std::string& root) {
  for (std::string_view directory : kUnitDirectories) {
    std::string path = root + std::string(directory) + "/" + std::string(kPtpSocketUnit);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
  }
  return false;
}

std::optional<CommandOutcome> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  common::UniqueFd read_end(ends[0]);
  common::UniqueFd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;
  CommandOutcome outcome;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

PtpServiceState ptp_service_state() {
  auto outcome = run_command({"systemctl", "is-enabled", std::string(kPtpSocketUnit)});
  if (!outcome) return PtpServiceState::NotFound;
  std::string word = outcome->output.substr(0, outcome->output.find('\n'));
  if (word == "enabled") return PtpServiceState::Enabled;
  if (word == "disabled") return PtpServiceState::NotRegistered;
  if (word == "not-found" || word.empty()) return PtpServiceState::NotFound;
  return PtpServiceState::Other;
}

std::optional<std::string> set_ptp_service_enabled(bool enabled) {
  auto outcome = run_command({"pkexec", "systemctl", enabled ? "enable" : "disable", "--now",
                              std::string(kPtpSocketUnit)});
  if (!outcome) return std::string("pkexec could not be started.");
  if (outcome->status == 0) return std::nullopt;
  std::string text = outcome->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "systemctl exited with status " + std::to_string(outcome->status) + ".";
  return text;
}

}  // namespace desktop
