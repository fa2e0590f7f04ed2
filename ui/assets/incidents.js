// Incident review: grouped incidents and their child faults, and for one selected fault the
// explicit Find & protect, Check, Export and Release of the recorded PCM around its frozen onset.
// Every evidence result is bound to the exact fault it was asked for; a request whose outcome is
// unknown leaves its session uncertain, and nothing is retried or inferred.
import {ApiError, NOT_AVAILABLE, notAvailable} from './api.js';
import {evidenceStateText, parseIncidentDetail, parseIncidentEvidence,
  parseIncidentList} from './incident-model.js';
import {sameProgramme, programmeLabel} from './programme.js';

const MAX_SESSIONS = 127;
const WINDOW_SECONDS = 5;
const EVIDENCE_FILE = 'tolvane-incident-evidence.tar';
const TERMINAL = ['released', 'releasing', 'storage_identity_changed'];
const T = {
  reading: 'Reading incident evidence…',
  lost: 'Connection lost. Results are last read; a submitted protection/release request may ' +
      'still have completed. Check known evidence or refresh incident details before acting.',
  historyFailed: 'Incident history unavailable. Previous results may be stale.',
  evidenceFailed: 'Evidence request unavailable or invalid. A submitted protection/release may ' +
      'have completed; its identity is retained for checking. No success or cancellation is ' +
      'inferred.',
  otherIdentity: 'The retained evidence belongs to a different frozen fault identity. Check that ' +
      'record without repurposing it.',
  noPage: 'No retained incidents on this page. This is not a claim of no faults.',
  notRetained: 'Incident no longer retained.',
  noReview: 'No recording association has been reviewed for this selected fault. This is not ' +
      'proof that no recording exists.',
  noResult: 'No confirmed evidence result yet.',
  uncertain: 'A submitted protection or release may have completed; check this identity before ' +
      'acting.',
  otherFault: 'This evidence session belongs to another fault than the selected one.',
  full: 'At most 127 evidence sessions are kept until sign-out. Review or release existing ' +
      'evidence first.',
};
const NOTICES = [
  'Grouped observations are leads, not confirmed root causes. Onset/recovery times are host ' +
      'observations, not source UTC.',
  'Find & protect uses 5 seconds before and 5 seconds after this fault’s frozen onset. It can ' +
      'reserve whole PCM recording segments against retention. Selecting a fault alone creates ' +
      'no protection.',
  'Protection lasts one hour on the same clock. Unknown cross-boot expiry keeps recordings ' +
      'until explicit release. This path does not associate original encoded radio or raw AM824; ' +
      'use Recordings separately.',
  'Release removes protection and preserves recordings. Normal retention can apply afterward. ' +
      'Export keeps separate original PCM segments and gaps; it does not join them or certify a ' +
      'root cause.',
];
const ASSOCIATION = {
  associated_whole_segments: 'Whole PCM segments are associated by the observer span; fault ' +
      'samples are not aligned.',
  partial_observer_window: 'Only part of the observer window is covered by recordings.',
  gaps_or_clock_boundaries: 'Recording gaps or clock boundaries limit the association.',
  index_incomplete: 'The recording index is incomplete for this window.',
};

