// Strict reader of the passive PTP packet observer ("clock"."packet_observer" of the state): the
// observer's view and its global and per-peer snapshot documents. Every record has exactly its
// members; a snapshot that breaks one rule refuses the whole view, and the reader hands back a
// detached copy, so a view never shows a partly checked or later-mutated record.

const MESSAGE = 'Invalid PTP packet observation';
const SNAPSHOT_LIMIT = 16384;
const U64_MAX = 18446744073709551615n;
const I64_MIN = -9223372036854775808n;
const I64_MAX = 9223372036854775807n;
export const DARWIN_TRANSPORT = 'darwin_ipv4_multicast_udp';
export const ETHERNET_TRANSPORT = 'ethernet_ipv4_udp';
export const PACKET_ALARMS = Object.freeze(['ptp_capture_failure', 'ptp_no_observation']);
const OBSERVER_STATUSES = ['disabled', 'starting', 'observing', 'unavailable', 'stale'];
const PTP_GROUPS = ['e0000181', 'e000006b'];
const STREAM_TYPES = [0, 8, 11];

const PACKET_ALARM_LABELS = Object.freeze({
  ptp_capture_failure: 'Required PTP capture unavailable',
  ptp_no_observation: 'Required PTP packet evidence missing',
});

export function packetAlarmLabel(kind) {
  return PACKET_ALARM_LABELS[kind] ?? kind;
}

function refuse() {
  throw new Error(MESSAGE);
}

function check(condition) {
  if (!condition) refuse();
}

// A record with exactly these members (optional ones may be missing).
function exact(value, required, optional = []) {
  check(value !== null && typeof value === 'object' && !Array.isArray(value));
  const keys = Object.keys(value);
  for (const key of required) check(Object.hasOwn(value, key));
  for (const key of keys) check(required.includes(key) || optional.includes(key));
  return value;
}

function u64(value) {
  check(typeof value === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(value) &&
      BigInt(value) <= U64_MAX);
  return BigInt(value);
}

function i64(value) {
  check(typeof value === 'string' && /^(0|-?[1-9][0-9]{0,18})$/.test(value));
  const n = BigInt(value);
  check(n >= I64_MIN && n <= I64_MAX);
  return n;
}

function int(value, min, max) {
  check(Number.isSafeInteger(value) && value >= min && value <= max);
  return value;
}

function flag(value) {
  check(typeof value === 'boolean');
  return value;
}

function hex(value, digits) {
  check(typeof value === 'string' && new RegExp(`^[0-9a-f]{${digits}}$`).test(value));
  return value;
}

function utf8Length(textValue) {
  return new TextEncoder().encode(textValue).length;
}

function checkScope(value) {
  exact(value, ['transport', 'network_namespace_id', 'interface_generation', 'ifindex',
    'interface_name', 'vlan_id']);
  check(value.transport === DARWIN_TRANSPORT || value.transport === ETHERNET_TRANSPORT);
  const namespace = u64(value.network_namespace_id);
  const generation = u64(value.interface_generation);
  int(value.ifindex, 1, 4294967295);
  check(typeof value.interface_name === 'string' &&
      /^[A-Za-z0-9_.:-]{1,15}$/.test(value.interface_name));
  if (value.vlan_id !== null) int(value.vlan_id, 0, 4094);
  if (value.transport === DARWIN_TRANSPORT) {
    check(namespace === 0n && generation === 0n && value.vlan_id === null);
  } else {
    check(namespace !== 0n && generation !== 0n);
  }
}

function checkCoverage(value, observationNs, darwin) {
  exact(value, ['closed', 'interval_start_ns', 'interval_end_ns', 'activity',
    'selected_filter_complete', 'drop_count_known', 'capture_drops', 'capture_truncations',
    'adapter_queue_losses', 'normalization_damage', 'complete']);
  const closed = flag(value.closed);
  const filter = flag(value.selected_filter_complete);
  const dropsKnown = flag(value.drop_count_known);
  const complete = flag(value.complete);
  const start = u64(value.interval_start_ns);
  const end = u64(value.interval_end_ns);
  check(start <= end && end <= observationNs);
  const activity = int(value.activity, 0, 2);
  const counts = ['capture_drops', 'capture_truncations', 'adapter_queue_losses',
    'normalization_damage'].map((key) => u64(value[key]));
  const damage = counts[3];
  if (darwin) check(!complete && !filter && !dropsKnown);
  if (!closed) check(start === end && !complete);
  if (complete) {
    check(closed && activity === 1 && filter && dropsKnown && counts.every((n) => n === 0n));
  }
  if (damage !== 0n) check(!filter);
}

