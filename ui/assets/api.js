// The one client of the operator API. It holds the bearer token in memory only, refuses any
// path that is not a known route before anything is sent, picks the method from the call's
// shape, bounds every request in time and every answer in size, admits it through the page's
// shared lanes and turns every failure into one error type. It never retries.
import {abortError} from './request-budget.js';

export const TOKEN_TEXT = 'Enter a valid bearer token.';
export const NOT_AVAILABLE = 'Not available in this build.';
const SIGN_IN = 'Sign in to continue.';
const INVALID_PATH = 'Invalid API path';
const INVALID_METHOD = 'Invalid API method';
const BUSY = 'A monitor request is already running';
const STREAM_BUSY = 'A live stream is already running';
const SIZE_LIMIT = 'Monitor response exceeded the size limit';
const EXPIRED = 'Session expired or token rejected.';
const AUTH_ADMIN = 'Authenticated administrator required.';
const MAX_TOKEN_CHARS = 4096;
const DEFAULT_TIMEOUT_MS = 1500;
const LONG_TIMEOUT_MS = 12000;
const LIVE_IDLE_MS = 45000;
const KIB = 1024;
const MIB = 1024 * 1024;

export class ApiError extends Error {
  constructor(status, message, {errorCode, refusalReason} = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if (errorCode !== undefined) this.errorCode = errorCode;
    if (refusalReason !== undefined) this.refusalReason = refusalReason;
  }
}

export class ExportAdmissionError extends ApiError {
  constructor(status, admission) {
    super(status, `Programme admission request failed (${status}).`);
    this.name = 'ExportAdmissionError';
    this.admission = admission;
  }
}

export function isAbort(error) {
  return error?.name === 'AbortError';
}

// A route that this build does not serve answers 501: every view shows it the same way.
export function notAvailable(error) {
  return error instanceof ApiError && error.status === 501;
}

// ---------------------------------------------------------------------------------------------
// Canonical counters: 1 to 20 digits, no leading zero, at most 2^64 - 1, compared as text.

const U64_MAX = '18446744073709551615';

export function validLiveRevision(value) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value)) return false;
  return value.length < 20 || value <= U64_MAX;
}

