/* The native capture engine: the context, its entry points and engine frame, the RTP checks and
 * sequence analysis with the loss ledger, the restart re-lock, the playout ring, the two-leg
 * merge, metering, gap notices, PCM blocks and the status report. Every per-packet structure
 * lives inside the one zero-filled context allocated at create; the packet path allocates
 * nothing and takes no lock. A buffer handle is released exactly once, by the engine or by the
 * sink that took it. */
#include "capture_engine.h"

#include <errno.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "capture_aes3.h"

#define NS_PER_S 1000000000ull
#define LEDGER_WAIT_NS 20000000ull
#define MERGE_WAIT_NS 20000000ull
#define PAUSE_NS 100000000ull
#define RESTART_SILENCE_NS 1000000000ull
#define RESTART_RUN_NS 100000000ull
#define REPORT_PERIOD_NS 1000000000ull
#define METER_SPAN_MIN_NS 50000000ull
#define METER_SPAN_MAX_NS 200000000ull
#define SINK_KEPT_HANDLE 100
#define MAX_PARKED_PAYLOAD 2048u
#define U64_MAX_VALUE 0xFFFFFFFFFFFFFFFFull

enum { LEDGER_EMPTY = 0, LEDGER_PENDING = 1, LEDGER_LOST = 2, LEDGER_FILLED = 3 };

static const char* const kCounterNames[NATIVE_COUNTER_COUNT] = {
    "accepted",
    "invalid",
    "duplicates",
    "reordered",
    "late",
    "sequence_skips",
    "gaps",
    "gap_ledger_overflow",
    "transport_packet_legs",
    "transport_udp_legs",
    "transport_fallback_errno_a",
    "transport_fallback_errno_b",
    "packet_ring_drops",
    "receive_pool_exhaustions",
    "received_frames",
    "decoded_frames",
    "concealed_frames",
    "pcm_discontinuities",
    "arrival_pauses",
    "clock_regressions",
    "arrival_pause_max_ns",
    "arrival_pause_service_observed",
    "arrival_pause_service_gap",
    "receive_service_gap_events",
    "receive_service_max_gap_ns",
    "queue_drops",
    "export_drops",
    "aes3_rejected_frames",
    "aes3_rtp_header_errors",
    "aes3_label_errors",
    "aes3_parity_errors",
    "aes3_validity_errors",
    "aes3_block_errors",
    "aes3_non_audio_subframes",
    "aes3_unknown_subframes",
    "aes3_crcc_matches",
    "aes3_crcc_mismatches",
    "aes3_crcc_unavailable_zero",
    "aes3_crcc_not_professional",
    "malformed_rtp",
    "payload_type_mismatch",
    "ssrc_mismatch",
    "payload_length_mismatch",
    "timestamp_mismatch",
    "payload_type_changes",
    "ssrc_changes",
};

typedef struct Slot {
  NativeBuffer handle;
  const uint8_t* payload;
  uint32_t payload_length;
  uint32_t frames;
  uint64_t reference_time;
  uint64_t media_time;
  uint32_t timestamp;
  uint32_t ssrc;
  uint16_t sequence;
  uint8_t payload_type;
  uint8_t valid;
  uint8_t occupied; /* release store after filling, acquire load before reading */
} Slot;

typedef struct LedgerEntry {
  uint64_t extended;
  uint64_t deadline;
  uint8_t state;
} LedgerEntry;

typedef struct RestartRun {
  uint64_t start;
  uint64_t last_arrival;
  uint16_t last_sequence;
  uint32_t last_timestamp;
  uint32_t length;
} RestartRun;

enum { LEG_SEEN = 0, LEG_STORED, LEG_DUPLICATES, LEG_REJECTED, LEG_STALE, LEG_LAST_ARRIVAL };

typedef struct MergeEntry {
  uint64_t index;
  uint64_t arrival;
  uint8_t digest[32];
  uint8_t occupied;
  uint8_t seen_on_other_leg;
  uint32_t leg;
  NativeBuffer handle;
} MergeEntry;

typedef struct Merge {
  uint8_t enabled, has_reference, released_any, learn;
  uint16_t last_sequence;
  uint32_t last_timestamp;
  uint32_t ssrc;
  uint64_t highest, next, last_released, skipped;
  uint64_t last_store_arrival;
  uint32_t payload_type, frames_per_packet;
  uint64_t expected_bytes;
  MergeEntry entries[NATIVE_MERGE_ENTRIES];
  uint64_t legs[2][6];
  uint64_t timestamp_conflicts, refused_jumps;
  /* The skew record under its sequence lock. */
  uint64_t skew_lock;
  uint64_t skew_measured_at;
  int64_t skew;
  uint8_t skew_valid, skew_exhausted;
} Merge;

/* Facts of the packet some frames came from (absent for concealment). */
typedef struct PacketFacts {
  uint32_t ssrc, sample_rate, timestamp, frames;
  uint16_t sequence;
  uint8_t payload_type;
} PacketFacts;

typedef struct PcmWriter {
  uint8_t* buffer; /* 64-byte aligned: the header, then the samples */
  size_t buffer_bytes;
  uint32_t capacity;
  uint32_t filled;
  uint64_t total;
  uint64_t block_sequence;
  uint8_t block_valid;
  uint8_t epoch_stepped; /* the next block opens a PCM epoch */
  uint8_t failed;
  int first_error;
  uint64_t dropped_frames, blocks_delivered, blocks_refused;
  NativePcmBlockHeader header;
  NativePcmBlockDescriptor descriptor;
  /* RTP continuity of the timeline. */
  uint8_t rtp_known;
  uint32_t rtp_ssrc, rtp_rate, rtp_next;
  uint8_t rtp_payload_type;
  uint64_t timeline_segment;
  uint32_t continuous_frames;
} PcmWriter;

typedef struct PendingLane {
  const uint8_t* key;
  uint8_t busy;
  NativeSinkDescriptor descriptor;
} PendingLane;

struct NativeEngine {
  uint8_t busy;
  /* configuration header */
  uint32_t channels, sample_rate, format, frames_per_packet, payload_type, expected_ssrc;
  uint32_t learn_ssrc, legs, prefill_packets;
  uint32_t bytes_per_sample, bytes_per_frame, pcm_bytes_per_sample;
  uint64_t expected_payload;
  uint64_t binding_handle;
  uint8_t binding_identity[16];
  char name[NATIVE_NAME_BYTES];
  uint8_t instance[16];
  char instance_hex[NATIVE_INSTANCE_ID_BYTES];
  uint64_t total_bytes;
  NativeCallbacks callbacks;
  void* sink_owner;
  NativeSinkFn sink;
  void* observer_owner;
  NativeMeterObserverFn observer;

  /* playout */
  Slot slots[NATIVE_PLAYOUT_SLOTS];
  uint16_t next, first;
  uint8_t started;
  uint32_t prefill_count;
  uint32_t last_played_frames;
  uint32_t start_timestamp;
  uint64_t last_processing_time, longest_processing_interval, first_packet_time;
  uint64_t processed_packets, latency_total, latency_max;
  double latency_window_sum;
  uint64_t latency_window_count, latency_window_start_ms;

  /* counters and sequence state */
  uint64_t counters[NATIVE_COUNTER_COUNT];
  uint64_t packets_seen;
  uint8_t first_seen;
  uint16_t last_sequence;
  uint64_t extended;
  uint64_t history;
  uint32_t last_timestamp;
  uint64_t last_arrival;
  uint64_t last_accepted_time;
  LedgerEntry ledger[NATIVE_LEDGER_ENTRIES];
  uint32_t ledger_pending;
  uint64_t ledger_earliest;
  uint64_t last_call_time;
  uint64_t longest_stretch;
  uint8_t service_observed;
  uint8_t learned;
  uint32_t learned_ssrc;
  uint8_t tracked;
  uint8_t prev_payload_type;
  uint32_t prev_ssrc;
  uint16_t prev_sequence;
  uint32_t prev_timestamp;
  uint64_t delta_word;
  /* the last-header record under its sequence lock */
  uint64_t header_lock, header_word, header_delta, header_arrival, header_learned, header_updates;
  uint8_t clean;
  RestartRun runs[2];

  Merge merge;

  /* meters */
  NativeMeterBlock window;
  uint64_t meter_counter;
  uint64_t last_decoded_at;
  uint64_t pcm_epoch;
  PcmWriter writer;

  Aes3Analyser aes3;
  PendingLane lanes[NATIVE_PENDING_LANES];

  /* deliveries */
  uint64_t sink_accepted, sink_refused, delivery_attempted, sink_refused_frames;
  uint64_t delivery_sequence, frames_before, partial_deliveries;
  uint8_t pending_gap;
  uint64_t delivery_now; /* the clock of the delivery in progress */

  /* reports */
  uint64_t report_sequence, last_report_time;
  uint8_t report_failed;
  NativeStatusReport report;

  uint8_t retired, failed, fault;
  int first_error;
  uint64_t last_reference_time;
  EVP_MD_CTX* digest_context;
};

/* ----- clock, thread state, digest --------------------------------------------------------- */

static _Thread_local NativeClockFn tl_clock;
static _Thread_local int tl_inside;

void native_c_set_thread_clock(NativeClockFn clock) {
  tl_clock = clock;
}

static uint64_t uptime_now(void) {
  if (tl_clock != NULL) return tl_clock();
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return (uint64_t)ts.tv_sec * NS_PER_S + (uint64_t)ts.tv_nsec;
}

static pthread_once_t digest_once = PTHREAD_ONCE_INIT;
static EVP_MD* sha256_digest;
static void fetch_sha256(void) {
  sha256_digest = EVP_MD_fetch(NULL, "SHA256", NULL);
}

static void sha256(NativeEngine* e, const uint8_t* data, size_t length, uint8_t out[32]) {
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(e->digest_context, sha256_digest, NULL) != 1 ||
      EVP_DigestUpdate(e->digest_context, data, length) != 1 ||
      EVP_DigestFinal_ex(e->digest_context, out, &n) != 1 || n != 32) {
    /* A digest that cannot be computed matches nothing: the copy is kept apart. */
    memset(out, 0, 32);
    out[0] = 1;
    e->fault = 1;
  }
}

static void add(NativeEngine* e, enum NativeCounter c, uint64_t by) {
  uint64_t v = e->counters[c];
  e->counters[c] = v > U64_MAX_VALUE - by ? U64_MAX_VALUE : v + by;
}
static void keep_max(NativeEngine* e, enum NativeCounter c, uint64_t v) {
  if (v > e->counters[c]) e->counters[c] = v;
}

