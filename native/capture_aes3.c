/* The AES3 analyser of AM824 payloads: per frame and channel pair it checks labels and parity,
 * follows the 192-frame channel-status blocks (CRCC of professional blocks), decides each
 * channel's audio mode, feeds three SMPTE ST 337 burst detectors, and holds frames at most 18
 * frames while a channel's mode is undecided. Table-free bit arithmetic; packets are held by
 * handle in six lanes and handed back in arrival order. */
#include "capture_aes3.h"

#include <string.h>

#define U64_MAX_VALUE 0xFFFFFFFFFFFFFFFFull

enum {
  DET_NONE = 0,
  DET_BURST = 1,
  DET_OVERLAP = 2,
  DET_STOPPED = 3,
  DET_RESET = 4,
  DET_HEADER_ERROR = 5
};

static void sat_inc(uint64_t* v) {
  if (*v != U64_MAX_VALUE) *v += 1;
}

uint8_t native_c_aes3_crcc(const uint8_t* bytes, size_t count) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0xB8) : (uint8_t)(crc >> 1);
  }
  return crc;
}

void native_c_aes3_init(Aes3Analyser* a, uint32_t channels) {
  memset(a, 0, sizeof *a);
  a->channels = channels;
}

static void release_handle(NativeBuffer* h) {
  native_c_release_buffer(h);
}

/* ----- lanes ------------------------------------------------------------------------------- */

static uint64_t all_frames(uint32_t frames) {
  return frames >= 64 ? U64_MAX_VALUE : ((1ull << frames) - 1);
}

static void lane_flush(Aes3Analyser* a, int forced) {
  for (;;) {
    Aes3Lane* oldest = NULL;
    for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i)
      if (a->lanes[i].busy && (oldest == NULL || a->lanes[i].sequence < oldest->sequence))
        oldest = &a->lanes[i];
    if (oldest == NULL) return;
    if (!forced && oldest->decided_mask != all_frames(oldest->frames)) return;
    NativeBuffer handle = oldest->handle;
    const uint64_t valid = oldest->valid_mask;
    memset(oldest, 0, sizeof *oldest);
    if (a->deliver != NULL) a->deliver(a->deliver_context, &handle, valid);
    release_handle(&handle);
  }
}

/* ----- burst detectors --------------------------------------------------------------------- */

static void detector_stop(Aes3Detector* d, uint8_t status) {
  if (d->header_state != 0 || d->skip != 0) {
    sat_inc(&d->interruptions);
    d->status = status;
  }
  d->header_state = 0;
  d->skip = 0;
}

static int span_contains(const Aes3Detector* d, uint64_t frame) {
  return d->has_burst && d->burst_start <= frame && frame <= d->burst_end;
}

static int spans_overlap(const Aes3Detector* x, const Aes3Detector* y) {
  return x->has_burst && y->has_burst && x->burst_start <= y->burst_end &&
         y->burst_start <= x->burst_end;
}

/* The detectors of the pair whose bursts compete with detector `k`. */
static int competes(unsigned k, unsigned other) {
  if (k == other) return 0;
  return k == 0 || other == 0;
}

static void detector_error(Aes3Detector* d) {
  sat_inc(&d->header_errors);
  sat_inc(&d->interruptions);
  d->status = DET_HEADER_ERROR;
  d->header_state = 0;
}

static void burst_complete(Aes3Pair* pair, unsigned k, uint32_t pf) {
  Aes3Detector* d = &pair->detectors[k];
  const uint32_t w = d->word_length;
  const uint32_t pc = d->cand_pc;
  const uint32_t pc16 = pc >> (w - 16);
  const uint32_t data_type = pc16 & 0x1F;
  const int extended = data_type == 31;
  if (d->has_burst) {
    const uint32_t old16 = d->pc >> (d->last_word_length - 16);
    if (((old16 ^ pc16) & 0xE01F) != 0 || (extended && d->pe != d->cand_pe)) sat_inc(&d->changes);
  }
  sat_inc(&d->bursts);
  d->status = DET_BURST;
  d->last_word_length = (uint8_t)w;
  d->pc = pc;
  d->pd = d->cand_pd;
  d->pe = extended ? d->cand_pe : 0;
  d->pf = pf;
  const int misaligned = (pc & ((1u << (w - 16)) - 1)) != 0;
  const int type_two = data_type == 2;
  const int high_pc = pc16 >= 0xE000 && pc16 <= 0xFFFF;
  d->burst_flags =
      (uint8_t)(d->pending_flags + 8 * (pf != 0 || misaligned) + 16 * (type_two != high_pc));
  const uint64_t n = (d->pd + w - 1) / w;
  d->burst_start = d->pa_position;
  d->burst_end = d->pa_position + (k == 0 ? (n + 1) / 2 + 1 : n + 3);
  uint64_t skip = k == 0 ? (n + 1) / 2 * 2 : n;
  if (extended) skip = skip >= 2 ? skip - 2 : 0;
  d->skip = skip > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)skip;
  d->has_burst = 1;
  d->header_state = 0;
  int overlapped = 0;
  for (unsigned o = 0; o < 3; ++o) {
    if (!competes(k, o) || !spans_overlap(d, &pair->detectors[o])) continue;
    Aes3Detector* other = &pair->detectors[o];
    if (other->status != DET_OVERLAP) sat_inc(&other->overlaps);
    other->status = DET_OVERLAP;
    overlapped = 1;
  }
  if (overlapped) {
    sat_inc(&d->overlaps);
    d->status = DET_OVERLAP;
  }
}

