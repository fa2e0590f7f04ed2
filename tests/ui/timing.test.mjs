// The timing readers: the local daemon's view, the packet observer's view and snapshots, and the
// recorder observations and PCM details the snapshot carries; each refusal refuses the state.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {parsePtp, ptpAlarmLabel, ptpBadgeTone, shownPtpStatus} from '../../ui/assets/ptp.js';
import {packetAlarmLabel, parsePacketObserver,
  parsePacketSnapshot} from '../../ui/assets/ptp-packets.js';
import {parseRecorderDisplay, recorderDisplayRow,
  recorderPeerReason} from '../../ui/assets/recorder-observations.js';
import {parseRecorderPcmDetails} from '../../ui/assets/recorder-pcm-details.js';
import {parseSnapshot} from '../../ui/assets/model.js';
import {GRANDMASTER, VIEW_REF, lockedPtp, packetObserver, packetSnapshot, pcmDetail, pcmDetails,
  peerReport, recorderObservations, recorderReport} from './timing-fixtures.mjs';

const PACKET = {message: 'Invalid PTP packet observation'};
const clone = (value) => structuredClone(value);

test('the daemon view: the server\'s unassessed form, a locked daemon, refusals', () => {
  // What the server writes while no clock reference assesses PTP.
  const unassessed = parsePtp({active_alarm: null, status: 'unavailable',
    reason: 'PTP clock reference is not available in this build', endpoint: '', age_ms: null,
    measurement_age_ms: null, last_success_unix_ms: null, threshold_ns: 0, consecutive_good: 0,
    required_good: 0, profile_diagnostics: null});
  assert.equal(unassessed.ports.length, 0);
  assert.equal(unassessed.clock_quality.clock_class, null);
  const locked = parsePtp(lockedPtp());
  assert.equal(locked.profile_diagnostics.rules.length, 1);
  assert.equal(shownPtpStatus(locked, true), 'locked');
  assert.equal(ptpBadgeTone(locked, true), 'healthy');
  // Offline, a locked daemon reads stale.
  assert.equal(shownPtpStatus(locked, false), 'stale');
  assert.equal(ptpBadgeTone(locked, false), 'alert');
  assert.equal(shownPtpStatus(null, true), 'unavailable');
  const rule = (extra) => lockedPtp({profile_diagnostics: {...lockedPtp().profile_diagnostics,
    rules: [{...lockedPtp().profile_diagnostics.rules[0], ...extra}]}});
  const cases = [
    ['unknown status', lockedPtp({status: 'synchronized'}), 'Invalid PTP state'],
    ['unknown alarm', lockedPtp({active_alarm: 'ptp_drift'}), 'Invalid PTP state'],
    ['consistent rule on stale evidence', rule({evidence: 'stale'}),
      'Unqualified PTP diagnostic result'],
    ['rule source over plain HTTP', rule({source: 'http://example.org/'}),
      'Invalid PTP diagnostic source'],
    ['rule source with a user name', rule({source: 'https://user@example.org/'}),
      'Invalid PTP diagnostic source'],
    ['domain 256', lockedPtp({domain: 256}), 'Invalid PTP integer'],
    ['log interval -129', lockedPtp({ports: [{log_sync_interval: -129}]}),
      'Invalid PTP signed integer'],
    ['257 ports', lockedPtp({ports: Array(257).fill({})}), 'Invalid PTP ports'],
    ['ingress time of 40 digits', lockedPtp({ingress_time_ns: '1'.repeat(40)}),
      'Invalid PTP ingress time'],
    ['grandmaster presence as text', lockedPtp({gm_present: 'yes'}),
      'Invalid PTP grandmaster presence'],
    ['a 2049-character reason', lockedPtp({reason: 'x'.repeat(2049)}), 'Invalid PTP text'],
  ];
  for (const [name, value, message] of cases) {
    assert.throws(() => parsePtp(value), {message}, name);
  }
  assert.equal(ptpAlarmLabel('ptp_lost_sync'), 'PTP not synchronized');
});

