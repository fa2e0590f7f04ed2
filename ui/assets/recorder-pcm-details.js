// Strict reader of the recorder PCM details of the state ("recorder_pcm_details") and their view:
// per source, the native meters and loudness analysis that this recorder and its paired
// recorder report at capture. A section counts as current only within its own age limits; a
// violation refuses the whole document.
import {AGE_MAX, recorderCounter, recorderObject,
  recorderViewRef} from './recorder-observations.js';

const MESSAGE = 'Invalid bounded recorder PCM details';
const DOCUMENT_LIMIT = 65536;
const SECTION_FRESH_MS = 500;
const STATUSES = ['captured', 'unavailable', 'unsupported', 'disabled', 'not_selected',
  'awaiting_valid_pcm', 'stale_or_invalidated'];
const NUMERIC = ['measured', 'below_floor', 'warming_up', 'unsupported',
  'unavailable_or_below_floor'];
const CONDITION_STATES = ['disabled', 'inactive', 'pending_raise', 'active', 'pending_clear'];
const LAYOUT_CHANNELS = Object.freeze({mono: 1, stereo_left_right: 2, lcr: 3, quad: 4,
  surround50: 5, surround51: 6, surround71: 8});
const STANDARDS = ['bs1770', 'ebu_r128_live', 'atsc_a85'];

function check(condition) {
  if (!condition) throw new Error(MESSAGE);
}

function exact(value, members) {
  return recorderObject(value, members, MESSAGE);
}

function counter(value) {
  return BigInt(recorderCounter(value, MESSAGE));
}

function flag(value) {
  check(typeof value === 'boolean');
  return value;
}

function ageMs(value) {
  check(Number.isSafeInteger(value) && value >= 0 && value <= AGE_MAX);
  return value;
}

function int(value, min, max) {
  check(Number.isSafeInteger(value) && value >= min && value <= max);
  return value;
}

function numeric(value, allowed = NUMERIC) {
  exact(value, ['availability', 'value']);
  check(allowed.includes(value.availability));
  if (value.availability === 'measured') {
    check(typeof value.value === 'number' && Number.isFinite(value.value) && value.value >= -200 &&
        value.value <= 200);
  } else {
    check(value.value === null);
  }
  return {availability: value.availability, value: value.value};
}

function coverage(value, channels, rows) {
  exact(value, ['channels_total', 'channels_included', 'truncated']);
  check(int(value.channels_total, 1, 64) === channels);
  check(int(value.channels_included, 0, 8) === rows);
  check(flag(value.truncated) === (value.channels_total > rows));
  return {...value};
}

function condition(value) {
  exact(value, ['enabled', 'observation_valid', 'state', 'raise_dbfs', 'clear_dbfs', 'raise_ns',
    'clear_ns']);
  const enabled = flag(value.enabled);
  flag(value.observation_valid);
  check(CONDITION_STATES.includes(value.state) && (value.state === 'disabled') === !enabled);
  for (const key of ['raise_dbfs', 'clear_dbfs']) {
    check(typeof value[key] === 'number' && Number.isFinite(value[key]) && value[key] >= -160 &&
        value[key] <= 0);
  }
  for (const key of ['raise_ns', 'clear_ns']) {
    const n = counter(value[key]);
    check(n >= 100000000n && n <= 86400000000000n);
  }
  return {...value};
}

function channelRows(list, members, parse) {
  check(Array.isArray(list) && list.length <= 8);
  return list.map((row, index) => {
    exact(row, members);
    check(row.channel === index + 1);
    return parse(row);
  });
}

function nativeMeter(value, rate, channels) {
  exact(value, ['age_ms', 'current', 'duration_ns', 'samples_per_channel', 'coverage',
    'channels']);
  const meterAge = ageMs(value.age_ms);
  const current = flag(value.current);
  if (current) check(meterAge <= SECTION_FRESH_MS);
  const duration = counter(value.duration_ns);
  check(duration >= 50000000n && duration <= 200000000n);
  const samples = counter(value.samples_per_channel);
  check(samples !== 0n && samples === BigInt(rate / 10));
  const rows = channelRows(value.channels, ['channel', 'interval_rms', 'interval_sample_peak',
    'silence', 'near_full_scale'], (row) => {
    const silence = condition(row.silence);
    const near = condition(row.near_full_scale);
    check(silence.clear_dbfs > silence.raise_dbfs && near.clear_dbfs <= near.raise_dbfs);
    if (!current) check(!silence.observation_valid && !near.observation_valid);
    return {channel: row.channel,
      interval_rms: numeric(row.interval_rms, ['measured', 'below_floor']),
      interval_sample_peak: numeric(row.interval_sample_peak, ['measured', 'below_floor']),
      silence, near_full_scale: near};
  });
  return {age_ms: meterAge, current, duration_ns: value.duration_ns,
    samples_per_channel: value.samples_per_channel,
    coverage: coverage(value.coverage, channels, rows.length), channels: rows};
}