/* One 24-bit data word into detector k; `opens` when the word may start a burst. */
static void detector_feed(Aes3Pair* pair, unsigned k, uint32_t word, int validity, int opens,
                          uint64_t frame) {
  Aes3Detector* d = &pair->detectors[k];
  if (d->skip > 0) {
    d->skip -= 1;
    return;
  }
  if (d->header_state == 0) {
    uint8_t w = 0;
    if (word == 0x96F872)
      w = 24;
    else if ((word >> 4) == 0x6F872)
      w = 20;
    else if ((word >> 4) == 0xF8720)
      w = 16;
    if (w != 0 && opens) {
      for (unsigned o = 0; o < 3; ++o) {
        if (o != k && span_contains(&pair->detectors[o], frame)) {
          sat_inc(&d->covered_frames);
          return;
        }
      }
      d->word_length = w;
      d->pa_position = frame;
      d->header_state = 1;
      d->pending_flags = (uint8_t)((d->zero_run >= 4 ? 1 : 0) + (validity ? 2 : 0));
      return;
    }
    if (word <= 15) {
      if (d->zero_run < 4) d->zero_run += 1;
    } else {
      d->zero_run = 0;
    }
    return;
  }
  const uint32_t w = d->word_length;
  if (validity) d->pending_flags |= 2;
  if (w == 16 && (word & 0xF0) != 0) {
    detector_error(d);
    return;
  }
  const uint32_t top = word >> (24 - w);
  switch (d->header_state) {
    case 1: {
      const int ok = (w == 16 && (word >> 8) == 0x4E1F) || (w == 20 && (word >> 4) == 0x54E1F) ||
                     (w == 24 && word == 0xA54E1F);
      if (!ok) return detector_error(d);
      d->header_state = 2;
      return;
    }
    case 2:
      if (((word >> 13) & 3) != (w - 16) / 4) return detector_error(d);
      d->cand_pc = top;
      d->header_state = 3;
      return;
    case 3: {
      d->cand_pd = top;
      const uint32_t data_type = (d->cand_pc >> (w - 16)) & 0x1F;
      if (data_type != 31) {
        d->cand_pe = 0;
        burst_complete(pair, k, 0);
        return;
      }
      if (top < 2 * w) return detector_error(d);
      d->header_state = 4;
      return;
    }
    case 4:
      if (top > 0xFFFF) return detector_error(d);
      d->cand_pe = top;
      d->header_state = 5;
      return;
    default:
      burst_complete(pair, k, top);
      return;
  }
}

/* ----- frames ------------------------------------------------------------------------------ */

static uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static int even_parity(uint32_t word) {
  uint32_t v = (word & 0x00FFFFFF) ^ (((word >> 24) & 0x0F));
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return (v & 1) == 0;
}

static void decide(Aes3Channel* ch) {
  ch->decided = 1;
  if (ch->non_audio)
    ch->linear_pcm = 0;
  else if (ch->professional)
    ch->linear_pcm = (ch->collecting[0] & 0x1C) == 0x04 && (ch->collecting[2] & 0x07) == 0x04;
  else
    ch->linear_pcm = (ch->collecting[0] & 0x38) == 0;
}

