// Supervision of the server process. One launch = one session directory, token, pipe and watcher
// thread; the watcher polls the pipe and a pidfd of the child, hands each chunk and finally the
// wait status to the main thread, and ends. Signals go through the pidfd, so a reaped and reused
// process id is never signalled.
#include "desktop/supervisor.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/random.hpp"
#include "common/unique_fd.hpp"
#include "desktop/ptp.hpp"
#include "desktop/save_channel.hpp"

extern char** environ;

namespace desktop {

namespace {

constexpr std::string_view kServerName = "tolvane-monitor";
constexpr std::string_view kDataRootName = "tolvane-monitor";
constexpr std::string_view kReadyLead = "Tolvane ";
constexpr std::array<std::string_view, 2> kReadyWords = {"Monitor ready on 127.0.0.1:",
                                                         "control-only setup ready on 127.0.0.1:"};
constexpr std::string_view kRandomFailed =
    "The operation could not be completed. (Monitor error 2.)";
constexpr std::string_view kStartupTimedOut = "Monitor startup timed out. Quit and retry.";
constexpr std::string_view kRestoring =
    "The recording volume ran out of space. Restoring live monitoring with Recorder paused…";
constexpr std::string_view kVolumeStopped =
    "The recording volume ran out of space and Monitor stopped. Quit and reopen Monitor, then "
    "check Recorder status. Free space before resuming recording.";
constexpr std::string_view kStopping = "Stopping Monitor and finishing recordings…";
constexpr std::size_t kWatcherReadBytes = 65536;
constexpr int kMaxPort = 65535;

std::string os_text(int error) {
  return std::strerror(error);
}

// Through the system calls themselves: the C library's header of these lacks C++ linkage here.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Writes a new file that must not exist yet, then sets 0600 on it.
std::expected<void, std::string> write_new_private_file(const std::string& path,
                                                        std::string_view text) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(os_text(wrote < 0 ? errno : EIO));
    done += static_cast<std::size_t>(wrote);
  }
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_text(errno));
  return {};
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Deletes a directory with everything in it, children first, following no link; failures are
// ignored and leave the rest behind.
void remove_tree(const std::string& path) {
  constexpr int kOpenDirectories = 16;
  ::nftw(path.c_str(), remove_entry, kOpenDirectories, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

struct Supervisor::Launch {
  pid_t pid = 0;
  common::UniqueFd pidfd;
  common::UniqueFd output;
  std::atomic<bool> running{true};
};

std::expected<std::string, std::string> find_data_root() {
  if (const char* chosen = std::getenv(std::string(kDataRootVariable).c_str()))
    return std::string(chosen);
  std::string parent;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    parent = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::unexpected(os_text(ENOENT));
    parent = std::string(home) + "/.local/share";
  }
  // Missing parents of the data root are made private to the user, as XDG data directories are.
  std::error_code error;
  if (!std::filesystem::is_directory(parent, error)) {
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error.message());
    ::chmod(parent.c_str(), 0700);
  }
  return parent + "/" + std::string(kDataRootName);
}

