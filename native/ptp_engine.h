/* The PTP capture engine: a passive reader of PTPv2 (IEEE 1588-2008) Sync, Follow_Up and
 * Announce datagrams. It learns the ports that send them (peers), tracks each peer's sequence
 * numbers per message type, pairs two-step Sync and Follow_Up messages, follows the advertised
 * grandmaster and counts everything it refuses. It never sends and never steers a clock.
 * Invariant: the whole state is one block allocated at create (at most 1 MiB); ingest, tick and
 * snapshot allocate nothing and take no lock. One thread owns an instance. Plain C. */
#ifndef TOLVANE_NATIVE_PTP_ENGINE_H
#define TOLVANE_NATIVE_PTP_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every entry point. */
#define PTP_ENGINE_OK 0
#define PTP_ENGINE_INVALID (-1)
#define PTP_ENGINE_CLOCK_REGRESSED (-4)
#define PTP_ENGINE_SLOT_RANGE (-5)

/* messageType values the engine reads; every other type is parse status 6. */
#define PTP_MESSAGE_SYNC 0u
#define PTP_MESSAGE_FOLLOW_UP 8u
#define PTP_MESSAGE_ANNOUNCE 11u

/* flagField bits. */
#define PTP_FLAG_TWO_STEP 0x0200u

/* Parse statuses, the index of the parse counts. */
#define PTP_PARSE_ACCEPTED 0
#define PTP_PARSE_MALFORMED 1
#define PTP_PARSE_TRUNCATED 2
#define PTP_PARSE_INCOMPLETE 3
#define PTP_PARSE_UNSUPPORTED_LINK 4
#define PTP_PARSE_NOT_V2 5
#define PTP_PARSE_UNSUPPORTED_TYPE 6
#define PTP_PARSE_BOUND 7

/* Sequence statuses. */
#define PTP_SEQUENCE_FIRST 0
#define PTP_SEQUENCE_NEWER 1
#define PTP_SEQUENCE_DUPLICATE 2
#define PTP_SEQUENCE_LATE 3
#define PTP_SEQUENCE_AMBIGUOUS 4

/* Pairing statuses. */
#define PTP_PAIRING_NOT_APPLICABLE 0
#define PTP_PAIRING_WAITING 1
#define PTP_PAIRING_MATCHED 2
#define PTP_PAIRING_ONE_STEP 3
#define PTP_PAIRING_UNUSABLE 4
#define PTP_PAIRING_TABLE_FULL 5
#define PTP_PAIRING_NOT_TRACKED 6

/* Fixed bounds of the state block. */
#define PTP_ENGINE_MAX_PEERS 32
#define PTP_ENGINE_MAX_PENDING 128
#define PTP_ENGINE_MAX_EVENTS 64
#define PTP_ENGINE_MAX_TLVS 16
#define PTP_ENGINE_MAX_TLV_BYTES 4096
#define PTP_ENGINE_STREAMS 3 /* 0 Sync, 1 Follow_Up, 2 Announce */
#define PTP_ENGINE_STATE_LIMIT (1024u * 1024u)
#define PTP_ENGINE_LAYOUT_VALUES 192
#define PTP_ENGINE_CONFIG_VERSION 1u

/* Ingress presence bits. */
#define PTP_INGRESS_ORIGINAL_LENGTH 0x01u
#define PTP_INGRESS_SOURCE 0x02u
#define PTP_INGRESS_DESTINATION 0x04u
#define PTP_INGRESS_PORTS 0x08u
#define PTP_INGRESS_CAPTURE_TIME 0x10u
#define PTP_INGRESS_CAPTURE_CLOCK 0x20u

struct ptp_engine;

/* Fixed for a session by its owner. */
struct ptp_engine_config {
  uint32_t size; /* sizeof(struct ptp_engine_config) */
  uint32_t version;
  uint64_t context_id;
  uint64_t session_id;
  uint64_t observation_clock_id;
  uint64_t observation_generation;
  uint32_t profile; /* 0 unspecified, 1 st2059_2_2021 */
  uint32_t peer_capacity;
  uint32_t pending_pair_capacity;
  uint32_t event_capacity;
  uint64_t pair_expiry_ns;
  uint64_t silence_threshold_ns[PTP_ENGINE_STREAMS];
  uint64_t cadence_min_ns[PTP_ENGINE_STREAMS];
  uint64_t cadence_max_ns[PTP_ENGINE_STREAMS];
  uint32_t pairing_rule;
  uint32_t clear_count;
  uint64_t raise_delay_ns;
  uint32_t interface_index;
  char interface_name[16];
  uint32_t reserved[3];
};

