// Builders of the timing, recorder and incident records as the server writes them: a packet
// observer with one peer as the four-socket observer reports it, a locked daemon view, recorder
// observations and PCM details, and evidence results. Node tables and the browser runs share them.

const ZERO_FINDING = (rule, end = '0') => ({rule, basis: 1, profile: 0, status: 4, reason: 5,
  evidence_flags: 0, value_kind: 0, alarm_active: false, observed: '0', expected_min: '0',
  expected_max: '0', window_start_ns: '0', window_end_ns: end});

export const PORT_IDENTITY = '001122fffe3344550001';
export const GRANDMASTER = '001122fffe334455';

function fact(index, observationNs) {
  return {observation_ns: observationNs, capture: null, message_type: [0, 8, 11][index],
    version: 2, minor_version: 0, domain: 0, transport_specific: 0, message_length:
      index === 2 ? 64 : 44, flags: 0, sequence_id: 7, log_message_interval: 0, control_field: 0,
    source_port_identity: PORT_IDENTITY, correction_scaled_ns: '0', origin_seconds: '1700000000',
    origin_nanoseconds: 5, announce: index !== 2 ? null : {current_utc_offset: 37,
      grandmaster_priority1: 128, grandmaster_clock_class: 6, grandmaster_clock_accuracy: 33,
      grandmaster_priority2: 128, grandmaster_offset_scaled_log_variance: 0x4e5d,
      grandmaster_identity: GRANDMASTER, steps_removed: 0, time_source: 0x20},
    sequence_status: 0, pairing_status: 0, tlvs: []};
}

export function stream(index, packets, observationNs) {
  return {packets: String(packets), unique_packets: String(packets), duplicates: '0',
    late_packets: '0', ambiguous_sequences: '0', observed_sequence_gaps: '0', late_gap_fills: '0',
    interarrival_count: '0', interarrival_min_ns: '0', interarrival_max_ns: '0',
    interarrival_sum_ns: '0', interarrival_mean_ns: '0', pending_interarrival_count: '0',
    clock_chain_breaks: String(packets), first_observation_ns: packets === 0 ? '0' : '1000',
    last_observation_ns: packets === 0 ? '0' : observationNs, observed: packets > 0,
    mean_available: false, last_unique_capture: null, silence: ZERO_FINDING(2),
    cadence: ZERO_FINDING(4), last_accepted_packet: packets === 0 ? null :
      fact(index, observationNs)};
}

export function peer(packets = 12) {
  return {domain: 0, transport_specific: 0, source_port_identity: PORT_IDENTITY, direction: 1,
    family: 4, destination_kind: 2, destination_address: 'e0000181',
    streams: [0, 1, 2].map((i) => stream(i, packets, '5000')), one_step_syncs: '0',
    matched_pairs: '0', unknown_pairs: '0', expired_pairs: '0', conflicting_pairs: '0',
    grandmaster_changes: '0', grandmaster_identity: packets > 0 ? GRANDMASTER : null,
    pairing: ZERO_FINDING(3)};
}

export function packetSnapshot(slot = null, overrides = {}) {
  return {schema: 'tolvane.ptp_packets.v2', context_id: '1', session_id: '7',
    observation_clock_id: '1', observation_generation: '1', observation_ns: '5000',
    sequence: '3', delivery_drops: '0', adapter_counters_saturated: false,
    scope: {transport: 'darwin_ipv4_multicast_udp', network_namespace_id: '0',
      interface_generation: '0', ifindex: 2, interface_name: 'veth-ptp', vlan_id: null},
    normalizer: {out_of_scope: '0', non_ptp: '0', malformed: '0', truncated: '0',
      incomplete_unknown: '0', unsupported: '0', open_interval_damage: '0'},
    coverage: {closed: true, interval_start_ns: '1000', interval_end_ns: '5000', activity: 0,
      selected_filter_complete: false, drop_count_known: false, capture_drops: '0',
      capture_truncations: '0', adapter_queue_losses: '0', normalization_damage: '0',
      complete: false},
    peer_slot: slot, peer_count: 1, sdk_counters_saturated: false,
    parse_counts: Array(8).fill('0'), message_counts: Array(16).fill('0'),
    peer_capacity_rejections: '0', pair_capacity_rejections: '0',
    pair_uncertainty_overflows: '0', pair_uncertainty_records: '0', event_drops: '0',
    capture_drops: '0', capture_truncations: '0', adapter_queue_losses: '0',
    unknown_coverage_intervals: '0', pending_pairs: '0',
    wire_mapping: {...ZERO_FINDING(1, '5000'), basis: 2, status: 3, reason: 1},
    peer: slot === null ? null : peer(), ...overrides};
}

