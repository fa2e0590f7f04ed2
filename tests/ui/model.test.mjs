// The snapshot model: whole refusals, freshness edges, formatting, and the readers of the
// packet, burst, clock, node role, software status and programme records it uses.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {ageText, dbText, effectiveState, humanize, meterIsFresh, meterPercent, parseEvents,
  parseSnapshot, parseSource} from '../../ui/assets/model.js';
import {copyObservationText, parseCopyObservation} from '../../ui/assets/ab-copy.js';
import {declaredBurstType, parseBurstHeaders} from '../../ui/assets/st337.js';
import {parseClockChecks, CLOCK_SOURCES} from '../../ui/assets/clock-reference.js';
import {parsePacketAnalysis} from '../../ui/assets/analysis.js';
import {assertNodeRolesUpdate, parseNodeRoles} from '../../ui/assets/node-roles-model.js';
import {parseSoftwareStatus, softwareStatusText} from '../../ui/assets/software-status.js';
import {parseProgrammes} from '../../ui/assets/config-model.js';
import {localReceiveTopology} from '../../ui/assets/local-topology.js';

export function source(overrides = {}) {
  return {source_id: 'studio', label: 'Studio', format: 'L24', rate: 48000, channels: 2,
    enabled: true, state: 'receiving', telemetry_age_ms: 100, last_packet_age_ms: 10,
    last_pcm_age_ms: 10, meters: [{channel: 1, peak_dbfs: -6, rms_dbfs: -12, valid: true}],
    alarms: [], counters: null, engine_run: null, ...overrides};
}

function snapshot(overrides = {}) {
  return {protocol: 1, uptime_ms: 5000, clock: {status: 'unknown'}, sources: [source()],
    ...overrides};
}

test('a snapshot is refused as a whole for any inconsistent source', () => {
  const cases = [
    ['meter channel beyond the channel count', {meters: [{channel: 3, peak_dbfs: null,
      rms_dbfs: null, valid: false}]}, 'Meter channel out of range'],
    ['analysis-only source receiving', {analysis: {encoding: 'L24', reason: 'x'},
      state: 'receiving'}, 'Source state does not match decoder mode'],
    ['AM824 odd channels', {format: 'AM824', decoded_pcm_format: 'L24', channels: 3}, 'AM824 requires complete AES3 pairs.'],
    ['AM824 at 96 kHz', {format: 'AM824', rate: 96000},
      'Unsupported source native sample rate.'],
    ['decoded format contradicts', {decoded_pcm_format: 'L16'},
      'Normalized PCM format contradicts the input encoding.'],
    ['unknown state', {state: 'fine'}, 'Invalid API state'],
    ['duplicate alarm', {alarms: [1, 2].map(() => ({id: 'a', kind: 'silence', channel: null,
      state: 'active', acknowledged: false, muted_until_utc: null}))}, 'Duplicate API identity'],
    ['too many counters', {counters: Object.fromEntries(
        Array.from({length: 129}, (_, i) => [`c${i}`, 1]))}, 'Too many counters'],
    ['one redundancy leg', {redundancy: {enabled: true, state: 'healthy', legs: [{leg: 'A',
      state: 'receiving'}]}}, 'Redundancy requires two transport legs'],
  ];
  for (const [name, overrides, message] of cases) {
    assert.throws(() => parseSnapshot(snapshot({sources: [source(), source({source_id: 'x',
      ...overrides})]})), {message}, name);
  }
  assert.throws(() => parseSnapshot(snapshot({protocol: 2})),
      {message: 'Unsupported monitor protocol'});
  const parsed = parseSnapshot(snapshot({build: {version: 'bad version!'}}));
  assert.equal(parsed.build_version, null);
  assert.equal(parsed.sources[0].meter_age_ms, 10, 'meter age follows the PCM age');
});