test('packet observer view: alarms, currency and snapshot slots', () => {
  const view = parsePacketObserver(packetObserver());
  assert.equal(view.peers[0].peer.grandmaster_identity, GRANDMASTER);
  assert.equal(parsePacketObserver(undefined), null);
  // What the server writes before the observer starts.
  const idle = parsePacketObserver({required: false, active_alarms: [], acknowledged_alarms: [],
    evidence_valid: false, status: 'disabled', reason: 'PTP observation is disabled',
    age_ms: null, current: false, received: '0', rejected: '0', sequence_gaps: '0', global: null,
    peers: []});
  assert.equal(idle.current, false);
  const cases = [
    ['an acknowledged alarm that is not active',
      packetObserver({active_alarms: ['ptp_no_observation'],
        acknowledged_alarms: ['ptp_capture_failure']})],
    ['a duplicate alarm', packetObserver({active_alarms: ['ptp_no_observation',
      'ptp_no_observation']})],
    ['an unknown alarm', packetObserver({active_alarms: ['ptp_stale']})],
    ['current while not observing', packetObserver({status: 'stale'})],
    ['observing but not current', packetObserver({current: false, evidence_valid: false})],
    ['current without an age', packetObserver({age_ms: null})],
    ['valid evidence while not current', packetObserver({status: 'stale', current: false})],
    ['a disabled observer with a snapshot', packetObserver({status: 'disabled', current: false,
      evidence_valid: false})],
    ['a global snapshot with a peer slot', packetObserver({global: packetSnapshot(0)})],
    ['two peers in one slot', packetObserver({peers: [packetSnapshot(0), packetSnapshot(0)]})],
    ['a member too many', packetObserver({extra: 1})],
    ['a counter with a leading zero', packetObserver({received: '042'})],
  ];
  for (const [name, value] of cases) assert.throws(() => parsePacketObserver(value), PACKET, name);
  assert.equal(packetAlarmLabel('ptp_capture_failure'), 'Required PTP capture unavailable');
});

test('packet snapshots: the rules of the document', () => {
  assert.equal(parsePacketSnapshot(packetSnapshot(0)).peer.streams.length, 3);
  const edit = (change) => {
    const value = packetSnapshot(0);
    change(value);
    return value;
  };
  const cases = [
    ['v1 schema on the four-socket transport', edit((v) => {
      v.schema = 'tolvane.ptp_packets.v1';
    })],
    ['v1 document with namespace 0', edit((v) => {
      v.schema = 'tolvane.ptp_packets.v1';
      v.scope.transport = 'ethernet_ipv4_udp';
      v.scope.interface_generation = '3';
    })],
    ['a peer slot equal to the peer count', edit((v) => {
      v.peer_slot = 1;
    })],
    ['a global document with a peer', edit((v) => {
      v.peer_slot = null;
    })],
    ['more unique packets than packets', edit((v) => {
      v.peer.streams[0].unique_packets = '13';
    })],
    ['no packets but a packet fact', edit((v) => {
      Object.assign(v.peer.streams[0], {packets: '0', unique_packets: '0', observed: false,
        clock_chain_breaks: '0'});
    })],
    ['a Sync fact of 43 bytes', edit((v) => {
      v.peer.streams[0].last_accepted_packet.message_length = 43;
    })],
    ['an Announce fact without its facts', edit((v) => {
      v.peer.streams[2].last_accepted_packet.announce = null;
    })],
    ['an observed Announce stream without a grandmaster', edit((v) => {
      v.peer.grandmaster_identity = null;
    })],
    ['a grandmaster without Announce packets', edit((v) => {
      Object.assign(v.peer.streams[2], {packets: '0', unique_packets: '0', observed: false,
        clock_chain_breaks: '0', last_accepted_packet: null, first_observation_ns: '0',
        last_observation_ns: '0'});
    })],
    ['a complete interval on the four-socket transport', edit((v) => {
      v.coverage.complete = true;
    })],
    ['an interval ending after the observation', edit((v) => {
      v.coverage.interval_end_ns = '5001';
    })],
    ['a unicast destination on the four-socket transport', edit((v) => {
      v.peer.destination_kind = 1;
    })],
    ['another multicast group', edit((v) => {
      v.peer.destination_address = 'e0000182';
    })],
    ['a wire mapping in another status', edit((v) => {
      v.wire_mapping.status = 2;
    })],
    ['a silence finding of another profile', edit((v) => {
      v.peer.streams[1].silence.profile = 1;
    })],
    ['a capture timestamp on the four-socket transport', edit((v) => {
      v.peer.streams[0].last_accepted_packet.capture = {seconds: '1', nanoseconds: 0,
        timescale: 1, clock_base_id: '1', generation: '1', source: 1, resolution_ns: 1,
        uncertainty_ns: null};
    })],
    ['an odd TLV length', edit((v) => {
      v.peer.streams[0].last_accepted_packet.tlvs = [[3, 5]];
    })],
    ['zero session', edit((v) => {
      v.session_id = '0';
    })],
  ];
  for (const [name, value] of cases) assert.throws(() => parsePacketSnapshot(value), PACKET, name);
});

