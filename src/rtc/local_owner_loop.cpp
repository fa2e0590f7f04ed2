// The socket owner loop. The order of a turn is the contract with the control side: a reply
// must have left before the next command is taken (so a full reply ring stops command intake but
// never reception), commands run between two receive steps, and the run flag alone decides
// whether the owner receives. Every way out goes through one exit that raises the run flag to
// stopping, so an owner never ends alone.
#include "rtc/local_owner_loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "rtc/local_owner_teardown.hpp"
#include "rtc/source_native_close.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kOwnerLoopMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<std::string> owner_loop_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool owner_loop_add(std::uint64_t& into, std::uint64_t v) {
  if (into > kOwnerLoopMax - v) return false;
  into += v;
  return true;
}

// The loop's own state: what the exit report hands back.
struct OwnerLoopRun {
  OwnerLoopArgs& args;
  std::unique_ptr<IoOwner> owner;  // absent until the start-up reached its sources
  std::optional<OwnerReply> pending;
  std::shared_ptr<ActivationGrantList> grant_slot;
  bool activation_seen = false;
  bool grant_consumed = false;
  bool activated = false;
  OwnerTiming timing;
  OwnerExitStage stage = OwnerExitStage::Stopped;
  std::optional<std::string> failure;

  bool end(OwnerExitStage s, std::string_view text) {
    stage = s;
    failure = std::string(text);
    return false;
  }
  bool stopping() const {
    return args.control->stop.raised() || args.runtime->state() == RunState::Stopping;
  }
  void park() {
    if (args.park)
      args.park->take_for(args.poll_interval);
    else
      std::this_thread::sleep_for(args.poll_interval);
  }
};

std::expected<bool, std::string> owner_loop_default_service(IoOwner& owner) {
  auto served = service_checker_lane(owner.checker_lanes);
  if (!served) return std::unexpected(std::string(served.error()));
  return *served;
}

std::expected<OwnerReply, std::string> owner_loop_default_command(IoOwner& owner,
                                                                  const OwnerCommand& command) {
  return handle_owner_command(owner, command);
}

