// The RAVENNA discovery panel: native mDNS/DNS-SD browsing on one chosen interface, a session's
// SDP fetched by the server with RTSP DESCRIBE on request, and an explicit Subscribe that the
// server re-validates with the preview's token. Reads run on the ordinary client; previews and
// subscriptions on the action client, so a slow device never holds the panel's reads.
import {ApiError, NOT_AVAILABLE, isAbort, notAvailable} from './api.js';
import {parseConfigView} from './config-model.js';
import {parseRavennaPreview, parseRavennaView} from './ravenna-model.js';
import {capacityRefusal, checkIdentity, parseSsrcField, sourceIdTaken} from './sap.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  heading: 'RAVENNA discovery',
  intro: 'Browses native mDNS/DNS-SD on one selected interface. Preview retrieves untrusted SDP ' +
      'with RTSP DESCRIBE. Subscription requires your explicit selection and available capacity.',
  applied: 'Discovery settings applied for this process.',
  chooseInterface: 'Select an available interface.',
  none: 'No RAVENNA services discovered. Discovery starts disabled.',
  review: 'Review the SDP and enter source identity. Subscribe revalidates the SDP before saving.',
  unsupported: 'Unsupported source.',
  cleared: 'Service changed, expired or was withdrawn. Preview again.',
  changed: 'Service changed. Preview again.',
  noEditing: 'Source editing is unavailable.',
  ssrcRequired: 'Enter a verified SSRC.',
  ssrcDeclared: 'Use the advertised SSRC.',
  idExists: 'Choose a new source ID.',
  unexpected: 'Unexpected saved revision.',
  unconfirmed: 'Subscription was not confirmed. Reload source settings before retrying; the ' +
      'source may have been saved. No automatic retry occurs.',
  failed: 'Refresh and try again.',
};

export class RavennaPanel {
  view = null;
  #connected = false;
  #busy = false;
  #queued = null;
  #invalid = true;
  #epoch = 0;
  #preview = null;
  #serial = 0;
  #disposed = false;
  #controllers = new Set();

  constructor(configChanged, unauthorized, observed) {
    this.configChanged = configChanged;
    this.unauthorized = unauthorized;
    this.observed = observed;
    const root = el('section', 'panel discovery-panel');
    root.append(el('h3', 'panel-title', T.heading), el('p', 'detail-line', T.intro));
    const iface = labelled('RAVENNA network interface', 'select');
    const session = labelled('Session name for node-only services (optional)', 'input',
        {maxLength: 255});
    this.interfaceSelect = iface.control;
    this.sessionField = session.control;
    for (const control of [this.interfaceSelect, this.sessionField]) {
      control.addEventListener(control === this.sessionField ? 'input' : 'change',
          () => this.#clearPreview());
    }
    this.startButton = actionButton('Start RAVENNA discovery', 'button primary');
    this.stopButton = actionButton('Stop RAVENNA discovery');
    this.refreshButton = actionButton('Refresh RAVENNA');
    this.startButton.addEventListener('click', () => {
      const name = this.interfaceSelect.value;
      if (this.view === null || !this.view.interfaces.some((entry) => entry.name === name)) {
        this.#say(T.chooseInterface);
        return;
      }
      this.#queue({kind: 'configure', interface: name});
    });
    this.stopButton.addEventListener('click', () => this.#queue({kind: 'configure',
      interface: null}));
    this.refreshButton.addEventListener('click', () => this.#queue({kind: 'load'}));
    const buttons = el('div', 'row');
    buttons.append(this.startButton, this.stopButton, this.refreshButton);
    this.status = el('p', 'detail-line');
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.streams = el('ul', 'card-list');
    this.previewBox = el('div', 'preview');
    this.previewBox.hidden = true;
    root.append(iface.wrap, session.wrap, buttons, this.status, this.message, this.streams,
        this.previewBox);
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

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    this.#epoch += 1;
    for (const controller of this.#controllers) controller.abort();
    this.#queued = null;
    this.#clearPreview();
    if (connected) this.#invalid = true;
    this.#render();
  }

  invalidate() {
    this.#invalid = true;
  }

  focusStream(id) {
    this.streams.querySelector(`[data-stream="${CSS.escape(id)}"] button`)?.focus();
  }

  #current(epoch) {
    return !this.#disposed && epoch === this.#epoch;
  }

