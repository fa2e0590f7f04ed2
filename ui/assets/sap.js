// The SAP discovery panel: the listener's interface and groups, the announced streams as
// untrusted metadata, an SDP preview on request and an explicit Subscribe that saves one new
// enabled receiver. One operation runs at a time, queued only while connected and idle and run by
// the "sap" owner's step; nothing is retried, and an unknown outcome asks for a reload.
import {ApiError, NOT_AVAILABLE, isAbort, notAvailable} from './api.js';
import {configurationPending, parseConfigView, parseSourceConfig} from './config-model.js';
import {parseSapGroups, parseSapSdp, parseSapView} from './sap-model.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  heading: 'SAP discovery',
  intro: 'Receive-only SAP announcements are untrusted network input. Discovery does not join ' +
      'audio streams, change configured sources or start playback. Preview an announcement, then ' +
      'explicitly Subscribe to create a local receiver subscription.',
  subscribeNote: 'Subscribe saves one new enabled local receiver subscription; application and ' +
      'reception must be verified separately. Existing sources are never replaced. Browser audio ' +
      'still requires Start listening.',
  chooseInterface: 'Choose an interface',
  groupsPlaceholder: 'Blank uses default SAP group',
  dirty: 'Listener selection changed locally. Start discovery to apply it; existing configured ' +
      'sources are unchanged.',
  loading: 'Refreshing discovery metadata…',
  configuring: 'Updating the discovery listener…',
  previewing: 'Loading this SDP and current configuration revision…',
  subscribing: 'Saving the new monitored source…',
  noInterface: 'Choose an available network interface.',
  startFailed: 'Discovery listener could not start. Review its error and interface, then ' +
      'explicitly retry.',
  stopped: 'Discovery stopped. Configured audio receivers are unchanged.',
  listening: 'SAP discovery is listening. No audio stream was joined by discovery.',
  changedElsewhere: 'Discovery changed elsewhere. Refresh discovery, review the selected ' +
      'interface and groups, then explicitly Start or Stop again.',
  changeUnknown: 'Discovery change could not be confirmed. Refresh discovery before another ' +
      'attempt; no automatic write retry will occur.',
  noStreams: 'Listening for SAP announcements. No streams discovered yet.',
  notListening: 'Select an interface and Start discovery to receive announcements.',
  previewCleared: 'Announcement changed, expired or was withdrawn. Preview it again before ' +
      'subscribing.',
  noPreview: 'Preview a stream first.',
  changed: 'Announcement or discovery settings changed. Preview again before subscribing.',
  unsupported: 'Unsupported stream.',
  wrongInterface: 'Start discovery on this announcement’s interface and preview again.',
  noLiveEdit: 'Live source editing is unavailable with this engine transport.',
  adoption: 'Configuration adoption is pending. Preview again after it completes.',
  sourceLimit: 'The configured source limit is reached.',
  channelLimit: 'The configured channel limit is reached.',
  ssrcRequired: 'Enter the verified SSRC; this announcement does not supply one.',
  ssrcAdvertised: 'Use the advertised SSRC or preview the announcement again.',
  idExists: 'That source ID already exists. Choose a new ID; existing sources are never replaced.',
  unexpectedRevision: 'Unexpected committed revision.',
  subscribeChanged: 'Configuration or announcement changed. Refresh discovery and preview again ' +
      'before subscribing. Nothing will be retried automatically.',
  subscribeRejected: 'Source rejected: check compatibility, source identity and ' +
      'source/channel/metadata limits. Refresh discovery and preview again.',
  forbidden: 'Subscription requires administrator access and an allowed same-origin request.',
  subscribeUnknown: 'Subscription outcome is unknown and the source may still be saved. Reload ' +
      'source settings to verify before another attempt. No automatic retry will occur.',
  loadDropped: 'Discovery status unavailable. Last loaded announcements are unverified.',
  loadForbidden: 'Discovery requires administrator access.',
  loadFailed: 'Discovery metadata unavailable. Use Refresh discovery to try again.',
  previewChanged: 'Announcement changed or expired. Refresh discovery, then preview it again.',
  previewFailed: 'SDP preview or source configuration could not be verified. Refresh and preview ' +
      'again before subscribing.',
  offline: 'Discovery connection unavailable. Last loaded announcements are unverified.',
};

