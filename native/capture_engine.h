/* The native capture engine: one context per RTP source that checks every received datagram
 * (header, sequence, loss ledger, duplicates, lateness, restarts), merges two network legs,
 * plays packets out in order to the owner's sink with gap notices, analyses AM824 payloads as
 * AES3, meters the PCM in 100 ms windows, writes 10 ms PCM blocks and publishes a status report.
 * Every entry point returns an errno value; records crossing the interface begin with their
 * version and size; the first error is sticky until destroy. One thread at a time per engine
 * (the source's socket owner); the packet path allocates nothing. Plain C. */
#ifndef TOLVANE_NATIVE_CAPTURE_ENGINE_H
#define TOLVANE_NATIVE_CAPTURE_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats of NativeSourceConfig.format. */
#define NATIVE_FORMAT_TRANSPORT_ONLY 0u
#define NATIVE_FORMAT_L16 1u
#define NATIVE_FORMAT_L24 2u
#define NATIVE_FORMAT_AM824 3u

#define NATIVE_CONFIG_VERSION 1u
#define NATIVE_CONFIG_SIZE 144u
#define NATIVE_NAME_BYTES 65u
#define NATIVE_INSTANCE_ID_BYTES 33u
#define NATIVE_MAX_CHANNELS 64u
#define NATIVE_MAX_TRANSPORT_CHANNELS 256u
#define NATIVE_MAX_PREFILL 511u
#define NATIVE_PLAYOUT_SLOTS 512u
#define NATIVE_LEDGER_ENTRIES 256u
#define NATIVE_MERGE_ENTRIES 256u
#define NATIVE_PENDING_LANES 6u
#define NATIVE_MIN_PACKET_BUFFER_BYTES 1540u
#define NATIVE_COUNTER_COUNT 46u
#define NATIVE_BURST_DETECTORS 96u
#define NATIVE_BURST_VALUES 14u

/* Descriptor flags of a sink delivery. */
#define NATIVE_DELIVERY_PACKET 1u
#define NATIVE_DELIVERY_GAP 2u
#define NATIVE_DELIVERY_AFTER_GAP 5u

/* Counter indexes of the status report, in report order. */
enum NativeCounter {
  NATIVE_ACCEPTED = 0,
  NATIVE_INVALID,
  NATIVE_DUPLICATES,
  NATIVE_REORDERED,
  NATIVE_LATE,
  NATIVE_SEQUENCE_SKIPS,
  NATIVE_GAPS,
  NATIVE_GAP_LEDGER_OVERFLOW,
  NATIVE_TRANSPORT_PACKET_LEGS,
  NATIVE_TRANSPORT_UDP_LEGS,
  NATIVE_TRANSPORT_FALLBACK_ERRNO_A,
  NATIVE_TRANSPORT_FALLBACK_ERRNO_B,
  NATIVE_PACKET_RING_DROPS,
  NATIVE_RECEIVE_POOL_EXHAUSTIONS,
  NATIVE_RECEIVED_FRAMES,
  NATIVE_DECODED_FRAMES,
  NATIVE_CONCEALED_FRAMES,
  NATIVE_PCM_DISCONTINUITIES,
  NATIVE_ARRIVAL_PAUSES,
  NATIVE_CLOCK_REGRESSIONS,
  NATIVE_ARRIVAL_PAUSE_MAX_NS,
  NATIVE_ARRIVAL_PAUSE_SERVICE_OBSERVED,
  NATIVE_ARRIVAL_PAUSE_SERVICE_GAP,
  NATIVE_RECEIVE_SERVICE_GAP_EVENTS,
  NATIVE_RECEIVE_SERVICE_MAX_GAP_NS,
  NATIVE_QUEUE_DROPS,
  NATIVE_EXPORT_DROPS,
  NATIVE_AES3_REJECTED_FRAMES,
  NATIVE_AES3_RTP_HEADER_ERRORS,
  NATIVE_AES3_LABEL_ERRORS,
  NATIVE_AES3_PARITY_ERRORS,
  NATIVE_AES3_VALIDITY_ERRORS,
  NATIVE_AES3_BLOCK_ERRORS,
  NATIVE_AES3_NON_AUDIO_SUBFRAMES,
  NATIVE_AES3_UNKNOWN_SUBFRAMES,
  NATIVE_AES3_CRCC_MATCHES,
  NATIVE_AES3_CRCC_MISMATCHES,
  NATIVE_AES3_CRCC_UNAVAILABLE_ZERO,
  NATIVE_AES3_CRCC_NOT_PROFESSIONAL,
  NATIVE_MALFORMED_RTP,
  NATIVE_PAYLOAD_TYPE_MISMATCH,
  NATIVE_SSRC_MISMATCH,
  NATIVE_PAYLOAD_LENGTH_MISMATCH,
  NATIVE_TIMESTAMP_MISMATCH,
  NATIVE_PAYLOAD_TYPE_CHANGES,
  NATIVE_SSRC_CHANGES
};