// Loudness availability follows its analysis window (in frames at the sample rate).
function loudnessValue(value, layout, continuous, windowFrames) {
  const parsed = numeric(value);
  if (layout === null) check(parsed.availability === 'unsupported');
  else if (continuous < windowFrames) check(parsed.availability === 'warming_up');
  else check(parsed.availability === 'measured' || parsed.availability === 'unavailable_or_below_floor');
  return parsed;
}

function analysis(value, rate, channels) {
  exact(value, ['age_ms', 'current', 'continuous_frames', 'standard', 'layout', 'interval_frames',
    'momentary', 'short_term', 'integrated', 'loudness_range', 'missing_samples',
    'clipped_samples', 'coverage', 'channels']);
  const analysisAge = ageMs(value.age_ms);
  const current = flag(value.current);
  if (current) check(analysisAge <= SECTION_FRESH_MS);
  const interval = counter(value.interval_frames);
  check(interval === BigInt(rate / 10));
  const continuous = counter(value.continuous_frames);
  check(continuous !== 0n && continuous >= interval);
  check(STANDARDS.includes(value.standard));
  const layout = value.layout;
  if (layout !== null) check(LAYOUT_CHANNELS[layout] === channels);
  const frames = (seconds) => BigInt(Math.round(rate * seconds));
  const rows = channelRows(value.channels, ['channel', 'interval_rms', 'interval_true_peak',
    'integration_sample_peak', 'integration_true_peak'], (row) => {
    const allowed = ['measured', 'unavailable_or_below_floor'];
    return {channel: row.channel, interval_rms: numeric(row.interval_rms, allowed),
      interval_true_peak: numeric(row.interval_true_peak, allowed),
      integration_sample_peak: numeric(row.integration_sample_peak, allowed),
      integration_true_peak: numeric(row.integration_true_peak, allowed)};
  });
  const missing = numeric(value.missing_samples);
  const clipped = numeric(value.clipped_samples);
  check(missing.availability === 'unsupported' && clipped.availability === 'unsupported');
  return {
    age_ms: analysisAge, current, continuous_frames: value.continuous_frames,
    standard: value.standard, layout, interval_frames: value.interval_frames,
    momentary: loudnessValue(value.momentary, layout, continuous, frames(0.4)),
    short_term: loudnessValue(value.short_term, layout, continuous, frames(3)),
    integrated: loudnessValue(value.integrated, layout, continuous, frames(0.4)),
    loudness_range: loudnessValue(value.loudness_range, layout, continuous, frames(30)),
    missing_samples: missing, clipped_samples: clipped,
    coverage: coverage(value.coverage, channels, rows.length), channels: rows,
  };
}

function detail(value, peer) {
  if (value === null) return null;
  exact(value, ['status', 'current_report', 'historical', 'network_transit_age_unknown',
    'known_age_lower_bound_ms', 'sample_rate', 'channels', 'format', 'analysis', 'native_meter',
    'windows_sample_aligned']);
  check(STATUSES.includes(value.status));
  const currentReport = flag(value.current_report);
  const historical = flag(value.historical);
  check(!(currentReport && historical));
  check(flag(value.network_transit_age_unknown) === peer);
  const lower = ageMs(value.known_age_lower_bound_ms);
  check([44100, 48000, 96000].includes(value.sample_rate));
  const channels = int(value.channels, 1, 64);
  check(value.format === 'L16' || value.format === 'L24');
  check(value.windows_sample_aligned === false);
  const meter = value.native_meter === null ? null :
    nativeMeter(value.native_meter, value.sample_rate, channels);
  const loud = value.analysis === null ? null : analysis(value.analysis, value.sample_rate, channels);
  if (value.status !== 'captured') check(meter === null && loud === null);
  else check(meter !== null || loud !== null);
  for (const section of [meter, loud]) {
    if (section === null) continue;
    check(section.age_ms >= lower);
    if (section.current) check(currentReport && !historical && value.status === 'captured');
  }
  return {status: value.status, current_report: currentReport, historical,
    network_transit_age_unknown: peer, known_age_lower_bound_ms: lower,
    sample_rate: value.sample_rate, channels, format: value.format, analysis: loud,
    native_meter: meter, windows_sample_aligned: false};
}

