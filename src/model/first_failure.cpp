// First-failure lines. The reason is matched against the error's whole display text, so a
// message that gained any detail reads "unknown" rather than being misfiled.
#include "model/first_failure.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/stderr_log.hpp"

namespace model {
namespace {

constexpr std::array<std::string_view, 16> kPcmReadStageNames{
    "wait_alias",  "header_alias",  "page_command",  "page_admit",     "page_prepared", "page_read",
    "chunk_bytes", "payload_alias", "page_validate", "page_finish",    "progress",      "advance",
    "final_alias", "terminal",      "worker_read",   "post_read_guard"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kPcmReadReasons{{
    {"long PCM output credit", "long_output_credit"},
    {"long PCM alias deadline", "long_alias_deadline"},
    {"long PCM shared queue busy", "long_queue_busy"},
    {"long PCM original deadline", "long_deadline"},
    {"long PCM page finish expired", "long_finish_expired"},
    {"long PCM command outcome unknown", "long_command_unknown"},
    {"long PCM original authority expired", "long_authority_expired"},
    {"PCM reader not prepared", "pcm_reader_not_prepared"},
    {"PCM read owner replaced", "pcm_owner_replaced"},
    {"PCM late read completion", "pcm_late_completion"},
    {"PCM archive root changed", "reader_root_changed"},
    {"PCM read deadline expired", "pcm_read_deadline"},
    {"PCM reader already failed", "reader_already_failed"},
    {"PCM read authority expired", "pcm_read_authority_expired"},
    {"PCM read authority changed", "pcm_read_authority_changed"},
    {"PCM read completion unknown", "pcm_completion_unknown"},
    {"PCM bytes expired or cancelled", "pcm_bytes_expired"},
    {"PCM read failed or became uncertain", "pcm_read_uncertain"},
    {"PCM shared command queue unavailable", "pcm_queue_unavailable"},
    {"PCM source namespace or identity changed", "reader_source_changed"},
    {"PCM exact source hold missing or replaced", "reader_hold_changed"},
    {"previous PCM command or bytes remain owned", "inner_credit_owned"},
    {"PCM authority or original deadline expired", "reader_authority_or_deadline"},
    {"PCM byte authority changed during root check", "pcm_bytes_authority_changed"},
    {"PCM post-read authority or EOF verification rejected", "post_read_guard_rejected"},
}};

// Enabled contexts of this process so far.
std::atomic<std::uint64_t> g_first_failure_contexts{0};

}  // namespace

std::string_view pcm_read_stage_name(PcmReadStage stage) {
  return kPcmReadStageNames[static_cast<std::size_t>(stage)];
}

std::string_view pcm_read_error_kind(common::IoErrorKind kind) {
  using enum common::IoErrorKind;
  switch (kind) {
    case NotFound:
      return "not_found";
    case PermissionDenied:
      return "permission_denied";
    case WouldBlock:
      return "would_block";
    case InvalidInput:
      return "invalid_input";
    case InvalidData:
      return "invalid_data";
    case TimedOut:
      return "timed_out";
    case Interrupted:
      return "interrupted";
    case UnexpectedEof:
      return "unexpected_eof";
    default:
      return "other";
  }
}

std::string_view pcm_read_error_reason(std::string_view text) {
  for (const auto& [message, reason] : kPcmReadReasons)
    if (text == message) return reason;
  return "unknown";
}

FirstFailureLog new_first_failure_log() {
  const char* value = std::getenv(std::string(kFirstFailureSwitch).c_str());
  return new_first_failure_log(value, g_first_failure_contexts);
}

FirstFailureLog new_first_failure_log(const char* switch_value,
                                      std::atomic<std::uint64_t>& counter) {
  if (switch_value == nullptr || std::string_view(switch_value) != "1") return FirstFailureLog{};
  std::uint64_t next = counter.load(std::memory_order_relaxed);
  do {
    if (next == std::numeric_limits<std::uint64_t>::max()) return FirstFailureLog{};
  } while (!counter.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
  return FirstFailureLog{.enabled = true, .ordinal = next};
}

std::string first_failure_line(std::uint64_t ordinal, PcmReadLayer layer, PcmReadStage stage,
                               const common::IoError& error) {
  std::string line(kFirstFailurePrefix);
  common::StringSink sink(line);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("schema").u64(1);
  w.key("ordinal").u64(ordinal);
  w.key("layer").string(layer == PcmReadLayer::Long ? "long" : "pcm");
  w.key("stage").string(pcm_read_stage_name(stage));
  w.key("error_kind").string(pcm_read_error_kind(error.kind()));
  w.key("reason").string(pcm_read_error_reason(error.message()));
  w.end_object();
  return line;
}

void write_pcm_read_error(FirstFailureLog& log, PcmReadLayer layer, PcmReadStage stage,
                          const common::IoError& error) {
  if (!log.enabled) return;
  std::atomic<bool>& logged = layer == PcmReadLayer::Long ? log.long_logged : log.pcm_logged;
  if (logged.exchange(true, std::memory_order_acq_rel)) return;
  common::write_stderr_line(first_failure_line(log.ordinal, layer, stage, error));
}

}  // namespace model
