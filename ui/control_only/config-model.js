// The strict reader of an editable configuration document: its members, their kinds and the
// size bound. A document that breaks a rule throws.
export const DEFAULT_LIMITS = Object.freeze({maxSources: null, maxChannels: null, maxBytes: 262144});

const MEMBERS = ['node_purpose', 'version', 'sources', 'http_audio_sources', 'thresholds',
  'audio_quality'];
const REQUIRED = ['version', 'sources'];
const MAX_U32 = 4294967295;

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function fail(message) {
  throw new TypeError(`invalid editable configuration: ${message}`);
}

export function parseEditableConfig(document, limits = DEFAULT_LIMITS) {
  if (!isObject(document)) fail('expected an object');
  const text = JSON.stringify(document);
  if (new TextEncoder().encode(text).length > limits.maxBytes) fail('document too large');
  for (const key of Object.keys(document)) {
    if (!MEMBERS.includes(key)) fail(`unknown member ${key}`);
  }
  for (const key of REQUIRED) {
    if (!(key in document)) fail(`missing member ${key}`);
  }
  if ('node_purpose' in document && document.node_purpose !== 'audio_input_v1') {
    fail('node_purpose');
  }
  const {version} = document;
  if (!Number.isInteger(version) || version < 0 || version > MAX_U32) fail('version');
  for (const key of ['sources', 'http_audio_sources', 'thresholds']) {
    if (key in document && !Array.isArray(document[key])) fail(`${key} must be an array`);
  }
  if ('audio_quality' in document && !isObject(document.audio_quality)) fail('audio_quality');
  const sources = document.sources;
  if (limits.maxSources !== null && sources.length > limits.maxSources) fail('too many sources');
  for (const source of sources) {
    if (!isObject(source) || typeof source.source_id !== 'string') fail('source');
    if (!Number.isInteger(source.channels) || source.channels < 1) fail('source channels');
    if (limits.maxChannels !== null && source.channels > limits.maxChannels) {
      fail('too many channels');
    }
  }
  return JSON.parse(text);
}
