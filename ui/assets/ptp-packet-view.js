// The packet observer's card: what the passive observer of Sync, Follow_Up and Announce messages
// reports, its capture scope and coverage, per-peer stream facts, and the acknowledgement of its
// two system alarms. Observations are never shown as synchronised clock state, and a stale
// channel reads as last known. The buttons are built once, so focus survives every repaint.
import {reconcileObservationChildren} from './ptp.js';
import {DARWIN_TRANSPORT, PACKET_ALARMS, packetAlarmLabel} from './ptp-packets.js';

const FRESH_MS = 3000;
const STREAM_NAMES = ['Sync', 'Follow_Up', 'Announce'];
const CAPTURE_SOURCES = {1: 'kernel software', 2: 'hardware', 3: 'replay'};
const TIMESCALES = {0: 'unknown timescale', 1: 'UTC', 2: 'TAI', 3: 'monotonic'};

function h(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) node.append(child);
  return node;
}

function grouped(decimal) {
  return decimal.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export function packetObserverCurrent(observer, online, elapsed) {
  return observer !== null && online && observer.current && elapsed <= FRESH_MS;
}

export class PtpPacketCard {
  constructor(acknowledge, peerPlaceholder = true) {
    this.acknowledge = acknowledge;
    this.peerPlaceholder = peerPlaceholder;
    this.element = h('section', 'detail-group packet-card');
    const head = h('div', 'panel-head');
    this.title = h('h4', 'group-title', 'PTP packet observer');
    this.badge = h('span', 'badge', 'Unavailable');
    head.append(this.title, this.badge);
    this.alarmLine = h('p', 'detail-line alert');
    this.body = h('div', 'detail-lines');
    this.buttons = new Map();
    const actions = h('div', 'row packet-actions');
    for (const kind of PACKET_ALARMS) {
      const button = h('button', 'button secondary');
      button.type = 'button';
      button.hidden = true;
      button.addEventListener('click', () => {
        if (!button.disabled) this.acknowledge(kind);
      });
      this.buttons.set(kind, button);
      actions.append(button);
    }
    this.element.append(head, this.alarmLine, this.body, actions);
  }

  update(observer, online, elapsed, busy) {
    const current = packetObserverCurrent(observer, online, elapsed);
    let badge = 'Unavailable';
    if (observer !== null) {
      if (!online || (observer.status === 'observing' && !current)) badge = 'Last known';
      else if (current) badge = 'Channel current';
      else badge = observer.status.replaceAll('_', ' ');
    }
    const active = observer?.active_alarms ?? [];
    if (this.badge.textContent !== badge) this.badge.textContent = badge;
    const tone = active.length > 0 ? 'alert' : (current ? 'healthy' : 'neutral');
    if (this.badge.dataset.tone !== tone) this.badge.dataset.tone = tone;
    const alarmText = active.map((kind) => `${current ? 'Active alarm' :
      'Last known active alarm'}: ${packetAlarmLabel(kind)}`).join(' · ');
    if (this.alarmLine.textContent !== alarmText) this.alarmLine.textContent = alarmText;
    this.alarmLine.hidden = alarmText === '';
    reconcileObservationChildren(this.body, this.#lines(observer, current, elapsed));
    for (const [kind, button] of this.buttons) {
      const isActive = active.includes(kind);
      const acknowledged = observer?.acknowledged_alarms.includes(kind) ?? false;
      const label = `${acknowledged ? 'Acknowledged' : 'Acknowledge'} · ${packetAlarmLabel(kind)}`;
      if (button.textContent !== label) button.textContent = label;
      if (button.hidden !== !isActive) button.hidden = !isActive;
      const disabled = !(online && !busy && isActive && !acknowledged);
      if (button.disabled !== disabled) button.disabled = disabled;
    }
  }

  #lines(observer, current, elapsed) {
    if (observer === null) {
      return [h('p', 'detail-line', 'No packet observer telemetry is provided by this server.')];
    }
    const age = observer.age_ms === null ? 'unknown' :
      `${Math.floor(observer.age_ms + Math.max(0, elapsed))} ms`;
    const nodes = [
      h('p', 'detail-line', observer.reason === '' ?
        'No packet observer telemetry is provided by this server.' : observer.reason),
      h('p', 'detail-line', `${observer.required ? 'Required observer' :
        'Observer not required'} · ${current ? 'Fresh private channel' :
        'Current channel evidence unavailable'} · channel age ${age}. Channel freshness is not ` +
          'synchronized clock state.'),
      h('p', 'detail-line', current && observer.evidence_valid ?
        'Current packet evidence is valid for the required observation.' :
        'Current packet evidence is not established.'),
    ];
    const global = observer.global;
    if (global !== null) {
      const s = global.scope;
      nodes.push(h('p', 'detail-line', s.transport === DARWIN_TRANSPORT ?
        `Interface ${s.interface_name} [${s.ifindex}] · IPv4 multicast UDP only · session ` +
          `${global.session_id}. VLAN, interface incarnation and namespace evidence unavailable. ` +
          'Userspace observation time only; packet arrival timestamps and complete capture ' +
          'unavailable.' :
        `Interface ${s.interface_name} [${s.ifindex}] · generation ${s.interface_generation} · ` +
          `namespace ${s.network_namespace_id} · session ${global.session_id} · observation ` +
          `clock ${global.observation_clock_id}`));
      const c = global.coverage;
      const qualifies = c.complete ? 'Coverage qualifies as complete.' :
        'Coverage does not qualify as complete.';
      nodes.push(h('p', 'detail-line', `Last closed interval ${c.interval_start_ns}–` +
          `${c.interval_end_ns} ns · ${c.closed ? 'closed' : 'initial boundary'} · filter ` +
          `completeness ${c.selected_filter_complete ? 'reported complete' : 'unverified'} · ` +
          `interval drops ${c.drop_count_known ? c.capture_drops : 'unknown'} · normalization ` +
          `damage ${c.normalization_damage}. ${qualifies}`));
    }
    const drops = global === null ? 'unknown' : global.delivery_drops;
    nodes.push(h('p', 'detail-line', `Private records ${grouped(observer.received)} · rejected ` +
        `${grouped(observer.rejected)} · telemetry sequence gaps ` +
        `${grouped(observer.sequence_gaps)} · delivery drops ${drops}. Telemetry gaps are not ` +
        'measured PTP packet loss.'));
    nodes.push(h('p', 'footnote', 'Rolling cadence is not assessed; cumulative samples are not a ' +
        'message-rate measurement.'));
    const table = h('details', 'collapsible packet-facts');
    table.append(h('summary', '', 'Packet facts and cumulative qualified samples'));
    const rows = [];
    for (const snapshot of observer.peers) {
      const peer = snapshot.peer;
      peer.streams.forEach((stream, index) => {
        const fact = stream.last_accepted_packet;
        let provenance = 'Capture timestamp unavailable; no receive-time substitute';
        if (fact?.capture) {
          const cap = fact.capture;
          provenance = `${CAPTURE_SOURCES[cap.source]} · ${TIMESCALES[cap.timescale]} · clock ` +
              `base ${cap.clock_base_id} · generation ${cap.generation} · precision ` +
              `${cap.resolution_ns === 0 ? 'unknown' : `${cap.resolution_ns} ns`} · uncertainty ` +
              `${cap.uncertainty_ns === null ? 'unknown' : `${cap.uncertainty_ns} ns`}`;
        }
        rows.push(h('li', 'detail-line packet-row',
            h('span', 'mono', `Domain ${peer.domain} · ${peer.source_port_identity} · ` +
                STREAM_NAMES[index]),
            h('span', '', ` ${grouped(stream.packets)} accepted · ${grouped(stream.unique_packets)} ` +
                `unique · observed sequence gaps ${grouped(stream.observed_sequence_gaps)}`),
            h('span', '', ` · latest ${fact === null ? 'none' : `${fact.observation_ns} ns`} · ` +
                provenance),
            h('span', '', ` · ${grouped(stream.unique_packets)} cumulative qualified samples · ` +
                `${stream.mean_available ? `retained mean ${stream.interarrival_mean_ns} ns` :
                  'mean unavailable'} · ${grouped(stream.clock_chain_breaks)} clock-chain breaks`)));
      });
    }
    if (rows.length === 0) {
      table.append(h('p', 'detail-line', 'No peer packet facts are available. This is not a ' +
          'sender-loss measurement.'));
    } else {
      table.append(h('ul', 'packet-rows', ...rows));
    }
    nodes.push(table);
    return nodes;
  }
}