static void engine_fail(NativeEngine* e, int error) {
  e->failed = 1;
  if (e->first_error == 0) e->first_error = error;
}

static int engine_failed(const NativeEngine* e) {
  return e->failed || e->writer.failed || e->report_failed;
}

void native_c_release_buffer(NativeBuffer* handle) {
  if (handle == NULL) return;
  NativeReleaseFn release = handle->release;
  void* owner = handle->owner;
  size_t length = handle->length;
  memset(handle, 0, sizeof *handle);
  if (release != NULL) release(owner, length);
}

/* ----- configuration ----------------------------------------------------------------------- */

size_t native_c_min_packet_buffer_bytes(void) {
  return NATIVE_MIN_PACKET_BUFFER_BYTES;
}
size_t native_c_max_pending_deliveries(void) {
  return NATIVE_PENDING_LANES;
}

static int frame_set(uint32_t rate, uint32_t fpp) {
  if (rate == 44100 || rate == 48000)
    return fpp == 6 || fpp == 12 || fpp == 24 || fpp == 48 || fpp == 64;
  if (rate == 96000) return fpp == 8 || fpp == 12 || fpp == 24 || fpp == 48 || fpp == 96;
  return 0;
}

int native_c_geometry_valid(uint32_t format, uint32_t rate, uint32_t channels, uint32_t fpp) {
  switch (format) {
    case NATIVE_FORMAT_AM824:
      return rate == 48000 && channels >= 2 && channels <= 64 && channels % 2 == 0 &&
             (fpp == 4 || fpp == 6 || fpp == 48) && channels * fpp <= 360;
    case NATIVE_FORMAT_TRANSPORT_ONLY:
      return rate == 48000 && channels >= 1 && channels <= NATIVE_MAX_TRANSPORT_CHANNELS &&
             frame_set(rate, fpp);
    case NATIVE_FORMAT_L16:
    case NATIVE_FORMAT_L24: {
      if (channels < 1 || channels > 64 || !frame_set(rate, fpp)) return 0;
      if (rate == 48000 && fpp == 64) return channels <= 8;
      const uint32_t bps = format == NATIVE_FORMAT_L16 ? 2 : 3;
      return (uint64_t)channels * fpp * bps <= 1440;
    }
    default:
      return 0;
  }
}