static void block_complete(Aes3Analyser* a, Aes3Channel* ch) {
  memcpy(ch->last_block, ch->collecting, 24);
  sat_inc(&ch->complete_blocks);
  ch->block_captured = 1;
  if (ch->professional) {
    ch->crcc = native_c_aes3_crcc(ch->collecting, 23);
    if (ch->collecting[23] == 0) {
      ch->crc_state = 3;
      sat_inc(&a->counters[AES3_CRCC_UNAVAILABLE_ZERO]);
    } else if (ch->collecting[23] == ch->crcc) {
      ch->crc_state = 4;
      sat_inc(&a->counters[AES3_CRCC_MATCHES]);
    } else {
      ch->crc_state = 5;
      sat_inc(&a->counters[AES3_CRCC_MISMATCHES]);
    }
  } else {
    ch->crc_state = 2;
    sat_inc(&a->counters[AES3_CRCC_NOT_PROFESSIONAL]);
  }
}

/* One frame of every pair; appends it to the pending frames. */
static void analyse_frame(Aes3Analyser* a, uint32_t lane, const uint8_t* words, uint32_t frame) {
  uint8_t frame_valid = 1;
  uint64_t undecided = 0;
  const uint64_t fsr = a->frames_since_reset;
  for (uint32_t p = 0; p < a->channels / 2; ++p) {
    Aes3Pair* pair = &a->pairs[p];
    const uint32_t w[2] = {be32(words + 8 * p), be32(words + 8 * p + 4)};
    const uint8_t l1 = (uint8_t)(w[0] >> 24), l2 = (uint8_t)(w[1] >> 24);
    const int label_ok = l1 <= 63 && l2 < 64 && (l1 & 0x10) && !(l2 & 0x30);
    if (!label_ok) sat_inc(&a->counters[AES3_LABEL_ERRORS]);
    const int parity1 = even_parity(w[0]), parity2 = even_parity(w[1]);
    if (!parity1) sat_inc(&a->counters[AES3_PARITY_ERRORS]);
    if (!parity2) sat_inc(&a->counters[AES3_PARITY_ERRORS]);
    const int bad1 = !label_ok || !parity1, bad2 = !label_ok || !parity2;
    int lost = 0;
    int pair_valid = 1;
    if (bad1 || bad2) {
      lost = pair->synced;
      pair->synced = 0;
      pair->frame_index = 0;
      pair_valid = 0;
    } else if (l1 & 0x20) {
      if (pair->synced && pair->frame_index != 0) {
        sat_inc(&a->counters[AES3_BLOCK_ERRORS]);
        pair->synced = 0;
        pair->frame_index = 0;
        lost = 1;
        pair_valid = 0;
      } else {
        pair->synced = 1;
        pair->frame_index = 0;
      }
    } else if (pair->synced && pair->frame_index == 0) {
      sat_inc(&a->counters[AES3_BLOCK_ERRORS]);
      pair->synced = 0;
      lost = 1;
      pair_valid = 0;
    }
    /* Burst detectors: a failed subframe interrupts the detectors that read it. */
    if (bad1 || bad2) detector_stop(&pair->detectors[0], DET_STOPPED);
    if (bad1) detector_stop(&pair->detectors[1], DET_STOPPED);
    if (bad2 || lost) detector_stop(&pair->detectors[2], DET_STOPPED);
    const uint32_t d1 = w[0] & 0xFFFFFF, d2 = w[1] & 0xFFFFFF;
    if (!bad1) detector_feed(pair, 1, d1, l1 & 1, 1, fsr);
    if (!bad2 && !lost) detector_feed(pair, 2, d2, l2 & 1, 1, fsr);
    if (!bad1 && !bad2) {
      detector_feed(pair, 0, d1, l1 & 1, 1, fsr);
      detector_feed(pair, 0, d2, l2 & 1, 0, fsr);
    }
    if (!pair_valid) frame_valid = 0;
    for (uint32_t s = 0; s < 2; ++s) {
      const uint32_t c = 2 * p + s;
      Aes3Channel* ch = &a->channel[c];
      const uint8_t label = (uint8_t)(w[s] >> 24);
      ch->last_word = w[s];
      ch->seen = 1;
      if (label & 1) {
        sat_inc(&a->counters[AES3_VALIDITY_ERRORS]);
        frame_valid = 0;
      }
      if (pair->synced) {
        const uint32_t k = pair->frame_index;
        const uint8_t bit = (label >> 2) & 1;
        if (k == 0) {
          memset(ch->collecting, 0, sizeof ch->collecting);
          ch->professional = bit;
          ch->decided = 0;
          ch->non_audio = 0;
          if (!ch->block_captured) ch->crc_state = 0;
        }
        if (bit) ch->collecting[k / 8] |= (uint8_t)(1u << (k % 8));
        if (k == 1) {
          ch->non_audio = bit;
          if (bit) decide(ch);
        }
        if (!ch->decided && ((ch->professional && k == 18) || (!ch->professional && k == 5)))
          decide(ch);
        if (k == AES3_BLOCK_FRAMES - 1) block_complete(a, ch);
      } else {
        ch->decided = 0;
        ch->block_captured = 0;
        if (lost) ch->crc_state = 1;
      }
      if (ch->decided) {
        if (!ch->linear_pcm) {
          frame_valid = 0;
          if (ch->non_audio) sat_inc(&a->counters[AES3_NON_AUDIO_SUBFRAMES]);
        }
      } else {
        sat_inc(&a->counters[AES3_UNKNOWN_SUBFRAMES]);
        if (pair->synced)
          undecided |= 1ull << c;
        else
          frame_valid = 0;
      }
    }
    if (pair->synced) pair->frame_index = (pair->frame_index + 1) % AES3_BLOCK_FRAMES;
  }
  a->frames_since_reset += 1;
  Aes3PendingFrame* f = &a->pending[a->pending_count++];
  f->data = words;
  f->lane = lane;
  f->frame = frame;
  f->valid = frame_valid;
  f->undecided_mask = undecided;
}