// Negative, zero or positive as a is below, equal to or above b (both valid counters).
export function compareRevisions(a, b) {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The local time at which the server sampled the state, from its offset header.
export function stateSampleTime(header, started, now) {
  if (typeof header !== 'string' || !/^(0|-?[1-9][0-9]{0,3})$/.test(header)) {
    throw new Error('Missing or invalid state sample timing.');
  }
  const offset = Number(header);
  if (offset < -1001 || offset > 1500 || started + offset > now + 1) {
    throw new Error('Invalid state sample timing.');
  }
  return started + offset;
}

// ---------------------------------------------------------------------------------------------
// Read revisions: which topics a new state asks the views to read again.

export const READ_TOPICS = Object.freeze(['events', 'notifications', 'config', 'logger', 'storage',
  'sap', 'nmos', 'ravenna', 'sources', 'fleet']);

export class ReadRevisions {
  previous = null;

  changed(value, full) {
    const candidate = value?._read_revisions;
    if (candidate === undefined) {
      if (this.previous !== null && !full) throw new Error('Read revisions disappeared');
      if (full) this.previous = null;
      return full ? [...READ_TOPICS] : [];
    }
    if (candidate === null || typeof candidate !== 'object' || Array.isArray(candidate)) {
      throw new Error('Invalid read revisions');
    }
    const keys = Object.keys(candidate);
    if (keys.length !== READ_TOPICS.length) throw new Error('Incomplete read revisions');
    for (const key of keys) {
      if (!READ_TOPICS.includes(key)) throw new Error('Unknown read topic');
      if (!validLiveRevision(candidate[key])) throw new Error('Invalid read revision');
    }
    if (!full && this.previous !== null) {
      for (const topic of READ_TOPICS) {
        if (compareRevisions(candidate[topic], this.previous[topic]) < 0) {
          throw new Error('Reversed read revision');
        }
      }
    }
    const changed = READ_TOPICS.filter((topic) =>
      full || this.previous === null || this.previous[topic] !== candidate[topic]);
    this.previous = Object.fromEntries(READ_TOPICS.map((topic) => [topic, candidate[topic]]));
    return changed;
  }
}

// ---------------------------------------------------------------------------------------------
// Body checks and answer readers of later modules bind here by name. A path whose check is not
// bound is refused before anything is sent, as a route this build does not serve.

const boundChecks = new Map();

export function bindBodyChecks(checks) {
  for (const [name, check] of Object.entries(checks)) {
    if (typeof check !== 'function') throw new TypeError('Body check must be a function');
    boundChecks.set(name, check);
  }
}

function runCheck(name, ...args) {
  const check = boundChecks.get(name);
  if (check === undefined) throw new ApiError(501, NOT_AVAILABLE);
  return check(...args);
}

// ---------------------------------------------------------------------------------------------
// Path recognition

const ID = '[A-Za-z0-9_-]{1,64}';
const HEX32 = '[0-9a-f]{32}';
const API = '/api/v1';
const re = (pattern) => new RegExp(`^${API}${pattern}$`);

const PLAIN_ROUTES = [
  '/access', '/node-roles', '/rtc-io-limit', '/pcm-checker-limit', '/sources', '/fleet',
  '/fleet-controller', '/fleet-controller/export', '/fleet-controller/preview',
  '/fleet-controller/apply', '/fleet-controller/supervision', '/fleet-controller/node-ingress',
  '/fleet-controller/enrollment/offer', '/gateway/capabilities', '/gateway/snapshot',
  '/gateway/plan', '/gateway/monitors', '/updates/check',
  `/audio-analysis\\?source_id=${ID}(&programme_id=${ID})?`,
  '/archive/export-jobs', '/archive/export-jobs/cancel', '/archive/programme/preview',
  '/archive/programme/submit', '/archive/programme/reconcile', '/archive/search',
  '/archive/preview', '/archive/verify', '/archive/inventory', '/archive/bookmarks',
  '/incidents/audio', '/evidence', '/evidence/status', '/evidence/release',
  '/incidents\\?limit=16(&before=[0-9]{1,19})?',
  '/incidents\\?incident_id=[A-Za-z0-9_.%:-]{1,480}&limit=32(&after_fault=[A-Za-z0-9_.%:-]{1,288})?',
  '/session', '/state', '/logger', '/logger/loss\\?after=[0-9]{1,20}&limit=100',
  '/logger/schedule/preview', '/logger/schedule/action', '/storage', '/storage/preview',
  '/storage/mount', '/config', '/config/export', '/config/sdp/preview',
  `/config/provenance\\?source_id=${ID}`, '/sap',
  '/sap/sdp\\?id=[0-9a-f]{64}&version=[0-9a-f]{64}', '/sap/monitor', '/nmos', '/nmos/refresh',
  '/nmos/preview', '/nmos/monitor', '/ravenna', '/ravenna/preview', '/ravenna/monitor',
  '/notifications', '/notifications/test', '/events\\?after=[0-9]{1,20}', '/alarms/ack',
  '/alarms/mute', '/listen/start', '/listen/stop',
  `/listen/${HEX32}/frames\\?client_id=[0-9a-f-]{36}&after=[0-9]{1,20}`,
].map((pattern) => re(pattern.replaceAll('/', '\\/')));

function isPlainRoute(path) {
  return PLAIN_ROUTES.some((pattern) => pattern.test(path));
}

function pathOnly(path) {
  const at = path.indexOf('?');
  return at < 0 ? path : path.slice(0, at);
}

const ROUTER_PATHS = new Set(['/config', '/catalog', '/start', '/stop', '/handoff',
  '/incoming-preview', '/incoming-save'].map((tail) => `${API}/router${tail}`));
const CONNECTIONS_PATHS = new Set([`${API}/router/connections`,
  `${API}/router/connections/command`]);
const AUDIO_IO = new RegExp(`^${API}/audio-io(/configure|/actions|/pcm/[A-Za-z0-9_-]{1,64})?$`);
const BRIDGE = new RegExp(`^${API}/bridge(/preview|/configure|/actions)?$`);
const HTTP_SOURCE = new RegExp(`^${API}/sources/([0-9a-f]{32})/(action|reconnect|schedule)$`);

// The fleet controller's families with node-scoped reads: the family names the module that
// checks their bodies and reads their answers.
const FLEET = `${API}/fleet-controller`;
const CLOUD_SETUP = new RegExp(`^${FLEET}/cloud-setup(/status|/preview|/save|/apply|/key|` +
    '/key/reconcile|/key/recover|/apply/inspect|/apply/reconcile|/apply/rollback)?$');
const FLEET_FAMILIES = [
  {family: 'live', node: /^\/api\/v1\/fleet-controller\/(live-source|live-listen)\/([0-9a-f]+)$/,
    actions: ['/live-source/request', '/live-listen/start', '/live-listen/stop',
      '/live-listen/opus/start', '/live-listen/opus/capability'],
    noLogin: 'Remote operations require authenticated sign-in.', limit: 16 * KIB},
  {family: 'ack', node: /^\/api\/v1\/fleet-controller\/alarm-controls\/([0-9a-f]+)$/,
    actions: ['/alarm-controls/offer', '/alarm-controls/prepare', '/alarm-controls/execute',
      '/alarm-controls/cancel', '/alarm-controls/reconcile'],
    noLogin: 'Remote acknowledgement requires an authenticated session.', limit: 16 * KIB},
  {family: 'pcm', node: /^\/api\/v1\/fleet-controller\/pcm-source-read\/([0-9a-f]+)$/,
    actions: ['/pcm-source-read/preview', '/pcm-source-read/preview-cancel',
      '/pcm-source-read/request', '/pcm-source-read/cancel'],
    noLogin: 'Remote operations require authenticated sign-in.', limit: 32 * KIB},
  {family: 'diagnostics', node: /^\/api\/v1\/fleet-controller\/diagnostics\/([0-9a-f]+)$/,
    actions: ['/diagnostics/request'],
    noLogin: 'Remote operations require authenticated sign-in.', limit: 32 * KIB},
  {family: 'recordingExport',
    node: /^\/api\/v1\/fleet-controller\/recording-export\/([0-9a-f]+)$/,
    actions: ['/recording-export/request', '/recording-export/cancel'],
    noLogin: 'Remote operations require authenticated sign-in.', limit: 32 * KIB},
  {family: 'mediaClip', node: /^\/api\/v1\/fleet-controller\/media-clip\/([0-9a-f]+)$/,
    actions: ['/media-clip/request'],
    noLogin: 'Remote operations require authenticated sign-in.', limit: 32 * KIB},
];

function fleetFamily(path) {
  for (const entry of FLEET_FAMILIES) {
    const match = entry.node.exec(path);
    if (match !== null) {
      const node = match[match.length - 1];
      if (!/^[0-9a-f]{32}$/.test(node) || /^0+$/.test(node)) throw new Error(INVALID_PATH);
      return {...entry, nodeRead: true};
    }
    if (entry.actions.some((tail) => path === FLEET + tail)) return {...entry, nodeRead: false};
  }
  if (CLOUD_SETUP.test(path)) {
    return {family: 'cloud', noLogin: 'Fleet administration requires an authenticated administrator.',
      limit: 128 * KIB, nodeRead: /\/cloud-setup(\/status)?$/.test(path)};
  }
  if (path.startsWith(`${FLEET}/`) && /\/(live-source|live-listen|alarm-controls|pcm-source-read|diagnostics|recording-export|media-clip)\//.test(path)) {
    throw new Error(INVALID_PATH);
  }
  return null;
}

const FLEET_ADMIN_PATHS = new Set([`${FLEET}/node-ingress`, `${FLEET}/supervision`,
  `${FLEET}/enrollment/offer`]);

function sizeLimit(path) {
  const bare = pathOnly(path);
  if (bare.startsWith(`${API}/router/`) || bare === `${API}/router`) return 128 * KIB;
  if (bare === `${API}/recorder-pairs` || bare === `${API}/recorder-observations`) return 64 * KIB;
  if (bare === `${API}/state`) return 8 * MIB;
  if (bare === `${FLEET}/supervision`) return 2 * MIB;
  const family = (() => {
    try {
      return fleetFamily(bare);
    } catch {
      return null;
    }
  })();
  if (family !== null) return family.limit;
  if (bare === FLEET || bare.startsWith(`${FLEET}/`)) return 256 * KIB;
  return 2 * MIB;
}

function longDeadline(path, method, body) {
  if (path === `${API}/logger/schedule/action` || path === `${API}/archive/bookmarks` ||
      path === `${API}/archive/inventory` || path === `${API}/archive/verify` ||
      path === `${API}/incidents/audio` || path.startsWith(`${API}/evidence`)) {
    return true;
  }
  if (path === `${API}/logger` && method === 'PUT' && body?.config !== null &&
      typeof body?.config === 'object' &&
      ('recording_recurrence' in body.config || 'restart_resume' in body.config)) {
    return true;
  }
  return false;
}

function hasBody(body) {
  return body !== undefined && body !== null;
}

// ---------------------------------------------------------------------------------------------
// Bounded body reading

async function readLimited(reader, limit, maxChunks = Infinity) {
  const chunks = [];
  let total = 0;
  for (let count = 0; ; count += 1) {
    const {done, value} = await reader.read();
    if (done) break;
    if (count >= maxChunks) return null;
    total += value.byteLength;
    if (total > limit) return null;
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return bytes;
}

function strictJson(bytes) {
  const text = new TextDecoder('utf-8', {fatal: true, ignoreBOM: true}).decode(bytes);
  return JSON.parse(text);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function jsonType(response) {
  const type = response.headers.get('content-type') ?? '';
  return type.split(';')[0].trim().toLowerCase() === 'application/json';
}

function now() {
  return performance.now();
}

// ---------------------------------------------------------------------------------------------

const TAR_PATHS = new Set([`${API}/archive/bookmarks/export`, `${API}/archive/raw-export`,
  `${API}/archive/export`, `${API}/evidence/export`]);
const DOWNLOAD_LIMIT = 32 * MIB;
const DOWNLOAD_DEADLINE_MS = 30000;

function tarCancelled() {
  const error = new Error('Archive export cancelled');
  error.name = 'AbortError';
  return error;
}

export class ApiClient {
  token = '';
  noLogin = false;
  current = null;
  live = null;
  mediaCurrent = null;
  onSettled = null;

  constructor(fetcher, timeoutMs = DEFAULT_TIMEOUT_MS, budget = null) {
    this.fetcher = fetcher;
    this.timeoutMs = timeoutMs;
    this.budget = budget;
  }

  get authenticated() {
    return this.token !== '' && !this.noLogin;
  }

  setToken(token) {
    this.clear();
    if (typeof token !== 'string' || token.length === 0 || token.length > MAX_TOKEN_CHARS ||
        /\s/.test(token)) {
      throw new Error(TOKEN_TEXT);
    }
    this.token = token;
  }

  useNoLogin() {
    this.clear();
    this.noLogin = true;
  }

  cancel() {
    for (const slot of ['current', 'live', 'mediaCurrent']) this[slot]?.abort();
  }

  clear() {
    this.token = '';
    this.noLogin = false;
    this.cancel();
  }

  #headers(accept) {
    const headers = {Accept: accept};
    if (this.token !== '') headers.Authorization = `Bearer ${this.token}`;
    return headers;
  }

  async #admit(lane, signal) {
    if (this.budget === null) return () => {};
    return await this.budget.enter(lane, signal);
  }

  // Every refusal throws before anything is sent.
  #admitRequest(path, body, method, signal, timing) {
    if (typeof path !== 'string') throw new Error(INVALID_PATH);
    const withBody = hasBody(body);
    const deletion = method === 'DELETE';
    const bare = pathOnly(path);
    let recognised = false;

    // Router, audio I/O and bridge paths.
    if (CONNECTIONS_PATHS.has(path)) {
      if (this.noLogin) throw new ApiError(403, AUTH_ADMIN);
      runCheck('assertConnectionsRequest', path, body, method);
      recognised = true;
    } else if (ROUTER_PATHS.has(path)) {
      runCheck('assertRouterRequest', path, body, method);
      recognised = true;
    } else if (AUDIO_IO.test(path)) {
      runCheck('assertAudioIoRequest', path, body, method);
      recognised = true;
    } else if (BRIDGE.test(path)) {
      if (path === `${API}/bridge`) {
        if (method !== 'POST') throw new Error('Invalid Bridge method');
        if (withBody) throw new Error('Invalid Bridge read');
      }
      runCheck('assertBridgeRequest', path, body, method);
      recognised = true;
    }

    // Archive pairing and recorder routes.
    if (!recognised) {
      if (path === `${API}/archive/paired-pcm/selection`) {
        if (this.noLogin) {
          throw new ApiError(403, 'Paired selection requires authenticated sign-in.');
        }
        const keys = isObject(body) ? Object.keys(body) : [];
        if (deletion || !withBody || keys.length !== 1 || keys[0] !== 'source_id' ||
            typeof body.source_id !== 'string' || !new RegExp(`^${ID}$`).test(body.source_id)) {
          throw new Error('Invalid paired source selection.');
        }
        recognised = true;
      } else if (new RegExp(`^${API}/archive/pairing-readiness\\?source_id=${ID}$`).test(path)) {
        if (this.noLogin) {
          throw new ApiError(403, 'Pairing observation requires authenticated sign-in.');
        }
        if (withBody || deletion) throw new Error(INVALID_METHOD);
        recognised = true;
      } else if (new RegExp(`^${API}/archive/export-jobs\\?source_id=${ID}$`).test(path)) {
        if (withBody || deletion) throw new Error(INVALID_METHOD);
        recognised = true;
      } else if (path === `${API}/recorder-pairs`) {
        if (method !== 'PUT' || !withBody) throw new Error(INVALID_METHOD);
        runCheck('assertRecorderBindRequest', body);
        recognised = true;
      } else if (new RegExp(`^${API}/recorder-pairs\\?local_source_id=${ID}$`).test(path)) {
        if (withBody) throw new Error(INVALID_METHOD);
        recognised = true;
      } else if (new RegExp(`^${API}/recorder-observations\\?node_id=${HEX32}$`).test(path)) {
        if (withBody || deletion) throw new Error(INVALID_METHOD);
        recognised = true;
      } else if (deletion) {
        throw new Error(INVALID_METHOD);
      }
    }

    // Fleet controller families.
    let family = null;
    if (!recognised) {
      family = fleetFamily(bare);
      if (family !== null) {
        if (this.noLogin) throw new ApiError(403, family.noLogin);
        if (family.nodeRead) {
          if (withBody) throw new Error(INVALID_METHOD);
          runCheck(`${family.family}Reader`);
        } else {
          if (!withBody || method === 'PUT') throw new Error(INVALID_METHOD);
          runCheck(`${family.family}Request`, path, body, signal, this);
        }
        recognised = true;
      } else if (this.noLogin && FLEET_ADMIN_PATHS.has(path)) {
        throw new ApiError(403, 'Fleet administration requires an authenticated administrator.');
      }
    }

    if (timing !== undefined && timing !== null && path !== `${API}/state`) {
      throw new Error('Invalid timed state request');
    }
    if (!this.noLogin && this.token === '' && path !== `${API}/access`) {
      throw new ApiError(401, SIGN_IN);
    }

    // HTTP source control bodies are rebuilt field by field.
    let sent = body;
    const source = HTTP_SOURCE.exec(path);
    if (!recognised && source !== null) {
      if (/^0+$/.test(source[1])) throw new Error(INVALID_PATH);
      if (!withBody || method !== 'POST') throw new Error(INVALID_METHOD);
      const reader = {action: 'parseHttpSourceActionRequest',
        reconnect: 'parseHttpReconnectRequest',
        schedule: 'parseHttpScheduleActionRequest'}[source[2]];
      sent = runCheck(reader, body);
      recognised = true;
    }

    if (path === `${API}/access` && (withBody || method === 'PUT')) throw new Error(INVALID_METHOD);
    if (!recognised && !isPlainRoute(path)) throw new Error(INVALID_PATH);

    if (!recognised) this.#checkPlainBody(path, bare, body, method, withBody);
    return sent;
  }

  #checkPlainBody(path, bare, body, method, withBody) {
    const put = method === 'PUT';
    const bad = () => {
      throw new Error(INVALID_METHOD);
    };
    if (bare === FLEET || bare.startsWith(`${FLEET}/`)) {
      if (bare === `${FLEET}/enrollment/offer`) {
        if (!withBody || put) bad();
        runCheck('assertFleetEnrollmentOfferRequest', body);
      } else if (bare === `${FLEET}/preview` || bare === `${FLEET}/apply`) {
        if (!withBody || put) bad();
        runCheck('assertFleetControllerRequest', body, bare.endsWith('/apply'));
      } else if (withBody) {
        bad();
      }
      return;
    }
    if (bare === `${API}/gateway/plan`) {
      if (!withBody || put) bad();
      runCheck('assertGatewayPlanRequest', body);
      return;
    }
    if (bare.startsWith(`${API}/gateway/`) || bare === `${API}/fleet` ||
        bare === `${API}/sources`) {
      if (withBody) bad();
      return;
    }
    if (bare === `${API}/updates/check`) {
      if (!withBody || put) bad();
      return;
    }
    if (bare === `${API}/audio-analysis` || bare === `${API}/incidents` ||
        bare === `${API}/archive/export-jobs`) {
      if (withBody) bad();
      return;
    }
    const exportChecks = {
      [`${API}/archive/programme/preview`]: 'assertExportPreviewRequest',
      [`${API}/archive/programme/submit`]: 'assertExportSubmitRequest',
      [`${API}/archive/programme/reconcile`]: 'assertExportReconcileRequest',
      [`${API}/archive/export-jobs/cancel`]: 'assertExportCancelRequest',
    };
    if (bare in exportChecks) {
      if (!withBody || put) bad();
      runCheck(exportChecks[bare], body);
      return;
    }
    if (bare.startsWith(`${API}/archive/`)) {
      if (!withBody || put) bad();
      return;
    }
    const limitChecks = {
      [`${API}/pcm-checker-limit`]: 'assertCheckerLimitUpdate',
      [`${API}/rtc-io-limit`]: 'assertRtcIoLimitUpdate',
    };
    if (bare in limitChecks) {
      if (!put || !withBody) bad();
      runCheck(limitChecks[bare], body);
      return;
    }
    if (bare === `${API}/node-roles`) {
      if (!withBody) return;
      if (!put) bad();
      runCheck('assertNodeRolesUpdate', body);
      return;
    }
    if (put && !(withBody && [`${API}/logger`, `${API}/config`, `${API}/sap`, `${API}/nmos`,
      `${API}/ravenna`].includes(bare))) {
      bad();
    }
    if (bare.startsWith(`${API}/config`)) {
      const allowed = (put && bare === `${API}/config`) ||
          (!put && bare === `${API}/config/sdp/preview`);
      if (withBody !== allowed) bad();
      return;
    }
    if (bare === `${API}/sap`) {
      if (withBody && !put) bad();
      return;
    }
    if (bare === `${API}/sap/sdp`) {
      if (withBody) bad();
      return;
    }
    if (bare === `${API}/sap/monitor`) {
      if (!withBody || put) bad();
      return;
    }
    for (const family of [`${API}/nmos`, `${API}/ravenna`]) {
      if (bare === family) {
        if (withBody && !put) bad();
        return;
      }
      if (bare.startsWith(`${family}/`)) {
        if (!withBody || put) bad();
        return;
      }
    }
    if (bare.startsWith(`${API}/logger/schedule/`)) {
      if (!withBody || put) bad();
      if (new TextEncoder().encode(JSON.stringify(body)).length > 8192) {
        throw new Error('Recording schedule request exceeds the 8 KiB limit');
      }
      return;
    }
    if (bare.startsWith(`${API}/logger/loss`)) {
      if (withBody) bad();
      return;
    }
    if (bare === `${API}/logger`) {
      if (withBody && !put) bad();
      return;
    }
    if (bare === `${API}/storage`) {
      if (withBody) bad();
      return;
    }
    if (bare.startsWith(`${API}/storage/`)) {
      if (!withBody || put) bad();
      return;
    }
    if (bare === `${API}/incidents/audio` || bare === `${API}/evidence/status` ||
        bare === `${API}/evidence/release`) {
      if (!withBody || put) bad();
      return;
    }
    if (bare === `${API}/evidence`) {
      if (withBody) bad();
      return;
    }
    if ([`${API}/notifications/test`, `${API}/alarms/ack`, `${API}/alarms/mute`,
      `${API}/listen/start`, `${API}/listen/stop`].includes(bare)) {
      if (!withBody || put) bad();
      return;
    }
    if (withBody) bad();
  }

  // One JSON request; resolves to the parsed answer, or null for 204.
  async request(path, body = undefined, method = 'POST', signal = undefined, timing = undefined) {
    const sent = this.#admitRequest(path, body, method, signal, timing);
    if (this.current !== null || this.mediaCurrent !== null) throw new Error(BUSY);
    if (signal?.aborted) throw abortError();

    const withBody = hasBody(sent);
    const deletion = method === 'DELETE';
    const httpMethod = deletion ? 'DELETE' : (withBody ? (method === 'PUT' ? 'PUT' : 'POST') : 'GET');
    const bare = pathOnly(path);
    let lane = 'read';
    if (path === `${API}/state`) lane = 'state';
    else if (!withBody && bare.startsWith(`${API}/listen/`)) lane = 'media';
    else if (withBody || deletion || path === `${API}/session` || path === `${API}/access`) {
      lane = 'command';
    }

    const controller = new AbortController();
    this.current = controller;
    const onAbort = () => controller.abort();
    signal?.addEventListener('abort', onAbort, {once: true});
    const deadline = longDeadline(path, method, sent) ? LONG_TIMEOUT_MS : this.timeoutMs;
    const timer = setTimeout(() => controller.abort(), deadline);
    let release = null;
    let response = null;
    let reader = null;
    try {
      release = await this.#admit(lane, controller.signal);
      if (controller.signal.aborted) throw abortError();
      const started = now();
      const headers = this.#headers('application/json');
      const init = {
        method: httpMethod,
        headers,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        signal: controller.signal,
      };
      if (withBody) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(sent);
      }
      response = await this.fetcher(path, init);
      if (!response.ok) await this.#failure(path, httpMethod, response, controller.signal);
      if (timing) {
        timing(stateSampleTime(response.headers.get('X-Tolvane-State-Sampled-Offset-Ms'),
            started, now()));
      }
      if ((ROUTER_PATHS.has(path) && /\/(start|stop)$/.test(path)) && response.status !== 202) {
        throw new Error('Router operation did not return an admission receipt.');
      }
      if (HTTP_SOURCE.test(path) && response.status !== 202) {
        throw new Error('HTTP source action did not return a 202 acknowledgement.');
      }
      if (response.status === 204) return null;
      if (response.body === null) throw new Error('Empty monitor response');
      reader = response.body.getReader();
      const bytes = await readLimited(reader, sizeLimit(path));
      if (bytes === null) throw new Error(SIZE_LIMIT);
      const family = (() => {
        try {
          return fleetFamily(bare);
        } catch {
          return null;
        }
      })();
      if (family !== null) {
        const text = new TextDecoder('utf-8', {fatal: true, ignoreBOM: true}).decode(bytes);
        return runCheck(`${family.family}Json`, text);
      }
      try {
        return strictJson(bytes);
      } catch {
        throw new Error('Invalid monitor response');
      }
    } catch (error) {
      if (controller.signal.aborted && !(error instanceof ApiError)) throw abortError();
      if (isAbort(error)) throw abortError();
      throw error;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      if (reader !== null) await reader.cancel().catch(() => {});
      else if (response?.body && !response.bodyUsed) await response.body.cancel().catch(() => {});
      release?.();
      if (this.current === controller) this.current = null;
      this.#scheduleSettled();
    }
  }

  #scheduleSettled() {
    const callback = this.onSettled;
    if (typeof callback !== 'function') return;
    queueMicrotask(() => queueMicrotask(() => {
      if (this.onSettled === callback) callback();
    }));
  }

  async #failure(path, method, response, signal) {
    const status = response.status;
    // A 409 that names a configuration refusal or the server's restricted-action guard keeps its
    // code; the guard's own sentence is kept as text for the view to show.
    if (status === 409 && jsonType(response) && response.body !== null) {
      const reader = response.body.getReader();
      let bytes = null;
      try {
        bytes = await readLimited(reader, 4096, 64);
      } catch (error) {
        if (signal.aborted) throw abortError();
        bytes = null;
      } finally {
        await reader.cancel().catch(() => {});
      }
      if (signal.aborted) throw abortError();
      let value = null;
      try {
        value = bytes === null ? null : strictJson(bytes);
      } catch {
        value = null;
      }
      const code = isObject(value) ? value.error_code : undefined;
      const configPath = (method === 'PUT' && path === `${API}/config`) ||
          (method === 'POST' && path === `${API}/config/sdp/preview`);
      if (code === 'local_audit_read_only' ||
          (configPath && code === 'local_monitor_membership_only')) {
        const refusalReason = code === 'local_monitor_membership_only' &&
            value.error === 'native addition requires enabled declared source' ?
          'enabled_source_required' : undefined;
        const error = new ApiError(409, 'Monitor request failed (409).',
            {errorCode: code, refusalReason});
        if (code === 'local_audit_read_only' && typeof value.error === 'string' &&
            value.error.length <= 512) {
          error.serverMessage = value.error;
        }
        throw error;
      }
      throw new ApiError(409, 'Monitor request failed (409).');
    }
    const admissionPath = path === `${API}/archive/programme/submit` ||
        path === `${API}/archive/programme/reconcile`;
    if (admissionPath && status !== 401 && jsonType(response) && response.body !== null) {
      const reader = response.body.getReader();
      let value = null;
      try {
        const bytes = await readLimited(reader, 16 * KIB);
        value = bytes === null ? null : strictJson(bytes);
      } catch {
        if (signal.aborted) throw abortError();
        value = null;
      } finally {
        await reader.cancel().catch(() => {});
      }
      if (isObject(value) && 'admission' in value) {
        throw new ExportAdmissionError(status, value.admission);
      }
    }
    throw new ApiError(status, status === 401 ? EXPIRED : `Monitor request failed (${status}).`);
  }

  // One tar file (at most 32 MiB) by POST; the bytes arrive whole or the call fails. Both
  // request slots and one media credit are held until the body is consumed or cancelled.
  async download(body, path, summary = undefined, signal = undefined) {
    if (!TAR_PATHS.has(path) || !isObject(body)) throw new Error(INVALID_PATH);
    if (!this.noLogin && this.token === '') throw new ApiError(401, SIGN_IN);
    if (this.current !== null || this.mediaCurrent !== null) throw new Error(BUSY);
    if (signal?.aborted) throw tarCancelled();
    const controller = new AbortController();
    this.current = controller;
    this.mediaCurrent = controller;
    const onAbort = () => controller.abort();
    signal?.addEventListener('abort', onAbort, {once: true});
    const timer = setTimeout(() => controller.abort(), DOWNLOAD_DEADLINE_MS);
    let release = null;
    let response = null;
    let reader = null;
    try {
      release = await this.#admit('media', controller.signal);
      if (controller.signal.aborted) throw tarCancelled();
      const headers = this.#headers('application/x-tar');
      headers['Content-Type'] = 'application/json';
      response = await this.fetcher(path, {method: 'POST', headers, body: JSON.stringify(body),
        credentials: 'omit', cache: 'no-store', redirect: 'error', referrerPolicy: 'no-referrer',
        signal: controller.signal});
      if (!response.ok) {
        throw new ApiError(response.status, response.status === 401 ? EXPIRED :
          `Archive export failed (${response.status}). Refresh or choose a smaller compatible ` +
            'range.');
      }
      if (response.headers.get('Content-Type') !== 'application/x-tar') {
        throw new Error('Invalid export format.');
      }
      if (summary !== undefined) {
        const header = response.headers.get('X-Tolvane-Export-Summary');
        if (header === null || header.length > 2048) {
          throw new Error('Missing or oversized source export summary.');
        }
        summary(JSON.parse(header));
      }
      const lengthText = response.headers.get('Content-Length');
      const length = lengthText !== null && /^[0-9]{1,16}$/.test(lengthText) ? Number(lengthText) :
        NaN;
      if (!Number.isSafeInteger(length) || length < 1 || length > DOWNLOAD_LIMIT) {
        throw new Error('Export exceeds the 32 MiB browser limit.');
      }
      if (response.body === null) throw new Error('Empty export.');
      reader = response.body.getReader();
      const bytes = new Uint8Array(length);
      let at = 0;
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        if (at + value.byteLength > length) {
          bytes.fill(0);
          throw new Error('Export exceeded its declared length.');
        }
        bytes.set(value, at);
        at += value.byteLength;
      }
      if (at !== length) {
        bytes.fill(0);
        throw new Error('Export was interrupted; no complete file was downloaded.');
      }
      return new Blob([bytes], {type: 'application/x-tar'});
    } catch (error) {
      if (error instanceof ApiError) throw error;
      if (controller.signal.aborted || isAbort(error)) throw tarCancelled();
      throw error;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      if (reader !== null) await reader.cancel().catch(() => {});
      else if (response?.body && !response.bodyUsed) await response.body.cancel().catch(() => {});
      release?.();
      if (this.current === controller) this.current = null;
      if (this.mediaCurrent === controller) this.mediaCurrent = null;
      this.#scheduleSettled();
    }
  }

  downloadEvidence(evidenceId, signal = undefined) {
    if (typeof evidenceId !== 'string' || !/^[0-9a-f]{32}$/.test(evidenceId)) {
      throw new Error('Invalid evidence identity.');
    }
    return this.download({evidence_id: evidenceId}, `${API}/evidence/export`, undefined, signal);
  }

  // The state with the local time at which the server sampled it.
  async stateSnapshot(signal) {
    let sampledAt;
    const value = await this.request(`${API}/state`, undefined, 'POST', signal, (time) => {
      sampledAt = time;
    });
    if (sampledAt === undefined) throw new Error('Missing state sample timing.');
    return {value, sampledAt};
  }

  // One server-sent event stream; raw byte chunks go to receive.
  async streamEvents(path, opened, receive, signal, idleMs = LIVE_IDLE_MS) {
    if (!this.noLogin && this.token === '') throw new ApiError(401, SIGN_IN);
    if (signal?.aborted) throw abortError();
    if (this.live !== null) throw new Error(STREAM_BUSY);
    const lane = (path.startsWith(`${API}/router/`) || path === `${API}/audio-io/events`) ?
      'router-stream' : 'stream';
    const controller = new AbortController();
    this.live = controller;
    const onAbort = () => controller.abort();
    signal?.addEventListener('abort', onAbort, {once: true});
    let timer = setTimeout(() => controller.abort(), this.timeoutMs);
    let release = null;
    let response = null;
    let reader = null;
    try {
      release = await this.#admit(lane, controller.signal);
      if (controller.signal.aborted) throw abortError();
      response = await this.fetcher(path, {
        method: 'GET',
        headers: this.#headers('text/event-stream'),
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        signal: controller.signal,
      });
      if (!response.ok) {
        throw new ApiError(response.status, response.status === 401 ? EXPIRED :
          `Live request failed (${response.status}).`);
      }
      const type = (response.headers.get('content-type') ?? '').split(';')[0].trim();
      if (type !== 'text/event-stream') throw new Error('Invalid live response format.');
      if (response.body === null) throw new Error('Empty live response.');
      clearTimeout(timer);
      timer = setTimeout(() => controller.abort(), idleMs);
      reader = response.body.getReader();
      opened();
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        if (value.byteLength === 0) continue;
        clearTimeout(timer);
        timer = setTimeout(() => controller.abort(), idleMs);
        receive(value);
      }
    } catch (error) {
      if (controller.signal.aborted && !(error instanceof ApiError)) throw abortError();
      if (isAbort(error)) throw abortError();
      throw error;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      if (reader !== null) await reader.cancel().catch(() => {});
      else if (response?.body && !response.bodyUsed) await response.body.cancel().catch(() => {});
      release?.();
      if (this.live === controller) this.live = null;
    }
  }

  streamLive(epoch, after, opened, receive, signal, idleMs = LIVE_IDLE_MS) {
    if (typeof epoch !== 'string' || !/^[0-9a-f]{32}$/.test(epoch) || !validLiveRevision(after)) {
      return Promise.reject(new Error('Invalid live cursor'));
    }
    return this.streamEvents(`${API}/live?epoch=${epoch}&after=${after}`, opened, receive, signal,
        idleMs);
  }

  streamAudioIo(opened, receive, signal) {
    return this.streamEvents(`${API}/audio-io/events`, opened, receive, signal, LIVE_IDLE_MS);
  }

  streamRouter(opened, receive, signal) {
    return this.streamEvents(`${API}/router/events`, opened, receive, signal, LIVE_IDLE_MS);
  }

  streamConnections(opened, receive, signal) {
    if (this.noLogin) return Promise.reject(new ApiError(403, AUTH_ADMIN));
    return this.streamEvents(`${API}/router/connections/events`, opened, receive, signal,
        LIVE_IDLE_MS);
  }
}