/* The configuration block of one source, read once by create. */
typedef struct NativeSourceConfig {
  uint32_t version;             /* 1 */
  uint32_t size;                /* 144 */
  uint32_t channels;            /* 1..64; transport-only 1..256; AM824 even 2..64 */
  uint32_t sample_rate;         /* 44100, 48000 or 96000 */
  uint32_t format;              /* NATIVE_FORMAT_* */
  uint32_t frames_per_packet;   /* see native_c_geometry_valid */
  uint32_t payload_type;        /* 0..127; AM824 96..127 */
  uint32_t expected_ssrc;       /* required when learn_ssrc is 0 */
  uint32_t learn_ssrc;          /* 1: adopt the first valid packet's SSRC, then require it */
  uint32_t legs;                /* 1 or 2 */
  uint32_t prefill_packets;     /* 0..511 packets parked before playout starts */
  uint32_t reserved;            /* 1 */
  uint64_t binding_handle;      /* non-zero */
  uint8_t binding_identity[16]; /* not all zero */
  char name[NATIVE_NAME_BYTES]; /* 1..64 of A-Z a-z 0-9 - . : _, NUL-terminated */
} NativeSourceConfig;

/* A received datagram lent to the engine. Whoever holds it releases it exactly once: clear the
 * six words, then call release(owner, length) if it was set. */
typedef void (*NativeReleaseFn)(void* owner, size_t length);
typedef struct NativeBuffer {
  uint8_t* data;
  size_t length;
  void* owner;
  NativeReleaseFn release;
  uint64_t arrival_time;   /* uptime ns */
  uint64_t reference_time; /* local receive timestamp, ns */
} NativeBuffer;

/* Releases the handle if it holds a buffer; clears it either way. */
void native_c_release_buffer(NativeBuffer* handle);

/* What accompanies every delivery to the sink (a gap notice carries delivery_sequence,
 * frames_before, pcm_epoch, delivered_at, frames, channels, sample_rate and flags 2 only). */
typedef struct NativeSinkDescriptor {
  uint64_t delivery_sequence;
  uint64_t frames_before;
  uint64_t pcm_epoch;
  uint64_t delivered_at;
  uint64_t arrival_time;
  uint64_t reference_time;
  uint64_t payload_offset;
  uint64_t payload_bytes;
  uint32_t frames;
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t sample_format; /* 1 16-bit, 2 24-bit, 3 AM824 */
  uint32_t bytes_per_frame;
  uint32_t bytes_per_sample;
  uint32_t flags;
  uint32_t rtp_timestamp;
  uint32_t ssrc;
  uint32_t sequence;
  uint32_t payload_type;
  uint32_t am824;
  uint32_t pcm_bytes_per_sample;
  uint32_t reserved0;
  uint64_t frame_mask;
  uint64_t valid_mask;
} NativeSinkDescriptor;

/* The window the meters closed (per-channel arrays: the source's channels first). */
typedef struct NativeMeterBlock {
  uint64_t meter_sequence;
  uint64_t window_start;
  uint64_t window_end;
  uint32_t frames;
  uint8_t clean;
  uint8_t pad[3];
  uint32_t peak[NATIVE_MAX_CHANNELS];
  uint64_t sum_squares[NATIVE_MAX_CHANNELS];
} NativeMeterBlock;

typedef struct NativeMeterNotice {
  uint64_t meter_sequence;
  uint64_t window_start;
  uint64_t window_end;
  uint64_t reported_at;
  uint32_t frames;
  uint8_t clean;
} NativeMeterNotice;

/* The 64 bytes at the start of every PCM block. */
typedef struct NativePcmBlockHeader {
  uint32_t zero;
  uint32_t flags; /* 1 normal, 5 first of a PCM epoch; bit 1: holds concealed frames */
  uint64_t block_sequence;
  uint64_t start_frame;
  uint64_t start_time;
  uint64_t pcm_epoch;
  uint32_t frames;
  uint32_t channels;
  uint8_t instance_id[16];
} NativePcmBlockHeader;

