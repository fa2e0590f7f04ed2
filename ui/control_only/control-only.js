// The setup view of a node that runs without its media runtime: sign in (or enter directly
// without login), learn that monitoring and new recording are unavailable, and let an
// administrator copy the saved configuration. A request's result is applied only while the view
// that started it is current: not disposed and of the same generation.
import {ApiClient, ApiError} from './api.js';
import {parseSession} from './model.js';
import {DEFAULT_LIMITS, parseEditableConfig} from './config-model.js';

const TEXT = {
  reading: 'Reading access settings…',
  heading: 'Tolvane Monitor setup',
  unavailable: 'Monitoring and new recording are unavailable on this node: no media runtime was ' +
      'started. Review the node\'s startup Monitor role, then restart the service.',
  accessUnavailable:
      'Access settings unavailable. Sign in with your configured token, or reload to retry.',
  tokenLabel: 'Operator access token',
  signIn: 'Sign in',
  signOut: 'Sign out',
  invalidToken: 'Enter a valid bearer token.',
  tokenRejected: 'Token rejected. Check it and try again.',
  unconfirmed: 'Sign in could not be confirmed. Try again.',
  exportButton: 'Export saved configuration',
  exportLabel: 'Sanitized saved configuration',
  exported: 'Sanitized saved configuration is shown for copying. Nothing was changed.',
  exportUnavailable: 'Configuration export unavailable. Try again explicitly.',
  sessionExpired: 'Session expired. Sign in again.',
  exportOnly: 'This setup view offers configuration export only. Editing the inactive ' +
      'configuration and searching, previewing or exporting existing recordings are not ' +
      'available here. The saved configuration and the recordings are preserved.',
};

function element(tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  return node;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

class ControlOnlySetup {
  constructor(root) {
    this.root = root;
    this.api = new ApiClient((input, init) => window.fetch(input, init));
    this.generation = 0;
    this.disposed = false;
  }

  isCurrent(generation) {
    return !this.disposed && generation === this.generation;
  }

  async start() {
    const generation = ++this.generation;
    this.root.replaceChildren(element('p', TEXT.reading));
    try {
      const access = await this.api.request('/api/v1/access');
      if (!this.isCurrent(generation)) return;
      if (isObject(access) && access.mode === 'none') {
        this.api.useNoLogin();
        await this.open(generation);
        return;
      }
      if (isObject(access) && access.mode === 'tokens') {
        this.showSignIn('');
        return;
      }
      throw new TypeError('unknown access mode');
    } catch {
      if (this.isCurrent(generation)) this.showSignIn(TEXT.accessUnavailable);
    }
  }

  drawFrame() {
    const main = element('main');
    main.className = 'page';
    main.append(element('h1', TEXT.heading), element('p', TEXT.unavailable));
    this.root.replaceChildren(main);
    return main;
  }

  showSignIn(notice) {
    const generation = ++this.generation;
    this.api.clear();
    const main = this.drawFrame();
    const field = element('input');
    field.type = 'password';
    field.name = 'token';
    field.autocomplete = 'off';
    field.required = true;
    field.maxLength = 4096;
    const label = element('label');
    label.append(TEXT.tokenLabel, field);
    const button = element('button', TEXT.signIn);
    button.type = 'submit';
    const status = element('p', notice);
    status.setAttribute('role', 'status');
    const form = element('form');
    form.append(label, button, status);
    main.append(form);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (button.disabled) return;
      const token = field.value.trim();
      try {
        this.api.setToken(token);
      } catch {
        field.value = '';
        status.textContent = TEXT.invalidToken;
        return;
      }
      field.value = '';
      button.disabled = true;
      try {
        await this.open(generation);
      } catch (error) {
        if (!this.isCurrent(generation)) return;
        this.api.clear();
        button.disabled = false;
        status.textContent =
            error instanceof ApiError && error.status === 401 ? TEXT.tokenRejected : TEXT.unconfirmed;
      }
    });
  }

  async open(generation) {
    const role = parseSession(await this.api.request('/api/v1/session'));
    if (!this.isCurrent(generation)) return;
    const main = this.drawFrame();
    const signOut = element('button', TEXT.signOut);
    signOut.type = 'button';
    signOut.addEventListener('click', () => this.showSignIn(''));
    main.append(signOut);
    if (role !== 'admin') return;

    const exportButton = element('button', TEXT.exportButton);
    exportButton.type = 'button';
    const area = element('textarea');
    area.readOnly = true;
    area.hidden = true;
    area.setAttribute('aria-label', TEXT.exportLabel);
    const status = element('p');
    status.setAttribute('role', 'status');
    main.append(exportButton, area, status, element('p', TEXT.exportOnly));

    let busy = false;
    const setBusy = (value) => {
      busy = value;
      exportButton.disabled = value;
    };
    setBusy(false);
    exportButton.addEventListener('click', async () => {
      if (busy || !this.isCurrent(generation)) return;
      setBusy(true);
      try {
        const document = await this.api.request('/api/v1/config/export');
        if (!this.isCurrent(generation)) return;
        const parsed = parseEditableConfig(document, DEFAULT_LIMITS);
        area.value = JSON.stringify(parsed, null, 2);
        area.hidden = false;
        status.textContent = TEXT.exported;
      } catch (error) {
        if (!this.isCurrent(generation)) return;
        if (error instanceof ApiError && error.status === 401) {
          this.showSignIn(TEXT.sessionExpired);
          return;
        }
        area.value = '';
        area.hidden = true;
        status.textContent = TEXT.exportUnavailable;
      } finally {
        if (this.isCurrent(generation)) setBusy(false);
      }
    });
  }

  dispose() {
    this.disposed = true;
    this.generation += 1;
    this.api.clear();
    this.root.replaceChildren();
  }
}

const root = document.getElementById('app');
if (root !== null) {
  const view = new ControlOnlySetup(root);
  window.addEventListener('pagehide', () => view.dispose(), {once: true});
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) window.location.reload();
  });
  view.start();
}
