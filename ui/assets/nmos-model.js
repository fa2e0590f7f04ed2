// Strict readers of the NMOS discovery view and a sender's SDP preview, and the checks of the
// registry settings form (URL, manifest origins, bearer token) made before anything is sent.
// The token is never kept by these functions beyond the record they return.
import {parseSdpText, utf8Bytes} from './config-model.js';

const METADATA_TEXT = 'Invalid NMOS metadata.';
const LIMIT_TEXT = 'NMOS text exceeds its limit.';
const NUMBER_TEXT = 'Invalid NMOS number.';
const SWITCH_TEXT = 'Invalid NMOS switch.';
const LIST_TEXT = 'NMOS list exceeds its limit.';
const MAX_U32 = 4294967295;
const U64_MAX = 18446744073709551615n;

function fail(message) {
  throw new Error(message);
}

function object(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(METADATA_TEXT);
  return value;
}

function text(value, max) {
  if (typeof value !== 'string') fail(METADATA_TEXT);
  if (utf8Bytes(value) > max) fail(LIMIT_TEXT);
  return value;
}

function nullableText(value, max) {
  return value === null ? null : text(value, max);
}

function flag(value) {
  if (typeof value !== 'boolean') fail(SWITCH_TEXT);
  return value;
}

function list(value, max) {
  if (!Array.isArray(value)) fail(METADATA_TEXT);
  if (value.length > max) fail(LIST_TEXT);
  return value;
}

