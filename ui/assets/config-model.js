// The strict model of the editable configuration: native RTP sources, HTTP audio sources,
// channel threshold groups, named programmes and the audio analysis settings, with the server's
// configuration view and the retained SDP of a source. Every reader returns a new record of only
// the accepted members or throws the sentence the operator sees; nothing is ever half accepted.
import {parseAnalysisConfig} from './analysis.js';
import {parseClockMetadata} from './clock-reference.js';

export const DEFAULT_LIMITS = Object.freeze({maxSources: null, maxChannels: null, maxBytes: 262144});
export const MAX_SDP_BYTES = 16384;
const MAX_CONFIG_BYTES = 2 * 1024 * 1024;
const MAX_U32 = 4294967295;
const MAX_HTTP_SOURCES = 513;
const MAX_TOTAL_PROGRAMMES = 128;
const MAX_TOTAL_ASSIGNMENTS = 512;
const encoder = new TextEncoder();

const OBJECT_TEXT = 'Invalid configuration object.';
const LIST_TEXT = 'Configuration list exceeds its limit.';
const SWITCH_TEXT = 'Invalid configuration switch.';
const SOURCE_ID_TEXT = 'Source ID may contain only ASCII letters, digits, _ and -.';
const AM824_PROFILE_TEXT = 'AM824 requires 4/6/48 frames, complete AES3 pairs and at most 1440 ' +
    'wire payload bytes.';
const DECODE_PROFILE_TEXT = 'Decode mode requires a supported rate/frame/channel profile within ' +
    '1440 payload bytes.';
const AM824_TIME_TEXT = 'Advertised packet time contradicts configured AM824 packetization.';
const PCM_TIME_TEXT = 'Advertised packet time contradicts exact native-rate frame count.';
const RECEIVE_ADDRESS_TEXT = 'Enter a valid receive IPv4 address.';
const SOURCE_FILTER_TEXT = 'Source filter must be a unicast IPv4 address.';
const INTERFACE_TEXT = 'Media interface contains unsupported characters.';
const SDP_TEXT = 'SDP must contain 1–16,384 UTF-8 bytes.';

function fail(message) {
  throw new Error(message);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function object(value, keys = null) {
  if (!isObject(value)) fail(OBJECT_TEXT);
  if (keys !== null && Object.keys(value).some((key) => !keys.includes(key))) fail(OBJECT_TEXT);
  return value;
}

function has(value, key) {
  return Object.hasOwn(value, key) && value[key] !== undefined;
}

export function utf8Bytes(value) {
  return encoder.encode(value).length;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

// A text field of min to max UTF-8 bytes without control characters.
export function byteText(value, field, min, max) {
  if (typeof value !== 'string' || CONTROL.test(value) || utf8Bytes(value) < min ||
      utf8Bytes(value) > max) {
    fail(`${field} must contain ${min}–${max} bytes without control characters.`);
  }
  return value;
}

export function integerField(value, field, min, max) {
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    fail(`${field} must be an integer between ${min} and ${max}.`);
  }
  return value;
}

function numberField(value, field, min, max) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < min || value > max) {
    fail(`${field} must be between ${min} and ${max}.`);
  }
  return value;
}

function flag(value) {
  if (typeof value !== 'boolean') fail(SWITCH_TEXT);
  return value;
}

function list(value, max) {
  if (!Array.isArray(value) || value.length > max) fail(LIST_TEXT);
  return value;
}

export function validSourceId(value) {
  return typeof value === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(value);
}

// Dotted IPv4: four parts of 0 to 255 without leading zeros.
const OCTET = '(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])';
const IPV4 = new RegExp(`^${OCTET}(?:\\.${OCTET}){3}$`);

export function isDottedIpv4(value) {
  return typeof value === 'string' && IPV4.test(value);
}

export function isMulticastIpv4(value) {
  if (!isDottedIpv4(value)) return false;
  const first = Number(value.split('.')[0]);
  return first >= 224 && first <= 239;
}

function receiveAddress(value) {
  if (!isDottedIpv4(value) || value === '0.0.0.0' || value === '255.255.255.255') {
    fail(RECEIVE_ADDRESS_TEXT);
  }
  return value;
}

function sourceFilter(value) {
  if (value === null || value === undefined) return null;
  if (!isDottedIpv4(value) || isMulticastIpv4(value)) fail(SOURCE_FILTER_TEXT);
  return value;
}

function mediaInterface(value) {
  if (typeof value !== 'string' || !/^[A-Za-z0-9_.:-]{1,15}$/.test(value)) fail(INTERFACE_TEXT);
  return value;
}

// ---------------------------------------------------------------------------------------------
// SDP text: kept byte for byte, never trimmed or normalised.