static int name_valid(const char* name) {
  const void* nul = memchr(name, 0, NATIVE_NAME_BYTES);
  if (nul == NULL) return 0;
  size_t n = (size_t)((const char*)nul - name);
  if (n == 0 || n > 64) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

static int identity_zero(const uint8_t id[16]) {
  for (int i = 0; i < 16; ++i)
    if (id[i] != 0) return 0;
  return 1;
}

static uint32_t format_bytes_per_sample(uint32_t format) {
  return format == NATIVE_FORMAT_L16 ? 2 : format == NATIVE_FORMAT_AM824 ? 4 : 3;
}
static uint32_t format_pcm_bytes_per_sample(uint32_t format) {
  return format == NATIVE_FORMAT_L16 ? 2 : 3;
}

static uint64_t block_buffer_bytes(const NativeSourceConfig* c) {
  if (c->format == NATIVE_FORMAT_TRANSPORT_ONLY) return 0;
  uint64_t bytes =
      (uint64_t)c->channels * (c->sample_rate / 100) * format_pcm_bytes_per_sample(c->format);
  return (bytes + 127) & ~(uint64_t)63;
}

uint64_t native_c_allocation_bytes(const NativeSourceConfig* c) {
  if (c == NULL || c->version != NATIVE_CONFIG_VERSION || c->size != NATIVE_CONFIG_SIZE ||
      c->reserved != 1 || c->learn_ssrc > 1 || (c->legs != 1 && c->legs != 2) ||
      c->prefill_packets > NATIVE_MAX_PREFILL || c->payload_type >= 128 || c->channels == 0)
    return 0;
  if (c->channels > (c->format == NATIVE_FORMAT_TRANSPORT_ONLY ? NATIVE_MAX_TRANSPORT_CHANNELS
                                                               : NATIVE_MAX_CHANNELS))
    return 0;
  if (memchr(c->name, 0, NATIVE_NAME_BYTES) == NULL || c->name[0] == 0) return 0;
  if (c->binding_handle == 0 || identity_zero(c->binding_identity)) return 0;
  if (!native_c_geometry_valid(c->format, c->sample_rate, c->channels, c->frames_per_packet))
    return 0;
  return sizeof(NativeEngine) + block_buffer_bytes(c);
}

/* ----- engine frame ------------------------------------------------------------------------ */

static int frame_enter(NativeEngine* e) {
  if (tl_inside) return EBUSY;
  if (__atomic_exchange_n(&e->busy, 1, __ATOMIC_ACQUIRE)) return EBUSY;
  tl_inside = 1;
  e->fault = 0;
  return 0;
}

/* Settles the body's result r: the sticky fault, a failed PCM block or report path and the
 * first error; `first_error_wins` for the entries whose success gives way to a recorded
 * failure (attach_sink, receive, service). */
static int frame_leave(NativeEngine* e, int r, int first_error_wins) {
  if (first_error_wins && e->failed && r == 0 && e->first_error != 0) r = e->first_error;
  if (r == 0 && e->fault) r = EIO;
  if (e->writer.failed || e->report_failed) {
    if (r == 0) r = ECANCELED;
    engine_fail(e, r);
  } else if (r != 0) {
    engine_fail(e, r);
  }
  tl_inside = 0;
  __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
  return r;
}

/* ----- status report ----------------------------------------------------------------------- */

static void read_skew(const Merge* m, NativeStatusReport* r) {
  uint64_t before = __atomic_load_n(&m->skew_lock, __ATOMIC_ACQUIRE);
  if (m->skew_exhausted || (before & 1) != 0) return;
  uint64_t at = m->skew_measured_at;
  int64_t skew = m->skew;
  uint8_t valid = m->skew_valid;
  if (__atomic_load_n(&m->skew_lock, __ATOMIC_ACQUIRE) != before) return;
  r->skew_lock = before;
  r->skew_measured_at = at;
  r->skew = skew;
  r->skew_valid = valid;
  r->skew_valid_read = 1;
}

static int publish_report(NativeEngine* e, const NativeMeterBlock* meter) {
  if (e->failed && !e->retired) return e->first_error != 0 ? e->first_error : ECANCELED;
  const uint64_t now = uptime_now();
  if (now == 0 || now < e->last_report_time || e->report_sequence == U64_MAX_VALUE) return EIO;
  NativeStatusReport* r = &e->report;
  memset(r, 0, sizeof *r);
  r->version = 1;
  r->size = sizeof *r;
  r->report_sequence = ++e->report_sequence;
  r->reported_at = now;
  r->last_accepted_at = e->last_accepted_time;
  r->last_decoded_at = e->last_decoded_at;
  r->retired = e->retired;
  r->failed = engine_failed(e) ? 1 : 0;
  r->has_meter_block = meter != NULL;
  r->transport_only = e->format == NATIVE_FORMAT_TRANSPORT_ONLY;
  if (meter != NULL) r->meter = *meter;
  memcpy(r->counters, e->counters, sizeof r->counters);
  const Aes3Analyser* a = &e->aes3;
  for (int i = 0; i < AES3_COUNTERS; ++i)
    r->counters[NATIVE_AES3_LABEL_ERRORS + i] = a->snap_counters[i];
  r->packets_seen = e->packets_seen;
  r->header_updates = e->header_updates;
  r->last_header_arrival = e->header_arrival;
  r->last_header_word = e->header_word;
  r->last_delta_word = e->header_delta;
  r->learned_ssrc_word = e->header_learned;
  r->snapshot_generation = a->generation;
  r->pending_frames = a->snap_pending;
  r->analyser_resets = a->snap_resets;
  r->frames_since_reset = a->snap_frames_since_reset;
  memcpy(r->aes3_channel_status_word, a->snap_status_word, sizeof r->aes3_channel_status_word);
  memcpy(r->aes3_channel_status_block, a->snap_block, sizeof r->aes3_channel_status_block);
  memcpy(r->aes3_burst_state, a->snap_burst, sizeof r->aes3_burst_state);
  if (e->legs == 2) {
    r->two_legs = 1;
    memcpy(r->leg_counters, e->merge.legs, sizeof r->leg_counters);
    r->timestamp_conflicts = e->merge.timestamp_conflicts;
    r->refused_jumps = e->merge.refused_jumps;
    read_skew(&e->merge, r);
  }
  r->sink_accepted = e->sink_accepted;
  r->sink_refused = e->sink_refused;
  r->sink_refused_frames = e->sink_refused_frames;
  r->am824 = r->aes3_analysis = e->format == NATIVE_FORMAT_AM824;
  if (e->callbacks.report_fn(e->callbacks.owner, r) != 0) {
    e->report_failed = 1;
    return ECANCELED;
  }
  e->last_report_time = now;
  return 0;
}

/* ----- metering, gap notices and PCM blocks ------------------------------------------------ */

static void publish_meter_window(NativeEngine* e) {
  NativeMeterBlock* w = &e->window;
  w->meter_sequence = e->meter_counter++;
  const uint64_t span = w->window_end >= w->window_start ? w->window_end - w->window_start : 0;
  w->clean = e->clean && w->window_end >= w->window_start && span >= METER_SPAN_MIN_NS &&
             span <= METER_SPAN_MAX_NS;
  if (!e->report_failed) {
    if (e->observer != NULL) {
      int rc = publish_report(e, NULL);
      if (rc == 0) {
        NativeMeterNotice notice = {w->meter_sequence,   w->window_start, w->window_end,
                                    e->last_report_time, w->frames,       w->clean};
        if (e->observer(e->observer_owner, &notice) != 0) rc = ECANCELED;
      }
      if (rc != 0) e->report_failed = 1;
    } else if (publish_report(e, w) != 0) {
      e->report_failed = 1;
    }
  }
  memset(w, 0, sizeof *w);
  e->clean = 1;
}

static void meter_frames(NativeEngine* e, const uint8_t* samples, uint32_t frames, uint64_t time,
                         int am824) {
  add(e, NATIVE_DECODED_FRAMES, frames);
  e->last_decoded_at = time;
  const uint32_t window = e->sample_rate / 10;
  NativeMeterBlock* w = &e->window;
  if (e->observer != NULL) {
    while (frames > 0) {
      if (w->frames == 0) w->window_start = time;
      uint32_t n = window - w->frames;
      if (n > frames) n = frames;
      w->frames += n;
      frames -= n;
      w->window_end = time;
      if (w->frames == window) publish_meter_window(e);
    }
    return;
  }
  const uint32_t stride = am824 ? 4 : e->pcm_bytes_per_sample;
  const uint32_t offset = am824 ? 1 : 0;
  const size_t frame_bytes = (size_t)stride * e->channels;
  while (frames > 0) {
    if (w->frames == 0) w->window_start = time;
    uint32_t run = window - w->frames;
    if (run > frames) run = frames;
    /* Channel by channel over the run: the accumulators stay in registers. */
    for (uint32_t c = 0; c < e->channels; ++c) {
      const uint8_t* q = samples + (size_t)c * stride + offset;
      int32_t high = 0, low = 0;
      uint64_t sum = 0;
      if (e->pcm_bytes_per_sample == 3) {
        /* One 32-bit load per sample; the last frame is read byte by byte so that nothing past
         * the payload is touched. */
        uint32_t f = 0;
        for (; f + 1 < run; ++f, q += frame_bytes) {
          uint32_t x;
          memcpy(&x, q, 4);
          const int32_t v = (int32_t)__builtin_bswap32(x) >> 8;
          high = v > high ? v : high;
          low = v < low ? v : low;
          sum += (uint64_t)((int64_t)v * v);
        }
        for (; f < run; ++f, q += frame_bytes) {
          const int32_t v =
              (int32_t)(((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8)) >>
              8;
          high = v > high ? v : high;
          low = v < low ? v : low;
          sum += (uint64_t)((int64_t)v * v);
        }
      } else {
        for (uint32_t f = 0; f < run; ++f, q += frame_bytes) {
          const int32_t v = (int16_t)(uint16_t)((q[0] << 8) | q[1]);
          high = v > high ? v : high;
          low = v < low ? v : low;
          sum += (uint64_t)((int64_t)v * v);
        }
      }
      const uint32_t peak =
          (uint32_t)high > (uint32_t)(-(int64_t)low) ? (uint32_t)high : (uint32_t)(-(int64_t)low);
      if (peak > w->peak[c]) w->peak[c] = peak;
      w->sum_squares[c] += sum;
    }
    samples += frame_bytes * run;
    frames -= run;
    w->frames += run;
    w->window_end = time;
    if (w->frames == window) publish_meter_window(e);
  }
}

static void pcm_deliver_block(NativeEngine* e) {
  PcmWriter* p = &e->writer;
  if (p->filled == 0) return;
  NativePcmBlockHeader* h = &p->header;
  h->zero = 0;
  h->block_sequence = p->block_sequence;
  h->pcm_epoch = e->pcm_epoch;
  h->frames = p->filled;
  h->channels = e->channels;
  memcpy(h->instance_id, e->instance, 16);
  memcpy(p->buffer, h, sizeof *h);
  NativePcmBlockDescriptor* d = &p->descriptor;
  d->block_sequence = p->block_sequence;
  d->pcm_epoch = e->pcm_epoch;
  d->frames = p->filled;
  const size_t bytes = (size_t)p->filled * e->channels * e->pcm_bytes_per_sample;
  int rc = e->callbacks.pcm_block_fn(e->callbacks.owner, (const NativePcmBlockHeader*)p->buffer,
                                     p->buffer + sizeof(NativePcmBlockHeader), bytes, d);
  if (rc != 0) {
    p->failed = 1;
    if (p->first_error == 0) p->first_error = rc;
    p->dropped_frames += p->filled;
    p->blocks_refused += 1;
  } else {
    p->blocks_delivered += 1;
  }
  p->filled = 0;
  if (p->block_sequence == U64_MAX_VALUE) {
    /* The block sequence restarts only inside a new epoch. */
    e->pcm_epoch = e->pcm_epoch == U64_MAX_VALUE ? 1 : e->pcm_epoch + 1;
    p->epoch_stepped = 1;
    p->rtp_known = 0;
    p->block_sequence = 1;
  } else {
    p->block_sequence += 1;
  }
}

static void step_pcm_epoch(NativeEngine* e) {
  if (e->format == NATIVE_FORMAT_TRANSPORT_ONLY) return;
  if (!e->writer.failed) pcm_deliver_block(e);
  e->pcm_epoch = e->pcm_epoch == U64_MAX_VALUE ? 1 : e->pcm_epoch + 1;
  e->writer.rtp_known = 0;
  e->writer.epoch_stepped = 1;
}

/* Writes frames into the 10 ms blocks; form 1 packed network-order samples, 2 AM824 words;
 * no samples: concealed zeros. `first_frame` is the offset of the first frame in its packet. */
static void pcm_write(NativeEngine* e, const uint8_t* samples, uint32_t frames, int valid,
                      uint64_t time, int form, const PacketFacts* facts) {
  PcmWriter* p = &e->writer;
  if (frames == 0) return;
  if (p->failed) {
    p->dropped_frames += frames;
    return;
  }
  const uint8_t write_valid = samples != NULL && valid;
  if (p->filled > 0 && p->block_valid != write_valid) pcm_deliver_block(e);
  const uint32_t bps = e->pcm_bytes_per_sample;
  const uint32_t in_stride = form == 2 ? 4 : bps;
  uint32_t done = 0;
  while (done < frames && !p->failed) {
    NativePcmBlockDescriptor* d = &p->descriptor;
    if (p->filled == 0) {
      p->header.flags = p->epoch_stepped ? 5u : 1u;
      p->header.start_frame = p->total;
      p->header.start_time = time;
      p->block_valid = write_valid;
      memset(d, 0, sizeof *d);
      memcpy(d->instance_id, e->instance, 16);
      memcpy(d->binding_identity, e->binding_identity, 16);
      d->binding_handle = e->binding_handle;
      d->start_frame = p->total;
      d->start_time = time;
      d->segment_start = p->epoch_stepped;
      p->epoch_stepped = 0;
      if (facts != NULL) {
        const uint32_t at = facts->timestamp + done;
        const int continues = p->rtp_known && p->rtp_ssrc == facts->ssrc &&
                              p->rtp_rate == facts->sample_rate &&
                              p->rtp_payload_type == facts->payload_type && p->rtp_next == at;
        if (!continues) {
          p->timeline_segment += 1;
          p->continuous_frames = 0;
          d->segment_start = 1;
        }
        d->continuity = continues ? NATIVE_CONTINUITY_CONTINUOUS : NATIVE_CONTINUITY_NONE;
        d->ssrc = facts->ssrc;
        d->sample_rate = facts->sample_rate;
        d->rtp_timestamp = facts->timestamp;
        d->rtp_frame_offset = done;
        d->sequence = facts->sequence;
        d->payload_type = facts->payload_type;
        d->expected_rtp_timestamp = at;
      } else {
        d->continuity = NATIVE_CONTINUITY_CONCEALED;
        d->expected_rtp_timestamp = p->rtp_known ? p->rtp_next : 0;
        d->sample_rate = e->sample_rate;
      }
      d->timeline_segment = p->timeline_segment;
    }
    uint32_t n = p->capacity - p->filled;
    if (n > frames - done) n = frames - done;
    uint8_t* out = p->buffer + sizeof(NativePcmBlockHeader) + (size_t)p->filled * e->channels * bps;
    if (!write_valid) {
      p->header.flags |= 2u;
      memset(out, 0, (size_t)n * e->channels * bps);
    } else {
      const uint8_t* in = samples + (size_t)done * e->channels * in_stride;
      for (size_t i = 0; i < (size_t)n * e->channels; ++i) {
        const uint8_t* s = in + i * in_stride;
        if (form == 2) {
          out[0] = s[3];
          out[1] = s[2];
          out[2] = s[1];
        } else if (bps == 2) {
          out[0] = s[1];
          out[1] = s[0];
        } else {
          out[0] = s[2];
          out[1] = s[1];
          out[2] = s[0];
        }
        out += bps;
      }
    }
    if (facts != NULL) {
      p->rtp_known = 1;
      p->rtp_ssrc = facts->ssrc;
      p->rtp_rate = facts->sample_rate;
      p->rtp_payload_type = facts->payload_type;
      p->rtp_next = facts->timestamp + done + n;
      p->continuous_frames += n;
    } else if (p->rtp_known) {
      p->rtp_next += n;
    }
    d->continuous_frames = p->continuous_frames;
    p->filled += n;
    p->total += n;
    done += n;
    if (p->filled == p->capacity) pcm_deliver_block(e);
  }
  if (p->failed && done < frames) p->dropped_frames += frames - done;
}

/* The gap notice of `frames` concealed frames. */
static int send_gap_notice(NativeEngine* e, uint64_t frames, uint64_t now) {
  if (frames > 0xFFFFFFFFull || e->delivery_sequence == U64_MAX_VALUE ||
      e->frames_before > U64_MAX_VALUE - frames) {
    engine_fail(e, EOVERFLOW);
    return EOVERFLOW;
  }
  NativeSinkDescriptor d;
  memset(&d, 0, sizeof d);
  d.delivery_sequence = ++e->delivery_sequence;
  d.frames_before = e->frames_before;
  d.pcm_epoch = e->pcm_epoch;
  d.delivered_at = now;
  d.frames = (uint32_t)frames;
  d.channels = e->channels;
  d.sample_rate = e->sample_rate;
  d.flags = NATIVE_DELIVERY_GAP;
  e->frames_before += frames;
  e->pending_gap = 1;
  e->partial_deliveries += 1;
  e->delivery_attempted += 1;
  int rc = e->sink(e->sink_owner, NULL, &d);
  if (rc != 0) {
    e->sink_refused += 1;
    e->sink_refused_frames += frames;
    engine_fail(e, rc);
    return rc;
  }
  e->sink_accepted += 1;
  return 0;
}

/* The decode step: meters valid samples, conceals the rest. */
static void decode_frames(NativeEngine* e, const uint8_t* samples, uint32_t frames, int valid,
                          uint64_t time, int form, const PacketFacts* facts) {
  if (e->format == NATIVE_FORMAT_TRANSPORT_ONLY || frames == 0) return;
  const int usable = samples != NULL && valid;
  if (e->sink != NULL) {
    if (usable) {
      meter_frames(e, samples, frames, time, form == 2);
      return;
    }
    if (e->format != NATIVE_FORMAT_AM824) send_gap_notice(e, frames, time);
  } else {
    pcm_write(e, samples, frames, valid, time, form, facts);
    if (usable) {
      meter_frames(e, samples, frames, time, form == 2);
      return;
    }
  }
  add(e, NATIVE_CONCEALED_FRAMES, frames);
  add(e, NATIVE_PCM_DISCONTINUITIES, 1);
  e->clean = 0;
}

/* ----- AES3 lanes and sink deliveries ------------------------------------------------------ */

static int call_sink(NativeEngine* e, NativeBuffer* handle, NativeSinkDescriptor* d) {
  e->delivery_attempted += 1;
  int rc = e->sink(e->sink_owner, handle, d);
  const int kept = handle->release != NULL || handle->data != NULL;
  if (rc == 0 && !kept) {
    e->sink_accepted += 1;
    return 0;
  }
  if (kept) native_c_release_buffer(handle);
  e->sink_refused += 1;
  e->sink_refused_frames += d->frames;
  rc = rc != 0 ? rc : SINK_KEPT_HANDLE;
  engine_fail(e, rc);
  return rc;
}

static void fill_packet_descriptor(NativeEngine* e, NativeSinkDescriptor* d, const Slot* s,
                                   uint64_t now) {
  memset(d, 0, sizeof *d);
  d->delivery_sequence = e->delivery_sequence + 1;
  d->frames_before = e->frames_before;
  d->pcm_epoch = e->pcm_epoch;
  d->delivered_at = now;
  d->arrival_time = s->handle.arrival_time;
  d->reference_time = s->reference_time;
  d->payload_offset = (uint64_t)(s->payload - s->handle.data);
  d->payload_bytes = (uint64_t)s->frames * e->bytes_per_frame;
  d->frames = s->frames;
  d->channels = e->channels;
  d->sample_rate = e->sample_rate;
  d->sample_format = e->format;
  d->bytes_per_frame = e->bytes_per_frame;
  d->bytes_per_sample = e->bytes_per_sample;
  d->rtp_timestamp = s->timestamp;
  d->ssrc = s->ssrc;
  d->sequence = s->sequence;
  d->payload_type = s->payload_type;
  d->am824 = e->format == NATIVE_FORMAT_AM824;
  d->pcm_bytes_per_sample = e->pcm_bytes_per_sample;
}

/* Hands a delivery to the sink with its final sequence and flags. */
static int deliver_to_sink(NativeEngine* e, NativeBuffer* handle, NativeSinkDescriptor* d) {
  if (e->delivery_sequence == U64_MAX_VALUE || e->frames_before > U64_MAX_VALUE - d->frames) {
    native_c_release_buffer(handle);
    engine_fail(e, EINVAL);
    return EINVAL;
  }
  d->delivery_sequence = ++e->delivery_sequence;
  d->frames_before = e->frames_before;
  d->pcm_epoch = e->pcm_epoch;
  d->flags = e->pending_gap ? NATIVE_DELIVERY_AFTER_GAP : NATIVE_DELIVERY_PACKET;
  e->pending_gap = 0;
  e->frames_before += d->frames;
  return call_sink(e, handle, d);
}

static void aes3_frames(void* context, const uint8_t* words, uint32_t frames, int valid) {
  NativeEngine* e = context;
  if (!valid) add(e, NATIVE_AES3_REJECTED_FRAMES, frames);
  decode_frames(e, words, frames, valid, e->delivery_now, 2, NULL);
}

static void aes3_lane_delivery(void* context, NativeBuffer* handle, uint64_t valid_mask) {
  NativeEngine* e = context;
  PendingLane* lane = NULL;
  for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i)
    if (e->lanes[i].busy && e->lanes[i].key == handle->data) lane = &e->lanes[i];
  if (lane == NULL) {
    native_c_release_buffer(handle);
    engine_fail(e, SINK_KEPT_HANDLE);
    return;
  }
  NativeSinkDescriptor d = lane->descriptor;
  lane->busy = 0;
  lane->key = NULL;
  if (e->failed) {
    native_c_release_buffer(handle);
    return;
  }
  const uint64_t all = d.frames >= 64 ? U64_MAX_VALUE : ((1ull << d.frames) - 1);
  d.frame_mask = all;
  d.valid_mask = valid_mask & all;
  if (d.valid_mask != all) e->partial_deliveries += 1;
  deliver_to_sink(e, handle, &d);
}

/* ----- playout ----------------------------------------------------------------------------- */

static void flush_slots(NativeEngine* e, int keep) {
  if (e->format == NATIVE_FORMAT_AM824) native_c_aes3_reset(&e->aes3);
  for (unsigned i = 0; i < NATIVE_PLAYOUT_SLOTS; ++i) {
    if ((int)i == keep) continue;
    Slot* s = &e->slots[i];
    if (__atomic_load_n(&s->occupied, __ATOMIC_ACQUIRE)) {
      native_c_release_buffer(&s->handle);
      __atomic_store_n(&s->occupied, 0, __ATOMIC_RELEASE);
    }
  }
}

static void deliver_packet(NativeEngine* e, Slot* s) {
  const uint64_t now = uptime_now();
  if (now == 0) {
    e->fault = 1;
    return;
  }
  e->delivery_now = now;
  PacketFacts facts = {s->ssrc,   e->sample_rate, s->timestamp,
                       s->frames, s->sequence,    s->payload_type};
  if (e->sink == NULL) {
    if (e->format == NATIVE_FORMAT_AM824) {
      add(e, NATIVE_INVALID, 1);
      return;
    }
    decode_frames(e, s->payload, s->frames, 1, now, 1, &facts);
    return;
  }
  if (s->handle.release == NULL || s->payload == NULL || s->payload < s->handle.data ||
      s->payload + (size_t)s->frames * e->bytes_per_frame > s->handle.data + s->handle.length ||
      e->bytes_per_frame == 0) {
    engine_fail(e, EINVAL);
    return;
  }
  if (e->format != NATIVE_FORMAT_AM824) {
    meter_frames(e, s->payload, s->frames, now, 0);
    if (e->report_failed) {
      engine_fail(e, EIO);
      return;
    }
    NativeSinkDescriptor d;
    fill_packet_descriptor(e, &d, s, now);
    deliver_to_sink(e, &s->handle, &d);
    return;
  }
  if (s->frames < 4 || s->frames > 64) {
    engine_fail(e, ENOBUFS);
    return;
  }
  PendingLane* lane = NULL;
  for (unsigned i = 0; i < NATIVE_PENDING_LANES && lane == NULL; ++i)
    if (!e->lanes[i].busy) lane = &e->lanes[i];
  if (lane == NULL) {
    engine_fail(e, ENOBUFS);
    return;
  }
  lane->busy = 1;
  lane->key = s->handle.data;
  fill_packet_descriptor(e, &lane->descriptor, s, now);
  const uint8_t* key = s->handle.data;
  native_c_aes3_analyse(&e->aes3, &s->handle, s->payload, s->frames, aes3_frames, e);
  native_c_aes3_publish(&e->aes3);
  if (lane->busy && lane->key == key && !native_c_aes3_holds(&e->aes3, key)) {
    lane->busy = 0;
    lane->key = NULL;
    engine_fail(e, EINVAL);
  }
}

static void play_ready(NativeEngine* e) {
  for (;;) {
    if (e->failed || e->fault) return;
    Slot* s = &e->slots[e->next % NATIVE_PLAYOUT_SLOTS];
    if (!__atomic_load_n(&s->occupied, __ATOMIC_ACQUIRE) || s->sequence != e->next) return;
    Slot taken = *s;
    memset(s, 0, sizeof *s);
    e->last_played_frames = taken.frames;
    deliver_packet(e, &taken);
    native_c_release_buffer(&taken.handle);
    e->next = (uint16_t)(e->next + 1);
  }
}

/* Conceals one missing packet's frames. */
static void conceal_packet(NativeEngine* e) {
  uint32_t frames = e->last_played_frames != 0 ? e->last_played_frames : e->frames_per_packet;
  const uint64_t now = uptime_now();
  if (now == 0) {
    e->fault = 1;
    return;
  }
  e->delivery_now = now;
  if (e->format == NATIVE_FORMAT_AM824) {
    if (e->sink == NULL) return;
    native_c_aes3_conceal(&e->aes3, frames, aes3_frames, e);
    native_c_aes3_publish(&e->aes3);
    if (!e->failed) send_gap_notice(e, frames, now);
    return;
  }
  decode_frames(e, NULL, frames, 0, now, 1, NULL);
}

/* ----- sequence analysis ------------------------------------------------------------------- */

static void ledger_clear(NativeEngine* e) {
  memset(e->ledger, 0, sizeof e->ledger);
  e->ledger_pending = 0;
  e->ledger_earliest = 0;
}

static void ledger_add(NativeEngine* e, uint64_t extended, uint64_t deadline) {
  LedgerEntry* l = &e->ledger[extended % NATIVE_LEDGER_ENTRIES];
  if (l->state == LEDGER_PENDING) {
    add(e, NATIVE_GAP_LEDGER_OVERFLOW, 1);
    e->ledger_pending -= 1;
  }
  l->extended = extended;
  l->deadline = deadline;
  l->state = LEDGER_PENDING;
  if (e->ledger_pending == 0 || deadline < e->ledger_earliest) e->ledger_earliest = deadline;
  e->ledger_pending += 1;
}

/* Turns overdue pending entries into losses. Costs nothing until the earliest deadline passes;
 * then one pass over the 256 entries, which also finds the next earliest deadline. */
static void ledger_expire(NativeEngine* e, uint64_t now) {
  if (e->ledger_pending == 0 || e->ledger_earliest > now) return;
  uint64_t earliest = U64_MAX_VALUE;
  uint32_t pending = 0;
  for (unsigned i = 0; i < NATIVE_LEDGER_ENTRIES; ++i) {
    LedgerEntry* l = &e->ledger[i];
    if (l->state != LEDGER_PENDING) continue;
    if (l->deadline <= now) {
      l->state = LEDGER_LOST;
      add(e, NATIVE_GAPS, 1);
      e->clean = 0;
    } else {
      pending += 1;
      if (l->deadline < earliest) earliest = l->deadline;
    }
  }
  e->ledger_pending = pending;
  e->ledger_earliest = pending ? earliest : 0;
}

static void note_arrival_gap(NativeEngine* e, uint64_t now) {
  const uint64_t t = e->last_call_time;
  if (now > t) {
    const uint64_t diff = now - t;
    uint64_t stretch = diff;
    if (e->first_seen && e->last_arrival > t) stretch = now - e->last_arrival;
    if (t != 0) {
      if (stretch > e->longest_stretch) e->longest_stretch = stretch;
      keep_max(e, NATIVE_RECEIVE_SERVICE_MAX_GAP_NS, diff);
      if (diff > PAUSE_NS) add(e, NATIVE_RECEIVE_SERVICE_GAP_EVENTS, 1);
    }
    e->service_observed = 1;
    e->last_call_time = now;
  }
  ledger_expire(e, now);
}

static void reset_aes3(NativeEngine* e) {
  if (e->format == NATIVE_FORMAT_AM824) {
    native_c_aes3_reset(&e->aes3);
    native_c_aes3_publish(&e->aes3);
  }
}

static void reset_sequence(NativeEngine* e) {
  reset_aes3(e);
  add(e, NATIVE_PCM_DISCONTINUITIES, 1);
  e->clean = 0;
  step_pcm_epoch(e);
  e->first_seen = 0;
  e->tracked = 0;
  e->delta_word = 0;
  ledger_clear(e);
}

static int ssrc_acceptable(const NativeEngine* e, uint32_t ssrc) {
  if (!e->learn_ssrc) return ssrc == e->expected_ssrc;
  return !e->learned || ssrc == e->learned_ssrc;
}

static void publish_header(NativeEngine* e, const NativeRtpHeader* h, uint64_t arrival,
                           int valid_for_pcm) {
  __atomic_store_n(&e->header_lock, e->header_lock + 1, __ATOMIC_RELEASE);
  e->header_word =
      (uint64_t)h->payload_type | ((uint64_t)h->ssrc << 7) | ((uint64_t)h->payload_length << 39);
  e->header_delta = e->delta_word | (valid_for_pcm ? (1ull << 49) : 0);
  e->header_arrival = arrival;
  e->header_learned = e->learned ? ((uint64_t)e->learned_ssrc | (1ull << 32)) : 0;
  e->header_updates += 1;
  __atomic_store_n(&e->header_lock, e->header_lock + 1, __ATOMIC_RELEASE);
}

/* All checks of one parsed header and the sequence analysis; 1 when the packet is to be
 * parked and played. */
static int check_header(NativeEngine* e, const NativeRtpHeader* h, uint64_t arrival) {
  e->packets_seen += 1;
  const int transport_only = e->format == NATIVE_FORMAT_TRANSPORT_ONLY;
  if (h->payload_length == 0 || h->payload_length > 65523 || h->payload_type > 127) {
    add(e, NATIVE_MALFORMED_RTP, 1);
    add(e, NATIVE_INVALID, 1);
    e->clean = 0;
    return 0;
  }
  const int pt_ok = h->payload_type == e->payload_type;
  const int ssrc_ok = ssrc_acceptable(e, h->ssrc);
  const int length_ok = transport_only || h->payload_length == e->expected_payload;
  int am824_ok = 1;
  if (e->format == NATIVE_FORMAT_AM824 && (h->marker || h->csrc_count != 0)) {
    am824_ok = 0;
    add(e, NATIVE_AES3_RTP_HEADER_ERRORS, 1);
  }
  if (e->learn_ssrc && !e->learned && pt_ok && length_ok && arrival != 0 && am824_ok) {
    e->learned = 1;
    e->learned_ssrc = h->ssrc;
  }
  /* Stream-change tracking. */
  if (e->tracked) {
    const int same_pt = h->payload_type == e->prev_payload_type;
    const int same_ssrc = h->ssrc == e->prev_ssrc;
    if (same_pt && same_ssrc) {
      const uint16_t step = (uint16_t)(h->sequence - e->prev_sequence);
      if (step >= 1 && step <= 32767)
        e->delta_word =
            ((uint64_t)step << 32) | (uint32_t)(h->timestamp - e->prev_timestamp) | (1ull << 48);
    } else if (same_pt) {
      add(e, NATIVE_SSRC_CHANGES, 1);
    } else {
      add(e, NATIVE_PAYLOAD_TYPE_CHANGES, 1);
      if (!same_ssrc) add(e, NATIVE_SSRC_CHANGES, 1);
    }
    const int advanced = (int16_t)(h->sequence - e->prev_sequence) > 0;
    if (!(same_pt && same_ssrc) || advanced) {
      e->prev_sequence = h->sequence;
      e->prev_timestamp = h->timestamp;
    }
  } else {
    e->prev_sequence = h->sequence;
    e->prev_timestamp = h->timestamp;
  }
  e->tracked = 1;
  e->prev_payload_type = h->payload_type;
  e->prev_ssrc = h->ssrc;
  publish_header(e, h, arrival, pt_ok && !transport_only && ssrc_ok && length_ok && am824_ok);

  if (!pt_ok) add(e, NATIVE_PAYLOAD_TYPE_MISMATCH, 1);
  if (!ssrc_ok) add(e, NATIVE_SSRC_MISMATCH, 1);
  if (!length_ok) add(e, NATIVE_PAYLOAD_LENGTH_MISMATCH, 1);
  if (!pt_ok || !ssrc_ok || !length_ok || !am824_ok || arrival == 0) {
    add(e, NATIVE_INVALID, 1);
    e->clean = 0;
    return 0;
  }

  if (!e->first_seen) {
    e->first_seen = 1;
    e->extended = (uint64_t)h->sequence + (1ull << 32);
    e->history = 1;
  } else {
    const int step = (int16_t)(h->sequence - e->last_sequence);
    if (step <= 0) {
      const uint64_t behind = (uint64_t)(-step);
      const uint64_t extended = e->extended - behind;
      if (behind < 64 && (e->history & (1ull << behind))) {
        add(e, NATIVE_DUPLICATES, 1);
        return !transport_only;
      }
      LedgerEntry* l = &e->ledger[extended % NATIVE_LEDGER_ENTRIES];
      const int found = l->state != LEDGER_EMPTY && l->extended == extended;
      if (found && l->state == LEDGER_LOST) {
        add(e, NATIVE_LATE, 1);
      } else if (found && l->state == LEDGER_FILLED) {
        add(e, NATIVE_DUPLICATES, 1);
        return !transport_only;
      } else {
        add(e, NATIVE_REORDERED, 1);
      }
      if (found) {
        if (l->state == LEDGER_PENDING) e->ledger_pending -= 1;
        l->state = LEDGER_FILLED;
      }
      if (behind < 64) e->history |= 1ull << behind;
      if (transport_only) return 0;
      add(e, NATIVE_PCM_DISCONTINUITIES, 1);
      e->clean = 0;
      return 1;
    }
    if (step > 1) {
      const uint64_t missing = (uint64_t)step - 1;
      add(e, NATIVE_SEQUENCE_SKIPS, missing);
      const uint64_t kept = missing > NATIVE_LEDGER_ENTRIES ? NATIVE_LEDGER_ENTRIES : missing;
      if (missing > kept) add(e, NATIVE_GAP_LEDGER_OVERFLOW, missing - kept);
      for (uint64_t k = missing - kept + 1; k <= missing; ++k)
        ledger_add(e, e->extended + k, arrival + LEDGER_WAIT_NS);
    }
    int timestamp_mismatch = 0;
    if (!transport_only &&
        h->timestamp != (uint32_t)(e->last_timestamp + (uint32_t)step * e->frames_per_packet)) {
      timestamp_mismatch = 1;
      add(e, NATIVE_TIMESTAMP_MISMATCH, 1);
    }
    const int regression = arrival < e->last_arrival;
    if (regression) add(e, NATIVE_CLOCK_REGRESSIONS, 1);
    const int discontinuity = timestamp_mismatch || (!transport_only && step > 1) || regression;
    if (!regression && arrival - e->last_arrival > PAUSE_NS) {
      const uint64_t pause = arrival - e->last_arrival;
      add(e, NATIVE_ARRIVAL_PAUSES, 1);
      keep_max(e, NATIVE_ARRIVAL_PAUSE_MAX_NS, pause);
      if (e->service_observed) {
        add(e, NATIVE_ARRIVAL_PAUSE_SERVICE_OBSERVED, 1);
        uint64_t stretch = e->longest_stretch;
        if (arrival > e->last_call_time && arrival - e->last_call_time > stretch)
          stretch = arrival - e->last_call_time;
        if (stretch > PAUSE_NS) add(e, NATIVE_ARRIVAL_PAUSE_SERVICE_GAP, 1);
      }
      e->clean = 0;
    }
    if (discontinuity) {
      e->clean = 0;
      reset_aes3(e);
      step_pcm_epoch(e);
      if (!transport_only && (step > 1 || timestamp_mismatch))
        add(e, NATIVE_PCM_DISCONTINUITIES, 1);
    }
    e->extended += (uint64_t)step;
    e->history = step >= 64 ? 1 : ((e->history << step) | 1);
  }
  e->last_sequence = h->sequence;
  e->last_timestamp = h->timestamp;
  e->last_arrival = arrival;
  e->longest_stretch = 0;
  e->service_observed = 0;
  e->last_accepted_time = arrival;
  if (transport_only) return 0;
  add(e, NATIVE_RECEIVED_FRAMES, e->frames_per_packet);
  return 1;
}

int native_c_parse_rtp(const uint8_t* d, size_t length, NativeRtpHeader* out) {
  if (d == NULL || out == NULL || length < 12 || length > 65535) return 0;
  if (d[0] < 0x80 || d[0] > 0xBF) return 0;
  const uint8_t cc = d[0] & 0x0F;
  size_t offset = 12 + 4u * cc;
  if (length < offset) return 0;
  if (d[0] & 0x10) {
    if (length - offset < 4) return 0;
    const size_t words = ((size_t)d[offset + 2] << 8) | d[offset + 3];
    if (length - offset - 4 < words * 4) return 0;
    offset += 4 + words * 4;
  }
  size_t end = length;
  if (d[0] & 0x20) {
    const uint8_t padding = d[length - 1];
    if (padding == 0 || padding > length - offset) return 0;
    end -= padding;
  }
  if (end <= offset) return 0;
  out->marker = d[1] >> 7;
  out->payload_type = d[1] & 0x7F;
  out->csrc_count = cc;
  out->sequence = (uint16_t)((d[2] << 8) | d[3]);
  out->timestamp = ((uint32_t)d[4] << 24) | ((uint32_t)d[5] << 16) | ((uint32_t)d[6] << 8) | d[7];
  out->ssrc = ((uint32_t)d[8] << 24) | ((uint32_t)d[9] << 16) | ((uint32_t)d[10] << 8) | d[11];
  out->payload_offset = offset;
  out->payload_length = end - offset;
  return 1;
}

static void note_latency(NativeEngine* e, uint64_t arrival) {
  const uint64_t now = uptime_now();
  if (now == 0 || now < arrival) return;
  const uint64_t latency = now - arrival;
  e->latency_total += latency;
  if (latency > e->latency_max) e->latency_max = latency;
  e->latency_window_sum += (double)latency / 1e6;
  e->latency_window_count += 1;
  if (e->latency_window_sum > 10.0 && now / 1000000 > e->latency_window_start_ms + 1000) {
    e->latency_window_start_ms = now / 1000000;
    e->latency_window_sum = 0;
    e->latency_window_count = 0;
  }
}

/* Parse, check, park and play one packet; the handle is parked or left for the caller. */
static void process_packet(NativeEngine* e, NativeBuffer* handle) {
  const uint64_t now = uptime_now();
  const uint64_t arrival = handle->arrival_time;
  if (now == 0 || now < e->last_processing_time || arrival == 0) {
    e->fault = 1;
    native_c_release_buffer(handle);
    return;
  }
  if (e->last_processing_time != 0 &&
      now - e->last_processing_time > e->longest_processing_interval)
    e->longest_processing_interval = now - e->last_processing_time;
  e->last_processing_time = now;

  NativeRtpHeader h;
  if (!native_c_parse_rtp(handle->data, handle->length, &h)) {
    e->packets_seen += 1;
    add(e, NATIVE_MALFORMED_RTP, 1);
    add(e, NATIVE_INVALID, 1);
    e->clean = 0;
    native_c_release_buffer(handle);
    return;
  }
  const int accept = check_header(e, &h, arrival);
  if (e->format == NATIVE_FORMAT_TRANSPORT_ONLY) {
    native_c_release_buffer(handle);
    if (h.payload_type != e->payload_type || !ssrc_acceptable(e, h.ssrc)) return;
    if (e->first_packet_time == 0) e->first_packet_time = now;
    e->processed_packets += 1;
    add(e, NATIVE_ACCEPTED, 1);
    note_latency(e, arrival);
    return;
  }
  if (!accept) {
    native_c_release_buffer(handle);
    return;
  }
  const uint32_t frames = (uint32_t)(h.payload_length / e->bytes_per_frame);
  const uint32_t trimmed = frames * e->bytes_per_frame;
  if (e->first_packet_time == 0) e->first_packet_time = now;
  e->processed_packets += 1;
  add(e, NATIVE_ACCEPTED, 1);
  if (handle->release == NULL || trimmed < 1 || trimmed > MAX_PARKED_PAYLOAD) {
    native_c_release_buffer(handle);
    return;
  }
  Slot* s = &e->slots[h.sequence % NATIVE_PLAYOUT_SLOTS];
  if (__atomic_load_n(&s->occupied, __ATOMIC_ACQUIRE)) {
    native_c_release_buffer(&s->handle);
    __atomic_store_n(&s->occupied, 0, __ATOMIC_RELEASE);
  }
  s->sequence = h.sequence;
  s->timestamp = h.timestamp;
  s->ssrc = h.ssrc;
  s->payload_type = h.payload_type;
  s->valid = 1;
  s->handle = *handle;
  memset(handle, 0, sizeof *handle);
  s->payload = s->handle.data + h.payload_offset;
  s->payload_length = trimmed;
  s->frames = frames;
  s->reference_time = s->handle.reference_time;
  s->media_time = 0;
  __atomic_store_n(&s->occupied, 1, __ATOMIC_RELEASE);

  if (!e->started) {
    if (e->prefill_count == 0) e->first = h.sequence;
    if (e->prefill_count < e->prefill_packets) {
      e->prefill_count += 1;
      note_latency(e, arrival);
      return;
    }
    e->next = e->first;
    e->start_timestamp = h.timestamp;
    e->started = 1;
  }
  play_ready(e);
  const int d = (int16_t)(h.sequence - e->next);
  if (d > 511) {
    flush_slots(e, h.sequence % NATIVE_PLAYOUT_SLOTS);
    e->next = h.sequence;
  } else if (d >= 1) {
    for (int k = 0; k < d && !e->failed && !e->fault; ++k) {
      conceal_packet(e);
      e->next = (uint16_t)(e->next + 1);
    }
  }
  play_ready(e);
  note_latency(e, arrival);
}

/* ----- restart re-lock --------------------------------------------------------------------- */

static void release_parked(NativeEngine* e) {
  for (unsigned i = 0; i < NATIVE_PLAYOUT_SLOTS; ++i) {
    Slot* s = &e->slots[i];
    if (__atomic_load_n(&s->occupied, __ATOMIC_ACQUIRE)) {
      native_c_release_buffer(&s->handle);
      __atomic_store_n(&s->occupied, 0, __ATOMIC_RELEASE);
    }
  }
}

static void merge_reset(NativeEngine* e);

/* 1 when the packet is dropped as one of the first two of a restart run. */
static int restart_candidate(NativeEngine* e, uint32_t leg, const NativeBuffer* handle) {
  const uint64_t arrival = handle->arrival_time;
  if (e->last_accepted_time == 0 || arrival < e->last_accepted_time ||
      arrival - e->last_accepted_time < RESTART_SILENCE_NS)
    return 0;
  if (e->legs == 2 && (!e->merge.has_reference || e->merge.highest >= e->merge.next)) return 0;
  RestartRun* run = &e->runs[leg];
  NativeRtpHeader h;
  if (!native_c_parse_rtp(handle->data, handle->length, &h) || h.payload_type != e->payload_type ||
      !ssrc_acceptable(e, h.ssrc) || h.payload_length != e->expected_payload ||
      (e->format == NATIVE_FORMAT_AM824 && (h.marker || h.csrc_count != 0))) {
    memset(run, 0, sizeof *run);
    return 0;
  }
  if ((int16_t)(h.sequence - e->last_sequence) > 0) return 0;
  if (e->legs == 2) {
    const uint32_t diff = h.timestamp - e->last_timestamp;
    if (diff != 0 && diff % e->frames_per_packet == 0) {
      const uint32_t n = diff / e->frames_per_packet;
      if ((uint16_t)(h.sequence - e->last_sequence) == (uint16_t)n) return 0;
    }
  }
  const int continues = run->length > 0 && arrival > run->last_arrival &&
                        arrival - run->start <= RESTART_RUN_NS &&
                        h.sequence == (uint16_t)(run->last_sequence + 1) &&
                        h.timestamp == run->last_timestamp + e->frames_per_packet;
  if (!continues) {
    run->start = arrival;
    run->length = 0;
  }
  run->length += 1;
  run->last_arrival = arrival;
  run->last_sequence = h.sequence;
  run->last_timestamp = h.timestamp;
  if (run->length < 3) {
    if (e->legs == 2) e->merge.legs[leg][LEG_STALE] += 1;
    return 1;
  }
  memset(e->runs, 0, sizeof e->runs);
  reset_sequence(e);
  if (e->legs == 2) merge_reset(e);
  release_parked(e);
  e->started = 0;
  e->prefill_count = 0;
  return 0;
}

/* ----- two-leg merge ----------------------------------------------------------------------- */

static void skew_write(Merge* m, int valid, int64_t skew, uint64_t at) {
  if (m->skew_lock >= U64_MAX_VALUE - 2) {
    m->skew_exhausted = 1;
    return;
  }
  __atomic_store_n(&m->skew_lock, m->skew_lock + 1, __ATOMIC_RELEASE);
  if (valid) {
    m->skew = skew;
    m->skew_measured_at = at;
  }
  m->skew_valid = (uint8_t)valid;
  __atomic_store_n(&m->skew_lock, m->skew_lock + 1, __ATOMIC_RELEASE);
}
static void skew_invalidate(Merge* m) {
  skew_write(m, 0, 0, 0);
}

static void merge_release_all(Merge* m) {
  for (unsigned i = 0; i < NATIVE_MERGE_ENTRIES; ++i)
    native_c_release_buffer(&m->entries[i].handle);
}

static void merge_reset(NativeEngine* e) {
  Merge* m = &e->merge;
  skew_invalidate(m);
  merge_release_all(m);
  memset(m->entries, 0, sizeof m->entries);
  m->has_reference = 0;
  m->highest = m->next = m->last_released = m->skipped = 0;
  m->released_any = 0;
}

/* 1 when the handle was moved into the merge. */
static int merge_packet(NativeEngine* e, uint32_t leg, NativeBuffer* handle) {
  Merge* m = &e->merge;
  const uint64_t arrival = handle->arrival_time;
  m->legs[leg][LEG_SEEN] += 1;
  NativeRtpHeader h;
  if (!native_c_parse_rtp(handle->data, handle->length, &h) || h.payload_type != m->payload_type ||
      (m->expected_bytes != 0 && h.payload_length != m->expected_bytes) ||
      ((m->has_reference || !m->learn) && h.ssrc != m->ssrc)) {
    m->legs[leg][LEG_REJECTED] += 1;
    return 0;
  }
  int64_t step = 0;
  uint64_t index = 256;
  int pause = 0;
  if (m->has_reference) {
    step = (int16_t)(h.sequence - m->last_sequence);
    if (m->highest < m->next && arrival >= m->last_store_arrival &&
        arrival - m->last_store_arrival >= MERGE_WAIT_NS) {
      pause = 1;
      const uint32_t diff = h.timestamp - m->last_timestamp;
      if (diff != 0 && diff % m->frames_per_packet == 0) {
        const uint64_t whole = diff / m->frames_per_packet;
        if ((uint16_t)whole == (uint16_t)(h.sequence - m->last_sequence) &&
            whole <= 2147483647u / m->frames_per_packet)
          step = (int64_t)whole;
      }
    }
    if ((step > 4096 && !pause) || step < -255 || (step < 0 && (uint64_t)(-step) > m->highest)) {
      m->refused_jumps += 1;
      m->legs[leg][LEG_STALE] += 1;
      return 0;
    }
    index = m->highest + (uint64_t)step;
    if (step <= 1) pause = 0;
    if (h.timestamp != (uint32_t)(m->last_timestamp + (uint32_t)step * m->frames_per_packet)) {
      MergeEntry* x = &m->entries[index % NATIVE_MERGE_ENTRIES];
      if (x->occupied && x->index == index) {
        skew_invalidate(m);
        if (x->leg != leg) x->seen_on_other_leg = 1;
      }
      m->timestamp_conflicts += 1;
      return 0;
    }
  }
  uint8_t digest[32];
  sha256(e, handle->data, handle->length, digest);
  MergeEntry* x = &m->entries[index % NATIVE_MERGE_ENTRIES];
  if (x->occupied && x->index == index) {
    if (memcmp(digest, x->digest, 32) == 0) {
      if (x->leg != leg && !x->seen_on_other_leg) {
        x->seen_on_other_leg = 1;
        if (arrival > x->arrival && arrival - x->arrival <= MERGE_WAIT_NS) {
          const int64_t skew =
              leg == 1 ? (int64_t)(arrival - x->arrival) : -(int64_t)(arrival - x->arrival);
          skew_write(m, 1, skew, arrival);
        } else {
          skew_invalidate(m);
        }
      }
      m->legs[leg][LEG_DUPLICATES] += 1;
      if (arrival >= x->arrival && arrival - x->arrival <= MERGE_WAIT_NS) {
        m->legs[leg][LEG_LAST_ARRIVAL] = arrival;
        return 0;
      }
      m->legs[leg][LEG_STALE] += 1;
      return 0;
    }
    skew_invalidate(m);
    if (x->leg != leg) x->seen_on_other_leg = 1;
    m->timestamp_conflicts += 1;
    return 0;
  }
  if (m->has_reference) {
    if (index < m->next) {
      m->legs[leg][LEG_STALE] += 1;
      return 0;
    }
    if (index >= m->next + NATIVE_MERGE_ENTRIES) {
      if (m->highest >= m->next ||
          (arrival >= m->last_store_arrival && arrival - m->last_store_arrival < MERGE_WAIT_NS)) {
        m->refused_jumps += 1;
        m->legs[leg][LEG_STALE] += 1;
        return 0;
      }
      m->next = index;
    }
  } else {
    m->next = index;
  }
  if (pause) {
    skew_invalidate(m);
    for (unsigned i = 0; i < NATIVE_MERGE_ENTRIES; ++i) m->entries[i].seen_on_other_leg = 1;
  }
  native_c_release_buffer(&x->handle);
  x->handle = *handle;
  memset(handle, 0, sizeof *handle);
  x->index = index;
  x->arrival = arrival;
  x->leg = leg;
  memcpy(x->digest, digest, 32);
  x->occupied = 1;
  x->seen_on_other_leg = 0;
  if (!m->has_reference || step > 0) {
    m->highest = index;
    m->last_sequence = h.sequence;
    m->last_timestamp = h.timestamp;
    m->ssrc = h.ssrc;
    m->has_reference = 1;
    m->last_store_arrival = arrival;
  }
  m->legs[leg][LEG_LAST_ARRIVAL] = arrival;
  m->legs[leg][LEG_STORED] += 1;
  return 1;
}

/* The next packet in index order, waiting at most 20 ms for a missing one. */
static int merge_pop(Merge* m, uint64_t now, NativeBuffer* out) {
  if (!m->has_reference || m->next > m->highest) return 0;
  MergeEntry* x = &m->entries[m->next % NATIVE_MERGE_ENTRIES];
  if (!(x->occupied && x->index == m->next && x->handle.data != NULL)) {
    /* Linear in the 256 entries; only while a packet is missing. */
    uint64_t smallest = U64_MAX_VALUE, oldest = U64_MAX_VALUE;
    for (unsigned i = 0; i < NATIVE_MERGE_ENTRIES; ++i) {
      const MergeEntry* y = &m->entries[i];
      if (!y->occupied || y->index < m->next || y->handle.data == NULL) continue;
      if (y->index < smallest) smallest = y->index;
      if (y->arrival < oldest) oldest = y->arrival;
    }
    if (smallest == U64_MAX_VALUE || oldest > now || now - oldest < MERGE_WAIT_NS) return 0;
    m->next = smallest;
    x = &m->entries[smallest % NATIVE_MERGE_ENTRIES];
  }
  m->skipped = m->released_any ? x->index - m->last_released - 1 : 0;
  m->last_released = x->index;
  m->released_any = 1;
  *out = x->handle;
  memset(&x->handle, 0, sizeof x->handle);
  m->next = x->index + 1;
  return 1;
}

static void merge_drain(NativeEngine* e) {
  for (int i = 0; i < 256; ++i) {
    const uint64_t now = uptime_now();
    if (now == 0) {
      e->fault = 1;
      return;
    }
    NativeBuffer packet;
    if (!merge_pop(&e->merge, now, &packet)) return;
    if (e->merge.skipped >= 32767) {
      NativeRtpHeader h;
      reset_sequence(e);
      add(e, NATIVE_SEQUENCE_SKIPS, e->merge.skipped);
      add(e, NATIVE_GAPS, e->merge.skipped);
      release_parked(e);
      if (native_c_parse_rtp(packet.data, packet.length, &h)) {
        e->next = e->first = h.sequence;
        e->started = 1;
      }
    }
    process_packet(e, &packet);
    native_c_release_buffer(&packet);
    if (engine_failed(e) || e->fault) return;
  }
}

/* ----- entry points ------------------------------------------------------------------------ */

int native_c_create(const NativeSourceConfig* c, const NativeCallbacks* callbacks,
                    NativeEngine** out_engine, NativePreparedInfo* out_info) {
  if (out_engine == NULL) return EINVAL;
  *out_engine = NULL;
  if (c == NULL || callbacks == NULL || out_info == NULL) return EINVAL;
  const uint64_t total = native_c_allocation_bytes(c);
  if (total == 0 || callbacks->pcm_block_fn == NULL || callbacks->report_fn == NULL ||
      !name_valid(c->name))
    return EINVAL;
  if (c->format == NATIVE_FORMAT_AM824 && c->payload_type < 96) return EINVAL;
  pthread_once(&digest_once, fetch_sha256);
  if (sha256_digest == NULL) return ENOMEM;
  NativeEngine* e = calloc(1, sizeof *e);
  if (e == NULL) return ENOMEM;
  if (getrandom(e->instance, sizeof e->instance, 0) != (ssize_t)sizeof e->instance) {
    int err = errno != 0 ? errno : EIO;
    free(e);
    return err;
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    e->instance_hex[2 * i] = hex[e->instance[i] >> 4];
    e->instance_hex[2 * i + 1] = hex[e->instance[i] & 15];
  }
  e->channels = c->channels;
  e->sample_rate = c->sample_rate;
  e->format = c->format;
  e->frames_per_packet = c->frames_per_packet;
  e->payload_type = c->payload_type;
  e->expected_ssrc = c->expected_ssrc;
  e->learn_ssrc = c->learn_ssrc;
  e->legs = c->legs;
  e->prefill_packets = c->prefill_packets;
  e->bytes_per_sample = format_bytes_per_sample(c->format);
  e->pcm_bytes_per_sample = format_pcm_bytes_per_sample(c->format);
  e->bytes_per_frame = c->channels * e->bytes_per_sample;
  e->expected_payload = (uint64_t)e->bytes_per_frame * c->frames_per_packet;
  e->binding_handle = c->binding_handle;
  memcpy(e->binding_identity, c->binding_identity, 16);
  memcpy(e->name, c->name, NATIVE_NAME_BYTES);
  e->total_bytes = total;
  e->callbacks = *callbacks;
  e->clean = 1;
  e->meter_counter = 1;
  e->pcm_epoch = 1;
  e->writer.block_sequence = 1;
  e->writer.epoch_stepped = 1;
  e->writer.capacity = c->sample_rate / 100;
  Merge* m = &e->merge;
  m->enabled = c->legs == 2;
  m->payload_type = c->payload_type;
  m->frames_per_packet = c->frames_per_packet;
  m->expected_bytes = c->format == NATIVE_FORMAT_TRANSPORT_ONLY ? 0 : e->expected_payload;
  m->learn = (uint8_t)c->learn_ssrc;
  m->ssrc = c->expected_ssrc;
  native_c_aes3_init(&e->aes3, c->format == NATIVE_FORMAT_AM824 ? c->channels : 0);
  native_c_aes3_publish(&e->aes3);
  e->digest_context = EVP_MD_CTX_new();
  if (e->digest_context == NULL) {
    free(e);
    return ENOMEM;
  }
  const uint64_t block_bytes = block_buffer_bytes(c);
  if (block_bytes != 0) {
    void* buffer = NULL;
    int rc = posix_memalign(&buffer, 64, (size_t)block_bytes);
    if (rc != 0) {
      EVP_MD_CTX_free(e->digest_context);
      free(e);
      return rc;
    }
    memset(buffer, 0, (size_t)block_bytes);
    e->writer.buffer = buffer;
    e->writer.buffer_bytes = (size_t)block_bytes;
    if (sizeof(NativePcmBlockHeader) +
            (size_t)e->writer.capacity * c->channels * e->pcm_bytes_per_sample >
        block_bytes) {
      free(buffer);
      EVP_MD_CTX_free(e->digest_context);
      free(e);
      return EINVAL;
    }
  }
  memset(out_info, 0, sizeof *out_info);
  out_info->version = 1;
  out_info->size = sizeof *out_info;
  out_info->total_bytes = total;
  memcpy(out_info->name, e->name, NATIVE_NAME_BYTES);
  memcpy(out_info->instance_id, e->instance_hex, NATIVE_INSTANCE_ID_BYTES);
  *out_engine = e;
  return 0;
}

int native_c_attach_sink(NativeEngine* e, void* owner, NativeSinkFn sink) {
  if (e == NULL || sink == NULL) return EINVAL;
  if (e->format == NATIVE_FORMAT_TRANSPORT_ONLY) return ENOTSUP;
  int rc = frame_enter(e);
  if (rc != 0) return rc;
  if (e->retired || engine_failed(e) || e->sink != NULL || e->writer.total != 0 ||
      e->writer.filled != 0 || e->started || e->prefill_count != 0) {
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return EBUSY;
  }
  e->sink_owner = owner;
  e->sink = sink;
  if (e->format == NATIVE_FORMAT_AM824) {
    e->aes3.deliver = aes3_lane_delivery;
    e->aes3.deliver_context = e;
  }
  return frame_leave(e, 0, 1);
}

int native_c_attach_meter_observer(NativeEngine* e, void* owner, NativeMeterObserverFn observer) {
  if (e == NULL || observer == NULL) return EINVAL;
  if (e->sink == NULL || e->format == NATIVE_FORMAT_TRANSPORT_ONLY) return ENOTSUP;
  int rc = frame_enter(e);
  if (rc != 0) return rc;
  if (e->retired || engine_failed(e) || e->observer != NULL || e->delivery_sequence != 0 ||
      e->window.frames != 0 || e->meter_counter != 1) {
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return EBUSY;
  }
  e->observer_owner = owner;
  e->observer = observer;
  return frame_leave(e, 0, 0);
}

int native_c_receive(NativeEngine* e, uint32_t leg, NativeBuffer* handle) {
  if (handle == NULL) return EINVAL;
  if (e == NULL || leg >= e->legs || handle->data == NULL || handle->length == 0 ||
      handle->release == NULL || handle->arrival_time == 0 || handle->reference_time == 0) {
    native_c_release_buffer(handle);
    return EINVAL;
  }
  int rc = frame_enter(e);
  if (rc != 0) {
    native_c_release_buffer(handle);
    return rc;
  }
  if (e->retired || engine_failed(e)) {
    native_c_release_buffer(handle);
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return ECANCELED;
  }
  const uint64_t now = uptime_now();
  if (now == 0 || now < handle->arrival_time) {
    native_c_release_buffer(handle);
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return EINVAL;
  }
  note_arrival_gap(e, now);
  if (e->format == NATIVE_FORMAT_TRANSPORT_ONLY || !restart_candidate(e, leg, handle)) {
    if (e->legs == 1) {
      process_packet(e, handle);
    } else {
      merge_packet(e, leg, handle);
      merge_drain(e);
    }
  }
  native_c_release_buffer(handle);
  if (handle->reference_time > e->last_reference_time)
    e->last_reference_time = handle->reference_time;
  return frame_leave(e, 0, 1);
}

int native_c_service(NativeEngine* e) {
  if (e == NULL) return EINVAL;
  int rc = frame_enter(e);
  if (rc != 0) return rc;
  if (e->retired || engine_failed(e)) {
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return ECANCELED;
  }
  const uint64_t now = uptime_now();
  if (now == 0) return frame_leave(e, EIO, 1);
  note_arrival_gap(e, now);
  if (e->legs == 2) merge_drain(e);
  int r = 0;
  if (!engine_failed(e) && !e->fault &&
      !(e->last_report_time != 0 && e->last_report_time <= now &&
        now - e->last_report_time < REPORT_PERIOD_NS))
    r = publish_report(e, NULL);
  return frame_leave(e, r, 1);
}

int native_c_note_refused_datagram(NativeEngine* e) {
  if (e == NULL) return EINVAL;
  int rc = frame_enter(e);
  if (rc != 0) return rc;
  if (e->retired || engine_failed(e)) {
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return ECANCELED;
  }
  add(e, NATIVE_INVALID, 1);
  e->clean = 0;
  return frame_leave(e, 0, 0);
}

static int retire_body(NativeEngine* e) {
  e->retired = 1;
  skew_invalidate(&e->merge);
  merge_release_all(&e->merge);
  if (e->format == NATIVE_FORMAT_AM824) {
    /* Packets still waiting in the analyser are released, not delivered, once retired. */
    e->aes3.deliver = NULL;
    native_c_aes3_reset(&e->aes3);
    native_c_aes3_publish(&e->aes3);
    memset(e->lanes, 0, sizeof e->lanes);
  }
  release_parked(e);
  int r = 0;
  if (e->format != NATIVE_FORMAT_TRANSPORT_ONLY) {
    if (!e->writer.failed) pcm_deliver_block(e);
    if (e->writer.failed) r = EIO;
  }
  const int report = publish_report(e, NULL);
  if (r == 0) r = report;
  return r;
}

int native_c_retire(NativeEngine* e) {
  if (e == NULL) return EINVAL;
  int rc = frame_enter(e);
  if (rc != 0) return rc;
  if (e->retired) {
    const int r = engine_failed(e) ? (e->first_error != 0 ? e->first_error : EIO) : 0;
    tl_inside = 0;
    __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
    return r;
  }
  return frame_leave(e, retire_body(e), 0);
}

int native_c_destroy(NativeEngine** holder) {
  if (holder == NULL || *holder == NULL) return EINVAL;
  NativeEngine* e = *holder;
  const int r = native_c_retire(e);
  if (r == EBUSY) return r;
  if (frame_enter(e) != 0) return EBUSY;
  native_c_aes3_reset(&e->aes3);
  release_parked(e);
  merge_release_all(&e->merge);
  EVP_MD_CTX_free(e->digest_context);
  e->digest_context = NULL;
  tl_inside = 0;
  free(e->writer.buffer);
  free(e);
  *holder = NULL;
  return r;
}

static int fill_sink_state(NativeEngine* e, NativeSinkState* out) {
  memset(out, 0, sizeof *out);
  out->version = 1;
  out->size = sizeof *out;
  out->sink_attached = e->sink != NULL && e->format != NATIVE_FORMAT_TRANSPORT_ONLY;
  out->retired = e->retired;
  out->failed = engine_failed(e) ? 1 : 0;
  uint64_t pending_frames = 0;
  for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i) {
    if (!e->lanes[i].busy) continue;
    out->pending_lanes += 1;
    pending_frames += e->lanes[i].descriptor.frames;
  }
  out->delivered_any = e->delivery_sequence != 0;
  out->delivery_sequence = e->delivery_sequence;
  out->pcm_epoch = e->pcm_epoch;
  out->frames_before = e->frames_before;
  out->pending_frames = pending_frames;
  return 0;
}