// Start-up steps 1 to 11; false when the owner ends before its loop.
bool owner_loop_start(OwnerLoopRun& run) {
  OwnerLoopArgs& a = run.args;
  const OwnerDescriptor& d = a.descriptor;
  // 1. The packet pool.
  auto built = build_packet_pool(d.packet_slots, d.datagram_bytes, d.pool_bytes);
  if (!built) return run.end(OwnerExitStage::Stopped, built.error());
  // 2. Its witness, taken exactly once.
  if (built->witness_taken) return run.end(OwnerExitStage::Stopped, kMissingPoolWitness);
  built->witness_taken = true;
  // 3. The checker owner state.
  if (!d.checker_attachment.empty() &&
      (d.checker_runtime_identity == 0 || d.sizing_a == 0 || d.sizing_b == 0))
    return run.end(OwnerExitStage::Stopped, kInvalidCheckerOwnerGeometry);
  auto owner = std::make_unique<IoOwner>();
  owner->owner = a.owner;
  owner->thread = std::this_thread::get_id();
  owner->runtime = a.runtime;
  owner->alarm_process = d.alarm_process;
  owner->receive.pool = std::move(built->pool);
  owner->pool_witness = built->witness;
  owner->checker_lanes.reserve(a.descriptor.checker_attachment.size());
  for (CheckerEdgeOwnerEnd& end : a.descriptor.checker_attachment) {
    OwnerCheckerLane lane;
    lane.commands = std::move(end.control);
    lane.replies = std::move(end.acknowledgements);
    owner->checker_lanes.push_back(std::move(lane));
  }
  owner->checker_runtime_identity = d.checker_runtime_identity;
  owner->checker_sizing_a = d.sizing_a;
  owner->checker_sizing_b = d.sizing_b;
  owner->publications.events = std::move(a.events);
  IoOwner* raw = owner.get();
  owner->receive.forward_publications = [raw]() -> std::expected<std::size_t, std::string> {
    auto pumped = pump_source_events(raw->publications);
    if (!pumped) return std::unexpected(std::move(pumped.error()));
    return *pumped == PumpProgress::Progress ? 1 : 0;
  };
  run.owner = std::move(owner);
  IoOwner& o = *run.owner;
  // 4. The sources, in descriptor order; a refusal is the start-up failure, not the end.
  std::vector<ReadinessEntry> entries;
  for (SourceLaunchRecord& record : a.descriptor.sources) {
    if (o.udp_shard || o.receive.activated || o.receive.startup_incomplete) {
      o.startup_failure = std::string(kPreparationAfterStartup);
      break;
    }
    auto entry = a.hooks.prepare ? a.hooks.prepare(o, record, d.publication_depth)
                                 : prepare_source(o, record, d.publication_depth, a.hooks);
    if (!entry) {
      o.startup_failure = std::move(entry.error());
      break;
    }
    entries.push_back(std::move(*entry));
  }
  // 5. The retirement state: one pending slot and one retirement flag per lane.
  const std::size_t lanes = o.publications.lanes.size();
  if (o.publications.pending.size() != lanes ||
      o.publications.retired_publications.size() != lanes) {
    if (!o.startup_failure) o.startup_failure = std::string(kRetiredLaneAllocation);
  }
  // 6. The initial typed events.
  while (!o.startup_failure) {
    auto pumped = pump_source_events(o.publications);
    if (!pumped) {
      o.startup_failure = std::move(pumped.error());
      break;
    }
    if (*pumped == PumpProgress::Idle) break;
    if (*pumped == PumpProgress::Blocked) o.startup_failure = std::string(kInitialEventLaneFull);
  }
  // 7. The start-up wait for the preparation acknowledgement.
  if (a.control->stop.raised()) return run.end(OwnerExitStage::Stopped, kStartupStopped);
  for (;;) {
    if (a.runtime->state() == RunState::Stopping)
      return run.end(OwnerExitStage::Stopped, kStartupStopped);
    auto served = a.hooks.callback_owner_service ? a.hooks.callback_owner_service(o)
                                                 : owner_loop_default_service(o);
    if (!served) return run.end(OwnerExitStage::Stopped, served.error());
    if (*served) break;
    run.park();
    if (a.control->stop.raised()) return run.end(OwnerExitStage::Stopped, kStartupStopped);
  }
  // 8, 9. The readiness report, once.
  OwnerReadinessReport report;
  report.entries = std::move(entries);
  report.startup_failure = o.startup_failure;
  report.runtime = a.runtime;
  report.owner = a.owner;
  report.owner_thread = o.thread;
  report.published_word = a.control->published_word.load(std::memory_order_acquire);
  if (!a.readiness.is_open() || !a.readiness.try_push(std::move(report)))
    return run.end(OwnerExitStage::RingClosed, kReadinessConsumerClosed);
  // 10. The timing switch, read once.
  const char* value = a.hooks.getenv ? a.hooks.getenv("TOLVANE_RTC_OWNER_TIMING")
                                     : std::getenv("TOLVANE_RTC_OWNER_TIMING");
  run.timing = OwnerTiming{};
  run.timing.enabled = diagnostic_switch_on(value);
  // 11.
  return !a.control->stop.raised();
}

// Dispatches one command; false when it ends the loop.
bool owner_loop_command(OwnerLoopRun& run, OwnerCommand& command, bool& work) {
  OwnerLoopArgs& a = run.args;
  IoOwner& o = *run.owner;
  if (command.kind == kOwnerMarkerKind) {
    if ((command.words[0] & kMarkerProducerClosed) != 0)
      return run.end(OwnerExitStage::RingClosed, kCommandProducerClosed);
    return true;
  }
  if (command.kind == kOwnerActivateKind) {
    if (run.activation_seen) {
      run.grant_slot = std::move(command.grants);
      return run.end(OwnerExitStage::Activation, kDuplicateActivation);
    }
    run.activation_seen = true;
    run.grant_slot = std::move(command.grants);
    auto activated = a.hooks.activate ? a.hooks.activate(o, run.grant_slot)
                                      : install_activation(o, run.grant_slot);
    if (!run.grant_slot) run.grant_consumed = true;
    if (!activated) return run.end(OwnerExitStage::Activation, activated.error());
    if (run.grant_slot) return run.end(OwnerExitStage::Activation, kGrantNotInstalled);
    run.pending = OwnerReply{kOwnerActivateKind, 0, {}, nullptr};
    run.activated = true;
    work = true;
    return true;
  }
  if (!run.activated) return run.end(OwnerExitStage::Command, kCommandBeforeActivation);
  std::uint64_t claimed = a.control->commands_claimed.load(std::memory_order_relaxed);
  if (claimed == kOwnerLoopMax)
    return run.end(OwnerExitStage::CounterExhausted, kCommandClaimExhausted);
  ++claimed;
  a.control->commands_claimed.store(claimed, std::memory_order_release);
  SpanStart span;
  if (run.timing.enabled) {
    o.timing_copy = std::make_shared<const OwnerTiming>(copy_owner_timing(run.timing));
    span = start_span(run.timing);
  } else {
    o.timing_copy.reset();
  }
  auto reply = a.hooks.apply_command ? a.hooks.apply_command(o, command)
                                     : owner_loop_default_command(o, command);
  record_span(run.timing, span, OwnerPhase::Command, owner_command_tag(command.kind));
  if (!reply) return run.end(OwnerExitStage::Command, reply.error());
  reply->claim_sequence = claimed;
  run.pending = std::move(*reply);
  work = true;
  return true;
}