export function parseSdpText(value) {
  if (typeof value !== 'string' || value.length === 0 || utf8Bytes(value) > MAX_SDP_BYTES) {
    fail(SDP_TEXT);
  }
  return value;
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

// ---------------------------------------------------------------------------------------------
// Native sources

const LEG_KEYS = ['address', 'port', 'media_interface', 'source_ip'];
const SOURCE_KEYS = ['source_id', 'label', 'channels', 'loudness_layout', 'programmes', 'format',
  'input_encoding', 'samples_per_packet', 'sample_rate', 'advertised_packet_time_ms', 'enabled',
  'address', 'port', 'payload_type', 'ssrc', 'ssrc_auto', 'ssrc_epoch', 'source_ip',
  'media_interface', 'leg_b', 'original_sdp', 'clock_declarations', 'analysis'];
const PCM_FRAMES = Object.freeze([6, 12, 24, 48, 64]);
const PCM_FRAMES_96K = Object.freeze([8, 12, 24, 48, 96]);
const AM824_FRAMES = Object.freeze({4: 0.08, 6: 0.12, 48: 1});

// The frame counts a receive mode offers at a rate (the editor's choices follow the same rule).
export function frameChoices(sampleRate, am824) {
  if (am824) return Object.keys(AM824_FRAMES).map(Number);
  return [...(sampleRate === 96000 ? PCM_FRAMES_96K : PCM_FRAMES)];
}

export function parseTransportLeg(value) {
  object(value, LEG_KEYS);
  return {
    address: receiveAddress(value.address),
    port: integerField(value.port, 'port', 1024, 65535),
    media_interface: mediaInterface(value.media_interface),
    source_ip: sourceFilter(value.source_ip),
  };
}

function checkPacketProfile(source, decoding, am824) {
  const frames = source.samples_per_packet;
  const rate = source.sample_rate;
  const channels = source.channels;
  if (decoding && am824) {
    if (rate !== 48000 || !Object.hasOwn(AM824_FRAMES, frames) || channels < 2 ||
        channels % 2 !== 0 || frames * channels * 4 > 1440) {
      fail(AM824_PROFILE_TEXT);
    }
    return;
  }
  if (!frameChoices(rate, false).includes(frames)) fail(DECODE_PROFILE_TEXT);
  if (!decoding) return;
  const bytes = source.format === 'L24' ? 3 : 2;
  const fits = rate === 48000 && frames === 64 ? channels <= 8 :
    frames * channels * bytes <= 1440;
  if (!fits) fail(DECODE_PROFILE_TEXT);
}

function checkPacketTime(time, source, decoding, am824) {
  if (typeof time !== 'number' || !Number.isFinite(time) || time <= 0) fail(PCM_TIME_TEXT);
  if (!decoding) return;
  const frames = source.samples_per_packet;
  if (am824) {
    if (time !== AM824_FRAMES[frames]) fail(AM824_TIME_TEXT);
    return;
  }
  const rate = source.sample_rate;
  if (rate === 48000 && frames === 64 &&
      (time === 1.33 || time === 1.333 || Math.abs(time - 4 / 3) <= 0.000001)) {
    return;
  }
  const derived = time * rate / 1000;
  const exact = rate === 48000 ? derived === frames : Math.abs(derived - frames) <= 0.000001;
  if (!exact) fail(PCM_TIME_TEXT);
}

// One native source. Members the server omits when unset stay omitted; `analysis` and
// `clock_declarations` are checked and kept as given.
export function parseSourceConfig(value) {
  object(value, SOURCE_KEYS);
  if (!validSourceId(value.source_id)) fail(SOURCE_ID_TEXT);
  const analysisValue = value.analysis ?? null;
  const analysis = analysisValue === null ? null : parseAnalysisConfig(analysisValue);
  const decoding = analysis === null;
  const result = {source_id: value.source_id, label: byteText(value.label, 'label', 1, 128)};
  result.channels = integerField(value.channels, 'channels', 1, decoding ? 64 : 256);
  if (value.format !== 'L16' && value.format !== 'L24') fail('Choose L16 or L24.');
  const encoding = value.input_encoding ?? null;
  if (encoding !== null && encoding !== 'AM824') fail('Unsupported input encoding.');
  const am824 = encoding === 'AM824';
  if (am824 && (value.format !== 'L24' || (analysis !== null && analysis.encoding !== 'AM824'))) {
    fail('AM824 input requires normalized L24 PCM and matching analysis metadata.');
  }
  if (has(value, 'leg_b') && value.leg_b !== null && !decoding) {
    fail('Redundancy requires a supported PCM profile.');
  }
  const layout = value.loudness_layout ?? null;
  if (layout !== null) {
    if (!decoding || !Object.hasOwn(LAYOUT_CHANNELS, layout) ||
        LAYOUT_CHANNELS[layout] !== result.channels) {
      fail('Loudness layout must match decoded PCM channel count.');
    }
    result.loudness_layout = layout;
  }
  if (has(value, 'programmes')) {
    result.programmes = parseProgrammes(value.programmes, result.channels, decoding);
  }
  result.format = value.format;
  if (am824) result.input_encoding = 'AM824';
  const rate = value.sample_rate ?? 48000;
  if (![44100, 48000, 96000].includes(rate) || (!decoding && rate !== 48000)) {
    fail('Unsupported native sample rate.');
  }
  result.samples_per_packet =
      integerField(value.samples_per_packet ?? 48, 'samples_per_packet', 4, 96);
  result.sample_rate = rate;
  checkPacketProfile(result, decoding, am824);
  if (has(value, 'advertised_packet_time_ms') && value.advertised_packet_time_ms !== null) {
    checkPacketTime(value.advertised_packet_time_ms, result, decoding, am824);
    result.advertised_packet_time_ms = value.advertised_packet_time_ms;
  }
  result.enabled = flag(value.enabled);
  result.address = receiveAddress(value.address);
  result.port = integerField(value.port, 'port', 1024, 65535);
  result.payload_type = integerField(value.payload_type, 'payload_type', decoding ? 96 : 0, 127);
  result.ssrc = integerField(value.ssrc, 'ssrc', 0, MAX_U32);
  if (has(value, 'ssrc_auto')) {
    if (flag(value.ssrc_auto) && result.ssrc !== 0) {
      fail('Learning mode requires an undeclared zero SSRC placeholder.');
    }
    if (value.ssrc_auto) result.ssrc_auto = true;
  }
  if (has(value, 'ssrc_epoch')) {
    const epoch = integerField(value.ssrc_epoch, 'ssrc_epoch', 0, Number.MAX_SAFE_INTEGER);
    if (epoch !== 0) result.ssrc_epoch = epoch;
  }
  result.source_ip = sourceFilter(value.source_ip);
  result.media_interface = mediaInterface(value.media_interface);
  if (has(value, 'leg_b') && value.leg_b !== null) result.leg_b = parseTransportLeg(value.leg_b);
  if (has(value, 'original_sdp') && value.original_sdp !== null) {
    result.original_sdp = parseSdpText(value.original_sdp);
  }
  if (has(value, 'clock_declarations') && value.clock_declarations !== null) {
    parseClockMetadata(value.clock_declarations);
    result.clock_declarations = structuredClone(value.clock_declarations);
  }
  if (analysis !== null) result.analysis = structuredClone(analysisValue);
  return result;
}

export const RECEIVE_IDENTITY_FIELDS = Object.freeze(['address', 'port', 'format',
  'input_encoding', 'sample_rate', 'samples_per_packet', 'channels', 'payload_type', 'ssrc',
  'ssrc_auto', 'ssrc_epoch', 'source_ip', 'media_interface', 'leg_b', 'analysis']);

const IDENTITY_DEFAULTS = Object.freeze({input_encoding: null, sample_rate: 48000,
  samples_per_packet: 48, ssrc_auto: false, ssrc_epoch: 0, source_ip: null, leg_b: null,
  analysis: null});

// Key order does not matter: objects compare member by member.
function sameValue(a, b) {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
        a.every((item, index) => sameValue(item, b[index]));
  }
  if (!isObject(a) || !isObject(b)) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    const left = a[key] === undefined ? null : a[key];
    const right = b[key] === undefined ? null : b[key];
    if (!sameValue(left, right)) return false;
  }
  return true;
}

