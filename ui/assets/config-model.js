// The strict model of the configuration: the editable document's members, their kinds and its
// size bound, the named programmes of a source with the loudness layouts they map, and the
// display tables of layouts and analysis standards. A record that breaks a rule throws.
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

// ---------------------------------------------------------------------------------------------
// Layouts, standards and named programmes

export const LOUDNESS_LAYOUTS = Object.freeze({
  auto: 'Automatic mono/stereo; multichannel unknown',
  mono: 'Mono (C)',
  stereo_left_right: 'Stereo (L R)',
  lcr: 'LCR (L R C)',
  quad: 'Quad (L R Ls Rs)',
  surround50: '5.0 (L R C Ls Rs)',
  surround51: '5.1 (L R C LFE Ls Rs)',
  surround71: '7.1 (L R C LFE Ls Rs Lrs Rrs)',
});

export const ANALYSIS_STANDARDS = Object.freeze({
  bs1770: 'ITU-R BS.1770 programme measurement',
  ebu_r128_live: 'EBU R128 live programme reference',
  atsc_a85: 'ATSC A/85 programme reference',
});

export const LAYOUT_ROLES = Object.freeze({
  mono: Object.freeze(['C']),
  stereo_left_right: Object.freeze(['L', 'R']),
  lcr: Object.freeze(['L', 'R', 'C']),
  quad: Object.freeze(['L', 'R', 'Ls', 'Rs']),
  surround50: Object.freeze(['L', 'R', 'C', 'Ls', 'Rs']),
  surround51: Object.freeze(['L', 'R', 'C', 'LFE', 'Ls', 'Rs']),
  surround71: Object.freeze(['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Lrs', 'Rrs']),
});

export const LAYOUT_CHANNELS = Object.freeze(Object.fromEntries(
    Object.entries(LAYOUT_ROLES).map(([layout, roles]) => [layout, roles.length])));

const MAX_PROGRAMMES = 8;
const MAX_PROGRAMME_ASSIGNMENTS = 64;
const PROGRAMME_TEXT = /[\u0000-\u001f\u007f-\u009f]/;

function textBytes(value) {
  return new TextEncoder().encode(value).length;
}

function programmeFail(message) {
  throw new Error(message);
}

// One named programme over a source of the given channel count.
export function parseProgramme(value, sourceChannels) {
  if (!isObject(value)) programmeFail('Invalid configuration object.');
  const id = value.programme_id;
  if (typeof id !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(id)) {
    programmeFail('Programme IDs use ASCII letters, digits, _ and -.');
  }
  const roles = Object.hasOwn(LAYOUT_ROLES, value.layout) ? LAYOUT_ROLES[value.layout] : null;
  if (roles === null) programmeFail('Declare an explicit programme layout.');
  const channels = value.channels;
  if (!Array.isArray(channels) || channels.length !== roles.length ||
      channels.some((channel) => !Number.isInteger(channel) || channel < 1 ||
          channel > sourceChannels) ||
      new Set(channels).size !== channels.length) {
    programmeFail('Programme channels must be distinct and match the declared role order.');
  }
  const label = value.label;
  if (typeof label !== 'string' || PROGRAMME_TEXT.test(label) || textBytes(label) < 1 ||
      textBytes(label) > 128) {
    programmeFail('label must contain 1–128 bytes without control characters.');
  }
  return {programme_id: id, label, layout: value.layout, channels: [...channels]};
}

// A source's named programmes; an analysis-only source has none.
export function parseProgrammes(value, sourceChannels, decoded = true) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value) || value.length > MAX_PROGRAMMES) {
    programmeFail('Configuration list exceeds its limit.');
  }
  const programmes = value.map((entry) => parseProgramme(entry, sourceChannels));
  const ids = new Set(programmes.map((programme) => programme.programme_id));
  const assignments = programmes.reduce((sum, programme) => sum + programme.channels.length, 0);
  if ((!decoded && programmes.length > 0) || ids.size !== programmes.length ||
      assignments > MAX_PROGRAMME_ASSIGNMENTS) {
    programmeFail('Programmes require decoded PCM, unique IDs and at most 64 channel ' +
        'assignments per source.');
  }
  return programmes;
}
