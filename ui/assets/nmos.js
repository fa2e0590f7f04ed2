// The NMOS discovery panel: one IS-04 registry connected through the server, its active audio
// senders listed read-only, a sender's SDP previewed from its manifest origin and an explicit
// Subscribe. The bearer token lives only in its password field and in the one PUT body: the field
// is emptied on submit, refusal, lost connection and disposal, and never stored.
import {ApiError, NOT_AVAILABLE, isAbort, notAvailable} from './api.js';
import {parseConfigView} from './config-model.js';
import {parseNmosPreview, parseNmosSettings, parseNmosView} from './nmos-model.js';
import {parseInterfaces} from './sap-model.js';
import {capacityRefusal, checkIdentity, parseSsrcField, sourceIdTaken} from './sap.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  heading: 'NMOS discovery',
  intro: 'Read-only IS-04 Query API v1.2/v1.3 discovery of advertised active audio senders. No ' +
      'IS-05 routing, registration or automatic stream joining. Registry metadata and SDP are ' +
      'untrusted; compatibility is verified during explicit preview.',
  dirty: 'Connection settings changed locally. Choose Connect registry to apply them. A blank ' +
      'token clears the previous credential.',
  disconnected: 'Registry disconnected and its credential cleared. Configured receivers are ' +
      'unchanged.',
  applied: 'Registry settings applied for this monitor process. Choose Refresh registry to query ' +
      'senders.',
  refreshing: 'Registry refresh is running. Status updates automatically; no SDP is fetched and ' +
      'no receiver is started.',
  refreshed: 'Registry refresh requested. Review its status and senders below.',
  noSenders: 'No active advertised audio senders found in this bounded scan.',
  connectFirst: 'Connect a registry, then choose Refresh registry to query its active audio ' +
      'senders.',
  noPreview: 'Preview a sender first.',
  stale: 'NMOS selection is stale or changed. Refresh the registry and preview again.',
  expired: 'Preview expired. Preview this sender again.',
  expiredCheck: 'NMOS preview expired. Preview the sender again before subscribing.',
  unsupported: 'Unsupported sender.',
  noInterfaces: 'Local receiving interfaces are unavailable. Reload NMOS status before ' +
      'subscribing.',
  chooseInterface: 'Choose an available receiving media interface.',
  ssrcRequired: 'Enter a verified SSRC; the SDP does not declare one.',
  ssrcDeclared: 'Use the declared SSRC or preview this sender again.',
  idExists: 'That source ID already exists. Choose a new source ID.',
  unexpected: 'Unexpected committed revision.',
  subscribeChanged: 'Configuration, NMOS metadata or reviewed SDP changed or expired. Refresh the ' +
      'registry and preview again. No automatic retry will occur.',
  subscribeRejected: 'Source rejected. Check compatibility, identity, receiving interface and ' +
      'source/channel limits; then refresh and preview again.',
  forbidden: 'Subscription requires administrator access and an allowed same-origin request.',
  recheck: 'NMOS recheck could not complete; the source was not confirmed. Refresh and preview ' +
      'again before an explicit retry.',
  subscribeUnknown: 'Subscription outcome is unknown and the source may still be saved. Reload ' +
      'source settings to verify before another attempt. No automatic retry will occur.',
  previewChanged: 'NMOS selection changed, became stale or expired. Refresh the registry and ' +
      'preview again.',
  previewBusy: 'NMOS is busy. Wait for its current request, then explicitly preview again.',
  previewForbidden: 'NMOS preview requires administrator access and an allowed same-origin ' +
      'request.',
  previewFailed: 'NMOS SDP or configuration could not be verified. Check the registry status and ' +
      'explicit manifest-origin allowlist, then refresh and preview again.',
  settingsConflict: 'Registry settings changed elsewhere. Reload NMOS status, review your draft, ' +
      'then explicitly Connect or Disconnect again.',
  settingsUnknown: 'Registry change could not be confirmed. Reload NMOS status before another ' +
      'attempt. No automatic write retry will occur.',
  statusDropped: 'NMOS status unavailable. Last loaded senders are unverified.',
  refreshUnknown: 'Registry refresh could not be confirmed. Status will be checked; a refresh ' +
      'will not be resubmitted automatically.',
  loadForbidden: 'NMOS discovery requires administrator access.',
  loadFailed: 'NMOS metadata unavailable. Use Reload NMOS status to try again.',
  explanation: 'The registry origin is allowed for manifests; any other manifest origin must be ' +
      'entered explicitly, and discovered hosts are never added. Credentials go only to the ' +
      'registry origin, need HTTPS except on loopback and are never saved in browser storage or ' +
      'source configuration. The server keeps the settings and token until Disconnect, ' +
      'reconfiguration or restart.',
};

