// The recordings workspace that operators and viewers see: per source, what its recorder and
// the paired recorder reported at capture, and on request the node's configured recording
// status. Receipts are observations, never a start/stop control; a read that went stale is
// dropped rather than shown.
import {notAvailable, NOT_AVAILABLE} from './api.js';
import {recorderDisplayRow} from './recorder-observations.js';
import {recorderPcmDetailRow} from './recorder-pcm-details.js';
import {RecorderPairView} from './recorder-pair-view.js';

const STATUS_MESSAGE = 'Invalid Operator recording status.';
const T = {
  reading: 'Reading configured recording status…',
  invalid: 'Configured recording status changed or is unavailable. Read capture status to ' +
      'refresh.',
  failed: 'Configured recording status could not be loaded. No capture action was requested.',
  rowNote: 'Recording receipts below are observations, not a start/stop control or a guarantee ' +
      'of continuous recording.',
  noRow: 'Recording observations are unavailable for this source. Configured monitoring does ' +
      'not establish that recording is enabled.',
  noSources: 'No configured sources are reported.',
};

function check(condition) {
  if (!condition) throw new Error(STATUS_MESSAGE);
}

function identifiers(value) {
  check(Array.isArray(value) && value.length <= 1024);
  for (const id of value) {
    check(typeof id === 'string' && id.length >= 1 && id.length <= 256 &&
        !/[\u0000-\u001f\u007f-\u009f]/.test(id));
  }
  check(new Set(value).size === value.length);
  return [...value];
}

// The viewer-safe answer of GET /api/v1/logger.
export function parseOperatorLoggerStatus(value) {
  check(value !== null && typeof value === 'object' && !Array.isArray(value));
  check(value.operator_view === true);
  check(Number.isSafeInteger(value.generation) && value.generation >= 0);
  for (const key of ['pending', 'enabled', 'node_role_enabled']) {
    check(typeof value[key] === 'boolean');
  }
  check(typeof value.state === 'string' && value.state.length >= 1 && value.state.length <= 64);
  const configured = identifiers(value.configured_source_ids);
  const whole = identifiers(value.source_ids);
  const raw = identifiers(value.raw_am824_source_ids);
  check(Array.isArray(value.programme_selections) && value.programme_selections.length <= 1024);
  const pairs = value.programme_selections.map((p) => {
    check(p !== null && typeof p === 'object' && !Array.isArray(p));
    const [source, programme] = identifiers([p.source_id, p.programme_id]);
    return {source_id: source, programme_id: programme};
  });
  check(new Set(pairs.map((p) => `${p.source_id}\u0000${p.programme_id}`)).size === pairs.length);
  const known = new Set(configured);
  check([...whole, ...raw, ...pairs.map((p) => p.source_id)].every((id) => known.has(id)));
  return {operator_view: true, generation: value.generation, pending: value.pending,
    enabled: value.enabled, node_role_enabled: value.node_role_enabled, state: value.state,
    configured_source_ids: configured, source_ids: whole, raw_am824_source_ids: raw,
    programme_selections: pairs};
}