// Whether two source records receive the same stream.
export function sameReceiveIdentity(a, b) {
  return RECEIVE_IDENTITY_FIELDS.every((field) => {
    const fallback = Object.hasOwn(IDENTITY_DEFAULTS, field) ? IDENTITY_DEFAULTS[field] : null;
    const left = a?.[field] ?? fallback;
    const right = b?.[field] ?? fallback;
    return sameValue(left, right);
  });
}

// ---------------------------------------------------------------------------------------------
// Alarm thresholds

export const DEFAULT_THRESHOLDS = Object.freeze({
  silence_enabled: true,
  silence_raise_dbfs: -60,
  silence_clear_dbfs: -57,
  silence_raise_ns: 10000000000,
  silence_clear_ns: 2000000000,
  near_full_scale_enabled: true,
  near_full_scale_dbfs: -0.1,
  near_full_scale_raise_ns: 1000000000,
  near_full_scale_clear_ns: 2000000000,
});

const HOLD_MIN_NS = 100000000;
const HOLD_MAX_NS = 86400000000000;

export function parseThresholdValues(value) {
  object(value, Object.keys(DEFAULT_THRESHOLDS));
  const merged = {...DEFAULT_THRESHOLDS, ...value};
  const result = {};
  for (const [key, fallback] of Object.entries(DEFAULT_THRESHOLDS)) {
    const item = merged[key];
    if (typeof fallback === 'boolean') result[key] = flag(item);
    else if (key.endsWith('_ns')) result[key] = integerField(item, key, HOLD_MIN_NS, HOLD_MAX_NS);
    else result[key] = numberField(item, key, -160, 0);
  }
  if (!(result.silence_clear_dbfs > result.silence_raise_dbfs)) {
    fail('Silence clear must be higher than silence raise.');
  }
  return result;
}