/* Settles a pending frame's hold: 1 while a channel it waits for is still undecided. */
static int still_held(Aes3Analyser* a, Aes3PendingFrame* f) {
  uint64_t mask = f->undecided_mask;
  while (mask != 0) {
    const unsigned c = (unsigned)__builtin_ctzll(mask);
    mask &= mask - 1;
    const Aes3Channel* ch = &a->channel[c];
    if (!ch->decided) return 1;
    if (!ch->linear_pcm) f->valid = 0;
    f->undecided_mask &= ~(1ull << c);
  }
  return 0;
}

/* Hands the first `count` pending frames out in runs of one lane and one validity. */
static void release_frames(Aes3Analyser* a, uint32_t count, int force_invalid, Aes3FrameFn fn,
                           void* context) {
  uint32_t i = 0;
  while (i < count) {
    Aes3PendingFrame* first = &a->pending[i];
    const uint8_t valid = force_invalid ? 0 : first->valid;
    uint32_t run = 1;
    while (i + run < count) {
      const Aes3PendingFrame* f = &a->pending[i + run];
      const uint8_t v = force_invalid ? 0 : f->valid;
      if (f->lane != first->lane || f->frame != first->frame + run || v != valid) break;
      run += 1;
    }
    Aes3Lane* lane = &a->lanes[first->lane];
    for (uint32_t r = 0; r < run; ++r) {
      const uint32_t frame = first->frame + r;
      lane->decided_mask |= 1ull << frame;
      if (valid) lane->valid_mask |= 1ull << frame;
    }
    if (fn != NULL) fn(context, first->data, run, valid);
    i += run;
  }
  memmove(a->pending, a->pending + count, (a->pending_count - count) * sizeof a->pending[0]);
  a->pending_count -= count;
}

static void settle_pending(Aes3Analyser* a, Aes3FrameFn fn, void* context) {
  uint32_t ready = 0;
  while (ready < a->pending_count && !still_held(a, &a->pending[ready])) ready += 1;
  if (ready > 0) release_frames(a, ready, 0, fn, context);
  if (a->pending_count > AES3_MAX_HELD) release_frames(a, a->pending_count, 1, fn, context);
}

void native_c_aes3_analyse(Aes3Analyser* a, NativeBuffer* handle, const uint8_t* data,
                           uint32_t frames, Aes3FrameFn fn, void* context) {
  if (handle == NULL) return;
  const size_t stride = (size_t)a->channels * 4;
  if (handle->data == NULL || a->channels == 0 || frames < 4 || frames > 64 || data == NULL ||
      data < handle->data || (size_t)(data - handle->data) + frames * stride > handle->length) {
    release_handle(handle);
    return;
  }
  unsigned lane_index = NATIVE_PENDING_LANES;
  for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i) {
    if (!a->lanes[i].busy) {
      lane_index = i;
      break;
    }
  }
  if (lane_index == NATIVE_PENDING_LANES) {
    release_handle(handle);
    return;
  }
  Aes3Lane* lane = &a->lanes[lane_index];
  lane->handle = *handle;
  memset(handle, 0, sizeof *handle);
  lane->sequence = ++a->lane_counter;
  lane->frames = frames;
  lane->decided_mask = 0;
  lane->valid_mask = 0;
  lane->busy = 1;
  for (uint32_t f = 0; f < frames; ++f) analyse_frame(a, lane_index, data + f * stride, f);
  settle_pending(a, fn, context);
  lane_flush(a, 0);
}