// ---------------------------------------------------------------------------------------------
// The configured source catalogue, read lazily while a view needs it. An error keeps the last
// sources: a failed read never turns into an empty catalogue.

const CATALOGUE_TEXT = {
  initial: 'Configured sources have not been loaded.',
  inactive: 'Configured sources are not current. Saved source IDs are preserved.',
  loading: 'Loading configured sources…',
  ready: 'Configured source declarations loaded. Runtime and recording availability do not ' +
      'prove source health or active recording.',
  empty: 'No sources are currently configured. Saved and historical IDs are preserved.',
  error: 'Configured sources unavailable. Saved and historical IDs are preserved; refresh to ' +
      'retry.',
};

export class SourceCatalogueReader {
  sources = [];
  capacity = null;
  status = 'idle';
  message = CATALOGUE_TEXT.initial;
  #active = false;
  #pending = false;
  #epoch = 0;
  #controller = null;
  #disposed = false;

  constructor(changed) {
    this.changed = changed;
  }

  setActive(active) {
    if (this.#disposed) return;
    this.#active = active;
    if (active) {
      this.refresh();
      return;
    }
    this.#bump();
    this.#pending = false;
    this.status = 'idle';
    this.message = CATALOGUE_TEXT.inactive;
    this.changed?.();
  }

  refresh() {
    if (!this.#active || this.#disposed) return false;
    this.#bump();
    this.#pending = true;
    this.status = 'loading';
    this.message = CATALOGUE_TEXT.loading;
    this.changed?.();
    return true;
  }

  #bump() {
    this.#epoch += 1;
    this.#controller?.abort();
    this.#controller = null;
  }

  get pending() {
    return this.#pending;
  }

  async step(api) {
    if (!this.#pending || this.#disposed) return;
    this.#pending = false;
    const epoch = this.#epoch;
    const controller = new AbortController();
    this.#controller = controller;
    try {
      const value = await api.request(`${API}/sources`, undefined, 'POST', controller.signal);
      const catalogue = runCheck('parseSourceCatalogue', value);
      if (epoch !== this.#epoch || this.#disposed) return;
      this.sources = catalogue.sources;
      this.capacity = catalogue.implementation_capacity.http_audio_sources;
      this.status = 'ready';
      this.message = catalogue.sources.length === 0 ? CATALOGUE_TEXT.empty : CATALOGUE_TEXT.ready;
    } catch (error) {
      if (epoch !== this.#epoch || this.#disposed) return;
      if (error instanceof ApiError && error.status === 401) throw error;
      this.status = 'error';
      this.message = CATALOGUE_TEXT.error;
    } finally {
      if (this.#controller === controller) this.#controller = null;
    }
    this.changed?.();
  }

  dispose() {
    this.#disposed = true;
    this.#bump();
    this.#pending = false;
  }
}
