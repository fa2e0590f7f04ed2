// The Sources workspace: every loaded discovery record (SAP, RAVENNA, NMOS) beside this node's
// saved receiver declarations, the source editor and the discovery panels. Discovery,
// subscription and reception stay separate: a discovered stream is never matched to a saved
// source, and a saved source is never shown as received.
import {configuredInputRows, nmosInventory, nmosScope, ravennaInventory, ravennaScope,
  sapInventory, sapScope} from './source-inventory-model.js';
import {TabList, actionButton, el, labelled, setText} from './workspace.js';

const T = {
  lead: 'Browse detected sources and manage this node’s receiver subscriptions. Discovery, ' +
      'subscription and actual reception are independent.',
  readNotQueued: 'Read not queued. Wait for the current source operation or reconnect, then try ' +
      'again. Previously loaded subscriptions are historical configuration, not current health.',
  association: 'Association not established · see Subscriptions',
  empty: 'No loaded sources match this filter. Review discovery scope and read subscriptions; ' +
      'nothing is started automatically.',
  noInputs: 'No saved inputs match this filter.',
  notLoaded: 'No loaded subscriptions. Read subscriptions to begin.',
  savedOrigin: 'Saved declaration · discovery origin unknown',
  httpStandalone: 'HTTP controls unavailable here',
  httpAdvanced: 'Experimental controls: Advanced / Fabric preview',
};

const ORIGINS = [['all', 'All origins'], ['SAP', 'SAP'], ['RAVENNA', 'RAVENNA'],
  ['NMOS', 'NMOS'], ['local', 'Local configuration']];
const TYPES = [['all', 'All inputs'], ['PCM', 'PCM'], ['AES3', 'AES3'],
  ['Analysis only', 'Analysis only'], ['HTTP', 'HTTP']];

function table(headers) {
  const node = el('table', 'data-table');
  const head = el('thead');
  const row = el('tr');
  for (const header of headers) {
    const cell = el('th', '', header);
    cell.scope = 'col';
    row.append(cell);
  }
  head.append(row);
  const body = el('tbody');
  node.append(head, body);
  return {node, body};
}

function cells(values) {
  const row = el('tr');
  for (const value of values) {
    const cell = el('td');
    if (value instanceof Node) cell.append(value);
    else cell.textContent = value;
    row.append(cell);
  }
  return row;
}

export class SourcesWorkspace {
  #config = null;
  #views = {SAP: null, RAVENNA: null, NMOS: null};
  #verified = {SAP: false, RAVENNA: false, NMOS: false};
  #loaded = {SAP: false, RAVENNA: false, NMOS: false};
  #connected = false;
  #active = false;
  #advanced = false;

  // panels: {sap, ravenna, nmos} (elements with focusStream); actions: read, configure,
  // configurationActive, monitor.
  constructor(editor, panels, actions, standalone) {
    this.editor = editor;
    this.panels = panels;
    this.actions = actions;
    this.standalone = standalone;
    this.#build();
  }

