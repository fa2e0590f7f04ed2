// The editors of what this node runs after its next restart: the role set, the native engine
// (workers, transport, analysis workers, checker threads) and, in the standalone monitor, the
// PCM checker threads alone. Every save is compare-and-set on the projection's revision, needs
// the restart acknowledgement ticked after the last change, and never restarts anything. A save
// that is not confirmed leaves the panel stale until an explicit reload.
import {ApiError, NOT_AVAILABLE, compareRevisions, isAbort, notAvailable} from './api.js';
import {parseNodeRoles} from './node-roles-model.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  waiting: 'Waiting for the node’s role configuration.',
  pending: 'Saved node changes are pending restart. Current roles and engine observations are ' +
      'unchanged.',
  noPending: 'No node changes are pending restart.',
  dirty: 'Unsaved role changes. Active roles and running operations are unchanged.',
  ackRoles: 'I understand: these changes take effect only after an explicit service restart. ' +
      'Restart interrupts active sessions and recording. Source, recorder and GateWay ' +
      'configuration and saved recordings are preserved. Saving here does not restart or stop ' +
      'the node.',
  ackChecker: 'Apply after restart. Restart interrupts monitoring and recording; saved ' +
      'recordings are preserved. Saving does not restart the app.',
  savedRoles: 'Role configuration saved for next restart. The node was not restarted; currently ' +
      'active roles are unchanged.',
  savedChecker: 'Saved for next restart. Running settings are unchanged.',
  discarded: 'Unsaved role changes discarded. Active roles are unchanged.',
  reloaded: 'Role configuration reloaded; any unsaved draft was discarded.',
  changedOnNode: 'Role configuration changed on the node. Discard this draft or reload before ' +
      'saving.',
  unconfirmed: 'Save was not confirmed. Reload role configuration before retrying; no restart ' +
      'was requested.',
  loadFailed: 'Role configuration could not be loaded. Existing configuration and active roles ' +
      'are unchanged.',
  interrupted: 'Role request interrupted. Saved outcome may be unknown; reload role ' +
      'configuration before another save.',
  checkerIntro: 'Choose how many threads check PCM audio. Changes take effect after restart.',
  checkerPending: 'Saved checker settings are pending restart.',
  checkerNoPending: 'No checker changes are pending restart.',
};

export const NODE_ROLES_TEXT = T;

function reasonText(role) {
  if (!role.implemented) return 'Not implemented in this node.';
  return role.reason === null ? '' : role.reason.replaceAll('_', ' ');
}

export class NodeRolesPanel {
  projection = null;
  dirty = false;
  stale = false;
  uncertain = false;
  #busy = false;
  #connected = false;
  #controller = null;
  #disposed = false;
  #draft = null;

  constructor(client, changed, unauthorized, engineOnly = false, checkerOnly = false) {
    this.client = client;
    this.changed = changed;
    this.unauthorized = unauthorized;
    this.mode = checkerOnly ? 'checker' : (engineOnly ? 'engine' : 'roles');
    this.#build();
  }

