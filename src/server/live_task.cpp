// The live state task. The monitoring state's lock is held only while the document is built from
// it; the recorder is asked before the lock (its answers may be late, and a late answer must not
// hold up every status reader), and the members that need no lock are added after it.
#include "server/live_task.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "http/api_async.hpp"
#include "server/runtime.hpp"
#include "server/software_status.hpp"
#include "status/recorder_views.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBridgeUnavailable =
    "AES67 to AES3 bridge is not available in this build";
// The recorder's output observation revision while no recorder reports observations.
constexpr std::string_view kNoObservationRevision = "0";

// The answers of one tick's recorder reads, filled on a blocking worker.
struct ObservationReads {
  std::mutex mutex;
  ObservationMap answers;
  bool done = false;
  http::SharedStatusSignal finished = http::make_status_signal();
};

// Reads every row source's observations on a blocking worker; what has not arrived within the
// bound reads as not observed, and the late worker's answers are dropped.
asio::awaitable<ObservationMap> read_observations(ServerRuntime& runtime,
                                                  const status::RecorderObservationReader& reader,
                                                  std::vector<std::string> sources) {
  using namespace asio::experimental::awaitable_operators;
  if (!reader || sources.empty()) co_return ObservationMap{};
  auto reads = std::make_shared<ObservationReads>();
  const bool queued = runtime.blocking().post([reads, reader, sources = std::move(sources)] {
    ObservationMap answers;
    for (const std::string& id : sources) {
      status::RecorderObservations seen;
      seen.pcm = reader(id, std::string_view("pcm"));
      seen.all = reader(id, std::nullopt);
      answers.emplace(id, std::move(seen));
    }
    {
      std::lock_guard lock(reads->mutex);
      reads->answers = std::move(answers);
      reads->done = true;
    }
    reads->finished->bump_and_notify();
  });
  if (!queued) co_return ObservationMap{};
  asio::steady_timer bound(co_await asio::this_coro::executor);
  bound.expires_after(kRecorderObservationBound);
  while (true) {
    {
      std::lock_guard lock(reads->mutex);
      if (reads->done) co_return std::move(reads->answers);
    }
    auto woken = co_await (http::changed(reads->finished) ||
                           bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return ObservationMap{};
  }
}

std::vector<std::string> sources_to_read(const LiveTaskInputs& inputs) {
  std::lock_guard lock(inputs.state->mutex);
  bool truncated = false;
  return view_row_sources(inputs.state->state, truncated);
}

// The recorder views over the row sources. A row needs this recorder's status for its source;
// while the recorder is not part of this build none can be built, so every row is left out and
// the views say they were truncated.
void add_recorder_views(nlohmann::json& document, const LiveTaskInputs& inputs,
                        const ObservationMap& observations, std::uint64_t now) {
  const status::MonitorState& state = inputs.state->state;
  bool truncated = false;
  std::vector<status::ViewRow> observation_rows;
  std::vector<status::ViewRow> pcm_rows;
  for (const std::string& id : view_row_sources(state, truncated)) {
    auto source = std::ranges::find_if(state.configured_sources,
                                       [&](const auto& s) { return s.source_id == id; });
    if (source == state.configured_sources.end()) {
      truncated = true;
      continue;
    }
    auto seen = observations.find(id);
    const status::RecorderObservations none;
    const auto facts = status::fill_source_facts(
        state, *source, seen == observations.end() ? none : seen->second, now);
    (void)facts;  // this recorder's status for the row comes with the recorder
    truncated = true;
  }
  auto observed = status::observations_page(std::move(observation_rows), truncated,
                                            status::observation_row_invalid);
  auto details =
      status::pcm_details_page(std::move(pcm_rows), truncated, status::pcm_details_row_invalid);
  document["recorder_observations"] =
      observed ? std::move(*observed) : status::empty_observations_page();
  document["recorder_pcm_details"] =
      details ? std::move(*details) : status::empty_pcm_details_page();
}

}  // namespace

std::vector<std::string> view_row_sources(const status::MonitorState& state, bool& truncated) {
  // Recorder pairs are not part of this build: the rows are the configured sources.
  std::vector<std::string> rows;
  for (const config::SourceConfig& source : state.configured_sources) {
    if (rows.size() >= status::kMaxViewRows) break;
    rows.push_back(source.source_id);
  }
  truncated = rows.size() < state.configured_sources.size();
  return rows;
}

std::uint64_t uptime_ms(std::uint64_t now_uptime_ns, std::uint64_t started_at_uptime_ns) {
  if (now_uptime_ns < started_at_uptime_ns) return 0;
  return (now_uptime_ns - started_at_uptime_ns) / 1'000'000;
}

nlohmann::json sample_state_document(const LiveTaskInputs& inputs,
                                     const ObservationMap& observations, std::uint64_t now) {
  nlohmann::json document;
  {
    std::lock_guard lock(inputs.state->mutex);
    document = status::build_state_snapshot(inputs.state->state, now, inputs.build);
    if (auto sources = document.find("sources"); sources != document.end() && sources->is_array()) {
      for (nlohmann::json& source : *sources) {
        if (!source.is_object()) continue;
        auto id = source.find("source_id");
        if (id == source.end() || !id->is_string()) continue;
        source["recorder_view_ref"] =
            status::display_reference(inputs.process_incarnation, id->get<std::string>());
      }
    }
    add_recorder_views(document, inputs, observations, now);
  }
  document["node_roles"] = inputs.node_roles ? inputs.node_roles() : nlohmann::json(nullptr);
  document["bridge"] = {{"available", false}, {"reason", kBridgeUnavailable}};
  document["software_status"] = inputs.update_check ? software_status_document(*inputs.update_check)
                                                    : nlohmann::json(nullptr);
  document["uptime_ms"] = uptime_ms(now, inputs.started_at_uptime_ns);
  document["recording_output_observation_revision"] = kNoObservationRevision;
  status::redact_secrets(document);
  return document;
}

asio::awaitable<void> run_live_state_task(ServerRuntime& runtime, LiveTaskInputs inputs) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::use_awaitable);
    // Missed ticks are skipped.
    const auto now = std::chrono::steady_clock::now();
    do next += kLiveTick;
    while (next <= now);

    if (!inputs.hub->wants_sample()) continue;
    // The recorder push to paired recorders is not part of this build: it has nothing to do.
    ObservationMap observations =
        co_await read_observations(runtime, inputs.recorder, sources_to_read(inputs));
    const live::Instant sampled_at = inputs.hub->now();
    const std::uint64_t reading = common::uptime_raw_now_ns();
    nlohmann::json document = sample_state_document(inputs, observations, reading);
    inputs.hub->publish(std::move(document), sampled_at);
  }
}

}  // namespace server