export const SAP_TEXT = T;

function savedText(revision) {
  return `Source saved at desired revision ${revision}. Model and engine acknowledgement may ` +
      'still be pending. Existing editor drafts are preserved; reload them before saving. Browser ' +
      'playback has not started.';
}

function humanCounter(name) {
  return name.replaceAll('_', ' ');
}

// The checks shared by the discovery panels before a subscription: capacity of the loaded
// configuration view for one more source of `channels` channels.
export function capacityRefusal(view, channels) {
  if (!view.editing_available) return T.noLiveEdit;
  if (configurationPending(view)) return T.adoption;
  const {maxSources, maxChannels} = view.limits;
  if (maxSources !== null && view.config.sources.length + 1 > maxSources) return T.sourceLimit;
  const used = view.config.sources.reduce((sum, source) => sum + source.channels, 0);
  if (maxChannels !== null && used + (channels ?? 1) > maxChannels) return T.channelLimit;
  return null;
}

export function sourceIdTaken(view, id) {
  return view.config.sources.some((source) => source.source_id === id) ||
      (view.config.http_audio_sources ?? []).some((source) => source.source_id === id);
}

// The identity fields through the configuration model's source check.
export function checkIdentity(id, label, ssrc) {
  parseSourceConfig({source_id: id, label, channels: 2, format: 'L24', enabled: true,
    address: '239.0.0.1', port: 5004, payload_type: 96, ssrc, source_ip: null,
    media_interface: 'eth0'});
}

export function parseSsrcField(textValue) {
  const trimmed = String(textValue).trim();
  if (trimmed === '') return null;
  if (!/^(0|[1-9][0-9]{0,9})$/.test(trimmed) || Number(trimmed) > 4294967295) {
    throw new Error('ssrc must be an integer between 0 and 4294967295.');
  }
  return Number(trimmed);
}

export class SapPanel {
  view = null;
  #connected = false;
  #dirty = false;
  #queued = null;
  #busy = false;
  #invalid = true;
  #epoch = 0;
  #preview = null;
  #previewSerial = 0;
  #disposed = false;
  #controller = null;

  constructor(configChanged, observed) {
    this.configChanged = configChanged;
    this.observed = observed;
    this.#build();
  }

