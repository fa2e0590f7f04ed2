/* The AES3 analyser of AM824 payloads inside the native capture engine: labels and parity of
 * every subframe, the 192-frame channel-status blocks with their CRCC, the audio mode of each
 * channel, SMPTE ST 337 burst detectors, and the decision per frame whether its samples are
 * PCM. Packets wait in six lanes until every frame is decided and leave in arrival order. Runs
 * on the engine's owner thread only; nothing here allocates. Internal to the engine. */
#ifndef TOLVANE_NATIVE_CAPTURE_AES3_H
#define TOLVANE_NATIVE_CAPTURE_AES3_H

#include <stddef.h>
#include <stdint.h>

#include "capture_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AES3_MAX_PAIRS 32u
#define AES3_PENDING_FRAMES 82u
#define AES3_MAX_HELD 18u
#define AES3_BLOCK_FRAMES 192u

/* Counter slots of the analyser, in the engine's counter order starting at label errors. */
enum Aes3Counter {
  AES3_LABEL_ERRORS = 0,
  AES3_PARITY_ERRORS,
  AES3_VALIDITY_ERRORS,
  AES3_BLOCK_ERRORS,
  AES3_NON_AUDIO_SUBFRAMES,
  AES3_UNKNOWN_SUBFRAMES,
  AES3_CRCC_MATCHES,
  AES3_CRCC_MISMATCHES,
  AES3_CRCC_UNAVAILABLE_ZERO,
  AES3_CRCC_NOT_PROFESSIONAL,
  AES3_COUNTERS
};

typedef struct Aes3Detector {
  uint64_t bursts, header_errors, interruptions, changes, overlaps, covered_frames;
  uint64_t burst_start, burst_end, pa_position;
  uint32_t pc, pd, pe, pf;
  uint32_t cand_pc, cand_pd, cand_pe;
  uint32_t skip;
  uint8_t status, last_word_length, burst_flags, header_state, word_length, pending_flags;
  uint8_t zero_run, has_burst;
} Aes3Detector;

typedef struct Aes3Channel {
  uint8_t collecting[24];
  uint8_t last_block[24];
  uint8_t decided, non_audio, professional, block_captured, linear_pcm, seen, crcc;
  uint32_t crc_state;
  uint64_t complete_blocks, published_blocks;
  uint32_t last_word;
} Aes3Channel;

typedef struct Aes3Pair {
  uint8_t synced;
  uint32_t frame_index;
  Aes3Detector detectors[3];
} Aes3Pair;

typedef struct Aes3PendingFrame {
  const uint8_t* data;
  uint32_t lane;
  uint32_t frame;
  uint8_t valid;
  uint64_t undecided_mask;
} Aes3PendingFrame;

typedef struct Aes3Lane {
  NativeBuffer handle;
  uint64_t sequence;
  uint32_t frames;
  uint8_t busy;
  uint64_t decided_mask;
  uint64_t valid_mask;
} Aes3Lane;

/* Receives a run of released frames of one lane: valid ones are PCM, the others are not. */
typedef void (*Aes3FrameFn)(void* context, const uint8_t* words, uint32_t frames, int valid);
/* Hands a fully decided packet back with its valid-frames mask; takes or releases the handle. */
typedef void (*Aes3DeliverFn)(void* context, NativeBuffer* handle, uint64_t valid_mask);

typedef struct Aes3Analyser {
  uint32_t channels; /* 0 disables the analyser */
  uint64_t resets, frames_since_reset;
  uint64_t counters[AES3_COUNTERS];
  Aes3Pair pairs[AES3_MAX_PAIRS];
  Aes3Channel channel[NATIVE_MAX_CHANNELS];
  Aes3PendingFrame pending[AES3_PENDING_FRAMES];
  uint32_t pending_count;
  Aes3Lane lanes[NATIVE_PENDING_LANES];
  uint64_t lane_counter;
  Aes3DeliverFn deliver;
  void* deliver_context;
  /* The snapshot the status report copies, rewritten under the generation counter. */
  uint64_t generation;
  uint64_t snap_counters[AES3_COUNTERS];
  uint64_t snap_resets, snap_frames_since_reset, snap_pending;
  uint64_t snap_status_word[NATIVE_MAX_CHANNELS];
  uint64_t snap_block[NATIVE_MAX_CHANNELS][3];
  uint64_t snap_burst[NATIVE_BURST_DETECTORS][NATIVE_BURST_VALUES];
} Aes3Analyser;

void native_c_aes3_init(Aes3Analyser* a, uint32_t channels);
/* Analyses one packet of `frames` AM824 frames at `data` inside the handle's buffer; the handle
 * is taken into a lane (or released when refused). */
void native_c_aes3_analyse(Aes3Analyser* a, NativeBuffer* handle, const uint8_t* data,
                           uint32_t frames, Aes3FrameFn frame_fn, void* context);
/* A concealed gap: pending frames go out invalid, the analyser resets, the gap is reported as
 * `frames` invalid frames. */
void native_c_aes3_conceal(Aes3Analyser* a, uint32_t frames, Aes3FrameFn frame_fn, void* context);
void native_c_aes3_reset(Aes3Analyser* a);
void native_c_aes3_publish(Aes3Analyser* a);
/* 1 when a lane is busy, a buffer is held or frames wait for a decision. */
int native_c_aes3_holding(const Aes3Analyser* a);
/* 1 when a busy lane holds a buffer whose data pointer is `data`. */
int native_c_aes3_holds(const Aes3Analyser* a, const uint8_t* data);
/* The AES3 channel-status CRCC of `count` bytes (CRC-8, x^8+x^4+x^3+x^2+1, preset 0xFF, least
 * significant bit first). */
uint8_t native_c_aes3_crcc(const uint8_t* bytes, size_t count);
/* The channel status word of a channel as the report carries it. */
uint64_t native_c_aes3_status_word(const Aes3Analyser* a, uint32_t channel);

#ifdef __cplusplus
}
#endif

#endif
