// The desktop app with its real peers: the test build of TolvaneMonitor on an Xvfb display starts
// the real server, signs in, saves through the page's own "monitorPcmFile" channel, keeps links on
// the server's origin, offers a WAV blob with its extension, quits with the server's graceful
// stop, and carries the PTP interface choice into the next start. Skips when the app or Xvfb is
// not built or installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ptp.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace desktop_app_test {

using namespace std::chrono_literals;
using test_support::TempDir;

#ifdef TOLVANE_DESKTOP_TEST_APP
constexpr const char* kDesktopApp = TOLVANE_DESKTOP_TEST_APP;
#else
constexpr const char* kDesktopApp = "";
#endif

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Spawns argv with the test's environment plus `extra`, output appended to `log`.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                 const std::string& log, int display_fd = -1) {
  // The additions replace variables of the same name: the C library takes the first one.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view item(*e);
    std::string_view name = item.substr(0, item.find('=') + 1);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& added) { return added.starts_with(name); });
    if (!replaced) environment.emplace_back(item);
  }
  for (const auto& item : extra) environment.push_back(item);
  std::vector<char*> envp;
  for (auto& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (display_fd >= 0) posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child's end: its exit status, 128 + signal, or -1 on time-out.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An Xvfb server of the test's own, on the display it chose itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& log) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ =
        spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                   {}, log, ends[1]);
    ::close(ends[1]);
    std::string number;
    char c = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && ::read(ends[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    ::close(ends[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_child(pid_, 10s) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool have_program(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<std::string> sessions_in(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored))
    if (entry.path().filename().string().starts_with("session-")) found.push_back(entry.path());
  return found;
}

// The server started for a session: found by its "--runtime-dir".
pid_t server_of(const std::string& session) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = read_text(entry.path() / "cmdline");
    if (command.find(std::string("--runtime-dir") + '\0' + session + '\0') != std::string::npos)
      return std::stoi(name);
  }
  return 0;
}

struct AppRun {
  TempDir dir{"tolvane-desktop-app"};
  std::string root = dir / "root";
  std::string log = dir / "app.log";
  std::unique_ptr<VirtualDisplay> display;
  pid_t app = -1;

  AppRun() { display = std::make_unique<VirtualDisplay>(dir / "xvfb.log"); }
  ~AppRun() {
    if (app > 0 && wait_child(app, 1ms) < 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }

  bool start(std::vector<std::string> extra) {
    if (display->display().empty()) return false;
    extra.push_back("DISPLAY=" + display->display());
    extra.push_back("TOLVANE_MAC_QA_DATA_ROOT=" + root);
    // Only the tests run the web content without its sandbox, as root in a container.
    extra.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    extra.push_back("ASAN_OPTIONS=detect_leaks=0");
    extra.push_back("GDK_BACKEND=x11");
    app = spawn_with({kDesktopApp}, extra, log);
    return app > 0;
  }
  // Quits as a session logout does; the app's exit status.
  int quit() {
    ::kill(app, SIGTERM);
    int status = wait_child(app, 120s);
    app = -1;
    return status;
  }
};

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kDesktopApp).empty())
      GTEST_SKIP() << "the desktop app is not built (no GTK 3 or WebKitGTK 4.1)";
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  }
};

// The page script: waits for the signed-in monitor, then drives the save channel, a link to
// another port and a WAV blob download, and reports what it saw.
constexpr char kPageScript[] = R"JS(
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
let badge = null;
for (let i = 0; i < 600 && !badge; i++) {
  const found = document.querySelector('.role-badge');
  if (found) badge = found.textContent; else await wait(100);
}
const channel = window.webkit.messageHandlers.monitorPcmFile;
const call = async (body) => {
  try { return {value: await channel.postMessage(body)}; }
  catch (e) { return {error: String(e && e.message !== undefined ? e.message : e)}; }
};
const bytes = new Uint8Array(200000);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 0xff;
const b64 = (part) => { let s = ''; for (const b of part) s += String.fromCharCode(b); return btoa(s); };
const steps = [];
const chosen = await call({op: 'choose', name: 'tolvane-wav.wav'});
steps.push(chosen);
for (let at = 0; at < bytes.length; at += 131072)
  steps.push(await call({op: 'write', id: chosen.value, data: b64(bytes.subarray(at, at + 131072))}));
steps.push(await call({op: 'commit', id: chosen.value, bytes: bytes.length}));
const second = await call({op: 'choose', name: 'tolvane-finite-pcm.flac'});
steps.push(second);
steps.push(await call({op: 'write', id: second.value, data: b64(bytes.subarray(0, 10))}));
steps.push(await call({op: 'commit', id: second.value, bytes: 11}));
const before = location.href;
const link = document.createElement('a');
link.href = 'http://127.0.0.1:1/elsewhere';
document.body.append(link);
link.click();
const opened = window.open('http://127.0.0.1:1/popup');
await wait(500);
const blob = new Blob([bytes], {type: 'audio/x-wav'});
const download = document.createElement('a');
download.href = URL.createObjectURL(blob);
download.download = 'take';
document.body.append(download);
download.click();
await wait(1500);
return {origin: location.origin, badge, steps, stayed: location.href === before, popup: opened === null};
)JS";