/* One datagram as the owner hands it over. */
struct ptp_ingress {
  uint32_t size; /* sizeof(struct ptp_ingress) */
  uint32_t presence;
  const uint8_t* bytes;
  uint64_t captured_length;
  uint64_t original_length;
  uint32_t link_kind; /* 1: UDP payload */
  uint32_t direction; /* 1: received */
  uint64_t observation_ns;
  uint64_t context_id;
  uint64_t session_id;
  uint32_t family;           /* 0, 4 or 6 */
  uint32_t destination_kind; /* 1 unicast, 2 multicast */
  uint8_t source_address[16];
  uint8_t destination_address[16];
  uint16_t source_port;
  uint16_t destination_port;
  int64_t capture_seconds;
  uint32_t capture_nanoseconds;
  uint32_t capture_timescale;
  uint32_t capture_source;
  uint32_t reserved;
};

/* The facts of one parsed message. */
struct ptp_message_facts {
  uint32_t size; /* sizeof(struct ptp_message_facts) */
  int32_t parse_status;
  int32_t peer_slot; /* -1: none */
  uint8_t header_read;
  uint8_t message_type;
  uint8_t version;
  uint8_t minor_version;
  uint8_t transport_specific;
  uint8_t domain;
  uint16_t message_length;
  uint16_t flags;
  uint16_t sequence_id;
  int8_t log_message_interval;
  uint8_t control_field;
  uint8_t port_identity[10];
  int64_t correction;
  uint64_t observation_ns;
  uint64_t origin_seconds;
  uint32_t origin_nanoseconds;
  int16_t current_utc_offset;
  uint8_t gm_priority1;
  uint8_t gm_clock_class;
  uint8_t gm_clock_accuracy;
  uint8_t gm_priority2;
  uint16_t gm_offset_scaled_log_variance;
  uint8_t gm_identity[8];
  uint16_t steps_removed;
  uint8_t time_source;
  uint8_t sequence_status;
  uint8_t pairing_status;
  uint8_t tlv_count;
  uint16_t tlv_type[PTP_ENGINE_MAX_TLVS];
  uint16_t tlv_length[PTP_ENGINE_MAX_TLVS];
};

/* One finding of a rule over a window. */
struct ptp_finding {
  uint32_t rule;
  uint32_t basis;
  uint32_t profile;
  uint32_t status;
  uint32_t reason;
  uint32_t evidence_flags;
  uint32_t value_kind;
  uint32_t alarm_active;
  uint64_t observed;
  uint64_t expected_min;
  uint64_t expected_max;
  uint64_t window_start_ns;
  uint64_t window_end_ns;
};

/* Two messages belong to one peer when every member is equal. */
struct ptp_peer_key {
  uint8_t domain;
  uint8_t transport_specific;
  uint8_t direction;
  uint8_t destination_known;
  uint8_t family;
  uint8_t destination_kind;
  uint8_t port_identity[10]; /* clockIdentity and portNumber as on the wire */
  uint8_t destination[16];   /* IPv4 in the first four bytes */
};

/* One message stream of a peer. */
struct ptp_stream {
  uint64_t packets;
  uint64_t unique_packets;
  uint64_t duplicates;
  uint64_t late_packets;
  uint64_t ambiguous_sequences;
  uint64_t observed_sequence_gaps;
  uint64_t late_gap_fills;
  uint64_t clock_chain_breaks;
  uint64_t interarrival_count;
  uint64_t interarrival_min_ns;
  uint64_t interarrival_max_ns;
  uint64_t interarrival_sum_ns;
  uint64_t pending_interarrival_count;
  uint64_t first_observation_ns;
  uint64_t last_observation_ns;
  uint64_t seen;    /* bit n: n numbers behind the newest was seen */
  uint64_t missing; /* bit n: n numbers behind the newest was skipped */
  uint64_t interval_unique;
  uint16_t last_sequence;
  uint8_t has_last;
  uint8_t observed;
  uint8_t interval_damage;
  uint8_t interval_break;
  uint8_t reserved[2];
};

/* The tick's coverage interval. */
struct ptp_tick {
  uint32_t size; /* sizeof(struct ptp_tick) */
  uint32_t activity;
  uint64_t interval_start_ns;
  uint64_t interval_end_ns;
  uint64_t context_id;
  uint64_t session_id;
  uint8_t selected_filter_complete;
  uint8_t drop_count_known;
  uint8_t reserved_flags[6];
  uint64_t capture_drops;
  uint64_t capture_truncations;
  uint64_t adapter_queue_losses;
  uint64_t reserved[2];
};