const FINDING_KEYS = ['rule', 'basis', 'profile', 'status', 'reason', 'evidence_flags',
  'value_kind', 'alarm_active', 'observed', 'expected_min', 'expected_max', 'window_start_ns',
  'window_end_ns'];

function checkFinding(value, rule, profile, observationNs) {
  exact(value, FINDING_KEYS);
  check(int(value.rule, 0, 4294967295) === rule);
  int(value.basis, 1, 3);
  check(int(value.profile, 0, 1) === (profile ?? value.profile));
  int(value.status, 0, 5);
  int(value.reason, 0, 9);
  int(value.evidence_flags, 0, 3);
  int(value.value_kind, 0, 2);
  flag(value.alarm_active);
  u64(value.observed);
  u64(value.expected_min);
  u64(value.expected_max);
  const start = u64(value.window_start_ns);
  const end = u64(value.window_end_ns);
  check(start <= end && end <= observationNs);
  return value;
}

function checkCapture(value) {
  exact(value, ['seconds', 'nanoseconds', 'timescale', 'clock_base_id', 'generation', 'source',
    'resolution_ns', 'uncertainty_ns']);
  i64(value.seconds);
  int(value.nanoseconds, 0, 999999999);
  int(value.timescale, 0, 3);
  u64(value.clock_base_id);
  u64(value.generation);
  int(value.source, 1, 3);
  int(value.resolution_ns, 0, 4294967295);
  if (value.uncertainty_ns !== null) u64(value.uncertainty_ns);
}

const ANNOUNCE_KEYS = ['current_utc_offset', 'grandmaster_priority1', 'grandmaster_clock_class',
  'grandmaster_clock_accuracy', 'grandmaster_priority2', 'grandmaster_offset_scaled_log_variance',
  'grandmaster_identity', 'steps_removed', 'time_source'];

function checkAnnounce(value) {
  exact(value, ANNOUNCE_KEYS);
  int(value.current_utc_offset, -32768, 32767);
  for (const key of ['grandmaster_priority1', 'grandmaster_clock_class',
    'grandmaster_clock_accuracy', 'grandmaster_priority2', 'time_source']) {
    int(value[key], 0, 255);
  }
  int(value.grandmaster_offset_scaled_log_variance, 0, 65535);
  hex(value.grandmaster_identity, 16);
  int(value.steps_removed, 0, 65535);
}

const FACT_KEYS = ['observation_ns', 'capture', 'message_type', 'version', 'minor_version',
  'domain', 'transport_specific', 'message_length', 'flags', 'sequence_id',
  'log_message_interval', 'control_field', 'source_port_identity', 'correction_scaled_ns',
  'origin_seconds', 'origin_nanoseconds', 'announce', 'sequence_status', 'pairing_status', 'tlvs'];

function checkFact(value, index, peer, observationNs, darwin) {
  exact(value, FACT_KEYS);
  check(u64(value.observation_ns) <= observationNs);
  if (value.capture !== null) {
    check(!darwin);
    checkCapture(value.capture);
  }
  check(value.message_type === STREAM_TYPES[index]);
  check(value.version === 2 && value.minor_version === 0);
  check(value.domain === peer.domain && value.transport_specific === peer.transport_specific &&
      value.source_port_identity === peer.source_port_identity);
  int(value.message_length, index === 2 ? 64 : 44, 65535);
  int(value.flags, 0, 65535);
  int(value.sequence_id, 0, 65535);
  int(value.log_message_interval, -128, 127);
  int(value.control_field, 0, 255);
  i64(value.correction_scaled_ns);
  check(u64(value.origin_seconds) < 2n ** 48n);
  int(value.origin_nanoseconds, 0, 999999999);
  if (index === 2) checkAnnounce(value.announce);
  else check(value.announce === null);
  int(value.sequence_status, 0, 4);
  int(value.pairing_status, 0, 6);
  check(Array.isArray(value.tlvs) && value.tlvs.length <= 16);
  for (const tlv of value.tlvs) {
    check(Array.isArray(tlv) && tlv.length === 2);
    int(tlv[0], 0, 65535);
    check(int(tlv[1], 0, 65535) % 2 === 0);
  }
}