  #failed(error) {
    if (error instanceof ApiError && error.status === 401) {
      this.unauthorized?.();
      return;
    }
    this.#say(notAvailable(error) ? NOT_AVAILABLE :
      `RAVENNA request failed. ${error instanceof ApiError ? T.failed : error.message}`);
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
      if (operation.kind === 'load') {
        this.#invalid = false;
        const view = parseRavennaView(await client.request(`${API}/ravenna`, undefined, 'POST',
            controller.signal));
        if (this.#current(epoch)) this.#accept(view);
      } else if (operation.kind === 'configure') {
        const body = {expected_generation: this.view?.generation ?? 0,
          interface: operation.interface};
        const view = parseRavennaView(await client.request(`${API}/ravenna`, body, 'PUT',
            controller.signal));
        if (this.#current(epoch)) {
          this.#accept(view);
          this.#say(T.applied);
        }
      } else if (operation.kind === 'preview') {
        await this.#runPreview(client, actionClient, operation, controller.signal, epoch);
      } else if (operation.kind === 'subscribe') {
        await this.#subscribe(actionClient, operation, controller.signal, epoch);
      }
    } catch (error) {
      if (this.#current(epoch) && !isAbort(error)) this.#failed(error);
    } finally {
      this.#controllers.delete(controller);
      this.#busy = false;
      this.#render();
    }
  }

  #accept(view) {
    this.view = view;
    const options = [['', 'Choose an interface'], ...view.interfaces.map((entry) =>
      [entry.name, `${entry.name} · ${entry.address}`])];
    const selected = this.interfaceSelect.value;
    this.interfaceSelect.replaceChildren(...options.map(([value, text]) => {
      const option = el('option', '', text);
      option.value = value;
      return option;
    }));
    this.interfaceSelect.value = view.interface ?? selected;
    const preview = this.#preview;
    if (preview !== null) {
      const service = view.streams.find((entry) => entry.id === preview.service.id);
      if (view.generation !== preview.generation || service === undefined ||
          service.version !== preview.service.version || service.state !== 'active') {
        this.#clearPreview();
        this.#say(T.cleared);
      }
    }
    this.observed?.(view);
  }

  #clearPreview() {
    this.#preview = null;
    this.#serial += 1;
    this.previewBox.replaceChildren();
    this.previewBox.hidden = true;
  }

  async #runPreview(client, actionClient, operation, signal, epoch) {
    const serial = this.#serial;
    const {service} = operation;
    const config = parseConfigView(await client.request(`${API}/config`, undefined, 'POST',
        signal));
    const body = {id: service.id, version: service.version,
      session_name: service.kind === 'node' ? operation.session : null};
    const answer = parseRavennaPreview(await actionClient.request(`${API}/ravenna/preview`, body,
        'POST', signal), service.id, service.version);
    if (!this.#current(epoch) || serial !== this.#serial) return;
    this.#preview = {service, generation: this.view?.generation, config, answer};
    const box = this.previewBox;
    const id = labelled('RAVENNA source ID', 'input', {maxLength: 64});
    const label = labelled('RAVENNA source label', 'input', {maxLength: 128});
    label.control.value = [...service.name].slice(0, 128).join('');
    const ssrc = labelled('Verified RAVENNA SSRC');
    if (answer.declared_ssrc !== null) {
      ssrc.control.value = String(answer.declared_ssrc);
      ssrc.control.readOnly = true;
    }
    const subscribe = actionButton('Subscribe to RAVENNA stream', 'button primary');
    subscribe.addEventListener('click', () => this.#requestSubscribe(id.control.value,
        label.control.value, ssrc.control.value));
    const sdp = el('pre', 'sdp-text mono', answer.sdp);
    sdp.tabIndex = 0;
    box.replaceChildren(el('h4', 'group-title', 'Preview'), sdp, id.wrap, label.wrap, ssrc.wrap,
        subscribe);
    box.hidden = false;
    this.#say(answer.compatible ? T.review : (answer.reason ?? T.unsupported));
  }

  #requestSubscribe(idText, labelText, ssrcText) {
    const preview = this.#preview;
    const view = this.view;
    const service = view?.streams.find((entry) => entry.id === preview?.service.id);
    if (preview === null || view === null || service === undefined ||
        view.generation !== preview.generation || service.version !== preview.service.version ||
        service.state !== 'active') {
      this.#say(T.changed);
      return;
    }
    if (!preview.answer.compatible) {
      this.#say(preview.answer.reason ?? T.unsupported);
      return;
    }
    if (capacityRefusal(preview.config, null) !== null) {
      this.#say(capacityRefusal(preview.config, null) ?? T.noEditing);
      return;
    }
    let ssrc;
    try {
      ssrc = parseSsrcField(ssrcText);
      if (ssrc === null) {
        this.#say(T.ssrcRequired);
        return;
      }
      checkIdentity(idText, labelText, ssrc);
    } catch (error) {
      this.#say(error.message);
      return;
    }
    if (preview.answer.declared_ssrc !== null && ssrc !== preview.answer.declared_ssrc) {
      this.#say(T.ssrcDeclared);
      return;
    }
    if (sourceIdTaken(preview.config, idText)) {
      this.#say(T.idExists);
      return;
    }
    this.#queue({kind: 'subscribe', expected: preview.config.desired_revision,
      body: {id: service.id, version: service.version,
        preview_token: preview.answer.preview_token,
        expected_revision: preview.config.desired_revision, source_id: idText, label: labelText,
        ssrc}});
  }

  async #subscribe(actionClient, operation, signal, epoch) {
    try {
      const answer = parseConfigView(await actionClient.request(`${API}/ravenna/monitor`,
          operation.body, 'POST', signal), true);
      if (!this.#current(epoch)) return;
      if (answer.committed_revision !== operation.expected + 1) {
        this.#say(T.unexpected);
        this.configChanged?.(null);
        return;
      }
      this.#clearPreview();
      this.configChanged?.(answer);
      this.#say(`Source saved at revision ${answer.committed_revision}; engine acknowledgement ` +
          'may still be pending.');
      this.#invalid = true;
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        this.unauthorized?.();
        return;
      }
      if (notAvailable(error)) {
        this.#say(NOT_AVAILABLE);
        return;
      }
      this.#say(T.unconfirmed);
      this.configChanged?.(null);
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
      this.streams.replaceChildren();
      return;
    }
    setText(this.status, `RAVENNA ${view.status}${view.interface ? ` · ${view.interface}` : ''}` +
        (view.error ? ` · ${view.error}` : ''));
    if (view.streams.length === 0) {
      this.streams.replaceChildren(el('li', 'detail-line', T.none));
      return;
    }
    this.streams.replaceChildren(...view.streams.map((service) => {
      const card = el('li', 'stream-card');
      card.dataset.stream = service.id;
      card.append(el('h4', 'card-title', service.name),
          el('p', 'card-line', `${service.kind} · ${service.state} · ${service.interface}`));
      if (service.state === 'active') {
        const preview = actionButton('Preview RAVENNA SDP');
        preview.disabled = !idle;
        preview.addEventListener('click', () => {
          this.#clearPreview();
          this.#queue({kind: 'preview', service, session: this.sessionField.value});
        });
        card.append(preview);
      }
      return card;
    }));
  }

  dispose() {
    this.#disposed = true;
    for (const controller of this.#controllers) controller.abort();
    this.#clearPreview();
    this.element.remove();
  }
}