/* What a snapshot copies out, global (slot -1) or of one peer slot. */
struct ptp_snapshot {
  uint32_t size; /* sizeof(struct ptp_snapshot) */
  /* adapter part */
  uint32_t interface_index;
  uint32_t vlan; /* 65535: none */
  char interface_name[16];
  uint64_t context_id;
  uint64_t session_id;
  uint64_t observation_clock_id;
  uint64_t observation_generation;
  uint64_t observation_ns;
  uint64_t sequence;
  struct ptp_tick tick;
  uint8_t closed;
  /* engine part */
  uint8_t counters_saturated;
  uint8_t coverage_complete;
  uint8_t reserved_flags;
  uint32_t peer_count;
  int32_t slot;
  uint64_t last_observation_ns;
  uint64_t parse_counts[8];
  uint64_t message_counts[16];
  uint64_t peer_capacity_rejections;
  uint64_t pair_capacity_rejections;
  uint64_t pair_uncertainty_overflows;
  uint64_t pair_uncertainty_records;
  uint64_t event_drops;
  uint64_t capture_drops;
  uint64_t capture_truncations;
  uint64_t adapter_queue_losses;
  uint64_t unknown_coverage_intervals;
  uint64_t pending_pairs;
  struct ptp_finding wire_mapping;
  /* peer part (slot >= 0 only) */
  struct ptp_peer_key key;
  struct ptp_stream streams[PTP_ENGINE_STREAMS];
  struct ptp_finding silence[PTP_ENGINE_STREAMS];
  struct ptp_finding cadence[PTP_ENGINE_STREAMS];
  uint64_t one_step_syncs;
  uint64_t matched_pairs;
  uint64_t unknown_pairs;
  uint64_t expired_pairs;
  uint64_t conflicting_pairs;
  uint64_t grandmaster_changes;
  uint8_t has_grandmaster;
  uint8_t grandmaster_identity[8];
  uint8_t has_last_message[PTP_ENGINE_STREAMS];
  struct ptp_finding pairing;
  struct ptp_message_facts last_message[PTP_ENGINE_STREAMS];
};

/* The values both sides of the engine compare before a session: sizes and member offsets of
 * the records above. The server builds the same list with its own compiler. */
#define PTP_ENGINE_LAYOUT_LIST(X)                             \
  X(sizeof(struct ptp_engine_config))                         \
  X(offsetof(struct ptp_engine_config, context_id))           \
  X(offsetof(struct ptp_engine_config, pair_expiry_ns))       \
  X(offsetof(struct ptp_engine_config, silence_threshold_ns)) \
  X(offsetof(struct ptp_engine_config, pairing_rule))         \
  X(offsetof(struct ptp_engine_config, raise_delay_ns))       \
  X(offsetof(struct ptp_engine_config, interface_index))      \
  X(offsetof(struct ptp_engine_config, interface_name))       \
  X(offsetof(struct ptp_engine_config, reserved))             \
  X(sizeof(struct ptp_ingress))                               \
  X(offsetof(struct ptp_ingress, bytes))                      \
  X(offsetof(struct ptp_ingress, observation_ns))             \
  X(offsetof(struct ptp_ingress, source_address))             \
  X(offsetof(struct ptp_ingress, source_port))                \
  X(offsetof(struct ptp_ingress, capture_seconds))            \
  X(sizeof(struct ptp_message_facts))                         \
  X(offsetof(struct ptp_message_facts, header_read))          \
  X(offsetof(struct ptp_message_facts, port_identity))        \
  X(offsetof(struct ptp_message_facts, correction))           \
  X(offsetof(struct ptp_message_facts, origin_seconds))       \
  X(offsetof(struct ptp_message_facts, gm_identity))          \
  X(offsetof(struct ptp_message_facts, sequence_status))      \
  X(offsetof(struct ptp_message_facts, tlv_type))             \
  X(offsetof(struct ptp_message_facts, tlv_length))           \
  X(sizeof(struct ptp_finding))                               \
  X(offsetof(struct ptp_finding, observed))                   \
  X(offsetof(struct ptp_finding, window_end_ns))              \
  X(sizeof(struct ptp_peer_key))                              \
  X(offsetof(struct ptp_peer_key, port_identity))             \
  X(offsetof(struct ptp_peer_key, destination))               \
  X(sizeof(struct ptp_stream))                                \
  X(offsetof(struct ptp_stream, interarrival_count))          \
  X(offsetof(struct ptp_stream, seen))                        \
  X(offsetof(struct ptp_stream, last_sequence))               \
  X(sizeof(struct ptp_tick))                                  \
  X(offsetof(struct ptp_tick, interval_start_ns))             \
  X(offsetof(struct ptp_tick, selected_filter_complete))      \
  X(offsetof(struct ptp_tick, capture_drops))                 \
  X(offsetof(struct ptp_tick, reserved))                      \
  X(sizeof(struct ptp_snapshot))                              \
  X(offsetof(struct ptp_snapshot, interface_name))            \
  X(offsetof(struct ptp_snapshot, sequence))                  \
  X(offsetof(struct ptp_snapshot, tick))                      \
  X(offsetof(struct ptp_snapshot, closed))                    \
  X(offsetof(struct ptp_snapshot, peer_count))                \
  X(offsetof(struct ptp_snapshot, parse_counts))              \
  X(offsetof(struct ptp_snapshot, message_counts))            \
  X(offsetof(struct ptp_snapshot, pending_pairs))             \
  X(offsetof(struct ptp_snapshot, wire_mapping))              \
  X(offsetof(struct ptp_snapshot, key))                       \
  X(offsetof(struct ptp_snapshot, streams))                   \
  X(offsetof(struct ptp_snapshot, silence))                   \
  X(offsetof(struct ptp_snapshot, cadence))                   \
  X(offsetof(struct ptp_snapshot, one_step_syncs))            \
  X(offsetof(struct ptp_snapshot, grandmaster_changes))       \
  X(offsetof(struct ptp_snapshot, has_grandmaster))           \
  X(offsetof(struct ptp_snapshot, grandmaster_identity))      \
  X(offsetof(struct ptp_snapshot, has_last_message))          \
  X(offsetof(struct ptp_snapshot, pairing))                   \
  X(offsetof(struct ptp_snapshot, last_message))

