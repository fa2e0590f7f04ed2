// First-failure diagnostics of PCM reads: when the switch TOLVANE_EXPORT_FIRST_FAILURES is
// exactly "1" in the server's environment, each read context writes one line to standard error
// for the first failure of each of its two layers ("long" and "pcm"), classified by stage, error
// kind and a short reason code. The failure itself is returned to the caller unchanged. Read
// contexts are used from several workers: the per-layer flags are atomic exchanges, so exactly
// one line per layer and context is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace model {

inline constexpr std::string_view kFirstFailureSwitch = "TOLVANE_EXPORT_FIRST_FAILURES";
inline constexpr std::string_view kFirstFailurePrefix = "EXPORT_FIRST_FAILURE ";

enum class PcmReadLayer : std::uint8_t { Long, Pcm };

enum class PcmReadStage : std::uint8_t {
  WaitAlias,
  HeaderAlias,
  PageCommand,
  PageAdmit,
  PagePrepared,
  PageRead,
  ChunkBytes,
  PayloadAlias,
  PageValidate,
  PageFinish,
  Progress,
  Advance,
  FinalAlias,
  Terminal,
  WorkerRead,
  PostReadGuard,
};

std::string_view pcm_read_stage_name(PcmReadStage stage);
// "not_found", "permission_denied", "would_block", "invalid_input", "invalid_data", "timed_out",
// "interrupted", "unexpected_eof", or "other".
std::string_view pcm_read_error_kind(common::IoErrorKind kind);
// The short code of a known error text (matched whole and exactly), else "unknown".
std::string_view pcm_read_error_reason(std::string_view text);

struct FirstFailureLog {
  bool enabled = false;
  std::uint64_t ordinal = 0;  // among the enabled contexts of this process, from 0
  std::atomic<bool> long_logged{false};
  std::atomic<bool> pcm_logged{false};
};

// The log of a new read context: reads the switch; an enabled log takes the next ordinal of the
// process.
FirstFailureLog new_first_failure_log();
// The same with the switch's value given (nullptr: unset) and the counter the ordinals come
// from. Once the counter holds its largest value no further log is enabled.
FirstFailureLog new_first_failure_log(const char* switch_value,
                                      std::atomic<std::uint64_t>& counter);

// The line for this failure, without the newline:
// EXPORT_FIRST_FAILURE {"schema":1,"ordinal":N,"layer":..,"stage":..,"error_kind":..,"reason":..}
std::string first_failure_line(std::uint64_t ordinal, PcmReadLayer layer, PcmReadStage stage,
                               const common::IoError& error);

// Writes the line under the standard-error lock when the log is enabled and this layer has not
// written one yet.
void write_pcm_read_error(FirstFailureLog& log, PcmReadLayer layer, PcmReadStage stage,
                          const common::IoError& error);

// Pass-through steps of the layer "long": an error is logged at its stage, then the result is
// returned unchanged.
template <class T>
common::IoResult<T> log_final_alias_failure(common::IoResult<T> result, FirstFailureLog& log) {
  if (!result)
    write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::FinalAlias, result.error());
  return result;
}
template <class T>
common::IoResult<T> log_header_alias_failure(common::IoResult<T> result, FirstFailureLog& log) {
  if (!result)
    write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::HeaderAlias, result.error());
  return result;
}
template <class T>
common::IoResult<T> log_payload_alias_failure(common::IoResult<T> result, FirstFailureLog& log) {
  if (!result)
    write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::PayloadAlias, result.error());
  return result;
}

}  // namespace model