void native_c_aes3_reset(Aes3Analyser* a) {
  if (a->resets != U64_MAX_VALUE) a->resets += 1;
  a->frames_since_reset = 0;
  for (uint32_t p = 0; p < AES3_MAX_PAIRS; ++p) {
    Aes3Pair* pair = &a->pairs[p];
    for (unsigned k = 0; k < 3; ++k) {
      Aes3Detector* d = &pair->detectors[k];
      if (d->header_state != 0 || d->skip != 0) sat_inc(&d->interruptions);
      d->header_state = 0;
      d->skip = 0;
      d->zero_run = 0;
      d->burst_start = d->burst_end = d->pa_position = 0;
      d->has_burst = 0;
      d->pc = d->pd = d->pe = d->pf = 0;
      d->cand_pc = d->cand_pd = d->cand_pe = 0;
      d->status = DET_RESET;
    }
    pair->synced = 0;
    pair->frame_index = 0;
  }
  for (uint32_t c = 0; c < NATIVE_MAX_CHANNELS; ++c) {
    a->channel[c].decided = 0;
    a->channel[c].block_captured = 0;
    a->channel[c].crc_state = 0;
  }
  a->pending_count = 0;
  lane_flush(a, 1);
}

void native_c_aes3_conceal(Aes3Analyser* a, uint32_t frames, Aes3FrameFn fn, void* context) {
  if (a->pending_count > 0) release_frames(a, a->pending_count, 1, fn, context);
  native_c_aes3_reset(a);
  if (fn != NULL && frames > 0) fn(context, NULL, frames, 0);
}

int native_c_aes3_holding(const Aes3Analyser* a) {
  if (a->pending_count != 0) return 1;
  for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i)
    if (a->lanes[i].busy) return 1;
  return 0;
}

int native_c_aes3_holds(const Aes3Analyser* a, const uint8_t* data) {
  for (unsigned i = 0; i < NATIVE_PENDING_LANES; ++i)
    if (a->lanes[i].busy && a->lanes[i].handle.data == data) return 1;
  return 0;
}

uint64_t native_c_aes3_status_word(const Aes3Analyser* a, uint32_t c) {
  const Aes3Channel* ch = &a->channel[c];
  uint64_t mode = 0;
  if (ch->decided) mode = ch->non_audio ? 2 : ch->linear_pcm ? 1 : 3;
  return (uint64_t)ch->last_word | (mode << 32) | ((uint64_t)a->pairs[c / 2].synced << 34) |
         ((uint64_t)ch->block_captured << 35) | ((uint64_t)ch->professional << 36) |
         ((uint64_t)ch->seen << 37) | ((uint64_t)(ch->crc_state & 7) << 38) |
         ((uint64_t)ch->crcc << 41);
}

void native_c_aes3_publish(Aes3Analyser* a) {
  __atomic_store_n(&a->generation, a->generation + 1, __ATOMIC_RELEASE);
  memcpy(a->snap_counters, a->counters, sizeof a->counters);
  a->snap_resets = a->resets;
  a->snap_frames_since_reset = a->frames_since_reset;
  a->snap_pending = a->pending_count;
  for (uint32_t c = 0; c < a->channels && c < NATIVE_MAX_CHANNELS; ++c) {
    Aes3Channel* ch = &a->channel[c];
    a->snap_status_word[c] = native_c_aes3_status_word(a, c);
    if (ch->published_blocks != ch->complete_blocks) {
      ch->published_blocks = ch->complete_blocks;
      for (unsigned w = 0; w < 3; ++w) {
        uint64_t v = 0;
        for (unsigned b = 0; b < 8; ++b) v |= (uint64_t)ch->last_block[8 * w + b] << (8 * b);
        a->snap_block[c][w] = v;
      }
    }
  }
  for (uint32_t p = 0; p < a->channels / 2; ++p) {
    for (unsigned k = 0; k < 3; ++k) {
      const Aes3Detector* d = &a->pairs[p].detectors[k];
      uint64_t* out = a->snap_burst[p * 3 + k];
      out[0] = d->status;
      out[1] = d->bursts;
      out[2] = d->header_errors;
      out[3] = d->interruptions;
      out[4] = d->changes;
      out[5] = d->overlaps;
      out[6] = d->burst_start;
      out[7] = d->last_word_length;
      out[8] = d->pc;
      out[9] = d->pd;
      out[10] = d->pe;
      out[11] = d->pf;
      out[12] = (uint64_t)d->burst_flags | (d->header_state != 0 ? 4u : 0u);
      out[13] = d->covered_frames;
    }
  }
  __atomic_store_n(&a->generation, a->generation + 1, __ATOMIC_RELEASE);
}
