// Strict reader of the recorder observations of the state ("recorder_observations"): per source
// view reference, this recorder's and the paired recorder's reports of receive legs, merged PCM,
// writer receipts and clock evidence. Any member too many or too few, any contradiction, refuses
// the whole document; nothing of a report is shown as current that the report does not claim.

const MESSAGE = 'Invalid bounded recorder observations';
const DOCUMENT_LIMIT = 65536;
const U64_MAX = 18446744073709551615n;
export const AGE_MAX = 18446744073709;

export const PEER_STATES = Object.freeze(['current', 'not_bound', 'peer_unavailable',
  'unsupported_peer', 'session_changed', 'local_changed', 'remote_changed', 'stale',
  'source_omitted', 'capture_unavailable', 'configuration_pending', 'clock_regressed']);
const AVAILABILITY = ['captured', 'unavailable', 'unsupported'];
const LEG_STATES = ['unknown', 'receiving', 'lost'];
const ANALYTICS = ['unknown', 'current', 'disabled', 'not_selected', 'awaiting_valid_pcm',
  'stale_or_invalidated', 'missed_or_invalidated_analysis', 'pcm_unavailable'];
const RECORDING_STATES = ['unknown', 'configured_not_writing', 'recent_append', 'committed',
  'stopped', 'failed', 'stale'];
const PMC_STATUSES = ['unknown', 'disabled', 'unavailable', 'locking', 'locked', 'degraded',
  'stale'];
const OBSERVER_STATUSES = ['disabled', 'starting', 'observing', 'unavailable', 'stale'];

const PEER_REASONS = Object.freeze({
  current: 'Authenticated report captured; full transit freshness remains unknown',
  not_bound: 'Not paired · an administrator must explicitly bind the exact sources',
  session_changed: 'Peer session changed · administrator must review and explicitly rebind',
  local_changed: 'Source/configuration changed or pending · administrator must review exact ' +
      'references and explicitly rebind',
  unsupported_peer: 'Peer does not support negotiated recorder observations',
  source_omitted: 'Source omitted from bounded peer coverage · current observations unavailable',
  stale: 'Last known observations only · current capture is not established',
  clock_regressed: 'Observation clock regressed · current evidence is unavailable',
});

export function recorderPeerReason(state) {
  if (state === 'remote_changed' || state === 'configuration_pending') {
    return PEER_REASONS.local_changed;
  }
  if (state === 'capture_unavailable') return PEER_REASONS.stale;
  return PEER_REASONS[state] ?? 'Peer observations unavailable · see an administrator';
}

// ---------------------------------------------------------------------------------------------
// Shared value readers (the binding model uses them too); each fails with the caller's message.

export function recorderObject(value, members, message = MESSAGE) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(message);
  const keys = Object.keys(value);
  if (keys.length !== members.length || members.some((key) => !Object.hasOwn(value, key))) {
    throw new Error(message);
  }
  return value;
}

export function recorderDigest(value, message = MESSAGE) {
  if (typeof value !== 'string' || !/^[0-9a-f]{64}$/.test(value)) throw new Error(message);
  return value;
}

export function recorderViewRef(value, message = MESSAGE) {
  recorderDigest(value, message);
  if (/^0{64}$/.test(value)) throw new Error(message);
  return value;
}

export function recorderCounter(value, message = MESSAGE) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      BigInt(value) > U64_MAX) {
    throw new Error(message);
  }
  return value;
}

function check(condition) {
  if (!condition) throw new Error(MESSAGE);
}

function flag(value) {
  check(typeof value === 'boolean');
  return value;
}

function exactlyTrue(value) {
  check(value === true);
}

function age(value) {
  check(value === null || (Number.isSafeInteger(value) && value >= 0 && value <= AGE_MAX));
  return value;
}

function word(value, allowed) {
  check(allowed.includes(value));
  return value;
}

function nullableCounter(value) {
  return value === null ? null : recorderCounter(value);
}

function parseLeg(value, name) {
  recorderObject(value, ['leg', 'availability', 'state', 'packet_age_ms', 'packets', 'accepted',
    'duplicates', 'invalid', 'late']);
  check(value.leg === name);
  const leg = {
    leg: name,
    availability: word(value.availability, AVAILABILITY),
    state: word(value.state, LEG_STATES),
    packet_age_ms: age(value.packet_age_ms),
    packets: nullableCounter(value.packets),
    accepted: nullableCounter(value.accepted),
    duplicates: nullableCounter(value.duplicates),
    invalid: nullableCounter(value.invalid),
    late: nullableCounter(value.late),
  };
  if (leg.availability !== 'captured') {
    check(leg.state === 'unknown' && leg.packet_age_ms === null &&
        ['packets', 'accepted', 'duplicates', 'invalid', 'late'].every((k) => leg[k] === null));
  }
  return leg;
}