const STREAM_KEYS = ['packets', 'unique_packets', 'duplicates', 'late_packets',
  'ambiguous_sequences', 'observed_sequence_gaps', 'late_gap_fills', 'interarrival_count',
  'interarrival_min_ns', 'interarrival_max_ns', 'interarrival_sum_ns', 'interarrival_mean_ns',
  'pending_interarrival_count', 'clock_chain_breaks', 'first_observation_ns',
  'last_observation_ns', 'observed', 'mean_available', 'last_unique_capture', 'silence',
  'cadence', 'last_accepted_packet'];

function checkStream(value, index, peer, observationNs, darwin, profile) {
  exact(value, STREAM_KEYS);
  const n = {};
  for (const key of STREAM_KEYS.slice(0, 16)) n[key] = u64(value[key]);
  for (const key of ['unique_packets', 'duplicates', 'late_packets', 'ambiguous_sequences']) {
    check(n[key] <= n.packets);
  }
  check(flag(value.observed) === (n.unique_packets !== 0n));
  const meanAvailable = flag(value.mean_available);
  check(n.first_observation_ns <= n.last_observation_ns &&
      n.last_observation_ns <= observationNs);
  if (n.interarrival_count !== 0n) check(n.interarrival_min_ns <= n.interarrival_max_ns);
  if (meanAvailable) {
    check(n.interarrival_count !== 0n &&
        n.interarrival_mean_ns === n.interarrival_sum_ns / n.interarrival_count);
  }
  if (value.last_unique_capture !== null) checkCapture(value.last_unique_capture);
  if (darwin) {
    check(value.last_unique_capture === null && !meanAvailable);
    for (const key of ['interarrival_count', 'pending_interarrival_count', 'interarrival_min_ns',
      'interarrival_max_ns', 'interarrival_sum_ns', 'interarrival_mean_ns']) {
      check(n[key] === 0n);
    }
  }
  checkFinding(value.silence, 2, profile, observationNs);
  checkFinding(value.cadence, 4, profile, observationNs);
  check((value.last_accepted_packet !== null) === (n.packets !== 0n));
  if (value.last_accepted_packet !== null) {
    checkFact(value.last_accepted_packet, index, peer, observationNs, darwin);
  }
}

const PEER_KEYS = ['domain', 'transport_specific', 'source_port_identity', 'direction', 'family',
  'destination_kind', 'destination_address', 'streams', 'one_step_syncs', 'matched_pairs',
  'unknown_pairs', 'expired_pairs', 'conflicting_pairs', 'grandmaster_changes',
  'grandmaster_identity', 'pairing'];

function checkPeer(value, observationNs, darwin, profile) {
  exact(value, PEER_KEYS);
  int(value.domain, 0, 255);
  int(value.transport_specific, 0, 15);
  hex(value.source_port_identity, 20);
  check(value.direction === 1 && value.family === 4);
  int(value.destination_kind, 1, 2);
  hex(value.destination_address, 8);
  if (darwin) {
    check(value.destination_kind === 2 && PTP_GROUPS.includes(value.destination_address));
  }
  check(Array.isArray(value.streams) && value.streams.length === 3);
  value.streams.forEach((stream, index) =>
    checkStream(stream, index, value, observationNs, darwin, profile));
  for (const key of ['one_step_syncs', 'matched_pairs', 'unknown_pairs', 'expired_pairs',
    'conflicting_pairs', 'grandmaster_changes']) {
    u64(value[key]);
  }
  if (value.grandmaster_identity !== null) hex(value.grandmaster_identity, 16);
  check((value.grandmaster_identity !== null) === value.streams[2].observed);
  checkFinding(value.pairing, 3, profile, observationNs);
}

const SNAPSHOT_KEYS = ['schema', 'context_id', 'session_id', 'observation_clock_id',
  'observation_generation', 'observation_ns', 'sequence', 'delivery_drops',
  'adapter_counters_saturated', 'scope', 'normalizer', 'coverage', 'peer_slot', 'peer_count',
  'sdk_counters_saturated', 'parse_counts', 'message_counts', 'peer_capacity_rejections',
  'pair_capacity_rejections', 'pair_uncertainty_overflows', 'pair_uncertainty_records',
  'event_drops', 'capture_drops', 'capture_truncations', 'adapter_queue_losses',
  'unknown_coverage_intervals', 'pending_pairs', 'wire_mapping', 'peer'];
const NORMALIZER_KEYS = ['out_of_scope', 'non_ptp', 'malformed', 'truncated',
  'incomplete_unknown', 'unsupported', 'open_interval_damage'];

