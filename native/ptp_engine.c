/* The PTP capture engine: parsing, peers, sequence tracking, two-step pairing, grandmaster
 * changes, the coverage tick and snapshots. Every counter saturates at 2^64 - 1 and sets the
 * counters-saturated flag instead of wrapping. Peer lookup is a linear scan of at most 32 keys
 * and pairing one of at most 128 entries: both fit in a few cache lines per message. */
#include "ptp_engine.h"

#include <stdalign.h>
#include <stdlib.h>
#include <string.h>

static const uint8_t kEngineTag[4] = {'1', 'P', 'T', 'P'};

#define PTP_HEADER_BYTES 34u
#define PTP_SYNC_BODY_BYTES 44u
#define PTP_ANNOUNCE_BODY_BYTES 64u
#define PTP_DATAGRAM_LIMIT 65535u
#define PTP_GROUP_PRIMARY 0xE0000181u /* 224.0.1.129 */
#define PTP_GROUP_PEER 0xE000006Bu    /* 224.0.0.107 */
#define PTP_EVENT_GRANDMASTER_CHANGE 2u

/* The part of a message two sides of one pair must agree on. */
struct pair_fact {
  int64_t correction;
  uint64_t origin_seconds;
  uint32_t origin_nanoseconds;
  uint16_t flags;
  uint16_t message_length;
  int8_t log_message_interval;
  uint8_t control_field;
};

struct pending_pair {
  uint64_t created_ns;
  struct pair_fact sync;
  struct pair_fact follow_up;
  uint32_t peer;
  uint16_t sequence;
  uint8_t in_use;
  uint8_t uncertain;
  uint8_t conflicting;
  uint8_t one_step;
  uint8_t counted;
  uint8_t has_sync;
  uint8_t has_follow_up;
};

struct pair_uncertainty {
  uint64_t time_ns;
  uint32_t peer;
  uint16_t sequence;
  uint8_t in_use;
};

struct engine_event {
  uint64_t sequence;
  uint64_t time_ns;
  uint32_t kind;
  int32_t peer_slot;
  uint8_t old_identity[8];
  uint8_t new_identity[8];
};

struct peer {
  struct ptp_peer_key key;
  struct ptp_stream streams[PTP_ENGINE_STREAMS];
  struct ptp_finding silence[PTP_ENGINE_STREAMS];
  struct ptp_finding cadence[PTP_ENGINE_STREAMS];
  struct ptp_finding pairing;
  uint64_t one_step_syncs;
  uint64_t matched_pairs;
  uint64_t unknown_pairs;
  uint64_t expired_pairs;
  uint64_t conflicting_pairs;
  uint64_t grandmaster_changes;
  uint64_t overflow_time_ns;
  uint8_t grandmaster[8];
  uint8_t has_grandmaster;
  uint8_t overflow_marked;
  uint8_t has_last_message[PTP_ENGINE_STREAMS];
};

struct ptp_engine {
  uint8_t tag[4];
  uint8_t has_observation;
  uint8_t has_tick;
  uint8_t coverage_complete;
  uint8_t interval_damage;
  uint8_t counters_saturated;
  struct ptp_engine_config config;
  struct ptp_tick tick;
  uint64_t last_observation_ns;
  uint64_t last_tick_ns;
  uint64_t parse_counts[8];
  uint64_t message_counts[16];
  uint64_t peer_capacity_rejections;
  uint64_t pair_capacity_rejections;
  uint64_t pair_uncertainty_overflows;
  uint64_t event_drops;
  uint64_t capture_drops;
  uint64_t capture_truncations;
  uint64_t adapter_queue_losses;
  uint64_t unknown_coverage_intervals;
  uint64_t snapshot_sequence;
  uint64_t event_sequence;
  uint32_t peer_count;
  uint32_t event_count;
  struct peer peers[PTP_ENGINE_MAX_PEERS];
  struct pending_pair pending[PTP_ENGINE_MAX_PENDING];
  struct pair_uncertainty uncertainty[PTP_ENGINE_MAX_PENDING];
  struct engine_event events[PTP_ENGINE_MAX_EVENTS];
  struct ptp_message_facts last_message[PTP_ENGINE_MAX_PEERS][PTP_ENGINE_STREAMS];
};

static const int64_t kLayout[] = {
#define PTP_LAYOUT_VALUE(v) (int64_t)(v),
    PTP_ENGINE_LAYOUT_LIST(PTP_LAYOUT_VALUE)
#undef PTP_LAYOUT_VALUE
};

/* ---- saturating counters ---- */

static void bump(struct ptp_engine* e, uint64_t* counter) {
  if (*counter == UINT64_MAX) {
    e->counters_saturated = 1;
    return;
  }
  ++*counter;
}

static void add(struct ptp_engine* e, uint64_t* counter, uint64_t amount) {
  if (UINT64_MAX - *counter < amount) {
    *counter = UINT64_MAX;
    e->counters_saturated = 1;
    return;
  }
  *counter += amount;
}

