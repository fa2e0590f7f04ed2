// The source inspector's packet analysis: what the server observed on the wire for one source,
// its declared packetisation and clock references, for AM824 the AES3 channel status and the
// burst headers of the audio lanes. Observations, never a conformance verdict: a zero counter is
// not a pass, and without current telemetry every value reads as last known.
import {declaredBurstType} from './st337.js';
import {reconcileObservationChildren} from './ptp.js';

const SCOPE_TEXT = 'Full AES67 / ST 2110-30:2025 conformance: unsupported. PTP conformance and ' +
    'clock alignment: unsupported by packet analysis. SDP clock text is a declaration. Zero ' +
    'counters are not a pass.';
const ANALYSIS_ONLY_TEXT = 'PCM meters, channel audio alarms, browser listening and WAV ' +
    'recording are unsupported for this source.';
const CRCC_BASIS_TEXT = 'Professional channel-status CRCC: EBU Tech 3250-E (2004), completed ' +
    'blocks only, diagnostic only. A mismatch does not revoke qualified PCM. Zero cannot ' +
    'establish CRCC presence.';
const PACKETS_CONSISTENT = 'Consistent means agreement with the supplied fixed packetization ' +
    'only. It does not verify the declaration or enable PCM decoding.';
const COUNTERS = ['malformed_rtp', 'payload_type_mismatch', 'ssrc_mismatch', 'payload_type_changes',
  'ssrc_changes', 'payload_length_mismatch', 'timestamp_mismatch'];
const numberFormat = new Intl.NumberFormat('en-US');

function h(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) node.append(child);
  return node;
}

function line(textValue, className = 'detail-line') {
  return h('p', className, textValue);
}

function count(value) {
  if (value === null || value === undefined) return 'Unknown';
  if (typeof value === 'string') return value.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return Number.isSafeInteger(value) ? numberFormat.format(value) :
    `${numberFormat.format(value)} (approx.)`;
}

function hex2(value) {
  return `0x${value.toString(16).padStart(2, '0')}`;
}

function words(value) {
  return String(value).replaceAll('_', ' ');
}

// ---------------------------------------------------------------------------------------------
// Clock section

function fieldText(field) {
  if (field === null) return 'unknown';
  const value = (v) => (v === null ? 'unknown' : String(v));
  return `${words(field.status)} · declared ${value(field.expected)} / local ` +
      `${value(field.observed)} · ${field.reason}`;
}

// The "Declared clock reference" section of one source's clock checks.
export function clockSection(checks, current) {
  const section = h('section', 'detail-group clock-section');
  section.append(h('h4', 'group-title', 'Declared clock reference'));
  if (checks === null || checks === undefined) {
    section.append(line('Unknown · no clock declaration diagnostics'));
    return section;
  }
  const status = current ? words(checks.status) : `unknown current state · last-known ` +
      words(checks.status);
  section.append(line(`${status} · local reference compatibility only (merged-source RTP, not ` +
      `per-leg delivery) · nominal RTP clock ${checks.nominal_rtp_rate_hz ?? 'unknown'} Hz`));
  for (const leg of checks.legs) {
    const evidence = current ? words(leg.evidence) : `last-known ${words(leg.evidence)}`;
    section.append(line(`Leg ${leg.leg} · ${leg.interface} · ${evidence} · reference scope ` +
        `${leg.reference_scope}, media scope ${leg.media_scope}`));
    for (const check of leg.reference_checks) {
      const checkStatus = current ? words(check.status) : `last known ${words(check.status)}`;
      section.append(line(`${check.declaration}: ${checkStatus} · ${check.reason}`));
      section.append(line(`Grandmaster: ${fieldText(check.grandmaster)}`, 'detail-line sub'));
      section.append(line(`Domain: ${fieldText(check.domain)}`, 'detail-line sub'));
      const t = check.local_traceability;
      if (t !== null) {
        const fact = (v) => (v === null ? 'unknown' : String(v));
        section.append(line(`Local traceability (${t.basis}): PTP timescale ` +
            `${fact(t.ptp_timescale)} · time traceable ${fact(t.time_traceable)} · clock ` +
            `accuracy ${fact(t.clock_accuracy)}`, 'detail-line sub'));
      }
    }
    for (const r of leg.media_relationships) {
      let textValue = `${r.declaration ?? 'No mediaclk (implicit sender)'}: ${words(r.status)} · ` +
          `${words(r.relationship)} · offset ${r.offset_ticks ?? 'unspecified'} RTP ticks`;
      if (r.rate_numerator !== null && r.rate_denominator !== null) {
        textValue += ` · rate ratio ${r.rate_numerator}/${r.rate_denominator}, effective ` +
            `declared rate ${r.effective_rate_numerator ?? 'unknown'}/${r.rate_denominator} Hz`;
      }
      section.append(line(`${textValue} · ${r.reason}`));
    }
    section.append(line(leg.reason));
  }
  section.append(line(`${checks.scope}. Sender lock: unknown. RTP/PTP alignment: unsupported. ` +
      `${checks.rtp_ptp_alignment.reason}. A difference from this single observer does not prove ` +
      'a sender fault or absence of another PTP domain.', 'footnote'));
  return section;
}

