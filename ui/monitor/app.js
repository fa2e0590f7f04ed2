// The operator interface of the full server, as far as it is built: sign in (or enter directly
// without login), then the live state's revision and the configured sources, read once a second.
// Every other view of the interface is not built yet, and the page says so. A request's result is
// applied only while the view that started it is current.
import {ApiClient, ApiError} from './api.js';
import {parseSession} from './model.js';

const STATE_PERIOD_MS = 1000;

const TEXT = {
  reading: 'Reading access settings…',
  heading: 'Tolvane Monitor',
  accessUnavailable:
      'Access settings unavailable. Sign in with your configured token, or reload to retry.',
  tokenLabel: 'Operator access token',
  signIn: 'Sign in',
  signOut: 'Sign out',
  invalidToken: 'Enter a valid bearer token.',
  tokenRejected: 'Token rejected. Check it and try again.',
  unconfirmed: 'Sign in could not be confirmed. Try again.',
  sessionExpired: 'Session expired. Sign in again.',
  revision: 'State revision',
  sources: 'Sources',
  noSources: 'No sources are configured.',
  stateUnavailable: 'State unavailable. Retrying…',
  notBuilt: 'Monitoring views, alarms, recording, archive, discovery and fleet pages are not ' +
      'part of this build yet. This page shows the live state revision and the configured ' +
      'sources only.',
};

function element(tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  return node;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

class MonitorShell {
  constructor(root) {
    this.root = root;
    this.api = new ApiClient((input, init) => window.fetch(input, init));
    this.generation = 0;
    this.timer = null;
  }

  isCurrent(generation) {
    return generation === this.generation;
  }

  stopPolling() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  async start() {
    const generation = ++this.generation;
    this.stopPolling();
    this.root.replaceChildren(element('p', TEXT.reading));
    try {
      const access = await this.api.request('/api/v1/access');
      if (!this.isCurrent(generation)) return;
      if (isObject(access) && access.mode === 'none') {
        this.api.useNoLogin();
        this.showState(null);
        return;
      }
      this.showSignIn('');
    } catch {
      if (this.isCurrent(generation)) this.showSignIn(TEXT.accessUnavailable);
    }
  }

  page() {
    const main = element('main');
    main.className = 'page';
    main.append(element('h1', TEXT.heading));
    return main;
  }

  showSignIn(notice) {
    const generation = ++this.generation;
    this.stopPolling();
    const main = this.page();
    const form = element('form');
    const label = element('label', TEXT.tokenLabel);
    const field = element('input');
    field.type = 'password';
    field.autocomplete = 'off';
    label.append(field);
    const button = element('button', TEXT.signIn);
    button.type = 'submit';
    const status = element('p', notice);
    status.setAttribute('role', 'status');
    form.append(label, button, status);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const token = field.value.trim();
      field.value = '';
      try {
        this.api.setToken(token);
      } catch {
        status.textContent = TEXT.invalidToken;
        return;
      }
      button.disabled = true;
      try {
        const role = parseSession(await this.api.request('/api/v1/session'));
        if (this.isCurrent(generation)) this.showState(role);
      } catch (error) {
        if (!this.isCurrent(generation)) return;
        this.api.clear();
        button.disabled = false;
        status.textContent = error instanceof ApiError && error.status === 401 ?
            TEXT.tokenRejected : TEXT.unconfirmed;
      }
    });
    main.append(form);
    this.root.replaceChildren(main);
    field.focus();
  }

  showState(role) {
    const generation = ++this.generation;
    const main = this.page();
    const revisionLine = element('p');
    const revisionLabel = element('span', `${TEXT.revision}: `);
    const revision = element('output', '…');
    revision.id = 'state-revision';
    revisionLine.append(revisionLabel, revision);
    const status = element('p');
    status.setAttribute('role', 'status');
    const sources = element('ul');
    sources.id = 'sources';
    main.append(revisionLine, status, element('h2', TEXT.sources), sources,
        element('p', TEXT.notBuilt));
    if (role !== null) {
      const signOut = element('button', TEXT.signOut);
      signOut.type = 'button';
      signOut.addEventListener('click', () => {
        this.api.clear();
        this.showSignIn('');
      });
      main.append(signOut);
    }
    this.root.replaceChildren(main);
    const poll = async () => {
      try {
        const state = await this.api.request('/api/v1/state');
        if (!this.isCurrent(generation)) return;
        this.render(state, revision, sources);
        status.textContent = '';
      } catch (error) {
        if (!this.isCurrent(generation)) return;
        if (error instanceof ApiError && error.status === 401) {
          this.api.clear();
          this.showSignIn(TEXT.sessionExpired);
          return;
        }
        status.textContent = TEXT.stateUnavailable;
      }
      this.timer = setTimeout(poll, STATE_PERIOD_MS);
    };
    poll();
  }

  render(state, revision, list) {
    const live = isObject(state) && isObject(state._live) ? state._live : {};
    revision.textContent = typeof live.revision === 'string' ? live.revision : '—';
    // The sources the status model shows, then those only the capture runtime's supervision
    // names (every configured source while the capture engine is not built), with its state.
    const supervision = isObject(state) && isObject(state.supervision) ? state.supervision : {};
    const rows = isObject(state) && Array.isArray(state.sources) ? state.sources : [];
    const ids = rows.filter(isObject).map((source) => source.source_id)
        .filter((id) => typeof id === 'string');
    for (const id of Object.keys(supervision)) if (!ids.includes(id)) ids.push(id);
    const items = ids.map((id) => {
      const entry = supervision[id];
      const word = isObject(entry) && typeof entry.state === 'string' ? entry.state : '';
      const item = element('li', id);
      item.dataset.sourceId = id;
      if (word !== '') item.append(element('span', ` (${word.replaceAll('_', ' ')})`));
      return item;
    });
    list.replaceChildren(...(items.length > 0 ? items : [element('li', TEXT.noSources)]));
  }
}

const root = document.getElementById('app');
if (root !== null) new MonitorShell(root).start();
