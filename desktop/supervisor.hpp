// Supervision of the server process: the private directories and launch files of each start, the
// server started with its fixed arguments and one pipe for its output, the ready-line search over
// the last 64 KiB, the one restart after a full recording volume, and the stop rule of a quit.
// All state lives on the main thread; the watcher thread of a launch only hands over its output
// and the exit, and what it hands over for a replaced launch is ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace desktop {

// The main thread's queue of the app.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `work` on the main thread; callable from any thread, in the order of the calls.
  virtual void post(std::move_only_function<void()> work) = 0;
  // Runs `work` on the main thread after `delay`; called on the main thread.
  virtual void post_after(std::chrono::milliseconds delay,
                          std::move_only_function<void()> work) = 0;
};

// The window side that supervision drives.
class SupervisorHost {
 public:
  virtual ~SupervisorHost() = default;
  virtual void show_status(const std::string& text) = 0;
  // Shows the server's page and signs in with `token`.
  virtual void open_web_view(const std::string& origin, std::string token) = 0;
  // Detaches and drops the web view and its save channel.
  virtual void drop_web_view() = 0;
  virtual void stop_loading() = 0;
  // Closes the open audio save, if any; `completion` (when given) runs once it is closed, or at
  // once when there is no save channel.
  virtual void close_save(std::move_only_function<void()> completion) = 0;
  // Answers a quit that was answered "later".
  virtual void reply_terminate() = 0;
};

inline constexpr std::string_view kDataRootVariable = "TOLVANE_MAC_QA_DATA_ROOT";
inline constexpr std::size_t kOutputKeepBytes = 65536;
inline constexpr int kRecordingVolumeFullExit = 74;
inline constexpr int kRecordingMonitorRecoveryExit = 75;

// The texts of a start failure.
inline constexpr std::string_view kStartFailed = "Monitor could not start.";
inline constexpr std::string_view kRestartFailed =
    "Monitor could not restart. Quit and reopen Monitor.";
inline constexpr std::string_view kNotPrivate =
    "App data directory must be a private directory owned by this account.";

// The data root: the variable when set, else $XDG_DATA_HOME (or ~/.local/share) with
// "/tolvane-monitor"; in the second case its parent is made when missing.
std::expected<std::string, std::string> find_data_root();
// Makes the directory (0700, no parents) when missing, then requires a directory owned by the
// real user with no group or other permission bits. The error is the text the user sees.
std::expected<void, std::string> ensure_private_directory(const std::string& path);
// The first ready line's origin ("http://127.0.0.1:PORT") in the output, or none. A port must be
// followed by another character, so a line cut in the middle of its port is not taken early.
std::optional<std::string> find_ready_origin(std::string_view output);
// The server program beside the running executable.
std::string server_beside_executable();

struct SupervisorOptions {
  std::string data_root;
  std::string server;
  std::chrono::milliseconds startup_check{30000};
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  enum class TerminateAnswer { Now, Later };

  static std::shared_ptr<Supervisor> create(MainQueue& queue, SupervisorHost& host,
                                            SupervisorOptions options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Prepares one launch and starts the server; the error is the description to show.
  std::expected<void, std::string> start_monitor();
  // The stop rule of a quit.
  TerminateAnswer should_terminate();

  // Observers for the window side and the tests.
  bool ready() const { return ready_; }
  bool stopping() const { return stopping_; }
  const std::optional<std::string>& origin() const { return origin_; }
  const std::optional<std::string>& session() const { return session_; }
  const std::optional<std::string>& app_data() const { return app_data_; }
  // The running server's process id, or 0.
  pid_t server_pid() const;

 private:
  struct Launch;
  Supervisor(MainQueue& queue, SupervisorHost& host, SupervisorOptions options);
  void handle_output(const std::shared_ptr<Launch>& launch, std::string chunk);
  void handle_termination(const std::shared_ptr<Launch>& launch, int wait_status);
  void remove_session();
  void startup_check(const std::shared_ptr<Launch>& launch);

  MainQueue& queue_;
  SupervisorHost& host_;
  SupervisorOptions options_;
  std::shared_ptr<Launch> backend_;
  std::string buffer_;
  std::optional<std::string> origin_;
  bool stopping_ = false;
  bool ready_ = false;
  std::optional<std::string> session_;
  std::string token_;
  bool attempted_recording_recovery_ = false;
  std::optional<std::string> app_data_;
  // One watcher per launch; joined when the supervisor goes.
  std::vector<std::thread> watchers_;
};

}  // namespace desktop