/* ---- big-endian readers ---- */

static uint16_t be16(const uint8_t* p) {
  return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint64_t be48(const uint8_t* p) {
  return ((uint64_t)be16(p) << 32) | be32(p + 2);
}

static int64_t be64_signed(const uint8_t* p) {
  uint64_t v = ((uint64_t)be32(p) << 32) | be32(p + 4);
  int64_t out;
  memcpy(&out, &v, sizeof out);
  return out;
}

/* ---- findings ---- */

static struct ptp_finding peer_finding(const struct ptp_engine* e, uint32_t rule) {
  struct ptp_finding f;
  memset(&f, 0, sizeof f);
  f.rule = rule;
  f.basis = 1;
  f.profile = e->config.profile;
  f.status = 4;
  f.reason = 5;
  return f;
}

static struct ptp_finding wire_mapping_finding(const struct ptp_engine* e) {
  struct ptp_finding f;
  memset(&f, 0, sizeof f);
  f.rule = 1;
  f.basis = 2;
  f.profile = e->config.profile;
  f.status = 3;
  f.reason = 1;
  f.window_end_ns = e->last_observation_ns;
  return f;
}

/* ---- configuration ---- */

static int config_valid(const struct ptp_engine_config* c) {
  if (c == NULL || c->size != sizeof *c || c->version != PTP_ENGINE_CONFIG_VERSION) return 0;
  if (c->profile >= 2) return 0;
  if (c->peer_capacity < 1 || c->peer_capacity > PTP_ENGINE_MAX_PEERS) return 0;
  if (c->pending_pair_capacity < 1 || c->pending_pair_capacity > PTP_ENGINE_MAX_PENDING) return 0;
  if (c->event_capacity < 1 || c->event_capacity > PTP_ENGINE_MAX_EVENTS) return 0;
  if (c->pair_expiry_ns == 0 || c->pairing_rule > 1 || c->clear_count == 0) return 0;
  for (int i = 0; i < PTP_ENGINE_STREAMS; ++i)
    if (c->cadence_max_ns[i] < c->cadence_min_ns[i]) return 0;
  for (size_t i = 0; i < sizeof c->reserved / sizeof c->reserved[0]; ++i)
    if (c->reserved[i] != 0) return 0;
  if (memchr(c->interface_name, '\0', sizeof c->interface_name) == NULL) return 0;
  if (c->interface_index == 0) return 0;
  return 1;
}

void ptp_engine_default_config(struct ptp_engine_config* c, uint64_t context_id,
                               uint64_t session_id, uint32_t profile, uint32_t interface_index,
                               const char* interface_name) {
  memset(c, 0, sizeof *c);
  c->size = sizeof *c;
  c->version = PTP_ENGINE_CONFIG_VERSION;
  c->context_id = context_id;
  c->session_id = session_id;
  c->observation_clock_id = 1;
  c->observation_generation = 1;
  c->profile = profile;
  c->peer_capacity = PTP_ENGINE_MAX_PEERS;
  c->pending_pair_capacity = PTP_ENGINE_MAX_PENDING;
  c->event_capacity = PTP_ENGINE_MAX_EVENTS;
  c->pair_expiry_ns = 1000000000u;
  c->clear_count = 1;
  c->interface_index = interface_index;
  if (interface_name != NULL) {
    size_t n = 0;
    while (n < sizeof c->interface_name - 1 && interface_name[n] != '\0') ++n;
    memcpy(c->interface_name, interface_name, n);
  }
}

static int tagged(const struct ptp_engine* e) {
  return e != NULL && memcmp(e->tag, kEngineTag, sizeof kEngineTag) == 0;
}

size_t ptp_engine_state_bytes(void) {
  return sizeof(struct ptp_engine);
}

int64_t ptp_engine_layout(uint32_t index) {
  if (index >= PTP_ENGINE_LAYOUT_VALUES) return -1;
  if (index < sizeof kLayout / sizeof kLayout[0]) return kLayout[index];
  return 0;
}

struct ptp_engine* ptp_engine_create(const struct ptp_engine_config* config, uint64_t now_ns) {
  if (!config_valid(config) || now_ns == 0) return NULL;
  const size_t bytes = sizeof(struct ptp_engine);
  if (bytes > PTP_ENGINE_STATE_LIMIT || alignof(struct ptp_engine) > 8) return NULL;
  struct ptp_engine* e = calloc(1, bytes);
  if (e == NULL) return NULL;
  memcpy(e->tag, kEngineTag, sizeof kEngineTag);
  e->config = *config;
  e->tick.size = sizeof e->tick;
  e->tick.context_id = config->context_id;
  e->tick.session_id = config->session_id;
  e->tick.interval_start_ns = now_ns;
  e->tick.interval_end_ns = now_ns;
  if (ptp_engine_tick_record(e, &e->tick) != PTP_ENGINE_OK) {
    ptp_engine_destroy(e);
    return NULL;
  }
  return e;
}

void ptp_engine_destroy(struct ptp_engine* e) {
  if (e == NULL) return;
  if (tagged(e)) memset(e, 0, sizeof *e);
  free(e);
}

/* ---- events ---- */

static void push_event(struct ptp_engine* e, uint32_t kind, int32_t slot, const uint8_t* old_id,
                       const uint8_t* new_id) {
  if (e->event_count >= e->config.event_capacity || e->event_sequence == UINT64_MAX) {
    bump(e, &e->event_drops);
    return;
  }
  struct engine_event* ev = &e->events[e->event_count++];
  ev->sequence = ++e->event_sequence;
  ev->time_ns = e->last_observation_ns;
  ev->kind = kind;
  ev->peer_slot = slot;
  memcpy(ev->old_identity, old_id, 8);
  memcpy(ev->new_identity, new_id, 8);
}

/* ---- pair uncertainty ---- */

static int live_since(const struct ptp_engine* e, uint64_t time_ns, uint64_t now_ns) {
  return now_ns < time_ns || now_ns - time_ns < e->config.pair_expiry_ns;
}

static void note_pair_uncertainty(struct ptp_engine* e, uint32_t slot, uint16_t sequence) {
  const uint64_t now = e->last_observation_ns;
  struct pair_uncertainty* free_record = NULL;
  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    struct pair_uncertainty* r = &e->uncertainty[i];
    if (r->in_use && !live_since(e, r->time_ns, now)) r->in_use = 0;
  }
  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    struct pair_uncertainty* r = &e->uncertainty[i];
    if (r->in_use && r->peer == slot && r->sequence == sequence) {
      r->time_ns = now;
      return;
    }
    if (!r->in_use && free_record == NULL) free_record = r;
  }
  if (free_record != NULL) {
    free_record->in_use = 1;
    free_record->peer = slot;
    free_record->sequence = sequence;
    free_record->time_ns = now;
    return;
  }
  e->peers[slot].overflow_marked = 1;
  e->peers[slot].overflow_time_ns = now;
  bump(e, &e->pair_uncertainty_overflows);
}

