// The application: one MonitorApp on the element with id "app". It reads how the operator gets
// access, signs in with a bearer token kept only in memory, builds the dashboard for the role,
// keeps the live state and the background read owners running and repaints ten times a second.
// Nothing is shown as current when it is not; every server text is set as text, never as HTML,
// and a late answer of an older sign-in epoch is dropped everywhere.
import {ApiClient, ApiError, NOT_AVAILABLE, ReadRevisions, TOKEN_TEXT, isAbort,
  notAvailable} from './api.js';
import {RequestBudget} from './request-budget.js';
import {RequestWork} from './request-work.js';
import {LiveState} from './live-state.js';
import {METER_FRESH_MS, TELEMETRY_FRESH_MS, ageText, dbText, effectiveAge, effectiveState,
  humanize, isRaised, meterIsFresh, meterPercent, parseEvents, parseNotificationDestinations,
  parseNotificationTest, parseQualityView, parseSession, parseSnapshot} from './model.js';
import {copyObservationText} from './ab-copy.js';
import {localReceiveTopology} from './local-topology.js';
import {ANALYSIS_STANDARDS, LAYOUT_ROLES, LOUDNESS_LAYOUTS} from './config-model.js';
import {programmeLabel, sameProgramme} from './programme.js';
import {softwareStatusText} from './software-status.js';
import {WORKSPACE_LABELS, PRESENTATION_KEY, Workspaces} from './workspace.js';
import {SourceCatalogueReader} from './api.js';
import {ConfigPanel} from './config.js';
import {SapPanel} from './sap.js';
import {RavennaPanel} from './ravenna.js';
import {NmosPanel} from './nmos.js';
import {SourcesWorkspace} from './sources-workspace.js';
import {SystemWorkspace} from './system-workspace.js';
import {NodeRolesPanel} from './node-roles.js';
import {RtcIoLimitPanel} from './rtc-io-limit.js';
import {PacketAnalysisView} from './analysis-view.js';
import {ptpAlarmLabel, renderPtp} from './ptp.js';
import {packetAlarmLabel} from './ptp-packets.js';
import {ClockWorkspace} from './clock-workspace.js';
import {FAST_POLL_MS, ListenPanel} from './listen.js';
import {IncidentPanel} from './incidents.js';
import {IncidentsWorkspace} from './incidents-workspace.js';
import {recorderDisplayRow} from './recorder-observations.js';
import {recorderPcmDetailRow} from './recorder-pcm-details.js';
import {RecorderPairView} from './recorder-pair-view.js';
import {RecorderOperatorWorkspace} from './recorder-operator-workspace.js';

const PRODUCT = 'Tolvane ST 2110-30 / ST 2110-31 Monitor and Recorder';
const REPAINT_MS = 100;
const PAGE_SIZE = 32;
const COMPACT_FROM = 128;
const MAX_EVENTS = 200;

const T = {
  readingAccess: 'Reading monitor access settings…',
  accessFailed: 'Could not read access settings. Retry the access check or sign in with an ' +
      'operator token.',
  retryAccess: 'Retry access check',
  signInTitle: `${PRODUCT} · Sign in`,
  signInSubtitle: 'ST 2110-30 / ST 2110-31 Monitor and Recorder',
  signInLead: 'Know what’s arriving.',
  signInText: 'Live source health, sample-peak and RMS meters, and an ordered record of alarms ' +
      'at this probe.',
  tokenLabel: 'Operator access token',
  tokenHelp: 'Use an operator or administrator token (existing viewer tokens remain valid) from ' +
      'your local monitor configuration. It stays in memory; reloading signs you out.',
  openMonitor: 'Open monitor',
  checking: 'Checking access…',
  finishing: 'Finishing sign out…',
  footnote: 'Monitoring · Incident recording · Programme recording',
  rejected: 'Token rejected. Check the token and try again.',
  unable: 'Unable to sign in. Check the token and that the local monitor is running.',
  expired: 'Your session expired. Sign in again.',
  stateExpired: 'Your session expired or the token was rejected. Sign in again.',
  connected: 'Connected',
  stale: 'Disconnected / stale',
  awaiting: 'Awaiting telemetry',
  persistence: 'Event persistence is unhealthy. Live detection continues, but event history ' +
      'may have gaps.',
  offline: 'Live telemetry is unavailable. Source status is unknown and meters are invalidated. ' +
      'Retrying automatically.',
  waiting: 'Waiting for authenticated telemetry. No source is known healthy.',
  noSources: 'No sources configured. Add a source in the local monitor configuration and ' +
      'restart the service.',
  noMatch: 'No sources match the attention filter.',
  firstSnapshot: 'Waiting for the first authenticated snapshot…',
  savingAlarm: 'Saving alarm action…',
  loadingHistory: 'Loading analysis history…',
  acknowledged: 'Alarm acknowledged. The detector remains active until it recovers.',
  muted: 'Maintenance mute saved. The detector state is unchanged.',
  ackForbidden: 'Acknowledgement is not permitted for this alarm in the current configured scope.',
  adminRequired: 'Administrator access is required for this action.',
  actionUnconfirmed: 'The alarm action could not be confirmed. Check the next snapshot before ' +
      'trying again.',
  eventsUnavailable: 'Event history unavailable. Last loaded events are shown; live state ' +
      'continues.',
  historyGap: 'History gap: some events are no longer available. Current source state was ' +
      'refreshed.',
};

const METER_GUIDE = [
  'RMS is the square root of the mean squared PCM amplitude over a 100 ms window. The filled ' +
      'bar shows RMS; the bright tick shows sample peak.',
  'A full-scale sine is about −3.01 dBFS RMS. Exact silence is shown below the −72 dBFS ' +
      'display floor. These are sample-peak meters, not true peak or LUFS.',
  'Grey meters mean invalid, missing or stale measurements. Meter data expires after 500 ms. ' +
      'Telemetry older than 3 s cannot show a healthy source.',
  'Counters describe this receiver. Near-full-scale is a warning, not proof of analogue ' +
      'clipping. Downstream delivery and PTP accuracy are not established.',
];

const COUNTER_LABELS = {
  arrival_pauses: ['Forward RTP arrival pauses (>100 ms)', 'Intervals strictly greater than ' +
      '100 ms between accepted forward RTP observations. A timing observation does not prove ' +
      'source sample loss.'],
  clock_regressions: ['Monotonic observation regressions', 'Accepted forward RTP observations ' +
      'whose monotonic time is earlier than the previous accepted forward observation. This ' +
      'does not prove source sample loss.'],
  pcm_ring_dropped: ['Ring pressure drops (publication units)', 'Source PCM publication units ' +
      'dropped because no ring slot was free, including shorter boundary units. Valid boundary ' +
      'prefixes are otherwise preserved for recording. This is not a missing RTP sample count.'],
  arrival_pause_max_ns: ['Longest arrival pause (ns)', 'Largest observed forward RTP arrival ' +
      'pause. It does not identify sender, network or receiver cause.'],
  receive_service_max_gap_ns: ['Longest receive service gap (ns)', 'Largest gap between ' +
      'receive-loop tick callbacks. Includes scheduling, processing and blocking; not a kernel ' +
      'descheduling measurement.'],
  receive_service_gap_events: ['Receive service gaps (>100 ms)', 'Receive-loop tick intervals ' +
      'strictly greater than 100 ms. A service stall does not prove missing source samples.'],
  arrival_pause_service_observed: ['Arrival pauses with service evidence', 'Arrival pauses ' +
      'with intervening receive-loop service observations. Missing observations leave service ' +
      'attribution unknown.'],
  arrival_pause_service_gap: ['Arrival pauses with coincident service gaps', 'Observed arrival ' +
      'pauses containing a receive service gap greater than 100 ms. Coincidence is not proof of ' +
      'sender, network or scheduler cause.'],
};

const PCM_DISCONTINUITY = {
  2: ['Source/timeline interruption events', 'Sequence or RTP timestamp interruptions, unseen ' +
      'reordered/late packets, and concealment callbacks. This is not a count or proof of ' +
      'missing source samples.'],
  1: ['Source/timing interruption events (legacy combined)', 'Legacy telemetry combines ' +
      'source/timeline interruptions, arrival pauses and monotonic-clock regressions. This is ' +
      'not a missing-sample count.'],
  unknown: ['Source/timing interruption events (legacy/unknown)', 'The engine telemetry ' +
      'version is unavailable or unrecognized. Treat this as a potentially combined ' +
      'source/timing counter, not a missing-sample count.'],
};

// ---------------------------------------------------------------------------------------------
// Small DOM helpers: texts are written only when they differ, so a repaint touches nothing that
// did not change and focus stays where the operator left it.

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

function setTone(node, tone) {
  const value = tone ?? 'neutral';
  if (node.dataset.tone !== value) node.dataset.tone = value;
}

function button(text, className = 'button') {
  const node = el('button', className, text);
  node.type = 'button';
  return node;
}

function section(title, kicker) {
  const node = el('section', 'panel');
  if (kicker) node.append(el('p', 'kicker', kicker));
  const heading = el('h2', 'panel-title', title);
  node.append(heading);
  return node;
}

const numberFormat = new Intl.NumberFormat('en-US');

function grouped(value) {
  if (value === null || value === undefined) return 'Unavailable';
  const text = numberFormat.format(value);
  return Number.isSafeInteger(value) ? text : `${text} (approx.)`;
}

export function utcText(value) {
  const date = typeof value === 'number' ? new Date(value) : new Date(String(value));
  if (Number.isNaN(date.getTime())) return 'Time unavailable';
  return `${date.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
}

export function uptimeText(ms) {
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 3600)}h ${Math.floor(seconds / 60) % 60}m ${seconds % 60}s`;
}

export function stepText(stepNs) {
  const negative = stepNs.startsWith('-');
  const digits = (negative ? stepNs.slice(1) : stepNs).padStart(7, '0');
  const whole = digits.slice(0, -6).replace(/^0+(?=\d)/, '');
  const fraction = digits.slice(-6).replace(/0+$/, '');
  return `${negative ? '−' : '+'}${whole}${fraction ? `.${fraction}` : ''} ms`;
}

function stateTone(value) {
  return {receiving: 'healthy', analyzing: 'healthy', lost: 'alert', degraded: 'warning'}[value] ??
    'neutral';
}

function signed(value, digits = 1) {
  if (value === null || value === undefined) return 'Unknown';
  return value.toFixed(digits).replace('-', '−');
}

// ---------------------------------------------------------------------------------------------
// One channel meter: the RMS bar and the sample-peak tick move through the CSSOM (a transform,
// so the box never changes size); a stale or invalid meter is grey.

