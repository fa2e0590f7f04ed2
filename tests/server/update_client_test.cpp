// The update check against a real HTTPS peer: nginx on loopback with a certificate authority and
// leaves made by openssl for this run. Also the trust bundle rules of the manual check's client.
#include "server/update_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "server/software_status.hpp"
#include "server/updates.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequestFailed =
    "Could not reach Tolvane update information. Check the connection and TLS trust, then retry "
    "manually.";

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using test_support::TempDir;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool have_program(const std::string& path_or_name) {
  return run_quiet("command -v " + path_or_name);
}

// A certificate authority, a leaf for 127.0.0.1 and localhost, a leaf naming another host and an
// unrelated authority.
bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const auto make_ca = [&](const std::string& name) {
    return run_quiet("openssl req -x509" + ec + "-keyout " + d + "/" + name + ".key -out " + d +
                     "/" + name + ".pem -days 2 -subj '/CN=" + name +
                     "' -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  const auto make_leaf = [&](const std::string& name, const std::string& alt_names) {
    write_file(dir / (name + ".ext"), "subjectAltName=" + alt_names +
                                          "\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
    return run_quiet("openssl req" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" +
                     name + ".csr -subj '/CN=" + name + "'") &&
           run_quiet("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d +
                     "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " + d + "/" + name +
                     ".pem -days 2 -extfile " + d + "/" + name + ".ext");
  };
  return make_ca("ca") && make_ca("other_ca") && make_leaf("leaf", "IP:127.0.0.1,DNS:localhost") &&
         make_leaf("wrong_name", "DNS:other.example");
}

unsigned short free_port() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool accepts_connections(unsigned short port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string manifest_of_size(std::size_t size) {
  const std::string head = R"({"latest":"1.3.0","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// One nginx child serving the test's documents over TLS on two loopback ports: `port` with the
// good leaf, `wrong_name_port` with a leaf for another host name.
class UpdatePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_program("openssl") || !fs::exists("/usr/sbin/nginx")) {
      skip_reason_ = "openssl or /usr/sbin/nginx is not installed";
      return;
    }
    dir_ = new TempDir("tolvane-updates");
    const fs::path d(dir_->path());
    if (d.empty() || !make_certificates(d)) {
      skip_reason_ = "cannot make test certificates with openssl";
      return;
    }
    fs::create_directories(d / "www");
    fs::create_directories(d / "tmp");
    write_file(d / "www/manifest.json",
               R"({"latest":{"version":"9.0.0","product":"tolvane-monitor","platform":"linux",)"
               R"("arch":")" +
                   build_identity().arch +
                   R"(","application_version":"9.0.0","version_scheme":"semver"}})");
    write_file(d / "www/current.json", R"({"latest":")" + build_identity().version + R"("})");
    write_file(d / "www/macos.json",
               R"({"latest":{"product":"tolvane-monitor","platform":"macos"},"version":"9.0.0"})");
    write_file(d / "www/array.json", "[1,2,3]");
    write_file(d / "www/text.json", "not json at all");
    write_file(d / "www/exact.json", manifest_of_size(65'536));
    write_file(d / "www/over.json", manifest_of_size(65'537));
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start_nginx();
    if (pid_ <= 0) skip_reason_ = "nginx did not start: " + read_file(d / "error.log");
  }

  static void TearDownTestSuite() {
    stop_nginx();
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static void start_nginx() {
    const fs::path d(dir_->path());
    port_ = free_port();
    wrong_name_port_ = free_port();
    const std::string s = d.string();
    const std::string conf = fmt::format(
        R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format probe '$request_uri|$http_user_agent|$http_accept|$http_cache_control';
  access_log {0}/access.log probe;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/leaf.pem;
    ssl_certificate_key {0}/leaf.key;
    root {0}/www;
    location = /moved {{ return 302 /manifest.json; }}
    location = /broken {{ return 500; }}
    # Rewritten on the fly: sent chunked, without a declared length.
    location /chunked/ {{
      alias {0}/www/;
      sub_filter 'x' 'x';
      sub_filter_once off;
      sub_filter_types *;
    }}
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/wrong_name.pem;
    ssl_certificate_key {0}/wrong_name.key;
    root {0}/www;
  }}
}}
)",
        s, port_, wrong_name_port_);
    write_file(d / "nginx.conf", conf);
    const std::string conf_path = (d / "nginx.conf").string();
    const std::string prefix = s + "/";
    const std::string error_log = s + "/error.log";
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix,   "-c",
                                     conf_path,         "-e", error_log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited: port taken or bad config
      if (accepts_connections(port_) && accepts_connections(wrong_name_port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  static void stop_nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  static std::string url(std::string_view path, unsigned short port = 0,
                         std::string_view host = "127.0.0.1") {
    return fmt::format("https://{}:{}{}", host, port ? port : port_, path);
  }
  static UpdateSettings settings(std::string_view path, std::string bundle = "ca.pem") {
    return UpdateSettings{url(path), (fs::path(dir_->path()) / bundle).string()};
  }
  // The peer logs a request after its answer has gone out: wait for the line to arrive.
  static std::vector<std::string> access_lines_after(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines = access_lines();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = access_lines();
    }
    return lines;
  }
  static std::vector<std::string> access_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(fs::path(dir_->path()) / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static inline TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline unsigned short port_ = 0;
  static inline unsigned short wrong_name_port_ = 0;
  static inline std::string skip_reason_;
  ScopedEnv no_bundle_variable_{"SSL_CERT_FILE", nullptr};
};

// A build with tests never leaves the machine: the server it builds (the one the tests start)
// asks a loopback address given as an IP literal, so its start-up check makes no DNS query and
// reaches nothing.
TEST(UpdateManifestAddress, TestBuildsAskALoopbackLiteral) {
  EXPECT_TRUE(manifest_url().starts_with("https://127.0.0.1:")) << manifest_url();
  EXPECT_EQ(default_update_settings().manifest_url, manifest_url());
}

TEST_F(UpdatePeerTest, PublishedVersionIsJudged) {
  const std::size_t lines_before = access_lines().size();
  const ManualCheckResult result = check_manual(settings("/manifest.json"));
  EXPECT_EQ(result.report.status, ReportStatus::VersionAvailable);
  EXPECT_EQ(result.report.http_status, 200u);
  EXPECT_EQ(result.report.latest_version, "9.0.0");
  EXPECT_EQ(result.report.message,
            "A published version is listed. Review release details before updating.");
  EXPECT_EQ(result.report.checked_url, url("/manifest.json"));
  EXPECT_EQ(result.outcome.outcome, CheckOutcome::ManifestReceived);
  ASSERT_TRUE(result.outcome.comparison.has_value());
  EXPECT_EQ(*result.outcome.comparison,
            (ManifestComparison{"9.0.0", Compatibility::Compatible, ApplicationRelation::Newer}));

  // What the peer saw: one request with the manual check's headers.
  const auto lines = access_lines_after(lines_before + 1);
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_EQ(lines.back(), "/manifest.json|" + user_agent(build_identity(), "manual") +
                              "|application/json|no-cache");

  const ManualCheckResult current = check_manual(settings("/current.json"));
  EXPECT_EQ(current.report.status, ReportStatus::Current);
  EXPECT_EQ(current.report.latest_version, build_identity().version);
  EXPECT_EQ(current.report.message, "The published version matches this build.");

  const ManualCheckResult other_platform = check_manual(settings("/macos.json"));
  EXPECT_EQ(other_platform.report.status, ReportStatus::Incompatible);
  EXPECT_EQ(other_platform.report.latest_version, "9.0.0");
  EXPECT_EQ(other_platform.report.message, "No compatible Linux update is listed.");
  EXPECT_EQ(other_platform.outcome.outcome, CheckOutcome::ManifestReceived);
}

TEST_F(UpdatePeerTest, HttpStatusRows) {
  const ManualCheckResult missing = check_manual(settings("/missing.json"));
  EXPECT_EQ(missing.report.status, ReportStatus::HttpError);
  EXPECT_EQ(missing.report.http_status, 404u);
  EXPECT_FALSE(missing.report.latest_version.has_value());
  EXPECT_EQ(missing.report.message, "Update information unavailable: server returned HTTP 404.");
  EXPECT_EQ(missing.outcome.outcome, CheckOutcome::NotPublished);

  const ManualCheckResult broken = check_manual(settings("/broken"));
  EXPECT_EQ(broken.report.http_status, 500u);
  EXPECT_EQ(broken.outcome.outcome, CheckOutcome::HttpError);
}

TEST_F(UpdatePeerTest, RedirectIsNotFollowed) {
  const std::size_t lines_before = access_lines().size();
  const ManualCheckResult moved = check_manual(settings("/moved"));
  EXPECT_EQ(moved.report.status, ReportStatus::HttpError);
  EXPECT_EQ(moved.report.http_status, 302u);
  EXPECT_EQ(moved.report.message, "Update information unavailable: server returned HTTP 302.");
  EXPECT_EQ(moved.outcome.outcome, CheckOutcome::HttpError);
  // A followed redirect would show up as a second request shortly after the first.
  access_lines_after(lines_before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto lines = access_lines();
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_TRUE(lines.back().starts_with("/moved|"));
}

TEST_F(UpdatePeerTest, BodyBoundAndManifestShape) {
  const ManualCheckResult exact = check_manual(settings("/exact.json"));
  EXPECT_EQ(exact.outcome.outcome, CheckOutcome::ManifestReceived);
  EXPECT_EQ(exact.report.latest_version, "1.3.0");

  const ManualCheckResult over = check_manual(settings("/over.json"));
  EXPECT_EQ(over.report.status, ReportStatus::InvalidManifest);
  EXPECT_EQ(over.report.http_status, 200u);
  EXPECT_EQ(over.report.message, "Update information was interrupted or exceeded the size limit.");
  EXPECT_EQ(over.outcome.outcome, CheckOutcome::InvalidManifest);

  // Without a declared length the bound applies while reading.
  const ManualCheckResult exact_chunked = check_manual(settings("/chunked/exact.json"));
  EXPECT_EQ(exact_chunked.outcome.outcome, CheckOutcome::ManifestReceived);
  const ManualCheckResult over_chunked = check_manual(settings("/chunked/over.json"));
  EXPECT_EQ(over_chunked.report.status, ReportStatus::InvalidManifest);
  EXPECT_EQ(over_chunked.report.message,
            "Update information was interrupted or exceeded the size limit.");

  for (std::string_view path : {"/array.json", "/text.json"}) {
    const ManualCheckResult result = check_manual(settings(path));
    EXPECT_EQ(result.report.status, ReportStatus::InvalidManifest) << path;
    EXPECT_EQ(result.report.http_status, 200u) << path;
    EXPECT_EQ(result.report.message, "Tolvane returned invalid update information.") << path;
    EXPECT_EQ(result.outcome.outcome, CheckOutcome::InvalidManifest) << path;
  }
}

TEST_F(UpdatePeerTest, ProxyVariablesAreIgnored) {
  ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv https_proxy_upper("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const ManualCheckResult result = check_manual(settings("/manifest.json"));
  EXPECT_EQ(result.outcome.outcome, CheckOutcome::ManifestReceived);
}

TEST_F(UpdatePeerTest, PeerIdentityIsVerified) {
  // A chain to an authority nobody trusts.
  const ManualCheckResult untrusted = check_manual(settings("/manifest.json", "other_ca.pem"));
  EXPECT_EQ(untrusted.report.status, ReportStatus::Unavailable);
  EXPECT_FALSE(untrusted.report.http_status.has_value());
  EXPECT_EQ(untrusted.report.message, kRequestFailed);
  EXPECT_EQ(untrusted.outcome.outcome, CheckOutcome::Unavailable);

  // A trusted chain for another host name.
  UpdateSettings wrong = settings("/manifest.json");
  wrong.manifest_url = url("/manifest.json", wrong_name_port_);
  EXPECT_EQ(check_manual(wrong).report.message, kRequestFailed);
  wrong.manifest_url = url("/manifest.json", wrong_name_port_, "localhost");
  EXPECT_EQ(check_manual(wrong).report.message, kRequestFailed);

  // The right name, by DNS name this time.
  UpdateSettings by_name = settings("/manifest.json");
  by_name.manifest_url = url("/manifest.json", port_, "localhost");
  EXPECT_EQ(check_manual(by_name).outcome.outcome, CheckOutcome::ManifestReceived);

  // Plain http is never spoken.
  UpdateSettings plain = settings("/manifest.json");
  plain.manifest_url = fmt::format("http://127.0.0.1:{}/manifest.json", port_);
  EXPECT_EQ(check_manual(plain).report.message, kRequestFailed);
}

TEST_F(UpdatePeerTest, SettingsRouteRecordsTheOutcome) {
  auto state = std::make_shared<UpdateCheckState>();
  auto claim = claim_check(state);
  ASSERT_TRUE(claim.has_value());
  const common::JsonResponse missing =
      run_claimed_check(std::move(*claim), settings("/missing.json"));
  EXPECT_EQ(missing.status, 200u);
  auto body = common::parse_json_value(missing.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["status"], "http_error");
  EXPECT_EQ((*body)["http_status"], 404);
  EXPECT_EQ((*body)["automatic_install"], false);

  nlohmann::json status = software_status_document(*state);
  EXPECT_EQ(status["check_state"], "failed");
  EXPECT_EQ(status["check_outcome"], "not_published");
  EXPECT_TRUE(status["published_version"].is_null());
  EXPECT_TRUE(status["last_success_at_unix_ms"].is_null());
  EXPECT_FALSE(status["checked_at_unix_ms"].is_null());

  auto again = claim_check(state);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(run_claimed_check(std::move(*again), settings("/manifest.json")).status, 200u);
  status = software_status_document(*state);
  EXPECT_EQ(status["check_state"], "succeeded");
  EXPECT_EQ(status["stale"], false);
  EXPECT_EQ(status["published_version"], "9.0.0");
  EXPECT_EQ(status["compatibility"], "compatible");
  EXPECT_EQ(status["application_relation"], "newer");
}

TEST_F(UpdatePeerTest, StartupRequestUsesBuiltInRootsAndRecordsNothing) {
  // The peer's authority is not among the built-in roots: the handshake fails before any request.
  std::size_t lines_before = access_lines().size();
  auto thread = spawn_update_check_thread(UpdateSettings{url("/manifest.json"), std::nullopt});
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(access_lines().size(), lines_before);

  // The system roots follow SSL_CERT_FILE; with the authority there the request goes out.
  ScopedEnv bundle("SSL_CERT_FILE", (fs::path(dir_->path()) / "ca.pem").c_str());
  auto trusted = spawn_update_check_thread(UpdateSettings{url("/manifest.json"), std::nullopt});
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE(trusted->join());
  const auto lines = access_lines_after(lines_before + 1);
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_EQ(lines.back(),
            "/manifest.json|" + user_agent(build_identity(), "startup") + "|application/json|-");
}

TEST_F(UpdatePeerTest, SilentPeerEndsWithinTheTotalLimit) {
  // Accepts TCP connections (in its backlog) and never speaks TLS.
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  UpdateSettings silent = settings("/manifest.json");
  silent.manifest_url = url("/manifest.json", ntohs(addr.sin_port));
  const ManualCheckResult result = check_manual(silent);
  EXPECT_EQ(result.report.status, ReportStatus::Unavailable);
  EXPECT_EQ(result.report.message, kRequestFailed);
}

// ---------------------------------------------------------------------------------------
// Trust bundle

class TrustBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(
        run_quiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                  "-nodes -keyout " +
                  (fs::path(dir_.path()) / "ca.key").string() + " -out " +
                  (fs::path(dir_.path()) / "ca.pem").string() + " -days 2 -subj /CN=bundle"));
    ca_pem_ = read_file(fs::path(dir_.path()) / "ca.pem");
  }
  std::string build_error(const std::string& bundle_name) {
    auto client = build_update_client(
        UpdateSettings{"https://127.0.0.1/", (fs::path(dir_.path()) / bundle_name).string()});
    return client ? std::string() : client.error();
  }

  TempDir dir_;
  std::string ca_pem_;
};