  #build() {
    const root = el('section', 'panel sources-workspace');
    root.append(el('p', 'kicker', 'LOCAL NODE / SOURCES'), el('h2', 'panel-title', 'Sources'),
        el('p', 'detail-line', T.lead));
    const commands = el('div', 'row');
    const read = actionButton('Read subscriptions');
    read.addEventListener('click', () => {
      if (!this.actions.read()) this.notice(T.readNotQueued);
    });
    const add = actionButton('Add source', 'button primary');
    add.addEventListener('click', () => this.#openEditor());
    const monitor = actionButton('Open monitor');
    monitor.addEventListener('click', () => this.actions.monitor());
    commands.append(read, add, monitor);
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    const search = labelled('Find a source', 'input', {type: 'search', maxLength: 128});
    this.search = search.control;
    this.search.addEventListener('input', () => this.#render());
    // Panes.
    this.allPane = el('div', 'tab-pane');
    this.subscriptionsPane = el('div', 'tab-pane');
    this.discoveryPane = el('div', 'tab-pane');
    this.editorPane = el('div', 'tab-pane');
    this.tabs = new TabList('Sources views', (id) => this.#selected(id));
    this.tabs.add('all', 'All sources', this.allPane);
    this.tabs.add('subscriptions', 'Subscriptions', this.subscriptionsPane);
    this.tabs.add('discovery', 'Discovery settings', this.discoveryPane);
    this.editorTab = this.tabs.add('editor', 'Source editor', this.editorPane);
    this.editorTab.hidden = true;
    // All sources.
    const origin = labelled('Origin', 'select', {choices: ORIGINS});
    this.originFilter = origin.control;
    this.originFilter.addEventListener('change', () => this.#render());
    this.scopeLines = el('div', 'detail-lines');
    this.allTable = table(['Source / origin', 'Discovery / scope', 'Declared format',
      'Local subscription', 'Action']);
    this.allCount = el('p', 'detail-line');
    this.allEmpty = el('p', 'detail-line', T.empty);
    this.allPane.append(origin.wrap, this.scopeLines, this.allCount, this.allTable.node,
        this.allEmpty);
    // Subscriptions.
    const type = labelled('Input type', 'select', {choices: TYPES});
    this.typeFilter = type.control;
    this.typeFilter.addEventListener('change', () => this.#render());
    this.inputCount = el('p', 'detail-line');
    this.revisionLine = el('p', 'detail-line');
    this.inputTable = table(['Source', 'Input', 'Local destination', 'Declared format',
      'Subscription / application']);
    this.inputEmpty = el('p', 'detail-line');
    this.subscriptionsPane.append(type.wrap, this.inputCount, this.revisionLine,
        this.inputTable.node, this.inputEmpty);
    // Discovery settings: each panel in its own collapsible section.
    for (const [name, panel] of Object.entries(this.panels)) {
      const details = el('details', 'discovery-section');
      details.open = name === 'sap';
      details.append(el('summary', '', panel.element.querySelector('h3')?.textContent ?? name),
          panel.element);
      this.discoveryPane.append(details);
      panel.details = details;
    }
    // Editor pane.
    const back = actionButton('Back to all sources');
    back.addEventListener('click', () => {
      this.editorTab.hidden = true;
      this.tabs.select('all', true, true);
    });
    this.editorPane.append(el('p', 'kicker', 'Source editor · review draft and explicit Save'),
        back, this.editor.element);
    root.append(commands, this.message, search.wrap, this.tabs.element, this.allPane,
        this.subscriptionsPane, this.discoveryPane, this.editorPane);
    this.element = root;
    this.#render();
  }

  #openEditor(id) {
    this.editorTab.hidden = false;
    this.tabs.select('editor', true, true);
    this.actions.configure?.();
    if (id !== undefined) this.editor.focusSource?.(id);
  }

  openConfiguration(id) {
    this.#openEditor(id);
  }

  #selected() {
    this.actions.configurationActive?.(this.editorActive);
  }

  get editorActive() {
    return this.#active && this.tabs.selected === 'editor';
  }

  notice(text) {
    setText(this.message, text);
  }

  update(view) {
    this.#config = view;
    this.#render();
  }

  #updateProtocol(protocol, view) {
    this.#views[protocol] = view;
    this.#loaded[protocol] = true;
    this.#verified[protocol] = view !== null && this.#connected;
    this.#render();
  }

  updateSap(view) {
    this.#updateProtocol('SAP', view);
  }

  updateRavenna(view) {
    this.#updateProtocol('RAVENNA', view);
  }

  updateNmos(view) {
    this.#updateProtocol('NMOS', view);
  }

  setAdvanced(advanced) {
    this.#advanced = advanced;
    this.#render();
  }

  setActive(active) {
    this.#active = active;
    this.actions.configurationActive?.(this.editorActive);
  }

  setConnected(connected) {
    this.#connected = connected;
    if (!connected) this.#verified = {SAP: false, RAVENNA: false, NMOS: false};
    this.#render();
  }

  #matches(label, id) {
    const query = this.search.value.trim().toLowerCase();
    return query === '' || label.toLowerCase().includes(query) || id.toLowerCase().includes(query);
  }

