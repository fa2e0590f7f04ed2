// Strict readers of grouped incidents, their child faults and the recorded-evidence results of
// one fault. Unknown evidence states are kept and shown as unrecognised, never as success; a
// result that contradicts itself (a protection without its segments, a release that deleted
// audio) is refused as a whole.
import {parseProgrammeIdentity} from './programme.js';

const U64_MAX = 18446744073709551615n;
const FIXED_BOUNDARY =
  'whole_segments_associated_by_observer_span_not_sample_accurate_event_alignment';
const PROTECTED_FINDING = 'protected_metadata_checked_audio_checksum_not_read';
const SEGMENT_ID = /^[0-9a-f]{32}-[0-9a-f]{16}$/;
const NO_RECORD_STATES = ['onset_context_unavailable', 'untrusted_onset_context',
  'selection_capacity_exceeded', 'ambiguous_overlapping_audio'];
const RECORD_STATES = ['preparing', 'releasing', 'protected', 'partial', 'unavailable',
  'protection_incomplete', 'index_incomplete', 'historical_clock_partial_window',
  'collecting_post_audio', 'protection_expired_or_clock_changed', 'protection_clock_unknown',
  'protection_expired', 'storage_identity_changed'];

export const EVIDENCE_STATE_TEXT = Object.freeze({
  protected: 'Recording protection reported',
  partial: 'Partial recorded evidence',
  collecting_post_audio: 'Waiting for post-fault recordings',
  index_incomplete: 'Recording index incomplete',
  historical_clock_partial_window: 'Historical clock: only a partial window is established',
  protection_incomplete: 'Some recordings are not protected',
  unavailable: 'No associated recordings are available in this result',
  preparing: 'Preparing recording protection',
  releasing: 'Releasing protection',
  released: 'Protection released',
  protection_clock_unknown: 'Protection expiry cannot be evaluated on this clock',
  protection_expired: 'Protection deadline has passed',
  protection_expired_or_clock_changed: 'Protection expired or clock changed',
  storage_identity_changed: 'Storage identity changed',
  onset_context_unavailable: 'Frozen fault-onset context is unavailable',
  untrusted_onset_context: 'Fault-onset context cannot establish an association',
  selection_capacity_exceeded: 'Evidence selection exceeds the supported bound',
  ambiguous_overlapping_audio: 'Recording overlap makes association ambiguous',
  no_committed_audio_in_window: 'No committed PCM was found in the indexed observer window',
});

export function evidenceStateText(stateWord) {
  return EVIDENCE_STATE_TEXT[stateWord] ??
    'Unrecognized evidence state: availability is not established';
}

// ---------------------------------------------------------------------------------------------
// Incidents

function refuse(message) {
  throw new Error(message);
}

function incidentObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    refuse('Invalid incident metadata');
  }
  return value;
}

function incidentText(value, max) {
  if (typeof value !== 'string' || value.length === 0 || value.length > max ||
      /[\u0000-\u001f\u007f-\u009f]/.test(value)) {
    refuse('Invalid incident text');
  }
  return value;
}

function incidentCount(value) {
  if (!Number.isSafeInteger(value) || value < 0 || value > 256) refuse('Invalid incident count');
  return value;
}

function hostTime(value) {
  if (typeof value !== 'string' || !/^-?[0-9]{1,16}$/.test(value) ||
      Number.isNaN(new Date(Number(value)).getTime())) {
    refuse('Invalid incident observation time');
  }
  return value;
}