export class MeterView {
  constructor(channel) {
    this.channel = channel;
    this.row = el('div', 'meter-row');
    this.row.dataset.channel = String(channel);
    const label = el('span', 'meter-label', `CH ${String(channel).padStart(2, '0')}`);
    this.track = el('div', 'meter-track');
    this.track.setAttribute('role', 'img');
    this.fill = el('div', 'meter-fill');
    this.tickLane = el('div', 'meter-tick-lane');
    this.tick = el('div', 'meter-tick');
    this.tickLane.append(this.tick);
    this.track.append(this.fill, this.tickLane);
    this.peak = el('span', 'meter-value', 'Unavailable');
    this.rms = el('span', 'meter-value', 'Unavailable');
    this.row.append(label, this.track, this.peak, this.rms);
    this.scale = -1;
    this.offset = -1;
  }

  update(meter, fresh) {
    const valid = fresh && meter !== undefined && meter.valid;
    this.row.classList.toggle('invalid', !valid);
    const rms = valid ? meterPercent(meter.rms_dbfs) : 0;
    const peak = valid && meter.peak_dbfs !== null ? meterPercent(meter.peak_dbfs) : null;
    if (rms !== this.scale) {
      this.scale = rms;
      this.fill.style.transform = `scaleX(${(rms / 100).toFixed(4)})`;
    }
    setHidden(this.tick, peak === null);
    if (peak !== null && peak !== this.offset) {
      this.offset = peak;
      this.tickLane.style.transform = `translateX(${peak.toFixed(2)}%)`;
    }
    this.fill.classList.toggle('hot', valid && meter.rms_dbfs !== null && meter.rms_dbfs >= -3);
    this.tick.classList.toggle('hot', valid && meter.peak_dbfs !== null && meter.peak_dbfs >= -0.1);
    const peakText = dbText(valid ? meter.peak_dbfs : null, valid);
    const rmsText = dbText(valid ? meter.rms_dbfs : null, valid);
    setText(this.peak, peakText);
    setText(this.rms, rmsText);
    const label = valid ? `Sample peak ${peakText} dBFS, RMS ${rmsText} dBFS` :
      'Measurement unavailable or stale';
    if (this.track.getAttribute('aria-label') !== label) this.track.setAttribute('aria-label', label);
  }
}

// ---------------------------------------------------------------------------------------------
// One alarm row with its actions.

export class AlarmView {
  constructor(alarm, role, dispatch) {
    this.id = alarm.id;
    this.dispatch = dispatch;
    this.sourceId = null;
    this.row = el('li', 'alarm-row');
    this.title = el('span', 'alarm-title');
    this.badge = el('span', 'badge');
    this.detail = el('span', 'alarm-detail');
    this.ack = button('Acknowledge');
    this.ack.addEventListener('click', () => this.dispatch({kind: 'ack', source_id: this.sourceId,
      alarm_id: this.id}));
    const actions = el('span', 'alarm-actions');
    actions.append(this.ack);
    if (role === 'admin') {
      this.duration = el('select', 'select');
      this.duration.setAttribute('aria-label', 'Maintenance mute duration');
      for (const [label, seconds] of [['5 min', 300], ['15 min', 900], ['1 hour', 3600]]) {
        const option = el('option', '', label);
        option.value = String(seconds);
        this.duration.append(option);
      }
      this.mute = button('Mute');
      this.mute.addEventListener('click', () => this.dispatch({kind: 'mute',
        source_id: this.sourceId, alarm_id: this.id,
        duration_seconds: Number(this.duration.value)}));
      actions.append(this.duration, this.mute);
    }
    const head = el('span', 'alarm-head');
    head.append(this.title, this.badge);
    this.row.append(head, this.detail, actions);
  }

  update(alarm, sourceId, online, busy, showInactive) {
    this.sourceId = sourceId;
    const parts = [];
    if (alarm.programme !== null) parts.push(alarm.programme.label);
    parts.push(humanize(alarm.kind));
    if (alarm.channel !== null) parts.push(`CH ${alarm.channel}`);
    setText(this.title, parts.join(' · '));
    setText(this.badge, humanize(alarm.state));
    const raised = isRaised(alarm);
    setTone(this.badge, raised ? 'alert' : (alarm.state === 'pending_raise' ? 'warning' : 'neutral'));
    setText(this.detail, `${alarm.acknowledged ? 'Acknowledged' : 'Unacknowledged'}` +
        (alarm.muted_until_utc !== null ?
          ` · Maintenance mute until ${utcText(alarm.muted_until_utc)}` :
          ' · Notifications not muted'));
    setDisabled(this.ack, !(online && !busy && raised && !alarm.acknowledged));
    if (this.mute) setDisabled(this.mute, !(online && !busy && alarm.state !== 'disabled'));
    setHidden(this.row, !raised && alarm.state !== 'pending_raise' && !showInactive);
  }
}

// ---------------------------------------------------------------------------------------------
// One source: its card in the list and its detail in the inspector.

export class SourceView {
  constructor(sourceId, role, dispatch, select) {
    this.sourceId = sourceId;
    this.role = role;
    this.dispatch = dispatch;
    this.selected = false;
    this.meters = new Map();
    this.alarms = new Map();
    this.counters = new Map();
    this.historySerial = 0;
    this.qualityIdentity = '';
    this.scopeIdentity = '';
    this.engineRun = null;
    this.settingsRevision = null;
    this.#buildCard(select);
    this.#buildDetail();
  }