std::expected<void, std::string> ensure_private_directory(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return std::unexpected(os_text(errno));
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(os_text(errno));
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(os_text(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
    return std::unexpected(std::string(kNotPrivate));
  return {};
}

std::optional<std::string> find_ready_origin(std::string_view output) {
  for (std::size_t at = output.find(kReadyLead); at != std::string_view::npos;
       at = output.find(kReadyLead, at + 1)) {
    std::string_view rest = output.substr(at + kReadyLead.size());
    for (std::string_view words : kReadyWords) {
      if (!rest.starts_with(words)) continue;
      std::string_view digits = rest.substr(words.size());
      std::size_t count = 0;
      while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9') ++count;
      // No digit, or the output ends inside the port: not (yet) a ready line.
      if (count == 0 || count == digits.size()) continue;
      std::size_t first = digits.find_first_not_of('0');
      std::string_view significant =
          first >= count ? std::string_view("0") : digits.substr(first, count - first);
      if (significant.size() > 5) continue;
      int port = std::stoi(std::string(significant));
      if (port > kMaxPort) continue;
      return "http://127.0.0.1:" + std::to_string(port);
    }
  }
  return std::nullopt;
}

std::string server_beside_executable() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(kServerName);
  return (self.parent_path() / kServerName).string();
}

std::shared_ptr<Supervisor> Supervisor::create(MainQueue& queue, SupervisorHost& host,
                                               SupervisorOptions options) {
  return std::shared_ptr<Supervisor>(new Supervisor(queue, host, std::move(options)));
}

Supervisor::Supervisor(MainQueue& queue, SupervisorHost& host, SupervisorOptions options)
    : queue_(queue), host_(host), options_(std::move(options)) {}

Supervisor::~Supervisor() {
  if (backend_ && backend_->running) signal_pidfd(backend_->pidfd.get(), SIGKILL);
  for (auto& watcher : watchers_) watcher.join();
}

pid_t Supervisor::server_pid() const {
  return backend_ && backend_->running ? backend_->pid : 0;
}

std::expected<void, std::string> Supervisor::start_monitor() {
  const std::string& root = options_.data_root;
  if (auto made = ensure_private_directory(root); !made) return made;
  std::string data = root + "/data";
  if (auto made = ensure_private_directory(data); !made) return made;
  app_data_ = data;
  auto uuid = new_uuid_text();
  if (!uuid) return std::unexpected(std::string(kRandomFailed));
  std::string session = root + "/session-" + *uuid;
  if (auto made = ensure_private_directory(session); !made) return made;
  session_ = session;

  nlohmann::ordered_json bootstrap = {{"version", 1}, {"sources", nlohmann::json::array()}};
  if (auto name = read_ptp_interface(data))
    bootstrap["packet_observer"] = {{"enabled", true}, {"interface", *name}};
  std::string bootstrap_path = session + "/bootstrap.json";
  if (auto wrote = write_new_private_file(bootstrap_path, bootstrap.dump()); !wrote) return wrote;

  std::array<std::uint8_t, 32> random{};
  if (!common::fill_random(random)) return std::unexpected(std::string(kRandomFailed));
  token_ = common::hex_encode_lower(random);
  random.fill(0);
  std::string token_path = session + "/admin.token";
  if (auto wrote = write_new_private_file(token_path, token_); !wrote) {
    token_.clear();
    return wrote;
  }

  std::vector<std::string> arguments = {
      options_.server, "--config",           bootstrap_path, "--runtime-dir",
      session,         "--data-dir",         data,           "--bind",
      "127.0.0.1:0",   "--admin-token-file", token_path};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    token_.clear();
    return std::unexpected(os_text(errno));
  }
  common::UniqueFd read_end(ends[0]);
  common::UniqueFd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // The server starts with default signal dispositions and no blocked signal, whatever the
  // window toolkit set for the app.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto launch = std::make_shared<Launch>();
  int spawned = ::posix_spawn(&launch->pid, options_.server.c_str(), &actions, &attributes,
                              argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (spawned == 0) {
    launch->pidfd.reset(open_pidfd(launch->pid));
    if (!launch->pidfd) {
      spawned = errno;
      ::kill(launch->pid, SIGKILL);
      ::waitpid(launch->pid, nullptr, 0);
    }
  }
  if (spawned != 0) {
    token_.clear();
    remove_session();
    return std::unexpected(os_text(spawned));
  }
  launch->output = std::move(read_end);
  backend_ = launch;

  std::weak_ptr<Supervisor> weak_self = weak_from_this();
  std::weak_ptr<Launch> weak_launch = launch;
  MainQueue* queue = &queue_;
  watchers_.emplace_back([launch, weak_self, weak_launch, queue] {
    ::pthread_setname_np(::pthread_self(), "monitor-watch");
    std::array<pollfd, 2> watched = {pollfd{launch->output.get(), POLLIN, 0},
                                     pollfd{launch->pidfd.get(), POLLIN, 0}};
    std::vector<char> bytes(kWatcherReadBytes);
    auto hand_over = [&](ssize_t got) {
      queue->post([weak_self, weak_launch, chunk = std::string(bytes.data(), got)]() mutable {
        auto self = weak_self.lock();
        auto owner = weak_launch.lock();
        if (self && owner && self->backend_ == owner) self->handle_output(owner, std::move(chunk));
      });
    };
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[0].revents != 0) {
        ssize_t got = ::read(launch->output.get(), bytes.data(), bytes.size());
        if (got > 0) {
          hand_over(got);
        } else if (got == 0 || errno != EINTR) {
          watched[0].fd = -1;
        }
      }
      if (watched[1].revents != 0) break;
    }
    // The child is gone: take what it left in the pipe without waiting on anything it passed on.
    if (watched[0].fd >= 0) {
      ::fcntl(launch->output.get(), F_SETFL, O_NONBLOCK);
      for (;;) {
        ssize_t got = ::read(launch->output.get(), bytes.data(), bytes.size());
        if (got <= 0) break;
        hand_over(got);
      }
    }
    int status = 0;
    while (::waitpid(launch->pid, &status, 0) < 0 && errno == EINTR) {
    }
    launch->running = false;
    queue->post([weak_self, weak_launch, status] {
      auto self = weak_self.lock();
      auto owner = weak_launch.lock();
      if (self && owner) self->handle_termination(owner, status);
    });
  });

  queue_.post_after(options_.startup_check, [weak_self, weak_launch] {
    auto self = weak_self.lock();
    auto owner = weak_launch.lock();
    if (self && owner) self->startup_check(owner);
  });
  return {};
}