int native_c_sink_state(NativeEngine* e, NativeSinkState* out, size_t out_size) {
  if (e == NULL || out == NULL || out_size != sizeof *out) return EINVAL;
  if (__atomic_exchange_n(&e->busy, 1, __ATOMIC_ACQUIRE)) return EBUSY;
  fill_sink_state(e, out);
  __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
  return 0;
}

int native_c_quiescence(NativeEngine* e, NativeSinkState* out, size_t out_size) {
  if (e == NULL || out == NULL || out_size != sizeof *out) return EINVAL;
  if (__atomic_exchange_n(&e->busy, 1, __ATOMIC_ACQUIRE)) return EBUSY;
  int r;
  if (e->sink == NULL || e->format == NATIVE_FORMAT_TRANSPORT_ONLY || engine_failed(e) ||
      e->retired) {
    r = ECANCELED;
  } else {
    fill_sink_state(e, out);
    r = out->pending_lanes != 0 || native_c_aes3_holding(&e->aes3) ? EAGAIN : 0;
  }
  __atomic_store_n(&e->busy, 0, __ATOMIC_RELEASE);
  return r;
}

/* ----- report readers ---------------------------------------------------------------------- */

int native_c_read_report_header(const NativeStatusReport* r, NativeReportHeader* out) {
  if (r == NULL || out == NULL || r->version != 1 || r->size != sizeof *r) return EINVAL;
  out->report_sequence = r->report_sequence;
  out->reported_at = r->reported_at;
  out->last_accepted_at = r->last_accepted_at;
  out->last_decoded_at = r->last_decoded_at;
  out->packets_seen = r->packets_seen;
  out->header_updates = r->header_updates;
  out->last_header_arrival = r->last_header_arrival;
  out->last_header_word = r->last_header_word;
  out->last_delta_word = r->last_delta_word;
  out->learned_ssrc_word = r->learned_ssrc_word;
  out->snapshot_generation = r->snapshot_generation;
  out->pending_frames = r->pending_frames;
  out->analyser_resets = r->analyser_resets;
  out->frames_since_reset = r->frames_since_reset;
  out->timestamp_conflicts = r->timestamp_conflicts;
  out->refused_jumps = r->refused_jumps;
  out->sink_accepted = r->sink_accepted;
  out->sink_refused = r->sink_refused;
  out->sink_refused_frames = r->sink_refused_frames;
  out->skew_lock = r->skew_lock;
  out->skew_measured_at = r->skew_measured_at;
  out->skew = r->skew;
  out->retired = r->retired;
  out->failed = r->failed;
  out->has_meter_block = r->has_meter_block;
  out->transport_only = r->transport_only;
  out->two_legs = r->two_legs;
  out->skew_valid = r->skew_valid;
  out->am824 = r->am824;
  out->aes3_analysis = r->aes3_analysis;
  return 0;
}

