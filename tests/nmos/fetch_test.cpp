// The NMOS fetch against nginx: media types, content encodings, a redirect, bodies at and past
// their bounds with and without a declared length, manifests as text/plain and octet-stream, the
// single-resource bound of fetch_json, TLS verified as the update check verifies, and nginx's
// log of $http_authorization showing that the credential reached only the registry's origin.
#include "nmos/http/fetch.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "server/runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nmos::http::FetchKind;

void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool listening(std::uint16_t port) {
  test_support::HttpClient probe(port);
  return probe.request("GET", "/probe").status != 0;
}

// A JSON array of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  return "[\"" + std::string(size - 4, 'x') + "\"]";
}

class NmosFetchPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/sbin/nginx") || !quietly("command -v openssl")) {
      skip_ = "nginx or openssl is not installed";
      return;
    }
    dir_ = new test_support::TempDir("nmos-fetch");
    const fs::path d(dir_->path());
    const std::string s = d.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    put_file(d / "leaf.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    if (!quietly("openssl req -x509" + ec + "-keyout " + s + "/ca.key -out " + s +
                 "/ca.pem -days 2 -subj /CN=ca -addext basicConstraints=critical,CA:TRUE") ||
        !quietly("openssl req -x509" + ec + "-keyout " + s + "/other.key -out " + s +
                 "/other.pem -days 2 -subj /CN=other -addext basicConstraints=critical,CA:TRUE") ||
        !quietly("openssl req" + ec + "-keyout " + s + "/leaf.key -out " + s +
                 "/leaf.csr -subj /CN=leaf") ||
        !quietly("openssl x509 -req -in " + s + "/leaf.csr -CA " + s + "/ca.pem -CAkey " + s +
                 "/ca.key -CAcreateserial -out " + s + "/leaf.pem -days 2 -extfile " + s +
                 "/leaf.ext")) {
      skip_ = "cannot make test certificates";
      return;
    }
    fs::create_directories(d / "www/sdp");
    fs::create_directories(d / "www/json");
    fs::create_directories(d / "tmp");
    put_file(d / "www/json/ok", "[1]");
    put_file(d / "www/json/exact", json_of_size(262'144));
    put_file(d / "www/json/over", json_of_size(262'145));
    put_file(d / "www/json/resource", json_of_size(32'768));
    put_file(d / "www/json/resource-over", json_of_size(32'769));
    put_file(d / "www/json/deep", std::string(129, '[') + std::string(129, ']'));
    put_file(d / "www/json/deep-ok", std::string(128, '[') + std::string(128, ']'));
    put_file(d / "www/sdp/a.sdp", "v=0\r\n");
    put_file(d / "www/sdp/exact.sdp", std::string(16'384, 'v'));
    put_file(d / "www/sdp/over.sdp", std::string(16'385, 'v'));
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
    if (pid_ <= 0) skip_ = "nginx did not start: " + slurp(d / "error.log");
  }

  static void start() {
    const fs::path d(dir_->path());
    registry_ = test_support::free_loopback_port();
    other_ = test_support::free_loopback_port();
    tls_ = test_support::free_loopback_port();
    const std::string conf = fmt::format(
        R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format auth '$server_port $uri|$http_authorization|$http_accept';
  access_log {0}/access.log auth;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  types {{ }}
  default_type application/json;
  server {{
    listen 127.0.0.1:{1};
    listen 127.0.0.1:{2};
    listen 127.0.0.1:{3} ssl;
    ssl_certificate {0}/leaf.pem;
    ssl_certificate_key {0}/leaf.key;
    root {0}/www;
    location = /probe {{ return 204; }}
    location = /moved {{ return 301 /json/ok; }}
    location = /charset {{ default_type "Application/JSON; charset=utf-8"; alias {0}/www/json/ok; }}
    location = /jsonx {{ default_type "application/jsonx"; alias {0}/www/json/ok; }}
    location = /gzip {{ add_header Content-Encoding gzip; alias {0}/www/json/ok; }}
    location = /Identity {{ add_header Content-Encoding Identity; alias {0}/www/json/ok; }}
    location = /identity {{ add_header Content-Encoding identity; alias {0}/www/json/ok; }}
    location = /plain.sdp {{ default_type "TEXT/PLAIN; charset=utf-8"; alias {0}/www/sdp/a.sdp; }}
    location = /octet.sdp {{ default_type application/octet-stream; alias {0}/www/sdp/a.sdp; }}
    location /sdp/ {{ default_type application/sdp; }}
    # Rewritten on the fly: sent chunked, without a declared length.
    location /chunked/ {{
      alias {0}/www/;
      default_type application/sdp;
      sub_filter 'v' 'v';
      sub_filter_once off;
      sub_filter_types *;
    }}
  }}
}}
)",
        d.string(), registry_, other_, tls_);
    put_file(d / "nginx.conf", conf);
    std::vector<std::string> args = {
        "/usr/sbin/nginx",           "-p", d.string() + "/",          "-c",
        (d / "nginx.conf").string(), "-e", (d / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      if (listening(registry_) && listening(other_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    nmos::NmosSettings settings;
    settings.registry_url = origin(registry_);
    settings.allowed_manifest_origins = {origin(other_)};
    settings.bearer_token = "fixture-token";
    config_ = std::make_shared<const nmos::NmosQueryConfig>(**nmos::validate_settings(settings));
  }

  static std::string origin(std::uint16_t port, std::string_view scheme = "http") {
    return fmt::format("{}://127.0.0.1:{}", scheme, port);
  }

  template <class T>
  T run(nmos::http::Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(runtime_.io(), std::move(task), [&out](std::exception_ptr e, T value) {
      if (!e) out = std::move(value);
    });
    runtime_.io().restart();
    runtime_.io().run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  nmos::NmosResult<nmos::http::FetchedBody> get(std::string_view url_text, FetchKind kind,
                                                std::optional<std::string> bundle = "ca.pem") {
    auto url = nmos::http::check_http_url(url_text);
    EXPECT_TRUE(url) << url_text;
    nmos::http::ClientSettings settings;
    if (bundle) settings.trust_bundle_path = (fs::path(dir_->path()) / *bundle).string();
    auto client = nmos::http::make_client(runtime_, settings);
    EXPECT_TRUE(client) << client.error();
    return run(nmos::http::fetch(*client, config_, *url, kind));
  }

  static std::string text(const nmos::NmosResult<nmos::http::FetchedBody>& r) {
    return r ? std::string("ok") : nmos::format_nmos_error(r.error());
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline std::string skip_;
  static inline pid_t pid_ = 0;
  static inline std::uint16_t registry_ = 0, other_ = 0, tls_ = 0;
  server::ServerRuntime runtime_;
  nmos::SharedQueryConfig config_;
};

TEST_F(NmosFetchPeer, FetchRules) {
  const std::string r = origin(registry_);
  struct Case {
    std::string path;
    FetchKind kind;
    std::string outcome;
  };
  const std::string too_large = "NMOS response exceeds the bounded resource limit";
  const std::string type = "unexpected NMOS response content type";
  const std::string compressed = "compressed NMOS responses are not accepted";
  const std::vector<Case> cases{
      {"/json/ok", FetchKind::Json, "ok"},
      {"/charset", FetchKind::Json, "ok"},
      {"/jsonx", FetchKind::Json, type},
      {"/gzip", FetchKind::Json, compressed},
      {"/Identity", FetchKind::Json, compressed},
      {"/identity", FetchKind::Json, "ok"},
      {"/moved", FetchKind::Json, "NMOS endpoint returned HTTP 301; redirects are disabled"},
      {"/missing", FetchKind::Json, "NMOS endpoint returned HTTP 404; redirects are disabled"},
      {"/json/exact", FetchKind::Json, "ok"},
      {"/json/over", FetchKind::Json, too_large},
      {"/plain.sdp", FetchKind::Sdp, "ok"},
      {"/octet.sdp", FetchKind::Sdp, type},
      {"/sdp/a.sdp", FetchKind::Json, type},
      {"/sdp/exact.sdp", FetchKind::Sdp, "ok"},
      {"/sdp/over.sdp", FetchKind::Sdp, too_large},
      {"/chunked/sdp/exact.sdp", FetchKind::Sdp, "ok"},
      {"/chunked/sdp/over.sdp", FetchKind::Sdp, too_large},
  };
  for (const Case& c : cases) EXPECT_EQ(text(get(r + c.path, c.kind)), c.outcome) << c.path;
  auto chunked = get(r + "/chunked/sdp/exact.sdp", FetchKind::Sdp);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body.size(), 16'384u);
  EXPECT_EQ(nmos::http::find_header(chunked->headers, "content-length"), nullptr);

  const auto json_of = [&](std::string path) {
    auto url = nmos::http::check_http_url(r + path);
    auto client = nmos::http::make_client(runtime_);
    auto out = run(nmos::http::fetch_json(*client, config_, *url));
    return out ? std::string("ok") : nmos::format_nmos_error(out.error());
  };
  EXPECT_EQ(json_of("/json/resource"), "ok");
  EXPECT_EQ(json_of("/json/resource-over"), too_large);
  EXPECT_EQ(json_of("/json/deep-ok"), "ok");
  EXPECT_EQ(json_of("/json/deep"), "invalid NMOS JSON response");

  auto closed = test_support::free_loopback_port();
  EXPECT_EQ(text(get(origin(closed) + "/x", FetchKind::Json)),
            "NMOS endpoint could not be reached");
}

TEST_F(NmosFetchPeer, CredentialOnlyToTheRegistryOriginAndTlsVerified) {
  const fs::path log = fs::path(dir_->path()) / "access.log";
  const std::size_t before = slurp(log).size();
  EXPECT_TRUE(get(origin(registry_) + "/json/ok?to=registry", FetchKind::Json));
  EXPECT_TRUE(get(origin(other_) + "/sdp/a.sdp", FetchKind::Sdp));
  EXPECT_TRUE(get(origin(tls_, "https") + "/json/ok", FetchKind::Json));
  EXPECT_EQ(text(get(origin(tls_, "https") + "/json/ok", FetchKind::Json, "other.pem")),
            "NMOS endpoint could not be reached");
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    lines = slurp(log).substr(before);
    if (std::count(lines.begin(), lines.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(
      lines.find(std::to_string(registry_) + " /json/ok|Bearer fixture-token|application/json"),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find(std::to_string(other_) + " /sdp/a.sdp|-|application/sdp"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(std::to_string(tls_) + " /json/ok|-|"), std::string::npos) << lines;
}

}  // namespace
