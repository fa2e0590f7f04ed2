// The recorder groups of a source: what this recorder and its paired recorder reported at
// capture (receive legs, merged PCM, writer receipts, clock evidence), aged by the local time
// since the snapshot was sampled. A group is historical offline, after 3 s, or when the peer's
// report is not current; nothing is called current that the report does not establish.
import {reconcileObservationChildren} from './ptp.js';
import {recorderPeerReason} from './recorder-observations.js';
import {RecorderPcmDetailView} from './recorder-pcm-details.js';
import {packetAlarmLabel} from './ptp-packets.js';

const SNAPSHOT_FRESH_MS = 3000;
const LEG_FRESH_MS = 2000;
const PCM_FRESH_MS = 500;
const RECEIPT_FRESH_MS = 3000;

export const RECORDER_SCOPE = 'Checks are after A/B merge. Native meter and analysis windows ' +
    'are not sample aligned. Cross-recorder alignment is not assessed; no listening/export ' +
    'assembly is inferred.';
export const PAIRED_SCOPE = 'The paired model has two independent recorders, each with A/B ' +
    'receive observations. Actual presence, PCM and writing require evidence. Physical network ' +
    'independence, coordinated failover, recording replication and sample alignment are not ' +
    'inferred.';
export const PAIRED_CLOCK_SCOPE = 'Current peer clock health, offset and sample alignment are ' +
    'not assessed. PTP packet observations do not establish synchronized clock state. No HA ' +
    'failover or synchronized recording is inferred.';
const COMMIT_SCOPE = 'Receipt describes process-restart scope, not power-loss durability or ' +
    'current writing.';

function h(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) node.append(child);
  return node;
}

function words(value) {
  return String(value).replaceAll('_', ' ');
}

function aged(age, elapsed) {
  return age === null ? null : age + Math.max(0, elapsed);
}

function ageText(age) {
  return age === null ? 'unknown' : `${Math.floor(age)} ms`;
}

// The lines of one recorder report.
function reportLines(report, historical, elapsed, peer) {
  const lines = [];
  for (const leg of report.legs) {
    const packetAge = aged(leg.packet_age_ms, elapsed);
    const counters = ['packets', 'accepted', 'duplicates', 'invalid', 'late']
        .map((key) => `${words(key)} ${leg[key] ?? 'unknown'}`).join(' · ');
    const legCurrent = !historical && packetAge !== null && packetAge < LEG_FRESH_MS;
    lines.push(`Leg ${leg.leg.toUpperCase()}: ${words(leg.availability)} · ` +
        (legCurrent ? words(leg.state) : 'last known ' + words(leg.state)) +
        ` · packet age ${ageText(packetAge)} · ${counters}` +
        (legCurrent ? '' : ' · current leg state unavailable'));
  }
  const pcmAge = aged(report.pcm.age_ms, elapsed);
  const pcmCurrent = !historical && report.pcm.current_at_sample && pcmAge !== null &&
      pcmAge <= PCM_FRESH_MS;
  lines.push(`Merged PCM: ${words(report.pcm.availability)} · ${pcmCurrent ? 'current at capture' :
    'not current'} · age ${ageText(pcmAge)} · analytics ${words(report.pcm.analytics_status)}`);
  const r = report.recording;
  const receiptAge = aged(r.receipt_age_ms, elapsed);
  const fresh = receiptAge !== null && receiptAge <= RECEIPT_FRESH_MS;
  let writing;
  if (r.current_write_evidence && r.matches_current_pcm && pcmCurrent && fresh) {
    writing = peer ? 'successful append at peer capture; full transit freshness unknown' :
      'recent successful append';
  } else if (r.state === 'recent_append' || r.state === 'committed') {
    writing = `stale / last known ${words(r.state)}`;
  } else {
    writing = words(r.state);
  }
  lines.push(`Recording: ${words(r.availability)} · ${writing} · receipt age ${ageText(receiptAge)}` +
      (r.append === null ? '' : ` · last append ${r.append.frames} frames, ${r.append.bytes} bytes`) +
      (r.additional_outputs_omitted ? ' · additional outputs omitted' : ''));
  if (r.commit !== null) {
    const c = r.commit;
    lines.push(`Committed segment: ${c.positive_frames} frames · file synced ${c.file_synced} · ` +
        `manifest synced ${c.manifest_synced} · namespace synced ${c.namespace_synced} · ` +
        `inventory acknowledged ${c.inventory_acknowledged} · quota finalization settled ` +
        `${c.quota_finalization_settled}. ${COMMIT_SCOPE}`);
  }
  return lines;
}