static int uncertainty_live(const struct ptp_engine* e, uint32_t slot, uint16_t sequence) {
  const uint64_t now = e->last_observation_ns;
  const struct peer* p = &e->peers[slot];
  if (p->overflow_marked && live_since(e, p->overflow_time_ns, now)) return 1;
  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    const struct pair_uncertainty* r = &e->uncertainty[i];
    if (r->in_use && r->peer == slot && r->sequence == sequence && live_since(e, r->time_ns, now))
      return 1;
  }
  return 0;
}

/* ---- parsing ---- */

static int stream_of(uint8_t type) {
  return type == PTP_MESSAGE_SYNC ? 0 : type == PTP_MESSAGE_FOLLOW_UP ? 1 : 2;
}

static int short_status(const struct ptp_ingress* in) {
  if (!(in->presence & PTP_INGRESS_ORIGINAL_LENGTH)) return PTP_PARSE_INCOMPLETE;
  return in->captured_length < in->original_length ? PTP_PARSE_TRUNCATED : PTP_PARSE_MALFORMED;
}

/* Fills the facts and returns the parse status. */
static int parse_message(const struct ptp_ingress* in, struct ptp_message_facts* f) {
  const uint8_t* b = in->bytes;
  const uint64_t n = in->captured_length;
  if (in->link_kind != 1) return PTP_PARSE_UNSUPPORTED_LINK;
  if (n > PTP_DATAGRAM_LIMIT) return PTP_PARSE_BOUND;
  if ((in->presence & PTP_INGRESS_ORIGINAL_LENGTH) && in->original_length > PTP_DATAGRAM_LIMIT)
    return PTP_PARSE_BOUND;
  if (n < PTP_HEADER_BYTES) return short_status(in);

  f->header_read = 1;
  f->message_type = b[0] & 0x0f;
  f->transport_specific = b[0] >> 4;
  f->version = b[1] & 0x0f;
  f->minor_version = b[1] >> 4;
  f->message_length = be16(b + 2);
  f->domain = b[4];
  f->flags = be16(b + 6);
  f->correction = be64_signed(b + 8);
  memcpy(f->port_identity, b + 20, 10);
  f->sequence_id = be16(b + 30);
  f->control_field = b[32];
  f->log_message_interval = (int8_t)b[33];

  if (b[1] != 0x02) return PTP_PARSE_NOT_V2;
  if (f->message_length < PTP_HEADER_BYTES) return PTP_PARSE_MALFORMED;
  if (n < f->message_length) return short_status(in);
  uint32_t body;
  if (f->message_type == PTP_MESSAGE_SYNC || f->message_type == PTP_MESSAGE_FOLLOW_UP)
    body = PTP_SYNC_BODY_BYTES;
  else if (f->message_type == PTP_MESSAGE_ANNOUNCE)
    body = PTP_ANNOUNCE_BODY_BYTES;
  else
    return PTP_PARSE_UNSUPPORTED_TYPE;
  if (f->message_length < body) return PTP_PARSE_MALFORMED;

  f->origin_seconds = be48(b + 34);
  f->origin_nanoseconds = be32(b + 40);
  if (f->origin_nanoseconds >= 1000000000u) return PTP_PARSE_MALFORMED;
  if (f->message_type == PTP_MESSAGE_ANNOUNCE) {
    f->current_utc_offset = (int16_t)be16(b + 44);
    f->gm_priority1 = b[47];
    f->gm_clock_class = b[48];
    f->gm_clock_accuracy = b[49];
    f->gm_offset_scaled_log_variance = be16(b + 50);
    f->gm_priority2 = b[52];
    memcpy(f->gm_identity, b + 53, 8);
    f->steps_removed = be16(b + 61);
    f->time_source = b[63];
  }

  uint32_t at = body;
  uint32_t tlv_bytes = 0;
  while (at < f->message_length) {
    if (f->message_length - at < 4) return PTP_PARSE_MALFORMED;
    const uint16_t type = be16(b + at);
    const uint16_t length = be16(b + at + 2);
    if ((length & 1u) != 0 || (uint32_t)length > f->message_length - at - 4)
      return PTP_PARSE_MALFORMED;
    if (f->tlv_count == PTP_ENGINE_MAX_TLVS) return PTP_PARSE_BOUND;
    tlv_bytes += 4u + length;
    if (tlv_bytes > PTP_ENGINE_MAX_TLV_BYTES) return PTP_PARSE_BOUND;
    f->tlv_type[f->tlv_count] = type;
    f->tlv_length[f->tlv_count] = length;
    ++f->tlv_count;
    at += 4u + length;
  }
  return PTP_PARSE_ACCEPTED;
}

