// The kernel path of the owner packet staging. A run's outputs are staged first and published
// only when the packet is still inside the source's authority window and fresh after the run:
// a run that outlived its packet's freshness is discarded whole, never half applied.
#include "rtc/emitted_updates.hpp"

#include <algorithm>

#include "rtc/authority.hpp"
#include "rtc/owner_staging.hpp"
#include "rtc/sample_extent.hpp"

namespace rtc {

namespace {

constexpr std::uint64_t kKernelFreshNs = 100'000'000;

bool count_staging(CallbackOwner& o, std::uint64_t& counter) {
  if (counter == UINT64_MAX) {
    o.counter_overflow = true;
    o.fault = true;
    return false;
  }
  ++counter;
  return true;
}

bool kernel_ingress_fresh(std::uint64_t ingress, std::uint64_t now) {
  return ingress >= 1 && ingress <= now && now - ingress <= kKernelFreshNs;
}

AuthorityResult authority_window0(const CallbackOwner& o, common::RawClockPair pair) {
  return probe_authority(o.authority.get(), o.source_id, o.instance_token, o.generation,
                         pair.uptime_ns, pair.monotonic_ns, 0);
}

std::optional<audio_monitor::PublicationIdentity> kernel_publication_of(const CallbackOwner& o) {
  if (!o.authority || o.authority->expected_epoch_a == 0) return std::nullopt;
  return audio_monitor::PublicationIdentity{o.authority->expected_epoch_a,
                                            o.authority->expected_epoch_b};
}

class KernelStagingSink final : public audio_monitor::KernelOutputSink {
 public:
  explicit KernelStagingSink(EmittedStaging& staging) : staging_(staging) {}
  int push(audio_monitor::KernelOutput output) override {
    return stage_emitted_update(staging_.count, staging_, std::move(output)) ? 1 : 0;
  }

 private:
  EmittedStaging& staging_;
};

class OwnerKernelLiveHost final : public audio_monitor::LiveKernelHost {
 public:
  explicit OwnerKernelLiveHost(CallbackOwner& owner) : owner_(owner) {}

  int probe_published_positions(const audio_monitor::LiveKernelState&,
                                common::RawClockPair clocks) override {
    switch (authority_window0(owner_, clocks)) {
      case AuthorityResult::Held:
        return 0;
      case AuthorityResult::Pending:
        return 1;
      default:
        return 2;
    }
  }

  bool forward_detector_transitions(audio_monitor::LiveKernelState&,
                                    std::vector<model::Event> transitions) override {
    return publish_source_rows(owner_, std::move(transitions));
  }

