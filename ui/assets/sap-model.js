// Strict readers of the SAP discovery view, its SDP answer and the group field of the listener
// settings. Announcements are untrusted network input: every text is bounded, every number
// checked, and a view that breaks a rule is refused whole.
import {isDottedIpv4, isMulticastIpv4, parseSdpText, utf8Bytes} from './config-model.js';

const METADATA_TEXT = 'Invalid discovery metadata.';
const LIMIT_TEXT = 'Discovery text exceeds its limit.';
const NUMBER_TEXT = 'Invalid discovery number.';
const LIST_TEXT = 'Discovery list exceeds its limit.';
const MAX_U32 = 4294967295;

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

function list(value, max) {
  if (!Array.isArray(value)) fail(METADATA_TEXT);
  if (value.length > max) fail(LIST_TEXT);
  return value;
}

function integer(value, min, max) {
  if (!Number.isSafeInteger(value) || value < min || value > max) fail(NUMBER_TEXT);
  return value;
}

// A number, or null; values beyond the exactly representable integers count as unknown.
function nullableMeasure(value) {
  if (value === null) return null;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) fail(NUMBER_TEXT);
  return value > Number.MAX_SAFE_INTEGER ? null : value;
}

function identity(value) {
  if (typeof value !== 'string' || !/^[0-9a-f]{64}$/.test(value)) {
    fail('Invalid discovery identity.');
  }
  return value;
}

function address(value) {
  if (!isDottedIpv4(value)) fail('Enter an IPv4 address.');
  return value;
}

export function parseInterfaces(value) {
  return list(value, 256).map((entry) => {
    object(entry);
    return {name: text(entry.name, 64), index: integer(entry.index, 0, MAX_U32),
      address: address(entry.address)};
  });
}

function parseStream(value) {
  object(value);
  if (typeof value.compatible !== 'boolean') fail('Invalid announcement compatibility.');
  if (!['active', 'stale', 'withdrawn'].includes(value.state)) {
    fail('Invalid announcement state.');
  }
  if (typeof value.age_seconds !== 'number' || !Number.isFinite(value.age_seconds) ||
      value.age_seconds < 0) {
    fail(NUMBER_TEXT);
  }
  return {
    id: identity(value.id),
    version: identity(value.version),
    name: text(value.name, 2048),
    origin: text(value.origin, 2048),
    source: nullableText(value.source ?? null, 2048),
    sender: text(value.sender, 128),
    interface: text(value.interface, 64),
    format: nullableText(value.format, 128),
    sample_rate: nullableMeasure(value.sample_rate),
    channels: nullableMeasure(value.channels),
    ssrc: value.ssrc === null ? null : integer(value.ssrc, 0, MAX_U32),
    compatible: value.compatible,
    reason: nullableText(value.reason, 4096),
    state: value.state,
    age_seconds: value.age_seconds,
  };
}

export function parseSapView(value) {
  object(value);
  if (value.protocol !== 1) fail('Unsupported discovery protocol.');
  if (!['disabled', 'listening', 'error'].includes(value.status)) {
    fail('Invalid discovery status.');
  }
  const limits = object(value.limits);
  const maxEntries = limits.max_entries;
  const maxSdp = limits.max_sdp_bytes;
  if (!Number.isSafeInteger(maxEntries) || maxEntries < 1 || maxEntries > 256 ||
      !Number.isSafeInteger(maxSdp) || maxSdp < 1 || maxSdp > 16384) {
    fail('Invalid discovery limits.');
  }
  const counters = object(value.counters);
  const counterEntries = Object.entries(counters);
  if (counterEntries.length > 64) fail('Too many discovery counters.');
  for (const [name, count] of counterEntries) {
    if (!/^[a-z0-9_]{1,64}$/.test(name)) fail('Invalid discovery counter.');
    if (!Number.isSafeInteger(count) || count < 0) fail(NUMBER_TEXT);
  }
  const streams = list(value.streams, maxEntries).map(parseStream);
  if (new Set(streams.map((stream) => stream.id)).size !== streams.length) {
    fail('Duplicate discovery identity.');
  }
  const groups = list(value.groups, 4).map((group) => {
    if (!isMulticastIpv4(group)) fail(METADATA_TEXT);
    return group;
  });
  return {
    protocol: 1,
    status: value.status,
    limits: {max_entries: maxEntries, max_sdp_bytes: maxSdp},
    interfaces: parseInterfaces(value.interfaces),
    counters: Object.fromEntries(counterEntries),
    streams,
    generation: integer(value.generation, 0, Number.MAX_SAFE_INTEGER),
    interface: nullableText(value.interface, 64),
    groups,
    error: nullableText(value.error, 4096),
  };
}

// The group field: blank means the server's default group.
export function parseSapGroups(textValue) {
  const trimmed = String(textValue ?? '').trim();
  if (trimmed === '') return null;
  const groups = trimmed.split(',').map((part) => part.trim());
  const multicast = 'SAP groups must be IPv4 multicast addresses (224.0.0.0–239.255.255.255).';
  if (groups.length > 4 || groups.some((group) => !isMulticastIpv4(group))) fail(multicast);
  if (new Set(groups).size !== groups.length) fail('SAP groups must be unique.');
  return groups;
}

// The SDP of the previewed announcement: the same identity and version, or nothing.
export function parseSapSdp(value, id, version) {
  object(value);
  if (value.id !== id || value.version !== version) {
    fail('Announcement changed. Preview it again.');
  }
  return {id, version, sdp: parseSdpText(value.sdp)};
}
