// The radio extent owner and the radio extent opening. A unit no extent could ever take is
// refused before any extent is touched: closing the current extent for it would only open a
// new one that cannot take it either, again and again.
#include "logger/writer_radio_owner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/archive_path.hpp"
#include "logger/manifest.hpp"

namespace logger {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000;

class UnavailableRadioMedia final : public RadioExtentMedia {
 public:
  common::IoResult<void> open(RadioExtentState&, const RadioUnit&) override { return refuse(); }
  common::IoResult<void> append(RadioExtentState&, const RadioUnit&) override { return refuse(); }
  common::IoResult<void> finalize(RadioExtentState&, std::string_view) override { return refuse(); }

 private:
  static common::IoResult<void> refuse() {
    return common::io_failure(
        common::IoError(common::IoErrorKind::Unsupported, std::string(kRadioFormatsUnavailable)));
  }
};

std::string counter_segment_id(std::string_view session_id, std::uint64_t counter) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(counter));
  return std::string(session_id) + "-" + digits;
}

common::IoResult<void> write_radio_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (n == 0) return common::io_failure(common::IoError::of_kind(common::IoErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

RadioExtentMedia& unavailable_radio_media() {
  static UnavailableRadioMedia media;
  return media;
}

bool extent_limit_reached(std::uint64_t unit_length, const store::SoftwareProducer& producer,
                          std::uint64_t now_ns, std::uint32_t limit_seconds,
                          const RadioExtentState& extent) {
  if (unit_length == 0 || extent.finished || unit_length > kRadioMaxUnitBytes) return true;
  if (extent.units >= kRadioMaxUnits) return true;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(extent.accounted_bytes, unit_length + kRadioUnitHeaderBytes, &total) ||
      total > kRadioMaxExtentBytes)
    return true;
  if (!(producer == extent.producer)) return true;
  return now_ns >= extent.started_ns &&
         now_ns - extent.started_ns >= std::uint64_t{limit_seconds} * kNsPerSecond;
}

std::uint8_t storage_error_code(const common::IoError& error) {
  return recording_quota::quota_stop_code(error).value_or(recording_quota::kNotStopped);
}

RadioExtentOwner::RadioExtentOwner(RadioExtentMedia& media, std::string session_id,
                                   std::uint64_t last_counter)
    : media_(media), session_id_(std::move(session_id)), counter_(last_counter) {}

void RadioExtentOwner::register_producer(std::string_view source_id, RadioBinding binding) {
  producers_.insert_or_assign(std::string(source_id), std::move(binding));
}

const RadioExtentState* RadioExtentOwner::extent(std::string_view source_id) const {
  auto it = extents_.find(source_id);
  return it == extents_.end() ? nullptr : &it->second;
}

common::IoResult<void> RadioExtentOwner::close_extent(std::string_view source_id,
                                                      std::string_view reason) {
  auto it = extents_.find(source_id);
  if (it == extents_.end()) return {};
  RadioExtentState extent = std::move(it->second);
  extents_.erase(it);
  extent.finished = true;
  return media_.finalize(extent, reason);
}

common::IoResult<void> RadioExtentOwner::end_of_stream(std::string_view source_id) {
  return close_extent(source_id, kEndOfStream);
}

common::IoResult<void> RadioExtentOwner::accept_unit(
    std::string_view source_id, const RadioUnit& unit, const store::SoftwareProducer& producer,
    const RadioBinding& binding, std::uint64_t now_ns, const RecorderSettings& settings) {
  // 1. A latched quota stop ends the extent and refuses with its code.
  auto ledger = recording_quota::current_quota_ledger();
  if (ledger) {
    const std::uint8_t stop = ledger->source_stop_state(source_id);
    if (stop != recording_quota::kNotStopped) {
      (void)close_extent(source_id, kEndExtentLimit);
      return common::io_failure(recording_quota::quota_stop_error(stop));
    }
  }
  // 2. The registered producer and its binding.
  auto registered = producers_.find(source_id);
  if (registered == producers_.end())
    return common::io_failure(common::invalid_input_error(kRadioProducerUnbound));
  if (!(registered->second.producer == producer) ||
      !(binding.producer == registered->second.producer) ||
      binding.position < registered->second.position)
    return common::io_failure(common::invalid_input_error(kRadioProducerMismatch));
  // 3. An Ogg stream continues page by page within its logical stream.
  if (producer.ogg_serial) {
    if (!unit.ogg_page_sequence)
      return common::io_failure(common::invalid_input_error(kRadioOggDiscontinuity));
    auto last = last_ogg_sequence_.find(source_id);
    auto open = extents_.find(source_id);
    const bool same_stream = open != extents_.end() && open->second.producer == producer;
    if (last != last_ogg_sequence_.end() && same_stream &&
        *unit.ogg_page_sequence != last->second + 1)
      return common::io_failure(common::invalid_input_error(kRadioOggDiscontinuity));
  }
  // A unit that no extent can take is refused once; the extent stays as it is.
  if (unit.bytes.empty() || unit.bytes.size() > kRadioMaxUnitBytes)
    return common::io_failure(common::invalid_input_error(kRadioUnitOutOfBounds));

  // 4. Close a full extent, open the next.
  auto current = extents_.find(source_id);
  if (current != extents_.end() &&
      extent_limit_reached(unit.bytes.size(), producer, now_ns, settings.segment_seconds,
                           current->second)) {
    const bool same = current->second.producer == producer;
    if (auto closed = close_extent(source_id, same ? kEndExtentLimit : kEndEpochChanged); !closed)
      return closed;
    current = extents_.end();
  }
  if (current == extents_.end()) {
    if (counter_ == UINT64_MAX)
      return common::io_failure(common::other_io_error(kArchiveIdentityExhausted));
    RadioExtentState extent;
    extent.segment_id = counter_segment_id(session_id_, counter_ + 1);
    extent.producer = producer;
    extent.started_ns = now_ns;
    extent.next_byte = unit.byte_position;
    extent.next_ordinal = unit.ordinal;
    if (auto opened = media_.open(extent, unit); !opened) return opened;
    ++counter_;
    current = extents_.emplace(std::string(source_id), std::move(extent)).first;
  }

  // 5. and 6. The append; a quota stop is latched and ends the extent, any other failure
  // drops it.
  if (auto appended = media_.append(current->second, unit); !appended) {
    const std::uint8_t code = storage_error_code(appended.error());
    if (code != recording_quota::kNotStopped) {
      if (ledger) ledger->record_source_stop(source_id, code);
      (void)close_extent(source_id, kEndExtentLimit);
    } else {
      extents_.erase(current);
    }
    return appended;
  }
  RadioExtentState& extent = current->second;
  extent.units += 1;
  extent.accounted_bytes += unit.bytes.size() + kRadioUnitHeaderBytes;
  extent.next_byte = unit.byte_position + unit.bytes.size();
  extent.next_ordinal = unit.ordinal + 1;
  if (unit.ogg_page_sequence)
    last_ogg_sequence_.insert_or_assign(std::string(source_id), *unit.ogg_page_sequence);
  return {};
}

common::IoResult<RadioExtentDocuments> unavailable_radio_documents(std::string_view,
                                                                   const store::SoftwareProducer&,
                                                                   const ClockObservation&,
                                                                   std::uint64_t, bool) {
  return common::io_failure(
      common::IoError(common::IoErrorKind::Unsupported, std::string(kRadioFormatsUnavailable)));
}

common::IoResult<OpenRadioExtent> open_radio_extent(
    const RecorderSettings& settings, std::optional<std::string_view> owner,
    SessionLeaseSlot& lease_slot, std::string_view segment_id,
    const store::SoftwareProducer& producer, const ClockObservation& clock,
    std::uint64_t first_byte, std::uint64_t first_ordinal, const RadioDocumentBuilder& documents) {
  // 1. Identity and bounds: the segment belongs to the owner's session.
  std::uint64_t ignored = 0;
  const std::string_view session_id = segment_id.substr(0, 32);
  if (!is_segment_id(segment_id) || (owner && session_id != *owner) ||
      __builtin_add_overflow(first_byte, kRadioMaxExtentBytes, &ignored) ||
      __builtin_add_overflow(first_ordinal, kRadioMaxUnits, &ignored))
    return common::io_failure(common::invalid_input_error(kRadioSegmentInvalid));
  // 2. A finite limit needs an accounting ledger.
  if (auto ready = recording_quota::check_quota_ledger_ready(settings.has_quota_limit()); !ready)
    return common::io_failure(std::move(ready.error()));
  // 3. The host observation.
  const std::uint64_t host_ms = unix_now_ms();
  if (host_ms > kMaxUnixMs)
    return common::io_failure(common::invalid_input_error(kRadioHostObservationInvalid));
  // 4. and 5. The clock window, manifest base, intent and header come from the media format.
  auto docs = documents(segment_id, producer, clock, host_ms, owner.has_value());
  if (!docs) return common::io_failure(std::move(docs.error()));
  if (docs->manifest_base.size() > kRadioManifestBaseMaxBytes)
    return common::io_failure(common::invalid_data_error(kRadioManifestHeadroom));
  if (owner && (docs->intent_line.empty() || docs->intent_line.size() > kIntentFileMaxBytes))
    return common::io_failure(common::invalid_input_error(kMetadataEnvelopeExceeded));
  // 6. The root.
  auto root = open_recording_root(settings, true);
  if (!root) return common::io_failure(std::move(root.error()));
  // 7. A decision under a global limit.
  std::optional<recording_quota::QuotaDecision> decision;
  if (settings.recording_quota.global_limit_mib) {
    auto prepared =
        recording_quota::prepare_decision(producer.producer_run_id, kQuotaDecisionBytes);
    if (!prepared) return common::io_failure(storage_full_error(prepared.error()));
    decision = std::move(*prepared);
  }
  // 8. Credit: header (and intent), producer description and the first unit's header.
  OpenRadioExtent extent;
  const std::uint64_t growth = (owner ? docs->intent_line.size() : 0) +
                               docs->header_and_producer.size() + kRadioUnitHeaderBytes;
  auto credit = recording_quota::reserve_output_credit(producer.producer_run_id, growth,
                                                       kCompletionFundingBytes);
  if (!credit) return common::io_failure(std::move(credit.error()));
  extent.credit = std::move(*credit);
  // 9. Lease, witness, archive check and intent of an owned extent.
  if (owner) {
    if (!lease_slot) {
      auto request = prepare_session_lease(settings, *owner, session_id);
      if (!request) return common::io_failure(quota_storage_error(settings, request.error()));
      auto lease = acquire_session_lease(std::move(*request));
      if (!lease) return common::io_failure(quota_storage_error(settings, lease.error()));
      lease_slot = std::move(*lease);
    }
    if (decision) {
      if (auto confirmed = recording_quota::confirm_decision(*decision); !confirmed)
        return common::io_failure(storage_full_error(confirmed.error()));
    }
    if (!lease_slot) return common::io_failure(common::invalid_data_error(kMissingRadioLease));
    if (auto same = check_session_archive(*lease_slot, root->get()); !same)
      return common::io_failure(std::move(same.error()));
    if (auto written =
            write_intent_file(lease_slot->directory.get(), segment_id, docs->intent_line);
        !written)
      return common::io_failure(std::move(written.error()));
    if (extent.credit) {
      if (auto settled = extent.credit->settle(docs->intent_line.size()); !settled)
        return common::io_failure(std::move(settled.error()));
    }
  }
  // 10. and 11. The file, its header and producer description; the digest starts with them.
  auto file = common::create_archive_file_at(root->get(), std::string(segment_id) + ".radioextent");
  if (!file) return common::io_failure(quota_storage_error(settings, file.error()));
  if (auto written = write_radio_bytes(file->get(), docs->header_and_producer); !written)
    return common::io_failure(std::move(written.error()));
  if (extent.credit) {
    if (auto settled = extent.credit->settle(docs->header_and_producer.size()); !settled)
      return common::io_failure(std::move(settled.error()));
  }
  extent.digest.update(docs->header_and_producer);
  extent.bytes = docs->header_and_producer.size();
  extent.file = std::move(*file);
  extent.root = std::move(*root);
  return extent;
}

}  // namespace logger
