// Strict readers of what the server observed on the wire for a source: the analysis-only
// configuration, the decoder mode, the RTP packet facts with the AES3 channel-status evidence of
// AM824 sources, and the consistency of the declared packetisation. Any violation refuses the
// whole record; these are observations, never a conformance verdict.
import {parseBurstHeaders} from './st337.js';

const U32_MAX = 4294967295;
const TOKEN = /^[A-Za-z0-9!#$%&'*+\-.^_`{|}~]+$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const encoder = new TextEncoder();

function fail(message) {
  throw new Error(message);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function byteText(value, name, min, max) {
  if (typeof value !== 'string' || CONTROL.test(value)) fail(`Invalid ${name}.`);
  const length = encoder.encode(value).length;
  if (length < min || length > max) fail(`Invalid ${name}.`);
  return value;
}

function optionalByteText(value, name, max) {
  return value === undefined || value === null ? null : byteText(value, name, 0, max);
}

export const DECODER_MODES = Object.freeze(['decode_active', 'analysis_only']);

export function parseDecoderMode(value) {
  if (!DECODER_MODES.includes(value)) fail('Invalid decoder mode.');
  return value;
}

const FINDING_STATES = ['unsupported', 'violation', 'unknown', 'info'];

export function parseAnalysisConfig(value) {
  if (!isObject(value)) fail('Invalid analysis configuration.');
  const encoding = value.encoding;
  if (typeof encoding !== 'string' || !TOKEN.test(encoding) ||
      encoder.encode(encoding).length > 64) {
    fail('Analysis encoding must be a bounded token.');
  }
  const clockRate = value.clock_rate ?? null;
  if (clockRate !== null && (!Number.isSafeInteger(clockRate) || clockRate < 1 ||
      clockRate > U32_MAX)) {
    fail('Invalid analysis clock rate.');
  }
  const packetTime = value.packet_time_ms ?? null;
  if (packetTime !== null && (typeof packetTime !== 'number' || !Number.isFinite(packetTime) ||
      packetTime <= 0)) {
    fail('Invalid analysis packet time.');
  }
  const metadataSource = value.metadata_source ?? 'operator';
  if (metadataSource !== 'operator' && metadataSource !== 'sdp') {
    fail('Invalid analysis metadata source.');
  }
  const findingsValue = value.findings ?? [];
  if (!Array.isArray(findingsValue)) fail('Invalid analysis findings.');
  if (findingsValue.length > 32) fail('Too many analysis findings.');
  const codes = new Set();
  const findings = findingsValue.map((finding) => {
    if (!isObject(finding)) fail('Invalid analysis findings.');
    if (typeof finding.code !== 'string' || !/^[a-z0-9_]{1,64}$/.test(finding.code)) {
      fail('Invalid finding code.');
    }
    if (codes.has(finding.code)) fail('Duplicate analysis finding code.');
    codes.add(finding.code);
    if (!FINDING_STATES.includes(finding.status)) fail('Invalid analysis finding state.');
    return {code: finding.code, status: finding.status,
      message: byteText(finding.message, 'finding message', 0, 512)};
  });
  return {
    encoding,
    clock_rate: clockRate,
    packet_time_ms: packetTime,
    reason: byteText(value.reason, 'analysis reason', 1, 512),
    metadata_source: metadataSource,
    reference_clock: optionalByteText(value.reference_clock, 'reference clock', 256),
    media_clock: optionalByteText(value.media_clock, 'media clock', 256),
    channel_order: optionalByteText(value.channel_order, 'channel order', 256),
    findings,
  };
}

// ---------------------------------------------------------------------------------------------
// Packet analysis

function packetNumber(value, max = Number.MAX_SAFE_INTEGER, nullable = false) {
  if ((value === null || value === undefined) && nullable) return null;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > max) {
    fail('Invalid packet analysis number.');
  }
  return value;
}

function packetInteger(value, max, nullable = true) {
  if ((value === null || value === undefined) && nullable) return null;
  if (!Number.isSafeInteger(value) || value < 0 || value > max) {
    fail('Invalid packet analysis number.');
  }
  return value;
}

const TIMESTAMP_STEPS = [4, 6, 12, 24, 48, 64];
const AES3_STATES = ['unknown', 'pcm', 'non_pcm', 'unsupported'];

function parseCrcc(value, channel, basis) {
  if (value === undefined || value === null) return null;
  if (basis === null) fail('Missing AES3 CRCC edition.');
  if (!isObject(value)) fail('Unqualified AES3 CRCC evidence.');
  const computed = value.computed ?? null;
  if (computed !== null && (!Number.isInteger(computed) || computed < 0 || computed > 255)) {
    fail('Unqualified AES3 CRCC evidence.');
  }
  const state = value.state;
  const status = channel.last_complete_channel_status;
  let ok = false;
  if (status === null) {
    ok = computed === null && (state === 'incomplete' ||
        (state === 'invalid' && !channel.synchronized && channel.last_raw_subframe !== null));
  } else if (channel.synchronized) {
    const first = parseInt(status.slice(0, 2), 16);
    const stored = parseInt(status.slice(46, 48), 16);
    const professional = (first & 1) === 1;
    if (state === 'not_professional') ok = !professional && computed === null;
    else if (state === 'unavailable_zero') ok = professional && stored === 0 && computed !== null;
    else if (state === 'match') ok = professional && stored !== 0 && computed === stored;
    else if (state === 'mismatch') {
      ok = professional && stored !== 0 && computed !== null && computed !== stored;
    }
  }
  if (!ok) fail('Unqualified AES3 CRCC evidence.');
  return {state, computed};
}

function parseAes3(value) {
  if (!isObject(value) || value.scope !== 'declared_status_pcm_subset' ||
      typeof value.raw_recording_supported !== 'boolean' || value.status_crc_checked !== false) {
    fail('Invalid AES3 observation scope.');
  }
  let basis = null;
  if (value.status_crcc_basis !== undefined && value.status_crcc_basis !== null) {
    if (value.status_crcc_basis !== 'ebu_tech_3250_2004') fail('Invalid AES3 CRCC edition.');
    basis = value.status_crcc_basis;
  }
  const pending = packetInteger(value.pending_frames, 18, false);
  const list = value.channels;
  if (!Array.isArray(list) || list.length < 2 || list.length > 64 || list.length % 2 !== 0) {
    fail('Invalid AES3 channel count.');
  }
  const channels = list.map((entry, index) => {
    if (!isObject(entry) || entry.channel !== index + 1) fail('Invalid AES3 channel count.');
    if (typeof entry.synchronized !== 'boolean') fail('Invalid AES3 channel state.');
    if (!AES3_STATES.includes(entry.state)) fail('Invalid AES3 channel state.');
    const professional = entry.professional ?? null;
    if (professional !== null && typeof professional !== 'boolean') {
      fail('Invalid AES3 status mode.');
    }
    if ((professional !== null) !== entry.synchronized ||
        (!entry.synchronized && entry.state !== 'unknown')) {
      fail('Unqualified AES3 channel state.');
    }
    const subframe = packetInteger(entry.last_raw_subframe, U32_MAX);
    const status = entry.last_complete_channel_status ?? null;
    if (status !== null && (typeof status !== 'string' || !/^[0-9a-f]{48}$/.test(status))) {
      fail('Invalid AES3 channel status.');
    }
    if (subframe === null && (entry.synchronized || status !== null)) {
      fail('Missing AES3 subframe evidence.');
    }
    const channel = {channel: entry.channel, synchronized: entry.synchronized, state: entry.state,
      professional, last_raw_subframe: subframe, last_complete_channel_status: status};
    channel.status_crcc = parseCrcc(entry.status_crcc, channel, basis);
    return channel;
  });
  const bursts = value.burst_headers === undefined || value.burst_headers === null ? null :
    parseBurstHeaders(value.burst_headers, channels.length);
  return {scope: value.scope, raw_recording_supported: value.raw_recording_supported,
    status_crc_checked: false, status_crcc_basis: basis, pending_frames: pending, channels,
    burst_headers: bursts};
}

export function parsePacketAnalysis(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value)) fail('Invalid packet analysis.');
  const mode = parseDecoderMode(value.mode);
  const reason = value.reason ?? null;
  if (reason !== null && reason !== 'unsupported_profile') fail('Invalid packet analysis reason.');
  if (typeof value.timestamp_check_available !== 'boolean') fail('Invalid timestamp check.');
  const step = value.expected_timestamp_step ?? null;
  if (step !== null && !TIMESTAMP_STEPS.includes(step)) fail('Invalid timestamp check.');
  if ((value.timestamp_check_available && step === null) ||
      (mode === 'analysis_only' && (value.timestamp_check_available || step !== null))) {
    fail('Inconsistent timestamp check.');
  }
  const record = {mode, reason, timestamp_check_available: value.timestamp_check_available,
    expected_timestamp_step: step};
  if ('ssrc_auto' in value) {
    if (typeof value.ssrc_auto !== 'boolean') fail('Invalid SSRC learning mode.');
    record.ssrc_auto = value.ssrc_auto;
    record.declared_ssrc = packetInteger(value.declared_ssrc, U32_MAX);
    record.learned_ssrc = packetInteger(value.learned_ssrc, U32_MAX);
    if ((record.ssrc_auto && record.declared_ssrc !== null) ||
        (!record.ssrc_auto && record.learned_ssrc !== null)) {
      fail('Inconsistent declared and learned SSRC.');
    }
  }
  record.datagrams = packetNumber(value.datagrams);
  record.well_formed_packets = packetNumber(value.well_formed_packets);
  record.last_observed_ns = packetNumber(value.last_observed_ns, Number.MAX_VALUE, true);
  record.observed_payload_type = packetInteger(value.observed_payload_type, 127);
  record.observed_ssrc = packetInteger(value.observed_ssrc, U32_MAX);
  record.observed_payload_bytes = packetInteger(value.observed_payload_bytes, U32_MAX);
  record.observed_timestamp_delta = packetInteger(value.observed_timestamp_delta, U32_MAX);
  record.observed_sequence_delta = packetInteger(value.observed_sequence_delta, 65535);
  record.aes3 = value.aes3 === undefined || value.aes3 === null ? null : parseAes3(value.aes3);
  return record;
}