static void key_of(const struct ptp_ingress* in, const struct ptp_message_facts* f,
                   struct ptp_peer_key* key) {
  memset(key, 0, sizeof *key);
  key->domain = f->domain;
  key->transport_specific = f->transport_specific;
  memcpy(key->port_identity, f->port_identity, 10);
  key->direction = (uint8_t)in->direction;
  key->destination_known = (in->presence & PTP_INGRESS_DESTINATION) ? 1 : 0;
  key->family = (uint8_t)in->family;
  key->destination_kind = (uint8_t)in->destination_kind;
  if (key->destination_known) memcpy(key->destination, in->destination_address, 16);
}

/* The slot of the message's peer, adding it when there is room; -1 when the table is full. */
static int32_t find_or_add_peer(struct ptp_engine* e, const struct ptp_peer_key* key) {
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (memcmp(&e->peers[i].key, key, sizeof *key) == 0) return (int32_t)i;
  if (e->peer_count >= e->config.peer_capacity) {
    bump(e, &e->peer_capacity_rejections);
    return -1;
  }
  struct peer* p = &e->peers[e->peer_count];
  memset(p, 0, sizeof *p);
  p->key = *key;
  for (int s = 0; s < PTP_ENGINE_STREAMS; ++s) {
    p->silence[s] = peer_finding(e, 2);
    p->cadence[s] = peer_finding(e, 4);
  }
  p->pairing = peer_finding(e, 3);
  return (int32_t)e->peer_count++;
}

static int track_sequence(struct ptp_engine* e, struct ptp_stream* st, uint16_t s) {
  if (!st->has_last) {
    st->has_last = 1;
    st->last_sequence = s;
    st->seen = 1;
    st->missing = 0;
    return PTP_SEQUENCE_FIRST;
  }
  const uint16_t l = st->last_sequence;
  const int32_t d = (int16_t)(uint16_t)(s - l);
  if (d > 0) {
    add(e, &st->observed_sequence_gaps, (uint64_t)(d - 1));
    if (d < 64) {
      st->seen = (st->seen << d) | 1u;
      st->missing = (st->missing << d) | ((((uint64_t)1 << d) - 1) & ~(uint64_t)1);
    } else {
      st->seen = 1;
      st->missing = ~(uint64_t)1;
    }
    st->last_sequence = s;
    return PTP_SEQUENCE_NEWER;
  }
  if (s == l) {
    bump(e, &st->duplicates);
    return PTP_SEQUENCE_DUPLICATE;
  }
  const uint16_t behind = (uint16_t)(l - s);
  if (d == -32768 || behind >= 64) {
    bump(e, &st->ambiguous_sequences);
    return PTP_SEQUENCE_AMBIGUOUS;
  }
  const uint64_t bit = (uint64_t)1 << behind;
  if (st->seen & bit) {
    bump(e, &st->duplicates);
    return PTP_SEQUENCE_DUPLICATE;
  }
  st->seen |= bit;
  bump(e, &st->late_packets);
  if (st->missing & bit) {
    st->missing &= ~bit;
    bump(e, &st->late_gap_fills);
  }
  return PTP_SEQUENCE_LATE;
}