  #buildCard(select) {
    this.card = el('article', 'source-card');
    this.card.dataset.sourceId = this.sourceId;
    const head = el('header', 'card-head');
    const titles = el('div', 'card-titles');
    this.title = el('h3', 'card-title');
    this.subtitle = el('p', 'card-subtitle');
    titles.append(this.title, this.subtitle);
    this.badge = el('span', 'badge');
    head.append(titles, this.badge);
    this.freshness = el('p', 'card-line');
    this.meterBox = el('div', 'meters');
    const scale = el('div', 'meter-row meter-scale');
    scale.setAttribute('aria-hidden', 'true');
    const ticks = el('span', 'meter-track scale-track');
    for (const mark of ['−72', '−48', '−24', '0']) ticks.append(el('span', 'scale-mark', mark));
    scale.append(el('span', 'meter-label', 'Channel'), ticks, el('span', 'meter-value', 'Peak'),
        el('span', 'meter-value', 'RMS'));
    this.meterRows = el('div', 'meter-rows');
    this.meterBox.append(scale, this.meterRows);
    this.attention = el('p', 'card-line');
    this.inspect = button('Inspect source', 'button secondary');
    this.inspect.addEventListener('click', () => select(this.sourceId));
    this.card.append(head, this.freshness, this.meterBox, this.attention, this.inspect);
  }

  #buildDetail() {
    this.detail = el('div', 'source-detail');
    // Receive paths.
    const paths = el('section', 'detail-group');
    this.pathsTitle = el('h4', 'group-title', 'This recorder');
    this.pathsNote = el('p', 'group-note', 'Receive A · Receive B');
    paths.append(this.pathsTitle, this.pathsNote);
    this.abSummary = el('p', 'detail-line');
    this.legLines = [el('p', 'detail-line'), el('p', 'detail-line')];
    this.mergedLine = el('p', 'detail-line');
    this.counterLine = el('p', 'detail-line');
    const paired = el('div', 'detail-subgroup');
    this.pairedFixed = paired;
    this.recorderPair = new RecorderPairView();
    this.recorderPair.element.hidden = true;
    paired.append(el('h4', 'group-title', 'Paired recorder'), el('span', 'badge', 'Unavailable'),
        el('p', 'detail-line', 'No paired-recorder observation is provided for this source in ' +
          'current bounded coverage. No peer identity, source match or HA relationship is ' +
          'inferred.'),
        el('p', 'footnote', 'A/B path redundancy and recorder/node redundancy are separate. ' +
          'Four possible receive observations do not establish four independent networks or ' +
          'coordinated failover.'));
    paths.append(this.abSummary, ...this.legLines, this.mergedLine, this.counterLine, paired,
        this.recorderPair.element);
    // Packet analysis: its view is a module of its own.
    this.packetView = new PacketAnalysisView();
    const packets = this.packetView.element;
    // Live loudness.
    this.loudness = el('section', 'detail-group');
    this.loudnessLines = el('div', 'detail-lines');
    this.loudness.append(el('h4', 'group-title', 'Live loudness and channel analysis'),
        this.loudnessLines);
    // Analysis history.
    const history = el('section', 'detail-group');
    this.scope = el('select', 'select');
    this.scope.setAttribute('aria-label', 'Analysis and programme scope');
    this.loadHistory = button('Load 10-minute analysis history', 'button secondary');
    this.loadHistory.addEventListener('click', () => this.#requestHistory());
    this.closeHistory = button('Close analysis history', 'button secondary');
    this.closeHistory.hidden = true;
    this.closeHistory.addEventListener('click', () => this.resetHistory());
    this.historyArea = el('div', 'detail-lines');
    this.historyArea.hidden = true;
    const controls = el('div', 'row');
    controls.append(this.scope, this.loadHistory, this.closeHistory);
    history.append(el('h4', 'group-title', 'Analysis and programme scope'),
        el('p', 'group-note', 'Physical and named-programme alarms are independent. Programme ' +
          'incidents and recordings retain the map observed at onset or recording; later edits ' +
          'do not relabel history. Programme recording is explicitly selected in logger ' +
          'settings.'), controls, this.historyArea);
    // Alarms.
    const alarms = el('section', 'detail-group');
    this.alarmSummary = el('h4', 'group-title');
    const toggle = el('label', 'check');
    this.showInactive = el('input');
    this.showInactive.type = 'checkbox';
    toggle.append(this.showInactive, ' Show inactive detectors');
    this.alarmList = el('ul', 'alarm-list');
    this.alarmEmpty = el('p', 'detail-line');
    alarms.append(this.alarmSummary, toggle, this.alarmList, this.alarmEmpty);
    // Engine counters.
    const counters = el('section', 'detail-group');
    this.engineLine = el('p', 'detail-line');
    this.counterRows = el('dl', 'counters');
    counters.append(el('h4', 'group-title', 'Engine counters'), this.engineLine, this.counterRows);
    this.detail.append(paths, packets, this.loudness, history, alarms, counters);
  }

  select(flag) {
    this.selected = flag;
    this.card.classList.toggle('selected', flag);
    if (flag) this.inspect.setAttribute('aria-pressed', 'true');
    else this.inspect.setAttribute('aria-pressed', 'false');
  }

  resetHistory() {
    this.historySerial += 1;
    this.historyArea.replaceChildren();
    this.historyArea.hidden = true;
    this.closeHistory.hidden = true;
  }

  #requestHistory() {
    this.historySerial += 1;
    const serial = this.historySerial;
    const programme = this.programmes?.find((p) => p.programme_id === this.scope.value) ?? null;
    this.historyArea.hidden = false;
    this.closeHistory.hidden = false;
    this.historyArea.replaceChildren(el('p', 'detail-line', 'Loading selected source history…'));
    this.dispatch({kind: 'history', source_id: this.sourceId, programme, serial,
      view: this});
  }

  // The history answer, or an error message when the read failed.
  historyAnswer(serial, programme, answer, failure) {
    if (serial !== this.historySerial) return;
    if (failure !== undefined) {
      this.historyArea.replaceChildren(el('p', 'detail-line', failure));
      return;
    }
    if (!sameProgramme(answer.programme, programme) || answer.source_id !== this.sourceId ||
        answer.history_engine_run !== this.engineRun ||
        (this.settingsRevision !== null &&
         answer.history_settings_revision !== this.settingsRevision)) {
      this.historyArea.replaceChildren(el('p', 'detail-line',
          'History context changed. Refresh the monitor and load again.'));
      return;
    }
    const lines = [el('p', 'detail-line', `${programme === null ? 'Physical source' :
      programme.label} · Last-known in-memory 5-second snapshots · ${answer.history.length}/120 ` +
      'points · observer time, not source UTC')];
    for (const point of answer.history) {
      const m = point.measurement;
      lines.push(el('p', 'detail-line mono', `${point.observed_ns} ns · S ` +
          `${signed(m.short_term_lufs)} ${m.unit} · I ${signed(m.integrated_lufs)} ${m.unit} · ` +
          `TP ${m.true_peak_dbtp.map((v) => signed(v)).join(' / ')} dBTP`));
    }
    this.historyArea.replaceChildren(...lines);
  }

  #updateScope(source) {
    const identity = JSON.stringify([source.channels, source.programmes]);
    if (identity === this.scopeIdentity) return;
    this.scopeIdentity = identity;
    this.programmes = source.programmes;
    const options = [el('option', '', 'Whole physical source')];
    options[0].value = '';
    for (const programme of source.programmes) {
      const option = el('option', '', programmeLabel(programme));
      option.value = programme.programme_id;
      options.push(option);
    }
    this.scope.replaceChildren(...options);
    this.resetHistory();
  }

  // source: the parsed record; elapsed: local ms since sampling; the recorder rows or null.
  update(source, elapsed, online, busy, attentionOnly, recorderRow = null, pcmDetailRow = null) {
    this.recorderRow = recorderRow;
    this.pcmDetailRow = pcmDetailRow;
    const analysisOnly = source.decoder_mode === 'analysis_only';
    const effective = effectiveState(source, online, elapsed);
    setText(this.badge, humanize(effective));
    setTone(this.badge, stateTone(effective));
    setText(this.title, source.label !== '' ? source.label : source.source_id);
    const clock = analysisOnly ?
      (source.rate === null ? 'RTP clock unknown' : `${source.rate} Hz RTP clock`) :
      `${source.rate ?? 48000} Hz`;
    const encoding = analysisOnly ? source.analysis.encoding : source.format;
    setText(this.subtitle, `${encoding} · ${clock} · ${source.channels} ` +
        `${analysisOnly ? 'declared ' : ''}channel${source.channels === 1 ? '' : 's'} · ` +
        source.source_id);
    const age = (value) => ageText(effectiveAge(value, elapsed));
    setText(this.freshness, `Telemetry ${age(source.telemetry_age_ms)} · Packet ` +
        `${age(source.last_packet_age_ms)} · ` +
        (analysisOnly ? 'PCM unsupported' : `PCM ${age(source.last_pcm_age_ms)}`) +
        (online ? '' : ' · Last known data'));
    this.#updateMeters(source, online, elapsed, analysisOnly);
    const topology = localReceiveTopology(source, online, elapsed);
    const raised = source.alarms.filter(isRaised).length;
    const abEnabled = topology.redundancy?.enabled ?? false;
    setText(this.attention, `${raised} active alarms` +
        (abEnabled ? ` · A/B ${topology.redundancy.state}` : ''));
    if (this.selected) this.#updateDetail(source, topology, online, busy, elapsed, analysisOnly);
    return topology;
  }

  #updateMeters(source, online, elapsed, analysisOnly) {
    setHidden(this.meterBox, analysisOnly);
    if (analysisOnly) return;
    const fresh = meterIsFresh(source, online, elapsed);
    const byChannel = new Map(source.meters.map((meter) => [meter.channel, meter]));
    for (const [channel, view] of this.meters) {
      if (channel > source.channels) {
        view.row.remove();
        this.meters.delete(channel);
      }
    }
    for (let channel = 1; channel <= source.channels; channel += 1) {
      let view = this.meters.get(channel);
      if (view === undefined) {
        view = new MeterView(channel);
        this.meters.set(channel, view);
        const next = [...this.meters.keys()].filter((c) => c > channel).sort((a, b) => a - b)[0];
        this.meterRows.insertBefore(view.row, next === undefined ? null : this.meters.get(next).row);
      }
      view.update(byChannel.get(channel), fresh);
    }
  }

  #updateDetail(source, topology, online, busy, elapsed, analysisOnly) {
    const current = topology.current;
    // Receive paths.
    const legs = source.redundancy?.legs ?? [];
    if (topology.redundancy !== null && topology.redundancy.enabled) {
      setText(this.abSummary, `A/B redundancy: ${current ? humanize(topology.redundancy.state) :
        'Unknown (stale telemetry)'}`);
      for (const [index, line] of this.legLines.entries()) {
        const leg = legs[index];
        const shown = topology.redundancy.legs[index];
        setHidden(line, false);
        if (leg === undefined) {
          setText(line, `Leg ${index === 0 ? 'A' : 'B'}: Not reported · no receive-leg evidence`);
          continue;
        }
        const packetAge = effectiveAge(leg.last_packet_age_ms, elapsed);
        const stateText = shown.state === 'lost' && packetAge !== null && packetAge >= 2000 ?
          'No recent timely RTP' : humanize(shown.state);
        const count = (value) => value === null ? 'Unknown' : grouped(value);
        setText(line, `Leg ${leg.leg}: ${stateText} · Timely RTP ${ageText(packetAge)} · ` +
            `Datagrams ${count(leg.packets)} · Accepted ${count(leg.accepted)} · Duplicates ` +
            `${count(leg.duplicates)} · Invalid ${count(leg.invalid)} · Late ${count(leg.late)}` +
            (current ? '' : ' · Last known counters'));
      }
    } else {
      setText(this.abSummary, 'A/B observations not enabled or not reported. A single-path ' +
          'assignment is not inferred.');
      for (const line of this.legLines) setHidden(line, true);
    }
    if (analysisOnly) {
      setText(this.mergedLine, 'Merged PCM: Unsupported for analysis-only sources');
    } else {
      const pcm = effectiveAge(source.last_pcm_age_ms, elapsed);
      const word = !current ? 'Unknown current state' : pcm === null ? 'Unavailable' :
        pcm <= METER_FRESH_MS ? 'Recent PCM observed' : 'Stale PCM observation';
      setText(this.mergedLine, `Merged PCM: ${word} · PCM age ${ageText(pcm)}. PCM continuity ` +
          'and audio checks are after merge; per-leg packet errors are not PCM gaps. Recorder ' +
          'and listener consume the merged audio once; reception does not establish recording.');
    }
    const r = source.redundancy;
    const counts = r === null ? 'No per-leg packet counters are available from this source.' :
      `Content mismatches ${r.mismatches === null ? 'Unknown' : grouped(r.mismatches)} · ` +
        `Sequence rejects ${r.sequence_rejects === null ? 'Unknown' : grouped(r.sequence_rejects)}.` +
        ' Observed RTP availability does not establish physical link status or missing PCM ' +
        'samples.';
    setText(this.counterLine, `This recorder RTP merge counters · ${counts} ` +
        copyObservationText(r?.copy_observation ?? null, current, elapsed));
    // With a recorder observation row the recorder pair view holds both recorder groups.
    setHidden(this.pathsTitle, this.recorderRow !== null);
    setHidden(this.pathsNote, this.recorderRow !== null);
    setHidden(this.pairedFixed, this.recorderRow !== null);
    setHidden(this.recorderPair.element, this.recorderRow === null);
    if (this.recorderRow !== null) {
      this.recorderPair.update(this.recorderRow, online, elapsed, this.pcmDetailRow);
    }
    this.packetView.update(source, current);
    this.#updateLoudness(source, online, elapsed, analysisOnly);
    this.#updateScope(source);
    this.engineRun = source.engine_run;
    this.settingsRevision = source.audio_quality?.observation?.settings_revision ?? null;
    setDisabled(this.loadHistory, !online || busy || analysisOnly);
    this.#updateAlarms(source, online, busy);
    this.#updateCounters(source);
  }

  #updateLoudness(source, online, elapsed, analysisOnly) {
    const quality = source.audio_quality;
    setHidden(this.loudness, analysisOnly || quality === null);
    if (analysisOnly || quality === null) return;
    const age = effectiveAge(quality.age_ms, elapsed);
    const current = online && quality.status === 'current' && age !== null && age <= METER_FRESH_MS;
    const lines = [];
    if (!current) {
      lines.push(`Analysis ${humanize(quality.status)}` +
          (quality.reason !== null ? ` · ${quality.reason}` : '') +
          ' · Current measurements unknown');
    } else {
      const o = quality.observation;
      lines.push(`${measurementText(o.measurement, o.repeated)} Integration resets on ` +
          'missing/invalid analysis; source UTC is unknown.');
      for (const programme of source.programmes) {
        const seen = o.programmes.find((p) => p.programme_id === programme.programme_id &&
            p.layout === programme.layout &&
            p.channels.join(',') === programme.channels.join(','));
        lines.push(`${programme.label} [${programme.programme_id}] · ` +
            `${LOUDNESS_LAYOUTS[programme.layout]} ← physical CH ${programme.channels.join(', ')} · ` +
            (seen ? measurementText(seen.measurement, seen.repeated) :
              'Current programme measurements unknown'));
      }
    }
    this.#setLines(this.loudnessLines, lines);
  }

  #setLines(container, lines) {
    while (container.children.length > lines.length) container.lastElementChild.remove();
    while (container.children.length < lines.length) container.append(el('p', 'detail-line'));
    lines.forEach((line, index) => setText(container.children[index], line));
  }

  #updateAlarms(source, online, busy) {
    const ids = new Set(source.alarms.map((alarm) => alarm.id));
    for (const [id, view] of this.alarms) {
      if (!ids.has(id)) {
        view.row.remove();
        this.alarms.delete(id);
      }
    }
    for (const alarm of source.alarms) {
      let view = this.alarms.get(alarm.id);
      if (view === undefined) {
        view = new AlarmView(alarm, this.role, this.dispatch);
        this.alarms.set(alarm.id, view);
        this.alarmList.append(view.row);
      }
      view.update(alarm, source.source_id, online, busy, this.showInactive.checked);
    }
    const raised = source.alarms.filter(isRaised).length;
    setText(this.alarmSummary, `Alarms · ${raised} active · ${source.alarms.length} detectors`);
    const visible = [...this.alarms.values()].some((view) => !view.row.hidden);
    setText(this.alarmEmpty, source.alarms.length === 0 ? 'No detectors reported.' :
      (visible ? '' : 'No active or pending alarms.'));
    setHidden(this.alarmEmpty, visible);
  }

  #updateCounters(source) {
    const version = source.telemetry_protocol === null ? 'version unknown' :
      `v${source.telemetry_protocol}`;
    setText(this.engineLine, `Engine run: ${source.engine_run ?? 'unavailable'} · Telemetry ` +
        `${version} · Counters reset with the engine run.`);
    const counters = source.counters ?? new Map();
    for (const [name, row] of this.counters) {
      if (!counters.has(name)) {
        row.term.remove();
        row.value.remove();
        this.counters.delete(name);
      }
    }
    for (const [name, value] of counters) {
      let row = this.counters.get(name);
      if (row === undefined) {
        const [label, explanation] = name === 'pcm_discontinuities' ?
          PCM_DISCONTINUITY[source.telemetry_protocol ?? 'unknown'] :
          (COUNTER_LABELS[name] ?? [humanize(name), '']);
        row = {term: el('dt', '', label), value: el('dd', 'mono')};
        if (explanation) row.term.title = explanation;
        this.counters.set(name, row);
        this.counterRows.append(row.term, row.value);
      }
      setText(row.value, value === null ? 'Unavailable' : grouped(value));
    }
  }
}