function parsePcm(value) {
  recorderObject(value, ['availability', 'current_at_sample', 'age_ms', 'analytics_status']);
  const pcm = {
    availability: word(value.availability, AVAILABILITY),
    current_at_sample: flag(value.current_at_sample),
    age_ms: age(value.age_ms),
    analytics_status: word(value.analytics_status, ANALYTICS),
  };
  if (pcm.current_at_sample) check(pcm.availability === 'captured' && pcm.age_ms !== null);
  if (pcm.availability !== 'captured') {
    check(!pcm.current_at_sample && pcm.age_ms === null && pcm.analytics_status !== 'current');
  }
  return pcm;
}

function nonZero(textValue) {
  recorderCounter(textValue);
  check(textValue !== '0');
  return textValue;
}

function parseRecording(value, pcm) {
  recorderObject(value, ['availability', 'state', 'current_write_evidence', 'matches_current_pcm',
    'additional_outputs_omitted', 'receipt_age_ms', 'append', 'commit']);
  const r = {
    availability: word(value.availability, AVAILABILITY),
    state: word(value.state, RECORDING_STATES),
    current_write_evidence: flag(value.current_write_evidence),
    matches_current_pcm: flag(value.matches_current_pcm),
    additional_outputs_omitted: flag(value.additional_outputs_omitted),
    receipt_age_ms: age(value.receipt_age_ms),
    append: null,
    commit: null,
  };
  if (value.append !== null) {
    recorderObject(value.append, ['frames', 'bytes']);
    r.append = {frames: nonZero(value.append.frames), bytes: nonZero(value.append.bytes)};
  }
  if (value.commit !== null) {
    const c = recorderObject(value.commit, ['positive_frames', 'file_synced', 'manifest_synced',
      'namespace_synced', 'inventory_acknowledged', 'quota_finalization_settled']);
    r.commit = {positive_frames: nonZero(c.positive_frames), file_synced: flag(c.file_synced),
      manifest_synced: flag(c.manifest_synced), namespace_synced: flag(c.namespace_synced),
      inventory_acknowledged: flag(c.inventory_acknowledged),
      quota_finalization_settled: flag(c.quota_finalization_settled)};
    check(r.commit.file_synced && r.commit.manifest_synced);
  }
  if (r.matches_current_pcm) check(pcm.current_at_sample);
  if (r.current_write_evidence) {
    check(r.matches_current_pcm && r.state === 'recent_append' && r.append !== null &&
        r.receipt_age_ms !== null);
  }
  if (r.availability !== 'captured') {
    check(r.state === 'unknown' && !r.current_write_evidence && !r.matches_current_pcm &&
        !r.additional_outputs_omitted && r.receipt_age_ms === null && r.append === null &&
        r.commit === null);
  }
  if (r.append !== null || r.commit !== null) check(r.receipt_age_ms !== null);
  if (r.state === 'recent_append') check(r.append !== null);
  if (r.state === 'committed') check(r.commit !== null);
  if (r.state === 'stopped' || r.state === 'stale') check(r.append !== null || r.commit !== null);
  return r;
}

function parseClock(value) {
  recorderObject(value, ['pmc', 'pmc_alarm', 'domain', 'packet_observer']);
  const pmc = recorderObject(value.pmc, ['status', 'age_ms', 'measurement_age_ms']);
  const o = recorderObject(value.packet_observer, ['status', 'required', 'current_at_sample',
    'evidence_valid_at_sample', 'age_ms', 'active_alarms', 'closed_coverage_complete',
    'cumulative_qualified_samples', 'rolling_cadence_available']);
  check(value.pmc_alarm === null || ['ptp_stale', 'ptp_offset', 'ptp_lost_sync']
      .includes(value.pmc_alarm));
  check(value.domain === null || (Number.isInteger(value.domain) && value.domain >= 0 &&
      value.domain <= 255));
  check(Array.isArray(o.active_alarms) && o.active_alarms.length <= 2 &&
      new Set(o.active_alarms).size === o.active_alarms.length &&
      o.active_alarms.every((k) => k === 'ptp_capture_failure' || k === 'ptp_no_observation'));
  check(o.closed_coverage_complete === null || typeof o.closed_coverage_complete === 'boolean');
  check(o.rolling_cadence_available === false);
  const observer = {
    status: word(o.status, OBSERVER_STATUSES),
    required: flag(o.required),
    current_at_sample: flag(o.current_at_sample),
    evidence_valid_at_sample: flag(o.evidence_valid_at_sample),
    age_ms: age(o.age_ms),
    active_alarms: [...o.active_alarms],
    closed_coverage_complete: o.closed_coverage_complete,
    cumulative_qualified_samples: nullableCounter(o.cumulative_qualified_samples),
    rolling_cadence_available: false,
  };
  if (observer.evidence_valid_at_sample) check(observer.current_at_sample);
  if (observer.current_at_sample) check(observer.status === 'observing' && observer.age_ms !== null);
  return {
    pmc: {status: word(pmc.status, PMC_STATUSES), age_ms: age(pmc.age_ms),
      measurement_age_ms: age(pmc.measurement_age_ms)},
    pmc_alarm: value.pmc_alarm,
    domain: value.domain,
    packet_observer: observer,
  };
}

