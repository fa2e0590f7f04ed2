// Navigation between the workspaces of the page: their labels and URL fragments, the focused
// views, the presentation profile kept in the tab's session storage (it holds no credential and
// grants nothing) and the replacement of a workspace the node's roles do not allow. A
// replacement rewrites the current history entry; a real move adds one.
export const PRESENTATION_KEY = 'tolvane.presentation-profile';

export const WORKSPACE_LABELS = Object.freeze({
  monitor: 'Monitor',
  sources: 'Sources',
  clocks: 'Timing / PTP',
  incidents: 'Alarms & Incidents',
  recordings: 'Recordings',
  system: 'System',
  'gateway-overview': 'GateWay overview',
  'gateway-monitors': 'Monitors',
  'gateway-alarms': 'All monitor alarms',
  'gateway-receiving': 'Receiving intent',
  fleet: 'Fleet',
  'audio-io': 'Audio I/O',
  bridge: 'Bridge',
  router: 'Router',
  routes: 'Routing',
});

export const WORKSPACE_ICONS = Object.freeze({
  monitor: '▥', sources: '▤', clocks: '◷', incidents: '◇', recordings: '▣', system: '⚙',
  fleet: '▦', bridge: '⇄', 'audio-io': '♫', router: '⇢', routes: '⇢', 'gateway-overview': '▦',
  'gateway-monitors': '▥', 'gateway-alarms': '◇', 'gateway-receiving': '⇢',
});

const MONITOR_FOCUS = ['monitor', 'recordings', 'sources', 'clocks', 'incidents', 'system'];
const RECORDER_FOCUS = ['recordings', 'sources', 'incidents', 'system'];
const VSC_FOCUS = ['audio-io', 'sources', 'system'];
const PROFILES = ['monitor', 'gateway', 'advanced'];

// The workspace and focus a fragment names; anything unknown selects the monitor.
export function workspaceFromHash(hash) {
  let fragment = String(hash ?? '');
  if (fragment.startsWith('#')) fragment = fragment.slice(1);
  if (fragment.startsWith('/')) fragment = fragment.slice(1);
  const focused = (prefix, home, set) => {
    if (fragment === prefix) return {id: home, focus: prefix};
    if (fragment.startsWith(`${prefix}/`)) {
      const id = fragment.slice(prefix.length + 1);
      if (set.includes(id)) return {id, focus: prefix};
    }
    return null;
  };
  return focused('monitor-app', 'monitor', MONITOR_FOCUS) ??
      focused('recorder', 'recordings', RECORDER_FOCUS) ??
      focused('vsc', 'audio-io', VSC_FOCUS) ??
      (Object.hasOwn(WORKSPACE_LABELS, fragment) ? {id: fragment, focus: null} :
        {id: 'monitor', focus: null});
}

function fragmentFor(id, focus) {
  if (focus === 'monitor-app') return id === 'monitor' ? '#/monitor-app' : `#/monitor-app/${id}`;
  if (focus === 'recorder') return id === 'recordings' ? '#/recorder' : `#/recorder/${id}`;
  if (focus === 'vsc') return id === 'audio-io' ? '#/vsc' : `#/vsc/${id}`;
  return `#/${id}`;
}

function readProfile(storage) {
  try {
    const value = storage?.getItem(PRESENTATION_KEY);
    return PROFILES.includes(value) ? value : 'monitor';
  } catch {
    return 'monitor';
  }
}

export class Workspaces {
  #entries = new Map();
  #active = null;
  #focus = null;
  #roles = null;

  // options: role, standalone, onSelect(id, notice), location, history, storage.
  constructor(nav, options) {
    this.nav = nav;
    this.role = options.role;
    this.standalone = options.standalone;
    this.onSelect = options.onSelect ?? (() => {});
    this.location = options.location ?? globalThis.location;
    this.history = options.history ?? globalThis.history;
    this.storage = options.storage ?? globalThis.sessionStorage;
    this.presentationProfile = this.standalone ? 'monitor' : readProfile(this.storage);
    if (this.standalone) this.#focus = 'monitor-app';
    this.onHash = () => this.restore();
    globalThis.addEventListener?.('hashchange', this.onHash);
  }