export function parseIncident(value) {
  incidentObject(value);
  const total = incidentCount(value.fault_count);
  const active = incidentCount(value.active_faults);
  const recovered = incidentCount(value.recovered_faults);
  const retired = value.retired_faults === undefined ? 0 : incidentCount(value.retired_faults);
  if (active + recovered + retired !== total) refuse('Invalid incident totals');
  if (typeof value.closed !== 'boolean') refuse('Invalid incident state');
  return {
    incident_id: incidentText(value.incident_id, 160),
    cause: incidentText(value.cause, 64),
    dependency_scope: incidentText(value.dependency_scope, 192),
    fault_count: total,
    active_faults: active,
    recovered_faults: recovered,
    retired_faults: retired,
    closed: value.closed,
    onset_host_unix_ms: hostTime(value.onset_host_unix_ms),
    recovered_host_unix_ms: value.recovered_host_unix_ms === null ||
        value.recovered_host_unix_ms === undefined ? null : hostTime(value.recovered_host_unix_ms),
    administrative_scope: value.administrative_scope ?? null,
  };
}

export function parseIncidentList(value) {
  incidentObject(value);
  if (!Array.isArray(value.incidents) || value.incidents.length > 16) {
    refuse('Invalid incident page');
  }
  const next = value.next_before ?? null;
  if (next !== null && (typeof next !== 'string' || !/^[0-9]{1,19}$/.test(next))) {
    refuse('Invalid incident cursor');
  }
  return {incidents: value.incidents.map(parseIncident), next_before: next};
}

export function parseIncidentDetail(value) {
  incidentObject(value);
  const incident = value.incident === null ? null : parseIncident(value.incident);
  const next = value.next_after_fault ?? null;
  if (next !== null) incidentText(next, 96);
  if (!Array.isArray(value.faults) || value.faults.length > 32) refuse('Invalid child page');
  const faults = value.faults.map((fault) => {
    incidentObject(fault);
    const programme = fault.programme === undefined ? null : parseProgrammeIdentity(fault.programme);
    if (typeof fault.active !== 'boolean') refuse('Invalid incident state');
    const retired = fault.administratively_retired === undefined ? false :
      fault.administratively_retired;
    if (typeof retired !== 'boolean') refuse('Invalid incident state');
    if (retired && (fault.active || programme === null)) {
      refuse('Invalid administrative retirement');
    }
    if (!Array.isArray(fault.event_ids) || fault.event_ids.length > 256) {
      refuse('Invalid transition detail');
    }
    const events = fault.event_ids.map((id) => {
      if (typeof id !== 'string' || id.length === 0 || id.length > 160) {
        refuse('Invalid transition detail');
      }
      return id;
    });
    const pruned = fault.pruned_event_ids ?? 0;
    if (!Number.isSafeInteger(pruned) || pruned < 0) refuse('Invalid transition detail');
    return {
      programme,
      source_id: incidentText(fault.source_id, 64),
      alarm_id: incidentText(fault.alarm_id, 96),
      kind: incidentText(fault.kind, 64),
      active: fault.active,
      administratively_retired: retired,
      event_ids: events,
      pruned_event_ids: pruned,
    };
  });
  return {incident, next_after_fault: next, faults};
}

// ---------------------------------------------------------------------------------------------
// Evidence results

function bad(what) {
  refuse(`Invalid incident evidence ${what}`);
}

function evidenceText(value, max, what) {
  if (typeof value !== 'string' || new TextEncoder().encode(value).length < 1 ||
      new TextEncoder().encode(value).length > max || /[\u0000-\u001f\u007f-\u009f]/.test(value)) {
    bad(what);
  }
  return value;
}

function evidenceCounter(value, what) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      BigInt(value) > U64_MAX) {
    bad(what);
  }
  return value;
}

function evidenceObject(value, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) bad(what);
  return value;
}

function segmentIds(value, what) {
  if (!Array.isArray(value) || value.length > 64) bad(what);
  for (const id of value) if (typeof id !== 'string' || !SEGMENT_ID.test(id)) bad(what);
  if (new Set(value).size !== value.length) bad(what);
  return [...value];
}

function findings(value, what) {
  if (!Array.isArray(value) || value.length > 64) bad(what);
  const seen = new Set();
  return value.map((finding) => {
    evidenceObject(finding, what);
    if (typeof finding.segment_id !== 'string' || !SEGMENT_ID.test(finding.segment_id) ||
        seen.has(finding.segment_id)) {
      bad(what);
    }
    seen.add(finding.segment_id);
    return {segment_id: finding.segment_id, state: evidenceText(finding.state, 96, what)};
  });
}