function clockLines(clock, historical, elapsed) {
  const o = clock.packet_observer;
  const observerAge = aged(o.age_ms, elapsed);
  return [
    `Local daemon at capture: ${historical ? 'last known ' : ''}${words(clock.pmc.status)} · ` +
        `management age ${ageText(aged(clock.pmc.age_ms, elapsed))} · measurement age ` +
        `${ageText(aged(clock.pmc.measurement_age_ms, elapsed))} · domain ` +
        `${clock.domain ?? 'unknown'}` +
        (clock.pmc_alarm === null ? '' : ` · alarm ${words(clock.pmc_alarm)}`),
    `Packet observer at capture: ${words(o.status)} · ${o.required ? 'required' :
      'not required'} · ${!historical && o.current_at_sample ? 'current at capture' :
      'not current'} · evidence ${!historical && o.evidence_valid_at_sample ? 'valid' :
      'not established'} · age ${ageText(observerAge)}` +
        (o.cumulative_qualified_samples === null ? '' :
          ` · ${o.cumulative_qualified_samples} cumulative qualified samples`) +
        (o.active_alarms.length === 0 ? '' :
          ` · ${o.active_alarms.map(packetAlarmLabel).join(' · ')}`),
  ];
}

function lineNodes(lines, className = 'detail-line') {
  return lines.map((line) => h('p', className, line));
}

// Fills a container with the paired recorder's clock block of the timing workspace.
export function updateRecorderClock(container, clock, online, historical, peer, elapsed) {
  const nodes = [];
  if (peer !== null) nodes.push(h('p', 'detail-line', recorderPeerReason(peer.state)));
  if (clock === null) {
    nodes.push(h('p', 'detail-line', 'PTP unavailable · no paired recorder clock report.'));
  } else {
    nodes.push(...lineNodes(clockLines(clock, historical || !online, elapsed)));
  }
  nodes.push(h('p', 'footnote', PAIRED_CLOCK_SCOPE));
  reconcileObservationChildren(container, nodes);
}

export class RecorderPairView {
  constructor(options = {}) {
    this.standalone = options.standalone === true;
    this.element = h('div', 'recorder-pair');
    this.local = h('section', 'detail-group recorder-local');
    this.localBody = h('div', 'detail-lines');
    this.localDetail = new RecorderPcmDetailView({standalone: this.standalone});
    this.local.append(h('h4', 'group-title', 'This recorder'), this.localBody,
        this.localDetail.element);
    this.peer = h('details', 'detail-group recorder-peer collapsible');
    this.peerSummary = h('summary', 'group-title', 'Paired recorder');
    this.peerBody = h('div', 'detail-lines');
    this.peerDetail = new RecorderPcmDetailView();
    this.peer.append(this.peerSummary, this.peerBody, this.peerDetail.element);
    this.scope = h('p', 'footnote', `${RECORDER_SCOPE} ${PAIRED_SCOPE}`);
    this.element.append(this.local, this.peer, this.scope);
    this.peerSeen = false;
  }

  // row: the observation row (or null); detailRow: the PCM detail row (or null).
  update(row, online, elapsed, detailRow) {
    const stale = !online || elapsed > SNAPSHOT_FRESH_MS;
    if (row === null) {
      reconcileObservationChildren(this.localBody, [h('p', 'detail-line',
          'Recorder observations are not reported for this source.')]);
      reconcileObservationChildren(this.peerBody, [h('p', 'detail-line', recorderPeerReason(''))]);
    } else {
      const local = [this.standalone ? 'Recorder PCM evidence' : 'Recorder evidence',
        ...reportLines(row.this_recorder, stale, elapsed, false),
        ...clockLines(row.this_recorder.clock, stale, elapsed)];
      if (stale) local.push('Last known report; monitor connection stale or report older than 3 s.');
      reconcileObservationChildren(this.localBody, lineNodes(local));
      const p = row.paired_recorder;
      const historical = stale || !p.current_report || p.historical;
      const peerLines = [recorderPeerReason(p.state)];
      if (p.known_age_lower_bound_ms !== null) {
        peerLines.push(`Known report age at least ${ageText(aged(p.known_age_lower_bound_ms,
            elapsed))}; network transit age unknown.`);
      }
      if (p.recorder !== null) {
        peerLines.push(...reportLines(p.recorder, historical, elapsed, true),
            ...clockLines(p.recorder.clock, historical, elapsed));
        if (!this.peerSeen) {
          this.peerSeen = true;
          this.peer.open = true;
        }
      }
      reconcileObservationChildren(this.peerBody, lineNodes(peerLines));
    }
    this.localDetail.update(detailRow?.this_recorder ?? null, online && !stale, elapsed);
    this.peerDetail.update(detailRow?.paired_recorder ?? null, online && !stale, elapsed);
  }
}