function integer(value, min, max) {
  if (!Number.isSafeInteger(value) || value < min || value > max) fail(NUMBER_TEXT);
  return value;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function resourceVersion(value) {
  const match = typeof value === 'string' ? /^([0-9]{1,20}):([0-9]{1,9})$/.exec(value) : null;
  if (match === null || BigInt(match[1]) > U64_MAX) fail('Invalid NMOS resource version.');
  return value;
}

function parseSender(value) {
  object(value);
  if (typeof value.id !== 'string' || !UUID.test(value.id)) fail('Invalid NMOS sender identity.');
  if (typeof value.version !== 'string' || !/^[0-9a-f]{64}$/.test(value.version)) {
    fail(METADATA_TEXT);
  }
  if (!['v1.2', 'v1.3'].includes(value.api_version)) fail('Unsupported NMOS Query API version.');
  const format = value.format ?? null;
  if (![null, 'L16', 'L24', 'AM824'].includes(format)) fail('Invalid NMOS codec.');
  let rate = value.sample_rate ?? null;
  if (rate !== null) {
    if (typeof rate !== 'number' || !Number.isFinite(rate) || rate < 0) {
      fail('Invalid NMOS sample rate.');
    }
    if (rate > Number.MAX_SAFE_INTEGER) rate = null;
  }
  return {
    id: value.id,
    version: value.version,
    api_version: value.api_version,
    sender_version: resourceVersion(value.sender_version),
    flow_version: resourceVersion(value.flow_version),
    source_version: resourceVersion(value.source_version),
    label: text(value.label, 128),
    transport: text(value.transport, 256),
    format,
    sample_rate: rate,
    channels: integer(value.channels, 0, Number.MAX_SAFE_INTEGER),
    compatible: flag(value.compatible),
    reason: nullableText(value.reason ?? null, 4096),
    manifest_origin: nullableText(value.manifest_origin ?? null, 2048),
    manifest_allowed: flag(value.manifest_allowed),
  };
}

export function parseNmosView(value) {
  object(value);
  if (value.protocol !== 1) fail('Unsupported NMOS metadata protocol.');
  const statuses = ['disabled', 'configured', 'refreshing', 'ready', 'error', 'stale'];
  if (!statuses.includes(value.status)) fail('Invalid NMOS status.');
  const limits = object(value.limits);
  const within = (item, min, max) => Number.isSafeInteger(item) && item >= min && item <= max;
  if (!within(limits.max_entries, 1, 256) || !within(limits.max_sdp_bytes, 1, 16384) ||
      !within(limits.max_concurrency, 1, 4) || !within(limits.preview_seconds, 1, 30)) {
    fail('Invalid NMOS resource limits.');
  }
  const streams = list(value.streams, limits.max_entries).map(parseSender);
  if (new Set(streams.map((stream) => stream.id)).size !== streams.length) {
    fail('Duplicate NMOS sender identity.');
  }
  const versions = list(value.api_versions, 2).map((version) => {
    if (!['v1.2', 'v1.3'].includes(version)) fail('Unsupported NMOS Query API version.');
    return version;
  });
  if (new Set(versions).size !== versions.length) fail('Duplicate NMOS API version.');
  const age = value.age_seconds ?? null;
  if (age !== null && (typeof age !== 'number' || !Number.isFinite(age) || age < 0)) {
    fail(NUMBER_TEXT);
  }
  return {
    protocol: 1,
    status: value.status,
    limits: {max_entries: limits.max_entries, max_sdp_bytes: limits.max_sdp_bytes,
      max_concurrency: limits.max_concurrency, preview_seconds: limits.preview_seconds},
    streams,
    generation: integer(value.generation, 0, Number.MAX_SAFE_INTEGER),
    error: nullableText(value.error ?? null, 4096),
    registry_url: value.registry_url === null || value.registry_url === undefined ? null :
      text(value.registry_url, 2048),
    authenticated: flag(value.authenticated),
    allowed_manifest_origins: list(value.allowed_manifest_origins, 17)
        .map((origin) => text(origin, 2048)),
    api_versions: versions,
    truncated: flag(value.truncated),
    stale: flag(value.stale),
    age_seconds: age,
  };
}

export function parseNmosPreview(value, selection) {
  object(value);
  if (value.generation !== selection.generation || value.id !== selection.id ||
      value.version !== selection.version) {
    fail('NMOS selection changed. Refresh and preview again.');
  }
  if (value.expires_in_seconds === 0) fail('NMOS preview already expired.');
  integer(value.expires_in_seconds, 1, 30);
  for (const key of ['preview_token', 'sha256']) {
    if (typeof value[key] !== 'string' || !/^[0-9a-f]{64}$/.test(value[key])) fail(METADATA_TEXT);
  }
  const ssrc = value.declared_ssrc ?? null;
  if (ssrc !== null) integer(ssrc, 0, MAX_U32);
  return {generation: selection.generation, id: selection.id, version: selection.version,
    expires_in_seconds: value.expires_in_seconds, preview_token: value.preview_token,
    sha256: value.sha256, sdp: parseSdpText(value.sdp),
    etag: nullableText(value.etag ?? null, 2048), compatible: flag(value.compatible),
    reason: nullableText(value.reason ?? null, 4096), declared_ssrc: ssrc};
}

// ---------------------------------------------------------------------------------------------
// Registry settings

const URL_TEXT = 'Use an HTTP(S) URL without whitespace.';
const URL_PARSE_TEXT = 'Enter a valid HTTP(S) URL.';
const URL_CREDENTIAL_TEXT = 'Use an HTTP(S) URL without credentials or a fragment.';
const UNICAST_TEXT = 'HTTP hosts must be unicast addresses.';
const REGISTRY_TEXT = 'Use a registry origin or Query API URL ending /x-nmos/query, /v1.2 or ' +
    '/v1.3 without a query.';

function httpUrl(value) {
  if (typeof value !== 'string' || value === '' || utf8Bytes(value) > 2048 ||
      /[\s\\\u0000-\u001f\u007f]/.test(value)) {
    fail(URL_TEXT);
  }
  let url;
  try {
    url = new URL(value);
  } catch {
    fail(URL_PARSE_TEXT);
  }
  if (!['http:', 'https:'].includes(url.protocol) || url.hostname === '' ||
      url.username !== '' || url.password !== '' || url.hash !== '' || value.includes('#')) {
    fail(url.protocol === 'http:' || url.protocol === 'https:' ? URL_CREDENTIAL_TEXT :
      URL_PARSE_TEXT);
  }
  const host = url.hostname;
  if (host === '[::]' || host.startsWith('[ff') || host === '0.0.0.0' ||
      host === '255.255.255.255' || /^(22[4-9]|23[0-9])\.[0-9]+\.[0-9]+\.[0-9]+$/.test(host)) {
    fail(UNICAST_TEXT);
  }
  return url;
}

function isLoopback(url) {
  const host = url.hostname;
  return host === 'localhost' || host === '[::1]' || /^127\.[0-9]+\.[0-9]+\.[0-9]+$/.test(host);
}

export function parseRegistryUrl(value) {
  const trimmed = String(value ?? '').trim();
  const url = httpUrl(trimmed);
  if (url.search !== '' || trimmed.includes('?') || url.pathname.includes('%')) {
    fail(REGISTRY_TEXT);
  }
  const path = url.pathname.replace(/\/+$/, '');
  if (path !== '' && !/^\/x-nmos\/query(\/v1\.[23])?$/.test(path)) fail(REGISTRY_TEXT);
  return {text: trimmed, url};
}

export function parseManifestOrigins(value) {
  const trimmed = String(value ?? '').trim();
  if (trimmed === '') return [];
  const entries = trimmed.split(/[\n,]/).map((entry) => entry.trim()).filter((entry) => entry);
  if (entries.length > 16) fail(LIST_TEXT);
  const origins = entries.map((entry) => {
    const url = httpUrl(entry);
    if (url.pathname !== '/' || url.search !== '' || entry.includes('?')) {
      fail('Manifest origins must not contain paths or queries.');
    }
    return url.origin;
  });
  if (new Set(origins).size !== origins.length) fail('Manifest origins must be unique.');
  return origins;
}

// The three form fields as the PUT body; a blank registry disconnects.
export function parseNmosSettings(registryText, originsText, tokenText) {
  const registryValue = String(registryText ?? '').trim();
  if (registryValue === '') {
    return {registry_url: null, allowed_manifest_origins: [], bearer_token: null};
  }
  const registry = parseRegistryUrl(registryValue);
  const origins = parseManifestOrigins(originsText);
  const token = String(tokenText ?? '');
  let bearer = null;
  if (token !== '') {
    if (token.length > 4096 || !/^[\x21-\x7e]+$/.test(token)) {
      fail('Use a bearer token of 1–4,096 printable non-space ASCII characters.');
    }
    if (registry.url.protocol !== 'https:' && !isLoopback(registry.url)) {
      fail('Registry bearer authentication requires HTTPS.');
    }
    bearer = token;
  }
  return {registry_url: registry.text, allowed_manifest_origins: origins, bearer_token: bearer};
}