// ---------------------------------------------------------------------------------------------
// Packet analysis view

function modeLine(source, current) {
  if (source.decoder_mode === 'analysis_only') return 'Analysis only · audio decode unsupported';
  if (source.format !== 'AM824') return 'Decode active · bounded audio profile';
  const aes3 = source.packet_analysis?.aes3 ?? null;
  if (!current) return 'AM824 · current PCM availability unknown (stale telemetry)';
  if (aes3 !== null && aes3.pending_frames > 0) return 'AM824 · qualifying current header';
  const states = aes3?.channels.map((c) => c.state) ?? [];
  if (states.includes('non_pcm')) return 'AM824 · PCM unavailable (non-PCM AES3 status)';
  if (states.includes('unsupported')) return 'AM824 · PCM unavailable (unsupported AES3 status)';
  if (aes3 === null || states.includes('unknown')) {
    return 'AM824 · PCM unavailable (unknown AES3 status)';
  }
  return 'AM824 · declared PCM status (bounded decode subset)';
}

function reasonLine(source) {
  if (source.analysis?.reason) return source.analysis.reason;
  if (source.format === 'AM824') {
    return 'AM824 AES3 · 48 kHz · 4/6/48 samples per packet · qualified audio becomes L24; ' +
        'payload and content limits apply';
  }
  const rate = source.rate === null ? 'native rate unknown' : `${source.rate / 1000} kHz`;
  const frames = source.rate === 96000 ? '8/12/24/48/96' : '6/12/24/48/64';
  return `L16/L24 · ${rate} · ${frames} sample frames per packet · up to 64 channels, payload ` +
      'limits apply';
}

function crccText(channel) {
  const c = channel.status_crcc;
  if (c === undefined || c === null) return 'CRCC unavailable (legacy telemetry)';
  if (c.state === 'incomplete') return 'CRCC unavailable (no complete block)';
  if (c.state === 'invalid') return 'CRCC unavailable (damaged status or block synchronization)';
  if (c.state === 'not_professional') return 'last-complete CRCC not qualified (consumer status)';
  if (c.state === 'unavailable_zero') {
    return `last-complete CRCC unavailable (zero may be omitted or a genuine zero; computed ` +
        `${hex2(c.computed)})`;
  }
  const stored = parseInt(channel.last_complete_channel_status.slice(46, 48), 16);
  return `last-complete CRCC ${c.state} (received ${hex2(stored)}, computed ${hex2(c.computed)})`;
}

