// Burst header observations of the AES3 audio lanes: the transmitted header declarations the
// engine retained per lane, read strictly, and the names of their declared data types. These are
// declarations seen on the wire, never a validation of the payload behind them.
const U64_MAX = '18446744073709551615';

function fail(message) {
  throw new Error(message);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function counter(value) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      (value.length === 20 && value > U64_MAX)) {
    fail('Invalid exact burst counter.');
  }
  return value;
}

function lessOrEqual(a, b) {
  return a.length !== b.length ? a.length < b.length : a <= b;
}

function small(value, max) {
  if (!Number.isSafeInteger(value) || value < 0 || value > max) fail('Invalid burst header field.');
  return value;
}

export const BURST_STATES = Object.freeze(['no_header', 'observed', 'ambiguous', 'damaged', 'reset',
  'malformed']);

const FLAG_FOUR_ZERO = 1;
const FLAG_PARTIAL = 4;
const FLAG_RESERVED = 8;
const FLAG_STREAM = 16;

function parseLane(lane, observedFrames) {
  if (!Array.isArray(lane) || lane.length !== 14) fail('Invalid burst lane.');
  const state = BURST_STATES[small(lane[0], 5)];
  const headers = counter(lane[1]);
  const rejected = counter(lane[2]);
  const interrupted = counter(lane[3]);
  const changes = counter(lane[4]);
  const ambiguities = counter(lane[5]);
  const startFrame = counter(lane[6]);
  const width = small(lane[7], 24);
  if (width !== 0 && width !== 16 && width !== 20 && width !== 24) fail('Invalid burst header field.');
  const pc = small(lane[8], 16777215);
  const pd = small(lane[9], 16777215);
  const extended = small(lane[10], 65535);
  const pf = small(lane[11], 16777215);
  const flags = small(lane[12], 31);
  const suppressed = counter(lane[13]);
  if (!lessOrEqual(changes, headers) || !lessOrEqual(ambiguities, headers)) {
    fail('Inconsistent burst counts.');
  }
  const record = {state, headers, rejected, interrupted, changes, ambiguities,
    start_frame: startFrame, width, pc, pd, extended_type: extended, pf, flags, suppressed};
  if (width === 0) {
    if (state === 'observed' || state === 'ambiguous' || pc !== 0 || pd !== 0 || extended !== 0 ||
        pf !== 0 || startFrame !== '0' || (flags & ~FLAG_PARTIAL) !== 0) {
      fail('Missing burst evidence.');
    }
    return record;
  }
  const limit = 2 ** width;
  if ((state !== 'observed' && state !== 'ambiguous') || headers === '0' ||
      observedFrames === '0' || !lessOrEqual(startFrame, observedFrames) || pc >= limit ||
      pd >= limit || pf >= limit) {
    fail('Unqualified burst evidence.');
  }
  const shift = width - 16;
  const word = Math.floor(pc / 2 ** shift);
  const type = word & 0x1f;
  const mode = (word >> 5) & 0x3;
  const stream = (word >> 13) & 0x7;
  const lowMask = 2 ** shift - 1;
  const reservedBits = (pc % (lowMask + 1)) !== 0 || (pf % (lowMask + 1)) !== 0;
  if (mode !== shift / 4 ||
      (type === 31 ? pd < 2 * width : (extended !== 0 || pf !== 0)) ||
      ((flags & FLAG_RESERVED) !== 0) !== reservedBits ||
      ((flags & FLAG_STREAM) !== 0) !== ((type === 2) !== (stream === 7)) ||
      (state === 'ambiguous' && ambiguities === '0')) {
    fail('Invalid declared burst fields.');
  }
  return {...record, data_type: type, data_mode: mode, error_flag: (word >> 7) & 1,
    data_stream: stream, four_zero_prefix: (flags & FLAG_FOUR_ZERO) !== 0};
}

// The burst header observation of an AES3 observation with the given channel count.
export function parseBurstHeaders(value, channelCount) {
  if (!isObject(value) || value.schema !== 1 || value.basis !== 'smpte_st337_2015_st338_2016' ||
      value.scope !== 'transmitted_header_declaration_not_payload_validation' ||
      !Array.isArray(value.lanes) || !Number.isInteger(channelCount) ||
      value.lanes.length !== (channelCount / 2) * 3) {
    fail('Invalid burst observation scope.');
  }
  const epoch = counter(value.epoch);
  const observedFrames = counter(value.observed_frames);
  const lanes = value.lanes.map((lane, index) => {
    const pair = Math.floor(index / 3) + 1;
    const position = index % 3;
    return {...parseLane(lane, observedFrames), pair,
      channel: position === 0 ? null : 2 * pair - 2 + position};
  });
  return {epoch, observed_frames: observedFrames, lanes};
}

const TYPE_NAMES = new Map([
  [0, 'Null data'], [1, 'AC-3'], [2, 'Time stamp data'], [3, 'Pause data'],
  [4, 'MPEG-1 Layer I'], [5, 'MPEG-1 Layer II/III or MPEG-2 without extension'],
  [6, 'MPEG-2 with extension'], [7, 'MPEG-2 AAC (ADTS)'], [10, 'MPEG-4 AAC (ADTS or LATM/LOAS)'],
  [11, 'MPEG-4 HE-AAC (ADTS or LATM/LOAS)'], [16, 'Enhanced AC-3 (professional)'], [17, 'DTS'],
  [24, 'AC-4'], [25, 'Reserved'], [26, 'Utility data (V sync)'], [27, 'SMPTE KLV'],
  [28, 'Dolby E'], [29, 'Captioning data'], [30, 'User defined data'],
]);

export function declaredBurstType(type, extended = 0) {
  if (type === 31) {
    return extended === 0x4e1f || extended === 0xf872 ? 'Forbidden extended code' :
      'Reserved extended code';
  }
  return TYPE_NAMES.get(type) ?? 'Reserved for IEC compatibility';
}