/* Continuity codes of a block descriptor. */
#define NATIVE_CONTINUITY_NONE 0u
#define NATIVE_CONTINUITY_CONTINUOUS 1u
#define NATIVE_CONTINUITY_CONCEALED 2u

typedef struct NativePcmBlockDescriptor {
  uint8_t instance_id[16];
  uint8_t binding_identity[16];
  uint64_t block_sequence;
  uint64_t pcm_epoch;
  uint64_t start_frame;
  uint64_t start_time;
  uint64_t timeline_segment;
  uint64_t expected_rtp_timestamp;
  uint32_t frames;
  uint32_t ssrc;
  uint32_t sample_rate;
  uint32_t rtp_timestamp;
  uint32_t rtp_frame_offset;
  uint16_t sequence;
  uint8_t payload_type;
  uint8_t continuity;
  uint8_t segment_start;
  uint8_t pad[3];
  uint32_t continuous_frames;
  uint64_t binding_handle;
} NativePcmBlockDescriptor;

struct NativeStatusReport;

typedef int (*NativePcmBlockFn)(void* owner, const NativePcmBlockHeader* header,
                                const uint8_t* samples, size_t bytes,
                                const NativePcmBlockDescriptor* descriptor);
typedef int (*NativeReportFn)(void* owner, const struct NativeStatusReport* report);
typedef int (*NativeProbeFn)(void* owner);
typedef void (*NativeReservedFn)(void);
typedef int (*NativeSinkFn)(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d);
typedef int (*NativeMeterObserverFn)(void* owner, const NativeMeterNotice* notice);

/* Five machine words kept for the engine's life; pcm_block_fn and report_fn are required. */
typedef struct NativeCallbacks {
  void* owner;
  NativePcmBlockFn pcm_block_fn;
  NativeReportFn report_fn;
  NativeProbeFn probe_fn;
  NativeReservedFn reserved_fn;
} NativeCallbacks;

/* Written by create. */
typedef struct NativePreparedInfo {
  uint32_t version; /* 1 */
  uint32_t size;
  uint64_t total_bytes;
  char name[NATIVE_NAME_BYTES];
  char instance_id[NATIVE_INSTANCE_ID_BYTES]; /* 32 lower-case hex digits, NUL */
  uint8_t reserved[14];
} NativePreparedInfo;

typedef struct NativeSinkState {
  uint32_t version; /* 1 */
  uint32_t size;
  uint32_t sink_attached;
  uint32_t retired;
  uint32_t failed;
  uint32_t pending_lanes;
  uint32_t delivered_any;
  uint32_t zero;
  uint64_t delivery_sequence;
  uint64_t pcm_epoch;
  uint64_t frames_before;
  uint64_t pending_frames;
} NativeSinkState;

/* The published status report. The owner's report function reads it only through the
 * readers below and does not keep it after returning. */
typedef struct NativeStatusReport {
  uint32_t version; /* 1 */
  uint32_t size;
  uint64_t report_sequence;
  uint64_t reported_at;
  uint64_t last_accepted_at;
  uint64_t last_decoded_at;
  uint32_t retired;
  uint32_t failed;
  uint32_t has_meter_block;
  uint32_t transport_only;
  NativeMeterBlock meter;
  uint64_t counters[NATIVE_COUNTER_COUNT];
  uint64_t packets_seen;
  uint64_t header_updates;
  uint64_t last_header_arrival;
  uint64_t last_header_word;
  uint64_t last_delta_word;
  uint64_t learned_ssrc_word;
  uint64_t snapshot_generation;
  uint64_t pending_frames;
  uint64_t analyser_resets;
  uint64_t frames_since_reset;
  uint64_t aes3_channel_status_word[NATIVE_MAX_CHANNELS];
  uint64_t aes3_channel_status_block[NATIVE_MAX_CHANNELS][3];
  uint64_t aes3_burst_state[NATIVE_BURST_DETECTORS][NATIVE_BURST_VALUES];
  uint32_t two_legs;
  uint32_t skew_valid_read;
  uint64_t leg_counters[2][6];
  uint64_t timestamp_conflicts;
  uint64_t refused_jumps;
  uint64_t skew_lock;
  uint64_t skew_measured_at;
  int64_t skew;
  uint32_t skew_valid;
  uint32_t pad0;
  uint64_t sink_accepted;
  uint64_t sink_refused;
  uint64_t sink_refused_frames;
  uint32_t am824;
  uint32_t aes3_analysis;
} NativeStatusReport;

