// The Timing / PTP workspace: this recorder's local PTP daemon view, the paired recorder's clock
// report, the passive packet observer, and per source the comparison of declared clock domains
// with the local observation. Every figure is this single observer's; it repaints only while
// active, and in place, so open sections, focus and scroll survive.
import {reconcileObservationChildren, renderPtp} from './ptp.js';
import {PtpPacketCard} from './ptp-packet-view.js';
import {clockSection} from './analysis-view.js';
import {recorderDisplayRow} from './recorder-observations.js';
import {updateRecorderClock} from './recorder-pair-view.js';

const TELEMETRY_FRESH_MS = 3000;

function h(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) node.append(child);
  return node;
}

function words(value) {
  return String(value).replaceAll('_', ' ');
}

function plusElapsed(age, elapsed) {
  return age === null || age === undefined ? 'unknown' :
    `${Math.floor(age + Math.max(0, elapsed))} ms`;
}

function sourceCurrent(source, online, elapsed) {
  const age = source.telemetry_age_ms;
  return online && age !== null && age + elapsed <= TELEMETRY_FRESH_MS &&
      source.declared_clock_checks?.source_observation_current === true;
}

function distinct(values) {
  return [...new Set(values.filter((v) => v !== null && v !== undefined).map(String))];
}

// One row per leg of every source's clock checks (one "Not reported" row without legs).
export function clockReferenceRows(sources, online, elapsed) {
  const rows = [];
  for (const source of sources) {
    const name = source.label || source.source_id;
    const checks = source.declared_clock_checks;
    if (checks === null || checks.legs.length === 0) {
      rows.push({input: `${name} · Not reported`, interface: 'unknown', declared: 'unknown',
        observed: 'unknown', comparison: 'Unknown', evidence: 'No clock-reference diagnostics'});
      continue;
    }
    const current = sourceCurrent(source, online, elapsed);
    for (const leg of checks.legs) {
      const legCurrent = current && leg.evidence === 'current';
      const declared = distinct(leg.reference_checks.map((c) => c.domain?.expected));
      const observed = legCurrent ? distinct(leg.reference_checks.map((c) => c.domain?.observed)) :
        [];
      let evidence;
      if (legCurrent) evidence = words(leg.evidence);
      else if (!online) evidence = 'Last known · monitor offline';
      else if (!current) evidence = 'Source observation unavailable or stale';
      else evidence = words(leg.evidence);
      rows.push({
        input: `${name} · Leg ${leg.leg}`,
        interface: leg.interface,
        declared: declared.length === 0 ? 'unknown' : declared.join(', '),
        observed: observed.length === 0 ? 'unknown' : observed.join(', '),
        comparison: legCurrent ? `${words(leg.status)} · local reference only` :
          'Unknown current comparison',
        evidence: `${evidence} · Telemetry ${plusElapsed(source.telemetry_age_ms, elapsed)} · ` +
            `local management ${plusElapsed(checks.local_observation_age_ms, elapsed)} · local ` +
            `measurement ${plusElapsed(checks.local_measurement_age_ms, elapsed)}`,
      });
    }
  }
  return rows;
}

const COLUMNS = ['Input / leg', 'Interface', 'Declared domain(s)', 'Observed locally for comparison',
  'Compatibility here', 'Evidence / ages'];

export class ClockWorkspace {
  constructor(clockStrip, openMonitor, acknowledge) {
    this.active = false;
    this.element = h('section', 'panel clock-workspace');
    this.element.append(h('p', 'kicker', 'RECORDER TIMING'), h('h2', 'panel-title', 'Timing / PTP'),
        h('p', 'group-note', 'Compare this recorder with a paired recorder only when ' +
          'authenticated peer evidence is available. This is not a full network-domain map.'));
    this.local = h('div', 'detail-lines');
    const localGroup = h('section', 'detail-group');
    localGroup.append(h('h4', 'group-title', 'This recorder'), this.local);
    this.paired = h('div', 'detail-lines');
    const pairedGroup = h('section', 'detail-group');
    pairedGroup.append(h('h4', 'group-title', 'Paired recorder'), this.paired);
    this.packets = new PtpPacketCard(acknowledge, false);
    this.table = h('div', 'clock-references');
    const tableGroup = h('section', 'detail-group');
    tableGroup.append(h('h4', 'group-title', 'Source clock references'), this.table);
    this.select = h('select', 'select');
    this.select.setAttribute('aria-label', 'Source clock reference');
    this.select.addEventListener('change', () => {
      this.key = null;
      this.#paint();
    });
    this.sourceDetails = h('details', 'detail-group collapsible source-clock');
    this.sourceBody = h('div', 'detail-lines');
    this.sourceDetails.append(h('summary', 'group-title',
        'Source clock reference details · declared, compared and unknown'), this.sourceBody);
    this.strip = clockStrip;
    this.diagnostics = h('details', 'detail-group collapsible ptp-diagnostics');
    const open = h('button', 'button secondary', 'Open live monitor');
    open.type = 'button';
    open.addEventListener('click', () => openMonitor());
    this.diagnostics.append(h('summary', 'group-title',
        'Local PTP diagnostics and selected-profile rules · not conformance'), this.strip,
    h('p', 'footnote', 'A daemon-running indication alone does not imply lock. Local sampled ' +
        'lock is not sender certification or standards conformance.'), open);
    this.element.append(localGroup, pairedGroup, this.packets.element, tableGroup, this.select,
        this.sourceDetails, this.diagnostics);
    this.state = null;
    // Not a list of ids: the first paint fills the select even when no source is configured.
    this.sourceIds = null;
  }