export function packetObserver(overrides = {}) {
  return {required: true, active_alarms: [], acknowledged_alarms: [], evidence_valid: true,
    status: 'observing', reason: 'Observing PTP on veth-ptp', age_ms: 120, current: true,
    received: '42', rejected: '0', sequence_gaps: '0', global: packetSnapshot(),
    peers: [packetSnapshot(0)], ...overrides};
}

export const PTP_RULE_SOURCE = 'https://linuxptp.nwtime.org/documentation/ptp4l/';

export function lockedPtp(overrides = {}) {
  return {status: 'locked', reason: 'Sampled SLAVE state with a bounded offset',
    age_ms: 300, measurement_age_ms: 250, last_success_unix_ms: 1765900000000, domain: 0,
    grandmaster_identity: '001122.fffe.334455', gm_present: true,
    local_clock_identity: 'aabbcc.fffe.ddeeff', ingress_time_ns: '1765900000000000000',
    ports: [{identity: 'aabbcc.fffe.ddeeff-1', state: 'SLAVE', timestamping: 'software',
      interface: 'veth-ptp', log_announce_interval: 1, announce_receipt_timeout: 3,
      log_sync_interval: 0, log_min_delay_req_interval: 0, log_min_pdelay_req_interval: 0,
      delay_mechanism: 1, version_number: 2}],
    offset_ns: -42, mean_path_delay_ns: 1800,
    clock_quality: {clock_class: 248, clock_accuracy: '0xfe', offset_scaled_log_variance: 65535},
    time_properties: {current_utc_offset: 37, current_utc_offset_valid: true, ptp_timescale: true,
      time_traceable: false, frequency_traceable: false, leap61: false, leap59: false,
      time_source: 0xa0},
    field_issues: [], active_alarm: null, threshold_ns: 1000, consecutive_good: 5,
    required_good: 5, endpoint: '/var/run/ptp4l',
    profile_diagnostics: {expected_profile: 'aes67_media', selection_basis: 'operator configuration',
      observation_origin: 'linuxptp_management', observed_profile: 'not_identified',
      status: 'partial', evidence: 'current', configured_domain: 0,
      configured_transport_specific: 0, scope: 'Partial local management-dataset comparison only.',
      rules: [{id: 'domain_number', port: null, category: 'range', status: 'consistent',
        evidence: 'current', observed: 0, minimum: 0, maximum: 127, default_value: 0, units: '',
        reason: 'Within the configured range', source: PTP_RULE_SOURCE, clause: 'domainNumber'}]},
    ...overrides};
}

// ---------------------------------------------------------------------------------------------
// Recorder observations

export const VIEW_REF = 'ab'.repeat(32);

export function recorderReport(overrides = {}) {
  const leg = (name) => ({leg: name, availability: 'captured', state: 'receiving',
    packet_age_ms: 4, packets: '1000', accepted: '1000', duplicates: '0', invalid: '0', late: '0'});
  return {legs: [leg('a'), leg('b')],
    pcm: {availability: 'captured', current_at_sample: true, age_ms: 20,
      analytics_status: 'current'},
    recording: {availability: 'captured', state: 'recent_append', current_write_evidence: true,
      matches_current_pcm: true, additional_outputs_omitted: false, receipt_age_ms: 200,
      append: {frames: '480', bytes: '2880'}, commit: null},
    clock: {pmc: {status: 'locked', age_ms: 300, measurement_age_ms: 250}, pmc_alarm: null,
      domain: 0, packet_observer: {status: 'observing', required: true, current_at_sample: true,
        evidence_valid_at_sample: true, age_ms: 120, active_alarms: [],
        closed_coverage_complete: null, cumulative_qualified_samples: '36',
        rolling_cadence_available: false}},
    packet_checks_per_leg: true, pcm_checks_post_merge: true,
    current_clock_health_not_assessed: true, ...overrides};
}

export function peerReport(overrides = {}) {
  return {state: 'not_bound', current_report: false, historical: false,
    known_age_lower_bound_ms: null, network_transit_age_unknown: true, recorder: null,
    ...overrides};
}

export function recorderObservations(rows = [{view_ref: VIEW_REF, this_recorder: recorderReport(),
  paired_recorder: peerReport()}]) {
  return {schema_version: 1, rows, truncated: false, physical_network_independence_inferred: false,
    recording_replication: false, sample_alignment_assessed: false};
}