// Threshold groups against the native sources they name.
export function parseThresholds(value, sources) {
  const groups = list(value ?? [], 4096);
  const byId = new Map(sources.map((source) => [source.source_id, source]));
  const used = new Map();
  return groups.map((group) => {
    object(group, ['source_id', 'channels', 'thresholds']);
    const source = byId.get(group.source_id);
    if (source === undefined) fail('Threshold group references an unknown source.');
    if (source.analysis !== undefined && source.analysis !== null) {
      fail('Analysis-only sources do not support PCM thresholds. Remove their threshold groups.');
    }
    if (!Array.isArray(group.channels) || group.channels.length === 0) {
      fail('Select at least one threshold channel.');
    }
    const taken = used.get(source.source_id) ?? new Set();
    for (const channel of group.channels) {
      integerField(channel, 'channel', 1, source.channels);
      if (taken.has(channel)) fail('Threshold channel groups cannot overlap.');
      taken.add(channel);
    }
    used.set(source.source_id, taken);
    return {source_id: group.source_id, channels: [...group.channels],
      thresholds: parseThresholdValues(group.thresholds ?? {})};
  });
}

// ---------------------------------------------------------------------------------------------
// Audio analysis settings

export const DEFAULT_AUDIO_QUALITY = Object.freeze({
  enabled: true,
  standard: 'bs1770',
  source_ids: Object.freeze([]),
  loops_enabled: false,
  alarms_enabled: false,
  loudness_alarms_enabled: true,
  peak_alarms_enabled: true,
  channel_alarms_enabled: true,
  repeat_alarms_enabled: false,
  loudness_low_lufs: -35,
  loudness_high_lufs: -16,
  true_peak_dbtp: -1,
  imbalance_db: 6,
  phase_correlation: -0.8,
  raise_ms: 5000,
  clear_ms: 2000,
  floor_dbfs: -60,
});

const ANALYSIS_RANGE_TEXT = 'Invalid audio analysis selection or loudness range.';
const AUDIO_QUALITY_RANGES = Object.freeze({loudness_low_lufs: [-70, 0],
  loudness_high_lufs: [-70, 0], true_peak_dbtp: [-20, 6], imbalance_db: [1, 60],
  phase_correlation: [-1, 0], raise_ms: [1000, 600000], clear_ms: [1000, 600000],
  floor_dbfs: [-120, -20]});

export function parseAudioQualityConfig(value) {
  object(value, Object.keys(DEFAULT_AUDIO_QUALITY));
  const merged = {...DEFAULT_AUDIO_QUALITY, ...value};
  if (!Object.hasOwn(ANALYSIS_STANDARDS, merged.standard)) fail('Unsupported loudness standard.');
  const ids = merged.source_ids;
  if (!Array.isArray(ids) || ids.length > 4096 || ids.some((id) => !validSourceId(id)) ||
      new Set(ids).size !== ids.length) {
    fail(ANALYSIS_RANGE_TEXT);
  }
  const result = {};
  for (const [key, fallback] of Object.entries(DEFAULT_AUDIO_QUALITY)) {
    const item = merged[key];
    if (key === 'standard') result[key] = item;
    else if (key === 'source_ids') result[key] = [...ids];
    else if (typeof fallback === 'boolean') result[key] = flag(item);
    else {
      const [min, max] = AUDIO_QUALITY_RANGES[key];
      if (typeof item !== 'number' || !Number.isFinite(item) || item < min || item > max) {
        fail(ANALYSIS_RANGE_TEXT);
      }
      if ((key === 'raise_ms' || key === 'clear_ms') && !Number.isInteger(item)) {
        fail('Analysis holds must be whole milliseconds.');
      }
      result[key] = item;
    }
  }
  if (!(result.loudness_low_lufs < result.loudness_high_lufs)) fail(ANALYSIS_RANGE_TEXT);
  return result;
}

export function audioQualityIsDefault(settings) {
  return sameValue(settings, {...DEFAULT_AUDIO_QUALITY, source_ids: []});
}

// ---------------------------------------------------------------------------------------------
// IP literals and networks of HTTP destination policies

// Eight 16-bit groups, or null when the text is no plain IPv6 literal (dotted tails refused).
function ipv6Groups(textValue) {
  if (typeof textValue !== 'string' || !/^[0-9A-Fa-f:]{2,39}$/.test(textValue)) return null;
  const halves = textValue.split('::');
  if (halves.length > 2) return null;
  const part = (half) => (half === '' ? [] : half.split(':'));
  const head = part(halves[0]);
  const tail = halves.length === 2 ? part(halves[1]) : [];
  if ([...head, ...tail].some((group) => !/^[0-9A-Fa-f]{1,4}$/.test(group))) return null;
  const missing = 8 - head.length - tail.length;
  if (halves.length === 2 ? missing < 1 : missing !== 0) return null;
  return [...head, ...Array(missing).fill('0'), ...tail].map((group) => parseInt(group, 16));
}