// The turns of the loop; returns when it ends (stage and failure set for an error).
void owner_loop_turns(OwnerLoopRun& run) {
  OwnerLoopArgs& a = run.args;
  IoOwner& o = *run.owner;
  for (;;) {
    // 1.
    if (run.stopping()) return;
    // 2.
    const SpanStart loop_span = start_span(run.timing);
    bool work = false;
    bool take_command = true;
    // 3. The pending reply.
    if (run.pending) {
      auto pushed = a.replies.try_push(std::move(*run.pending));
      if (!pushed) {
        run.pending = std::move(pushed.error().record);
        if (pushed.error().kind != SpscPushError::Full) {
          run.end(OwnerExitStage::ReplyRing, kReplyConsumerClosed);
          return;
        }
        take_command = false;
      } else {
        const bool acknowledgement = run.pending->kind == kOwnerActivateKind;
        run.pending.reset();
        if (!acknowledgement) {
          std::uint64_t returned = a.control->replies_returned.load(std::memory_order_relaxed);
          if (!owner_loop_add(returned, 1)) {
            run.end(OwnerExitStage::CounterExhausted, kCommandReturnExhausted);
            return;
          }
          a.control->replies_returned.store(returned, std::memory_order_release);
        }
      }
    }
    // 4, 5. At most one command.
    if (take_command) {
      auto popped = a.commands.try_pop();
      if (popped.kind == SpscPopKind::Closed) {
        run.end(OwnerExitStage::RingClosed, kCommandProducerClosed);
        return;
      }
      if (popped.kind == SpscPopKind::Item && !owner_loop_command(run, *popped.item, work)) return;
    }
    // 6, 7. The receive step, only while running.
    if (run.activated && !a.control->stop.raised() && a.runtime->state() == RunState::Running) {
      const SpanStart turn = start_span(run.timing);
      auto received = a.hooks.receive ? a.hooks.receive(o) : receive_step(o.receive);
      record_span(run.timing, turn, OwnerPhase::Turn, 0);
      if (!received) {
        run.end(OwnerExitStage::Receive, received.error());
        return;
      }
      work = work || *received;
    }
    // 8.
    record_span(run.timing, loop_span, OwnerPhase::Loop, 0);
    // 9.
    if (!work) {
      const SpanStart idle = start_span(run.timing);
      run.park();
      record_span(run.timing, idle, OwnerPhase::Idle, 0);
    }
  }
}

// The retirement under its own guard.
std::expected<OwnerRetirement, std::string> owner_loop_retire(OwnerLoopRun& run) {
  try {
    return run.args.hooks.retire ? run.args.hooks.retire(*run.owner) : finish_owner(*run.owner);
  } catch (...) {
    return owner_loop_fail(kOwnerPanickedInRetirement);
  }
}

OwnerExitReport owner_loop_report(OwnerLoopRun& run) {
  OwnerLoopArgs& a = run.args;
  OwnerExitReport report;
  report.owner = a.owner;
  report.stage = static_cast<std::uint8_t>(run.stage);
  report.failure = std::move(run.failure);
  report.commands_claimed = a.control->commands_claimed.load(std::memory_order_acquire);
  report.replies_returned = a.control->replies_returned.load(std::memory_order_acquire);
  report.pending_reply = std::move(run.pending);
  report.activation_seen = run.activation_seen;
  report.grant_consumed = run.grant_consumed;
  // A grant still in the slot was never consumed: the first one refused, or a second one.
  report.unconsumed_grant = std::move(run.grant_slot);
  report.commands = std::move(a.commands);
  report.pass_through = a.pass_through;
  return report;
}