  #build() {
    const title = {roles: 'Node roles', engine: 'Engine', checker: 'PCM checker threads'}[this.mode];
    const root = el('section', 'panel roles-panel');
    root.append(el('h3', 'panel-title', title));
    if (this.mode === 'checker') root.append(el('p', 'detail-line', T.checkerIntro));
    this.body = el('div', 'subform-grid');
    this.statusLine = el('p', 'detail-line', T.waiting);
    this.ack = labelled(this.mode === 'checker' ? T.ackChecker : T.ackRoles, 'checkbox');
    this.ack.control.addEventListener('change', () => this.#render());
    const saveText = {roles: 'Save roles for next restart', engine: 'Save engine for next restart',
      checker: 'Save for next restart'}[this.mode];
    const reloadText = {roles: 'Reload role configuration', engine: 'Reload engine configuration',
      checker: 'Reload settings'}[this.mode];
    this.saveButton = actionButton(saveText, 'button primary');
    this.reloadButton = actionButton(reloadText);
    this.discardButton = actionButton('Discard changes');
    this.saveButton.addEventListener('click', () => this.#save());
    this.reloadButton.addEventListener('click', () => this.#reload());
    this.discardButton.addEventListener('click', () => this.#discard());
    const buttons = el('div', 'row');
    buttons.append(this.saveButton, this.reloadButton);
    if (this.mode !== 'checker') buttons.append(this.discardButton);
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.message.setAttribute('aria-live', 'polite');
    root.append(this.body, this.statusLine, this.ack.wrap, buttons, this.message);
    root.addEventListener('input', (event) => {
      if (event.target !== this.ack.control) this.#edited();
    });
    root.addEventListener('change', (event) => {
      if (event.target !== this.ack.control) this.#edited();
    });
    this.element = root;
    this.#render();
  }

  #say(text) {
    setText(this.message, text);
  }

  #edited() {
    this.dirty = true;
    this.ack.control.checked = false;
    this.#say(this.mode === 'checker' ? '' : T.dirty);
    this.#render();
  }

  // A newer projection replaces a clean draft; a dirty draft with another revision goes stale.
  update(projection) {
    if (projection === null || projection === undefined) return;
    const current = this.projection;
    if (current !== null) {
      const order = compareRevisions(projection.revision, current.revision);
      if (order < 0 || (order === 0 && JSON.stringify(projection) === JSON.stringify(current))) {
        return;
      }
      if (this.dirty && order !== 0) {
        this.projection = projection;
        this.stale = true;
        this.#say(T.changedOnNode);
        this.#render();
        return;
      }
    }
    this.projection = projection;
    if (!this.dirty && !this.stale) this.#fill();
    this.#render();
  }

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    if (!connected && this.#busy) this.cancel();
    this.#render();
  }

  cancel() {
    if (this.#controller !== null) {
      this.#controller.abort();
      this.uncertain = true;
      this.stale = true;
      this.#say(T.interrupted);
    }
  }

  #fill() {
    const projection = this.projection;
    this.dirty = false;
    this.ack.control.checked = false;
    if (this.mode === 'roles') {
      this.boxes = new Map();
      this.body.replaceChildren(...projection.roles.map((role) => {
        const row = el('div', 'role-row');
        const box = labelled(`Enable ${role.label} after restart`, 'checkbox');
        box.control.checked = role.desired;
        box.control.dataset.selectable = role.selectable ? 'true' : 'false';
        this.boxes.set(role.id, box.control);
        row.append(box.wrap, el('p', 'detail-line', `${role.active ? 'Active now' :
          'Not active now'} · Saved for next restart: ${role.desired ? 'enabled' : 'disabled'}`),
        el('p', 'card-line', reasonText(role)));
        return row;
      }));
      return;
    }
    const checker = projection.checker;
    const threads = labelled(this.mode === 'checker' ? 'PCM checker threads' :
      'PCM checker threads (after restart)', 'input', {type: 'number'});
    threads.control.min = '1';
    threads.control.max = '64';
    threads.control.value = String(checker?.saved ?? 1);
    this.checkerField = threads.control;
    if (this.mode === 'checker') {
      const session = checker?.session ?? 'unavailable';
      const running = checker?.actual_live ?? 'unavailable';
      this.body.replaceChildren(threads.wrap, el('p', 'detail-line', `Saved: ${checker?.saved ??
        'unavailable'} · This session: ${session} · Running: ${running}`));
      return;
    }
    const processing = projection.processing;
    const workers = labelled('Native workers (0 = legacy inline; packet = processing workers + 1 ' +
        'I/O, UDP = receive/process shards)', 'input', {type: 'number'});
    workers.control.value = String(processing?.desired_workers ?? 0);
    const transport = labelled('Native transport', 'select', {choices: [
      ['legacy', 'Legacy selection (unchanged inline fallback; nonzero defaults packet)'],
      ['packet', 'Shared AF_PACKET (requires raw socket permission)'],
      ['udp', 'UDP receive/process shards (each receives; no shared packet ring)']]});
    transport.control.value = processing?.transport_explicit ? processing.desired_transport :
      'legacy';
    const analysis = labelled('Analysis/DSP workers (owner 0 also coordinates health and alarms)',
        'input', {type: 'number'});
    analysis.control.value = String(projection.analysis?.desired_workers ?? 1);
    this.workersField = workers.control;
    this.transportField = transport.control;
    this.analysisField = analysis.control;
    this.body.replaceChildren(workers.wrap, transport.wrap, analysis.wrap, threads.wrap,
        el('p', 'detail-line', `Saved PCM checker threads: ${checker?.saved ?? 1}; startup ` +
          `setting: ${checker?.session ?? 'unavailable'}; actual live threads: ` +
          `${checker?.actual_live ?? 'unobserved (not an applied count)'}.` +
          (checker?.restart_required ? ' Pending explicit restart.' : '')));
  }