  #render() {
    const origin = this.originFilter?.value ?? 'all';
    const rows = [...sapInventory(this.#views.SAP), ...ravennaInventory(this.#views.RAVENNA),
      ...nmosInventory(this.#views.NMOS)];
    const scopes = [['SAP', this.#views.SAP, sapScope], ['RAVENNA', this.#views.RAVENNA,
      ravennaScope], ['NMOS', this.#views.NMOS, nmosScope]];
    this.scopeLines.replaceChildren(...scopes.map(([protocol, view, scope]) =>
      el('p', 'detail-line', view === null ?
        `${protocol} · Status not loaded; discovery scope not verified` :
        scope(view) + (this.#verified[protocol] ? '' : ' · Last loaded / unverified'))));
    const inputs = configuredInputRows(this.#config);
    const discovery = rows.filter((row) => (origin === 'all' || origin === row.protocol) &&
        this.#matches(row.label, row.id));
    const local = origin === 'all' || origin === 'local' ?
      inputs.filter((row) => this.#matches(row.label, row.id)) : [];
    this.allTable.body.replaceChildren(
        ...discovery.map((row) => {
          const inspect = actionButton(`Inspect ${row.protocol}`);
          inspect.addEventListener('click', () => this.#inspect(row));
          const name = el('div');
          name.append(el('strong', '', row.label), el('div', 'card-line',
              `${row.protocol} · ${row.kind} · ${row.state}`));
          return cells([name, row.scope, `${row.format} · ${row.compatibility}`, T.association,
            inspect]);
        }),
        ...local.map((row) => {
          const view = actionButton('View subscription');
          view.addEventListener('click', () => {
            this.tabs.select('subscriptions', true, true);
          });
          return cells([`${row.label} · Local configuration`, row.destination, row.format,
            `${row.declaration} · ${row.application}`, view]);
        }));
    setText(this.allCount, `${rows.length} discovery records + ` +
        `${this.#config === null ? 'unread' : inputs.length} saved local inputs (not ` +
        'deduplicated)');
    this.allEmpty.hidden = discovery.length + local.length > 0;
    // Subscriptions.
    const type = this.typeFilter?.value ?? 'all';
    const shown = inputs.filter((row) => (type === 'all' || row.type === type) &&
        this.#matches(row.label, row.id));
    const config = this.#config;
    setText(this.inputCount, config === null ? 'Subscriptions not loaded' :
      `${inputs.length} saved local inputs / this node`);
    setText(this.revisionLine, config === null ? '' : `Last loaded desired revision ` +
        `${config.desired_revision} · Model ${config.model_revision} · Engine ` +
        `${config.applied_revision ?? 'not acknowledged'}. Saved subscriptions only; unsaved ` +
        'editor changes are not shown.');
    this.inputTable.body.replaceChildren(...shown.map((row) => {
      let action;
      if (row.http && this.standalone) action = el('span', 'card-line', T.httpStandalone);
      else if (row.http && !this.#advanced) action = el('span', 'card-line', T.httpAdvanced);
      else {
        action = actionButton('Configure');
        action.addEventListener('click', () => this.#openEditor(row.id));
      }
      const name = el('div');
      name.append(el('strong', '', row.label), el('div', 'card-line mono', row.id),
          el('div', 'card-line', T.savedOrigin));
      const status = el('div');
      status.append(el('div', '', row.declaration), el('div', 'card-line', row.application),
          action);
      return cells([name, row.input, row.destination, row.format, status]);
    }));
    setText(this.inputEmpty, config === null ? T.notLoaded : (shown.length === 0 ? T.noInputs :
      ''));
  }

  #inspect(row) {
    const panel = {SAP: this.panels.sap, RAVENNA: this.panels.ravenna,
      NMOS: this.panels.nmos}[row.protocol];
    this.tabs.select('discovery', true, false);
    if (panel?.details) panel.details.open = true;
    panel?.focusStream?.(row.id);
  }

  dispose() {
    this.element.remove();
  }
}
