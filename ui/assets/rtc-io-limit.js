// The UDP I/O thread limit, saved for the next restart only. Hidden until the role projection
// reports it; any failure or lost connection leaves the panel stale until a successful reload.
import {ApiError, NOT_AVAILABLE, compareRevisions, isAbort, notAvailable} from './api.js';
import {parseNodeRoles} from './node-roles-model.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  ack: 'I understand that an explicit service restart is needed and interrupts active sessions ' +
      'and recording. Saving does not restart the service.',
  saved: 'I/O limit saved. The service was not restarted.',
  reloaded: 'Settings reloaded; unsaved draft discarded.',
  unconfirmed: 'Save not confirmed. Reload before retrying.',
  unavailable: 'Settings unavailable. Reload before saving.',
  changed: 'Settings changed. Reload before saving.',
  offline: 'Connection lost. Reload settings before saving.',
};

export const RTC_IO_TEXT = T;

export class RtcIoLimitPanel {
  projection = null;
  stale = false;
  dirty = false;
  #busy = false;
  #connected = false;
  #controller = null;
  #disposed = false;

  constructor(client, changed, unauthorized) {
    this.client = client;
    this.changed = changed;
    this.unauthorized = unauthorized;
    const root = el('section', 'panel rtc-io-panel');
    root.append(el('h3', 'panel-title', 'UDP I/O thread limit'));
    this.field = labelled('I/O thread limit', 'input', {type: 'number'});
    this.statusLine = el('p', 'detail-line');
    this.ack = labelled(T.ack, 'checkbox');
    this.saveButton = actionButton('Save I/O limit for next restart', 'button primary');
    this.reloadButton = actionButton('Reload I/O settings');
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.field.control.addEventListener('input', () => {
      this.dirty = true;
      this.ack.control.checked = false;
      this.#render();
    });
    this.ack.control.addEventListener('change', () => this.#render());
    this.saveButton.addEventListener('click', () => this.#save());
    this.reloadButton.addEventListener('click', () => this.#reload());
    const buttons = el('div', 'row');
    buttons.append(this.saveButton, this.reloadButton);
    root.append(this.field.wrap, this.statusLine, this.ack.wrap, buttons, this.message);
    root.hidden = true;
    this.element = root;
  }

  #say(text) {
    setText(this.message, text);
  }

  update(projection) {
    if (projection === null || projection === undefined) return;
    const current = this.projection;
    if (current !== null) {
      const order = compareRevisions(projection.revision, current.revision);
      if (order < 0 || (order === 0 && JSON.stringify(projection) === JSON.stringify(current))) {
        return;
      }
      if (this.dirty && order > 0) {
        this.projection = projection;
        this.stale = true;
        this.#say(T.changed);
        this.#render();
        return;
      }
    }
    this.projection = projection;
    if (!this.dirty && !this.stale) this.#fill();
    this.#render();
  }

  #fill() {
    const io = this.projection?.rtc_io;
    if (io === undefined) return;
    this.field.control.min = String(io.minimum);
    this.field.control.max = String(io.maximum);
    this.field.control.value = String(io.saved_limit);
    this.dirty = false;
    this.ack.control.checked = false;
  }

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    if (!connected) {
      this.#controller?.abort();
      if (this.projection !== null) {
        this.stale = true;
        this.#say(T.offline);
      }
    }
    this.#render();
  }

  cancel() {
    this.#controller?.abort();
  }

  async #run(task) {
    if (this.#busy || !this.#connected || this.#disposed) return;
    this.#busy = true;
    const controller = new AbortController();
    this.#controller = controller;
    this.#render();
    try {
      await task(controller.signal);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) this.unauthorized?.();
      else if (!this.#disposed) {
        this.stale = true;
        if (isAbort(error)) this.#say(T.offline);
        else if (notAvailable(error)) this.#say(NOT_AVAILABLE);
        else if (error instanceof ApiError && error.errorCode === 'local_audit_read_only') {
          this.#say(`${error.serverMessage ?? 'This runtime refused the change.'} ` +
              T.unconfirmed);
        } else this.#say(this.#saving ? T.unconfirmed : T.unavailable);
      }
    } finally {
      if (this.#controller === controller) this.#controller = null;
      this.#busy = false;
      this.#saving = false;
      this.#render();
    }
  }

  #saving = false;

  async #save() {
    if (!this.#canSave()) return;
    const limit = Number(this.field.control.value);
    const body = {expected_revision: this.projection.revision, io_thread_limit: limit,
      confirm_restart_consequences: true};
    this.#saving = true;
    await this.#run(async (signal) => {
      const answer = parseNodeRoles(await this.client.request(`${API}/rtc-io-limit`, body, 'PUT',
          signal));
      if (compareRevisions(answer.revision, this.projection.revision) < 0) {
        throw new Error('Stale I/O settings response');
      }
      if (answer.rtc_io?.saved_limit !== limit) throw new Error('I/O limit save not confirmed');
      this.projection = answer;
      this.stale = false;
      this.#fill();
      this.changed?.(answer);
      this.#say(T.saved);
    });
  }

  async #reload() {
    await this.#run(async (signal) => {
      const answer = parseNodeRoles(await this.client.request(`${API}/node-roles`, undefined,
          'POST', signal));
      this.projection = answer;
      this.stale = false;
      this.dirty = false;
      this.#fill();
      this.changed?.(answer);
      this.#say(T.reloaded);
    });
  }

  #canSave() {
    const io = this.projection?.rtc_io;
    const value = Number(this.field.control.value);
    return io !== undefined && this.#connected && !this.#busy && !this.stale && this.dirty &&
        this.ack.control.checked && Number.isSafeInteger(value) && value >= io.minimum &&
        value <= io.maximum;
  }

  #render() {
    const io = this.projection?.rtc_io;
    this.element.hidden = io === undefined;
    if (io !== undefined) {
      setText(this.statusLine, `Saved limit: ${io.saved_limit}. Current session limit: ` +
          `${io.session_limit}. ${io.restart_required ? 'Restart required.' :
            'No pending I/O change.'}`);
    }
    const idle = this.#connected && !this.#busy;
    this.field.control.disabled = !idle || this.stale;
    this.ack.control.disabled = !idle || this.stale;
    this.saveButton.disabled = !this.#canSave();
    this.reloadButton.disabled = !idle;
  }

  dispose() {
    this.#disposed = true;
    this.#controller?.abort();
    this.element.remove();
  }
}