test('freshness edges of a receiving source', () => {
  const at = (overrides, elapsed = 0) =>
    effectiveState(parseSource(source(overrides)), true, elapsed);
  assert.equal(at({last_packet_age_ms: 2000}), 'degraded');
  assert.equal(at({last_packet_age_ms: 1999}), 'receiving');
  assert.equal(at({last_pcm_age_ms: 500}), 'receiving');
  assert.equal(at({last_pcm_age_ms: 501}), 'degraded');
  assert.equal(at({telemetry_age_ms: 3001}), 'unknown');
  assert.equal(at({telemetry_age_ms: 2900}, 101), 'unknown', 'elapsed time ages telemetry');
  assert.equal(at({last_pcm_age_ms: null}), 'unknown');
  assert.equal(at({enabled: false}), 'disabled');
  assert.equal(at({state: 'lost'}), 'lost', 'a reported adverse state is kept');
  assert.equal(effectiveState(parseSource(source()), false, 0), 'unknown');
  const fresh = parseSource(source({meter_age_ms: 500}));
  assert.equal(meterIsFresh(fresh, true, 0), true);
  assert.equal(meterIsFresh(fresh, true, 1), false);
  assert.equal(meterIsFresh(fresh, false, 0), false);
});

test('meter and age texts', () => {
  assert.equal(dbText(-72, true), '−72.0');
  assert.equal(dbText(-72.1, true), '< −72');
  assert.equal(dbText(null, true), '< −72');
  assert.equal(dbText(-3.04, true), '−3.0');
  assert.equal(dbText(-3, false), 'Unavailable');
  assert.equal(meterPercent(-72), 0);
  assert.equal(meterPercent(0), 100);
  assert.equal(meterPercent(6), 100);
  assert.equal(meterPercent(-36), 50);
  assert.equal(ageText(null), 'Unavailable');
  assert.equal(ageText(999.4), '999 ms');
  assert.equal(ageText(1000), '1.0 s');
  assert.equal(ageText(12345), '12 s');
  assert.equal(humanize('pending_raise'), 'Pending raise');
});

test('A/B copy observations: odd revisions refused, stale samples unavailable', () => {
  const matched = {schema_version: 1, revision: '2', state: 'matched', b_minus_a_ns: 1500,
    sample_age_ms: 100};
  assert.throws(() => parseCopyObservation({...matched, revision: '3'}),
      {message: 'Invalid A/B observation schema'});
  assert.throws(() => parseCopyObservation({...matched, b_minus_a_ns: 20000001}),
      {message: 'Invalid matched copy sample'});
  assert.throws(() => parseCopyObservation({...matched, state: 'unavailable'}),
      {message: 'Invalid unavailable copy sample'});
  const parsed = parseCopyObservation(matched);
  assert.match(copyObservationText(parsed, true, 50), /^A\/B local B−A \+1500 ns .*age 150 ms\./);
  assert.match(copyObservationText(parsed, true, 1901), /^A\/B copy timing unavailable\. /);
  assert.match(copyObservationText(parsed, false, 0), /^A\/B copy timing unavailable\. /);
});

test('receive topology: a lost leg degrades the pair; stale telemetry is unknown', () => {
  const redundancy = {enabled: true, state: 'healthy', legs: [
    {leg: 'A', state: 'receiving', last_packet_age_ms: 10},
    {leg: 'B', state: 'receiving', last_packet_age_ms: 2000}]};
  const s = parseSource(source({redundancy}));
  assert.equal(localReceiveTopology(s, true, 0).redundancy.state, 'degraded');
  assert.equal(localReceiveTopology(s, true, 0).attention, true);
  assert.equal(localReceiveTopology(s, false, 0).redundancy.state, 'unknown');
});

function lane(overrides = {}) {
  const base = ['0', '0', '0', '0', '0', '0', '0', 0, 0, 0, 0, 0, 0, '0'];
  return Object.assign(base, overrides);
}

function bursts(lanes, frames = '100') {
  return {schema: 1, basis: 'smpte_st337_2015_st338_2016',
    scope: 'transmitted_header_declaration_not_payload_validation', epoch: '1',
    observed_frames: frames, lanes};
}