function aes3Lines(source, current) {
  const aes3 = source.packet_analysis?.aes3 ?? null;
  if (aes3 === null) return [];
  const nodes = [line(`AES3 declared-status PCM subset · raw archiving ` +
      `${aes3.raw_recording_supported ? 'supported' : 'unsupported'} · ` +
      (aes3.status_crcc_basis !== null ? CRCC_BASIS_TEXT :
        'Status CRC validation unsupported by this telemetry.'))];
  nodes.push(line(`Header qualification: ${aes3.pending_frames} retained frames`));
  for (const c of aes3.channels) {
    const stateWord = c.state === 'non_pcm' ? 'non-PCM' : c.state;
    nodes.push(line(`CH ${c.channel}: ${current ? '' : 'last-known '}${stateWord} · ` +
        `${c.synchronized ? 'block synchronized' : 'block not synchronized'} · ` +
        `${c.professional === null ? 'status mode unknown' :
          (c.professional ? 'professional' : 'consumer')} · last complete status: ` +
        `${c.last_complete_channel_status ?? 'unknown'} · ${crccText(c)}`, 'detail-line mono'));
  }
  const bursts = aes3.burst_headers;
  if (bursts !== null) {
    nodes.push(line('Burst headers are the transmitted SMPTE ST 337 declarations found in the ' +
        'audio lanes; payloads are not validated.', 'group-note'));
    nodes.push(line(`${current ? '' : 'Last-known '}header observation epoch ${bursts.epoch}; ` +
        `${count(bursts.observed_frames)} received frames. Each AES3 pair has a frame lane and ` +
        'two subframe lanes.'));
    for (const lane of bursts.lanes) {
      const where = lane.channel === null ? 'frame' : `subframe CH ${lane.channel}`;
      let header = 'no retained complete header';
      if (lane.width !== 0) {
        header = `observed declaration ${declaredBurstType(lane.data_type, lane.extended_type)} ` +
            `(raw type ${lane.data_type}${lane.data_type === 31 ?
              `, extended 0x${lane.extended_type.toString(16).padStart(4, '0')}` : ''}) · ` +
            `${lane.width}-bit · stream ${lane.data_stream} · error flag ${lane.error_flag} · ` +
            `declared ${lane.pd} payload bits (not verified complete) · header #${lane.headers} ` +
            `at epoch frame ${lane.start_frame} · ${lane.four_zero_prefix ?
              'four-zero prefix observed' : 'Pa/Pb-only evidence; PCM coincidence possible'}` +
            ((lane.flags & 2) ? ' · validity flag seen' : '') +
            ((lane.flags & 8) ? ' · reserved header bits nonzero' : '') +
            ((lane.flags & 16) ? ' · stream-number rule conflict' : '');
      }
      if (lane.flags & 4) header += ' · partial candidate pending';
      nodes.push(line(`Pair ${lane.pair} ${where}: ${lane.state} · ${header} · ${lane.rejected} ` +
          `malformed candidates, ${lane.interrupted} interruptions, ${lane.changes} type/stream ` +
          `changes, ${lane.ambiguities} ambiguous headers, ${lane.suppressed} competing-span ` +
          'suppressed start positions', 'detail-line mono'));
    }
  }
  if (aes3.status_crcc_basis !== null) {
    const counters = source.counters ?? new Map();
    const n = (key) => count(counters.get(key) ?? null);
    nodes.push(line(`Completed channel blocks in this engine run: ${n('aes3_crcc_matches')} ` +
        `CRCC matches, ${n('aes3_crcc_mismatches')} mismatches, ` +
        `${n('aes3_crcc_unavailable_zero')} unavailable zero, ` +
        `${n('aes3_crcc_not_professional')} not professional. Counts are not PCM frame losses; ` +
        'last-complete results are not checks of the current partial block.'));
  }
  return nodes;
}

function metadataLines(source) {
  const a = source.analysis;
  if (a === null) return [];
  const nodes = [line(a.metadata_source === 'sdp' ? 'SDP declarations (not independently verified)' :
    'Operator-provided metadata (unverified)', 'group-note')];
  nodes.push(line(`Encoding ${a.encoding} · RTP clock ${a.clock_rate ?? 'Unknown'} · declared ` +
      `packet time ${a.packet_time_ms === null ? 'Unknown' : `${a.packet_time_ms} ms`} · declared ` +
      `channels ${source.channels}`));
  if (a.findings.length === 0) {
    nodes.push(line('Unknown · no declaration findings provided.'));
  }
  for (const f of a.findings) {
    const badge = h('span', 'badge', words(f.status));
    badge.dataset.tone = f.status === 'violation' ? 'warning' : 'neutral';
    nodes.push(h('p', 'detail-line', badge, ` ${f.code} · ${f.message}`));
  }
  nodes.push(line(`Reference clock ${a.reference_clock ?? 'Unknown'} · media clock ` +
      `${a.media_clock ?? 'Unknown'} · channel order ${a.channel_order ?? 'Unknown'}`));
  return nodes;
}