function el(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

export class RecorderOperatorWorkspace {
  constructor(archiveElement = null, activateArchive = () => {}, wake = () => {}) {
    this.activateArchive = activateArchive;
    this.wake = wake;
    this.active = false;
    this.online = false;
    this.requested = false;
    this.generation = 0;
    this.sourceIds = '';
    this.element = el('section', 'panel recorder-operator');
    this.element.append(el('p', 'kicker', 'RECORDINGS'),
        el('h2', 'panel-title', 'Recorder observations'));
    this.select = el('select', 'select');
    this.select.setAttribute('aria-label', 'Recorded source');
    this.note = el('p', 'group-note');
    this.pair = new RecorderPairView();
    this.readButton = el('button', 'button secondary', 'Read capture status');
    this.readButton.type = 'button';
    this.readButton.addEventListener('click', () => {
      if (this.readButton.disabled) return;
      this.requested = true;
      setText(this.status, T.reading);
      this.#refresh();
      this.wake();
    });
    this.status = el('p', 'detail-line');
    this.status.setAttribute('role', 'status');
    this.selections = el('ul', 'detail-lines');
    this.element.append(this.select, this.note, this.pair.element, this.readButton, this.status,
        this.selections);
    if (archiveElement !== null) this.element.append(archiveElement);
    this.select.addEventListener('change', () => this.#paint());
    this.snapshot = null;
    this.elapsed = 0;
    this.pending = false;
  }

  setActive(flag) {
    if (this.active && !flag) this.invalidate();
    this.active = flag;
    if (flag) this.activateArchive();
    this.#refresh();
  }

  update(snapshot, online, elapsed) {
    if (this.online && !online) this.invalidate();
    this.snapshot = snapshot;
    this.online = online;
    this.elapsed = elapsed;
    this.#refresh();
    if (this.active) this.#paint();
  }

  invalidate() {
    this.generation += 1;
    if (this.requested || this.pending || this.selections.childElementCount > 0) {
      setText(this.status, T.invalid);
    }
    this.requested = false;
    this.pending = false;
    this.selections.replaceChildren();
    this.#refresh();
  }

  dispose() {
    this.invalidate();
    this.active = false;
  }

  #refresh() {
    this.readButton.disabled = !(this.active && this.online && !this.requested && !this.pending);
  }

  #paint() {
    const sources = this.snapshot?.sources ?? [];
    const ids = sources.map((s) => s.source_id).join('\u0000');
    if (ids !== this.sourceIds) {
      this.sourceIds = ids;
      const previous = this.select.value;
      this.select.replaceChildren(...sources.map((s) => {
        const option = el('option', '', s.label || s.source_id);
        option.value = s.source_id;
        return option;
      }));
      this.select.value = sources.some((s) => s.source_id === previous) ? previous :
        (sources[0]?.source_id ?? '');
    } else {
      for (const option of this.select.options) {
        const s = sources.find((x) => x.source_id === option.value);
        if (s !== undefined) setText(option, s.label || s.source_id);
      }
    }
    const source = sources.find((s) => s.source_id === this.select.value) ?? null;
    if (source === null) {
      setText(this.note, T.noSources);
      this.pair.element.hidden = true;
      return;
    }
    const row = recorderDisplayRow(this.snapshot.recorder_observations, source.recorder_view_ref);
    setText(this.note, row === null ? T.noRow : T.rowNote);
    this.pair.element.hidden = row === null;
    if (row !== null) {
      this.pair.update(row, this.online, this.elapsed,
          recorderPcmDetailRow(this.snapshot.recorder_pcm_details, source.recorder_view_ref));
    }
  }

  // One run on the shell's recorder lane.
  async step(client) {
    if (!this.requested || this.pending) return;
    this.requested = false;
    this.pending = true;
    const generation = this.generation;
    try {
      const status = parseOperatorLoggerStatus(await client.request('/api/v1/logger'));
      if (generation !== this.generation) return;
      const lines = [
        `Node writer: ${status.state} · Saved recording ${status.enabled ? 'enabled' :
          'disabled'} · Generation ${status.generation}${status.pending ?
          ' · Saved change pending' : ''}`,
        status.node_role_enabled ? 'Recorder role is active.' : 'Recorder role is inactive: ' +
            'new capture is unavailable; historical review remains available.',
        'Saved selection is not evidence of committed audio.',
      ];
      setText(this.status, lines.join(' '));
      this.selections.replaceChildren(
          ...status.source_ids.map((id) => el('li', 'detail-line', `${id} · Whole source`)),
          ...status.raw_am824_source_ids.map((id) => el('li', 'detail-line', `${id} · Raw AM824`)),
          ...status.programme_selections.map((p) => el('li', 'detail-line',
              `${p.source_id} / ${p.programme_id} · PCM programme`)));
    } catch (error) {
      if (generation !== this.generation) return;
      if (error?.status === 401) throw error;
      setText(this.status, notAvailable(error) ? NOT_AVAILABLE : T.failed);
      this.selections.replaceChildren();
    } finally {
      if (generation === this.generation) this.pending = false;
      this.#refresh();
    }
  }
}