TEST_F(TrustBundleTest, PathChoice) {
  {
    ScopedEnv unset("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(trust_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
  }
  {
    ScopedEnv set("SSL_CERT_FILE", "/elsewhere/bundle.pem");
    EXPECT_EQ(trust_bundle_path(), "/elsewhere/bundle.pem");
  }
  {
    // Not text: the system bundle.
    ScopedEnv binary("SSL_CERT_FILE", "/tmp/\xff\xfe");
    EXPECT_EQ(trust_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
  }
  // A missing file named by the variable is not replaced by the system bundle.
  ScopedEnv missing("SSL_CERT_FILE", (fs::path(dir_.path()) / "missing.pem").c_str());
  auto client = build_update_client(UpdateSettings{"https://127.0.0.1/", std::nullopt});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), "TLS trust bundle unavailable");
}

TEST_F(TrustBundleTest, SizeLimit) {
  std::string exact = ca_pem_ + std::string(kTrustBundleLimit - ca_pem_.size(), '\n');
  ASSERT_EQ(exact.size(), 2'097'152u);
  write_file(fs::path(dir_.path()) / "exact.pem", exact);
  EXPECT_EQ(build_error("exact.pem"), "");
  write_file(fs::path(dir_.path()) / "over.pem", exact + "\n");
  EXPECT_EQ(build_error("over.pem"), "TLS trust bundle exceeds limit");
}