test('packet snapshots: the 16384-byte bound and a detached copy', () => {
  // The largest form the rules allow: every fact with 16 TLVs of five-digit values and 20-digit
  // counters wherever a counter stands alone. It stays under the bound and is read.
  const largest = packetSnapshot(0);
  const big = '18446744073709551615';
  for (const key of ['peer_capacity_rejections', 'pair_capacity_rejections',
    'pair_uncertainty_overflows', 'event_drops', 'capture_drops', 'capture_truncations',
    'adapter_queue_losses', 'unknown_coverage_intervals', 'delivery_drops']) {
    largest[key] = big;
  }
  largest.parse_counts = Array(8).fill(big);
  largest.message_counts = Array(16).fill(big);
  for (const stream of largest.peer.streams) {
    stream.last_accepted_packet.tlvs = Array.from({length: 16}, () => [65535, 65534]);
  }
  const size = (value) => new TextEncoder().encode(JSON.stringify(value)).length;
  assert.ok(size(largest) < 16384);
  parsePacketSnapshot(largest);
  // At 16384 bytes or more a document is refused before its members are read further.
  const oversized = structuredClone(largest);
  oversized.peer.streams[0].last_accepted_packet.tlvs = Array.from({length: 1300},
      () => [65535, 65534]);
  assert.ok(size(oversized) >= 16384);
  assert.throws(() => parsePacketSnapshot(oversized), PACKET);
  // The reader hands back a copy: later changes to the answer do not reach the view.
  const source = packetSnapshot(0);
  const copy = parsePacketSnapshot(source);
  source.peer.domain = 9;
  assert.equal(copy.peer.domain, 0);
});

test('recorder observations: reports, legs and peers', () => {
  const document = parseRecorderDisplay(recorderObservations());
  assert.equal(recorderDisplayRow(document, VIEW_REF).this_recorder.legs[1].leg, 'b');
  assert.equal(recorderDisplayRow(document, 'cd'.repeat(32)), null);
  const row = (thisRecorder, paired = peerReport()) => recorderObservations([{view_ref: VIEW_REF,
    this_recorder: thisRecorder, paired_recorder: paired}]);
  const report = recorderReport();
  const historicalPeer = recorderReport({pcm: {...report.pcm, current_at_sample: false},
    recording: {...report.recording, current_write_evidence: false, matches_current_pcm: false},
    clock: {...report.clock, packet_observer: {...report.clock.packet_observer,
      current_at_sample: false, evidence_valid_at_sample: false}}});
  parseRecorderDisplay(row(report, peerReport({state: 'stale', historical: true,
    known_age_lower_bound_ms: 4000, recorder: historicalPeer})));
  const cases = [
    ['a current peer state without a current report',
      row(report, peerReport({state: 'current', current_report: false}))],
    ['a current peer report without a recorder',
      row(report, peerReport({state: 'current', current_report: true,
        known_age_lower_bound_ms: 10}))],
    ['a historical peer report claiming current PCM',
      row(report, peerReport({state: 'stale', historical: true, recorder: report}))],
    ['an unsupported leg with a packet counter', row(recorderReport({legs: [report.legs[0],
      {...report.legs[1], availability: 'unsupported', state: 'unknown', packet_age_ms: null,
        packets: '3', accepted: null, duplicates: null, invalid: null, late: null}]}))],
    ['legs in the wrong order', row(recorderReport({legs: [report.legs[1], report.legs[0]]}))],
    ['committed without a commit receipt', row(recorderReport({recording: {...report.recording,
      state: 'committed', current_write_evidence: false}}))],
    ['an append of 0 frames', row(recorderReport({recording: {...report.recording,
      append: {frames: '0', bytes: '2880'}}}))],
    ['a commit not synced to its manifest', row(recorderReport({recording: {...report.recording,
      state: 'committed', current_write_evidence: false, commit: {positive_frames: '480',
        file_synced: true, manifest_synced: false, namespace_synced: true,
        inventory_acknowledged: true, quota_finalization_settled: true}}}))],
    ['write evidence without matching PCM', row(recorderReport({recording: {...report.recording,
      matches_current_pcm: false}}))],
    ['an observer current while stale', row(recorderReport({clock: {...report.clock,
      packet_observer: {...report.clock.packet_observer, status: 'stale'}}}))],
    ['rolling cadence claimed', row(recorderReport({clock: {...report.clock,
      packet_observer: {...report.clock.packet_observer, rolling_cadence_available: true}}}))],
    ['an all-zero view reference', recorderObservations([{view_ref: '0'.repeat(64),
      this_recorder: report, paired_recorder: peerReport()}])],
    ['replication claimed', {...recorderObservations(), recording_replication: true}],
    ['nine rows', recorderObservations(Array.from({length: 9}, (_, i) => ({
      view_ref: (i + 1).toString(16).padStart(64, 'a'), this_recorder: report,
      paired_recorder: peerReport()})))],
  ];
  for (const [name, value] of cases) {
    assert.throws(() => parseRecorderDisplay(value), {message: 'Invalid bounded recorder ' +
      'observations'}, name);
  }
  assert.equal(recorderPeerReason('remote_changed'), recorderPeerReason('local_changed'));
  assert.equal(recorderPeerReason('peer_unavailable'),
      'Peer observations unavailable · see an administrator');
});

