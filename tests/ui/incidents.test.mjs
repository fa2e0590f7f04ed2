// Incidents and their evidence results: totals, child pages and the result rules that keep a
// protection, a refusal and a release from contradicting themselves.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {evidenceStateText, parseIncident, parseIncidentDetail, parseIncidentEvidence,
  parseIncidentList} from '../../ui/assets/incident-model.js';
import {SEGMENTS, evidenceRecord, fault, incident, protectedResult} from './timing-fixtures.mjs';

test('incidents: totals, times and pages', () => {
  assert.equal(parseIncident(incident()).retired_faults, 0);
  const {retired_faults: _, ...withoutRetired} = incident();
  assert.equal(parseIncident(withoutRetired).retired_faults, 0);
  const cases = [
    ['active + recovered + retired differs from the count', incident({active_faults: 2}),
      'Invalid incident totals'],
    ['257 faults', incident({fault_count: 257, active_faults: 257, recovered_faults: 0}),
      'Invalid incident count'],
    ['an onset of 17 digits', incident({onset_host_unix_ms: '1'.repeat(17)}),
      'Invalid incident observation time'],
    ['an onset as a number', incident({onset_host_unix_ms: 1765900000000}),
      'Invalid incident observation time'],
    ['a cause with a newline', incident({cause: 'loss\n'}), 'Invalid incident text'],
  ];
  for (const [name, value, message] of cases) {
    assert.throws(() => parseIncident(value), {message}, name);
  }
  assert.throws(() => parseIncidentList({incidents: Array(17).fill(incident()),
    next_before: null}), {message: 'Invalid incident page'});
  assert.throws(() => parseIncidentList({incidents: [], next_before: '1'.repeat(20)}),
      {message: 'Invalid incident cursor'});
  const detail = parseIncidentDetail({incident: incident(), next_after_fault: null,
    faults: [fault('silence-ch1'), fault('silence-ch2', {active: false})]});
  assert.equal(detail.faults.length, 2);
  assert.throws(() => parseIncidentDetail({incident: null, next_after_fault: null,
    faults: [fault('a', {active: false, administratively_retired: true})]}),
  {message: 'Invalid administrative retirement'});
});

test('evidence results: protection, refusals and releases', () => {
  assert.equal(parseIncidentEvidence(protectedResult()).evidence.segment_ids.length, 2);
  const result = protectedResult();
  const cases = [
    ['a protected result with one finding in another state', {...result,
      segments: [result.segments[0], {...result.segments[1], state: 'not_protected'}]},
    'contradictory protection evidence'],
    ['a protected result without findings', {...result, segments: undefined},
      'contradictory protection evidence'],
    ['a finding for a segment outside the record', {...result, segments: [...result.segments,
      {segment_id: `${'3'.repeat(32)}-${'c'.repeat(16)}`, state: 'protected_metadata_' +
        'checked_audio_checksum_not_read'}]}, 'unbound segment findings'],
    ['a release that deleted audio', {state: 'released', evidence_id: 'e'.repeat(32),
      audio_deleted: true}, 'release preserves recordings'],
    ['a release receipt with a record', {state: 'released', evidence_id: 'e'.repeat(32),
      audio_deleted: false, evidence: evidenceRecord({state: 'released', segment_ids: [],
        protected_pcm_bytes: '0', selection: {...evidenceRecord().selection, segment_ids: []}})},
    'ambiguous release receipt'],
    ['a released result without identity', {state: 'released'}, 'missing release identity'],
    ['an unavailable onset context with a record', {state: 'onset_context_unavailable',
      legacy_context_is_not_backfilled: true, segment_ids: [], evidence: evidenceRecord()},
    'unexpected reservation'],
    ['an unavailable onset context without its empty selection',
      {state: 'onset_context_unavailable', legacy_context_is_not_backfilled: true},
      'missing empty selection'],
    ['overlapping audio without the observer window', {state: 'ambiguous_overlapping_audio',
      segment_ids: []}, 'missing observer window'],
    ['a partial result without a record', {state: 'partial'}, 'missing reservation'],
    ['reserved bytes without segments', {state: 'unavailable', evidence: evidenceRecord({
      state: 'unavailable', segment_ids: [], selection: {...evidenceRecord().selection,
        segment_ids: []}})}, 'PCM byte capacity'],
    ['a window ending before it starts', {state: 'ambiguous_overlapping_audio',
      segment_ids: [], requested_start_monotonic_ns: '9', requested_end_monotonic_ns: '8'},
    'window order'],
  ];
  for (const [name, value, what] of cases) {
    assert.throws(() => parseIncidentEvidence(value),
        {message: `Invalid incident evidence ${what}`}, name);
  }
  const receipt = parseIncidentEvidence({state: 'released', evidence_id: 'e'.repeat(32),
    audio_deleted: false, automatic_recollection_suppressed: true});
  assert.equal(receipt.receipt.evidence_id, 'e'.repeat(32));
  // An unknown state is kept, and never read as success.
  const unknown = parseIncidentEvidence({state: 'quarantined'});
  assert.equal(unknown.state, 'quarantined');
  assert.equal(evidenceStateText(unknown.state),
      'Unrecognized evidence state: availability is not established');
  assert.equal(evidenceStateText('protected'), 'Recording protection reported');
  assert.equal(SEGMENTS.length, 2);
});