  #body() {
    const projection = this.projection;
    const base = {expected_revision: projection.revision};
    const number = (field, name) => {
      const value = Number(field.value);
      if (!Number.isSafeInteger(value)) throw new Error(`${name} must be a whole number.`);
      return value;
    };
    if (this.mode === 'checker') {
      return {path: `${API}/pcm-checker-limit`, body: {...base,
        checker_threads: number(this.checkerField, 'PCM checker threads'),
        confirm_restart_consequences: true}};
    }
    const enabled = this.mode === 'roles' ?
      projection.roles.filter((role) => this.boxes.get(role.id).checked).map((role) => role.id) :
      projection.roles.filter((role) => role.desired).map((role) => role.id);
    const body = {...base, enabled_roles: enabled, confirm_restart_consequences: true};
    if (this.mode === 'engine') {
      body.checker_threads = number(this.checkerField, 'PCM checker threads');
      body.analysis_workers = number(this.analysisField, 'Analysis workers');
      body.processing_workers = number(this.workersField, 'Native workers');
      if (this.transportField.value !== 'legacy') {
        body.processing_transport = this.transportField.value;
      }
    }
    return {path: `${API}/node-roles`, body};
  }

  // The answer must confirm each value sent.
  #confirm(sent, answer) {
    if (this.mode === 'checker' && answer.checker?.saved !== sent.checker_threads) {
      throw new Error('PCM checker save not confirmed');
    }
    if (this.mode !== 'engine') return;
    const processing = answer.processing;
    const explicit = sent.processing_transport !== undefined;
    if (processing === undefined || processing.desired_workers !== sent.processing_workers ||
        processing.transport_explicit !== explicit ||
        (explicit && processing.desired_transport !== sent.processing_transport)) {
      throw new Error('Processing worker save not confirmed');
    }
    if (answer.checker?.saved !== sent.checker_threads) {
      throw new Error('PCM checker save not confirmed');
    }
    if (answer.analysis?.desired_workers !== sent.analysis_workers) {
      throw new Error('Analysis worker save not confirmed');
    }
  }

  async #save() {
    if (!this.#canSave()) return;
    let request;
    try {
      request = this.#body();
    } catch (error) {
      this.#say(error.message);
      return;
    }
    await this.#run(async (signal) => {
      const answer = parseNodeRoles(await this.client.request(request.path, request.body, 'PUT',
          signal));
      this.#confirm(request.body, answer);
      this.projection = answer;
      this.stale = false;
      this.uncertain = false;
      this.#fill();
      this.changed?.(answer);
      this.#say(this.mode === 'checker' ? T.savedChecker : T.savedRoles);
    }, (error) => {
      this.uncertain = true;
      this.stale = true;
      this.#say(notAvailable(error) ? NOT_AVAILABLE : this.#refusal(error) ?? T.unconfirmed);
    });
  }

  // A refusal the server explained in its own words (a read-only runtime) is shown as such.
  #refusal(error) {
    if (error instanceof ApiError && error.errorCode === 'local_audit_read_only') {
      return `${error.serverMessage ?? 'This runtime refused the change.'} ${T.unconfirmed}`;
    }
    return null;
  }

  async #reload() {
    await this.#run(async (signal) => {
      const answer = parseNodeRoles(await this.client.request(`${API}/node-roles`, undefined,
          'POST', signal));
      this.projection = answer;
      this.stale = false;
      this.uncertain = false;
      this.#fill();
      this.changed?.(answer);
      this.#say(this.mode === 'checker' ? 'Settings reloaded; unsaved draft discarded.' :
        T.reloaded);
    }, (error) => {
      this.#say(notAvailable(error) ? NOT_AVAILABLE : T.loadFailed);
    });
  }

  #discard() {
    if (this.projection === null || this.uncertain) return;
    this.stale = false;
    this.#fill();
    this.#say(T.discarded);
    this.#render();
  }

  async #run(task, failed) {
    if (this.#busy || !this.#connected || this.#disposed) return;
    this.#busy = true;
    const controller = new AbortController();
    this.#controller = controller;
    this.#render();
    try {
      await task(controller.signal);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        this.unauthorized?.();
      } else if (!isAbort(error) && !this.#disposed) {
        failed(error);
      }
    } finally {
      if (this.#controller === controller) this.#controller = null;
      this.#busy = false;
      this.#render();
    }
  }

  #canSave() {
    return this.projection !== null && this.#connected && !this.#busy && !this.stale &&
        this.dirty && this.ack.control.checked;
  }

  #render() {
    const projection = this.projection;
    const idle = this.#connected && !this.#busy;
    if (projection === null) {
      setText(this.statusLine, T.waiting);
    } else if (this.mode === 'checker') {
      setText(this.statusLine, projection.checker?.restart_required ? T.checkerPending :
        T.checkerNoPending);
    } else {
      setText(this.statusLine, projection.restart_required ? T.pending : T.noPending);
    }
    for (const control of this.body.querySelectorAll('input, select')) {
      const selectable = control.dataset.selectable !== 'false';
      control.disabled = !idle || this.stale || !selectable;
    }
    this.ack.control.disabled = !idle || this.stale || projection === null;
    this.saveButton.disabled = !this.#canSave();
    this.reloadButton.disabled = !idle;
    this.discardButton.disabled = !idle || projection === null || this.uncertain;
  }

  dispose() {
    this.#disposed = true;
    this.#controller?.abort();
    this.element.remove();
  }
}