void Supervisor::startup_check(const std::shared_ptr<Launch>& launch) {
  if (backend_ == launch && !ready_ && !stopping_ && launch->running)
    host_.show_status(std::string(kStartupTimedOut));
}

void Supervisor::handle_output(const std::shared_ptr<Launch>&, std::string chunk) {
  if (ready_ || stopping_) return;
  buffer_ += chunk;
  if (buffer_.size() > kOutputKeepBytes) buffer_.erase(0, buffer_.size() - kOutputKeepBytes);
  auto origin = find_ready_origin(buffer_);
  if (!origin) return;
  ready_ = true;
  origin_ = *origin;
  buffer_.clear();
  host_.open_web_view(*origin_, std::exchange(token_, std::string()));
}

void Supervisor::handle_termination(const std::shared_ptr<Launch>& launch, int wait_status) {
  if (backend_ != launch) return;
  host_.close_save({});
  if (stopping_) {
    remove_session();
    std::weak_ptr<Supervisor> weak = weak_from_this();
    host_.close_save([weak] {
      if (auto self = weak.lock()) self->host_.reply_terminate();
    });
    return;
  }
  host_.drop_web_view();
  remove_session();
  backend_.reset();
  origin_.reset();
  ready_ = false;
  buffer_.clear();
  token_.clear();
  bool exited = WIFEXITED(wait_status);
  int status = exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  if (exited && status == kRecordingMonitorRecoveryExit && !attempted_recording_recovery_) {
    attempted_recording_recovery_ = true;
    host_.show_status(std::string(kRestoring));
    if (auto started = start_monitor(); !started)
      host_.show_status(std::string(kRestartFailed) + "\n" + started.error());
    return;
  }
  if (exited && (status == kRecordingVolumeFullExit || status == kRecordingMonitorRecoveryExit)) {
    host_.show_status(std::string(kVolumeStopped));
    return;
  }
  host_.show_status("Monitor stopped (status " + std::to_string(status) +
                    "). Quit and reopen the app to restart.");
}

void Supervisor::remove_session() {
  if (backend_ && backend_->running) return;
  if (!session_) return;
  remove_tree(*session_);
  session_.reset();
}

Supervisor::TerminateAnswer Supervisor::should_terminate() {
  if (backend_ && backend_->running) {
    if (!stopping_) {
      stopping_ = true;
      host_.close_save({});
      host_.stop_loading();
      host_.show_status(std::string(kStopping));
      signal_pidfd(backend_->pidfd.get(), SIGTERM);
    }
    return TerminateAnswer::Later;
  }
  remove_session();
  return TerminateAnswer::Now;
}

}  // namespace desktop