static struct pair_fact pair_fact_of(const struct ptp_message_facts* f) {
  struct pair_fact p;
  memset(&p, 0, sizeof p);
  p.correction = f->correction;
  p.origin_seconds = f->origin_seconds;
  p.origin_nanoseconds = f->origin_nanoseconds;
  p.flags = f->flags;
  p.message_length = f->message_length;
  p.log_message_interval = f->log_message_interval;
  p.control_field = f->control_field;
  return p;
}

static int same_fact(const struct pair_fact* a, const struct pair_fact* b) {
  return a->correction == b->correction && a->origin_seconds == b->origin_seconds &&
         a->origin_nanoseconds == b->origin_nanoseconds && a->flags == b->flags &&
         a->message_length == b->message_length &&
         a->log_message_interval == b->log_message_interval && a->control_field == b->control_field;
}

static void store_side(struct ptp_engine* e, struct pending_pair* entry, uint8_t* has,
                       struct pair_fact* side, const struct pair_fact* fact) {
  if (!*has || same_fact(side, fact)) {
    *has = 1;
    *side = *fact;
    return;
  }
  if (!entry->conflicting) bump(e, &e->peers[entry->peer].conflicting_pairs);
  entry->conflicting = 1;
  entry->uncertain = 1;
  *side = *fact;
}

static int pair_message(struct ptp_engine* e, uint32_t slot, const struct ptp_message_facts* f,
                        int sequence_status, int destination_known) {
  if (f->message_type == PTP_MESSAGE_ANNOUNCE) return PTP_PAIRING_NOT_APPLICABLE;
  const int is_sync = f->message_type == PTP_MESSAGE_SYNC;
  const int one_step = is_sync && !(f->flags & PTP_FLAG_TWO_STEP);
  if (one_step && sequence_status != PTP_SEQUENCE_DUPLICATE &&
      sequence_status != PTP_SEQUENCE_AMBIGUOUS)
    bump(e, &e->peers[slot].one_step_syncs);
  if (!destination_known) return one_step ? PTP_PAIRING_ONE_STEP : PTP_PAIRING_NOT_TRACKED;

  const uint64_t now = e->last_observation_ns;
  struct pending_pair* entry = NULL;
  struct pending_pair* free_entry = NULL;
  for (uint32_t i = 0; i < e->config.pending_pair_capacity; ++i) {
    struct pending_pair* p = &e->pending[i];
    if (p->in_use && p->peer == slot && p->sequence == f->sequence_id) {
      entry = p;
      break;
    }
    if (!p->in_use && free_entry == NULL) free_entry = p;
  }
  if (entry == NULL) {
    if (sequence_status == PTP_SEQUENCE_DUPLICATE) return PTP_PAIRING_UNUSABLE;
    if (free_entry == NULL) {
      bump(e, &e->pair_capacity_rejections);
      note_pair_uncertainty(e, slot, f->sequence_id);
      return PTP_PAIRING_TABLE_FULL;
    }
    entry = free_entry;
    memset(entry, 0, sizeof *entry);
    entry->in_use = 1;
    entry->peer = slot;
    entry->sequence = f->sequence_id;
    entry->created_ns = now;
    entry->uncertain = (uint8_t)uncertainty_live(e, slot, f->sequence_id);
  }
  if (now - entry->created_ns >= e->config.pair_expiry_ns) return PTP_PAIRING_UNUSABLE;
  if (sequence_status == PTP_SEQUENCE_AMBIGUOUS || f->tlv_count > 0) {
    entry->uncertain = 1;
    return PTP_PAIRING_UNUSABLE;
  }
  const struct pair_fact fact = pair_fact_of(f);
  if (is_sync) {
    store_side(e, entry, &entry->has_sync, &entry->sync, &fact);
    if (one_step) entry->one_step = 1;
  } else {
    store_side(e, entry, &entry->has_follow_up, &entry->follow_up, &fact);
  }
  if (entry->conflicting) return PTP_PAIRING_UNUSABLE;
  if (entry->one_step) return PTP_PAIRING_ONE_STEP;
  if (entry->has_sync && entry->has_follow_up) return PTP_PAIRING_MATCHED;
  return PTP_PAIRING_WAITING;
}