function clockIdentity(value) {
  evidenceObject(value, 'clock');
  if (typeof value.boot_id !== 'string' ||
      !/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/
          .test(value.boot_id) ||
      typeof value.monotonic_namespace !== 'string' || value.monotonic_namespace.length > 64 ||
      !/^time:\[[0-9]+\]$/.test(value.monotonic_namespace)) {
    bad('clock');
  }
  return {boot_id: value.boot_id, monotonic_namespace: value.monotonic_namespace};
}

function observerWindow(value, required) {
  const start = value.requested_start_monotonic_ns;
  const end = value.requested_end_monotonic_ns;
  if (start === undefined && end === undefined && !required) return null;
  evidenceCounter(start, 'window');
  evidenceCounter(end, 'window');
  if (BigInt(start) > BigInt(end)) bad('window order');
  return {start, end};
}

function parseSelection(value) {
  evidenceObject(value, 'selection');
  const window = observerWindow(value, true);
  if (value.source_utc_alignment !== 'unknown') bad('selection alignment');
  if (value.boundary_semantics !== FIXED_BOUNDARY) bad('selection boundary');
  return {
    state: evidenceText(value.state, 64, 'selection state'),
    requested_start_monotonic_ns: window.start,
    requested_end_monotonic_ns: window.end,
    segment_ids: segmentIds(value.segment_ids, 'selection segments'),
    unavailable_candidates: findings(value.unavailable_candidates, 'unavailable candidates'),
    protection_failures: value.protection_failures === undefined ? [] :
      findings(value.protection_failures, 'protection failures'),
  };
}

function parseRecord(value) {
  evidenceObject(value, 'record');
  if (value.version !== 1) bad('version');
  if (value.source_utc_alignment !== 'unknown') bad('alignment');
  if (value.cross_boot_expiry !== 'unknown_keep_until_explicit_release') bad('expiry');
  if (value.integrity !== 'verified_only_when_audio_is_read') bad('integrity');
  if (value.boundary_semantics !== undefined && value.boundary_semantics !== FIXED_BOUNDARY) {
    bad('boundary');
  }
  const anchor = evidenceObject(value.anchor, 'anchor');
  if (anchor.version !== 1 || typeof anchor.engine_run !== 'string' ||
      !/^[0-9a-f]{32}$/.test(anchor.engine_run)) {
    bad('anchor');
  }
  evidenceCounter(anchor.pcm_epoch, 'anchor');
  if (evidenceCounter(anchor.monotonic_ns, 'anchor') === '0') bad('anchor');
  if (typeof value.evidence_id !== 'string' || !/^[0-9a-f]{32}$/.test(value.evidence_id)) {
    bad('identity');
  }
  const segments = segmentIds(value.segment_ids, 'segments');
  const bytes = evidenceCounter(value.protected_pcm_bytes, 'bytes');
  if (BigInt(bytes) > 268435456n || (bytes === '0') !== (segments.length === 0)) {
    bad('PCM byte capacity');
  }
  if (evidenceCounter(value.protection_expires_monotonic_ns, 'expiry') === '0') bad('expiry');
  const recordState = evidenceText(value.state, 64, 'record state');
  if (recordState === 'released' && segments.length > 0) bad('released segments');
  for (const key of ['pre_seconds', 'post_seconds']) {
    if (!Number.isSafeInteger(value[key]) || value[key] < 0 || value[key] > 30) bad('window');
  }
  return {
    protection_clock: clockIdentity(value.protection_clock),
    anchor: {version: 1, engine_run: anchor.engine_run, pcm_epoch: anchor.pcm_epoch,
      monotonic_ns: anchor.monotonic_ns, clock: anchor.clock ?? null,
      programme: anchor.programme === undefined || anchor.programme === null ? null :
        parseProgrammeIdentity(anchor.programme)},
    evidence_id: value.evidence_id,
    incident_id: evidenceText(value.incident_id, 160, 'incident'),
    alarm_id: evidenceText(value.alarm_id, 96, 'alarm'),
    source_id: evidenceText(value.source_id, 64, 'source'),
    segment_ids: segments,
    protected_pcm_bytes: bytes,
    protection_expires_monotonic_ns: value.protection_expires_monotonic_ns,
    state: recordState,
    pre_seconds: value.pre_seconds,
    post_seconds: value.post_seconds,
    selection: parseSelection(value.selection),
  };
}