// One snapshot document (global or of one peer), checked and copied.
export function parsePacketSnapshot(value) {
  exact(value, SNAPSHOT_KEYS);
  let textForm;
  try {
    textForm = JSON.stringify(value);
  } catch {
    refuse();
  }
  check(utf8Length(textForm) < SNAPSHOT_LIMIT);
  checkScope(value.scope);
  const darwin = value.scope.transport === DARWIN_TRANSPORT;
  check(value.schema === (darwin ? 'tolvane.ptp_packets.v2' : 'tolvane.ptp_packets.v1'));
  for (const key of ['context_id', 'session_id', 'observation_clock_id',
    'observation_generation', 'sequence']) {
    check(u64(value[key]) !== 0n);
  }
  const observationNs = u64(value.observation_ns);
  u64(value.delivery_drops);
  flag(value.adapter_counters_saturated);
  flag(value.sdk_counters_saturated);
  exact(value.normalizer, NORMALIZER_KEYS);
  for (const key of NORMALIZER_KEYS) u64(value.normalizer[key]);
  checkCoverage(value.coverage, observationNs, darwin);
  const peerCount = int(value.peer_count, 0, 32);
  if (value.peer_slot !== null) check(int(value.peer_slot, 0, 31) < peerCount);
  check((value.peer !== null) === (value.peer_slot !== null));
  check(Array.isArray(value.parse_counts) && value.parse_counts.length === 8);
  value.parse_counts.forEach(u64);
  check(Array.isArray(value.message_counts) && value.message_counts.length === 16);
  value.message_counts.forEach(u64);
  for (const key of ['peer_capacity_rejections', 'pair_capacity_rejections',
    'pair_uncertainty_overflows', 'event_drops', 'capture_drops', 'capture_truncations',
    'adapter_queue_losses', 'unknown_coverage_intervals']) {
    u64(value[key]);
  }
  check(u64(value.pair_uncertainty_records) <= 128n);
  check(u64(value.pending_pairs) <= 128n);
  const wire = value.wire_mapping;
  checkFinding(wire, 1, null, observationNs);
  check(wire.status === 3 && wire.reason === 1 && wire.alarm_active === false);
  if (value.peer !== null) checkPeer(value.peer, observationNs, darwin, wire.profile);
  return JSON.parse(textForm);
}

function alarmList(value) {
  if (value === undefined) return [];
  check(Array.isArray(value) && value.length <= 2);
  for (const kind of value) check(PACKET_ALARMS.includes(kind));
  check(new Set(value).size === value.length);
  return [...value];
}

const VIEW_KEYS = ['status', 'reason', 'age_ms', 'current', 'received', 'rejected',
  'sequence_gaps', 'global', 'peers'];
const VIEW_OPTIONAL = ['required', 'evidence_valid', 'active_alarms', 'acknowledged_alarms'];

// The observer's view. Absent (an older server) reads as null: shown unavailable, never healthy.
export function parsePacketObserver(value) {
  if (value === undefined || value === null) return null;
  exact(value, VIEW_KEYS, VIEW_OPTIONAL);
  check(OBSERVER_STATUSES.includes(value.status));
  check(typeof value.reason === 'string' && value.reason.length <= 512);
  if (value.age_ms !== null) int(value.age_ms, 0, Number.MAX_SAFE_INTEGER);
  const current = flag(value.current);
  for (const key of ['received', 'rejected', 'sequence_gaps']) u64(value[key]);
  const required = value.required === undefined ? false : flag(value.required);
  const evidenceValid = value.evidence_valid === undefined ? false : flag(value.evidence_valid);
  const active = alarmList(value.active_alarms);
  const acknowledged = alarmList(value.acknowledged_alarms);
  for (const kind of acknowledged) check(active.includes(kind));
  check(!evidenceValid || current);
  check(current === (value.status === 'observing'));
  check(!current || value.age_ms !== null);
  check(Array.isArray(value.peers) && value.peers.length <= 32);
  if (value.status === 'disabled' || value.status === 'starting') {
    check(value.global === null && value.peers.length === 0);
  }
  const global = value.global === null ? null : parsePacketSnapshot(value.global);
  check(global === null || global.peer_slot === null);
  const peers = value.peers.map(parsePacketSnapshot);
  const slots = new Set();
  for (const peer of peers) {
    check(peer.peer_slot !== null && !slots.has(peer.peer_slot));
    slots.add(peer.peer_slot);
  }
  return {
    status: value.status,
    reason: value.reason,
    age_ms: value.age_ms,
    current,
    received: value.received,
    rejected: value.rejected,
    sequence_gaps: value.sequence_gaps,
    global,
    peers,
    required,
    evidence_valid: evidenceValid,
    active_alarms: active,
    acknowledged_alarms: acknowledged,
  };
}