typedef struct NativeReportHeader {
  uint64_t report_sequence;
  uint64_t reported_at;
  uint64_t last_accepted_at;
  uint64_t last_decoded_at;
  uint64_t packets_seen;
  uint64_t header_updates;
  uint64_t last_header_arrival;
  uint64_t last_header_word;
  uint64_t last_delta_word;
  uint64_t learned_ssrc_word;
  uint64_t snapshot_generation;
  uint64_t pending_frames;
  uint64_t analyser_resets;
  uint64_t frames_since_reset;
  uint64_t timestamp_conflicts;
  uint64_t refused_jumps;
  uint64_t sink_accepted;
  uint64_t sink_refused;
  uint64_t sink_refused_frames;
  uint64_t skew_lock;
  uint64_t skew_measured_at;
  int64_t skew;
  uint32_t retired;
  uint32_t failed;
  uint32_t has_meter_block;
  uint32_t transport_only;
  uint32_t two_legs;
  uint32_t skew_valid;
  uint32_t am824;
  uint32_t aes3_analysis;
} NativeReportHeader;

typedef struct NativeMeterSummary {
  uint64_t meter_sequence;
  uint64_t window_start;
  uint64_t window_end;
  uint32_t frames;
  uint8_t clean;
} NativeMeterSummary;

/* Kinds of native_c_read_report_value. */
#define NATIVE_VALUE_CHANNEL_STATUS_WORD 0u
#define NATIVE_VALUE_CHANNEL_STATUS_BLOCK 1u
#define NATIVE_VALUE_BURST_STATE 2u
#define NATIVE_VALUE_LEG_COUNTERS 3u

typedef struct NativeEngine NativeEngine;

/* The uptime clock the engine reads (ns; 0 means unreadable). Tests replace it for the calling
 * thread only; NULL restores the system's. */
typedef uint64_t (*NativeClockFn)(void);
void native_c_set_thread_clock(NativeClockFn clock);

size_t native_c_min_packet_buffer_bytes(void);
size_t native_c_max_pending_deliveries(void);
/* 1 when the format, rate, channels and frames per packet form an accepted geometry. */
int native_c_geometry_valid(uint32_t format, uint32_t sample_rate, uint32_t channels,
                            uint32_t frames_per_packet);
/* The engine's total memory for this configuration, or 0 when it is refused. */
uint64_t native_c_allocation_bytes(const NativeSourceConfig* config);

int native_c_create(const NativeSourceConfig* config, const NativeCallbacks* callbacks,
                    NativeEngine** out_engine, NativePreparedInfo* out_info);
int native_c_attach_sink(NativeEngine* engine, void* owner, NativeSinkFn sink);
int native_c_attach_meter_observer(NativeEngine* engine, void* owner,
                                   NativeMeterObserverFn observer);
/* Consumes *handle in every case except a null handle pointer. */
int native_c_receive(NativeEngine* engine, uint32_t leg, NativeBuffer* handle);
int native_c_service(NativeEngine* engine);
int native_c_note_refused_datagram(NativeEngine* engine);
int native_c_retire(NativeEngine* engine);
int native_c_destroy(NativeEngine** holder);
int native_c_sink_state(NativeEngine* engine, NativeSinkState* out, size_t out_size);
int native_c_quiescence(NativeEngine* engine, NativeSinkState* out, size_t out_size);

/* Report readers: they read only the report they are given. */
int native_c_read_report_header(const NativeStatusReport* report, NativeReportHeader* out);
int native_c_read_report_meter(const NativeStatusReport* report, NativeMeterSummary* out,
                               uint32_t* peaks, uint64_t* sums, size_t count);
size_t native_c_counter_count(void);
const char* native_c_counter_name(size_t index);
int native_c_read_counter(const NativeStatusReport* report, size_t index, uint64_t* out);
int native_c_read_report_value(const NativeStatusReport* report, uint32_t kind, size_t index,
                               uint64_t* out);

/* The RTP header fields of one datagram. */
typedef struct NativeRtpHeader {
  uint8_t marker;
  uint8_t payload_type;
  uint8_t csrc_count;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  size_t payload_offset;
  size_t payload_length;
} NativeRtpHeader;

/* Parses an RTP datagram; 1 with the fields, 0 when it is refused. */
int native_c_parse_rtp(const uint8_t* data, size_t length, NativeRtpHeader* out);

#ifdef __cplusplus
}
#endif

#endif