function formatIpv6(groups) {
  let best = -1;
  let bestLength = 1;
  for (let at = 0; at < 8;) {
    if (groups[at] !== 0) {
      at += 1;
      continue;
    }
    let end = at;
    while (end < 8 && groups[end] === 0) end += 1;
    if (end - at > bestLength) {
      best = at;
      bestLength = end - at;
    }
    at = end;
  }
  const hex = groups.map((group) => group.toString(16));
  if (best < 0) return hex.join(':');
  return `${hex.slice(0, best).join(':')}::${hex.slice(best + bestLength).join(':')}`;
}

// {family, bits (BigInt), width} of a canonical literal, or null.
export function canonicalIp(textValue) {
  if (isDottedIpv4(textValue)) {
    const bits = textValue.split('.').reduce((sum, octet) => (sum << 8n) | BigInt(octet), 0n);
    return {family: 'ipv4', bits, width: 32};
  }
  const groups = ipv6Groups(textValue);
  if (groups === null || formatIpv6(groups) !== textValue) return null;
  // An IPv4-mapped address (::ffff:0:0/96) names an IPv4 peer through IPv6.
  if (groups.slice(0, 5).every((group) => group === 0) && groups[5] === 0xffff) return null;
  const bits = groups.reduce((sum, group) => (sum << 16n) | BigInt(group), 0n);
  return {family: 'ipv6', bits, width: 128};
}

function parseCidr(textValue) {
  const at = typeof textValue === 'string' ? textValue.lastIndexOf('/') : -1;
  const prefixText = at < 0 ? '' : textValue.slice(at + 1);
  const address = at < 0 ? null : canonicalIp(textValue.slice(0, at));
  if (!/^[1-9][0-9]{0,2}$/.test(prefixText) || address === null ||
      Number(prefixText) > address.width) {
    if (address === null && /^[1-9][0-9]{0,2}$/.test(prefixText)) {
      fail('Destination CIDRs must be canonical networks without host bits.');
    }
    fail('Destination CIDRs require a canonical nonzero prefix length.');
  }
  const prefix = BigInt(prefixText);
  const hostBits = BigInt(address.width) - prefix;
  if ((address.bits & ((1n << hostBits) - 1n)) !== 0n) {
    fail('Destination CIDRs must be canonical networks without host bits.');
  }
  return {...address, prefix};
}

function cidrContains(network, address) {
  if (network.family !== address.family) return false;
  const shift = BigInt(network.width) - network.prefix;
  return (address.bits >> shift) === (network.bits >> shift);
}

function cidrInside(inner, outer) {
  return inner.family === outer.family && inner.prefix >= outer.prefix &&
      cidrContains(outer, inner);
}

const PRIVATE_NETWORKS = ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', 'fc00::/7']
    .map((cidr) => {
      const [address, prefix] = cidr.split('/');
      return {...canonicalIp(address), prefix: BigInt(prefix)};
    });

const POLICY_RULE_TEXT = 'Unsupported destination policy version, scope or address family.';
const POLICY_COUNT_TEXT = 'Destination policy requires 1–16 unique pins and at most 8 unique ' +
    'CIDRs.';

export function parseHttpDestinationPolicy(value) {
  if (!isObject(value)) fail('Unknown destination policy field.');
  const keys = ['version', 'scope', 'address_family', 'pins', 'allowlist'];
  if (Object.keys(value).some((key) => !keys.includes(key))) {
    fail('Unknown destination policy field.');
  }
  if (value.version !== 1 || !['public_unicast', 'explicit_intranet'].includes(value.scope) ||
      !['ipv4', 'ipv6', 'dual'].includes(value.address_family)) {
    fail(POLICY_RULE_TEXT);
  }
  const pins = value.pins;
  const allowlist = value.allowlist ?? [];
  if (!Array.isArray(pins) || pins.length < 1 || pins.length > 16 || !Array.isArray(allowlist) ||
      allowlist.length > 8 || new Set(pins).size !== pins.length ||
      new Set(allowlist).size !== allowlist.length) {
    fail(POLICY_COUNT_TEXT);
  }
  const pinned = pins.map((pin) => {
    const address = canonicalIp(pin);
    if (address === null) {
      fail('Destination IPs must be canonical IPv4 or IPv6 literals, without zones or mapped ' +
          'IPv6.');
    }
    if (value.address_family !== 'dual' && address.family !== value.address_family) {
      fail('Destination pins must match the selected address family.');
    }
    return address;
  });
  const networks = allowlist.map(parseCidr);
  const intranet = value.scope === 'explicit_intranet';
  if (intranet ? networks.length === 0 ||
      networks.some((network) => !PRIVATE_NETWORKS.some((range) => cidrInside(network, range))) :
    networks.length !== 0) {
    fail('Public scope requires an empty allowlist; intranet scope requires RFC1918/ULA-only ' +
        'CIDRs.');
  }
  if (intranet &&
      pinned.some((address) => !networks.some((network) => cidrContains(network, address)))) {
    fail('Every intranet pin must be covered by the declared allowlist.');
  }
  return {version: 1, scope: value.scope, address_family: value.address_family, pins: [...pins],
    allowlist: [...allowlist]};
}