function measurementText(m, repeated) {
  const unit = m.unit;
  const parts = [m.layout === 'undeclared_multichannel_peak_only' ? 'Undeclared multichannel' :
      (LOUDNESS_LAYOUTS[m.layout] ?? humanize(m.layout)),
  ANALYSIS_STANDARDS[m.standard],
  `M ${signed(m.momentary_lufs)} ${unit}`, `S ${signed(m.short_term_lufs)} ${unit}`,
  `I ${signed(m.integrated_lufs)} ${unit}`, `LRA ${signed(m.loudness_range_lu)} LU`,
  `True peak since reset ${m.true_peak_dbtp.map((v) => signed(v)).join(' / ')} dBTP`,
  `Correlation ${m.correlation === null ? 'Unknown' : m.correlation.toFixed(2)}`,
  `Imbalance ${signed(m.imbalance_db)} dB`,
  humanize(repeated.status) + (repeated.period_ms === null ? '' :
    ` (${(repeated.period_ms / 1000).toFixed(1)} s)`)];
  let text = `${parts.join(' · ')}.`;
  if (m.reference !== null) {
    const r = m.reference;
    text += ` Target ${r.target_loudness}${unit} ±${r.tolerance_lu} LU · I deviation ` +
        `${signed(r.integrated_deviation_lu)} LU · ${humanize(r.target_state)} · True-peak ` +
        `ceiling ${r.true_peak_ceiling_dbtp} dBTP: ${humanize(r.true_peak_state)}. ${r.scope}`;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// A configured source the server names only through its capture supervision: no source record,
// so nothing is measured and no meter is drawn.

export class SupervisedSourceView {
  constructor(sourceId) {
    this.sourceId = sourceId;
    this.card = el('article', 'source-card not-captured');
    this.card.dataset.sourceId = sourceId;
    const head = el('header', 'card-head');
    const titles = el('div', 'card-titles');
    titles.append(el('h3', 'card-title', sourceId), el('p', 'card-subtitle',
        `Configured source · ${sourceId}`));
    this.badge = el('span', 'badge');
    head.append(titles, this.badge);
    this.reason = el('p', 'card-line');
    this.note = el('p', 'card-line', 'No live source record is reported for this source; ' +
        'meters and alarms are unavailable.');
    this.card.append(head, this.reason, this.note);
  }

  update(entry, online) {
    setText(this.badge, humanize(entry.state));
    setTone(this.badge, 'neutral');
    setText(this.reason, (entry.pcm_error ?? '') + (online ? '' : ' · Last known data'));
  }
}

// ---------------------------------------------------------------------------------------------
// Notification delivery

export class DeliveryPanel {
  constructor(role, test) {
    this.role = role;
    this.element = section('Notifications', 'DELIVERY ATTEMPTS');
    this.element.append(el('p', 'group-note', 'Accepted means the server or relay accepted a ' +
        'notification. It does not confirm human receipt.'));
    this.summary = el('p', 'detail-line', 'Waiting for delivery status…');
    this.rows = el('ul', 'delivery-list');
    this.empty = el('p', 'detail-line');
    this.element.append(this.summary, this.rows, this.empty);
    this.busy = false;
    this.destinations = null;
    this.lastStatus = undefined;
    this.lastOnline = undefined;
    if (role === 'admin') {
      this.select = el('select', 'select');
      this.select.setAttribute('aria-label', 'Notification test destination');
      this.send = button('Send test');
      this.send.addEventListener('click', () => {
        if (this.canTest()) test(this.select.value);
      });
      this.message = el('p', 'detail-line');
      this.message.setAttribute('role', 'status');
      const row = el('div', 'row');
      row.append(this.select, this.send);
      this.element.append(row, el('p', 'group-note', 'A test sends one real notification to the ' +
          'selected enabled destination. Destinations refresh every 30 seconds.'), this.message);
      this.setDestinations(null);
    }
  }

  setDestinations(list, failureText) {
    if (this.role !== 'admin') return;
    this.destinations = list;
    const previous = this.select.value;
    const options = [];
    if (list === null || list.length === 0) {
      const option = el('option', '', list === null ? 'Destination list unavailable' :
        'No notification destinations configured');
      option.value = '';
      options.push(option);
    } else {
      for (const destination of list) {
        const option = el('option', '', `${destination.id} · ${destination.transport.toUpperCase()}` +
            (destination.enabled ? '' : ' · Disabled'));
        option.value = destination.id;
        option.disabled = !destination.enabled;
        options.push(option);
      }
    }
    this.select.replaceChildren(...options);
    const keep = list?.find((d) => d.id === previous && d.enabled) ??
        list?.find((d) => d.enabled);
    this.select.value = keep?.id ?? '';
    if (failureText !== undefined) this.setMessage(failureText);
  }

  setMessage(text) {
    if (this.message) setText(this.message, text);
  }

  setBusy(flag) {
    this.busy = flag;
    if (this.send) setText(this.send, flag ? 'Queueing test…' : 'Send test');
  }

  canTest() {
    return this.role === 'admin' && this.online === true && !this.busy &&
        this.destinations !== null &&
        this.destinations.some((d) => d.enabled && d.id === this.select.value);
  }

  update(status, online, workerError) {
    this.online = online;
    if (this.send) setDisabled(this.send, !this.canTest());
    // Each snapshot parses a new record: compare by content, so unchanged rows stay as they are.
    const key = status === undefined ? undefined : JSON.stringify(status);
    if (key === this.lastStatus && online === this.lastOnline) return;
    if (status !== undefined && status !== null && status.status_refresh_pending &&
        this.lastStatus !== undefined) {
      this.lastOnline = online;
      return;
    }
    this.lastStatus = key;
    this.lastOnline = online;
    const suffix = (online ? '' : ' · Last known status') + (workerError ? ' · Delivery worker error' : '');
    if (status === undefined || status === null) {
      setText(this.summary, status === undefined ? 'Waiting for delivery status…' :
        `Delivery status unavailable${suffix}`);
      this.rows.replaceChildren();
      setText(this.empty, 'No current delivery data.');
      return;
    }
    if (!status.available) {
      setText(this.summary, `Delivery status unavailable${suffix}`);
    } else if (status.status_refresh_pending) {
      setText(this.summary, `Delivery status refresh pending${suffix}`);
    } else {
      setText(this.summary, `${status.jobs.length} most recent job(s) shown` +
          (status.queue_count !== null ? ` · ${status.queue_count} retained jobs` : '') + suffix);
    }
    const rows = status.jobs.map((job) => {
      const row = el('li', 'delivery-row');
      const badgeText = job.status === 'pending' || job.status === 'queued' ? 'Queued' :
        job.status === 'accepted' ? 'Accepted by server / relay' : humanize(job.status);
      const badge = el('span', 'badge', badgeText);
      setTone(badge, ['failed', 'rejected', 'expired'].includes(job.status) ? 'alert' :
        job.status === 'ambiguous' ? 'warning' : 'neutral');
      row.append(el('span', 'delivery-title', `${job.destination_id} · ` +
          job.transport.toUpperCase()), badge,
      el('span', 'detail-line', `${job.attempts} attempt(s) · Created ${utcText(job.created_ms)}` +
          (job.last_attempt_ms !== null ? ` · Last attempt ${utcText(job.last_attempt_ms)}` : '') +
          (job.response_code !== null ? ` · Response ${job.response_code}` : '')),
      el('span', 'detail-line mono', `Job ${job.job_id}`));
      if (job.error !== null) row.append(el('span', 'detail-line', job.error));
      if (job.status === 'ambiguous') {
        row.append(el('span', 'detail-line', 'The outcome is uncertain. The remote service may ' +
            'have received this attempt.'));
      }
      return row;
    });
    this.rows.replaceChildren(...rows);
    setText(this.empty, rows.length > 0 ? '' : (status.available && !status.status_refresh_pending ?
      'No retained delivery jobs.' : 'No current delivery data.'));
  }
}

// ---------------------------------------------------------------------------------------------
// The application shell

function failureText(error, fallback) {
  if (notAvailable(error)) return NOT_AVAILABLE;
  if (error instanceof ApiError && error.errorCode === 'local_audit_read_only' &&
      typeof error.serverMessage === 'string') {
    return error.serverMessage;
  }
  return fallback;
}

export class MonitorApp {
  constructor(root, options = {}) {
    this.root = root;
    this.fetcher = options.fetcher ?? ((input, init) => window.fetch(input, init));
    this.budget = new RequestBudget();
    this.epoch = 0;
    this.clients = {};
    this.repaintTimer = null;
    this.work = null;
    this.live = null;
    this.standalone = document.documentElement.dataset.product === 'monitor';
    this.releasing = false;
    root.addEventListener('click', () => this.#wakeSoon());
    root.addEventListener('change', () => this.#wakeSoon());
    root.addEventListener('input', () => this.#wakeSoon());
    root.addEventListener('submit', () => this.#wakeSoon());
    window.addEventListener('pagehide', () => this.#pageHidden());
    window.addEventListener('pageshow', (event) => {
      if (event.persisted && this.role) {
        this.work?.start();
        this.work?.wakeAll();
        this.live?.start();
      }
    });
  }

  #wakeSoon() {
    queueMicrotask(() => this.work?.wakeAll());
  }

  #client(name, timeoutMs = 1500) {
    const client = new ApiClient(this.fetcher, timeoutMs, this.budget);
    this.clients[name] = client;
    return client;
  }

  // Access check, then the sign-in form or the dashboard.
  async start() {
    this.#reset();
    const epoch = this.epoch;
    this.root.replaceChildren(el('p', 'loading', T.readingAccess));
    const probe = new ApiClient(this.fetcher, 1500, this.budget);
    let mode = null;
    try {
      const access = await probe.request('/api/v1/access');
      mode = access !== null && typeof access === 'object' ? access.mode : null;
    } catch {
      mode = null;
    } finally {
      probe.clear();
    }
    if (epoch !== this.epoch) return;
    if (mode === 'none') {
      this.#createClients();
      for (const client of Object.values(this.clients)) client.useNoLogin();
      this.noLogin = true;
      this.#openDashboard('admin');
    } else if (mode === 'tokens') {
      this.showSignIn('');
    } else {
      this.showSignIn(T.accessFailed, true);
    }
  }

  #createClients() {
    this.clients = {};
    this.#client('main');
    this.#client('state');
    this.#client('events');
    this.#client('notifications');
    this.#client('update', 8000);
    for (const name of ['sap', 'ravenna', 'nmos', 'config', 'roles', 'catalogue']) {
      this.#client(name);
    }
    this.#client('ravennaAction', 11000);
    this.#client('nmosAction', 11000);
    this.#client('listen');
    this.#client('incidents', 12000);
    this.#client('recorder');
  }

  #reset() {
    this.#releaseListening();
    this.epoch += 1;
    this.live?.stop();
    this.live = null;
    this.work?.stop();
    this.work = null;
    for (const client of Object.values(this.clients)) client.clear();
    clearInterval(this.repaintTimer);
    this.repaintTimer = null;
    clearInterval(this.listenTimer);
    this.listenTimer = null;
    this.listen?.dispose();
    this.listen = null;
    this.incidentPanel?.dispose();
    this.incidentPanel = null;
    this.clockWorkspace?.dispose();
    this.clockWorkspace = null;
    this.recorderOperator?.dispose();
    this.recorderOperator = null;
    this.workspaces?.dispose();
    this.workspaces = null;
    this.#disposeSettings();
    this.role = null;
    this.noLogin = false;
  }

  showSignIn(notice, retry = false) {
    if (this.role) {
      try {
        window.sessionStorage.removeItem(PRESENTATION_KEY);
      } catch {
        // Storage failures are ignored: the key holds no credential.
      }
    }
    this.#reset();
    const epoch = this.epoch;
    this.#createClients();
    const main = el('main', 'signin');
    const card = el('div', 'signin-card');
    const form = el('form', 'signin-form');
    form.noValidate = true;
    const title = el('h1', 'signin-title', T.signInTitle);
    const field = el('input', 'field');
    field.type = 'password';
    field.name = 'token';
    field.id = 'operator-token';
    field.autocomplete = 'off';
    field.spellcheck = false;
    field.maxLength = 4096;
    field.setAttribute('autocapitalize', 'off');
    const label = el('label', 'field-label', T.tokenLabel);
    label.htmlFor = field.id;
    const help = el('p', 'field-help', T.tokenHelp);
    help.id = 'operator-token-help';
    field.setAttribute('aria-describedby', help.id);
    const submit = el('button', 'button primary', this.releasing ? T.finishing : T.openMonitor);
    submit.type = 'submit';
    submit.disabled = this.releasing;
    const status = el('p', 'form-status', notice);
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    form.append(label, field, help, submit, status);
    if (retry) {
      const again = button(T.retryAccess, 'button secondary');
      again.addEventListener('click', () => this.start());
      form.append(again);
    }
    card.append(el('p', 'kicker', T.signInSubtitle), title, el('p', 'signin-lead', T.signInLead),
        el('p', 'signin-text', T.signInText), form, el('p', 'footnote', T.footnote));
    main.append(card);
    this.root.replaceChildren(main);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (submit.disabled) return;
      const token = field.value.trim();
      field.value = '';
      try {
        for (const client of Object.values(this.clients)) client.setToken(token);
      } catch {
        for (const client of Object.values(this.clients)) client.clear();
        setText(status, TOKEN_TEXT);
        field.focus();
        return;
      }
      submit.disabled = true;
      setText(submit, T.checking);
      try {
        const role = parseSession(await this.clients.main.request('/api/v1/session'));
        if (epoch !== this.epoch) return;
        this.#openDashboard(role);
      } catch (error) {
        if (epoch !== this.epoch) return;
        for (const client of Object.values(this.clients)) client.clear();
        setText(status, error instanceof ApiError && error.status === 401 ? T.rejected : T.unable);
        setText(submit, T.openMonitor);
        submit.disabled = false;
        field.focus();
      }
    });
    field.focus();
  }

  signOut(notice = '') {
    this.showSignIn(notice);
  }

  // -------------------------------------------------------------------------------------------
  // Dashboard

  #openDashboard(role) {
    this.role = role;
    this.snapshot = null;
    this.sampledAt = null;
    this.connected = false;
    this.page = 0;
    this.attentionOnly = false;
    this.selected = null;
    this.cards = new Map();
    this.events = [];
    this.nextSequence = 0;
    this.databaseId = null;
    this.historyGap = false;
    this.pendingAction = null;
    this.pendingTest = null;
    this.invalid = new Set(['events', 'notifications']);
    this.revisions = new ReadRevisions();
    this.#buildDashboard();
    this.work = new RequestWork((name, error) => this.#ownerFailed(name, error));
    const bind = (name, client, run) => {
      this.work.add(name, run);
      client.onSettled = () => this.work?.wake(name);
    };
    bind('actions', this.clients.main, () => this.#runAction());
    bind('events', this.clients.events, () => this.#readEvents());
    bind('notifications', this.clients.notifications, () => this.#readDestinations());
    this.#bindSettings(bind);
    bind('listen', this.clients.listen, () => this.listen?.step(this.clients.listen));
    bind('incidents', this.clients.incidents,
        () => this.incidentPanel?.step(this.clients.incidents));
    bind('recorder', this.clients.recorder,
        () => this.recorderOperator?.step(this.clients.recorder));
    const epoch = this.epoch;
    this.live = new LiveState(this.clients.state, {
      snapshot: (value, sampledAt, full) => {
        if (epoch === this.epoch) this.#acceptSnapshot(value, sampledAt, full);
      },
      connected: (flag) => {
        if (epoch !== this.epoch) return;
        const was = this.connected;
        this.connected = flag;
        this.#settingsConnected(flag);
        if (!flag && this.listen?.active) {
          this.listen.stop('Listening stopped: monitor connection unavailable.');
        }
        if (flag && !was) this.work?.wakeAll();
        this.render();
      },
      unauthorized: () => {
        if (epoch === this.epoch) this.signOut(T.stateExpired);
      },
    });
    this.workspaces.restore();
    this.work.wakeAll();
    this.live.start();
    this.repaintTimer = setInterval(() => this.render(), REPAINT_MS);
    // Listening polls every 40 ms, and only while it is active or a release is pending.
    this.listenTimer = setInterval(() => {
      if (this.listen?.needsFastPoll) this.work?.wake('listen');
    }, FAST_POLL_MS);
    this.render();
  }

  // At sign-out the browser's lease is released (the answer is not awaited).
  #releaseListening() {
    const lease = this.listen?.releaseRequest() ?? null;
    const owner = this.clients.listen;
    if (lease === null || owner === undefined) return;
    // A client of its own: the shell clears every other client right after this.
    const client = new ApiClient(this.fetcher, 1500, null);
    try {
      if (owner.noLogin) client.useNoLogin();
      else client.setToken(owner.token);
    } catch {
      return;
    }
    client.request('/api/v1/listen/stop', lease).catch(() => {});
  }

  #ownerFailed(name, error) {
    if (error instanceof ApiError && error.status === 401) this.signOut(T.expired);
  }

  #buildDashboard() {
    const shell = el('div', 'shell');
    // Sidebar with the brand and the workspace navigation.
    const sidebar = el('aside', 'sidebar');
    const brand = el('div', 'brand');
    const mark = el('span', 'brand-mark');
    mark.setAttribute('aria-hidden', 'true');
    brand.append(mark, el('span', 'brand-name', 'Tolvane'), el('span', 'brand-sub', 'MONITOR'));
    const nav = el('nav', 'nav');
    nav.setAttribute('aria-label', 'Workspaces');
    sidebar.append(brand, el('p', 'nav-group', 'WORKSPACE'), nav,
        el('p', 'nav-scope', 'Local node · this monitor only'));
    // Header.
    const main = el('main', 'main');
    const header = el('header', 'topbar');
    this.connection = el('span', 'connection');
    this.connection.setAttribute('role', 'status');
    const badge = el('span', 'role-badge', this.noLogin ? 'No-login access' :
      (this.role === 'admin' ? 'Administrator' : 'Operator'));
    header.append(this.connection, badge);
    if (!this.noLogin) {
      const out = button('Sign out', 'button secondary');
      out.addEventListener('click', () => this.signOut(''));
      header.append(out);
    }
    const intro = el('div', 'intro');
    this.heading = el('h1', 'intro-title');
    this.heading.tabIndex = -1;
    intro.append(el('p', 'kicker', 'THIS NODE'), this.heading);
    this.notice = el('p', 'notice');
    this.notice.hidden = true;
    this.warning = el('p', 'warning-strip');
    this.warning.setAttribute('role', 'alert');
    this.toast = el('p', 'toast');
    this.toast.setAttribute('role', 'status');
    this.toast.setAttribute('aria-live', 'polite');
    // Monitor workspace.
    const summary = el('section', 'summary');
    this.figures = {};
    for (const [key, label] of [['receiving', 'Receiving audio sources'], ['channels', 'Channels'],
      ['alarms', 'Active alarms'], ['uptime', 'Service uptime']]) {
      const card = el('div', 'figure');
      const value = el('span', 'figure-value', '—');
      card.append(el('span', 'figure-label', label), value);
      this.figures[key] = value;
      summary.append(card);
    }
    this.health = el('p', 'health-line');
    this.ptpAlarmStrip = el('p', 'system-alarm-strip');
    this.ptpAlarmStrip.hidden = true;
    this.packetAlarmStrip = el('p', 'system-alarm-strip');
    this.packetAlarmStrip.hidden = true;
    const systemStrips = el('div', 'system-strips');
    systemStrips.append(this.ptpAlarmStrip, this.packetAlarmStrip);
    const clockStrip = el('section', 'clock-strip');
    this.resourceLine = el('p', 'detail-line');
    this.storageLine = el('p', 'detail-line');
    this.clockLine = el('p', 'detail-line');
    clockStrip.append(el('p', 'kicker', 'Backend + engine resources'), this.resourceLine,
        this.storageLine, this.clockLine, el('p', 'footnote', '1.0 CPU core means one fully ' +
          'used core. RSS is summed across processes; shared pages may be counted more than ' +
          'once. These observations do not qualify appliance capacity.'));
    this.ptpStrip = el('div', 'ptp-summary');
    clockStrip.append(this.ptpStrip);
    const sources = section('Sources', 'LIVE SOURCES');
    const controls = el('div', 'row source-controls');
    const filter = el('label', 'check');
    this.attentionBox = el('input');
    this.attentionBox.type = 'checkbox';
    this.attentionBox.addEventListener('change', () => {
      this.attentionOnly = this.attentionBox.checked;
      this.page = 0;
      this.render();
    });
    filter.append(this.attentionBox, ' Attention only');
    this.previous = button('Previous sources', 'button secondary');
    this.next = button('Next sources', 'button secondary');
    this.previous.addEventListener('click', () => {
      this.page = Math.max(0, this.page - 1);
      this.render();
    });
    this.next.addEventListener('click', () => {
      this.page += 1;
      this.render();
    });
    this.pageLabel = el('span', 'page-label');
    this.pageLabel.setAttribute('aria-live', 'polite');
    controls.append(filter, this.previous, this.pageLabel, this.next);
    this.list = el('div', 'source-list');
    this.listEmpty = el('p', 'detail-line', T.firstSnapshot);
    sources.append(controls, this.listEmpty, this.list);
    this.inspector = section('Source inspector · No selection');
    this.inspector.classList.add('inspector');
    this.inspectorTitle = this.inspector.querySelector('h2');
    this.inspectorTitle.tabIndex = -1;
    this.inspectorBody = el('div', 'inspector-body');
    this.inspector.append(this.inspectorBody);
    this.inspector.hidden = true;
    this.listen = new ListenPanel({
      wake: () => this.work?.wake('listen'),
      onUnauthorized: () => this.signOut(T.expired),
    });
    const listening = this.listen.element;
    // Incidents workspace pieces that exist in this build.
    this.delivery = new DeliveryPanel(this.role, (destination) => this.#queueTest(destination));
    const eventsPanel = section('Recent events', 'ORDERED METADATA');
    eventsPanel.append(el('p', 'group-note', 'Last 200 loaded'));
    this.eventsStatus = el('p', 'detail-line');
    this.eventsStatus.setAttribute('aria-live', 'polite');
    this.gapNotice = el('div', 'gap-notice');
    this.gapNotice.hidden = true;
    const dismiss = button('Dismiss', 'button secondary');
    dismiss.addEventListener('click', () => {
      this.historyGap = false;
      this.gapNotice.hidden = true;
    });
    this.gapNotice.append(el('p', 'detail-line', T.historyGap), dismiss);
    this.eventList = el('ol', 'event-list');
    eventsPanel.append(this.gapNotice, this.eventsStatus, this.eventList);
    this.incidentPanel = this.role === 'admin' ?
      new IncidentPanel((id) => this.#select(id, true), () => this.work?.wake('incidents')) : null;
    // System workspace: the node status with resources and the meter guide.
    const system = section(this.role === 'admin' ? 'Monitor settings' : 'Node status',
        'LOCAL NODE / SYSTEM');
    system.append(el('p', 'group-note', 'Resource and recording-storage observations below are ' +
        'live-monitor evidence, separate from management inventory. Missing measurements are ' +
        'not healthy readings.'));
    this.systemResources = el('div', 'detail-lines');
    const settings = el('p', 'detail-line not-built', `Configuration & access · ${NOT_AVAILABLE}`);
    system.append(this.systemResources, settings);
    const guide = section('What the probe knows', 'READING THE METERS');
    for (const paragraph of METER_GUIDE) guide.append(el('p', 'detail-line', paragraph));
    const later = (title) => {
      const panel = section(title);
      panel.append(el('p', 'detail-line not-built', NOT_AVAILABLE));
      return panel;
    };
    this.recorderOperator = this.role === 'admin' ? null :
      new RecorderOperatorWorkspace(null, () => {}, () => this.work?.wake('recorder'));
    const recordings = this.recorderOperator?.element ?? later('Recordings');
    const sourcesWorkspace = this.role === 'admin' ? this.#buildSources() : (() => {
      const panel = section('Sources');
      const open = button('Open live monitor', 'button secondary');
      open.addEventListener('click', () => this.workspaces.select('monitor'));
      panel.append(el('p', 'detail-line', 'Source configuration and discovery require ' +
          'administrator access on this node. Live source observations remain available in ' +
          'Monitor.'), open);
      return panel;
    })();
    this.clockWorkspace = new ClockWorkspace(el('div', 'ptp-summary'),
        () => this.workspaces.select('monitor'),
        (kind) => this.#dispatch({kind: 'ack', source_id: 'system', alarm_id: kind}));
    const clocks = this.clockWorkspace.element;
    const incidents = new IncidentsWorkspace(this.incidentPanel, eventsPanel,
        this.delivery.element, () => this.workspaces.select('recordings'));
    // Footer.
    const footer = el('footer', 'footer');
    this.footerBuild = el('span', 'footer-build', PRODUCT);
    this.stateAge = el('span', 'footer-age');
    this.softwareLine = el('span', 'footer-software');
    footer.append(this.footerBuild, this.stateAge, this.softwareLine);
    if (this.role === 'admin') {
      this.updateButton = button('Check for updates', 'button secondary');
      this.updateButton.addEventListener('click', () => this.#checkUpdates());
      this.updateResult = el('span', 'footer-update');
      this.updateResult.setAttribute('role', 'status');
      footer.append(this.updateButton, this.updateResult);
    }
    const content = el('div', 'content');
    content.append(summary, this.health, systemStrips, clockStrip,
        sources, this.inspector, listening, incidents.element, system, guide, recordings,
        sourcesWorkspace, clocks);
    main.append(header, intro, this.notice, this.warning, this.toast, content, footer);
    shell.append(sidebar, main);
    this.root.replaceChildren(shell);
    this.workspaces = new Workspaces(nav, {
      role: this.role,
      standalone: this.standalone,
      onSelect: (id, notice) => {
        setText(this.heading, this.workspaces?.label(id) ?? WORKSPACE_LABELS[id]);
        setText(this.notice, notice);
        setHidden(this.notice, notice === '');
        document.title = `${this.workspaces?.label(id) ?? ''} · ${PRODUCT}`;
        this.clockWorkspace?.setActive(id === 'clocks');
        this.recorderOperator?.setActive(id === 'recordings');
      },
    });
    this.workspaces.add('monitor', [summary, this.health, systemStrips, clockStrip, sources,
      this.inspector, listening]);
    this.workspaces.add('recordings', [recordings]);
    this.workspaces.add('sources', [sourcesWorkspace]);
    this.workspaces.add('clocks', [clocks]);
    this.workspaces.add('incidents', [incidents.element]);
    this.workspaces.add('system', [this.#buildSystem(content, system, guide)]);
  }

  // -------------------------------------------------------------------------------------------
  // Live state

  #acceptSnapshot(value, sampledAt, full) {
    const topics = this.revisions.changed(value, full);
    const snapshot = parseSnapshot(value);
    this.snapshot = snapshot;
    this.sampledAt = sampledAt;
    this.workspaces?.updateRoles(snapshot.node_roles);
    this.#settingsSnapshot(snapshot, topics);
    for (const topic of topics) {
      this.invalid.add(topic);
      if (topic === 'events' || topic === 'notifications') this.work?.wake(topic);
    }
    if (snapshot.build_version !== null) {
      setText(this.footerBuild, `${PRODUCT} · ${snapshot.build_version}`);
    }
    this.render();
  }

  get online() {
    return this.connected && this.snapshot !== null &&
        performance.now() - this.sampledAt <= TELEMETRY_FRESH_MS;
  }

  // -------------------------------------------------------------------------------------------
  // Repaint

  render() {
    if (!this.workspaces || this.role === null) return;
    const online = this.online;
    const snapshot = this.snapshot;
    const elapsed = snapshot === null ? 0 : performance.now() - this.sampledAt;
    setText(this.connection, online ? T.connected : (snapshot !== null ? T.stale : T.awaiting));
    setTone(this.connection, online ? 'healthy' : 'alert');
    let warning = '';
    if (online && snapshot.persistence !== null && !snapshot.persistence.healthy) {
      warning = T.persistence;
    } else if (!online) {
      warning = snapshot !== null ? T.offline : T.waiting;
    }
    setText(this.warning, warning);
    setHidden(this.warning, warning === '');
    this.delivery.update(snapshot?.notifications, online, snapshot?.notification_worker_error);
    setText(this.softwareLine, softwareStatusText(snapshot?.software_status ?? null, online));
    if (snapshot === null) {
      setText(this.stateAge, '');
      return;
    }
    setText(this.stateAge, `State ${ageText(elapsed)} ago · SSE live updates · Target 5 Hz` +
        (snapshot.invalid_telemetry ? ` · Rejected telemetry: ${snapshot.invalid_telemetry}` : ''));
    this.#renderSummary(snapshot, online, elapsed);
    this.#renderResources(snapshot, online);
    this.#renderSources(snapshot, online, elapsed);
    const busy = this.pendingAction !== null;
    if (this.workspaces.active === 'monitor') {
      renderPtp(this.ptpStrip, snapshot.clock.ptp, online, elapsed);
    }
    this.listen?.updateSources(snapshot.sources, online);
    this.listen?.render();
    this.incidentPanel?.setConnected(online);
    this.clockWorkspace?.update(snapshot, online, elapsed, busy);
    this.recorderOperator?.update(snapshot, online, elapsed);
  }

  #renderSummary(snapshot, online, elapsed) {
    const sources = snapshot.sources;
    const decoding = sources.filter((s) => s.decoder_mode === 'decode_active').length;
    const receiving = sources.filter((s) => effectiveState(s, online, elapsed) === 'receiving')
        .length;
    setText(this.figures.receiving, `${receiving} / ${decoding}`);
    setText(this.figures.channels, grouped(sources.reduce((sum, s) => sum + s.channels, 0)));
    const ptp = snapshot.clock.ptp;
    const observer = snapshot.clock.packet_observer;
    const packetAlarms = observer?.active_alarms ?? [];
    const alarms = sources.reduce((sum, s) => sum + s.alarms.filter(isRaised).length, 0) +
        (ptp?.active_alarm ? 1 : 0) + packetAlarms.length;
    const lead = online ? 'Active system alarm' : 'Last known active system alarm';
    const ptpStrip = ptp?.active_alarm ? `${lead} · ${ptpAlarmLabel(ptp.active_alarm)}. ` +
        (online ? ptp.reason : 'Live PTP health is unknown; no recovery has been observed.') +
        ' See Timing / PTP for details.' : '';
    setText(this.ptpAlarmStrip, ptpStrip);
    setHidden(this.ptpAlarmStrip, ptpStrip === '');
    const packetStrip = packetAlarms.length > 0 ? `${lead} · ` +
        `${packetAlarms.map(packetAlarmLabel).join(' · ')}. ` + (online ? observer.reason :
      'Live packet evidence is unknown; no recovery has been observed.') +
        ' See Timing / PTP for packet evidence and capture scope.' : '';
    setText(this.packetAlarmStrip, packetStrip);
    setHidden(this.packetAlarmStrip, packetStrip === '');
    setText(this.figures.alarms, `${alarms}${online ? '' : ' last known'}`);
    this.figures.alarms.classList.toggle('hot', alarms > 0);
    setText(this.figures.uptime, uptimeText(snapshot.uptime_ms + (online ? elapsed : 0)));
    const attention = sources.filter((s) => this.#needsAttention(s, online, elapsed)).length;
    setText(this.health, `${sources.length} sources · ${attention} need attention · ${alarms} ` +
        `active alarms${online ? '' : ' · Last known alarms; live health unknown'}`);
  }

  #needsAttention(source, online, elapsed) {
    const effective = effectiveState(source, online, elapsed);
    if (source.alarms.some(isRaised)) return true;
    if (effective !== 'receiving' && effective !== 'disabled') return true;
    if (effective === 'disabled' || source.redundancy === null || !source.redundancy.enabled) {
      return false;
    }
    return localReceiveTopology(source, online, elapsed).redundancy.state !== 'healthy';
  }

  #renderResources(snapshot, online) {
    const r = snapshot.resources;
    let resources;
    if (r === null || !r.available) {
      resources = 'Resource measurements unavailable';
    } else {
      const partial = r.partial || !r.cpu_complete || !r.rss_complete || r.cpu_cores === null ||
          r.rss_bytes === null;
      resources = `${r.cpu_cores === null ? 'CPU unavailable' : `CPU ${r.cpu_cores.toFixed(2)} cores`}` +
          ` · ${r.rss_bytes === null ? 'RSS unavailable' :
            `RSS ${(r.rss_bytes / 1048576).toFixed(1)} MiB`} · ` +
          `${!online ? 'Last known measurement' : (partial ? 'Partial measurement' : 'Measured')} · ` +
          `${r.sampled_processes} sampled processes · CPU available for ${r.cpu_sampled_processes}` +
          (r.omitted_child_entries > 0 ? ` · ${r.omitted_child_entries} child entries omitted` : '') +
          (r.rss_complete ? '' : ' · RSS incomplete');
    }
    setText(this.resourceLine, resources);
    const s = snapshot.storage_health;
    const storage = s === null ? '' : `Recording storage: ${online ? humanize(s.observation_state) :
      'Last known observation'} · ${s.condition}${s.active ? ' · Unresolved storage warning' : ''}. ` +
      'Physical cause and power-loss/remote durability are unverified.';
    setText(this.storageLine, storage);
    setHidden(this.storageLine, storage === '');
    const c = snapshot.clock;
    const clock = c.utc_step_count === null ? 'UTC step observation unavailable.' :
      `UTC steps observed: ${c.utc_step_count}` +
        (c.last_utc_step !== null ? ` · Last ${c.last_utc_step.direction} step ` +
          stepText(c.last_utc_step.step_ns) : '') +
        `${online ? '' : ' · Last known observation'}. Alarm holds and leases use monotonic ` +
        'time; this does not establish clock synchronization.';
    setText(this.clockLine, clock);
    const lines = [resources, storage, clock].filter((line) => line !== '');
    while (this.systemResources.children.length > lines.length) {
      this.systemResources.lastElementChild.remove();
    }
    while (this.systemResources.children.length < lines.length) {
      this.systemResources.append(el('p', 'detail-line'));
    }
    lines.forEach((line, index) => setText(this.systemResources.children[index], line));
  }

  #renderSources(snapshot, online, elapsed) {
    const all = snapshot.sources.map((source) => ({id: source.source_id, source}));
    const recorded = new Set(all.map((item) => item.id));
    for (const [id, entry] of snapshot.supervision) {
      if (!recorded.has(id)) all.push({id, supervised: entry});
    }
    const visible = this.attentionOnly ? all.filter((item) => item.supervised !== undefined ||
        this.#needsAttention(item.source, online, elapsed)) : all;
    const pages = Math.max(1, Math.ceil(visible.length / PAGE_SIZE));
    this.page = Math.min(this.page, pages - 1);
    const first = this.page * PAGE_SIZE;
    const shown = visible.slice(first, first + PAGE_SIZE);
    setText(this.pageLabel, visible.length === 0 ? 'No matching sources' :
      `Sources ${first + 1}–${first + shown.length} of ${visible.length}`);
    setDisabled(this.previous, this.page === 0);
    setDisabled(this.next, this.page >= pages - 1);
    this.list.classList.toggle('compact', all.length >= COMPACT_FROM);
    const emptyText = all.length === 0 ? T.noSources : (visible.length === 0 ? T.noMatch : '');
    setText(this.listEmpty, emptyText);
    setHidden(this.listEmpty, emptyText === '');
    // Cards of this page, created on first sight; moved only when the order really changed.
    const ids = new Set(shown.map((item) => item.id));
    for (const [id, view] of this.cards) {
      const kind = view instanceof SourceView ? 'source' : 'supervised';
      const item = shown.find((entry) => entry.id === id);
      if (!ids.has(id) || (item.source !== undefined) !== (kind === 'source')) {
        view.card.remove();
        view.detail?.remove();
        this.cards.delete(id);
      }
    }
    const selectable = shown.filter((item) => item.source !== undefined);
    if (this.selected === null || !selectable.some((item) => item.id === this.selected)) {
      this.selected = selectable[0]?.id ?? null;
    }
    const busy = this.pendingAction !== null;
    shown.forEach((item, index) => {
      let view = this.cards.get(item.id);
      if (view === undefined) {
        view = item.source !== undefined ?
          new SourceView(item.id, this.role, (action) => this.#dispatch(action),
              (id) => this.#select(id, true)) :
          new SupervisedSourceView(item.id);
        this.cards.set(item.id, view);
      }
      if (this.list.children[index] !== view.card) {
        this.list.insertBefore(view.card, this.list.children[index] ?? null);
      }
      if (item.supervised !== undefined) {
        view.update(item.supervised, online);
        return;
      }
      const selected = item.id === this.selected;
      if (view.selected !== selected) view.select(selected);
      const viewRef = item.source.recorder_view_ref;
      view.update(item.source, elapsed, online, busy, this.attentionOnly,
          recorderDisplayRow(snapshot.recorder_observations, viewRef),
          recorderPcmDetailRow(snapshot.recorder_pcm_details, viewRef));
    });
    const selectedView = this.selected === null ? null : this.cards.get(this.selected);
    // The inspector belongs to the Monitor workspace; a repaint must not show it elsewhere.
    setHidden(this.inspector, selectedView === undefined || selectedView === null ||
        this.workspaces.active !== 'monitor');
    if (selectedView) {
      const source = snapshot.sources.find((s) => s.source_id === this.selected);
      setText(this.inspectorTitle, `Source inspector · ${source.label || source.source_id}`);
      if (this.inspectorBody.firstElementChild !== selectedView.detail) {
        this.inspectorBody.replaceChildren(selectedView.detail);
      }
    }
  }

  #select(id, focus) {
    this.selected = id;
    this.render();
    if (focus) this.inspectorTitle.focus();
  }

  // -------------------------------------------------------------------------------------------
  // Actions: one at a time, run by the "actions" owner.

  #showToast(text) {
    setText(this.toast, text);
  }

  #dispatch(action) {
    if (this.role === null || !this.online || this.pendingAction !== null) return;
    if (this.role === 'viewer' && action.kind === 'mute') return;
    this.pendingAction = action;
    this.#showToast(action.kind === 'history' ? T.loadingHistory : T.savingAlarm);
    this.render();
    this.work?.wake('actions');
  }

  async #runAction() {
    const action = this.pendingAction;
    if (action === null) return;
    const epoch = this.epoch;
    const api = this.clients.main;
    try {
      if (action.kind === 'history') {
        let path = `/api/v1/audio-analysis?source_id=${encodeURIComponent(action.source_id)}`;
        if (action.programme !== null) {
          path += `&programme_id=${encodeURIComponent(action.programme.programme_id)}`;
        }
        try {
          const answer = parseQualityView(await api.request(path));
          if (epoch !== this.epoch) return;
          action.view.historyAnswer(action.serial, action.programme, answer);
          this.#showToast('');
        } catch (error) {
          if (epoch !== this.epoch) return;
          if (error instanceof ApiError && error.status === 401) throw error;
          const text = failureText(error, 'Analysis history could not be loaded.');
          action.view.historyAnswer(action.serial, action.programme, null, text);
          this.#showToast(text);
        }
        return;
      }
      const body = {source_id: action.source_id, alarm_id: action.alarm_id};
      if (action.kind === 'mute') body.duration_seconds = action.duration_seconds;
      try {
        await api.request(`/api/v1/alarms/${action.kind}`, body);
        if (epoch !== this.epoch) return;
        this.#showToast(action.kind === 'ack' ? T.acknowledged : T.muted);
        this.invalid.add('events');
        this.work?.wake('events');
      } catch (error) {
        if (epoch !== this.epoch) return;
        if (error instanceof ApiError && error.status === 401) throw error;
        const forbidden = error instanceof ApiError && error.status === 403;
        this.#showToast(forbidden ? (action.kind === 'ack' ? T.ackForbidden : T.adminRequired) :
          failureText(error, T.actionUnconfirmed));
      }
    } finally {
      if (epoch === this.epoch) {
        this.pendingAction = null;
        this.render();
      }
    }
  }

  async #queueTest(destination) {
    if (this.pendingTest !== null || !this.delivery.canTest()) return;
    const epoch = this.epoch;
    this.pendingTest = destination;
    this.delivery.setBusy(true);
    this.delivery.setMessage(`Queueing one test for ${destination}…`);
    try {
      const answer = parseNotificationTest(await this.clients.main.request(
          '/api/v1/notifications/test', {destination_id: destination,
            request_id: crypto.randomUUID()}));
      if (epoch !== this.epoch) return;
      this.delivery.setMessage(`Test queued for ${destination}. Job ${answer.job_id}. Delivery ` +
          'is not yet confirmed.');
    } catch (error) {
      if (epoch !== this.epoch) return;
      if (error instanceof ApiError && error.status === 401) {
        this.signOut(T.expired);
        return;
      }
      this.delivery.setMessage(error instanceof ApiError && error.status === 403 ?
        'Administrator access is required to send a test.' :
        failureText(error, 'Test queueing could not be confirmed. Check delivery history before ' +
          'trying again. This test will not be automatically retried.'));
    } finally {
      if (epoch === this.epoch) {
        this.pendingTest = null;
        this.delivery.setBusy(false);
      }
    }
  }

  async #checkUpdates() {
    const epoch = this.epoch;
    this.updateButton.disabled = true;
    setText(this.updateResult, '');
    try {
      const answer = await this.clients.update.request('/api/v1/updates/check', {});
      if (epoch !== this.epoch) return;
      const status = answer?.status;
      const version = answer?.latest_version;
      if (status === 'incompatible') {
        setText(this.updateResult, 'No compatible Linux update is listed.');
      } else if ((status === 'current' || status === 'version_available') &&
          typeof version === 'string' && /^[A-Za-z0-9.+~_-]{1,96}$/.test(version)) {
        setText(this.updateResult, status === 'current' ?
          'The published version matches this build.' :
          `Published version: ${version}. Review release details before updating.`);
      } else if (typeof status === 'string' && status.length <= 64) {
        // Any other outcome is the server's own answer, shown as text.
        const message = typeof answer?.message === 'string' ? answer.message.slice(0, 512) : '';
        setText(this.updateResult, `Update check: ${humanize(status)}.` +
            (message === '' ? '' : ` ${message}`));
      }
    } catch (error) {
      if (epoch !== this.epoch) return;
      setText(this.updateResult, notAvailable(error) ? NOT_AVAILABLE :
        (error instanceof ApiError ? error.message : 'Update check could not be confirmed.'));
    } finally {
      if (epoch === this.epoch) this.updateButton.disabled = false;
    }
  }

  // -------------------------------------------------------------------------------------------
  // Background reads

  async #readEvents() {
    if (!this.invalid.has('events')) return;
    this.invalid.delete('events');
    const epoch = this.epoch;
    try {
      const page = parseEvents(await this.clients.events.request(
          `/api/v1/events?after=${this.nextSequence}`));
      if (epoch !== this.epoch) return;
      const gap = page.history_gap || page.next_sequence < this.nextSequence ||
          (this.events.length > 0 && page.database_id !== this.databaseId);
      if (gap) {
        this.events = [];
        this.historyGap = true;
        this.gapNotice.hidden = false;
      }
      this.databaseId = page.database_id;
      const bySequence = new Map(this.events.map((event) => [event.sequence, event]));
      for (const event of page.events) bySequence.set(event.sequence, event);
      this.events = [...bySequence.values()].sort((a, b) => b.sequence - a.sequence)
          .slice(0, MAX_EVENTS);
      const moved = page.next_sequence !== this.nextSequence;
      this.nextSequence = page.next_sequence;
      this.#renderEvents();
      if (page.events.length === MAX_EVENTS && moved) {
        this.invalid.add('events');
        this.work?.wake('events');
      }
    } catch (error) {
      if (epoch !== this.epoch) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      if (isAbort(error)) return;
      setText(this.eventsStatus, notAvailable(error) ? NOT_AVAILABLE : T.eventsUnavailable);
    }
  }

  #renderEvents() {
    setText(this.eventsStatus, this.events.length === 0 ? 'No retained events yet.' :
      `Newest first · UTC · sequence ${this.nextSequence}`);
    const labels = new Map((this.snapshot?.sources ?? []).map((s) => [s.source_id, s.label]));
    this.eventList.replaceChildren(...this.events.map((event) => {
      const row = el('li', 'event-row');
      const where = event.source_id === null ? 'Monitor' :
        (labels.get(event.source_id) || event.source_id);
      const parts = [where];
      if (event.programme !== null) parts.push(event.programme.label);
      parts.push(['ptp_stale', 'ptp_offset', 'ptp_lost_sync'].includes(event.kind) ?
        ptpAlarmLabel(event.kind) : (['ptp_capture_failure', 'ptp_no_observation']
            .includes(event.kind) ? packetAlarmLabel(event.kind) : humanize(event.kind)));
      if (event.channel !== null) parts.push(`CH ${event.channel}`);
      row.append(el('span', 'mono', utcText(event.utc)), el('span', 'mono', `#${event.sequence}`),
          el('span', '', parts.join(' · ')),
          el('span', '', event.message + (event.state !== '' ? ` · ${humanize(event.state)}` : '')));
      return row;
    }));
  }

  async #readDestinations() {
    if (this.role !== 'admin' || !this.invalid.has('notifications')) return;
    this.invalid.delete('notifications');
    const epoch = this.epoch;
    try {
      const list = parseNotificationDestinations(
          await this.clients.notifications.request('/api/v1/notifications'));
      if (epoch !== this.epoch) return;
      this.delivery.setDestinations(list);
    } catch (error) {
      if (epoch !== this.epoch) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      if (isAbort(error)) return;
      this.delivery.setDestinations(null, notAvailable(error) ? NOT_AVAILABLE :
        'Destination list unavailable. Tests are disabled until the next refresh.');
    }
  }

  // -------------------------------------------------------------------------------------------
  // Sources, source configuration and node settings (administrators)

  #buildSources() {
    const epoch = this.epoch;
    const expired = () => {
      if (epoch === this.epoch) this.signOut(T.expired);
    };
    const configChanged = (view) => {
      this.configPanel?.externalChange(view);
      if (view !== null) this.sourcesWorkspace?.update(view);
      this.work?.wake('config');
    };
    this.configPanel = new ConfigPanel((view) => this.sourcesWorkspace?.update(view), null,
        this.standalone);
    this.sapPanel = new SapPanel(configChanged, (view) => this.sourcesWorkspace?.updateSap(view));
    this.ravennaPanel = new RavennaPanel(configChanged, expired,
        (view) => this.sourcesWorkspace?.updateRavenna(view));
    this.nmosPanel = new NmosPanel(configChanged, expired,
        (view) => this.sourcesWorkspace?.updateNmos(view));
    this.sourcesWorkspace = new SourcesWorkspace(this.configPanel, {sap: this.sapPanel,
      ravenna: this.ravennaPanel, nmos: this.nmosPanel}, {
      read: () => this.configPanel.requestOverview(),
      configure: () => {
        if (this.configPanel.view === null) this.configPanel.requestOverview();
      },
      configurationActive: (active) => this.configPanel.setActive(active),
      monitor: () => this.workspaces?.select('monitor'),
    }, this.standalone);
    this.catalogue = new SourceCatalogueReader(() => this.render());
    return this.sourcesWorkspace.element;
  }

  #buildSystem(content, system, guide) {
    system.remove();
    this.systemWorkspace = new SystemWorkspace(this.role, this.systemResources, guide,
        (id) => this.workspaces?.select(id), () => this.workspaces?.select('incidents'),
        null, null, this.standalone);
    if (this.role === 'admin') {
      const epoch = this.epoch;
      const expired = () => {
        if (epoch === this.epoch) this.signOut(T.expired);
      };
      const changed = (projection) => {
        this.checkerPanel?.update(projection);
        this.ioLimitPanel?.update(projection);
      };
      // The standalone monitor has no roles or engine tabs: the checker-only panel and the UDP
      // I/O limit sit in Configuration & access.
      this.checkerPanel = new NodeRolesPanel(this.clients.roles, changed, expired, false,
          this.standalone);
      this.ioLimitPanel = new RtcIoLimitPanel(this.clients.roles, changed, expired);
      if (this.standalone) this.systemWorkspace.addSettingsPanel(this.checkerPanel);
      this.systemWorkspace.enableRtcIoLimit(this.ioLimitPanel);
    }
    content.append(this.systemWorkspace.element);
    return this.systemWorkspace.element;
  }

  #bindSettings(bind) {
    if (this.sourcesWorkspace === undefined || this.sourcesWorkspace === null) return;
    bind('sap', this.clients.sap, () => this.sapPanel.step(this.clients.sap));
    bind('ravenna', this.clients.ravenna, () => this.ravennaPanel.step(this.clients.ravenna,
        this.clients.ravennaAction));
    this.clients.ravennaAction.onSettled = () => this.work?.wake('ravenna');
    bind('nmos', this.clients.nmos, () => this.nmosPanel.step(this.clients.nmos,
        this.clients.nmosAction));
    this.clients.nmosAction.onSettled = () => this.work?.wake('nmos');
    bind('config', this.clients.config, () => this.configPanel.step(this.clients.config));
    bind('catalogue', this.clients.catalogue, () => this.catalogue.step(this.clients.catalogue));
  }

  #settingsConnected(flag) {
    for (const panel of [this.sapPanel, this.ravennaPanel, this.nmosPanel, this.configPanel,
      this.checkerPanel, this.ioLimitPanel, this.sourcesWorkspace]) {
      panel?.setConnected(flag);
    }
    this.nmosPanel?.checkExpiry();
  }

  #settingsSnapshot(snapshot, topics) {
    if (snapshot.node_roles !== null) {
      this.checkerPanel?.update(snapshot.node_roles);
      this.ioLimitPanel?.update(snapshot.node_roles);
    }
    const panels = {sap: this.sapPanel, ravenna: this.ravennaPanel, nmos: this.nmosPanel,
      config: this.configPanel};
    for (const topic of topics) {
      const panel = panels[topic];
      if (panel === undefined || panel === null) continue;
      panel.invalidate();
      this.work?.wake(topic);
    }
    this.nmosPanel?.checkExpiry();
  }

  #disposeSettings() {
    for (const name of ['sapPanel', 'ravennaPanel', 'nmosPanel', 'configPanel', 'checkerPanel',
      'ioLimitPanel', 'sourcesWorkspace', 'catalogue']) {
      this[name]?.dispose();
      this[name] = null;
    }
    this.systemWorkspace = null;
  }

  #pageHidden() {
    this.live?.stop();
    this.work?.stop();
    for (const client of Object.values(this.clients)) client.cancel();
  }
}

const root = typeof document !== 'undefined' ? document.getElementById('app') : null;
if (root !== null) new MonitorApp(root).start();
