// Requests per second and 99th-percentile latency of a small JSON route of the operator listener
// (all router-wide layers in place) at 1 and 64 keep-alive connections on loopback, beside nginx
// serving the same bytes with the same headers. The nginx runs are left out, with a note, when
// nginx is not installed. Each run lasts a fixed time; the counters are the result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/ids.hpp"
#include "common/unique_fd.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "loopback.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/api/v1/access";
constexpr std::string_view kBody =
    R"({"auth_required":true,"mode":"tokens","roles":["admin","viewer"]})";
constexpr auto kRunTime = 2s;
constexpr std::size_t kMaxSamplesPerConnection = 2'000'000;

struct LoadResult {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  double p99_us = 0;
};

// Reads one answer with a Content-Length body; false on a broken connection.
bool read_answer(int fd, std::string& buffer) {
  std::size_t header_end = std::string::npos;
  std::size_t total = 0;
  char chunk[16384];
  while (true) {
    if (header_end == std::string::npos) {
      header_end = buffer.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::size_t length = 0;
        std::string lower = buffer.substr(0, header_end);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("content-length:");
        if (at == std::string::npos) return false;
        length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        total = header_end + 4 + length;
      }
    }
    if (header_end != std::string::npos && buffer.size() >= total) {
      buffer.erase(0, total);
      return true;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

LoadResult run_load(std::uint16_t port, int connections) {
  std::string request = "GET " + std::string(kPath) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(connections));
  std::atomic<std::uint64_t> errors{0};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kRunTime;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto& samples = latencies[static_cast<std::size_t>(c)];
      samples.reserve(1 << 16);
      common::UniqueFd fd = bench::connect_loopback(port);
      if (!fd) {
        ++errors;
        return;
      }
      std::string buffer;
      while (samples.size() < kMaxSamplesPerConnection) {
        auto t0 = std::chrono::steady_clock::now();
        if (t0 >= deadline) break;
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()) ||
            !read_answer(fd.get(), buffer)) {
          ++errors;
          return;
        }
        auto t1 = std::chrono::steady_clock::now();
        samples.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (auto& s : latencies) all.insert(all.end(), s.begin(), s.end());
  result.requests = all.size();
  result.errors = errors;
  if (!all.empty()) {
    std::size_t index = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
    result.p99_us = all[index] / 1000.0;
  }
  return result;
}

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = static_cast<double>(r.requests) / r.seconds;
  state.counters["p99_us"] = r.p99_us;
  state.counters["errors"] = static_cast<double>(r.errors);
  state.SetIterationTime(r.seconds);
}

// ---------------------------------------------------------------------------------------
// The operator listener with one small JSON handler

void BM_OperatorJson(benchmark::State& state) {
  http::OperatorRouterSettings settings;
  settings.access.admin_token_digest = common::sha256(std::string_view("bench-admin-token"));
  auto body = std::make_shared<const std::string>(kBody);
  settings.handlers.push_back(
      {http::Method::Get, std::string(kPath),
       [body](http::Request&) -> http::Reply { return http::json_response(200, body); }});
  http::IpSocketAddress bind;
  bind.ip = {127, 0, 0, 1};
  auto listener = http::bind_listener(bind);
  if (!listener) {
    state.SkipWithError("cannot bind the loopback listener");
    return;
  }
  std::uint16_t port = listener->local_port();
  settings.host_policy.local_port = port;
  auto router = http::build_operator_router(std::move(settings));
  boost::asio::io_context io;
  auto server = http::Server::start(io, std::move(*listener),
                                    std::make_shared<const http::Router>(std::move(*router)));
  std::thread runner([&] { io.run(); });

  for (auto _ : state) report(state, run_load(port, static_cast<int>(state.range(0))));

  boost::asio::post(io, [&] { server->abort(); });
  io.stop();
  runner.join();
  server.reset();
}
BENCHMARK(BM_OperatorJson)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------
// nginx with the same bytes and headers

std::optional<std::string> find_nginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

std::uint16_t free_loopback_port() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// One nginx process (no master, one worker loop) on a loopback port, stopped when dropped.
class Nginx {
 public:
  Nginx(const std::string& binary, std::uint16_t port) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvane-bench-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "temp");
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << (dir_ / "error.log").string() << ";\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  server_tokens off;\n"
         << "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << (dir_ / "temp").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "temp").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "temp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location = " << kPath << " {\n"
         << "      default_type application/json;\n"
         << "      add_header cache-control no-store always;\n"
         << "      add_header x-content-type-options nosniff always;\n"
         << "      add_header content-security-policy \"" << http::kContentSecurityPolicy
         << "\" always;\n"
         << "      return 200 '" << kBody << "';\n    }\n  }\n}\n";
    conf.close();
    std::string prefix = dir_.string() + "/";
    std::string conf_path = (dir_ / "nginx.conf").string();
    std::vector<std::string> args = {binary, "-p", prefix, "-c", conf_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool started() const { return pid_ > 0; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

bool wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (bench::connect_loopback(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void BM_NginxJson(benchmark::State& state, std::string binary) {
  std::uint16_t port = free_loopback_port();
  Nginx nginx(binary, port);
  if (!nginx.started() || !wait_until_listening(port)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  for (auto _ : state) report(state, run_load(port, static_cast<int>(state.range(0))));
}

[[maybe_unused]] const bool kNginxRegistered = [] {
  auto binary = find_nginx();
  if (!binary) {
    std::fprintf(stderr, "nginx is not installed: its comparison runs are skipped\n");
    return false;
  }
  benchmark::RegisterBenchmark("BM_NginxJson", BM_NginxJson, *binary)
      ->Arg(1)
      ->Arg(64)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