  setActive(flag) {
    this.active = flag;
    if (flag) this.#paint();
  }

  update(snapshot, online, elapsed, busy) {
    this.state = {snapshot, online, elapsed, busy};
    if (this.active) this.#paint();
  }

  dispose() {
    this.active = false;
    this.state = null;
  }

  #paint() {
    if (this.state === null || this.state.snapshot === null) return;
    const {snapshot, online, elapsed, busy} = this.state;
    const ptp = snapshot.clock.ptp;
    const status = ptp === null ? 'unavailable' : (online ? ptp.status : `last known ${ptp.status}`);
    const local = [h('p', 'detail-line', `Local daemon: ${status}`),
      h('p', 'detail-line', ptp !== null && online ? ptp.reason :
        `Last reported state: ${ptp?.status ?? 'unavailable'}. Current clock state unknown.`)];
    if (ptp !== null) {
      const observed = online && !['disabled', 'stale', 'unavailable'].includes(ptp.status);
      const present = ptp.gm_present === null ? 'unknown' : (ptp.gm_present ? 'yes' : 'no');
      local.push(h('p', 'detail-line', `${observed ? 'Observed locally' : 'Last loaded observation'}` +
          ` · domain ${ptp.domain ?? 'unknown'} · grandmaster ${ptp.grandmaster_identity ??
            'unknown'} · present ${present}`));
      local.push(h('p', 'detail-line', `Offset ${ptp.offset_ns === null ? 'unknown' :
        `${ptp.offset_ns} ns`} · management age ${plusElapsed(ptp.age_ms, elapsed)} · measurement ` +
          `age ${plusElapsed(ptp.measurement_age_ms, elapsed)}. Offset is from this observer, not ` +
          'end-to-end audio alignment.'));
    }
    local.push(h('p', 'footnote', 'A daemon-running indication alone does not imply lock. Local ' +
        'sampled lock is not sender certification or standards conformance.'));
    reconcileObservationChildren(this.local, local);
    renderPtp(this.strip, ptp, online, elapsed);
    this.#paintSources(snapshot, online, elapsed);
    this.packets.update(snapshot.clock.packet_observer, online, elapsed, busy);
  }

  #paintSources(snapshot, online, elapsed) {
    const sources = snapshot.sources;
    const ids = sources.map((s) => s.source_id).join('\u0000');
    if (ids !== this.sourceIds) {
      this.sourceIds = ids;
      const previous = this.select.value;
      const options = [h('option', '', 'Select a source')];
      options[0].value = '';
      for (const source of sources) {
        const option = h('option', '', `${source.label || source.source_id} [${source.source_id}]`);
        option.value = source.source_id;
        options.push(option);
      }
      this.select.replaceChildren(...options);
      this.select.value = sources.some((s) => s.source_id === previous) ? previous :
        (sources[0]?.source_id ?? '');
    } else {
      for (const option of this.select.options) {
        const source = sources.find((s) => s.source_id === option.value);
        if (source === undefined) continue;
        const label = `${source.label || source.source_id} [${source.source_id}]`;
        if (option.textContent !== label) option.textContent = label;
      }
    }
    const rows = clockReferenceRows(sources, online, elapsed);
    const table = h('table', 'clock-table');
    const head = h('tr', '', ...COLUMNS.map((c) => h('th', '', c)));
    const body = h('tbody', '', ...rows.map((r) => h('tr', '', ...[r.input, r.interface,
      r.declared, r.observed, r.comparison, r.evidence].map((v) => h('td', '', v)))));
    table.append(h('thead', '', head), body);
    reconcileObservationChildren(this.table, rows.length === 0 ?
      [h('p', 'detail-line', 'No source clock references reported. Unknown is not a healthy ' +
        'domain.')] : [table]);
    const selected = sources.find((s) => s.source_id === this.select.value) ?? null;
    if (selected === null) {
      reconcileObservationChildren(this.sourceBody, [h('p', 'detail-line',
          'Select an available source. No comparison is inferred.')]);
    } else {
      const current = online && selected.telemetry_age_ms !== null &&
          selected.telemetry_age_ms + elapsed <= TELEMETRY_FRESH_MS;
      reconcileObservationChildren(this.sourceBody,
          [clockSection(selected.declared_clock_checks, current)]);
    }
    const row = recorderDisplayRow(snapshot.recorder_observations, selected?.recorder_view_ref);
    if (row === null || row.paired_recorder.recorder === null) {
      reconcileObservationChildren(this.paired, [h('p', 'detail-line', 'PTP unavailable'),
        h('p', 'detail-line', 'No paired recorder is configured or reported for the selected ' +
          'source; no peer clock is inferred.')]);
    } else {
      const peer = row.paired_recorder;
      updateRecorderClock(this.paired, peer.recorder.clock, online,
          !peer.current_report || peer.historical, peer, elapsed);
    }
  }
}
