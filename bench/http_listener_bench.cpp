// The time a client waits for GET /api/v1/state of the control-only router while one other
// client holds idle connections against the listener: none, and 2,000 (more than the connection
// cap, so that every new connection first makes the longest idle one give way). Each iteration
// opens a connection, sends the request, reads the whole answer and closes; an idle connection is
// added back outside the timing, so that the listener stays at its cap. The process runs with the
// open-file limit raised as the server raises it at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/ids.hpp"
#include "common/unique_fd.hpp"
#include "http/server.hpp"
#include "loopback.hpp"
#include "server/control_only.hpp"
#include "server/process_limits.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kViewerToken = "viewer-token-0123456789abcdef0123456789abcde";

// Sends the request and reads until the server closes or the answer's body is complete; the
// status, or 0.
int get_state(std::uint16_t port) {
  common::UniqueFd fd = bench::connect_loopback(port);
  if (!fd) return 0;
  const std::string request =
      "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + kViewerToken + "\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string answer;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The control-only router on its own io_context thread. Fresh connections that never send
// anything stay for the whole run: their head limit is longer than any run.
class ListenerUnderTest {
 public:
  ListenerUnderTest() {
    server::ControlOnlyState settings;
    auto access = std::make_shared<http::OperatorAccess>();
    access->viewer_token_digest = common::sha256(kViewerToken);
    access->admin_token_digest = common::sha256(std::string("admin-token-") + kViewerToken);
    settings.access = access;
    settings.saved_config = std::make_shared<const server::SavedConfigSnapshot>();
    settings.update_status = [] { return nlohmann::json::object(); };
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    if (!listener) return;
    port = listener->local_port();
    server::HttpExposure exposure;
    exposure.local_port = port;
    auto router = server::build_router(std::move(settings), exposure);
    if (!router) return;
    http::ServerLimits limits;
    limits.header_timeout = std::chrono::hours(1);
    server_ = http::Server::start(io_, std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)), limits);
    cap = server_->connection_cap();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ListenerUnderTest() {
    if (!server_) return;
    boost::asio::post(io_, [this] { server_->abort(); });
    std::this_thread::sleep_for(100ms);
    io_.stop();
    thread_.join();
  }

  std::uint16_t port = 0;
  std::size_t cap = 0;

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

void BM_StateBesideIdleConnections(benchmark::State& state) {
  server::raise_open_file_limit();
  ListenerUnderTest listener;
  if (listener.port == 0) {
    state.SkipWithError("listener unavailable");
    return;
  }
  std::vector<common::UniqueFd> idle;
  const auto count = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < count; ++i) idle.push_back(bench::connect_loopback(listener.port));
  std::this_thread::sleep_for(500ms);  // every idle connection accepted
  std::vector<double> samples;
  std::size_t failures = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const int status = get_state(listener.port);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (status != 200) ++failures;
    if (count > 0) {
      state.PauseTiming();
      idle.push_back(bench::connect_loopback(listener.port));
      state.ResumeTiming();
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["idle"] = static_cast<double>(count);
  state.counters["cap"] = static_cast<double>(listener.cap);
  state.counters["failed"] = static_cast<double>(failures);
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.counters["max_us"] = samples.back();
  }
}
BENCHMARK(BM_StateBesideIdleConnections)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