// ---------------------------------------------------------------------------------------------
// HTTP audio sources

const HTTP_KEYS = ['source_id', 'label', 'kind', 'profile', 'url', 'transport_policy',
  'destination_policy', 'recording_representation', 'reconnect'];
export const HTTP_PROFILES = Object.freeze({http_ogg_opus: 'stereo_48k_20ms_v1',
  http_mp3: 'mpeg1_layer3_44k1_or_48k_mono_stereo_v1'});
const URL_SHAPE_TEXT = 'HTTP audio URL requires a matching explicit scheme and host, without ' +
    'userinfo, whitespace, backslashes, query or fragment.';

export function parseHttpReconnectPolicy(value) {
  if (!isObject(value) || !['off', 'bounded'].includes(value.mode)) {
    fail('Invalid reconnect policy.');
  }
  if (value.mode === 'off') {
    if (Object.keys(value).length !== 1) fail('Invalid reconnect policy fields.');
    return {mode: 'off'};
  }
  const keys = ['mode', 'max_retries', 'initial_backoff_ms', 'max_backoff_ms', 'max_elapsed_ms'];
  if (Object.keys(value).length !== keys.length || keys.some((key) => !Object.hasOwn(value, key))) {
    fail('Invalid reconnect policy fields.');
  }
  const within = (item, min, max) => Number.isSafeInteger(item) && item >= min && item <= max;
  const initial = value.initial_backoff_ms;
  if (!within(value.max_retries, 1, 8) || !within(initial, 250, 30000) ||
      !within(value.max_backoff_ms, initial, 30000) ||
      !within(value.max_elapsed_ms, initial, 300000)) {
    fail('Invalid reconnect budget.');
  }
  return {mode: 'bounded', max_retries: value.max_retries, initial_backoff_ms: initial,
    max_backoff_ms: value.max_backoff_ms, max_elapsed_ms: value.max_elapsed_ms};
}

