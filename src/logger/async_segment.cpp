#include "logger/async_segment.hpp"

#include <sched.h>
#include <time.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/inventory.hpp"
#include "logger/intent.hpp"
#include "logger/manifest.hpp"
#include "logger/wav.hpp"
#include "logger/writer.hpp"

namespace logger {

namespace {

common::IoError segment_refusal(std::string_view text) {
  return common::invalid_input_error(text);
}

template <class T = void>
common::IoResult<T> refuse_effect(std::string_view text) {
  return common::io_failure(segment_refusal(text));
}

template <class T = void>
common::IoResult<T> fail_segment(AsyncSegment& segment, std::string_view text) {
  segment.failed = true;
  return refuse_effect<T>(text);
}

std::uint64_t segment_clock_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool inventory_request(StorageRequestKind kind) {
  return kind == StorageRequestKind::CheckInventory || kind == StorageRequestKind::InventoryAdmit ||
         kind == StorageRequestKind::InventoryWrite;
}

StorageRequest request_of(StorageRequestKind kind, StorageKey key) {
  StorageRequest r;
  r.kind = kind;
  r.key = key;
  return r;
}

// The reply now in the slot, taken out of it.
StorageCompletion take_completion(AsyncSegment& segment) {
  StorageCompletion c = std::move(*segment.completion);
  segment.completion.reset();
  return c;
}

// A request's step and reply check, the reply then taken.
common::IoResult<StorageCompletion> segment_step(AsyncSegment& segment, IoLane& lane,
                                                 StorageRequest request) {
  if (auto s = run_storage_step(segment, lane, std::move(request)); !s)
    return common::io_failure(s.error());
  if (auto t = take_reply(segment); !t) return common::io_failure(t.error());
  return take_completion(segment);
}

common::IoResult<void> settle_growth(AsyncSegment& segment,
                                     std::optional<recording_quota::GrowthCredit>& credit,
                                     std::uint64_t growth) {
  if (growth == 0) return {};
  if (!credit) {
    segment.failed = true;
    return refuse_effect("missing original segment credit");
  }
  if (auto s = credit->settle(growth); !s) {
    segment.failed = true;
    return s;
  }
  return {};
}

common::IoResult<void> settle_segment_growth(AsyncSegment& segment, std::uint64_t growth) {
  if (growth == 0) return {};
  if (!segment.credit) {
    segment.failed = true;
    return refuse_effect("missing original segment credit");
  }
  if (auto s = segment.credit->growth.settle(growth); !s) {
    segment.failed = true;
    return s;
  }
  return {};
}

std::uint64_t growth_of(std::uint64_t& extent, std::uint64_t offset, std::uint64_t written) {
  const std::uint64_t end = offset + written;
  if (end <= extent) return 0;
  const std::uint64_t grown = end - extent;
  extent = end;
  return grown;
}

bool chunk_continues(const AsyncSegment& s, const PcmChunk& c) {
  if (s.programme.has_value() != c.programme.has_value()) return false;
  if (s.programme && !(*s.programme == *c.programme)) return false;
  if (s.current.source != c.source || s.current.run != c.run) return false;
  if (c.first_sample_position != s.current.next_sample_position) return false;
  if (s.current.last_sequence == std::numeric_limits<std::uint64_t>::max() ||
      c.sequence != s.current.last_sequence + 1)
    return false;
  if (c.channels != s.channels || c.sample_rate != s.sample_rate || c.is_24bit != s.is_24bit)
    return false;
  if ((c.flags & kChunkDiscontinuity) != 0) return false;
  if (s.observation.has_value() != c.observation.has_value()) return false;
  if (s.observation && !s.observation->same_clock(*c.observation)) return false;
  return true;
}

ContinuitySummary summary_of(const StreamPosition& p) {
  return ContinuitySummary{p.source,        p.run,      p.sample_rate, p.next_sample_position,
                           p.last_sequence, p.channels, p.is_24bit};
}

common::IoResult<void> finalise_open_segment(SegmentWriteState& state) {
  AsyncSegment& segment = *state.segment;
  auto done = finalise_or_clean(segment, *state.lane,
                                FinalisationContext{state.inventory, state.commit_context});
  state.previous = summary_of(segment.current);
  if (!done) {
    // The failed segment stays in the slot: its effects belong to whoever drains the writer.
    return common::io_failure(done.error());
  }
  state.previous_observation = segment.observation;
  state.events.emplace_back(std::move(*done));
  state.segment.reset();
  return {};
}

// The funded plan of the next segment at this offset of the chunk, its segment built.
common::IoResult<AsyncSegment> plan_segment(SegmentWriteState& state, const PcmChunk& chunk) {
  const auto ledger = recording_quota::current_quota_ledger();
  if (!ledger || state.writer_session.size() != 32)
    return refuse_effect<AsyncSegment>("async opening lacks original plan");
  const std::uint64_t planned = state.segment_seconds * chunk.sample_rate;
  const std::uint64_t bps = chunk.is_24bit ? 3 : 2;
  const std::uint64_t stride = chunk.channels * bps;
  const std::uint64_t first_frames = std::min(planned, chunk.total_frames - state.frames_consumed);
  if (planned == 0 || stride == 0)
    return refuse_effect<AsyncSegment>("async opening lacks original plan");
  const std::uint64_t first_append = first_frames * stride;
  auto growth = recording_quota::reserve_growth_credit(
      chunk.source, kWavHeaderBytes + kIntentFileMaxBytes + first_append + 1);
  if (!growth) return common::io_failure(growth.error());
  auto finalisation =
      recording_quota::reserve_growth_credit(chunk.source, kManifestTextMaxBytes + 1);
  if (!finalisation) return common::io_failure(finalisation.error());
  if (!*growth) return refuse_effect<AsyncSegment>("async opening lacks original plan");

  AsyncSegment s;
  if (state.segment_sequence == std::numeric_limits<std::uint64_t>::max())
    lane_invariant_broken("segment sequence counter overflow");
  const std::uint64_t counter = ++state.segment_sequence;
  s.segment_id = fmt::format("{}-{:016x}", state.writer_session, counter);
  s.owner_session = state.owner_session;
  s.directory_key = state.directory_key;
  s.planned_frames = planned;
  s.initial_funded_append = first_append;
  s.channels = chunk.channels;
  s.sample_rate = chunk.sample_rate;
  s.is_24bit = chunk.is_24bit;
  s.programme = chunk.programme;
  s.pcm_epoch = state.pcm_epoch;
  const std::uint64_t position = chunk.first_sample_position + state.frames_consumed;
  s.first = StreamPosition{chunk.source,   chunk.run,         position,      chunk.sequence,
                           chunk.channels, chunk.sample_rate, chunk.is_24bit};
  s.current = s.first;
  s.first_sequence = chunk.sequence;
  s.first_sequence_frame_offset = state.frames_consumed;
  s.first_block_monotonic_ns = segment_clock_ns();
  s.host_observed_unix_ms = unix_now_ms();
  if (state.frames_consumed == 0) {
    s.gaps_before = classify_segment_gaps(
        state.previous, std::nullopt,
        ContinuityChunk{chunk.source, chunk.run, chunk.sample_rate, chunk.first_sample_position,
                        chunk.sequence, chunk.channels, chunk.is_24bit, chunk.flags});
  }
  SegmentIntent intent;
  intent.version = 1;
  intent.owner = state.owner_session;
  intent.segment_id = s.segment_id;
  intent.source_id = chunk.source;
  intent.programme = chunk.programme;
  intent.engine_run = chunk.run;
  intent.pcm_epoch = state.pcm_epoch;
  intent.format = chunk.is_24bit ? store::PcmSampleFormat::L24 : store::PcmSampleFormat::L16;
  intent.channels = chunk.channels;
  intent.sample_rate = chunk.sample_rate;
  intent.first_sample_position = position;
  intent.planned_frames = planned;
  intent.host_observed_unix_ms = s.host_observed_unix_ms;
  auto bytes = segment_intent_bytes(intent, s.segment_id, state.owner_session);
  if (!bytes) return common::io_failure(bytes.error());
  s.intent = std::move(*bytes);
  s.credit.emplace(SegmentCredit{std::move(**growth), std::move(*finalisation)});
  return s;
}

common::IoResult<void> open_segment(SegmentWriteState& state, AsyncSegment& s) {
  IoLane& lane = *state.lane;
  if (s.opened || s.failed || s.directory) return refuse_effect("segment open already attempted");
  const auto& proof = state.lease;
  if (!proof || !(proof->directory == s.directory_key) ||
      proof->session_key != std::string_view(s.segment_id).substr(0, 32) ||
      proof->storage_path != state.archive_root_path ||
      !proof->ready.load(std::memory_order_acquire))
    return refuse_effect("original asynchronous lease proof not ready");
  StorageRequest verify = request_of(StorageRequestKind::VerifyRootMount, s.directory_key);
  verify.name = state.archive_root_path;
  verify.mount = state.root_mount;
  if (auto r = segment_step(s, lane, std::move(verify)); !r) return common::io_failure(r.error());
  auto dup =
      segment_step(s, lane, request_of(StorageRequestKind::DuplicateDirectory, s.directory_key));
  if (!dup) return common::io_failure(dup.error());
  if (dup->result != StorageResult::DirectoryKey)
    return fail_segment(s, "missing original segment directory");
  s.directory = dup->key;
  if (state.inventory) {
    if (auto r =
            segment_step(s, lane, request_of(StorageRequestKind::CheckInventory, *s.directory));
        !r)
      return common::io_failure(r.error());
  }
  if (!s.credit || s.credit->growth.ledger() != recording_quota::current_quota_ledger())
    return fail_segment(s, "async credit belongs to another ledger");
  if (!s.intent) return fail_segment(s, "missing original segment intent");
  std::string intent = std::move(*s.intent);
  s.intent.reset();
  StorageRequest create = request_of(StorageRequestKind::CreateFile, *s.directory);
  create.name = s.segment_id + ".intent";
  auto created = segment_step(s, lane, std::move(create));
  if (!created) return common::io_failure(created.error());
  if (created->result != StorageResult::FileCreated)
    return fail_segment(s, "missing intent descriptor");
  s.auxiliary = created->key;
  s.auxiliary_extent = 0;
  if (auto w = write_metadata(s, lane, std::vector<std::uint8_t>(intent.begin(), intent.end()),
                              *s.auxiliary, 0, true);
      !w)
    return w;
  if (auto sealed = seal_auxiliary_file(s, lane); !sealed) return sealed;
  auto synced = segment_step(s, lane, request_of(StorageRequestKind::SyncDirectory, *s.directory));
  if (!synced) return common::io_failure(synced.error());
  if (synced->result != StorageResult::DirectorySynced)
    return fail_segment(s, "missing intent namespace effect");
  StorageRequest audio = request_of(StorageRequestKind::CreateFile, *s.directory);
  audio.name = s.segment_id + ".wav";
  auto made = segment_step(s, lane, std::move(audio));
  if (!made) return common::io_failure(made.error());
  if (made->result != StorageResult::FileCreated)
    return fail_segment(s, "missing audio descriptor");
  s.audio = made->key;
  s.audio_extent = 0;
  auto header =
      build_wav_header(static_cast<std::uint32_t>(s.bytes_per_sample()),
                       static_cast<std::uint32_t>(s.channels), s.planned_frames, s.sample_rate);
  if (!header) return fail_segment(s, header.error());
  if (auto w = write_metadata(s, lane, std::vector<std::uint8_t>(header->begin(), header->end()),
                              *s.audio, 0, true);
      !w)
    return w;
  s.digest.update(std::span<const std::uint8_t>(header->data(), header->size()));
  s.opened = true;
  return {};
}

common::IoResult<void> append_frames(SegmentWriteState& state, AsyncSegment& s,
                                     const PcmChunk& chunk, std::uint64_t n) {
  std::uint64_t total = 0, consumed_end = 0;
  if (s.failed || !s.opened || s.finalising || n == 0 || chunk.reserved ||
      __builtin_add_overflow(s.frames_written, n, &total) || total > s.planned_frames ||
      __builtin_add_overflow(state.frames_consumed, n, &consumed_end) ||
      consumed_end > chunk.total_frames)
    return refuse_effect("invalid asynchronous append state or bounds");
  std::uint64_t stride = 0, length = 0, start = 0;
  if (__builtin_mul_overflow(s.channels, s.bytes_per_sample(), &stride))
    return refuse_effect("append stride overflow");
  if (__builtin_mul_overflow(n, stride, &length)) return refuse_effect("append length overflow");
  if (__builtin_mul_overflow(state.frames_consumed, stride, &start))
    return refuse_effect("append start overflow");
  auto& buffer = state.chunk_buffer;
  if (!buffer || buffer->sequence != chunk.sequence ||
      buffer->first_sample_position != chunk.first_sample_position ||
      buffer->total_frames != chunk.total_frames || buffer->channels != s.channels ||
      buffer->bytes_per_sample != s.bytes_per_sample() || buffer->bytes.size() < start + length)
    return refuse_effect("original formatted chunk differs");
  const bool initial = s.initial_funded_append != 0;
  if (initial) {
    if (s.initial_funded_append != length)
      return refuse_effect("initial asynchronous quota append mismatch");
  } else {
    if (s.owner_session.empty()) return refuse_effect("append lost original owner session");
    auto credit = recording_quota::reserve_growth_credit(s.current.source, length);
    if (!credit) return common::io_failure(credit.error());
    if (!*credit || (*credit)->ledger() != recording_quota::current_quota_ledger()) {
      if (*credit) s.append_credit = std::move(**credit);
      return fail_segment(s, "async credit belongs to another ledger");
    }
    s.append_credit = std::move(**credit);
  }
  if (!s.audio) return refuse_effect("missing audio descriptor");
  const std::uint64_t file_offset = kWavHeaderBytes + s.frames_written * stride;
  StorageRequest write = request_of(StorageRequestKind::WriteSpan, *s.audio);
  write.buffer = std::move(buffer->bytes);
  write.span_start = start;
  write.span_length = length;
  write.file_offset = file_offset;
  if (auto r = run_storage_step(s, *state.lane, std::move(write)); !r) {
    // The buffer stays with the retained request; the caller formats the next chunk afresh.
    return r;
  }
  // Give the buffer back before anything else can fail.
  buffer->bytes = std::move(s.completion->request.buffer);
  if (auto t = take_reply(s); !t) return t;
  StorageCompletion c = take_completion(s);
  const std::uint64_t grown = growth_of(s.audio_extent, file_offset, c.written);
  if (initial) {
    if (auto settled = settle_segment_growth(s, grown); !settled) return settled;
  } else if (auto settled = settle_growth(s, s.append_credit, grown); !settled) {
    return settled;
  }
  if (c.result != StorageResult::Written || c.written != length)
    return fail_segment(s, "incomplete asynchronous append effect");
  s.digest.update(std::span<const std::uint8_t>(buffer->bytes.data() + start, length));
  s.frames_written = total;
  if (chunk.observation) {
    if (!s.observation) {
      s.observation = chunk.observation;
    } else {
      s.observation = chunk.observation;
      ++s.later_observations;
      if (chunk.observation->source == "unmapped_source_utc_unverified")
        ++s.unverified_observations;
    }
  }
  s.current = StreamPosition{
      chunk.source,   chunk.run,      chunk.first_sample_position + state.frames_consumed + n,
      chunk.sequence, chunk.channels, chunk.sample_rate,
      chunk.is_24bit};
  s.initial_funded_append = 0;
  if (s.append_credit) {
    s.append_credit->release();
    s.append_credit.reset();
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Storage step and reply check

common::IoResult<void> run_storage_step(AsyncSegment& segment, IoLane& lane,
                                        StorageRequest request) {
  if (segment.failed || segment.completion || segment.retained) {
    segment.retained = std::move(request);
    return refuse_effect(kUnreconciledEffect);
  }
  std::optional<StorageFuture> future;
  for (;;) {
    auto submitted = lane.submit(std::move(request));
    if (submitted) {
      future.emplace(std::move(*submitted));
      break;
    }
    request = std::move(submitted.error().request);
    if (submitted.error().code == kLaneNoRoom || submitted.error().code == kLaneKeyBusy) {
      lane.pump(lane.slot_count());
      ::sched_yield();
      continue;
    }
    segment.retained = std::move(request);
    segment.failed = true;
    return refuse_effect(kAdmissionRefused);
  }
  for (;;) {
    auto polled = future->poll();
    if (polled.state == PollState::Pending) {
      ::sched_yield();
      continue;
    }
    if (polled.state == PollState::Failed) {
      segment.failed = true;
      return refuse_effect(kEffectRetained);
    }
    segment.completion = std::move(polled.result->completion());
    polled.result->release();
    return {};
  }
}

common::IoResult<void> take_reply(AsyncSegment& segment) {
  if (!segment.completion) lane_invariant_broken("reply check without a reply");
  const StorageCompletion& c = *segment.completion;
  if (c.result == StorageResult::Written && c.written > c.request.span_length) {
    segment.failed = true;
    return refuse_effect(kUnknownEffect);
  }
  if (c.result != StorageResult::Failed) return {};
  segment.failed = true;
  const common::IoError& error = *c.error;
  common::IoError out = error;
  if (error.raw_os_error()) {
    out = error;
  } else if (inventory_request(c.request.kind)) {
    const auto described = archive::describe_io_error(error);
    out = common::IoError(described.kind, described.text);
  } else {
    out = common::IoError(error.kind(), std::string(kPhysicalFailed));
  }
  segment.completion.reset();
  return common::io_failure(std::move(out));
}

common::IoResult<void> write_metadata(AsyncSegment& segment, IoLane& lane,
                                      std::vector<std::uint8_t> bytes, StorageKey file,
                                      std::uint64_t offset, bool settle) {
  const std::uint64_t length = bytes.size();
  StorageRequest write = request_of(StorageRequestKind::WriteSpan, file);
  write.buffer = std::move(bytes);
  write.span_start = 0;
  write.span_length = length;
  write.file_offset = offset;
  if (auto r = run_storage_step(segment, lane, std::move(write)); !r) return r;
  if (auto t = take_reply(segment); !t) return t;
  StorageCompletion c = take_completion(segment);
  const bool audio = segment.audio && *segment.audio == file;
  std::uint64_t& extent = audio ? segment.audio_extent : segment.auxiliary_extent;
  const std::uint64_t grown = growth_of(extent, offset, c.written);
  if (settle && grown > 0) {
    if (segment.manifest_created && !audio && segment.credit && segment.credit->finalisation) {
      if (auto s = settle_growth(segment, segment.credit->finalisation, grown); !s) return s;
    } else if (auto s = settle_segment_growth(segment, grown); !s) {
      return s;
    }
  }
  if (c.result != StorageResult::Written || c.written != length)
    return fail_segment(segment, "incomplete metadata effect");
  return {};
}

common::IoResult<void> seal_auxiliary_file(AsyncSegment& segment, IoLane& lane) {
  if (!segment.auxiliary) return refuse_effect("missing auxiliary file");
  if (auto r =
          segment_step(segment, lane, request_of(StorageRequestKind::SyncFile, *segment.auxiliary));
      !r)
    return common::io_failure(r.error());
  if (auto r =
          segment_step(segment, lane, request_of(StorageRequestKind::CloseKey, *segment.auxiliary));
      !r)
    return common::io_failure(r.error());
  segment.auxiliary.reset();
  return {};
}

// ---------------------------------------------------------------------------------------
// Chunks and batches

common::IoResult<void> write_chunk(SegmentWriteState& state, const PcmChunk& chunk) {
  state.frames_consumed = 0;
  if (state.segment && !chunk_continues(*state.segment, chunk)) {
    if (auto f = finalise_open_segment(state); !f) return f;
  }
  while (state.frames_consumed < chunk.total_frames) {
    if (!state.segment) {
      auto planned = plan_segment(state, chunk);
      if (!planned) return common::io_failure(planned.error());
      state.segment = std::move(*planned);
      if (auto opened = open_segment(state, *state.segment); !opened) return opened;
    }
    AsyncSegment& s = *state.segment;
    const std::uint64_t n =
        std::min(s.planned_frames - s.frames_written, chunk.total_frames - state.frames_consumed);
    if (auto a = append_frames(state, s, chunk, n); !a) return a;
    state.events.emplace_back(
        AppendReceipt{s.segment_id, s.first, s.current, n, n * s.channels * s.bytes_per_sample()});
    state.frames_appended += n;
    state.frames_consumed += n;
    if (s.frames_written == s.planned_frames) {
      if (auto f = finalise_open_segment(state); !f) return f;
    }
  }
  return {};
}

BatchOutcome write_batch(SegmentWriteState& state, std::vector<BatchItem> items) {
  BatchOutcome out;
  out.events.reserve(32);
  const bool discontinuous_batch = !items.empty() && items.front().packet_flags == 5;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (item.packet_flags != 1 && item.packet_flags != 5) {
      out.error = common::other_io_error(kUnsupportedPacketFlags);
      break;
    }
    PcmChunk chunk = std::move(item.chunk);
    chunk.flags = (i == 0 && discontinuous_batch) ? 5 : 1;
    state.chunk_buffer = std::move(item.data);
    std::vector<WriterEvent> events;
    events.reserve(4);
    std::swap(events, state.events);
    auto written = write_chunk(state, chunk);
    std::swap(events, state.events);
    out.events.push_back(std::move(events));
    if (!written) {
      out.error = std::move(written.error());
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Finalisation

common::IoResult<FinalisedSegment> finalise_segment(AsyncSegment& s, IoLane& lane,
                                                    const FinalisationContext& context) {
  using R = FinalisedSegment;
  if (s.frames_written == 0 || s.failed || !s.opened || s.finalising)
    return refuse_effect<R>(kInvalidFinalisation);
  s.finalising = true;
  if (!s.audio) return refuse_effect<R>("missing audio descriptor");
  if (!s.directory) return refuse_effect<R>("missing segment directory");
  const std::uint64_t data = s.frames_written * s.channels * s.bytes_per_sample();
  const std::uint64_t expected = kWavHeaderBytes + data + (data & 1);
  const bool short_segment = s.frames_written != s.planned_frames;
  if (data & 1) {
    if (auto w = write_metadata(s, lane, std::vector<std::uint8_t>{0}, *s.audio,
                                kWavHeaderBytes + data, true);
        !w)
      return common::io_failure(w.error());
    const std::uint8_t zero = 0;
    s.digest.update(std::span<const std::uint8_t>(&zero, 1));
  }
  if (short_segment) {
    auto meta = segment_step(s, lane, request_of(StorageRequestKind::StatKey, *s.audio));
    if (!meta) return common::io_failure(meta.error());
    if (meta->result != StorageResult::Metadata)
      return fail_segment<R>(s, "missing backpatch metadata");
    if (!meta->metadata.is_regular() || meta->metadata.nlink != 1 ||
        meta->metadata.size != expected)
      return fail_segment<R>(s, kBoundedContainer);
    auto header =
        build_wav_header(static_cast<std::uint32_t>(s.bytes_per_sample()),
                         static_cast<std::uint32_t>(s.channels), s.frames_written, s.sample_rate);
    if (!header) return fail_segment<R>(s, header.error());
    if (auto w = write_metadata(s, lane, std::vector<std::uint8_t>(header->begin(), header->end()),
                                *s.audio, 0, true);
        !w)
      return common::io_failure(w.error());
  }
  auto final_meta = segment_step(s, lane, request_of(StorageRequestKind::StatKey, *s.audio));
  if (!final_meta) return common::io_failure(final_meta.error());
  if (final_meta->result != StorageResult::Metadata)
    return fail_segment<R>(s, "missing final metadata");
  const StorageFileIdentity identity = final_meta->metadata;
  if (!identity.is_regular() || identity.nlink != 1) {
    s.failed = true;
    return common::io_failure(
        common::other_io_error("storage identity requires a single-link regular file"));
  }
  if (identity.size != expected) return fail_segment<R>(s, "final audio length mismatch");
  if (auto r = segment_step(s, lane, request_of(StorageRequestKind::SyncFile, *s.audio)); !r)
    return common::io_failure(r.error());
  if (auto r = segment_step(s, lane, request_of(StorageRequestKind::CloseKey, *s.audio)); !r)
    return common::io_failure(r.error());
  s.audio.reset();

  std::array<std::uint8_t, 32> digest{};
  if (!short_segment) {
    digest = s.digest.finish();
  } else {
    // The header was rewritten, so the running digest no longer describes the file.
    StorageRequest open = request_of(StorageRequestKind::OpenFile, *s.directory);
    open.name = s.segment_id + ".wav";
    open.identity = identity;
    auto opened = segment_step(s, lane, std::move(open));
    if (!opened) return common::io_failure(opened.error());
    if (opened->result != StorageResult::FileOpened)
      return fail_segment<R>(s, "missing short verification descriptor");
    const StorageKey reader = opened->key;
    StorageRequest hash = request_of(StorageRequestKind::HashFile, reader);
    hash.identity = identity;
    hash.expected_length = expected;
    auto hashed = segment_step(s, lane, std::move(hash));
    if (!hashed) return common::io_failure(hashed.error());
    if (hashed->result != StorageResult::Digest)
      return fail_segment<R>(s, "missing short verification hash");
    digest = hashed->digest;
    if (auto r = segment_step(s, lane, request_of(StorageRequestKind::CloseKey, reader)); !r)
      return common::io_failure(r.error());
  }
  const std::string digest_hex = common::hex_encode_lower(digest);

  SegmentManifest m;
  set_local_pcm_manifest_terms(m, s.is_24bit);
  m.programme = s.programme;
  m.version = 1;
  m.segment_id = s.segment_id;
  m.audio_file = s.segment_id + ".wav";
  m.source_id = s.first.source;
  m.engine_run = s.first.run;
  m.pcm_epoch = s.pcm_epoch;
  m.channels = s.channels;
  m.sample_rate = s.sample_rate;
  m.first_sample_position = s.first.next_sample_position;
  m.first_sequence = s.first_sequence;
  m.first_sequence_frame_offset = s.first_sequence_frame_offset;
  m.frames = s.frames_written;
  m.bytes = expected;
  m.sha256 = digest_hex;
  m.first_block_monotonic_ns = s.first_block_monotonic_ns;
  m.host_observed_unix_ms = s.host_observed_unix_ms;
  m.gaps_before = s.gaps_before;
  m.retention = store::Ownership{s.owner_session, std::max(unix_now_ms(), s.host_observed_unix_ms),
                                 identity.dev,    identity.ino,
                                 identity.mtime,  identity.mtime_nsec,
                                 identity.ctime,  identity.ctime_nsec};
  auto encoded = encode_manifest_file(m);
  if (!encoded) {
    s.failed = true;
    return common::io_failure(encoded.error());
  }
  std::vector<std::uint8_t> manifest(encoded->begin(), encoded->end());

  if (context.inventory) {
    StorageRequest admit = request_of(StorageRequestKind::InventoryAdmit, *s.directory);
    admit.buffer = manifest;
    admit.expected_length = expected;
    auto admitted = segment_step(s, lane, std::move(admit));
    if (!admitted) return common::io_failure(admitted.error());
  }
  StorageRequest create = request_of(StorageRequestKind::CreateFile, *s.directory);
  create.name = s.segment_id + ".json";
  auto created = segment_step(s, lane, std::move(create));
  if (!created) return common::io_failure(created.error());
  if (created->result != StorageResult::FileCreated)
    return fail_segment<R>(s, "missing manifest descriptor");
  s.manifest_created = true;
  s.auxiliary = created->key;
  s.auxiliary_extent = 0;
  if (auto w = write_metadata(s, lane, manifest, *s.auxiliary, 0, true); !w)
    return common::io_failure(w.error());
  if (auto sealed = seal_auxiliary_file(s, lane); !sealed)
    return common::io_failure(sealed.error());
  auto synced = segment_step(s, lane, request_of(StorageRequestKind::SyncDirectory, *s.directory));
  if (!synced) return common::io_failure(synced.error());
  if (synced->result != StorageResult::DirectorySynced)
    return fail_segment<R>(s, "missing namespace sync effect");
  const bool namespace_synced = synced->synced;
  bool acknowledged = false;
  if (context.inventory) {
    StorageRequest confirm = request_of(StorageRequestKind::InventoryWrite, *s.directory);
    confirm.buffer = std::move(manifest);
    confirm.expected_length = expected;
    auto confirmed = segment_step(s, lane, std::move(confirm));
    if (!confirmed) return common::io_failure(confirmed.error());
    acknowledged = confirmed->result == StorageResult::InventoryWritten;
  }
  if (auto r = segment_step(s, lane, request_of(StorageRequestKind::CloseKey, *s.directory)); !r)
    return common::io_failure(r.error());
  s.directory.reset();
  s.manifest_created = false;
  const bool committed = acknowledged || !context.inventory;
  if (context.commit_context && committed && (!s.credit || !s.credit->finalisation))
    return refuse_effect<R>("missing original manifest identity");
  if (s.credit) {
    s.credit->growth.release();
    if (s.credit->finalisation) s.credit->finalisation->release();
    s.credit.reset();
  }
  FinalisedSegment out;
  out.route_key = segment_route_key(s.programme);
  out.segment_id = s.segment_id;
  out.session_key = s.segment_id.substr(0, 32);
  out.owner_session = s.owner_session;
  out.first = s.first;
  out.end = s.current;
  out.frames = s.frames_written;
  out.bytes = expected;
  out.sha256 = digest_hex;
  out.commit_context = context.commit_context;
  out.file_synced = true;
  out.manifest_synced = true;
  out.namespace_synced = namespace_synced;
  out.inventory_acknowledged = acknowledged;
  out.programme_present = s.programme.has_value();
  return out;
}

common::IoResult<FinalisedSegment> finalise_or_clean(AsyncSegment& s, IoLane& lane,
                                                     const FinalisationContext& context) {
  auto done = finalise_segment(s, lane, context);
  if (done) return done;
  s.failed = true;
  if (s.directory && s.manifest_created) {
    // The cleanup runs on a segment that is already failed: it bypasses the segment's own
    // step guard but keeps every refusal and failure on the segment.
    const auto cleanup = [&](StorageRequest request) -> bool {
      std::optional<StorageFuture> future;
      for (;;) {
        auto submitted = lane.submit(std::move(request));
        if (submitted) {
          future.emplace(std::move(*submitted));
          break;
        }
        request = std::move(submitted.error().request);
        if (submitted.error().code != kLaneNoRoom && submitted.error().code != kLaneKeyBusy) {
          s.cleanup_retained = std::move(request);
          return false;
        }
        lane.pump(lane.slot_count());
        ::sched_yield();
      }
      for (;;) {
        auto polled = future->poll();
        if (polled.state == PollState::Pending) {
          ::sched_yield();
          continue;
        }
        if (polled.state == PollState::Failed) {
          s.cleanup_failure = common::other_io_error(kEffectRetained);
          return false;
        }
        auto& c = polled.result->completion();
        if (c.result == StorageResult::Failed) {
          s.cleanup_failure = *c.error;
          return false;
        }
        return true;
      }
    };
    // A manifest file still open is closed first so that the directory can be closed later.
    if (s.auxiliary) {
      if (cleanup(request_of(StorageRequestKind::CloseKey, *s.auxiliary))) s.auxiliary.reset();
    }
    StorageRequest unlink = request_of(StorageRequestKind::UnlinkName, *s.directory);
    unlink.name = s.segment_id + ".json";
    if (cleanup(std::move(unlink))) {
      if (cleanup(request_of(StorageRequestKind::SyncDirectory, *s.directory)))
        s.manifest_created = false;
    }
  }
  return done;
}

DrainOutcome finalise_all(std::vector<std::optional<AsyncSegment>> segments, IoLane& lane,
                          const FinalisationContext& context) {
  DrainOutcome out;
  out.finalised.reserve(segments.size());
  out.unfinalised.reserve(segments.size());
  for (auto& entry : segments) {
    if (!entry) continue;
    if (out.error) {
      out.unfinalised.push_back(std::move(*entry));
      continue;
    }
    auto done = finalise_or_clean(*entry, lane, context);
    if (done) {
      out.finalised.push_back(std::move(*done));
    } else {
      out.error = std::move(done.error());
      out.unfinalised.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace logger