test('burst headers: lane counts, declared fields and the stream-number rule', () => {
  const empty = lane();
  empty[0] = 0;
  assert.equal(parseBurstHeaders(bursts([empty, empty, empty]), 2).lanes.length, 3);
  assert.throws(() => parseBurstHeaders(bursts([empty, empty, empty]), 4),
      {message: 'Invalid burst observation scope.'});
  // 24-bit, Pc 0x005F00: information word 0x5F, type 31, data mode 2.
  const extended = (pd) => {
    const l = lane({0: 1, 1: '1', 7: 24, 8: 0x005f00, 9: pd, 10: 0, 11: 0});
    l[6] = '5';
    return l;
  };
  assert.throws(() => parseBurstHeaders(bursts([extended(47), empty, empty]), 2),
      {message: 'Invalid declared burst fields.'});
  assert.equal(parseBurstHeaders(bursts([extended(48), empty, empty]), 2).lanes[0].data_type, 31);
  // 16-bit type 2: stream 7 carries no flag 16, stream 0 must.
  const timestamp = (stream, flags) => lane({0: 1, 1: '1', 7: 16, 8: 2 | (stream << 13),
    9: 64, 12: flags});
  assert.equal(parseBurstHeaders(bursts([timestamp(7, 0), empty, empty]), 2).lanes[0]
      .data_stream, 7);
  assert.throws(() => parseBurstHeaders(bursts([timestamp(7, 16), empty, empty]), 2),
      {message: 'Invalid declared burst fields.'});
  assert.throws(() => parseBurstHeaders(bursts([timestamp(0, 0), empty, empty]), 2),
      {message: 'Invalid declared burst fields.'});
  parseBurstHeaders(bursts([timestamp(0, 16), empty, empty]), 2);
  assert.equal(declaredBurstType(31, 0x4e1f), 'Forbidden extended code');
  assert.equal(declaredBurstType(31, 1), 'Reserved extended code');
  assert.equal(declaredBurstType(12), 'Reserved for IEC compatibility');
});

function aes3(channels, crcc) {
  return {mode: 'decode_active', timestamp_check_available: true, expected_timestamp_step: 48,
    datagrams: 1, well_formed_packets: 1,
    aes3: {scope: 'declared_status_pcm_subset', raw_recording_supported: true,
      status_crc_checked: false, status_crcc_basis: 'ebu_tech_3250_2004', pending_frames: 0,
      channels: Array.from({length: channels}, (_, i) => ({channel: i + 1, synchronized: true,
        state: 'pcm', professional: true, last_raw_subframe: 1,
        last_complete_channel_status: `01${'00'.repeat(22)}${crcc.stored}`,
        status_crcc: {state: crcc.state, computed: crcc.computed}}))}};
}

test('AES3 observations: channel count and CRCC evidence', () => {
  assert.throws(() => parsePacketAnalysis(aes3(3, {stored: '00', state: 'unavailable_zero',
    computed: 5})), {message: 'Invalid AES3 channel count.'});
  parsePacketAnalysis(aes3(2, {stored: '00', state: 'unavailable_zero', computed: 5}));
  assert.throws(() => parsePacketAnalysis(aes3(2, {stored: '00', state: 'match', computed: 0})),
      {message: 'Unqualified AES3 CRCC evidence.'});
  parsePacketAnalysis(aes3(2, {stored: '1f', state: 'match', computed: 0x1f}));
});

test('clock checks: fixed claims and leg order', () => {
  const checks = (legs) => ({status: 'unknown', basis: 'declared_reference_local_compatibility',
    rtp_observation_scope: 'logical_source_merged_not_per_leg_delivery', sender_lock: 'unknown',
    rtp_ptp_alignment: {status: 'unsupported', offset_ns: null, reason: 'not measured'},
    nominal_rtp_rate_hz: 48000, source_observation_current: false, scope: 'local only',
    source: CLOCK_SOURCES[0], legs});
  const leg = (name) => ({leg: name, interface: 'eth0', status: 'unknown',
    evidence: 'source_unavailable', reference_scope: 'session', media_scope: 'media',
    references: [], media_clocks: [], reference_checks: [], media_relationships: [],
    reason: 'no observation'});
  assert.equal(parseClockChecks(checks([leg('A'), leg('B')])).legs.length, 2);
  assert.throws(() => parseClockChecks(checks([leg('B')])), {message: 'Invalid clock legs'});
  assert.throws(() => parseClockChecks({...checks([leg('A')]), sender_lock: 'locked'}),
      {message: 'Unqualified clock claim'});
  assert.throws(() => parseClockChecks(checks([{...leg('A'), status: 'consistent'}])),
      {message: 'Unqualified clock comparison'});
});