  get active() {
    return this.#active;
  }

  get monitorFocused() {
    return this.#focus === 'monitor-app';
  }

  get recorderFocused() {
    return this.#focus === 'recorder';
  }

  get vscFocused() {
    return this.#focus === 'vsc';
  }

  get roleNavigation() {
    return false;
  }

  label(id) {
    if (this.monitorFocused && id === 'system') {
      return this.role === 'admin' ? 'Monitor setup' : 'Node status';
    }
    return WORKSPACE_LABELS[id] ?? id;
  }

  // elements: the panels shown while the workspace is active. The button is made here.
  add(id, elements) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'nav-item';
    button.dataset.workspace = id;
    const icon = document.createElement('span');
    icon.className = 'nav-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = WORKSPACE_ICONS[id] ?? '';
    const text = document.createElement('span');
    text.textContent = this.label(id);
    button.append(icon, text);
    button.addEventListener('click', () => this.select(id, true));
    this.nav.append(button);
    this.#entries.set(id, {button, text, elements});
    for (const element of elements) element.hidden = true;
  }

  #allowed(id) {
    const roles = this.#roles;
    if (roles === null) return true;
    const active = (role) => roles.roles.some((r) => r.id === role && r.active);
    switch (id) {
      case 'system':
      case 'recordings':
        return true;
      case 'sources':
        return this.role === 'admin';
      case 'monitor':
      case 'clocks':
        return active('monitor_analyzer');
      case 'incidents':
        return active('monitor_analyzer') || active('recorder_logger') || this.role === 'admin';
      default:
        return false;
    }
  }

  // Selects a workspace; returns the notice of a replacement, or the empty text.
  select(requested, updateUrl = true, replace = false) {
    let id = requested;
    let notice = '';
    let replaced = false;
    if (this.standalone) {
      this.#focus = 'monitor-app';
      if (!MONITOR_FOCUS.includes(id)) {
        id = 'system';
        replaced = true;
      }
    } else if (this.#focus !== null) {
      const set = {'monitor-app': MONITOR_FOCUS, recorder: RECORDER_FOCUS, vsc: VSC_FOCUS}[this.#focus];
      if (!set.includes(id)) this.#focus = null;
    }
    if (this.#focus !== null && id === 'sources' && this.role !== 'admin') {
      id = 'system';
      replaced = true;
      notice = 'Sources require Administrator access. Showing node status; no configuration was ' +
          'changed.';
    }
    if (!this.#allowed(id) && this.#roles !== null) {
      const label = this.label(id);
      id = 'system';
      replaced = true;
      notice = this.standalone ?
        `${label} is unavailable. Showing Monitor setup; nothing was activated.` :
        `${label} is unavailable for the current roles. Showing Monitor setup/status; no role ` +
          'or analysis was activated.';
    }
    if (!this.#entries.has(id)) {
      id = this.#entries.has('monitor') ? 'monitor' : [...this.#entries.keys()][0];
      replaced = true;
    }
    const fragment = fragmentFor(id, this.#focus);
    if (updateUrl && this.location !== undefined && this.history !== undefined) {
      const current = this.location.hash;
      if (replaced || replace) {
        if (current !== fragment) this.history.replaceState(null, '', fragment);
      } else if (current !== fragment) {
        this.history.pushState(null, '', fragment);
      }
    }
    this.#active = id;
    for (const [key, entry] of this.#entries) {
      const on = key === id;
      for (const element of entry.elements) element.hidden = !on;
      if (on) entry.button.setAttribute('aria-current', 'page');
      else entry.button.removeAttribute('aria-current');
    }
    this.onSelect(id, notice);
    return notice;
  }

  restore() {
    const {id} = workspaceFromHash(this.location?.hash ?? '');
    return this.select(id, true, true);
  }

  // The node's role view: only labels and notices follow it in the standalone monitor.
  updateRoles(view) {
    if (view === null) return;
    const current = this.#roles;
    if (current !== null && (Number(view.revision) < Number(current.revision) ||
        JSON.stringify(view) === JSON.stringify(current))) {
      return;
    }
    this.#roles = view;
    for (const [id, entry] of this.#entries) entry.text.textContent = this.label(id);
  }

  dispose() {
    globalThis.removeEventListener?.('hashchange', this.onHash);
    this.nav.replaceChildren();
    this.#entries.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers of the workspace panels. Texts are always set as text, never as markup.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setText(node, value) {
  const next = value ?? '';
  if (node.textContent !== next) node.textContent = next;
}

export function actionButton(text, className = 'button secondary') {
  const node = el('button', className, text);
  node.type = 'button';
  return node;
}

let fieldCount = 0;

// A labelled control: `kind` is "input", "select", "textarea" or "checkbox".
export function labelled(labelText, kind = 'input', options = {}) {
  fieldCount += 1;
  const id = `field-${fieldCount}`;
  const wrap = el('div', kind === 'checkbox' ? 'form-check' : 'form-field');
  const control = kind === 'checkbox' ? el('input') : el(kind, kind === 'select' ? 'select' :
    'field');
  if (kind === 'checkbox') control.type = 'checkbox';
  else if (kind === 'input') control.type = options.type ?? 'text';
  control.id = id;
  if (options.maxLength !== undefined) control.maxLength = options.maxLength;
  if (options.placeholder !== undefined) control.placeholder = options.placeholder;
  if (kind === 'textarea') control.rows = options.rows ?? 4;
  if (kind !== 'checkbox' && kind !== 'select') {
    control.autocomplete = 'off';
    control.spellcheck = false;
  }
  for (const [value, text] of options.choices ?? []) {
    const option = el('option', '', text);
    option.value = value;
    control.append(option);
  }
  const label = el('label', kind === 'checkbox' ? '' : 'field-label', labelText);
  label.htmlFor = id;
  if (kind === 'checkbox') wrap.append(control, label);
  else wrap.append(label, control);
  return {wrap, control, label};
}

// Tabs moved through with the arrow keys, Home and End; only the selected tab is in the tab
// order. `onChange(id)` follows every selection.
export class TabList {
  #tabs = new Map();
  #selected = null;

  constructor(label, onChange) {
    this.element = el('div', 'tabs');
    this.element.setAttribute('role', 'tablist');
    this.element.setAttribute('aria-label', label);
    this.onChange = onChange;
    this.element.addEventListener('keydown', (event) => this.#key(event));
  }

  add(id, text, panel) {
    const tab = el('button', 'tab', text);
    tab.type = 'button';
    tab.id = `tab-${id}`;
    tab.setAttribute('role', 'tab');
    tab.tabIndex = -1;
    tab.addEventListener('click', () => this.select(id));
    panel.setAttribute('role', 'tabpanel');
    panel.setAttribute('aria-labelledby', tab.id);
    panel.hidden = true;
    this.element.append(tab);
    this.#tabs.set(id, {tab, panel});
    if (this.#selected === null) this.select(id, false);
    return tab;
  }

  has(id) {
    return this.#tabs.has(id);
  }

  get selected() {
    return this.#selected;
  }

  select(id, notify = true, focus = false) {
    if (!this.#tabs.has(id)) return;
    this.#selected = id;
    for (const [key, {tab, panel}] of this.#tabs) {
      const on = key === id;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      panel.hidden = !on;
      if (on && focus) tab.focus();
    }
    if (notify) this.onChange?.(id);
  }

  #key(event) {
    const ids = [...this.#tabs.keys()].filter((id) => !this.#tabs.get(id).tab.hidden);
    const at = ids.indexOf(this.#selected);
    let next = null;
    if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = ids[(at + 1) % ids.length];
    else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') {
      next = ids[(at - 1 + ids.length) % ids.length];
    } else if (event.key === 'Home') next = ids[0];
    else if (event.key === 'End') next = ids[ids.length - 1];
    if (next === null || next === undefined) return;
    event.preventDefault();
    this.select(next, true, true);
  }
}