void owner_loop_raise_stop(OwnerLoopArgs& a) {
  a.control->stop.raise();
  a.runtime->stop();
}

}  // namespace

std::uint8_t owner_command_tag(std::uint64_t kind) {
  if (kind == kLocalSnapshotCommand) return 1;
  if (kind == kQualityReadCommand) return 2;
  return 3;
}

std::optional<std::uint64_t> packet_pool_bytes(std::uint64_t packet_slots,
                                               std::uint64_t datagram_bytes) {
  std::uint64_t slot = datagram_bytes;
  if (!owner_loop_add(slot, LaunchRecordSizes::packet_slot_record)) return std::nullopt;
  if (packet_slots != 0 && slot > kOwnerLoopMax / packet_slots) return std::nullopt;
  std::uint64_t total = packet_slots * slot;
  if (!owner_loop_add(total, LaunchRecordSizes::packet_pool_record)) return std::nullopt;
  return total;
}

std::expected<BuiltPacketPool, std::string> build_packet_pool(std::uint64_t packet_slots,
                                                              std::uint64_t datagram_bytes,
                                                              std::uint64_t pool_bytes) {
  if (datagram_bytes < 1 || datagram_bytes > 65'536 || packet_slots < 1)
    return owner_loop_fail(kPacketPoolBudget);
  const auto accounted = packet_pool_bytes(packet_slots, datagram_bytes);
  if (!accounted || *accounted > pool_bytes) return owner_loop_fail(kPacketPoolBudget);
  if (packet_slots > std::numeric_limits<std::size_t>::max() / sizeof(void*))
    return owner_loop_fail(kPacketSlotAllocation);
  BuiltPacketPool built;
  try {
    built.pool = PacketPool(static_cast<std::size_t>(packet_slots),
                            static_cast<std::size_t>(datagram_bytes));
  } catch (const std::bad_alloc&) {
    return owner_loop_fail(kPacketPayloadAllocation);
  } catch (const std::length_error&) {
    return owner_loop_fail(kPacketSlotAllocation);
  }
  built.witness = std::make_shared<const PacketPoolWitness>(
      PacketPoolWitness{packet_slots, datagram_bytes, *accounted});
  return built;
}

OwnerExitReport run_owner(OwnerLoopArgs args) {
  if (!args.control) args.control = std::make_shared<OwnerControl>();
  OwnerLoopRun run{args};
  try {
    if (owner_loop_start(run)) owner_loop_turns(run);
  } catch (...) {
    owner_loop_raise_stop(args);
    run.stage = OwnerExitStage::Panicked;
    run.failure = std::string(kOwnerPanicked);
    run.owner.reset();
    OwnerExitReport report = owner_loop_report(run);
    args.replies = {};
    args.readiness = {};
    args.events = {};
    return report;
  }
  // The exit.
  owner_loop_raise_stop(args);
  std::optional<std::expected<OwnerRetirement, std::string>> retirement;
  if (run.owner) {
    retirement = owner_loop_retire(run);
    if (run.stage == OwnerExitStage::Stopped && !*retirement) {
      run.stage = OwnerExitStage::Retirement;
      run.failure = retirement->error();
    }
  }
  OwnerExitReport report = owner_loop_report(run);
  if (retirement && *retirement)
    report.publication_prefix_count = (*retirement)->publication_prefix_count;
  report.retirement = std::move(retirement);
  run.owner.reset();
  args.replies = {};
  args.readiness = {};
  args.events = {};
  return report;
}

// ----- source preparation and activation ---------------------------------------------------

std::expected<ReadinessEntry, std::string> prepare_source(IoOwner& owner,
                                                          SourceLaunchRecord& record,
                                                          std::uint64_t publication_depth,
                                                          const OwnerLoopHooks& hooks) {
  const std::string id = record.source.source_id;
  // 2 - 4. The fixed topology, a non-empty identity, this owner's placement.
  if (auto placed = place_source(owner.runtime.get(), owner.owner, id); !placed)
    return std::unexpected(std::move(placed.error()));
  // 5.
  for (const OwnerSourceSlot& s : owner.sources)
    if (s.state && s.state->owner != nullptr && s.state->owner->source_id == id)
      return owner_loop_fail(kDuplicateSource);
  // 6.
  const bool nonce_zero = std::all_of(record.source_nonce.begin(), record.source_nonce.end(),
                                      [](std::uint8_t b) { return b == 0; });
  if (record.source_binding == 0 || record.registration_sequence == 0 || nonce_zero)
    return owner_loop_fail(kInvalidSourceRegistration);
  // 7.
  owner.receive.startup_incomplete = true;
  auto lane = SpscRing::with_capacity<SourceRuntimeEvent>(publication_depth);
  if (!lane) return std::unexpected(std::move(lane.error()));
  // 8. The native capture state.
  const pcm::TimingBinding binding{record.source_nonce, record.source_binding};
  PreparationInputs in;
  in.source = record.source;
  in.analysis = record.analysis;
  in.binding = &binding;
  in.prefill_packets = record.prefill_packets;
  in.source_count = static_cast<std::uint32_t>(std::max<std::size_t>(1, owner.sources.size() + 1));
  if (hooks.preparation_inputs) hooks.preparation_inputs(in);
  auto prepared = prepare_native_source(std::move(in), PreparationKind::Analysed);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // 9. Checker routing.
  std::optional<CheckerRegistration> registration;
  if (!owner.checker_lanes.empty()) {
    const std::uint64_t edge = checker_slot(id, owner.checker_lanes.size());
    registration = CheckerRegistration{id, edge, edge};
  }
  // 10. Registered: the source, its grant slot and its lane.
  OwnerSourceSlot slot;
  slot.state = std::make_unique<OwnerSourceState>(std::move(*prepared));
  slot.publisher = std::move(lane->producer);
  slot.lane = owner.publications.add_lane(std::move(lane->consumer));
  // 11. The authority and the read publication origin.
  if (hooks.authority && slot.state->owner != nullptr)
    slot.state->owner->authority = hooks.authority(*slot.state);
  slot.origin_word = record.source_binding;
  slot.origin_sequence = record.registration_sequence;
  // 12.
  ReadinessEntry entry;
  entry.source_id = id;
  if (slot.state->owner != nullptr) entry.instance_token = slot.state->owner->instance_token;
  entry.source_binding = record.source_binding;
  entry.registration_sequence = record.registration_sequence;
  entry.identity = slot.state->native.identity();
  if (registration) owner.registrations.push_back(std::move(*registration));
  owner.sources.push_back(std::move(slot));
  owner.receive.startup_incomplete = false;
  return entry;
}

std::expected<void, std::string> install_activation(IoOwner& owner,
                                                    std::shared_ptr<ActivationGrantList>& slot) {
  // 1. Preflight: nothing installed yet, one grant per source with the source's identity.
  if (!slot || owner.receive.startup_incomplete || owner.receive.activated || owner.udp_shard)
    return owner_loop_fail(kActivationHandedBack);
  const std::vector<ActivationGrant>& grants = slot->grants;
  if (grants.size() != owner.sources.size()) return owner_loop_fail(kActivationHandedBack);
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const OwnerSourceSlot& s = owner.sources[i];
    const CallbackOwner* cb = s.state ? s.state->owner : nullptr;
    if (s.grant || cb == nullptr || grants[i].source_key != cb->source_id ||
        grants[i].second_identity != cb->instance_token || grants[i].grant_word == 0)
      return owner_loop_fail(kActivationHandedBack);
  }
  // 2, 3. Each grant into its source, in order.
  std::vector<OwnerSourceState*> installed;
  installed.reserve(owner.sources.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    OwnerSourceSlot& s = owner.sources[i];
    s.grant = grants[i];
    s.grant_word = grants[i].grant_word;
    owner.installed_sources = i + 1;
    installed.push_back(s.state.get());
  }
  // 4. The UDP shard: the sources with their sockets and the pool.
  owner.receive.has_source_column = !installed.empty();
  install_sources(owner.receive, installed);
  std::vector<ActivationGrant> copy = grants;
  if (auto activated = activate_owner(owner.receive, std::move(copy)); !activated)
    return std::unexpected(std::move(activated.error()));
  owner.udp_shard = !installed.empty();
  slot.reset();
  return {};
}

}  // namespace rtc