/* The configuration this system's owner uses for a session, with the given identifiers,
 * profile, interface index and name (cut to 15 bytes). */
void ptp_engine_default_config(struct ptp_engine_config* config, uint64_t context_id,
                               uint64_t session_id, uint32_t profile, uint32_t interface_index,
                               const char* interface_name);

/* A new instance, or NULL when the configuration breaks a rule, now is 0 or the state would
 * exceed 1 MiB. The first tick, over [now, now], runs here. The caller owns the instance. */
struct ptp_engine* ptp_engine_create(const struct ptp_engine_config* config, uint64_t now_ns);

/* Clears the state block and frees the instance; NULL or a block without its tag is only
 * freed. */
void ptp_engine_destroy(struct ptp_engine* engine);

/* The layout value at index 0 to 191 (0 beyond the list), -1 at 192 and above. */
int64_t ptp_engine_layout(uint32_t index);

/* One datagram received on the PTP groups: addresses in network byte order, ports in host
 * order. -1 for a missing argument, a length of 65536 or more, a port of 0 or a destination
 * other than 224.0.1.129 and 224.0.0.107; -4 when now lies before the last observation. A
 * datagram that is not accepted is counted and still returns 0. `facts` may be NULL. */
int32_t ptp_engine_ingest(struct ptp_engine* engine, const uint8_t* bytes, size_t length,
                          uint32_t source_address, uint32_t destination_address,
                          uint16_t source_port, uint16_t destination_port, uint64_t now_ns,
                          struct ptp_message_facts* facts);

/* The same over a whole ingress record, with its checks; `facts` is required. */
int32_t ptp_engine_ingest_record(struct ptp_engine* engine, const struct ptp_ingress* ingress,
                                 struct ptp_message_facts* facts);

/* Closes the coverage interval at now: the stored interval end becomes the start. */
int32_t ptp_engine_tick(struct ptp_engine* engine, uint64_t now_ns);

/* Runs the tick over an interval the caller built; stored only on success. */
int32_t ptp_engine_tick_record(struct ptp_engine* engine, const struct ptp_tick* tick);

/* Copies the counters of the whole session (slot -1) or of one peer slot into `out`. -5 when
 * the slot is not below the peer count; each success advances the snapshot sequence. */
int32_t ptp_engine_snapshot(struct ptp_engine* engine, int32_t slot, struct ptp_snapshot* out);

/* Bytes of the state block (for tests and the benchmark). */
size_t ptp_engine_state_bytes(void);

#ifdef __cplusplus
}
#endif

#endif
