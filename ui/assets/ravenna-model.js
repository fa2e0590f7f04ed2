// Strict readers of the RAVENNA discovery view and of a session's SDP preview. Service names
// and SDP come from the network and are untrusted: texts are bounded in UTF-8 bytes and a view
// that breaks a rule is refused whole.
import {parseSdpText, utf8Bytes} from './config-model.js';

const RESPONSE_TEXT = 'Invalid RAVENNA response.';
const MAX_U32 = 4294967295;

function fail(message) {
  throw new Error(message);
}

function object(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(RESPONSE_TEXT);
  return value;
}

function text(value, max = 2048) {
  if (typeof value !== 'string' || utf8Bytes(value) > max) fail('Invalid RAVENNA text.');
  return value;
}

function nullableText(value, max = 2048) {
  return value === null ? null : text(value, max);
}

function list(value, max) {
  if (!Array.isArray(value) || value.length > max) fail('Invalid RAVENNA list.');
  return value;
}

function fingerprint(value) {
  if (typeof value !== 'string' || !/^[0-9a-f]{64}$/.test(value)) {
    fail('Invalid RAVENNA fingerprint.');
  }
  return value;
}

export function parseRavennaView(value) {
  object(value);
  if (value.protocol !== 1 || !Number.isSafeInteger(value.generation) || value.generation < 0) {
    fail('Invalid RAVENNA version.');
  }
  if (!['disabled', 'listening', 'error'].includes(value.status)) {
    fail('Invalid RAVENNA status.');
  }
  const interfaces = list(value.interfaces, 256).map((entry) => {
    object(entry);
    return {name: text(entry.name, 64), address: text(entry.address, 15)};
  });
  const streams = list(value.streams, 256).map((entry) => {
    object(entry);
    if (!['node', 'session'].includes(entry.kind)) fail('Invalid RAVENNA service type.');
    if (!['active', 'stale', 'withdrawn'].includes(entry.state)) {
      fail('Invalid RAVENNA service state.');
    }
    return {id: fingerprint(entry.id), version: fingerprint(entry.version),
      name: text(entry.name), kind: entry.kind, interface: text(entry.interface ?? '', 64),
      state: entry.state};
  });
  if (new Set(streams.map((stream) => stream.id)).size !== streams.length) {
    fail('Duplicate RAVENNA service.');
  }
  return {protocol: 1, generation: value.generation, status: value.status,
    interface: nullableText(value.interface, 64), error: nullableText(value.error ?? null),
    interfaces, streams};
}

// The preview of the service that was asked for; a changed service is refused.
export function parseRavennaPreview(value, id, version) {
  object(value);
  if (value.id !== id || value.version !== version || typeof value.compatible !== 'boolean') {
    fail('RAVENNA service changed. Preview again.');
  }
  if (typeof value.preview_token !== 'string' || !/^[0-9a-f]{64}$/.test(value.preview_token)) {
    fail(RESPONSE_TEXT);
  }
  const ssrc = value.declared_ssrc ?? null;
  if (ssrc !== null && (!Number.isSafeInteger(ssrc) || ssrc < 0 || ssrc > MAX_U32)) {
    fail('Invalid advertised SSRC.');
  }
  return {id, version, preview_token: value.preview_token, sdp: parseSdpText(value.sdp),
    reason: nullableText(value.reason ?? null, 4096), compatible: value.compatible,
    declared_ssrc: ssrc};
}