TEST_F(DesktopApp, SignsInSavesThroughTheChannelKeepsLinksHomeAndQuitsGracefully) {
  AppRun run;
  std::string script = run.dir / "page.js";
  std::ofstream(script) << kPageScript;
  std::string result = run.dir / "result.txt";
  std::string snapshot = run.dir / "window.png";
  std::string chosen = run.dir / "export.wav";
  std::string offers = run.dir / "offers.txt";
  std::string downloaded = run.dir / "download.wav";
  ASSERT_TRUE(run.start(
      {"TOLVANE_DESKTOP_TEST_SCRIPT=" + script, "TOLVANE_DESKTOP_TEST_RESULT=" + result,
       "TOLVANE_DESKTOP_TEST_SNAPSHOT=" + snapshot, "TOLVANE_DESKTOP_TEST_CHOOSER_PATH=" + chosen,
       "TOLVANE_DESKTOP_TEST_DOWNLOAD_PATH=" + downloaded,
       "TOLVANE_DESKTOP_TEST_OFFERS=" + offers}));
  ASSERT_TRUE(eventually([&] { return !read_text(result).empty(); }, 150s)) << read_text(run.log);
  auto report = nlohmann::json::parse(read_text(result).substr(0, read_text(result).find('\n')));
  EXPECT_EQ(report["badge"], "Administrator") << report.dump();
  EXPECT_TRUE(report["origin"].get<std::string>().starts_with("http://127.0.0.1:"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(snapshot); }, 20s));
  EXPECT_EQ(read_text(snapshot).substr(1, 3), "PNG");

  // The first save wrote exactly the sent bytes; the second, committed with the wrong size, left
  // the destination as the first save made it. No staging file stays behind.
  const auto& steps = report["steps"];
  ASSERT_EQ(steps.size(), 7u) << report.dump();
  EXPECT_EQ(steps[0]["value"].get<std::string>().size(), 36u);
  EXPECT_EQ(steps[1]["value"], true);
  EXPECT_EQ(steps[2]["value"], true);
  EXPECT_EQ(steps[3]["value"], true);
  EXPECT_EQ(steps[6]["error"],
            "Audio could not be saved. Check the destination and available space.");
  std::string expected(200000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>((i * 7 + 3) & 0xff);
  EXPECT_EQ(read_text(chosen), expected);
  for (const auto& entry : std::filesystem::directory_iterator(run.dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tolvane-export-"));

  // A link to another port opened nothing; the WAV blob was offered with its extension.
  EXPECT_EQ(report["stayed"], true);
  EXPECT_EQ(report["popup"], true);
  EXPECT_NE(read_text(offers).find("take.wav wav\n"), std::string::npos) << read_text(offers);
  EXPECT_TRUE(eventually([&] { return read_text(downloaded) == expected; }, 20s));

  // Quit: the server gets SIGTERM, the app waits for its exit and removes the session.
  auto sessions = sessions_in(run.root);
  ASSERT_EQ(sessions.size(), 1u);
  pid_t server = server_of(sessions[0]);
  ASSERT_GT(server, 0);
  EXPECT_EQ(run.quit(), 0) << read_text(run.log);
  EXPECT_TRUE(sessions_in(run.root).empty());
  EXPECT_TRUE(std::filesystem::exists(run.root + "/data"));
  EXPECT_NE(::kill(server, 0), 0);
}

// Saves the PTP interface through the app, then reads the next start's bootstrap.json.
void expect_ptp_choice_reaches_next_start(const std::string& choice,
                                          const std::optional<std::string>& interface) {
  AppRun run;
  std::string file = run.root + "/data/ptp-interface.json";
  ASSERT_TRUE(run.start({"TOLVANE_DESKTOP_TEST_PTP_CHOICE=" + choice}));
  std::string written = interface ? nlohmann::json(*interface).dump() : "null";
  ASSERT_TRUE(eventually([&] { return read_text(file) == written; }, 60s)) << read_text(run.log);
  EXPECT_EQ(run.quit(), 0);

  ASSERT_TRUE(run.start({}));
  std::string bootstrap;
  ASSERT_TRUE(eventually(
      [&] {
        auto sessions = sessions_in(run.root);
        if (sessions.size() != 1) return false;
        bootstrap = read_text(sessions[0] + "/bootstrap.json");
        return !bootstrap.empty();
      },
      60s));
  nlohmann::json expected = {{"version", 1}, {"sources", nlohmann::json::array()}};
  if (interface) expected["packet_observer"] = {{"enabled", true}, {"interface", *interface}};
  EXPECT_EQ(nlohmann::json::parse(bootstrap), expected);
  EXPECT_EQ(run.quit(), 0);
  EXPECT_TRUE(sessions_in(run.root).empty());
}

TEST_F(DesktopApp, ThePtpInterfaceChoiceReachesTheNextStart) {
  expect_ptp_choice_reaches_next_start("Disabled", std::nullopt);
  auto interfaces = desktop::multicast_ipv4_interfaces();
  if (interfaces.empty()) GTEST_SKIP() << "no interface with IPv4 multicast to choose";
  expect_ptp_choice_reaches_next_start(interfaces.front(), interfaces.front());
}

}  // namespace desktop_app_test
