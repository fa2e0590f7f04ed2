// The packet analysis records the inspector shows: burst lane flags and the CRCC combinations of
// an AES3 channel, case by case.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {parseBurstHeaders} from '../../ui/assets/st337.js';
import {parsePacketAnalysis} from '../../ui/assets/analysis.js';

const EMPTY = [0, '0', '0', '0', '0', '0', '0', 0, 0, 0, 0, 0, 0, '0'];

function lane(fields) {
  const value = [...EMPTY];
  for (const [index, v] of Object.entries(fields)) value[index] = v;
  return value;
}

function bursts(first) {
  return {schema: 1, basis: 'smpte_st337_2015_st338_2016',
    scope: 'transmitted_header_declaration_not_payload_validation', epoch: '1',
    observed_frames: '100', lanes: [first, EMPTY, EMPTY]};
}

// A 20-bit AC-3 header (type 1, data mode 1): Pc carries the information word above 4 low bits.
const ac3 = (extra) => lane({0: 1, 1: '2', 6: '10', 7: 20, 8: (1 | (1 << 5)) << 4, 9: 6144,
  ...extra});

test('burst lanes: flags and their evidence', () => {
  const cases = [
    ['a lane without a header may carry the pending flag', lane({12: 4}), null],
    ['a lane without a header may not carry the four-zero flag', lane({12: 1}),
      'Missing burst evidence.'],
    ['a lane without a header may not be observed', lane({0: 1}), 'Missing burst evidence.'],
    ['an AC-3 header', ac3({}), null],
    ['an AC-3 header with its four-zero, validity and pending flags', ac3({12: 1 | 2 | 4}), null],
    ['nonzero low bits of Pc need the reserved flag', ac3({8: ((1 | (1 << 5)) << 4) | 1}),
      'Invalid declared burst fields.'],
    ['nonzero low bits of Pc with the reserved flag', ac3({8: ((1 | (1 << 5)) << 4) | 1, 12: 8}),
      null],
    ['the reserved flag without reserved bits', ac3({12: 8}), 'Invalid declared burst fields.'],
    ['a data mode that does not match the width', ac3({8: 1 << 4}),
      'Invalid declared burst fields.'],
    ['an extended type on a non-extended header', ac3({10: 7}), 'Invalid declared burst fields.'],
    ['an ambiguous lane without ambiguities', ac3({0: 2}), 'Invalid declared burst fields.'],
    ['a start frame beyond the observed frames', ac3({6: '101'}), 'Unqualified burst evidence.'],
    ['more type changes than headers', ac3({4: '3'}), 'Inconsistent burst counts.'],
    ['Pc beyond the 20-bit range', ac3({8: 1 << 20}), 'Unqualified burst evidence.'],
  ];
  for (const [name, value, message] of cases) {
    if (message === null) parseBurstHeaders(bursts(value), 2);
    else assert.throws(() => parseBurstHeaders(bursts(value), 2), {message}, name);
  }
});

function aes3Channel(status, crcc, synchronized = true) {
  return {channel: 1, synchronized, state: synchronized ? 'pcm' : 'unknown',
    professional: synchronized ? (status === null ? true :
      (parseInt(status.slice(0, 2), 16) & 1) === 1) : null, last_raw_subframe: 7,
    last_complete_channel_status: status, status_crcc: crcc};
}

function analysis(channel) {
  const second = {...aes3Channel(null, {state: 'incomplete', computed: null}), channel: 2};
  return {mode: 'decode_active', timestamp_check_available: true, expected_timestamp_step: 48,
    datagrams: 1, well_formed_packets: 1, aes3: {scope: 'declared_status_pcm_subset',
      raw_recording_supported: false, status_crc_checked: false,
      status_crcc_basis: 'ebu_tech_3250_2004', pending_frames: 0, channels: [channel, second]}};
}

test('channel status CRCC: the accepted combinations only', () => {
  const professional = (stored) => `01${'00'.repeat(22)}${stored}`;
  const consumer = `00${'00'.repeat(23)}`;
  const cases = [
    ['no complete block', aes3Channel(null, {state: 'incomplete', computed: null}), true],
    ['no complete block with a computed value', aes3Channel(null, {state: 'incomplete',
      computed: 3}), false],
    ['damaged status on an unsynchronized channel', aes3Channel(null, {state: 'invalid',
      computed: null}, false), true],
    ['damaged status on a synchronized channel', aes3Channel(null, {state: 'invalid',
      computed: null}), false],
    ['consumer status', aes3Channel(consumer, {state: 'not_professional', computed: null}), true],
    ['consumer status with a computed value', aes3Channel(consumer, {state: 'not_professional',
      computed: 1}), false],
    ['a stored zero, computed', aes3Channel(professional('00'), {state: 'unavailable_zero',
      computed: 0x5a}), true],
    ['a stored zero read as a match', aes3Channel(professional('00'), {state: 'match',
      computed: 0}), false],
    ['a match', aes3Channel(professional('5a'), {state: 'match', computed: 0x5a}), true],
    ['a match with another value', aes3Channel(professional('5a'), {state: 'match',
      computed: 0x5b}), false],
    ['a mismatch', aes3Channel(professional('5a'), {state: 'mismatch', computed: 0x5b}), true],
    ['a mismatch of equal values', aes3Channel(professional('5a'), {state: 'mismatch',
      computed: 0x5a}), false],
    ['a mismatch without a computed value', aes3Channel(professional('5a'), {state: 'mismatch',
      computed: null}), false],
  ];
  for (const [name, channel, accepted] of cases) {
    if (accepted) parsePacketAnalysis(analysis(channel));
    else {
      assert.throws(() => parsePacketAnalysis(analysis(channel)),
          {message: 'Unqualified AES3 CRCC evidence.'}, name);
    }
  }
});