// The host and port as written in the URL, before any normalisation.
function rawAuthority(url) {
  const rest = url.slice(url.indexOf('://') + 3);
  const end = rest.search(/[/]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  if (authority.startsWith('[')) {
    const close = authority.indexOf(']');
    return {host: authority.slice(1, close), bracketed: true,
      port: authority.slice(close + 1).startsWith(':') ? authority.slice(close + 2) : null};
  }
  const colon = authority.lastIndexOf(':');
  return colon < 0 ? {host: authority, bracketed: false, port: null} :
    {host: authority.slice(0, colon), bracketed: false, port: authority.slice(colon + 1)};
}

function checkHttpUrl(url, policy, destination) {
  const scheme = policy === 'verified_https' ? 'https://' : 'http://';
  if (typeof url !== 'string' || url.length === 0 || utf8Bytes(url) > 2048 ||
      !url.startsWith(scheme) || /[\s\\?#]/.test(url) || /[\u0000-\u001f\u007f]/.test(url)) {
    fail(URL_SHAPE_TEXT);
  }
  const authority = url.slice(scheme.length).split('/')[0];
  if (authority === '' || authority.includes('@')) fail(URL_SHAPE_TEXT);
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    fail('Invalid HTTP audio URL.');
  }
  if (parsed.protocol !== scheme.slice(0, -2) || parsed.username !== '' ||
      parsed.password !== '' || parsed.hostname === '' || parsed.port === '0') {
    fail('Invalid HTTP audio host, userinfo or port.');
  }
  if (destination === null) return;
  const raw = rawAuthority(url);
  const literal = raw.bracketed || /^[0-9.]+$/.test(raw.host) ||
      /^\[/.test(parsed.host) || /^[0-9.]+$/.test(parsed.hostname);
  if (!literal) return;
  const address = canonicalIp(raw.host);
  if (address === null || (address.family === 'ipv6') !== raw.bracketed) {
    fail('A destination policy requires canonical literal URL host spelling.');
  }
  if (raw.port !== null && (!/^[1-9][0-9]{0,4}$/.test(raw.port) || Number(raw.port) > 65535)) {
    fail('A literal URL requires canonical decimal port spelling.');
  }
  if (destination.pins.length !== 1 || destination.pins[0] !== raw.host) {
    fail('A literal URL requires exactly its one canonical destination pin.');
  }
}

export function parseHttpAudioSourceConfig(value) {
  if (!isObject(value)) fail(OBJECT_TEXT);
  if (Object.keys(value).some((key) => !HTTP_KEYS.includes(key))) {
    fail('Unknown HTTP audio source field.');
  }
  if (typeof value.source_id !== 'string' || !/^[0-9a-f]{32}$/.test(value.source_id) ||
      /^0+$/.test(value.source_id)) {
    fail('HTTP audio source ID must be a nonzero compact lowercase 32-hex UUID.');
  }
  const result = {source_id: value.source_id, label: byteText(value.label, 'label', 1, 128)};
  if (!Object.hasOwn(HTTP_PROFILES, value.kind) || HTTP_PROFILES[value.kind] !== value.profile) {
    fail('Unsupported HTTP audio source kind or profile.');
  }
  result.kind = value.kind;
  result.profile = value.profile;
  if (!['verified_https', 'unauthenticated_http'].includes(value.transport_policy)) {
    fail('Unsupported HTTP audio transport policy.');
  }
  const destination = has(value, 'destination_policy') && value.destination_policy !== null ?
    parseHttpDestinationPolicy(value.destination_policy) : null;
  checkHttpUrl(value.url, value.transport_policy, destination);
  result.url = value.url;
  result.transport_policy = value.transport_policy;
  if (has(value, 'destination_policy')) result.destination_policy = destination;
  if (has(value, 'recording_representation')) {
    if (!['original_encoded', 'decoded_pcm'].includes(value.recording_representation)) {
      fail('Unsupported HTTP recording representation.');
    }
    result.recording_representation = value.recording_representation;
  }
  if (has(value, 'reconnect')) result.reconnect = parseHttpReconnectPolicy(value.reconnect);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The editable configuration

const CONFIG_KEYS = ['node_purpose', 'version', 'sources', 'http_audio_sources', 'thresholds',
  'audio_quality'];

function legKey(leg) {
  return `${leg.address}:${leg.port}`;
}

function checkTransportLegs(sources) {
  const full = new Set();
  const unicast = new Set();
  for (const source of sources) {
    if (!source.enabled) continue;
    const legs = [source, ...(source.leg_b ? [source.leg_b] : [])];
    for (const leg of legs) {
      const key = `${leg.media_interface}/${legKey(leg)}`;
      if (full.has(key)) {
        fail('Enabled transport legs must have unique interface/address/port combinations.');
      }
      full.add(key);
      if (isMulticastIpv4(leg.address)) continue;
      if (unicast.has(legKey(leg))) {
        fail('Unicast transport legs must use distinct address/port pairs, including across ' +
            'interfaces.');
      }
      unicast.add(legKey(leg));
    }
  }
}

export function parseEditableConfig(value, limits = DEFAULT_LIMITS) {
  if (!isObject(value)) fail(OBJECT_TEXT);
  if (Object.keys(value).some((key) => !CONFIG_KEYS.includes(key))) fail(OBJECT_TEXT);
  if (value.version !== 1) fail('Unsupported configuration version.');
  const result = {};
  if (has(value, 'node_purpose')) {
    if (value.node_purpose !== 'audio_input_v1') fail('Unsupported node purpose.');
    result.node_purpose = value.node_purpose;
  }
  result.version = 1;
  const sourceLimit = limits.maxSources ?? Number.MAX_SAFE_INTEGER;
  result.sources = list(value.sources, sourceLimit).map(parseSourceConfig);
  if (has(value, 'http_audio_sources')) {
    result.http_audio_sources =
        list(value.http_audio_sources, MAX_HTTP_SOURCES).map(parseHttpAudioSourceConfig);
  }
  const programmes = result.sources.flatMap((source) => source.programmes ?? []);
  if (programmes.length > MAX_TOTAL_PROGRAMMES ||
      programmes.reduce((sum, programme) => sum + programme.channels.length, 0) >
      MAX_TOTAL_ASSIGNMENTS) {
    fail('At most 128 programmes and 512 mapped channel assignments across all configured ' +
        'sources.');
  }
  const channels = result.sources.reduce((sum, source) => sum + source.channels, 0);
  if (limits.maxChannels !== null && limits.maxChannels !== undefined &&
      channels > limits.maxChannels) {
    fail(`This build allows at most ${limits.maxChannels} configured channels, including ` +
        'disabled sources.');
  }
  const ids = [...result.sources, ...(result.http_audio_sources ?? [])]
      .map((source) => source.source_id);
  if (new Set(ids).size !== ids.length) {
    fail('Source IDs must be unique across native and HTTP audio sources.');
  }
  checkTransportLegs(result.sources);
  result.thresholds = parseThresholds(value.thresholds ?? [], result.sources);
  if (has(value, 'audio_quality') && value.audio_quality !== null) {
    const settings = parseAudioQualityConfig(value.audio_quality);
    const known = new Set(result.sources.map((source) => source.source_id));
    if (settings.source_ids.some((id) => !known.has(id))) {
      fail('Audio analysis references an unknown source.');
    }
    result.audio_quality = settings;
  }
  const bytes = utf8Bytes(JSON.stringify(result));
  if (bytes > limits.maxBytes) fail(`Configuration exceeds ${limits.maxBytes} bytes.`);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The configuration view

const VIEW_KEYS = ['protocol', 'committed', 'committed_revision', 'limits', 'desired_revision',
  'model_revision', 'applied_revision', 'apply_status', 'pcm_transport', 'live_edit_scope',
  'editing_available', 'config', 'restart_required', 'last_apply_error', 'audit_sequence'];

function viewLimits(value) {
  object(value, ['max_sources', 'max_channels', 'max_bytes']);
  const optional = (item, field) => (item === null || item === undefined ? null :
    integerField(item, field, 1, Number.MAX_SAFE_INTEGER));
  return {maxSources: optional(value.max_sources, 'max_sources'),
    maxChannels: optional(value.max_channels, 'max_channels'),
    maxBytes: integerField(value.max_bytes, 'max_bytes', 1, MAX_CONFIG_BYTES)};
}

function pcmTransport(value) {
  object(value, ['ring_duration_ms', 'slot_count', 'block_duration_ms', 'freshness_ms',
    'change_requires_restart']);
  const ring = value.ring_duration_ms;
  const slots = value.slot_count;
  if (!Number.isSafeInteger(ring) || ring < 20 || ring > 1000 || ring % 10 !== 0 ||
      !Number.isSafeInteger(slots) || slots < 2 || slots > 100 || ring !== slots * 10 ||
      value.block_duration_ms !== 10 || value.freshness_ms !== 100 ||
      value.change_requires_restart !== true) {
    fail('Invalid PCM transport geometry.');
  }
  return {ring_duration_ms: ring, slot_count: slots, block_duration_ms: 10, freshness_ms: 100,
    change_requires_restart: true};
}

function nullableByteText(value, field, max) {
  return value === null || value === undefined ? null : byteText(value, field, 0, max);
}

// The answer of GET and PUT /api/v1/config and of the discovery subscriptions; with
// `expectCommit`, the answer must confirm a commit.
export function parseConfigView(value, expectCommit = false) {
  object(value, VIEW_KEYS);
  if (value.protocol !== 1) fail('Unsupported live configuration protocol.');
  const limits = viewLimits(value.limits);
  const desired = integerField(value.desired_revision, 'desired_revision', 0,
      Number.MAX_SAFE_INTEGER);
  const view = {protocol: 1, limits, desired_revision: desired};
  if (expectCommit) {
    if (value.committed !== true) fail('Configuration commit was not confirmed.');
    view.committed = true;
    view.committed_revision =
        integerField(value.committed_revision, 'committed_revision', 0, desired);
  }
  view.model_revision = integerField(value.model_revision, 'model_revision', 0, desired);
  view.applied_revision = value.applied_revision === null ? null :
    integerField(value.applied_revision, 'applied_revision', 0, desired);
  const sourceLimit = limits.maxSources === null ? 8192 : limits.maxSources * 2;
  const statuses = list(value.apply_status ?? [], sourceLimit).map((entry) => {
    object(entry, ['source_id', 'state', 'reason']);
    if (!validSourceId(entry.source_id) && !/^[0-9a-f]{32}$/.test(entry.source_id ?? '')) {
      fail('Invalid apply acknowledgement.');
    }
    if (!['pending', 'applied', 'error'].includes(entry.state)) {
      fail('Invalid apply acknowledgement.');
    }
    return {source_id: entry.source_id, state: entry.state,
      reason: nullableByteText(entry.reason, 'reason', 2048)};
  });
  if (new Set(statuses.map((entry) => entry.source_id)).size !== statuses.length) {
    fail('Duplicate acknowledgement source.');
  }
  view.apply_status = statuses;
  view.pcm_transport = has(value, 'pcm_transport') && value.pcm_transport !== null ?
    pcmTransport(value.pcm_transport) : null;
  const scope = value.live_edit_scope ?? null;
  if (scope !== null && scope !== 'source_membership') fail(OBJECT_TEXT);
  view.live_edit_scope = scope;
  view.editing_available = flag(value.editing_available);
  view.config = parseEditableConfig(value.config, limits);
  const restart = list(value.restart_required ?? [], 16);
  view.restart_required = restart.map((name) => byteText(name, 'restart section', 1, 64));
  view.last_apply_error = nullableByteText(value.last_apply_error, 'last_apply_error', 2048);
  return view;
}

export function configurationPending(view) {
  if (view.last_apply_error !== null) return false;
  if (view.model_revision < view.desired_revision) return true;
  if (view.apply_status.some((entry) => entry.state === 'pending')) return true;
  return view.applied_revision !== view.desired_revision &&
      !view.apply_status.some((entry) => entry.state === 'error');
}

// The retained SDP of one saved source.
export function parseProvenanceView(value, sourceId) {
  object(value, ['protocol', 'source_id', 'original_sdp', 'sha256', 'revision']);
  if (value.protocol !== 1 || value.source_id !== sourceId || !validSourceId(value.source_id)) {
    fail('Retained SDP identity does not match the request.');
  }
  const sdp = value.original_sdp ?? null;
  const digest = value.sha256 ?? null;
  if ((sdp === null) !== (digest === null) ||
      (digest !== null && (typeof digest !== 'string' || !/^[0-9a-f]{64}$/.test(digest)))) {
    fail('Invalid retained SDP digest.');
  }
  return {protocol: 1, source_id: value.source_id,
    original_sdp: sdp === null ? null : parseSdpText(sdp), sha256: digest,
    revision: integerField(value.revision, 'revision', 0, Number.MAX_SAFE_INTEGER)};
}