int native_c_read_report_meter(const NativeStatusReport* r, NativeMeterSummary* out,
                               uint32_t* peaks, uint64_t* sums, size_t count) {
  if (r == NULL || out == NULL || peaks == NULL || sums == NULL || count > NATIVE_MAX_CHANNELS ||
      !r->has_meter_block)
    return EINVAL;
  out->meter_sequence = r->meter.meter_sequence;
  out->window_start = r->meter.window_start;
  out->window_end = r->meter.window_end;
  out->frames = r->meter.frames;
  out->clean = r->meter.clean;
  memcpy(peaks, r->meter.peak, count * sizeof *peaks);
  memcpy(sums, r->meter.sum_squares, count * sizeof *sums);
  return 0;
}

size_t native_c_counter_count(void) {
  return NATIVE_COUNTER_COUNT;
}

const char* native_c_counter_name(size_t index) {
  return index < NATIVE_COUNTER_COUNT ? kCounterNames[index] : NULL;
}

int native_c_read_counter(const NativeStatusReport* r, size_t index, uint64_t* out) {
  if (r == NULL || out == NULL || index >= NATIVE_COUNTER_COUNT) return EINVAL;
  *out = r->counters[index];
  return 0;
}

int native_c_read_report_value(const NativeStatusReport* r, uint32_t kind, size_t index,
                               uint64_t* out) {
  if (r == NULL || out == NULL) return EINVAL;
  switch (kind) {
    case NATIVE_VALUE_CHANNEL_STATUS_WORD:
      if (index >= NATIVE_MAX_CHANNELS) return EINVAL;
      *out = r->aes3_channel_status_word[index];
      return 0;
    case NATIVE_VALUE_CHANNEL_STATUS_BLOCK:
      if (index >= NATIVE_MAX_CHANNELS * 3) return EINVAL;
      *out = r->aes3_channel_status_block[index / 3][index % 3];
      return 0;
    case NATIVE_VALUE_BURST_STATE:
      if (index >= NATIVE_BURST_DETECTORS * NATIVE_BURST_VALUES) return EINVAL;
      *out = r->aes3_burst_state[index / NATIVE_BURST_VALUES][index % NATIVE_BURST_VALUES];
      return 0;
    case NATIVE_VALUE_LEG_COUNTERS:
      if (index >= 12) return EINVAL;
      *out = r->leg_counters[index / 6][index % 6];
      return 0;
    default:
      return EINVAL;
  }
}
