// Capture authority of a live native source and its pause transactions. The socket owner asks
// the source's published authority before it receives, after a refused datagram, after each
// lease and on its tick; a pause, resume or pause transfer is allowed only while the authority
// holds, and a pause yields a receipt that only the same live source takes back. Everything runs
// on the source's socket owner thread; refusals leave the source exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "rtc/authority.hpp"
#include "rtc/native_source.hpp"

namespace rtc {

// Mode 0 and mode 1 of the source's record at the given pair, with one retry of the modes that
// answered Pending at a fresh pair that did not go backwards.
AuthorityResult check_capture_authority(const CallbackOwner& owner, std::uint64_t uptime,
                                        std::uint64_t monotonic);

// The same at the current clock pair; a clock failure is the wrapper's own text.
std::expected<AuthorityResult, std::string> receive_authority(const CallbackOwner& owner);
std::expected<AuthorityResult, std::string> datagram_authority(const CallbackOwner& owner);
std::expected<AuthorityResult, std::string> tick_authority(const CallbackOwner& owner);

struct SourcePauseReceipt {
  PreparedIdentity identity;  // holds one count of the live flag
  const CallbackOwner* owner = nullptr;
  const void* key = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t uptime = 0;
  std::uint64_t monotonic = 0;
};

// A refused resume or transfer hands the receipt back with the text.
using ReceiptRefusal = std::pair<SourcePauseReceipt, std::string>;

std::expected<SourcePauseReceipt, std::string> pause_source(OwnerSourceState& source,
                                                            const void* key);
std::expected<void, ReceiptRefusal> resume_source(OwnerSourceState& source,
                                                  SourcePauseReceipt receipt);
std::expected<SourcePauseReceipt, ReceiptRefusal> transfer_pause(OwnerSourceState& source,
                                                                 SourcePauseReceipt receipt,
                                                                 const void* new_key);

}  // namespace rtc