const numeric = (value) => (value === null ? {availability: 'unavailable_or_below_floor',
  value: null} : {availability: 'measured', value});
const condition = (raise, clear) => ({enabled: true, observation_valid: true, state: 'inactive',
  raise_dbfs: raise, clear_dbfs: clear, raise_ns: '2000000000', clear_ns: '1000000000'});

export function pcmDetail(overrides = {}) {
  return {status: 'captured', current_report: true, historical: false,
    network_transit_age_unknown: false, known_age_lower_bound_ms: 10, sample_rate: 48000,
    channels: 2, format: 'L24', windows_sample_aligned: false,
    native_meter: {age_ms: 40, current: true, duration_ns: '100000000',
      samples_per_channel: '4800',
      coverage: {channels_total: 2, channels_included: 2, truncated: false},
      channels: [1, 2].map((channel) => ({channel, interval_rms: numeric(-20.5),
        interval_sample_peak: numeric(-14), silence: condition(-60, -55),
        near_full_scale: condition(-1, -2)}))},
    analysis: {age_ms: 40, current: true, continuous_frames: '48000', standard: 'ebu_r128_live',
      layout: 'stereo_left_right', interval_frames: '4800', momentary: numeric(-23.1),
      short_term: {availability: 'warming_up', value: null}, integrated: numeric(-23.4),
      loudness_range: {availability: 'warming_up', value: null},
      missing_samples: {availability: 'unsupported', value: null},
      clipped_samples: {availability: 'unsupported', value: null},
      coverage: {channels_total: 2, channels_included: 2, truncated: false},
      channels: [1, 2].map((channel) => ({channel, interval_rms: numeric(-20.5),
        interval_true_peak: numeric(-13.8), integration_sample_peak: numeric(-12),
        integration_true_peak: numeric(-11.9)}))},
    ...overrides};
}

export function pcmDetails(rows = [{source_view_ref: VIEW_REF, this_recorder: pcmDetail(),
  paired_recorder: null}]) {
  return {schema_version: 1, rows, truncated: false};
}

// ---------------------------------------------------------------------------------------------
// Incidents and evidence

export const BOUNDARY =
  'whole_segments_associated_by_observer_span_not_sample_accurate_event_alignment';
export const SEGMENTS = [`${'1'.repeat(32)}-${'a'.repeat(16)}`,
  `${'2'.repeat(32)}-${'b'.repeat(16)}`];

export function incident(overrides = {}) {
  return {incident_id: 'inc-1', cause: 'source_loss', dependency_scope: 'source:studio',
    fault_count: 2, active_faults: 1, recovered_faults: 1, retired_faults: 0, closed: false,
    onset_host_unix_ms: '1765900000000', recovered_host_unix_ms: null,
    administrative_scope: null, ...overrides};
}

export function fault(alarm, overrides = {}) {
  return {source_id: 'studio', alarm_id: alarm, kind: 'silence', active: true,
    administratively_retired: false, event_ids: ['e1', 'e2'], pruned_event_ids: 0, ...overrides};
}

export function evidenceRecord(overrides = {}) {
  return {version: 1, source_utc_alignment: 'unknown',
    cross_boot_expiry: 'unknown_keep_until_explicit_release',
    integrity: 'verified_only_when_audio_is_read', boundary_semantics: BOUNDARY,
    protection_clock: {boot_id: '2f1c4e0a-1b2c-4d3e-8f90-0a1b2c3d4e5f',
      monotonic_namespace: 'time:[4026531834]'},
    anchor: {version: 1, engine_run: 'c'.repeat(32), pcm_epoch: '3', monotonic_ns: '900000',
      clock: null, programme: null},
    evidence_id: 'e'.repeat(32), incident_id: 'inc-1', alarm_id: 'silence-ch1',
    source_id: 'studio', segment_ids: SEGMENTS, protected_pcm_bytes: '1920000',
    protection_expires_monotonic_ns: '3600000900000', state: 'protected', pre_seconds: 5,
    post_seconds: 5,
    selection: {state: 'associated_whole_segments', requested_start_monotonic_ns: '100',
      requested_end_monotonic_ns: '200', source_utc_alignment: 'unknown',
      boundary_semantics: BOUNDARY, segment_ids: SEGMENTS, unavailable_candidates: [],
      protection_failures: []},
    ...overrides};
}

export function protectedResult(record = evidenceRecord()) {
  return {state: 'protected', source_utc_alignment: 'unknown', evidence: record,
    segments: record.segment_ids.map((segment_id) => ({segment_id,
      state: 'protected_metadata_checked_audio_checksum_not_read'}))};
}