const MARKERS = {
  source_utc_alignment: 'unknown',
  boundary_semantics: FIXED_BOUNDARY,
  legacy_context_is_not_backfilled: true,
  refresh_does_not_renew: true,
  automatic_recollection_suppressed: true,
};

export function parseIncidentEvidence(value) {
  evidenceObject(value, 'result');
  const resultState = evidenceText(value.state, 96, 'state');
  for (const [key, expected] of Object.entries(MARKERS)) {
    if (value[key] !== undefined && value[key] !== expected) bad(key.replaceAll('_', ' '));
  }
  const record = value.evidence === undefined || value.evidence === null ? null :
    parseRecord(value.evidence);
  const segmentFindings = value.segments === undefined ? null : findings(value.segments, 'segments');
  if (segmentFindings !== null) {
    if (record === null ||
        segmentFindings.some((f) => !record.segment_ids.includes(f.segment_id))) {
      bad('unbound segment findings');
    }
  }
  let selected = null;
  if (value.segment_ids !== undefined) {
    if (!Array.isArray(value.segment_ids) || value.segment_ids.length !== 0) {
      bad('unbound selected segments');
    }
    selected = [];
  }
  const window = observerWindow(value, false);
  const receipt = value.evidence_id !== undefined || value.audio_deleted !== undefined;
  if (value.audio_deleted !== undefined && value.audio_deleted !== false) {
    bad('release preserves recordings');
  }
  if (resultState === 'protected') {
    if (record === null || record.state !== 'protected' || record.segment_ids.length === 0 ||
        record.selection.protection_failures.length > 0 || segmentFindings === null ||
        segmentFindings.length !== record.segment_ids.length ||
        segmentFindings.some((f) => f.state !== PROTECTED_FINDING)) {
      bad('contradictory protection evidence');
    }
  }
  if (NO_RECORD_STATES.includes(resultState)) {
    if (record !== null || segmentFindings !== null) bad('unexpected reservation');
    if (selected === null) bad('missing empty selection');
    if (resultState === 'onset_context_unavailable' &&
        value.legacy_context_is_not_backfilled !== true) {
      bad('legacy context');
    }
    if (resultState === 'untrusted_onset_context' && value.source_utc_alignment !== 'unknown') {
      bad('alignment');
    }
    if (resultState === 'ambiguous_overlapping_audio' && window === null) {
      bad('missing observer window');
    }
  }
  if (RECORD_STATES.includes(resultState) && record === null) bad('missing reservation');
  if (receipt) {
    if (resultState !== 'released' || record !== null || segmentFindings !== null) {
      bad('ambiguous release receipt');
    }
    if (typeof value.evidence_id !== 'string' || !/^[0-9a-f]{32}$/.test(value.evidence_id)) {
      bad('identity');
    }
    if (value.audio_deleted !== false) bad('release preserves recordings');
  } else if (resultState === 'released') {
    if (record !== null) {
      if (record.state !== 'released') bad('released record');
    } else if (value.automatic_recollection_suppressed !== true) {
      bad('missing release identity');
    }
  }
  return {
    state: resultState,
    evidence: record,
    segments: segmentFindings ?? [],
    segment_ids: selected,
    window,
    receipt: receipt ? {evidence_id: value.evidence_id, audio_deleted: false} : null,
    automatic_recollection_suppressed: value.automatic_recollection_suppressed === true,
  };
}