static void accept_message(struct ptp_engine* e, const struct ptp_ingress* in,
                           struct ptp_message_facts* f) {
  struct ptp_peer_key key;
  key_of(in, f, &key);
  const int32_t slot = find_or_add_peer(e, &key);
  if (slot < 0) return;
  f->peer_slot = slot;
  struct peer* p = &e->peers[slot];
  const int stream = stream_of(f->message_type);
  struct ptp_stream* st = &p->streams[stream];
  bump(e, &st->packets);

  const int sequence_status = track_sequence(e, st, f->sequence_id);
  f->sequence_status = (uint8_t)sequence_status;
  if (sequence_status == PTP_SEQUENCE_FIRST || sequence_status == PTP_SEQUENCE_NEWER ||
      sequence_status == PTP_SEQUENCE_LATE) {
    bump(e, &st->unique_packets);
    bump(e, &st->interval_unique);
    st->observed = 1;
    if (st->first_observation_ns == 0) st->first_observation_ns = in->observation_ns;
    st->last_observation_ns = in->observation_ns;
    /* No capture timestamp travels with the datagram: the clock chain breaks at every one. */
    bump(e, &st->clock_chain_breaks);
    st->interval_break = 1;
  }

  f->pairing_status =
      (uint8_t)pair_message(e, (uint32_t)slot, f, sequence_status, key.destination_known);

  if (f->message_type == PTP_MESSAGE_ANNOUNCE &&
      (sequence_status == PTP_SEQUENCE_FIRST || sequence_status == PTP_SEQUENCE_NEWER)) {
    if (p->has_grandmaster && memcmp(p->grandmaster, f->gm_identity, 8) != 0) {
      bump(e, &p->grandmaster_changes);
      push_event(e, PTP_EVENT_GRANDMASTER_CHANGE, slot, p->grandmaster, f->gm_identity);
    }
    memcpy(p->grandmaster, f->gm_identity, 8);
    p->has_grandmaster = 1;
  }
  e->last_message[slot][stream] = *f;
  p->has_last_message[stream] = 1;
}

/* A bounded-but-readable Sync, Follow_Up or Announce still names its peer and spoils the
 * pairing of its sequence number. */
static void note_bounded_message(struct ptp_engine* e, const struct ptp_ingress* in,
                                 struct ptp_message_facts* f) {
  struct ptp_peer_key key;
  key_of(in, f, &key);
  const int32_t slot = find_or_add_peer(e, &key);
  if (slot < 0) return;
  f->peer_slot = slot;
  if (f->message_type == PTP_MESSAGE_ANNOUNCE || !key.destination_known) return;
  note_pair_uncertainty(e, (uint32_t)slot, f->sequence_id);
  const uint64_t now = e->last_observation_ns;
  for (uint32_t i = 0; i < e->config.pending_pair_capacity; ++i) {
    struct pending_pair* p = &e->pending[i];
    if (p->in_use && p->peer == (uint32_t)slot && p->sequence == f->sequence_id &&
        now - p->created_ns < e->config.pair_expiry_ns)
      p->uncertain = 1;
  }
}

static int ingress_valid(const struct ptp_engine* e, const struct ptp_ingress* in) {
  if (in->size != sizeof *in || in->reserved != 0 || in->presence > 63) return 0;
  if (in->bytes == NULL && in->captured_length != 0) return 0;
  if (in->direction > 2 || (in->family != 0 && in->family != 4 && in->family != 6)) return 0;
  if (in->destination_kind > 2) return 0;
  if ((in->presence & PTP_INGRESS_ORIGINAL_LENGTH) && in->original_length < in->captured_length)
    return 0;
  if ((in->presence & (PTP_INGRESS_SOURCE | PTP_INGRESS_DESTINATION)) && in->family == 0) return 0;
  if ((in->presence & PTP_INGRESS_DESTINATION) && in->destination_kind == 0) return 0;
  if (in->family == 4) {
    for (int i = 4; i < 16; ++i)
      if (in->source_address[i] != 0 || in->destination_address[i] != 0) return 0;
  }
  if ((in->presence & PTP_INGRESS_CAPTURE_CLOCK) && !(in->presence & PTP_INGRESS_CAPTURE_TIME))
    return 0;
  if ((in->presence & PTP_INGRESS_CAPTURE_TIME) &&
      (in->capture_nanoseconds > 999999999u || in->capture_timescale > 3 ||
       in->capture_source < 1 || in->capture_source > 3))
    return 0;
  if (in->context_id != e->config.context_id || in->session_id != e->config.session_id) return 0;
  return 1;
}

int32_t ptp_engine_ingest_record(struct ptp_engine* e, const struct ptp_ingress* in,
                                 struct ptp_message_facts* f) {
  if (!tagged(e) || in == NULL || f == NULL || f->size < sizeof *f) return PTP_ENGINE_INVALID;
  if (!ingress_valid(e, in)) return PTP_ENGINE_INVALID;
  if (e->has_observation && in->observation_ns < e->last_observation_ns)
    return PTP_ENGINE_CLOCK_REGRESSED;

  memset(f, 0, sizeof *f);
  f->size = sizeof *f;
  f->peer_slot = -1;
  f->observation_ns = in->observation_ns;
  const int status = parse_message(in, f);
  f->parse_status = status;

  e->last_observation_ns = in->observation_ns;
  e->has_observation = 1;
  bump(e, &e->parse_counts[status]);
  if (f->header_read) bump(e, &e->message_counts[f->message_type]);
  const int short_capture =
      (in->presence & PTP_INGRESS_ORIGINAL_LENGTH) && in->captured_length < in->original_length;
  if (status == PTP_PARSE_TRUNCATED || status == PTP_PARSE_INCOMPLETE || short_capture)
    e->interval_damage = 1;

  if (status == PTP_PARSE_ACCEPTED) {
    accept_message(e, in, f);
  } else if (status == PTP_PARSE_BOUND && f->header_read && f->version == 2 &&
             f->minor_version == 0 &&
             (f->message_type == PTP_MESSAGE_SYNC || f->message_type == PTP_MESSAGE_FOLLOW_UP ||
              f->message_type == PTP_MESSAGE_ANNOUNCE)) {
    note_bounded_message(e, in, f);
  }
  return PTP_ENGINE_OK;
}