test('recorder PCM details: meters, loudness windows and layouts', () => {
  assert.equal(parseRecorderPcmDetails(pcmDetails()).rows[0].this_recorder.channels, 2);
  const detail = pcmDetail();
  const withAnalysis = (change) => pcmDetails([{source_view_ref: VIEW_REF,
    this_recorder: {...detail, analysis: {...detail.analysis, ...change}}, paired_recorder: null}]);
  const withMeter = (change) => pcmDetails([{source_view_ref: VIEW_REF,
    this_recorder: {...detail, native_meter: {...detail.native_meter, ...change}},
    paired_recorder: null}]);
  const cases = [
    ['48 kHz meter of 480 samples per channel', withMeter({samples_per_channel: '480'})],
    ['a current meter older than 500 ms', withMeter({age_ms: 501})],
    ['a 5.1 layout on a two-channel source', withAnalysis({layout: 'surround51'})],
    ['loudness range measured before 30 s', withAnalysis({loudness_range: {availability:
      'measured', value: 4.2}})],
    ['short term measured before 3 s', withAnalysis({short_term: {availability: 'measured',
      value: -23}})],
    ['a measured clipped-sample count', withAnalysis({clipped_samples: {availability: 'measured',
      value: 0}})],
    ['a local detail with unknown transit age', pcmDetails([{source_view_ref: VIEW_REF,
      this_recorder: {...detail, network_transit_age_unknown: true}, paired_recorder: null}])],
    ['a peer detail with a known transit age', pcmDetails([{source_view_ref: VIEW_REF,
      this_recorder: null, paired_recorder: detail}])],
    ['an unavailable detail with a section', pcmDetails([{source_view_ref: VIEW_REF,
      this_recorder: {...detail, status: 'unavailable'}, paired_recorder: null}])],
    ['a section younger than the known age', pcmDetails([{source_view_ref: VIEW_REF,
      this_recorder: {...detail, known_age_lower_bound_ms: 41}, paired_recorder: null}])],
  ];
  for (const [name, value] of cases) {
    assert.throws(() => parseRecorderPcmDetails(value),
        {message: 'Invalid bounded recorder PCM details'}, name);
  }
  // After 30 s of continuous frames the loudness range may be measured.
  parseRecorderPcmDetails(withAnalysis({continuous_frames: '1440000', short_term:
    {availability: 'measured', value: -23}, loudness_range: {availability: 'measured',
    value: 4.2}}));
});

test('the snapshot carries the timing and recorder readers', () => {
  const base = {protocol: 1, uptime_ms: 5000, sources: []};
  const snapshot = parseSnapshot({...base, clock: {status: 'unknown', ptp: lockedPtp(),
    packet_observer: packetObserver()}, recorder_observations: recorderObservations(),
  recorder_pcm_details: pcmDetails()});
  assert.equal(snapshot.clock.ptp.status, 'locked');
  assert.equal(snapshot.clock.packet_observer.peers.length, 1);
  assert.equal(snapshot.recorder_observations.rows.length, 1);
  const bad = clone(packetObserver());
  bad.acknowledged_alarms = ['ptp_no_observation'];
  assert.throws(() => parseSnapshot({...base, clock: {status: 'unknown', packet_observer: bad}}),
      PACKET);
});