TEST_F(TrustBundleTest, ContentRules) {
  write_file(fs::path(dir_.path()) / "two.pem", ca_pem_ + "some words between\n" + ca_pem_);
  EXPECT_EQ(build_error("two.pem"), "");
  EXPECT_EQ(build_error("ca.pem"), "");

  write_file(fs::path(dir_.path()) / "text.pem", "this is not a certificate bundle\n");
  EXPECT_EQ(build_error("text.pem"), "TLS trust bundle invalid");
  write_file(fs::path(dir_.path()) / "empty.pem", "");
  EXPECT_EQ(build_error("empty.pem"), "TLS trust bundle invalid");
  // A private key is PEM but holds no certificate.
  EXPECT_EQ(build_error("ca.key"), "TLS trust bundle invalid");
  const std::string truncated = ca_pem_.substr(0, ca_pem_.size() / 2);
  write_file(fs::path(dir_.path()) / "truncated.pem", ca_pem_ + truncated);
  EXPECT_EQ(build_error("truncated.pem"), "TLS trust bundle invalid");
  std::string corrupt = ca_pem_;
  corrupt[corrupt.size() / 2] = '*';
  write_file(fs::path(dir_.path()) / "corrupt.pem", corrupt);
  EXPECT_EQ(build_error("corrupt.pem"), "TLS trust bundle invalid");

  fs::create_directories(fs::path(dir_.path()) / "a_directory");
  EXPECT_EQ(build_error("a_directory"), "TLS trust bundle unreadable");
  EXPECT_EQ(build_error("missing.pem"), "TLS trust bundle unavailable");
}

}  // namespace
}  // namespace server