export class NmosPanel {
  view = null;
  interfaces = null;
  #connected = false;
  #dirty = false;
  #busy = false;
  #queued = null;
  #invalid = true;
  #epoch = 0;
  #preview = null;
  #serial = 0;
  #disposed = false;
  #controllers = new Set();

  constructor(configChanged, sessionExpired, observed, now = () => performance.now()) {
    this.configChanged = configChanged;
    this.sessionExpired = sessionExpired;
    this.observed = observed;
    this.now = now;
    const root = el('section', 'panel discovery-panel');
    root.append(el('h3', 'panel-title', T.heading), el('p', 'detail-line', T.intro));
    const registry = labelled('NMOS registry URL', 'input', {maxLength: 2048,
      placeholder: 'http://registry.example:8010/x-nmos/query/v1.3'});
    const origins = labelled('Additional allowed manifest origins (one per line or comma ' +
        'separated)', 'textarea', {rows: 3, maxLength: 32783,
      placeholder: 'https://manifests.example:8443'});
    const token = labelled('Registry bearer token (optional, process memory only)', 'input',
        {type: 'password', maxLength: 4096});
    this.registryField = registry.control;
    this.originsField = origins.control;
    this.tokenField = token.control;
    for (const control of [this.registryField, this.originsField, this.tokenField]) {
      control.addEventListener('input', () => {
        this.#dirty = true;
        this.#clearPreview();
        this.#say(T.dirty);
        this.#render();
      });
    }
    this.connectButton = actionButton('Connect registry', 'button primary');
    this.disconnectButton = actionButton('Disconnect registry');
    this.refreshButton = actionButton('Refresh registry');
    this.reloadButton = actionButton('Reload NMOS status');
    this.connectButton.addEventListener('click', () => this.#connect());
    this.disconnectButton.addEventListener('click', () => {
      this.tokenField.value = '';
      this.#queue({kind: 'settings', body: {registry_url: null, allowed_manifest_origins: [],
        bearer_token: null}, disconnect: true});
    });
    this.refreshButton.addEventListener('click', () => this.#queue({kind: 'refresh'}));
    this.reloadButton.addEventListener('click', () => this.#queue({kind: 'load'}));
    const buttons = el('div', 'row');
    buttons.append(this.connectButton, this.disconnectButton, this.refreshButton,
        this.reloadButton);
    this.status = el('p', 'detail-line');
    this.limits = el('p', 'detail-line');
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.streams = el('ul', 'card-list');
    this.previewBox = el('div', 'preview');
    this.previewBox.hidden = true;
    root.append(registry.wrap, origins.wrap, token.wrap, el('p', 'footnote', T.explanation),
        buttons, this.status, this.limits, this.message, this.streams, this.previewBox);
    this.element = root;
  }

  #say(text) {
    setText(this.message, text);
  }

  #queue(operation) {
    if (!this.#connected || this.#busy || this.#queued !== null || this.#disposed) return false;
    this.#queued = operation;
    this.#render();
    return true;
  }

  #connect() {
    if (this.view === null) return;
    let body;
    try {
      body = parseNmosSettings(this.registryField.value, this.originsField.value,
          this.tokenField.value);
    } catch (error) {
      this.tokenField.value = '';
      this.#say(error.message);
      return;
    }
    this.tokenField.value = '';
    if (!this.#queue({kind: 'settings', body, disconnect: body.registry_url === null})) {
      body.bearer_token = null;
    }
  }

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    this.#epoch += 1;
    for (const controller of this.#controllers) controller.abort();
    if (this.#queued?.body) this.#queued.body.bearer_token = null;
    this.#queued = null;
    this.tokenField.value = '';
    this.#clearPreview();
    if (connected) this.#invalid = true;
    this.#render();
  }

  invalidate() {
    this.#invalid = true;
  }

  // Run on every connection check: an expired preview is cleared.
  checkExpiry() {
    if (this.#preview !== null && this.now() >= this.#preview.expiresAt) {
      this.#clearPreview();
      this.#say(T.expiredCheck);
    }
  }

  focusStream(id) {
    this.streams.querySelector(`[data-stream="${CSS.escape(id)}"] button`)?.focus();
  }

  #current(epoch) {
    return !this.#disposed && epoch === this.#epoch;
  }

  async step(client, actionClient) {
    if (this.#disposed || !this.#connected || this.#busy) return;
    if (this.#queued === null && this.#invalid) this.#queued = {kind: 'load'};
    const operation = this.#queued;
    if (operation === null) return;
    this.#queued = null;
    this.#busy = true;
    const epoch = this.#epoch;
    const controller = new AbortController();
    this.#controllers.add(controller);
    this.#render();
    try {
      switch (operation.kind) {
        case 'load':
          await this.#load(client, controller.signal, epoch, null);
          break;
        case 'settings':
          await this.#settings(client, operation, controller.signal, epoch);
          break;
        case 'refresh':
          await this.#refresh(client, controller.signal, epoch);
          break;
        case 'preview':
          await this.#runPreview(client, actionClient, operation, controller.signal, epoch);
          break;
        case 'subscribe':
          await this.#subscribe(actionClient, operation, controller.signal, epoch);
          break;
        default:
          break;
      }
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw error;
    } finally {
      this.#controllers.delete(controller);
      this.#busy = false;
      this.#render();
    }
  }

  async #loadInterfaces(client, signal) {
    try {
      const value = await client.request(`${API}/sap`, undefined, 'POST', signal);
      this.interfaces = parseInterfaces(value?.interfaces);
    } catch (error) {
      if (isAbort(error)) throw error;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.interfaces = [];
    }
  }

  async #load(client, signal, epoch, prefix) {
    this.#invalid = false;
    try {
      const view = parseNmosView(await client.request(`${API}/nmos`, undefined, 'POST', signal));
      await this.#loadInterfaces(client, signal);
      if (!this.#current(epoch)) return;
      this.#accept(view, false);
      if (prefix !== null) this.#say(prefix);
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.view = null;
      this.observed?.(null);
      this.#clearPreview();
      const reason = notAvailable(error) ? NOT_AVAILABLE : (error instanceof ApiError &&
          error.status === 403 ? T.loadForbidden : T.loadFailed);
      this.#say(`${T.statusDropped} ${prefix ?? reason}`);
    }
  }

  #accept(view, own) {
    this.view = view;
    if (!this.#dirty || own) {
      this.#dirty = false;
      this.registryField.value = view.registry_url ?? '';
      let registryOrigin = null;
      try {
        registryOrigin = view.registry_url === null ? null : new URL(view.registry_url).origin;
      } catch {
        registryOrigin = null;
      }
      this.originsField.value = view.allowed_manifest_origins
          .filter((origin) => origin !== registryOrigin).join('\n');
    }
    const preview = this.#preview;
    if (preview !== null && !this.#previewCurrent(preview)) {
      this.#clearPreview();
      this.#say(T.stale);
    }
    this.observed?.(view);
  }

  #previewCurrent(preview) {
    const view = this.view;
    const sender = view?.streams.find((entry) => entry.id === preview.sender.id);
    return view !== null && view.status === 'ready' && !view.stale && !this.#dirty &&
        view.generation === preview.generation && sender !== undefined &&
        sender.version === preview.sender.version;
  }

  async #settings(client, operation, signal, epoch) {
    const body = {expected_generation: this.view?.generation ?? 0, ...operation.body};
    operation.body.bearer_token = null;
    try {
      let answer;
      try {
        answer = await client.request(`${API}/nmos`, body, 'PUT', signal);
      } finally {
        // The client serialises the body when it sends; the token is dropped right after.
        body.bearer_token = null;
      }
      const view = parseNmosView(answer);
      if (!this.#current(epoch)) return;
      this.#accept(view, true);
      this.#say(operation.disconnect ? T.disconnected : T.applied);
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.#say(notAvailable(error) ? NOT_AVAILABLE : (error instanceof ApiError &&
          error.status === 409 ? T.settingsConflict : T.settingsUnknown));
    }
  }

  async #refresh(client, signal, epoch) {
    try {
      await client.request(`${API}/nmos/refresh`, {}, 'POST', signal);
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      if (notAvailable(error)) {
        this.#say(NOT_AVAILABLE);
        return;
      }
      await this.#load(client, signal, epoch, T.refreshUnknown);
      this.view = null;
      this.observed?.(null);
      return;
    }
    await this.#load(client, signal, epoch, null);
    if (this.#current(epoch) && this.view !== null) {
      this.#say(this.view.status === 'refreshing' ? T.refreshing : T.refreshed);
    }
  }

  #clearPreview() {
    this.#preview = null;
    this.#serial += 1;
    this.previewBox.replaceChildren();
    this.previewBox.hidden = true;
  }

  async #runPreview(client, actionClient, operation, signal, epoch) {
    const serial = this.#serial;
    const {sender} = operation;
    const generation = this.view?.generation;
    try {
      const config = parseConfigView(await client.request(`${API}/config`, undefined, 'POST',
          signal));
      await this.#loadInterfaces(client, signal);
      const started = this.now();
      const selection = {generation, id: sender.id, version: sender.version};
      const answer = parseNmosPreview(await actionClient.request(`${API}/nmos/preview`,
          {...selection}, 'POST', signal), selection);
      if (!this.#current(epoch) || serial !== this.#serial) return;
      this.#preview = {sender, generation, config, answer,
        expiresAt: started + answer.expires_in_seconds * 1000};
      this.#showPreview();
      this.#say(answer.compatible ? '' : (answer.reason ?? T.unsupported));
    } catch (error) {
      if (!this.#current(epoch) || isAbort(error)) return;
      if (error instanceof ApiError && error.status === 401) {
        this.sessionExpired?.();
        return;
      }
      const status = error instanceof ApiError ? error.status : 0;
      this.#say(status === 409 || status === 404 ? T.previewChanged : status === 429 ?
        T.previewBusy : status === 403 ? T.previewForbidden : status === 501 ? NOT_AVAILABLE :
          T.previewFailed);
    }
  }

  #showPreview() {
    const {sender, config, answer} = this.#preview;
    const id = labelled('NMOS source ID', 'input', {maxLength: 64});
    const label = labelled('NMOS source label', 'input', {maxLength: 128});
    label.control.value = [...sender.label].slice(0, 128).join('');
    const ssrc = labelled('NMOS SSRC');
    if (answer.declared_ssrc !== null) {
      ssrc.control.value = String(answer.declared_ssrc);
      ssrc.control.readOnly = true;
    }
    const media = labelled('Receiving media interface', 'select', {choices: [['',
      'Choose an interface'], ...(this.interfaces ?? []).map((entry) => [entry.name,
      `${entry.name} · ${entry.address}`])]});
    const subscribe = actionButton('Subscribe to NMOS sender', 'button primary');
    subscribe.addEventListener('click', () => this.#requestSubscribe(id.control.value,
        label.control.value, ssrc.control.value, media.control.value));
    const sdp = el('pre', 'sdp-text mono', answer.sdp);
    sdp.tabIndex = 0;
    this.previewBox.replaceChildren(el('h4', 'group-title', 'Preview'), sdp,
        el('p', 'detail-line', `Based on saved revision ${config.desired_revision}. The SDP was ` +
          'verified by the server from the manifest origin. Choose the receiving interface ' +
          `explicitly. Preview expires in at most ${answer.expires_in_seconds} seconds.`),
        id.wrap, label.wrap, ssrc.wrap, media.wrap, subscribe);
    this.previewBox.hidden = false;
  }

  #requestSubscribe(idText, labelText, ssrcText, mediaInterface) {
    const preview = this.#preview;
    const refuse = (text) => this.#say(text);
    if (preview === null) return refuse(T.noPreview);
    if (!this.#previewCurrent(preview)) return refuse(T.stale);
    if (this.now() >= preview.expiresAt) return refuse(T.expired);
    if (!preview.answer.compatible) return refuse(preview.answer.reason ?? T.unsupported);
    const capacity = capacityRefusal(preview.config, preview.sender.channels);
    if (capacity !== null) return refuse(capacity);
    if (this.interfaces === null || this.interfaces.length === 0) return refuse(T.noInterfaces);
    if (!this.interfaces.some((entry) => entry.name === mediaInterface)) {
      return refuse(T.chooseInterface);
    }
    let ssrc;
    try {
      ssrc = parseSsrcField(ssrcText);
      if (ssrc === null) return refuse(T.ssrcRequired);
      checkIdentity(idText, labelText, ssrc);
    } catch (error) {
      return refuse(error.message);
    }
    if (preview.answer.declared_ssrc !== null && ssrc !== preview.answer.declared_ssrc) {
      return refuse(T.ssrcDeclared);
    }
    if (sourceIdTaken(preview.config, idText)) return refuse(T.idExists);
    this.#queue({kind: 'subscribe', expected: preview.config.desired_revision,
      body: {generation: preview.generation, id: preview.sender.id,
        version: preview.sender.version, preview_token: preview.answer.preview_token,
        expected_revision: preview.config.desired_revision, source_id: idText, label: labelText,
        ssrc, media_interface: mediaInterface}});
    return undefined;
  }

  async #subscribe(actionClient, operation, signal, epoch) {
    try {
      const answer = parseConfigView(await actionClient.request(`${API}/nmos/monitor`,
          operation.body, 'POST', signal), true);
      if (!this.#current(epoch)) return;
      if (answer.committed_revision !== operation.expected + 1) {
        this.#say(T.unexpected);
        this.configChanged?.(null);
        return;
      }
      this.#clearPreview();
      this.configChanged?.(answer);
      this.#say(`Source saved at desired revision ${answer.committed_revision}. Model and engine ` +
          'acknowledgement may still be pending. Existing editor drafts are preserved; reload ' +
          'them before saving. Browser playback has not started.');
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        this.sessionExpired?.();
        return;
      }
      const status = error instanceof ApiError ? error.status : 0;
      if (status === 409 || status === 404) this.#say(T.subscribeChanged);
      else if ([400, 413, 422].includes(status)) this.#say(T.subscribeRejected);
      else if (status === 403) this.#say(T.forbidden);
      else if (status === 429 || status === 502) this.#say(T.recheck);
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
    this.connectButton.disabled = !idle || view === null;
    this.disconnectButton.disabled = !idle || view === null || view.registry_url === null;
    this.refreshButton.disabled = !idle || view === null || view.registry_url === null ||
        this.#dirty || view.status === 'refreshing';
    this.reloadButton.disabled = !idle;
    if (view === null) {
      setText(this.status, '');
      setText(this.limits, '');
      this.streams.replaceChildren();
      return;
    }
    let status = `NMOS ${view.status}${view.registry_url ? ` · ${view.registry_url}` : ''} · ` +
        (view.authenticated ? 'Registry credential configured' : 'No registry credential');
    if (view.api_versions.length > 0) status += ` · Query ${view.api_versions.join(', ')}`;
    if (view.age_seconds !== null) {
      status += ` · Last successful refresh ${Math.floor(view.age_seconds)} s ago`;
    }
    if (view.stale) status += ' · Results are stale';
    if (view.error) status += ` · ${view.error}`;
    setText(this.status, `${status}.`);
    setText(this.limits, `${view.streams.length}/${view.limits.max_entries} senders · SDP limit ` +
        `${view.limits.max_sdp_bytes} bytes · Preview expires after ` +
        `${view.limits.preview_seconds} seconds` +
        (view.truncated ? ' · Truncated scan: not a complete registry inventory' : ''));
    if (view.streams.length === 0) {
      this.streams.replaceChildren(el('li', 'detail-line', view.registry_url === null ?
        T.connectFirst : T.noSenders));
      return;
    }
    const staleView = view.stale || view.status === 'error' || view.status === 'stale';
    this.streams.replaceChildren(...view.streams.map((sender) => {
      const card = el('li', 'stream-card');
      card.dataset.stream = sender.id;
      const badge = el('span', 'badge', staleView ? 'stale' : (sender.compatible ?
        'compatible metadata' : 'unsupported'));
      badge.dataset.tone = staleView ? 'warning' : (sender.compatible ? 'healthy' : 'alert');
      const head = el('div', 'card-head');
      head.append(el('h4', 'card-title', sender.label), badge);
      const preview = actionButton('Preview NMOS SDP');
      preview.disabled = !idle || !sender.manifest_allowed || view.status !== 'ready' ||
          view.stale || this.#dirty;
      preview.addEventListener('click', () => {
        this.#clearPreview();
        this.#queue({kind: 'preview', sender});
      });
      card.append(head,
          el('p', 'card-line', `${sender.format ?? 'Unsupported codec'} · ` +
            `${sender.sample_rate ?? '?'} Hz · ${sender.channels} channels · Query ` +
            sender.api_version),
          el('p', 'card-line mono', `Sender ${sender.id}`),
          el('p', 'card-line', sender.transport),
          el('p', 'card-line', sender.reason ?? 'Metadata compatible; SDP verification is still ' +
            'required.'),
          el('p', 'card-line', `Manifest origin: ${sender.manifest_origin ?? 'Unavailable'} · ` +
            (sender.manifest_allowed ? 'Allowed' : 'Blocked; explicitly allow this origin in ' +
              'registry settings to preview.')),
          preview);
      return card;
    }));
  }

  dispose() {
    this.#disposed = true;
    for (const controller of this.#controllers) controller.abort();
    this.tokenField.value = '';
    this.#clearPreview();
    this.element.remove();
  }
}