 private:
  CallbackOwner& owner_;
};

bool kernel_selects_own_source(const audio_monitor::AnalysisKernel& k) {
  return k.settings.source_ids.empty() ||
         std::ranges::find(k.settings.source_ids, k.source.source_id) != k.settings.source_ids.end();
}

}  // namespace

void EmittedStaging::clear() {
  for (auto& entry : entries) entry.reset();
  count = 0;
}

bool stage_emitted_update(std::size_t& count, EmittedStaging& staging,
                          audio_monitor::KernelOutput update) {
  if (count >= kStagingEntries) return true;
  staging.entries[count] = std::move(update);
  ++count;
  return false;
}

bool publish_source_rows(CallbackOwner& o, std::vector<model::Event> rows) {
  if (rows.empty()) return true;
  const std::string_view source = o.kernel ? std::string_view(o.kernel->live.source_id)
                                           : std::string_view(o.source_id);
  for (const model::Event& row : rows)
    if (row.source_id != source) return false;
  // Without a status model to take them, rows cannot be delivered.
  if (!o.kernel || !o.kernel->forward_transitions || !o.kernel->forward_transitions(rows))
    return false;
  OwnerKernelSlot& slot = *o.kernel;
  const std::uint64_t n = rows.size();
  slot.transitions_forwarded =
      slot.transitions_forwarded > UINT64_MAX - n ? UINT64_MAX : slot.transitions_forwarded + n;
  return true;
}

bool interrupt_analysis(CallbackOwner& o, std::uint64_t uptime_ns) {
  if (o.kernel) {
    audio_monitor::EmittedUpdateQueue& queue = o.kernel->live.queue;
    const std::uint64_t queued = queue.size();
    if (o.counters.updates_dropped > UINT64_MAX - queued) {
      o.counters.updates_dropped = UINT64_MAX;
      o.counter_overflow = true;
      o.fault = true;
      return false;
    }
    o.counters.updates_dropped += queued;
    queue.clear();
  }
  if (!mark_interrupted(o)) return false;
  if (!o.kernel) return true;
  // The interruption finding: every live detector of the source loses its evidence.
  audio_monitor::LiveKernelState& live = o.kernel->live;
  return publish_source_rows(
      o, audio_monitor::mark_live_analysis_stale(live.live_table, live.source_id, uptime_ns));
}

std::shared_ptr<OwnerKernelSlot> make_owner_kernel_slot(const CallbackOwner& o,
                                                        std::uint64_t settings_revision) {
  auto slot = std::make_shared<OwnerKernelSlot>();
  audio_monitor::LiveKernelState& live = slot->live;
  live.source_id = o.source_id.empty() ? o.source.source_id : o.source_id;
  live.channels = o.source.channels;
  live.sample_rate = o.source.sample_rate;
  live.format = o.source.format == config::PcmFormat::L24 ? 1 : 0;
  live.engine_run_key = o.instance_token;
  live.publication = kernel_publication_of(o);
  live.settings_revision = settings_revision;
  live.settings = o.analysis;
  live.kernel = std::make_unique<audio_monitor::AnalysisKernel>(
      audio_monitor::build_kernel(o.source, o.analysis, settings_revision));
  live.clock = o.clock;
  return slot;
}

audio_monitor::PacketFacts packet_facts_of(const NativePacketRecord& r) {
  audio_monitor::PacketFacts f;
  f.interval_sequence = r.packet_number;
  f.start_frame = r.frames_before;
  f.run_identity = r.engine_word;
  f.order_stamp = r.ingress_time;
  f.frames = r.frames;
  f.channels = r.channels;
  f.sample_rate = r.sample_rate;
  f.wire_format = r.wire_format;
  f.frame_stride = r.bytes_per_frame;
  f.container_width = r.bytes_per_sample;
  f.pcm_state_code = r.flags;
  f.sample_offset = r.audio_offset;
  f.sample_width_code = r.audio_bytes;
  f.valid_frame_mask = r.am824_resolved_mask;
  return f;
}

bool drain_emitted_updates(std::size_t count, CallbackOwner& o) {
  OwnerKernelSlot& slot = *o.kernel;
  EmittedStaging& staging = slot.staging;
  OwnerKernelLiveHost host(o);
  bool ok = true;
  for (std::size_t i = 0; i < std::min(count, kStagingEntries) && ok; ++i) {
    std::optional<audio_monitor::KernelOutput> entry = std::move(staging.entries[i]);
    staging.entries[i].reset();
    if (!entry) continue;
    if (std::holds_alternative<audio_monitor::GapMarker>(*entry)) {
      if (!count_staging(o, o.counters.gaps)) {
        ok = false;
        break;
      }
      const std::uint64_t queued = slot.live.queue.size();
      if (o.counters.updates_dropped > UINT64_MAX - queued) {
        o.counters.updates_dropped = UINT64_MAX;
        o.counter_overflow = true;
        o.fault = true;
        ok = false;
        break;
      }
      o.counters.updates_dropped += queued;
      ok = audio_monitor::take_gap_marker(slot.live, host) && mark_interrupted(o);
      continue;
    }
    if (!count_staging(o, o.counters.updates_accepted)) {
      ok = false;
      break;
    }
    auto& observation = std::get<audio_monitor::ObservationOutput>(*entry);
    if (slot.live.queue.full()) {
      // The queue already holds 16: this one is dropped, the rest of the run with it.
      ok = count_staging(o, o.counters.updates_overflowed) &&
           count_staging(o, o.counters.updates_dropped) &&
           audio_monitor::take_observation(slot.live, std::move(observation), host) &&
           mark_interrupted(o);
      break;
    }
    ok = audio_monitor::take_observation(slot.live, std::move(observation), host);
  }
  staging.clear();
  return ok;
}

bool run_owner_kernel(CallbackOwner& o, const SampleExtent& extent,
                      const NativePacketRecord& record, common::RawClockPair pair,
                      std::optional<bool> link_fresh) {
  if (!o.kernel || !o.kernel->live.kernel) return true;
  OwnerKernelSlot& slot = *o.kernel;
  audio_monitor::AnalysisKernel& kernel = *slot.live.kernel;
  if (kernel.suspended) return count_staging(o, o.counters.kernel_skips);
  if (!kernel_selects_own_source(kernel)) return true;
  if (!count_staging(o, o.counters.kernel_entries)) return false;

  const bool fresh = link_fresh ? *link_fresh
                                : authority_window0(o, pair) == AuthorityResult::Held &&
                                      kernel_ingress_fresh(record.ingress_time, pair.uptime_ns);
  if (!fresh)
    return count_staging(o, o.counters.kernel_interruptions) && interrupt_analysis(o, pair.uptime_ns);

  OwnerKernelLiveHost host(o);
  const audio_monitor::PacketFacts facts = packet_facts_of(record);
  slot.live.publication = kernel_publication_of(o);
  slot.live.engine_run_key = o.instance_token;
  if (!audio_monitor::note_packet_position(slot.live, facts, host))
    return count_staging(o, o.counters.kernel_runs_discarded) &&
           interrupt_analysis(o, pair.uptime_ns);

  slot.staging.clear();
  KernelStagingSink sink(slot.staging);
  const int step = audio_monitor::analyze_owner_packet(
      &kernel, std::span<const std::uint8_t>(extent.payload, extent.length), facts,
      o.instance_token, slot.timings, sink);
  const auto after = common::read_raw_clock_pair(*o.clock);
  const bool still_fresh = step == 0 && after && authority_window0(o, *after) == AuthorityResult::Held &&
                           kernel_ingress_fresh(record.ingress_time, after->uptime_ns);
  if (!still_fresh) {
    slot.staging.clear();
    if (!count_staging(o, o.counters.kernel_runs_discarded)) return false;
    const std::uint64_t instant = after ? after->uptime_ns : pair.uptime_ns;
    if (step != 0 && !audio_monitor::abandon_emitted_updates(slot.live, instant, host))
      return false;
    return interrupt_analysis(o, instant);
  }
  if (!count_staging(o, o.counters.kernel_runs_published)) return false;
  return drain_emitted_updates(slot.staging.count, o);
}

}  // namespace rtc