function el(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

function button(textValue, className = 'button secondary') {
  const node = el('button', className, textValue);
  node.type = 'button';
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function isoTime(ms) {
  const date = new Date(Number(ms));
  return Number.isNaN(date.getTime()) ? 'Time unavailable' : date.toISOString();
}

function words(value) {
  return String(value).replaceAll('_', ' ');
}

function incidentState(incident) {
  if (incident.closed && incident.retired_faults > 0) return 'Closed with administrative retirements';
  if (incident.closed && incident.recovered_host_unix_ms === null) return 'Closed administratively';
  if (incident.active_faults === 0) return 'Recovered';
  if (incident.recovered_faults > 0) return 'Partly recovered';
  return 'Open';
}

function faultKey(fault) {
  return `${fault.incident_id}\u0000${fault.alarm_id}`;
}

export class IncidentPanel {
  constructor(openInMonitor = () => {}, wake = () => {}) {
    this.openInMonitor = openInMonitor;
    this.wake = wake;
    this.connected = false;
    this.generation = 0;
    this.queued = null;
    this.pending = null;
    this.before = null;
    this.nextBefore = null;
    this.incidents = [];
    this.detail = null;
    this.after = null;
    this.faults = [];
    this.faultsCurrent = false;
    this.selectedFault = null;
    this.sessions = new Map();
    this.earlier = new Map();
    this.shownKey = null;
    this.#build();
    this.#render();
  }

  #build() {
    this.element = el('div', 'incident-panel');
    this.message = el('p', 'detail-line incident-message');
    this.message.setAttribute('role', 'status');
    this.message.setAttribute('aria-live', 'polite');
    this.reviewButton = button('Review incidents', 'button');
    this.reviewButton.addEventListener('click', () => this.#queue({kind: 'list', before: null}));
    this.olderButton = button('Older incidents');
    this.olderButton.addEventListener('click', () =>
      this.#queue({kind: 'list', before: this.nextBefore}));
    const controls = el('div', 'row');
    controls.append(this.reviewButton, this.olderButton);
    this.list = el('div', 'incident-list');
    this.detailBox = el('div', 'incident-detail');
    this.evidenceBox = el('div', 'incident-evidence');
    this.evidenceBox.setAttribute('aria-label', 'Associated recordings');
    const notices = el('div', 'detail-lines');
    for (const notice of NOTICES) notices.append(el('p', 'footnote', notice));
    this.element.append(controls, this.message, this.list, this.detailBox, this.evidenceBox,
        notices);
  }

  #idle() {
    return this.connected && this.queued === null && this.pending === null;
  }

  #queue(request) {
    if (!this.#idle()) return;
    this.queued = request;
    setText(this.message, T.reading);
    this.#render();
    this.wake();
  }

  setConnected(flag) {
    if (flag === this.connected) return;
    if (this.connected && !flag) {
      this.generation += 1;
      this.queued = null;
      this.pending = null;
      this.faultsCurrent = false;
      for (const session of this.sessions.values()) session.fresh = false;
      setText(this.message, T.lost);
    }
    this.connected = flag;
    this.#render();
  }

  dispose() {
    this.generation += 1;
    this.queued = null;
    this.pending = null;
    this.sessions.clear();
    this.earlier.clear();
  }

  // ---------------------------------------------------------------------------------------------
  // Requests, one at a time, run by the "incidents" owner.

  async step(client) {
    if (this.queued === null || this.pending !== null || !this.connected) return;
    const request = this.queued;
    this.queued = null;
    this.pending = request;
    const generation = this.generation;
    try {
      await this.#run(client, request, generation);
    } catch (error) {
      if (generation !== this.generation) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.#failed(request, error);
    } finally {
      if (generation === this.generation) {
        this.pending = null;
        this.#render();
      }
    }
  }

  async #run(client, request, generation) {
    if (request.kind === 'list') {
      const path = `/api/v1/incidents?limit=16${request.before === null ? '' :
        `&before=${request.before}`}`;
      const page = parseIncidentList(await client.request(path));
      if (generation !== this.generation) return;
      this.incidents = page.incidents;
      this.nextBefore = page.next_before;
      this.before = request.before;
      this.detail = null;
      this.faults = [];
      this.selectedFault = null;
      setText(this.message, page.incidents.length === 0 ? T.noPage :
        `${page.incidents.length} incidents shown as last read. Select one to review faults.`);
      return;
    }
    if (request.kind === 'detail') {
      let path = `/api/v1/incidents?incident_id=${encodeURIComponent(request.incident_id)}&limit=32`;
      if (request.after !== null) path += `&after_fault=${encodeURIComponent(request.after)}`;
      const detail = parseIncidentDetail(await client.request(path));
      if (generation !== this.generation) return;
      if (detail.incident !== null && detail.incident.incident_id !== request.incident_id) {
        throw new Error('Incident identity mismatch');
      }
      this.detail = {incident_id: request.incident_id, incident: detail.incident};
      this.after = detail.next_after_fault;
      this.faults = detail.faults.map((fault) => ({...fault, incident_id: request.incident_id}));
      this.faultsCurrent = true;
      this.selectedFault = this.faults[0] ?? null;
      setText(this.message, `${this.faults.length} child faults shown as last read. Selecting a ` +
          'fault does not reserve recordings.');
      return;
    }
    const session = this.sessions.get(request.key);
    if (request.kind === 'export') {
      const blob = await client.downloadEvidence(request.evidence_id);
      if (generation !== this.generation) return;
      this.#save(blob);
      setText(this.message, `Evidence downloaded for ${session.binding.source_id}. Original PCM ` +
          'segments remain separate; gaps are not filled.');
      return;
    }
    let answer;
    if (request.kind === 'collect') {
      const b = session.binding;
      answer = await client.request('/api/v1/incidents/audio', {incident_id: b.incident_id,
        alarm_id: b.alarm_id, pre_seconds: WINDOW_SECONDS, post_seconds: WINDOW_SECONDS});
    } else {
      if (session.evidence_id !== request.evidence_id) throw new Error('Evidence identity changed');
      answer = await client.request(`/api/v1/evidence/${request.kind}`,
          {evidence_id: request.evidence_id});
    }
    if (generation !== this.generation) return;
    const result = parseIncidentEvidence(answer);
    this.#bind(session, request, result);
    if (request.kind === 'collect' && result.evidence !== null) {
      this.earlier.delete(result.evidence.evidence_id);
    }
    session.result = result;
    session.evidence_id = result.evidence?.evidence_id ?? result.receipt?.evidence_id ??
        session.evidence_id;
    session.fresh = true;
    session.uncertain = false;
    this.shownKey = request.key;
    const selected = this.selectedFault !== null && faultKey(this.selectedFault) === request.key;
    setText(this.message, `Audio evidence: ${words(result.state)} for ` +
        `${session.binding.source_id}. Association does not establish source UTC or exact fault ` +
        'samples.' + (selected ? '' : ' This result belongs to a different selected fault; use ' +
        'Review last evidence result.'));
  }

  // A result must be the one asked for this exact fault.
  #bind(session, request, result) {
    const b = session.binding;
    const record = result.evidence;
    if (record !== null) {
      if (record.pre_seconds !== WINDOW_SECONDS || record.post_seconds !== WINDOW_SECONDS) {
        throw new Error('Evidence window does not match this workflow');
      }
      if (record.incident_id !== b.incident_id || record.alarm_id !== b.alarm_id ||
          record.source_id !== b.source_id || !sameProgramme(record.anchor.programme, b.programme) ||
          (request.kind !== 'collect' && record.evidence_id !== request.evidence_id)) {
        throw new Error('Evidence identity does not match this fault');
      }
    } else if (request.kind === 'status' && result.receipt?.evidence_id !== request.evidence_id) {
      throw new Error('Evidence identity missing from response');
    } else if (request.kind === 'release' && result.receipt?.evidence_id !== request.evidence_id) {
      throw new Error('Release receipt does not match this evidence');
    }
  }

  #failed(request, error) {
    if (request.kind === 'list' || request.kind === 'detail') {
      this.faultsCurrent = false;
      setText(this.message, notAvailable(error) ? NOT_AVAILABLE : T.historyFailed);
      return;
    }
    const session = this.sessions.get(request.key);
    if (session !== undefined) {
      session.fresh = false;
      if (request.kind === 'collect' || request.kind === 'release') session.uncertain = true;
    }
    setText(this.message, notAvailable(error) ? NOT_AVAILABLE : T.evidenceFailed);
  }

  #save(blob) {
    const url = URL.createObjectURL(blob);
    const link = el('a');
    link.href = url;
    link.download = EVIDENCE_FILE;
    link.rel = 'noopener';
    link.hidden = true;
    this.element.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // ---------------------------------------------------------------------------------------------
  // Local actions

  #collect() {
    const fault = this.selectedFault;
    if (!this.#idle() || fault === null || !this.faultsCurrent) return;
    const key = faultKey(fault);
    let session = this.sessions.get(key);
    if (session === undefined && this.sessions.size >= MAX_SESSIONS) return;
    const binding = {incident_id: fault.incident_id, alarm_id: fault.alarm_id,
      source_id: fault.source_id, programme: fault.programme};
    if (session !== undefined) {
      if (session.binding.source_id !== binding.source_id ||
          !sameProgramme(session.binding.programme, binding.programme)) {
        setText(this.message, T.otherIdentity);
        return;
      }
      if (session.evidence_id !== null) {
        this.earlier.set(session.evidence_id, {key, evidence_id: session.evidence_id});
      }
    } else {
      session = {binding, result: null, evidence_id: null, fresh: false, uncertain: false};
      this.sessions.set(key, session);
    }
    session.uncertain = true;
    session.fresh = false;
    this.shownKey = key;
    this.#queue({kind: 'collect', key});
  }

  #evidenceAction(kind, key) {
    const session = this.sessions.get(key);
    if (session === undefined || session.evidence_id === null) return;
    if ((kind === 'release' || kind === 'export') && !session.fresh) return;
    if (kind === 'release') session.uncertain = true;
    this.#queue({kind, key, evidence_id: session.evidence_id});
  }

  // ---------------------------------------------------------------------------------------------
  // Painting

  #render() {
    const idle = this.#idle();
    this.reviewButton.disabled = !idle;
    this.olderButton.disabled = !idle || this.nextBefore === null;
    this.olderButton.hidden = this.nextBefore === null;
    this.#renderList(idle);
    this.#renderDetail(idle);
    this.#renderEvidence(idle);
  }

  #renderList(idle) {
    const cards = this.incidents.map((incident) => {
      const card = el('article', 'incident-card');
      if (this.detail?.incident_id === incident.incident_id) card.classList.add('selected');
      card.append(el('h4', 'group-title', incidentState(incident)),
          el('p', 'detail-line', isoTime(incident.onset_host_unix_ms)),
          el('p', 'detail-line', `${incident.fault_count} faults · ${incident.active_faults} ` +
              `active · ${incident.recovered_faults} recovered · ${incident.retired_faults} ` +
              `retired administratively · ${incidentState(incident)}`),
          el('p', 'detail-line', `Cause: ${words(incident.cause)}`));
      const open = button('Open incident');
      open.disabled = !idle;
      open.addEventListener('click', () =>
        this.#queue({kind: 'detail', incident_id: incident.incident_id, after: null}));
      card.append(open);
      return card;
    });
    this.list.replaceChildren(...cards);
  }

  #renderDetail(idle) {
    if (this.detail === null) {
      this.detailBox.replaceChildren();
      return;
    }
    const nodes = [];
    const incident = this.detail.incident;
    if (incident === null) {
      nodes.push(el('p', 'detail-line', T.notRetained));
    } else {
      nodes.push(el('p', 'detail-line', `Dependency scope: ${words(incident.dependency_scope)} · ` +
          `cause ${words(incident.cause)} · host-observed onset ` +
          `${isoTime(incident.onset_host_unix_ms)} · recovery ` +
          `${incident.recovered_host_unix_ms === null ? 'not observed' :
            isoTime(incident.recovered_host_unix_ms)}`));
      nodes.push(el('p', 'detail-line', `${incident.active_faults} active / ` +
          `${incident.recovered_faults} recovered / ${incident.retired_faults} retired ` +
          `administratively / ${incident.fault_count} retained faults. Audio association uses ` +
          'frozen fault-onset context and whole segments; it is not a wall-time recording ' +
          'search.'));
    }
    const rows = el('ul', 'fault-list');
    for (const fault of this.faults) {
      const row = el('li', 'fault-row');
      const selected = this.selectedFault !== null && faultKey(fault) === faultKey(this.selectedFault);
      if (selected) row.classList.add('selected');
      const stateWord = fault.administratively_retired ? 'Retired administratively' :
        (fault.active ? 'Active' : 'Recovered');
      row.append(el('span', 'detail-line', `${fault.source_id}` +
          (fault.programme === null ? '' : ` · ${programmeLabel(fault.programme)}`) +
          ` · ${words(fault.kind)} · ${stateWord} · ${fault.event_ids.length} transitions`));
      const inspect = button('Inspect fault');
      inspect.setAttribute('aria-pressed', String(selected));
      inspect.addEventListener('click', () => {
        this.selectedFault = fault;
        this.shownKey = faultKey(fault);
        this.#render();
      });
      row.append(inspect);
      rows.append(row);
    }
    const refresh = button('Refresh selected incident');
    refresh.disabled = !idle;
    refresh.addEventListener('click', () =>
      this.#queue({kind: 'detail', incident_id: this.detail.incident_id, after: null}));
    const next = button('Next child faults');
    next.disabled = !idle || this.after === null;
    next.hidden = this.after === null;
    next.addEventListener('click', () =>
      this.#queue({kind: 'detail', incident_id: this.detail.incident_id, after: this.after}));
    const collect = button('Find & protect', 'button');
    const full = this.selectedFault !== null && !this.sessions.has(faultKey(this.selectedFault)) &&
        this.sessions.size >= MAX_SESSIONS;
    collect.disabled = !idle || this.selectedFault === null || !this.faultsCurrent || full;
    if (full) collect.title = T.full;
    collect.addEventListener('click', () => this.#collect());
    const actions = el('div', 'row');
    actions.append(collect, refresh, next);
    nodes.push(rows, actions);
    this.detailBox.replaceChildren(...nodes);
  }

  #renderEvidence(idle) {
    const nodes = [el('h4', 'group-title', 'Associated recordings')];
    const selectedKey = this.selectedFault === null ? null : faultKey(this.selectedFault);
    const key = this.shownKey ?? selectedKey;
    const earlier = [...this.earlier.values()].filter((entry) => entry.key === selectedKey);
    if (earlier.length > 0) {
      nodes.push(el('p', 'group-note', 'Previously returned evidence identities'));
      for (const entry of earlier) {
        const review = button(`Review evidence ${entry.evidence_id}`);
        review.disabled = !idle;
        review.addEventListener('click', () =>
          this.#queue({kind: 'status', key: entry.key, evidence_id: entry.evidence_id}));
        nodes.push(review);
      }
    }
    const session = key === null ? undefined : this.sessions.get(key);
    if (session === undefined) {
      nodes.push(el('p', 'detail-line', T.noReview));
      this.evidenceBox.replaceChildren(...nodes);
      return;
    }
    if (key !== selectedKey) {
      nodes.push(el('p', 'detail-line notice', T.otherFault));
      const back = button('Review last evidence result');
      back.addEventListener('click', () => {
        this.shownKey = selectedKey;
        this.#render();
      });
      nodes.push(back);
    }
    if (session.uncertain) nodes.push(el('p', 'detail-line notice', T.uncertain));
    const result = session.result;
    if (result === null) {
      nodes.push(el('p', 'detail-line', T.noResult));
      this.evidenceBox.replaceChildren(...nodes);
      return;
    }
    nodes.push(el('p', 'detail-line evidence-state', evidenceStateText(result.state)));
    nodes.push(el('p', 'detail-line', session.fresh ? 'Last successful read' :
      'Last-known result; refresh protection status before export or release'));
    if (result.receipt !== null) {
      nodes.push(el('p', 'detail-line', `Evidence ${result.receipt.evidence_id} · Release ` +
          'confirmed; recordings were not deleted.'));
    }
    const record = result.evidence;
    if (record !== null) {
      nodes.push(el('p', 'detail-line', `Evidence ${record.evidence_id} · ` +
          `${record.segment_ids.length} whole PCM recording segments · ` +
          `${record.protected_pcm_bytes} reserved PCM bytes. Reservation metadata is not an ` +
          'audio checksum verification.'));
      for (const id of record.segment_ids) nodes.push(el('p', 'detail-line mono', id));
      nodes.push(el('p', 'detail-line', ASSOCIATION[record.selection.state] ??
          'Recording association has unresolved limits; inspect the findings.'));
      nodes.push(el('p', 'detail-line', `${record.selection.unavailable_candidates.length} ` +
          `unavailable candidates · ${record.selection.protection_failures.length} protection ` +
          'issues'));
      for (const finding of result.segments) {
        nodes.push(el('p', 'detail-line mono', `${finding.segment_id} · ${words(finding.state)}`));
      }
      const actions = el('div', 'row');
      const check = button('Check protection');
      check.disabled = !idle;
      check.addEventListener('click', () => this.#evidenceAction('status', key));
      actions.append(check);
      const knownState = Object.hasOwn({protected: 1, partial: 1, collecting_post_audio: 1,
        index_incomplete: 1, historical_clock_partial_window: 1, protection_incomplete: 1,
        unavailable: 1, preparing: 1, protection_clock_unknown: 1, protection_expired: 1,
        protection_expired_or_clock_changed: 1}, result.state);
      if (knownState && !TERMINAL.includes(result.state)) {
        if (record.segment_ids.length > 0) {
          const exportButton = button('Export evidence');
          exportButton.disabled = !idle || !session.fresh;
          exportButton.addEventListener('click', () => this.#evidenceAction('export', key));
          actions.append(exportButton);
        }
        const release = button('Release protection');
        release.disabled = !idle || !session.fresh;
        release.addEventListener('click', () => this.#evidenceAction('release', key));
        actions.append(release);
      }
      nodes.push(actions);
    }
    this.evidenceBox.replaceChildren(...nodes);
  }
}