// The document (absent or null: none).
export function parseRecorderPcmDetails(value) {
  if (value === undefined || value === null) return null;
  let size = 0;
  try {
    size = new TextEncoder().encode(JSON.stringify(value)).length;
  } catch {
    check(false);
  }
  check(size <= DOCUMENT_LIMIT);
  exact(value, ['schema_version', 'rows', 'truncated']);
  check(value.schema_version === 1);
  check(Array.isArray(value.rows) && value.rows.length <= 8);
  flag(value.truncated);
  const seen = new Set();
  const rows = value.rows.map((row) => {
    exact(row, ['source_view_ref', 'this_recorder', 'paired_recorder']);
    recorderViewRef(row.source_view_ref, MESSAGE);
    check(!seen.has(row.source_view_ref));
    seen.add(row.source_view_ref);
    return {source_view_ref: row.source_view_ref, this_recorder: detail(row.this_recorder, false),
      paired_recorder: detail(row.paired_recorder, true)};
  });
  return {schema_version: 1, rows, truncated: value.truncated};
}

export function recorderPcmDetailRow(document, viewRef) {
  if (document === null || document === undefined || viewRef === null || viewRef === undefined) {
    return null;
  }
  return document.rows.find((row) => row.source_view_ref === viewRef) ?? null;
}

// ---------------------------------------------------------------------------------------------
// View

function h(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

function valueText(numericValue, unit) {
  if (numericValue.availability !== 'measured') return numericValue.availability.replaceAll('_', ' ');
  return `${numericValue.value.toFixed(2)} ${unit}`;
}

export class RecorderPcmDetailView {
  constructor(options = {}) {
    this.standalone = options.standalone === true;
    this.element = h('div', 'recorder-pcm-detail');
    this.key = null;
  }

  // detail: a PCM detail or null; elapsed: local ms since the snapshot was sampled.
  update(detailValue, online, elapsed) {
    const lines = this.#lines(detailValue, online, Math.max(0, elapsed));
    const key = lines.join('\n');
    if (key === this.key) return;
    this.key = key;
    this.element.replaceChildren(...lines.map((line) => h('p', 'detail-line', line)));
  }

  #lines(d, online, elapsed) {
    const title = this.standalone ? 'Recorder PCM details' : 'PCM details';
    if (d === null) return [`${title}: not reported`];
    if (d.status !== 'captured') {
      return [`${title}: ${this.standalone && d.status === 'awaiting_valid_pcm' ?
        'No matching PCM capture' : d.status.replaceAll('_', ' ')}`];
    }
    const lines = [`${title}: ${d.format} · ${d.sample_rate} Hz · ${d.channels} channels` +
        (d.historical ? ' · historical report' : '')];
    const unit = (a) => (a.standard === 'atsc_a85' ? 'LKFS' : 'LUFS');
    const fresh = (section) => online && section.current &&
        section.age_ms + elapsed <= SECTION_FRESH_MS;
    if (d.native_meter !== null) {
      const m = d.native_meter;
      const prefix = fresh(m) ? 'Native meter' : 'Native meter (last known)';
      lines.push(`${prefix} · age ${Math.floor(m.age_ms + elapsed)} ms`);
      for (const c of m.channels) {
        lines.push(`CH ${c.channel}: RMS ${valueText(c.interval_rms, 'dBFS')} · sample peak ` +
            `${valueText(c.interval_sample_peak, 'dBFS')} · silence ` +
            `${c.silence.state.replaceAll('_', ' ')} · near full scale ` +
            `${c.near_full_scale.state.replaceAll('_', ' ')}`);
      }
    }
    if (d.analysis !== null) {
      const a = d.analysis;
      const u = unit(a);
      lines.push(`${fresh(a) ? 'Analysis' : 'Analysis (last known)'} · ` +
          `${a.standard.replaceAll('_', ' ')} · ${a.layout === null ? 'no layout' :
            a.layout.replaceAll('_', ' ')} · M ${valueText(a.momentary, u)} · S ` +
          `${valueText(a.short_term, u)} · I ${valueText(a.integrated, u)} · LRA ` +
          `${valueText(a.loudness_range, 'LU')}`);
      for (const c of a.channels) {
        lines.push(`CH ${c.channel}: RMS ${valueText(c.interval_rms, 'dBFS')} · true peak ` +
            `${valueText(c.interval_true_peak, 'dBTP')}`);
      }
    }
    return lines;
  }
}