function parseRecorderReport(value) {
  recorderObject(value, ['legs', 'pcm', 'recording', 'clock', 'packet_checks_per_leg',
    'pcm_checks_post_merge', 'current_clock_health_not_assessed']);
  check(Array.isArray(value.legs) && value.legs.length === 2);
  exactlyTrue(value.packet_checks_per_leg);
  exactlyTrue(value.pcm_checks_post_merge);
  exactlyTrue(value.current_clock_health_not_assessed);
  const pcm = parsePcm(value.pcm);
  return {
    legs: [parseLeg(value.legs[0], 'a'), parseLeg(value.legs[1], 'b')],
    pcm,
    recording: parseRecording(value.recording, pcm),
    clock: parseClock(value.clock),
    packet_checks_per_leg: true,
    pcm_checks_post_merge: true,
    current_clock_health_not_assessed: true,
  };
}

function claimsNothingCurrent(report) {
  return !report.pcm.current_at_sample && !report.recording.current_write_evidence &&
      !report.recording.matches_current_pcm && !report.clock.packet_observer.current_at_sample &&
      !report.clock.packet_observer.evidence_valid_at_sample;
}

function parsePeerReport(value) {
  recorderObject(value, ['state', 'current_report', 'historical', 'known_age_lower_bound_ms',
    'network_transit_age_unknown', 'recorder']);
  const peer = {
    state: word(value.state, PEER_STATES),
    current_report: flag(value.current_report),
    historical: flag(value.historical),
    known_age_lower_bound_ms: age(value.known_age_lower_bound_ms),
    network_transit_age_unknown: true,
    recorder: value.recorder === null ? null : parseRecorderReport(value.recorder),
  };
  exactlyTrue(value.network_transit_age_unknown);
  check(peer.current_report === (peer.state === 'current'));
  if (peer.current_report) {
    check(!peer.historical && peer.recorder !== null && peer.known_age_lower_bound_ms !== null);
  }
  check(peer.historical === (peer.recorder !== null && !peer.current_report));
  if (peer.state === 'not_bound') {
    check(peer.recorder === null && peer.known_age_lower_bound_ms === null);
  }
  if (peer.historical) check(claimsNothingCurrent(peer.recorder));
  return peer;
}

function textSize(value) {
  let textForm;
  try {
    textForm = JSON.stringify(value);
  } catch {
    check(false);
  }
  return new TextEncoder().encode(textForm).length;
}

// The document (absent or null: none).
export function parseRecorderDisplay(value) {
  if (value === undefined || value === null) return null;
  check(textSize(value) <= DOCUMENT_LIMIT);
  recorderObject(value, ['schema_version', 'rows', 'truncated',
    'physical_network_independence_inferred', 'recording_replication',
    'sample_alignment_assessed']);
  check(value.schema_version === 1);
  check(Array.isArray(value.rows) && value.rows.length <= 8);
  flag(value.truncated);
  check(value.physical_network_independence_inferred === false &&
      value.recording_replication === false && value.sample_alignment_assessed === false);
  const seen = new Set();
  const rows = value.rows.map((row) => {
    recorderObject(row, ['view_ref', 'this_recorder', 'paired_recorder']);
    recorderViewRef(row.view_ref);
    check(!seen.has(row.view_ref));
    seen.add(row.view_ref);
    return {view_ref: row.view_ref, this_recorder: parseRecorderReport(row.this_recorder),
      paired_recorder: parsePeerReport(row.paired_recorder)};
  });
  return {schema_version: 1, rows, truncated: value.truncated,
    physical_network_independence_inferred: false, recording_replication: false,
    sample_alignment_assessed: false};
}

// The row of one view reference, or null.
export function recorderDisplayRow(document, viewRef) {
  if (document === null || document === undefined || viewRef === null || viewRef === undefined) {
    return null;
  }
  return document.rows.find((row) => row.view_ref === viewRef) ?? null;
}