function roles(overrides = {}) {
  const role = (id, extra = {}) => ({id, label: id, implemented: true, active: true,
    desired: true, selectable: true, reason: null, ...extra});
  return {schema_version: 1, revision: '3', restart_required: false,
    roles: [role('monitor_analyzer'), role('recorder_logger'), role('gateway')], ...overrides};
}

test('node role projections and update bodies', () => {
  assert.equal(parseNodeRoles(roles()).revision, '3');
  assert.throws(() => parseNodeRoles(roles({revision: '9007199254740992'})),
      {message: 'Invalid node role revision'});
  assert.throws(() => parseNodeRoles(roles({roles: roles().roles.map((r, i) =>
    i === 0 ? {...r, implemented: false} : r)})), {message: 'Inconsistent node role availability'});
  assert.throws(() => parseNodeRoles(roles({checker: {minimum: 1, maximum: 64, saved: 2,
    session: 2, actual_live: 2, restart_required: true, scope: ''}})),
  {message: 'Inconsistent checker restart state'});
  assert.throws(() => assertNodeRolesUpdate({expected_revision: '3', enabled_roles: ['wan_endpoint'],
    confirm_restart_consequences: true}), {message: 'Node role is not implemented'});
  assert.throws(() => assertNodeRolesUpdate({expected_revision: '3', enabled_roles: [],
    confirm_restart_consequences: true, processing_workers: 0, processing_transport: 'packet'}),
  {message: 'Explicit AF_PACKET requires at least one processing worker'});
});

test('software status: consistency and the footer sentence', () => {
  const status = {schema_version: 1, check_policy: 'manual', automatic_install: false,
    installed: {version: '1.0.0', platform: 'linux', arch: 'x86_64', source_commit: 'unknown'},
    check_state: 'never_checked', check_outcome: null, compatibility: 'unknown',
    application_relation: 'unknown', stale: true, stale_after_ms: 1000,
    check_started_at_unix_ms: null, checked_at_unix_ms: null, last_success_at_unix_ms: null,
    published_version: null};
  const parsed = parseSoftwareStatus(status);
  assert.equal(softwareStatusText(parsed, true),
      'Updates: never checked. Administrator manual check only.');
  assert.equal(softwareStatusText(null, true), 'Update status not reported by this node.');
  assert.equal(softwareStatusText(parsed, false),
      'Update status unknown while this node is disconnected.');
  assert.throws(() => parseSoftwareStatus({...status, stale: false}));
  const failed = parseSoftwareStatus({...status, check_state: 'failed', check_outcome: 'timed_out',
    checked_at_unix_ms: 0});
  assert.equal(softwareStatusText(failed, true), 'Update check failed (timed out); availability ' +
      'unknown. Last checked 1970-01-01 00:00:00 UTC.');
});

test('named programmes: layout order, distinct channels, decoded PCM only', () => {
  const stereo = {programme_id: 'main', label: 'Main', layout: 'stereo_left_right',
    channels: [1, 2]};
  assert.deepEqual(parseProgrammes([stereo], 2), [stereo]);
  assert.throws(() => parseProgrammes([{...stereo, channels: [1, 1]}], 2),
      {message: 'Programme channels must be distinct and match the declared role order.'});
  assert.throws(() => parseProgrammes([{...stereo, channels: [1, 3]}], 2),
      {message: 'Programme channels must be distinct and match the declared role order.'});
  assert.throws(() => parseProgrammes([{...stereo, layout: 'auto'}], 2),
      {message: 'Declare an explicit programme layout.'});
  assert.throws(() => parseProgrammes([stereo], 2, false), {message: /require decoded PCM/});
  assert.throws(() => parseProgrammes([stereo, stereo], 2), {message: /unique IDs/});
});

test('events pages: the cursor is never below an event', () => {
  const event = {sequence: 5, utc: '2026-01-01T00:00:00Z', source_id: null, kind: 'x',
    channel: null, state: 'active', message: 'm'};
  assert.equal(parseEvents({events: [event], next_sequence: 5, history_gap: false}).events.length,
      1);
  assert.throws(() => parseEvents({events: [event], next_sequence: 4, history_gap: false}),
      {message: 'Invalid event cursor'});
});