function observationRows(source) {
  const p = source.packet_analysis;
  const analysisOnly = source.decoder_mode === 'analysis_only';
  const rows = [];
  const expectedPt = source.expected_payload_type;
  const learning = p?.ssrc_auto === true;
  rows.push(['Datagrams observed', count(p?.datagrams)]);
  rows.push(['Well-formed RTP observed', count(p?.well_formed_packets)]);
  rows.push(['Payload type · observed / expected', `${p?.observed_payload_type ?? 'Unknown'} / ` +
      `${expectedPt ?? 'Unknown'}`]);
  rows.push(['SSRC · observed / expected', `${p?.observed_ssrc ?? 'Unknown'} / ` +
      (learning ? 'automatic learning' : `${p?.declared_ssrc ?? source.expected_ssrc ?? 'Unknown'}`)]);
  if (p !== null && p !== undefined && 'ssrc_auto' in p) {
    rows.push(['SSRC learning / pinned value', learning ?
      `First valid RTP, then pin / ${p.learned_ssrc ?? 'Unknown'}` : 'Explicit SSRC']);
  }
  rows.push(['Last observed payload bytes', count(p?.observed_payload_bytes)]);
  let timestamp = 'Unknown';
  if (analysisOnly) timestamp = 'Unsupported for this profile';
  else if (p?.timestamp_check_available && p.observed_timestamp_delta !== null &&
      p.observed_sequence_delta !== null) {
    timestamp = `Observed Δ ${p.observed_timestamp_delta} ticks / ${p.observed_sequence_delta} ` +
        `sequence steps; expected ${p.expected_timestamp_step} ticks per packet`;
  }
  rows.push(['PCM decoder timestamp check', timestamp]);
  rows.push(['PCM decoder payload length check', analysisOnly ? 'Unsupported for this profile' :
    count(source.counters?.get('payload_length_mismatch') ?? null)]);
  const counters = source.counters ?? new Map();
  for (const name of COUNTERS) {
    const unsupported = analysisOnly && (name === 'payload_length_mismatch' ||
        name === 'timestamp_mismatch');
    rows.push([name, unsupported ? 'Unsupported for this profile' :
      count(counters.has(name) ? counters.get(name) : null)]);
  }
  const list = h('dl', 'counters');
  for (const [term, value] of rows) list.append(h('dt', '', term), h('dd', 'mono', value));
  return list;
}

function declaredLines(source, current) {
  const d = source.declared_packet_checks;
  if (d === null) return [];
  const one = (name, c) => {
    if (!current) return `${name}: Unknown current state · last-known ${c.status}`;
    let textValue = `${name}: ${c.status}`;
    if (c.expected !== null) textValue += ` · expected ${c.expected}`;
    if (c.observed !== null) textValue += ` · observed ${c.observed}`;
    if (c.sequence_delta !== null) textValue += ` / ${c.sequence_delta} sequence steps`;
    return `${textValue} · ${c.reason}`;
  };
  return [line(d.basis, 'group-note'), line(one('Declared payload bytes', d.payload_length)),
    line(one('Declared RTP timestamp step', d.timestamp_step)),
    line(PACKETS_CONSISTENT, 'footnote')];
}

export class PacketAnalysisView {
  constructor() {
    this.element = h('details', 'detail-group collapsible packet-analysis');
    this.element.append(h('summary', 'group-title',
        'Packet observations and declaration findings'));
    this.body = h('div', 'detail-lines');
    this.element.append(this.body);
    this.key = null;
    this.openedFor = null;
  }

  // source: the parsed source record; current: whether its telemetry is current.
  update(source, current) {
    const key = JSON.stringify([source.source_id, source.format, source.rate, source.analysis,
      source.packet_analysis, source.expected_payload_type, source.expected_ssrc,
      [...(source.counters ?? new Map())], source.declared_packet_checks,
      source.declared_clock_checks, current]);
    if (key === this.key) return;
    this.key = key;
    if (source.decoder_mode === 'analysis_only' && this.openedFor !== source.source_id) {
      this.openedFor = source.source_id;
      this.element.open = true;
    }
    const nodes = [
      line(modeLine(source, current)),
      line(reasonLine(source)),
      line(current ? 'Current telemetry · packet observations are not conformance results.' :
        'Unknown current packet state · telemetry unavailable or stale. Values below are last ' +
          'known.'),
      ...aes3Lines(source, current),
      ...metadataLines(source),
      observationRows(source),
      ...declaredLines(source, current),
      clockSection(source.declared_clock_checks, current),
      line(SCOPE_TEXT, 'footnote'),
    ];
    if (source.decoder_mode === 'analysis_only') nodes.push(line(ANALYSIS_ONLY_TEXT, 'footnote'));
    reconcileObservationChildren(this.body, nodes);
  }
}