  #build() {
    const root = el('section', 'panel discovery-panel');
    root.append(el('h3', 'panel-title', T.heading), el('p', 'detail-line', T.intro));
    const iface = labelled('SAP network interface', 'select');
    const groups = labelled('SAP groups (comma separated)', 'input', {maxLength: 255,
      placeholder: T.groupsPlaceholder});
    this.interfaceSelect = iface.control;
    this.groupsField = groups.control;
    const markDirty = () => {
      this.#dirty = true;
      this.#clearPreview();
      this.#say(T.dirty);
    };
    this.interfaceSelect.addEventListener('change', markDirty);
    this.groupsField.addEventListener('input', markDirty);
    this.startButton = actionButton('Start discovery', 'button primary');
    this.stopButton = actionButton('Stop discovery');
    this.refreshButton = actionButton('Refresh discovery');
    this.startButton.addEventListener('click', () => this.#start());
    this.stopButton.addEventListener('click', () => this.#queue({kind: 'configure',
      body: {interface: null}}, T.configuring));
    this.refreshButton.addEventListener('click', () => this.#queue({kind: 'load'}, T.loading));
    const buttons = el('div', 'row');
    buttons.append(this.startButton, this.stopButton, this.refreshButton);
    this.status = el('p', 'detail-line');
    this.counters = el('p', 'detail-line mono');
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.message.setAttribute('aria-live', 'polite');
    this.streams = el('ul', 'card-list');
    this.previewBox = el('div', 'preview');
    this.previewBox.hidden = true;
    root.append(iface.wrap, groups.wrap, buttons, this.status, this.counters, this.message,
        this.streams, this.previewBox, el('p', 'footnote', T.subscribeNote));
    this.element = root;
  }

  #say(text) {
    setText(this.message, text);
  }

  #queue(operation, text) {
    if (!this.#connected || this.#busy || this.#queued !== null || this.#disposed) return false;
    this.#queued = operation;
    this.#say(text);
    this.#render();
    return true;
  }

  #start() {
    const name = this.interfaceSelect.value;
    if (this.view === null || !this.view.interfaces.some((entry) => entry.name === name)) {
      this.#say(T.noInterface);
      return;
    }
    let groups;
    try {
      groups = parseSapGroups(this.groupsField.value);
    } catch (error) {
      this.#say(error.message);
      return;
    }
    const body = {interface: name};
    if (groups !== null) body.groups = groups;
    this.#queue({kind: 'configure', body}, T.configuring);
  }

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    this.#epoch += 1;
    this.#controller?.abort();
    if (!connected) {
      this.#queued = null;
      this.#clearPreview();
      this.#say(T.offline);
    } else {
      this.#invalid = true;
    }
    this.#render();
  }

  invalidate() {
    this.#invalid = true;
  }

  focusStream(id) {
    const card = this.streams.querySelector(`[data-stream="${CSS.escape(id)}"] button`);
    card?.focus();
  }

  async step(client) {
    if (this.#disposed || !this.#connected || this.#busy) return;
    if (this.#queued === null && this.#invalid) this.#queued = {kind: 'load'};
    const operation = this.#queued;
    if (operation === null) return;
    this.#queued = null;
    this.#busy = true;
    const epoch = this.#epoch;
    const controller = new AbortController();
    this.#controller = controller;
    this.#render();
    try {
      if (operation.kind === 'load') await this.#load(client, controller.signal, epoch);
      else if (operation.kind === 'configure') {
        await this.#configure(client, operation.body, controller.signal, epoch);
      } else if (operation.kind === 'preview') {
        await this.#runPreview(client, operation.stream, controller.signal, epoch);
      } else if (operation.kind === 'subscribe') {
        await this.#subscribe(client, operation, controller.signal, epoch);
      }
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw error;
    } finally {
      if (this.#controller === controller) this.#controller = null;
      this.#busy = false;
      this.#render();
    }
  }

  #current(epoch) {
    return !this.#disposed && epoch === this.#epoch;
  }

  async #load(client, signal, epoch) {
    this.#invalid = false;
    try {
      const view = parseSapView(await client.request(`${API}/sap`, undefined, 'POST', signal));
      if (!this.#current(epoch)) return;
      this.#accept(view, false);
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.view = null;
      this.observed?.(null);
      this.#clearPreview();
      const reason = notAvailable(error) ? NOT_AVAILABLE :
        (error instanceof ApiError && error.status === 403 ? T.loadForbidden : T.loadFailed);
      this.#say(`${T.loadDropped} ${reason}`);
    }
  }

  #accept(view, own) {
    this.view = view;
    if (!this.#dirty || own) {
      this.#dirty = false;
      this.#fillSettings(view);
    }
    const preview = this.#preview;
    if (preview !== null) {
      const stream = view.streams.find((entry) => entry.id === preview.stream.id);
      if (view.generation !== preview.generation || stream === undefined ||
          stream.version !== preview.stream.version || stream.state !== 'active') {
        this.#clearPreview();
        this.#say(T.previewCleared);
      }
    }
    this.observed?.(view);
  }

  #fillSettings(view) {
    const options = [['', T.chooseInterface], ...view.interfaces.map((entry) =>
      [entry.name, `${entry.name} · ${entry.address}`])];
    const select = this.interfaceSelect;
    select.replaceChildren(...options.map(([value, text]) => {
      const option = el('option', '', text);
      option.value = value;
      return option;
    }));
    select.value = view.interface ?? '';
    this.groupsField.value = view.interface === null ? '' : view.groups.join(', ');
  }

  async #configure(client, body, signal, epoch) {
    if (this.view === null) return;
    const sent = {expected_generation: this.view.generation, ...body};
    try {
      const view = parseSapView(await client.request(`${API}/sap`, sent, 'PUT', signal));
      if (!this.#current(epoch)) return;
      this.#accept(view, true);
      this.#say(view.status === 'error' ? T.startFailed :
        (body.interface === null ? T.stopped : T.listening));
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      if (notAvailable(error)) {
        this.#say(NOT_AVAILABLE);
        return;
      }
      const conflict = error instanceof ApiError && error.status === 409;
      this.view = null;
      this.observed?.(null);
      this.#say(conflict ? T.changedElsewhere : T.changeUnknown);
    }
  }

  #clearPreview() {
    this.#preview = null;
    this.#previewSerial += 1;
    this.previewBox.replaceChildren();
    this.previewBox.hidden = true;
  }

  #queuePreview(stream) {
    if (this.view === null) return;
    this.#clearPreview();
    this.#queue({kind: 'preview', stream, serial: this.#previewSerial}, T.previewing);
  }

  async #runPreview(client, stream, signal, epoch) {
    const serial = this.#previewSerial;
    const generation = this.view?.generation;
    try {
      const path = `${API}/sap/sdp?id=${stream.id}&version=${stream.version}`;
      const answer = parseSapSdp(await client.request(path, undefined, 'POST', signal), stream.id,
          stream.version);
      const config = parseConfigView(await client.request(`${API}/config`, undefined, 'POST',
          signal));
      if (!this.#current(epoch) || serial !== this.#previewSerial) return;
      this.#preview = {stream, generation, sdp: answer.sdp, config};
      this.#showPreview();
      this.#say('');
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.#clearPreview();
      const changed = (error instanceof ApiError && (error.status === 409 ||
          error.status === 404)) || error?.message === 'Announcement changed. Preview it again.';
      this.#say(notAvailable(error) ? NOT_AVAILABLE : (changed ? T.previewChanged :
        T.previewFailed));
    }
  }

  #showPreview() {
    const preview = this.#preview;
    const box = this.previewBox;
    const sdp = el('pre', 'sdp-text mono', preview.sdp);
    sdp.setAttribute('aria-label', 'Discovered SDP');
    sdp.tabIndex = 0;
    const id = labelled('Discovered source ID', 'input', {maxLength: 64});
    const label = labelled('Discovered source label', 'input', {maxLength: 128});
    label.control.value = [...preview.stream.name].slice(0, 128).join('');
    const ssrc = labelled('Discovered SSRC');
    if (preview.stream.ssrc !== null) {
      ssrc.control.value = String(preview.stream.ssrc);
      ssrc.control.readOnly = true;
    }
    const hint = preview.stream.ssrc === null ? 'This announcement does not supply an SSRC; ' +
      'enter the verified one.' : 'The advertised SSRC is used unchanged.';
    const subscribe = actionButton('Subscribe to stream', 'button primary');
    subscribe.addEventListener('click', () => {
      const refusal = this.#subscribeRefusal(id.control.value, label.control.value,
          ssrc.control.value);
      if (typeof refusal === 'string') {
        this.#say(`Source not submitted. ${refusal}`);
        return;
      }
      this.#queue({kind: 'subscribe', ...refusal}, T.subscribing);
    });
    box.replaceChildren(el('h4', 'group-title', 'Preview'), sdp,
        el('p', 'detail-line', `Based on saved revision ${preview.config.desired_revision}. ` +
          hint), id.wrap, label.wrap, ssrc.wrap, subscribe);
    box.hidden = false;
  }

  // The refusal text, or the request's fields.
  #subscribeRefusal(idText, labelText, ssrcText) {
    const preview = this.#preview;
    if (preview === null) return T.noPreview;
    const view = this.view;
    const stream = view?.streams.find((entry) => entry.id === preview.stream.id);
    if (view === null || view.generation !== preview.generation || stream === undefined ||
        stream.version !== preview.stream.version) {
      return T.changed;
    }
    if (stream.state !== 'active') {
      return `This announcement is ${stream.state}; subscription is unavailable.`;
    }
    if (!stream.compatible) return stream.reason ?? T.unsupported;
    if (view.status !== 'listening' || view.interface !== stream.interface) {
      return T.wrongInterface;
    }
    const capacity = capacityRefusal(preview.config, stream.channels);
    if (capacity !== null) return capacity;
    let ssrc;
    try {
      ssrc = parseSsrcField(ssrcText);
      if (ssrc === null) return T.ssrcRequired;
      checkIdentity(idText, labelText, ssrc);
    } catch (error) {
      return error.message;
    }
    if (stream.ssrc !== null && ssrc !== stream.ssrc) return T.ssrcAdvertised;
    if (sourceIdTaken(preview.config, idText)) return T.idExists;
    return {stream, expected: preview.config.desired_revision,
      body: {id: stream.id, version: stream.version,
        expected_revision: preview.config.desired_revision, source_id: idText, label: labelText,
        ssrc}};
  }

  async #subscribe(client, operation, signal, epoch) {
    try {
      const answer = parseConfigView(await client.request(`${API}/sap/monitor`, operation.body,
          'POST', signal), true);
      if (!this.#current(epoch)) return;
      if (answer.committed_revision !== operation.expected + 1) {
        this.#say(T.unexpectedRevision);
        this.configChanged?.(null);
        return;
      }
      this.#clearPreview();
      this.configChanged?.(answer);
      this.#say(savedText(answer.committed_revision));
      this.#invalid = true;
    } catch (error) {
      if (!this.#current(epoch) && !isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      const status = error instanceof ApiError ? error.status : 0;
      if (status === 409 || status === 404) this.#say(T.subscribeChanged);
      else if ([400, 413, 422].includes(status)) this.#say(T.subscribeRejected);
      else if (status === 403) this.#say(T.forbidden);
      else if (status === 501) this.#say(NOT_AVAILABLE);
      else {
        this.#say(T.subscribeUnknown);
        this.configChanged?.(null);
      }
    }
  }

  #render() {
    const view = this.view;
    const idle = this.#connected && !this.#busy && this.#queued === null;
    this.startButton.disabled = !idle || view === null;
    this.stopButton.disabled = !idle || view === null || view.interface === null;
    this.refreshButton.disabled = !idle;
    if (view === null) {
      setText(this.status, '');
      setText(this.counters, '');
      this.streams.replaceChildren();
      return;
    }
    setText(this.status, `Discovery ${view.status}${view.interface ? ` · ${view.interface}` : ''}` +
        ` · ${view.streams.length}/${view.limits.max_entries} announcements` +
        `${view.error ? ` · ${view.error}` : ''}.`);
    setText(this.counters, Object.entries(view.counters)
        .map(([name, value]) => `${humanCounter(name)}: ${value}`).join(' · '));
    if (view.streams.length === 0) {
      this.streams.replaceChildren(el('li', 'detail-line', view.status === 'listening' ?
        T.noStreams : T.notListening));
      return;
    }
    this.streams.replaceChildren(...view.streams.map((stream) => {
      const card = el('li', 'stream-card');
      card.dataset.stream = stream.id;
      const head = el('div', 'card-head');
      const badge = el('span', 'badge', stream.state);
      badge.dataset.tone = stream.state === 'active' ? 'healthy' : 'warning';
      head.append(el('h4', 'card-title', stream.name === '' ? 'Unnamed announcement' :
        stream.name), badge);
      const rate = stream.sample_rate ?? '?';
      const channels = stream.channels ?? '?';
      let compatibility = stream.compatible ? 'Compatible metadata' : 'Unsupported metadata';
      if (stream.reason) compatibility += ` · ${stream.reason}`;
      if (stream.ssrc === null) compatibility += ' · Verified SSRC required';
      const preview = actionButton('Preview discovered SDP');
      preview.disabled = !idle;
      preview.addEventListener('click', () => this.#queuePreview(stream));
      card.append(head,
          el('p', 'card-line', `Source: ${stream.source ?? stream.origin} · Sender: ` +
            `${stream.sender} · Interface: ${stream.interface}`),
          el('p', 'card-line', `${stream.format ?? 'Unknown codec'} · ${rate} Hz · ${channels} ` +
            `channels · ${Math.floor(stream.age_seconds)} s since announcement`),
          el('p', 'card-line', compatibility), preview);
      return card;
    }));
  }

  dispose() {
    this.#disposed = true;
    this.#controller?.abort();
    this.#clearPreview();
    this.element.remove();
  }
}