int32_t ptp_engine_ingest(struct ptp_engine* e, const uint8_t* bytes, size_t length,
                          uint32_t source_address, uint32_t destination_address,
                          uint16_t source_port, uint16_t destination_port, uint64_t now_ns,
                          struct ptp_message_facts* facts) {
  if (!tagged(e) || bytes == NULL || length >= 65536u || source_port == 0 || destination_port == 0)
    return PTP_ENGINE_INVALID;
  const uint8_t* d = (const uint8_t*)&destination_address;
  const uint32_t group =
      ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
  if (group != PTP_GROUP_PRIMARY && group != PTP_GROUP_PEER) return PTP_ENGINE_INVALID;

  struct ptp_ingress in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.presence = PTP_INGRESS_ORIGINAL_LENGTH | PTP_INGRESS_SOURCE | PTP_INGRESS_DESTINATION |
                PTP_INGRESS_PORTS;
  in.bytes = bytes;
  in.captured_length = length;
  in.original_length = length;
  in.link_kind = 1;
  in.direction = 1;
  in.observation_ns = now_ns;
  in.context_id = e->config.context_id;
  in.session_id = e->config.session_id;
  in.family = 4;
  in.destination_kind = 2;
  memcpy(in.source_address, &source_address, 4);
  memcpy(in.destination_address, &destination_address, 4);
  in.source_port = source_port;
  in.destination_port = destination_port;

  struct ptp_message_facts local;
  struct ptp_message_facts* out = facts != NULL ? facts : &local;
  out->size = sizeof *out;
  return ptp_engine_ingest_record(e, &in, out);
}

/* ---- tick ---- */

int32_t ptp_engine_tick_record(struct ptp_engine* e, const struct ptp_tick* t) {
  if (!tagged(e) || t == NULL || t->size != sizeof *t) return PTP_ENGINE_INVALID;
  if (t->activity > 2 || t->selected_filter_complete > 1 || t->drop_count_known > 1)
    return PTP_ENGINE_INVALID;
  for (int i = 0; i < 6; ++i)
    if (t->reserved_flags[i] != 0) return PTP_ENGINE_INVALID;
  if (t->reserved[0] != 0 || t->reserved[1] != 0) return PTP_ENGINE_INVALID;
  if (t->context_id != e->config.context_id || t->session_id != e->config.session_id)
    return PTP_ENGINE_INVALID;
  if (e->has_observation && t->interval_end_ns < e->last_observation_ns)
    return PTP_ENGINE_CLOCK_REGRESSED;
  const uint64_t expected_start = e->has_tick ? e->last_tick_ns : t->interval_end_ns;
  if (t->interval_start_ns != expected_start) return PTP_ENGINE_INVALID;

  const uint64_t end = t->interval_end_ns;
  const int complete = e->has_tick && t->activity == 1 && t->selected_filter_complete &&
                       t->drop_count_known && t->capture_drops == 0 &&
                       t->capture_truncations == 0 && t->adapter_queue_losses == 0 &&
                       !e->interval_damage;
  e->last_observation_ns = end;
  e->has_observation = 1;
  e->coverage_complete = (uint8_t)complete;
  add(e, &e->capture_drops, t->capture_drops);
  add(e, &e->capture_truncations, t->capture_truncations);
  add(e, &e->adapter_queue_losses, t->adapter_queue_losses);
  if (!complete) bump(e, &e->unknown_coverage_intervals);

  const uint64_t expiry = e->config.pair_expiry_ns;
  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    struct pair_uncertainty* r = &e->uncertainty[i];
    if (r->in_use && end >= r->time_ns && end - r->time_ns >= expiry) r->in_use = 0;
  }
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    struct peer* p = &e->peers[i];
    if (p->overflow_marked && end >= p->overflow_time_ns && end - p->overflow_time_ns >= expiry)
      p->overflow_marked = 0;
  }

  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    struct pending_pair* entry = &e->pending[i];
    if (!entry->in_use) continue;
    if (!complete) entry->uncertain = 1;
    const int old = end >= entry->created_ns && end - entry->created_ns >= expiry;
    struct peer* p = &e->peers[entry->peer];
    if (entry->one_step) {
      if (old) entry->in_use = 0;
    } else if (entry->has_sync && entry->has_follow_up && !entry->counted) {
      bump(e, (entry->uncertain || entry->conflicting) ? &p->unknown_pairs : &p->matched_pairs);
      entry->counted = 1;
      if (old) entry->in_use = 0;
    } else if (old) {
      if (!entry->counted)
        bump(e, (entry->uncertain || entry->conflicting) ? &p->unknown_pairs : &p->expired_pairs);
      entry->in_use = 0;
    }
  }

  for (uint32_t i = 0; i < e->peer_count; ++i) {
    for (int s = 0; s < PTP_ENGINE_STREAMS; ++s) {
      struct ptp_stream* st = &e->peers[i].streams[s];
      st->interval_damage = 0;
      st->interval_break = 0;
      st->interval_unique = 0;
    }
  }
  e->tick = *t;
  e->last_tick_ns = end;
  e->has_tick = 1;
  e->interval_damage = 0;
  return PTP_ENGINE_OK;
}