// ---------------------------------------------------------------------------------------------
// Declared packet checks

const CONSISTENCY = ['consistent', 'mismatch', 'unknown', 'unsupported'];

function parseConsistency(value) {
  if (!isObject(value) || !CONSISTENCY.includes(value.status)) {
    fail('Invalid declaration consistency state.');
  }
  const evidence = (v) => {
    if (v === undefined || v === null) return null;
    if (!Number.isSafeInteger(v) || v < 0) fail('Invalid declaration consistency evidence.');
    return v;
  };
  const expected = evidence(value.expected);
  const observed = evidence(value.observed);
  let sequenceDelta = null;
  if (value.sequence_delta !== undefined && value.sequence_delta !== null) {
    if (!Number.isSafeInteger(value.sequence_delta) || value.sequence_delta < 1 ||
        value.sequence_delta > 32767) {
      fail('Invalid declaration consistency evidence.');
    }
    sequenceDelta = value.sequence_delta;
  }
  if ((value.status === 'consistent' || value.status === 'mismatch') &&
      (expected === null || observed === null ||
       (expected === observed) !== (value.status === 'consistent'))) {
    fail('Invalid declaration consistency evidence.');
  }
  return {status: value.status, reason: byteText(value.reason, 'declaration reason', 1, 512),
    expected, observed, sequence_delta: sequenceDelta};
}

export function parseDeclaredPacketChecks(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value)) fail('Invalid declaration consistency state.');
  return {basis: byteText(value.basis, 'declaration basis', 1, 512),
    payload_length: parseConsistency(value.payload_length),
    timestamp_step: parseConsistency(value.timestamp_step)};
}
