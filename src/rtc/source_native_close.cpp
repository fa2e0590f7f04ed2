// Each case answers with its own reply kind and carries its records back in the payload, so a
// refused command never loses what it handed over. Source lookups go through the placement and
// thread checks of the recorded-source lookup; a listed source without its callback owner stops
// the owner, since the owner's own bookkeeping is then broken.
#include "rtc/source_native_close.hpp"

#include <fmt/format.h>

#include <new>
#include <thread>

#include "audio_monitor/kernel_live.hpp"
#include "rtc/emitted_updates.hpp"
#include "rtc/owner_staging.hpp"

namespace rtc {
namespace {

OwnerCommandState& command_state(IoOwner& owner) {
  if (!owner.commands) owner.commands = std::make_shared<OwnerCommandState>();
  return *owner.commands;
}

std::optional<common::RawClockPair> handler_clocks(const OwnerCommandState& state) {
  return state.clock ? common::read_raw_clock_pair(*state.clock) : common::read_raw_clock_pair();
}

bool owner_running(const IoOwner& owner) {
  return owner.thread == std::this_thread::get_id() && owner.runtime &&
         owner.runtime->state() == RunState::Running;
}

// Rule 1: the owner's record of the source, through the recorded-source lookup.
std::expected<OwnerSourceSlot*, std::string> lookup_source(IoOwner& owner, std::string_view id) {
  std::vector<OwnerSourceState*> listed;
  listed.reserve(owner.sources.size());
  for (OwnerSourceSlot& s : owner.sources) listed.push_back(s.state.get());
  RecorderSourceOwner view;
  view.thread = owner.thread;
  view.running = owner.runtime && owner.runtime->state() == RunState::Running;
  view.stopping = owner.runtime && owner.runtime->state() == RunState::Stopping;
  view.topology = owner.runtime.get();
  view.index = owner.owner;
  view.live_shard = std::span<OwnerSourceState* const>(listed);
  auto found = find_recorder_source(view, id);
  if (!found) return std::unexpected(std::move(found.error()));
  for (OwnerSourceSlot& s : owner.sources)
    if (s.state.get() == *found) return &s;
  return std::unexpected(std::string(kRecorderSourceAbsent));
}

OwnerReply reply_of(std::uint64_t kind, std::shared_ptr<OwnerPayload> payload) {
  OwnerReply reply;
  reply.kind = kind | kOwnerReplyBit;
  reply.payload = std::move(payload);
  return reply;
}

template <class T>
std::shared_ptr<T> payload_as(const OwnerCommand& command) {
  return std::dynamic_pointer_cast<T>(command.payload);
}

OwnerReply unavailable_reply(const OwnerCommand& command) {
  OwnerReply reply;
  reply.kind = kOwnerCommandUnavailableReply;
  reply.words[0] = command.kind;
  return reply;
}

// ----- TerminalIntakeInstall ----------------------------------------------------------------

OwnerReply terminal_intake_install(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<TerminalIntakeInstalled>();
  auto payload = payload_as<TerminalIntakeInstallPayload>(command);
  out->owner = owner.owner;
  out->result = std::unexpected(std::string(kTerminalIntakeDiffers));
  if (payload) out->ticket = payload->ticket;
  OwnerCommandState& state = command_state(owner);
  if (payload && owner.thread == std::this_thread::get_id()) {
    const bool active = owner.runtime && owner.runtime->state() == RunState::Running;
    auto installed = install_terminal_intake(
        state.terminal_intake, payload->ticket, owner.runtime.get(), active,
        state.clock ? *state.clock : common::system_clock_source());
    if (installed) out->result = owner.runtime;
  }
  return reply_of(command.kind, std::move(out));
}

// ----- AlarmControl ---------------------------------------------------------------------------

OwnerReply alarm_control(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<AlarmControlOutcomePayload>();
  auto payload = payload_as<AlarmControlPayload>(command);
  if (!payload) {
    out->outcome.reason = std::string(kCommandPayloadMissing);
    return reply_of(command.kind, std::move(out));
  }
  const LocalAlarmControl& control = payload->control;
  auto slot = lookup_source(owner, control.source_id);
  if (!slot) {
    out->outcome = new_alarm_outcome(control, kOutcomeRefused, std::nullopt, slot.error());
    return reply_of(command.kind, std::move(out));
  }
  OwnerCommandState& state = command_state(owner);
  auto entry = state.alarm_controls.find(control.source_id);
  const CallbackOwner* cb = (*slot)->state->owner;
  if (entry == state.alarm_controls.end() || cb == nullptr || cb->instance_token.empty()) {
    out->outcome = new_alarm_outcome(control, kOutcomeFailed, std::nullopt, kControlOriginAbsent);
    return reply_of(command.kind, std::move(out));
  }
  out->outcome = execute_alarm_control(entry->second, payload->command, control);
  return reply_of(command.kind, std::move(out));
}

// ----- PacketRowInstall -----------------------------------------------------------------------

OwnerReply packet_row_install(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<PacketRowInstalled>();
  auto payload = payload_as<PacketRowInstallPayload>(command);
  out->request = payload;
  out->owner = owner.owner;
  OwnerCommandState& state = command_state(owner);
  if (!owner_running(owner)) {
    out->result = std::unexpected(std::string(kIoOwnerUnavailable));
  } else if (!payload || !payload->row || payload->runtime != owner.runtime ||
             payload->owner != owner.owner) {
    out->result = std::unexpected(std::string(kPacketRowForeign));
  } else if (state.packet_row) {
    out->result = std::unexpected(std::string(kPacketRowInstalled));
  } else {
    state.packet_row = payload->row;
    out->request.reset();
    out->result = owner.runtime;
  }
  return reply_of(command.kind, std::move(out));
}

// ----- ReservationSeal ------------------------------------------------------------------------

OwnerReply reservation_seal(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<ReservationSealed>();
  auto payload = payload_as<ReservationSealPayload>(command);
  if (!payload) {
    out->result = std::unexpected(std::string(kCommandPayloadMissing));
    return reply_of(command.kind, std::move(out));
  }
  auto slot = lookup_source(owner, payload->source_id);
  if (!slot) {
    out->result = std::unexpected(std::move(slot.error()));
    return reply_of(command.kind, std::move(out));
  }
  // No recorder installation puts an install reservation on a source in this build.
  out->result = std::unexpected(std::string(kSourceReservationAbsent));
  return reply_of(command.kind, std::move(out));
}

// ----- QualityRead ----------------------------------------------------------------------------

bool has_checker(const CallbackOwner& cb) { return cb.checker || cb.checker_link; }

OwnerReply serve_quality_read(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<QualityReported>();
  auto request = payload_as<QualityReadPayload>(command);
  out->request = request;
  const auto refuse = [&](std::string text) {
    out->kind = QualityReportedKind::Refused;
    out->text = std::move(text);
    return reply_of(command.kind, out);
  };
  // 1.
  if (!request || request->request_id == 0) return refuse(std::string(kQualityRequestIdentityAbsent));
  // 2.
  auto slot = lookup_source(owner, request->source_id);
  if (!slot) return refuse(std::move(slot.error()));
  const CallbackOwner* cb = (*slot)->state->owner;
  // 3.
  if (cb == nullptr || cb->instance_token.empty() || cb->instance_token != request->origin_token)
    return refuse(std::string(kQualityOwnerDiffers));
  OwnerCommandState& state = command_state(owner);
  auto pending = state.quality_captures.find(request->source_id);
  switch (request->mode) {
    case QualityMode::Capture: {
      // The checker's quality request ring is not part of this build: the capture is recorded
      // on the owner and its answer is judged by the read below.
      const auto clocks = handler_clocks(state);
      if (!clocks || cb->stopped || cb->shut || cb->fault || !has_checker(*cb) ||
          pending != state.quality_captures.end() || clocks->monotonic_ns >= request->cutoff_ns)
        return refuse(std::string(kQualityReadUnavailable));
      state.quality_captures.emplace(
          request->source_id,
          PendingQualityCapture{cb->generation, request->request_id, request->cutoff_ns, request});
      out->kind = QualityReportedKind::Accepted;
      return reply_of(command.kind, out);
    }
    case QualityMode::Cancel: {
      if (!has_checker(*cb) || pending == state.quality_captures.end() ||
          pending->second.request_id != request->request_id)
        return refuse(std::string(kQualityCancelFailed));
      state.quality_captures.erase(pending);
      out->kind = QualityReportedKind::Accepted;
      return reply_of(command.kind, out);
    }
    case QualityMode::Read:
      break;
  }
  using Stale = common::CheckerQualityReadError::Kind;
  const auto clocks = handler_clocks(state);
  if (!clocks) return refuse(quality_refusal_text({Stale::Clock}));
  if (!has_checker(*cb)) return refuse(quality_refusal_text({Stale::CheckerAbsent}));
  if (pending == state.quality_captures.end() || pending->second.request_id != request->request_id)
    return refuse(quality_refusal_text({Stale::RequestIdentity}));
  // Without the analysis kernel's live entry no answer can be current; the answer is taken and
  // the capture cleared.
  if (!is_native_audio_live(*cb, clocks->uptime_ns)) {
    state.quality_captures.erase(pending);
    return refuse(quality_refusal_text({Stale::NativeAudioUnavailable}));
  }
  // The checker's answer ring is not part of this build: the answer cannot be read, and the
  // capture stays pending.
  return refuse(quality_refusal_text({Stale::ReplyCorrelation}));
}

// ----- SourceRead -----------------------------------------------------------------------------

OwnerReply source_read(IoOwner& owner, const OwnerCommand& command) {
  auto out = std::make_shared<SourcesRead>();
  OwnerReply reply;
  reply.kind = kSourcesReadReply;
  reply.timing = owner.timing_copy;
  OwnerCommandState& state = command_state(owner);
  std::vector<SourceReadRecord> records;
  try {
    records.reserve(owner.sources.size());
  } catch (const std::bad_alloc&) {
    out->result = std::unexpected(std::string(kSourceReadAllocation));
    reply.payload = std::move(out);
    return reply;
  }
  const auto fail = [&](std::string_view text) {
    out->result = std::unexpected(std::string(text));
    reply.payload = out;
    return reply;
  };
  for (const OwnerSourceSlot& s : owner.sources) {
    const CallbackOwner* cb = s.state ? s.state->owner : nullptr;
    if (cb == nullptr || cb->instance_token.empty()) return fail(kSourceReadOriginMissing);
    const auto clocks = handler_clocks(state);
    std::uint64_t& last = state.snapshot_clock[cb->source_id];
    std::uint64_t& count = state.snapshot_count[cb->source_id];
    if (!clocks || clocks->monotonic_ns < last || count == ~std::uint64_t{0})
      return fail(kSourceReadCaptureFailed);
    last = clocks->monotonic_ns;
    ++count;
    SourceReadRecord r;
    r.source_id = cb->source_id;
    r.instance_token = cb->instance_token;
    r.origin_word = s.origin_word;
    r.origin_sequence = s.origin_sequence;
    r.uptime_ns = clocks->uptime_ns;
    r.monotonic_ns = clocks->monotonic_ns;
    r.snapshot_count = count;
    r.callbacks = cb->counters.callbacks;
    r.gaps = cb->counters.gaps;
    r.checker_member = has_checker(*cb);
    r.native_audio_live = is_native_audio_live(*cb, clocks->uptime_ns);
    r.terminal = cb->stopped || cb->shut;
    r.fatal = cb->fault;
    records.push_back(std::move(r));
  }
  (void)command;
  out->result = std::move(records);
  reply.payload = std::move(out);
  return reply;
}

}  // namespace

std::string quality_refusal_text(const common::CheckerQualityReadError& reason) {
  std::string text = "checker quality read stale/unavailable (";
  common::append_diagnostic(text, reason);
  text.push_back(')');
  return text;
}

bool is_native_audio_live(const CallbackOwner& source, std::uint64_t now_ns) {
  if (!source.kernel) return false;
  const audio_monitor::LiveKernelState& live = source.kernel->live;
  return audio_monitor::is_live_entry_current(live.live_table, source.source_id,
                                              live.engine_run_key, now_ns);
}

std::expected<OwnerReply, std::string> handle_owner_command(IoOwner& owner,
                                                            const OwnerCommand& command) {
  switch (command.kind) {
    case kQualityReadCommand:
      return serve_quality_read(owner, command);
    case kTerminalIntakeInstallCommand:
      return terminal_intake_install(owner, command);
    case kAlarmControlCommand:
      return alarm_control(owner, command);
    case kSourceReadCommand:
      return source_read(owner, command);
    case kPacketRowInstallCommand:
      return packet_row_install(owner, command);
    case kReservationSealCommand:
      return reservation_seal(owner, command);
    default:
      return unavailable_reply(command);
  }
}

OwnerCommand source_read_command() {
  OwnerCommand c;
  c.kind = kSourceReadCommand;
  return c;
}

std::expected<std::vector<SourceReadRecord>, std::string> decode_sources_read(
    const OwnerReply& reply) {
  auto read = std::dynamic_pointer_cast<SourcesRead>(reply.payload);
  if (reply.kind != kSourcesReadReply || !read)
    return std::unexpected(std::string(kSourcesReadUnexpected));
  return read->result;
}

OwnerCommand alarm_control_command(const AlarmControlCommand& target,
                                   const LocalAlarmControl& control) {
  auto payload = std::make_shared<AlarmControlPayload>();
  payload->command = target;
  payload->control = control;
  OwnerCommand c;
  c.kind = kAlarmControlCommand;
  c.words[0] = control.operation_id;
  c.payload = std::move(payload);
  return c;
}

std::optional<LocalAlarmOutcome> decode_alarm_control_outcome(const OwnerReply& reply) {
  auto out = std::dynamic_pointer_cast<AlarmControlOutcomePayload>(reply.payload);
  if (reply.kind != (kAlarmControlCommand | kOwnerReplyBit) || !out) return std::nullopt;
  return out->outcome;
}

OwnerCommand quality_read_command(std::shared_ptr<QualityReadPayload> request) {
  OwnerCommand c;
  c.kind = kQualityReadCommand;
  if (request) c.words[0] = request->query_id;
  c.payload = std::move(request);
  return c;
}

std::shared_ptr<const QualityReported> decode_quality_reported(const OwnerReply& reply) {
  if (reply.kind != (kQualityReadCommand | kOwnerReplyBit)) return nullptr;
  return std::dynamic_pointer_cast<const QualityReported>(reply.payload);
}

OwnerCommand terminal_intake_command(std::shared_ptr<TerminalIntakeTicket> ticket) {
  auto payload = std::make_shared<TerminalIntakeInstallPayload>();
  payload->ticket = std::move(ticket);
  OwnerCommand c;
  c.kind = kTerminalIntakeInstallCommand;
  c.payload = std::move(payload);
  return c;
}

}  // namespace rtc