int32_t ptp_engine_tick(struct ptp_engine* e, uint64_t now_ns) {
  if (!tagged(e)) return PTP_ENGINE_INVALID;
  struct ptp_tick t = e->tick;
  t.interval_start_ns = t.interval_end_ns;
  t.interval_end_ns = now_ns;
  return ptp_engine_tick_record(e, &t);
}

/* ---- snapshot ---- */

int32_t ptp_engine_snapshot(struct ptp_engine* e, int32_t slot, struct ptp_snapshot* out) {
  if (!tagged(e) || out == NULL || slot < -1) return PTP_ENGINE_INVALID;
  if (e->snapshot_sequence == UINT64_MAX) return PTP_ENGINE_INVALID;
  if (slot >= 0 && (uint32_t)slot >= e->peer_count) return PTP_ENGINE_SLOT_RANGE;

  memset(out, 0, sizeof *out);
  out->size = sizeof *out;
  out->interface_index = e->config.interface_index;
  out->vlan = 65535;
  memcpy(out->interface_name, e->config.interface_name, sizeof out->interface_name);
  out->context_id = e->config.context_id;
  out->session_id = e->config.session_id;
  out->observation_clock_id = e->config.observation_clock_id;
  out->observation_generation = e->config.observation_generation;
  out->observation_ns = e->tick.interval_end_ns;
  out->sequence = ++e->snapshot_sequence;
  out->tick = e->tick;
  out->closed = e->tick.interval_start_ns != e->tick.interval_end_ns;

  out->last_observation_ns = e->last_observation_ns;
  out->peer_count = e->peer_count;
  out->slot = slot;
  out->counters_saturated = e->counters_saturated;
  out->coverage_complete = e->coverage_complete;
  memcpy(out->parse_counts, e->parse_counts, sizeof out->parse_counts);
  memcpy(out->message_counts, e->message_counts, sizeof out->message_counts);
  out->peer_capacity_rejections = e->peer_capacity_rejections;
  out->pair_capacity_rejections = e->pair_capacity_rejections;
  out->pair_uncertainty_overflows = e->pair_uncertainty_overflows;
  out->event_drops = e->event_drops;
  out->capture_drops = e->capture_drops;
  out->capture_truncations = e->capture_truncations;
  out->adapter_queue_losses = e->adapter_queue_losses;
  out->unknown_coverage_intervals = e->unknown_coverage_intervals;
  const uint64_t now = e->last_observation_ns;
  for (int i = 0; i < PTP_ENGINE_MAX_PENDING; ++i) {
    const struct pair_uncertainty* r = &e->uncertainty[i];
    if (r->in_use && (slot < 0 || r->peer == (uint32_t)slot) && live_since(e, r->time_ns, now))
      ++out->pair_uncertainty_records;
    const struct pending_pair* p = &e->pending[i];
    if (p->in_use && (slot < 0 || p->peer == (uint32_t)slot)) ++out->pending_pairs;
  }
  out->wire_mapping = wire_mapping_finding(e);
  if (slot < 0) return PTP_ENGINE_OK;

  const struct peer* p = &e->peers[slot];
  out->key = p->key;
  memcpy(out->streams, p->streams, sizeof out->streams);
  memcpy(out->silence, p->silence, sizeof out->silence);
  memcpy(out->cadence, p->cadence, sizeof out->cadence);
  out->one_step_syncs = p->one_step_syncs;
  out->matched_pairs = p->matched_pairs;
  out->unknown_pairs = p->unknown_pairs;
  out->expired_pairs = p->expired_pairs;
  out->conflicting_pairs = p->conflicting_pairs;
  out->grandmaster_changes = p->grandmaster_changes;
  out->has_grandmaster = p->has_grandmaster;
  memcpy(out->grandmaster_identity, p->grandmaster, 8);
  out->pairing = p->pairing;
  for (int s = 0; s < PTP_ENGINE_STREAMS; ++s) {
    out->has_last_message[s] = p->has_last_message[s];
    if (p->has_last_message[s]) out->last_message[s] = e->last_message[slot][s];
  }
  return PTP_ENGINE_OK;
}
