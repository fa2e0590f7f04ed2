// The strict reader of the server's state snapshot and of the shared records (events,
// notifications, destinations, sessions, HTTP source control), with the freshness rules every
// view uses to decide what is current. A record that does not match its shape is refused as a
// whole and never shown in part; ages are the server's ages plus the local time since sampling.
import {bindBodyChecks} from './api.js';
import {parseAnalysisConfig, parseDecoderMode, parseDeclaredPacketChecks,
  parsePacketAnalysis} from './analysis.js';
import {parseClockChecks} from './clock-reference.js';
import {parseCopyObservation} from './ab-copy.js';
import {parseProgrammes} from './config-model.js';
import {parseProgrammeIdentity, sameProgramme} from './programme.js';
import {parseNodeRoles} from './node-roles-model.js';
import {parseSoftwareStatus} from './software-status.js';
import {parsePtp} from './ptp.js';
import {parsePacketObserver} from './ptp-packets.js';
import {parseRecorderDisplay, recorderViewRef} from './recorder-observations.js';
import {parseRecorderPcmDetails} from './recorder-pcm-details.js';

export {parseCopyObservation, copyObservationText} from './ab-copy.js';
export {parseProgrammeIdentity, sameProgramme, programmeLabel,
  programmeRoleLabels} from './programme.js';

export const METER_FRESH_MS = 500;
export const AUDIO_FRESH_MS = 2000;
export const TELEMETRY_FRESH_MS = 3000;
export const METER_FLOOR_DB = -72;
const U32_MAX = 4294967295;
const U64_MAX = '18446744073709551615';

// ---------------------------------------------------------------------------------------------
// Shared field checks

function fail(message) {
  throw new Error(message);
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function object(value) {
  if (!isObject(value)) fail('Invalid API object');
  return value;
}

export function text(value, max = 2048) {
  if (typeof value !== 'string' || value.length > max) fail('Invalid API text');
  return value;
}

export function nullableText(value, max = 2048) {
  return value === null || value === undefined ? null : text(value, max);
}

export function bool(value) {
  if (typeof value !== 'boolean') fail('Invalid API boolean');
  return value;
}

export function number(value, min = 0, max = Number.MAX_SAFE_INTEGER) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < min || value > max) {
    fail('Invalid API number');
  }
  return value;
}

export function nullableNumber(value, min = 0, max = Number.MAX_SAFE_INTEGER) {
  return value === null || value === undefined ? null : number(value, min, max);
}

export function integer(value, min = 0, max = Number.MAX_SAFE_INTEGER) {
  if (!Number.isSafeInteger(value) || value < min || value > max) fail('Invalid API integer');
  return value;
}

export function nullableInteger(value, min = 0, max = Number.MAX_SAFE_INTEGER) {
  return value === null || value === undefined ? null : integer(value, min, max);
}

export function list(value, max) {
  if (!Array.isArray(value) || value.length > max) fail('Invalid API list');
  return value;
}

export function state(value, allowed) {
  if (!allowed.includes(value)) fail('Invalid API state');
  return value;
}

export function unique(items, key) {
  const seen = new Set();
  for (const item of items) {
    if (seen.has(item[key])) fail('Duplicate API identity');
    seen.add(item[key]);
  }
  return items;
}

export function counter(value) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      (value.length === 20 && value > U64_MAX)) {
    fail('Invalid audio analysis identity');
  }
  return value;
}

function nullableCounter(value) {
  return value === null || value === undefined ? null : counter(value);
}

// ---------------------------------------------------------------------------------------------
// Audio quality view

const QUALITY_STATUSES = ['disabled', 'not_selected', 'capacity_excluded_or_not_selected',
  'awaiting_valid_pcm', 'missed_or_invalidated_analysis', 'pcm_unavailable', 'current',
  'stale_or_invalidated', 'awaiting_local_historical_capture',
  'historical_local_capture_not_current_authority'];
const STANDARDS = ['bs1770', 'ebu_r128_live', 'atsc_a85'];
const MEASURED_LAYOUTS = ['mono', 'stereo_left_right', 'lcr', 'quad', 'surround50', 'surround51',
  'surround71', 'undeclared_multichannel_peak_only'];
const REPEAT_STATUSES = ['disabled', 'suspected_exact_repeated_content',
  'excluded_silence_dc_or_tone_like', 'limited_candidate_coverage',
  'no_qualified_repeat_observed'];
const LOUDNESS_STATES = ['warming_up', 'measured', 'unknown_channel_layout',
  'below_measurement_floor_or_silence'];
const TARGET_STATES = ['unknown', 'in_progress_above_reference_band',
  'in_progress_below_reference_band', 'in_progress_within_reference_band'];
const PEAK_STATES = ['unknown', 'above_reference_ceiling', 'within_reference_ceiling'];
const REFERENCE_PROFILES = {
  ebu_r128_live: {target: -23, tolerance: 1, ceiling: -1},
  atsc_a85: {target: -24, tolerance: 2, ceiling: -2},
};

function levels(value, count) {
  const values = list(value, 64);
  if (count !== undefined && values.length !== count) fail('Mismatched analysis channels');
  return values.map((level) => {
    if (level === null) return null;
    if (typeof level !== 'number' || !Number.isFinite(level) || level < -1000 || level > 24) {
      fail('Mismatched analysis channels');
    }
    return level;
  });
}

export function parseMeasurement(value) {
  object(value);
  const standard = value.standard ?? 'bs1770';
  if (!STANDARDS.includes(standard)) fail('Invalid API state');
  const unit = standard === 'atsc_a85' ? 'LKFS' : 'LUFS';
  if (value.loudness_unit !== undefined && value.loudness_unit !== unit) {
    fail('Loudness unit does not match reference profile.');
  }
  let reference = null;
  if (standard === 'bs1770') {
    if (value.reference !== undefined && value.reference !== null) {
      fail('Invalid loudness reference profile.');
    }
  } else {
    if (value.reference === undefined || value.reference === null) {
      fail('Missing reference profile.');
    }
    const r = object(value.reference);
    const profile = REFERENCE_PROFILES[standard];
    reference = {
      target_loudness: number(r.target_loudness, -70, 0),
      tolerance_lu: number(r.tolerance_lu, 0, 10),
      true_peak_ceiling_dbtp: number(r.true_peak_ceiling_dbtp, -20, 6),
      integrated_deviation_lu: nullableNumber(r.integrated_deviation_lu, -1000, 1000),
      target_state: state(r.target_state, TARGET_STATES),
      true_peak_state: state(r.true_peak_state, PEAK_STATES),
      scope: text(r.scope, 256),
    };
    if (reference.target_loudness !== profile.target ||
        reference.tolerance_lu !== profile.tolerance ||
        reference.true_peak_ceiling_dbtp !== profile.ceiling) {
      fail('Invalid loudness reference profile.');
    }
  }
  const truePeak = list(value.true_peak_dbtp, 64);
  if (truePeak.length < 1) fail('Invalid analysis channels');
  const count = truePeak.length;
  const rms = list(value.rms_dbfs, 64);
  return {
    standard,
    unit,
    reference,
    sample_rate: value.sample_rate === undefined ? 48000 :
      state(value.sample_rate, [44100, 48000, 96000]),
    layout: state(value.layout, MEASURED_LAYOUTS),
    continuous_frames: counter(value.continuous_frames),
    momentary_lufs: nullableNumber(value.momentary_lufs, -1000, 30),
    short_term_lufs: nullableNumber(value.short_term_lufs, -1000, 30),
    integrated_lufs: nullableNumber(value.integrated_lufs, -1000, 30),
    loudness_range_lu: nullableNumber(value.loudness_range_lu, 0, 100),
    true_peak_dbtp: levels(truePeak, count),
    sample_peak_dbfs: levels(value.sample_peak_dbfs, count),
    block_true_peak_dbtp: levels(value.block_true_peak_dbtp, count),
    rms_dbfs: rms.length === 0 ? [] : levels(rms, count),
    correlation: nullableNumber(value.correlation, -1, 1),
    imbalance_db: nullableNumber(value.imbalance_db, -200, 200),
    loudness_state: state(value.loudness_state, LOUDNESS_STATES),
    integration_scope: text(value.integration_scope, 160),
  };
}

function parseRepeated(value) {
  object(value);
  const period = value.period_ms ?? null;
  if (period !== null) number(period, 2000, 120000);
  return {status: state(value.status, REPEAT_STATUSES), period_ms: period};
}

const LAYOUT_SIZE = {mono: 1, stereo_left_right: 2, lcr: 3, quad: 4, surround50: 5,
  surround51: 6, surround71: 8};

export function parseQualityView(value) {
  object(value);
  const status = state(value.status, QUALITY_STATUSES);
  const historical = status === 'awaiting_local_historical_capture' ||
      status === 'historical_local_capture_not_current_authority';
  let observation = null;
  if (value.observation !== undefined && value.observation !== null) {
    const o = object(value.observation);
    const programmes = list(o.programmes, 8).map((entry) => {
      object(entry);
      const {analysis_epoch: epoch, measurement, repeated, ...named} = entry;
      const identity = parseProgrammeIdentity({...named,
        source_channels: named.source_channels ?? 64});
      const parsed = parseMeasurement(measurement);
      if (parsed.layout !== identity.layout ||
          parsed.true_peak_dbtp.length !== identity.channels.length) {
        fail('Programme observation does not match map.');
      }
      if (named.source_channels === undefined) delete identity.source_channels;
      return {...identity, analysis_epoch: counter(epoch), measurement: parsed,
        repeated: parseRepeated(repeated)};
    });
    observation = {
      engine_run: text(o.engine_run, 128),
      pcm_epoch: counter(o.pcm_epoch),
      analysis_epoch: counter(o.analysis_epoch),
      settings_revision: counter(o.settings_revision),
      programmes,
      measurement: parseMeasurement(o.measurement),
      repeated: parseRepeated(o.repeated),
    };
  }
  const history = list(value.history ?? [], 120).map((point) => {
    object(point);
    return {observed_ns: counter(point.observed_ns), measurement: parseMeasurement(point.measurement)};
  });
  if (historical && (observation !== null || history.length > 0)) {
    fail('Historical capture is not current analysis');
  }
  if (status === 'current' && observation === null) fail('Missing current analysis');
  const programme = parseProgrammeIdentity(value.programme);
  if (programme !== null) {
    const measurements = [...history.map((point) => point.measurement)];
    if (observation !== null) measurements.push(observation.measurement);
    if (measurements.some((m) => m.true_peak_dbtp.length !== programme.channels.length)) {
      fail('Programme history channel count changed.');
    }
  }
  const historyLast = value.history_is_last_known ?? false;
  return {
    status,
    observation,
    history,
    programme,
    reason: nullableText(value.reason, 512),
    source_id: nullableText(value.source_id, 64),
    history_engine_run: nullableText(value.history_engine_run, 128),
    history_epoch: nullableCounter(value.history_epoch),
    history_settings_revision: nullableCounter(value.history_settings_revision),
    age_ms: nullableNumber(value.age_ms),
    history_is_last_known: bool(historyLast),
  };
}

// ---------------------------------------------------------------------------------------------
// Source record

const SOURCE_STATES = ['configured', 'receiving', 'analyzing', 'degraded', 'lost', 'disabled',
  'unknown'];
const ALARM_STATES = ['inactive', 'pending_raise', 'active', 'pending_clear', 'disabled'];
const LEG_STATES = ['receiving', 'lost', 'unknown'];

function parseRedundancy(value) {
  if (value === undefined || value === null) return null;
  object(value);
  const legs = list(value.legs, 2);
  if (legs.length !== 2) fail('Redundancy requires two transport legs');
  const parsedLegs = legs.map((leg) => {
    object(leg);
    return {
      leg: state(leg.leg, ['A', 'B']),
      state: state(leg.state, LEG_STATES),
      last_packet_age_ms: nullableNumber(leg.last_packet_age_ms),
      packets: nullableNumber(leg.packets),
      accepted: nullableNumber(leg.accepted),
      duplicates: nullableNumber(leg.duplicates),
      invalid: nullableNumber(leg.invalid),
      late: nullableNumber(leg.late),
    };
  });
  if (parsedLegs[0].leg === parsedLegs[1].leg) fail('Redundancy requires two transport legs');
  parsedLegs.sort((a, b) => a.leg.localeCompare(b.leg));
  return {
    copy_observation: parseCopyObservation(value.copy_observation),
    enabled: bool(value.enabled),
    state: state(value.state, ['healthy', 'degraded', 'lost', 'unknown']),
    legs: parsedLegs,
    mismatches: nullableNumber(value.mismatches),
    sequence_rejects: nullableNumber(value.sequence_rejects),
  };
}

function parseCounters(value) {
  if (value === null || value === undefined) return null;
  object(value);
  const entries = Object.entries(value);
  if (entries.length > 128) fail('Too many counters');
  const counters = new Map();
  for (const [name, count] of entries) {
    if (name.length > 128) fail('Invalid API text');
    counters.set(name, nullableNumber(count));
  }
  return counters;
}

export function parseSource(value) {
  object(value);
  const analysis = value.analysis === undefined || value.analysis === null ? null :
    parseAnalysisConfig(value.analysis);
  const mode = value.decoder_mode === undefined ?
    (analysis !== null ? 'analysis_only' : 'decode_active') : parseDecoderMode(value.decoder_mode);
  const analysisOnly = mode === 'analysis_only';
  if (analysisOnly !== (analysis !== null)) {
    fail('Source mode does not match analysis configuration');
  }
  const packetAnalysis = parsePacketAnalysis(value.packet_analysis);
  if (packetAnalysis !== null && packetAnalysis.mode !== mode) {
    fail('Packet analysis mode mismatch');
  }
  let format;
  let rate;
  let decoded = null;
  let channels;
  if (analysisOnly) {
    format = text(value.format, 64);
    if (format !== analysis.encoding) fail('Analysis encoding does not match the source format');
    rate = nullableInteger(value.rate, 1, U32_MAX);
    if (value.decoded_pcm_format !== undefined && value.decoded_pcm_format !== null) {
      fail('Normalized PCM format contradicts the input encoding.');
    }
    channels = value.channels;
    if (!Number.isInteger(channels) || channels < 1 || channels > 256) {
      fail('Unsupported source channel profile');
    }
  } else {
    format = state(value.format, ['L16', 'L24', 'AM824']);
    rate = value.rate ?? 48000;
    if (![44100, 48000, 96000].includes(rate) || (format === 'AM824' && rate !== 48000)) {
      fail('Unsupported source native sample rate.');
    }
    decoded = value.decoded_pcm_format ?? (format === 'AM824' ? null : format);
    if (decoded !== (format === 'AM824' ? 'L24' : format)) {
      fail('Normalized PCM format contradicts the input encoding.');
    }
    channels = value.channels;
    if (!Number.isInteger(channels) || channels < 1 || channels > 64) {
      fail('Unsupported source channel profile');
    }
    if (format === 'AM824' && (channels < 2 || channels % 2 !== 0)) {
      fail('AM824 requires complete AES3 pairs.');
    }
  }
  const aes3 = packetAnalysis?.aes3 ?? null;
  if (aes3 !== null && (analysisOnly || format !== 'AM824' || aes3.channels.length !== channels)) {
    fail('AES3 metadata does not match the source.');
  }
  const programmes = parseProgrammes(value.programmes, channels, !analysisOnly);
  const quality = value.audio_quality === undefined || value.audio_quality === null ? null :
    parseQualityView(value.audio_quality);
  if (quality?.status === 'current') {
    const o = quality.observation;
    if (o.measurement.sample_rate !== rate ||
        o.programmes.some((p) => p.measurement.sample_rate !== rate)) {
      fail('Current analysis sample rate does not match source.');
    }
    const matches = o.programmes.length === programmes.length && programmes.every((p) => {
      const seen = o.programmes.find((q) => q.programme_id === p.programme_id);
      return seen !== undefined && seen.label === p.label && seen.layout === p.layout &&
          seen.channels.length === p.channels.length &&
          seen.channels.every((channel, index) => channel === p.channels[index]);
    });
    if (!matches) fail('Current programme observation does not match configured source map.');
  }
  const sourceState = state(value.state, SOURCE_STATES);
  if ((analysisOnly && sourceState === 'receiving') ||
      (!analysisOnly && sourceState === 'analyzing')) {
    fail('Source state does not match decoder mode');
  }
  const meters = unique(list(value.meters ?? [], 128).map((meter) => {
    object(meter);
    const channel = integer(meter.channel, 1, 128);
    if (channel > channels) fail('Meter channel out of range');
    return {
      channel,
      peak_dbfs: nullableNumber(meter.peak_dbfs, -1000, 24),
      rms_dbfs: nullableNumber(meter.rms_dbfs, -1000, 24),
      valid: bool(meter.valid),
    };
  }), 'channel');
  const alarms = unique(list(value.alarms ?? [], 512).map((alarm) => {
    object(alarm);
    return {
      programme: parseProgrammeIdentity(alarm.programme),
      id: text(alarm.id, 512),
      kind: text(alarm.kind, 256),
      channel: nullableInteger(alarm.channel, 1, 128),
      state: state(alarm.state, ALARM_STATES),
      acknowledged: bool(alarm.acknowledged),
      muted_until_utc: nullableText(alarm.muted_until_utc, 64),
    };
  }), 'id');
  const lastPcm = nullableNumber(value.last_pcm_age_ms);
  const expectedPayloadType = nullableInteger(value.expected_payload_type, 0, 127);
  const expectedSsrc = nullableInteger(value.expected_ssrc, 0, U32_MAX);
  return {
    source_id: text(value.source_id, 256),
    label: text(value.label, 256),
    analysis,
    decoder_mode: mode,
    packet_analysis: packetAnalysis,
    declared_packet_checks: parseDeclaredPacketChecks(value.declared_packet_checks),
    declared_clock_checks: parseClockChecks(value.declared_clock_checks),
    format,
    rate,
    decoded_pcm_format: decoded,
    channels,
    expected_payload_type: expectedPayloadType,
    expected_ssrc: expectedSsrc,
    programmes,
    audio_quality: quality,
    recorder_view_ref: value.recorder_view_ref === undefined || value.recorder_view_ref === null ?
      null : recorderViewRef(value.recorder_view_ref),
    enabled: bool(value.enabled),
    state: sourceState,
    telemetry_protocol: value.telemetry_protocol === 1 || value.telemetry_protocol === 2 ?
      value.telemetry_protocol : null,
    engine_run: nullableText(value.engine_run, 256),
    telemetry_age_ms: nullableNumber(value.telemetry_age_ms),
    last_packet_age_ms: nullableNumber(value.last_packet_age_ms),
    last_pcm_age_ms: lastPcm,
    meter_age_ms: value.meter_age_ms === undefined ? lastPcm : nullableNumber(value.meter_age_ms),
    redundancy: parseRedundancy(value.redundancy),
    counters: parseCounters(value.counters),
    meters,
    alarms,
  };
}

// ---------------------------------------------------------------------------------------------
// Snapshot

function parseStorage(value) {
  if (value === undefined || value === null) return null;
  object(value);
  if (typeof value.observed_monotonic_ns !== 'string' || value.observed_monotonic_ns.length > 20 ||
      value.root_cause_confirmed !== false) {
    fail('Invalid storage observation');
  }
  counter(value.observed_monotonic_ns);
  // The server reports "unavailable" before its first observation; it is never valid.
  const observationState = state(value.observation_state,
      ['unknown', 'unavailable', 'disabled', 'fault', 'healthy', 'recovering']);
  const valid = ['fault', 'healthy', 'recovering'].includes(observationState);
  if (value.observation_valid !== valid) fail('Invalid storage observation validity');
  return {observed_monotonic_ns: value.observed_monotonic_ns, root_cause_confirmed: false,
    observation_state: observationState, observation_valid: valid, active: bool(value.active),
    condition: text(value.condition, 64)};
}

function parseClock(value) {
  object(value);
  let lastStep = null;
  if (value.last_utc_step !== undefined && value.last_utc_step !== null) {
    const step = object(value.last_utc_step);
    const signed = (v) => typeof v === 'string' && /^-?[0-9]{1,39}$/.test(v);
    if (!['forward', 'backward'].includes(step.direction) || !signed(step.step_ns) ||
        !signed(step.realtime_ns)) {
      fail('Invalid clock step');
    }
    lastStep = {direction: step.direction, step_ns: step.step_ns, realtime_ns: step.realtime_ns};
  }
  // The PTP and packet observer views have readers of their own (ptp.js, ptp-packets.js).
  return {
    status: text(value.status, 64),
    utc_step_count: nullableInteger(value.utc_step_count),
    last_utc_step: lastStep,
    ptp: parsePtp(value.ptp),
    packet_observer: parsePacketObserver(value.packet_observer),
  };
}

function parseResources(value) {
  if (value === undefined || value === null) return null;
  object(value);
  if (!bool(value.available)) return {available: false};
  return {
    available: true,
    cpu_cores: nullableNumber(value.cpu_cores),
    rss_bytes: nullableNumber(value.rss_bytes),
    cpu_complete: bool(value.cpu_complete),
    rss_complete: bool(value.rss_complete),
    partial: bool(value.partial),
    sampled_processes: integer(value.sampled_processes, 0, 33),
    cpu_sampled_processes: integer(value.cpu_sampled_processes, 0, 33),
    omitted_child_entries: integer(value.omitted_child_entries),
  };
}

const JOB_STATUSES = ['pending', 'queued', 'attempted', 'accepted', 'failed', 'ambiguous',
  'cancelled', 'expired', 'rejected'];

export function parseNotifications(value) {
  if (value === undefined || value === null) return null;
  object(value);
  const available = value.available === undefined ? true : bool(value.available);
  const pending = value.status_refresh_pending === undefined ? false :
    bool(value.status_refresh_pending);
  const jobs = !available || pending ? [] : unique(list(value.jobs ?? [], 100).map((job) => {
    object(job);
    return {
      job_id: text(job.job_id, 160),
      destination_id: text(job.destination_id, 64),
      transport: text(job.transport, 32),
      status: state(job.status, JOB_STATUSES),
      attempts: integer(job.attempts),
      last_attempt_ms: nullableNumber(job.last_attempt_ms),
      response_code: nullableNumber(job.response_code),
      error: nullableText(job.error),
      created_ms: number(job.created_ms),
    };
  }), 'job_id');
  return {available, status_refresh_pending: pending, jobs,
    queue_count: nullableInteger(value.queue_count),
    queue_bytes: nullableInteger(value.queue_bytes)};
}

function optionalRevision(value) {
  return value === undefined || value === null ? null : integer(value);
}

export function parseSnapshot(value) {
  object(value);
  if (value.protocol !== 1) fail('Unsupported monitor protocol');
  const version = value.build?.version;
  const configuration = value.configuration === undefined || value.configuration === null ? null :
    (() => {
      const c = object(value.configuration);
      return {desired_revision: optionalRevision(c.desired_revision),
        model_revision: optionalRevision(c.model_revision),
        applied_revision: optionalRevision(c.applied_revision)};
    })();
  let softwareStatus = null;
  try {
    softwareStatus = parseSoftwareStatus(value.software_status);
  } catch {
    softwareStatus = null;
  }
  const sources = unique(list(value.sources, 4096).map(parseSource), 'source_id');
  return {
    protocol: 1,
    // The bridge and recorder views are read by their own workspaces' modules.
    bridge: value.bridge ?? null,
    recorder_observations: parseRecorderDisplay(value.recorder_observations),
    recorder_pcm_details: parseRecorderPcmDetails(value.recorder_pcm_details),
    software_status: softwareStatus,
    node_roles: value.node_roles === undefined || value.node_roles === null ? null :
      parseNodeRoles(value.node_roles),
    build_version: typeof version === 'string' && /^[A-Za-z0-9.+~_-]{1,96}$/.test(version) ?
      version : null,
    configuration,
    storage_health: parseStorage(value.storage_health),
    uptime_ms: number(value.uptime_ms),
    clock: parseClock(value.clock),
    sources,
    persistence: value.persistence === undefined ? null :
      {healthy: bool(object(value.persistence).healthy)},
    invalid_telemetry: nullableNumber(value.invalid_telemetry),
    notifications: parseNotifications(value.notifications),
    notification_worker_error: value.notification_worker_error === undefined ? false :
      bool(value.notification_worker_error),
    resources: parseResources(value.resources),
    supervision: parseSupervision(value.supervision),
  };
}

// The capture supervision's word per configured source. While the capture engine does not
// publish a source record, this is all the server reports of a configured source: its identity,
// why it is not captured, and nothing measured.
export function parseSupervision(value) {
  if (value === undefined || value === null) return new Map();
  object(value);
  const entries = Object.entries(value);
  if (entries.length > 4096) fail('Invalid API list');
  return new Map(entries.map(([id, entry]) => {
    text(id, 256);
    object(entry);
    return [id, {state: text(entry.state, 64), pcm_error: nullableText(entry.pcm_error, 512)}];
  }));
}

// ---------------------------------------------------------------------------------------------
// Other shared records

export function parseSession(value) {
  object(value);
  return state(value.role, ['viewer', 'admin']);
}

export function parseNotificationDestinations(value) {
  object(value);
  return unique(list(value.destinations, 16).map((destination) => {
    object(destination);
    if (typeof destination.id !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(destination.id)) {
      fail('Invalid destination identity');
    }
    return {id: destination.id, transport: text(destination.transport, 32),
      enabled: bool(destination.enabled)};
  }), 'id');
}

export function parseNotificationTest(value) {
  object(value);
  if (value.queued !== true || value.test !== true) {
    fail('Notification test was not confirmed queued');
  }
  return {job_id: text(value.job_id, 160), event_id: text(value.event_id, 160),
    sequence: integer(value.sequence)};
}

export function parseEvents(value) {
  object(value);
  const events = unique(list(value.events, 1000).map((event) => {
    object(event);
    return {
      programme: parseProgrammeIdentity(event.programme),
      sequence: integer(event.sequence),
      utc: text(event.utc),
      source_id: nullableText(event.source_id),
      kind: text(event.kind),
      channel: nullableInteger(event.channel, 1, 128),
      state: text(event.state),
      message: text(event.message, 8192),
    };
  }), 'sequence');
  const next = integer(value.next_sequence);
  if (events.some((event) => event.sequence > next)) fail('Invalid event cursor');
  return {events, next_sequence: next, history_gap: bool(value.history_gap),
    database_id: nullableText(value.database_id)};
}

// HTTP source control bodies, rebuilt from exactly their keys.
function exactKeys(value, keys, message) {
  if (!isObject(value) || Object.keys(value).length !== keys.length ||
      keys.some((key) => !Object.hasOwn(value, key))) {
    fail(message);
  }
}

function safeCount(value, min, message) {
  if (!Number.isSafeInteger(value) || value < min) fail(message);
  return value;
}

export function parseHttpSourceActionRequest(value) {
  const message = 'Invalid HTTP source action fields.';
  exactKeys(value, ['expected_config_revision', 'expected_runtime_generation', 'action'], message);
  if (value.action !== 'start' && value.action !== 'stop') fail(message);
  return {expected_config_revision: safeCount(value.expected_config_revision, 0, message),
    expected_runtime_generation: safeCount(value.expected_runtime_generation, 0, message),
    action: value.action};
}

export function parseHttpScheduleActionRequest(value) {
  const message = 'Invalid HTTP schedule action fields.';
  exactKeys(value, ['action', 'expected_config_revision', 'expected_runtime_generation',
    'expected_settings_generation', 'expected_schedule_generation'], message);
  if (value.action !== 'arm' && value.action !== 'cancel') fail(message);
  return {action: value.action,
    expected_config_revision: safeCount(value.expected_config_revision, 0, message),
    expected_runtime_generation: safeCount(value.expected_runtime_generation, 0, message),
    expected_settings_generation: safeCount(value.expected_settings_generation, 1, message),
    expected_schedule_generation: safeCount(value.expected_schedule_generation, 0, message)};
}

export function parseHttpReconnectRequest(value) {
  const message = 'Invalid reconnect request fields.';
  exactKeys(value, ['action', 'expected_config_revision', 'expected_runtime_generation',
    'expected_settings_generation'], message);
  if (value.action !== 'start') fail(message);
  return {action: 'start',
    expected_config_revision: safeCount(value.expected_config_revision, 0, message),
    expected_runtime_generation: safeCount(value.expected_runtime_generation, 0, message),
    expected_settings_generation: safeCount(value.expected_settings_generation, 1, message)};
}


// ---------------------------------------------------------------------------------------------
// The configured source catalogue (GET /api/v1/sources) and HTTP source observations

const CATALOGUE_KINDS = ['native_aes67', 'http_ogg_opus', 'http_mp3'];
const CAPABILITY_NAMES = ['analysis', 'recording', 'export', 'programmes', 'raw_output', 'windows',
  'recurrence', 'restart'];
const RUNTIME_STATES = ['unknown', 'disabled', 'stopped', 'starting', 'receiving_audio', 'ended',
  'faulted', 'stopping'];
const RECONNECT_STATES = ['inactive', 'watching', 'waiting_retirement', 'backoff', 'dispatching',
  'blocked', 'exhausted', 'cancelled', 'finished'];
const SCHEDULE_STATES = ['disarmed', 'armed', 'waiting_boundary', 'waiting_unavailable',
  'dispatching', 'attempt_active', 'missed', 'completed', 'cancelled', 'faulted'];
const INVENTORY_STATES = ['unsupported', 'dormant', 'pending', 'ready', 'unavailable', 'stopped'];

function catalogueProfile(kind, value) {
  const message = 'Invalid source catalogue profile.';
  if (!isObject(value)) fail(message);
  if (kind === 'native_aes67') {
    if (value.kind !== 'native' || typeof value.decode_supported !== 'boolean') fail(message);
    const decoding = value.decode_supported;
    const frames = value.samples_per_packet;
    const rate = value.sample_rate;
    const channels = value.channels;
    if (!Number.isSafeInteger(frames) || frames < 1 || frames > 96 ||
        !Number.isSafeInteger(channels) || channels < 1 || channels > (decoding ? 64 : 256) ||
        (decoding ? ![44100, 48000, 96000].includes(rate) :
          rate !== 48000 || ![6, 12, 24, 48, 64].includes(frames))) {
      fail('Invalid native source numeric profile.');
    }
    const profile = {kind: 'native', decode_supported: decoding, sample_rate: rate,
      samples_per_packet: frames, channels, format: text(value.format, 64),
      encoding: text(value.encoding, 64)};
    if (value.input_encoding !== undefined) profile.input_encoding = text(value.input_encoding, 64);
    return profile;
  }
  if (kind === 'http_ogg_opus') {
    if (value.kind !== kind || value.profile !== 'stereo_48k_20ms_v1' || value.channels !== 2 ||
        value.sample_rate !== 48000 || value.packet_time_ms !== 20) {
      fail(message);
    }
    return {kind, profile: value.profile, channels: 2, sample_rate: 48000, packet_time_ms: 20};
  }
  const rates = value.supported_sample_rates;
  const counts = value.supported_channel_counts;
  if (value.kind !== kind || value.profile !== 'mpeg1_layer3_44k1_or_48k_mono_stereo_v1' ||
      !Array.isArray(rates) || rates.length !== 2 || rates[0] !== 44100 || rates[1] !== 48000 ||
      !Array.isArray(counts) || counts.length !== 2 || counts[0] !== 1 || counts[1] !== 2) {
    fail(message);
  }
  return {kind, profile: value.profile, supported_sample_rates: [44100, 48000],
    supported_channel_counts: [1, 2]};
}

function catalogueCapabilities(value) {
  object(value);
  return Object.fromEntries(CAPABILITY_NAMES.map((name) => {
    const entry = object(value[name]);
    const supported = bool(entry.supported);
    const available = bool(entry.available);
    const reason = nullableText(entry.unavailable_reason, 96);
    if (available && (!supported || reason !== null)) fail('Inconsistent source capability.');
    return [name, {supported, available, unavailable_reason: reason}];
  }));
}

function nullableCounter64(value) {
  if (value === null || value === undefined) return null;
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      (value.length === 20 && value > U64_MAX)) {
    fail('Invalid API counter');
  }
  return value;
}

export function parseHttpRecordingSchedule(value) {
  object(value);
  if (value.restart !== 'disarmed' || value.automatic_retry !== false) {
    fail('Invalid HTTP scheduled recording restart/retry policy.');
  }
  return {
    restart: 'disarmed',
    automatic_retry: false,
    generation: integer(value.generation),
    state: state(value.state, SCHEDULE_STATES),
    settings_generation: nullableInteger(value.settings_generation, 1),
    windows_remaining: integer(value.windows_remaining, 0, 64),
    active_window_id: nullableText(value.active_window_id, 64),
    last_reason: nullableText(value.last_reason, 512),
    armed: bool(value.armed),
    arm_available: bool(value.arm_available),
    cancel_available: bool(value.cancel_available),
  };
}

function httpObservation(value) {
  object(value);
  if (value.automatic_restart !== false) {
    fail('Invalid HTTP source automatic restart observation.');
  }
  return {automatic_restart: false, activation_available: bool(value.activation_available),
    worker_finished: bool(value.worker_finished)};
}

function reconnectObservation(value) {
  object(value);
  if (value.restart !== 'disarmed' || value.scheduled_retry !== false) {
    fail('Invalid reconnect observation.');
  }
  return {restart: 'disarmed', scheduled_retry: false, active: bool(value.active),
    state: state(value.state, RECONNECT_STATES), last_reason: nullableText(value.last_reason, 512),
    retries_used: integer(value.retries_used, 0, 8),
    settings_generation: nullableInteger(value.settings_generation)};
}

function listeningGeometry(kind, value) {
  object(value);
  if (bool(value.available)) {
    if (![44100, 48000].includes(value.sample_rate) || ![1, 2].includes(value.channels) ||
        value.sample_format !== 'S16LE' ||
        (kind === 'http_ogg_opus' && (value.sample_rate !== 48000 || value.channels !== 2))) {
      fail('Unsupported HTTP listening geometry.');
    }
    return {available: true, sample_rate: value.sample_rate, channels: value.channels,
      sample_format: 'S16LE'};
  }
  if (value.sample_rate !== null || value.channels !== null || value.sample_format !== null) {
    fail('Unavailable HTTP listening must not claim geometry.');
  }
  return {available: false, sample_rate: null, channels: null, sample_format: null};
}

function catalogueEntry(value) {
  object(value);
  if (typeof value.source_id !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(value.source_id)) {
    fail('Invalid source catalogue identity.');
  }
  const kind = state(value.kind, CATALOGUE_KINDS);
  const http = kind !== 'native_aes67';
  const runtime = object(value.runtime);
  const entry = {
    source_id: value.source_id,
    label: text(value.label, 256),
    kind,
    source_revision: integer(value.source_revision),
    profile: catalogueProfile(kind, value.profile),
    endpoint_label: nullableText(value.endpoint_label, 256),
    capabilities: catalogueCapabilities(value.capabilities),
    observation: null,
    reconnect: null,
    schedule: null,
    inventory_state: null,
    listening: null,
    runtime: {
      state: state(runtime.state, RUNTIME_STATES),
      source_revision: nullableInteger(runtime.source_revision),
      runtime_generation: nullableInteger(runtime.runtime_generation),
      fetch_epoch: nullableCounter64(runtime.fetch_epoch),
      unavailable_reason: nullableText(runtime.unavailable_reason, 96),
    },
  };
  if (http) {
    if (value.observation !== undefined && value.observation !== null) {
      entry.observation = httpObservation(value.observation);
      const inventory = value.observation.inventory_state;
      if (inventory !== undefined) entry.inventory_state = state(inventory, INVENTORY_STATES);
    }
    if (value.reconnect !== undefined && value.reconnect !== null) {
      entry.reconnect = reconnectObservation(value.reconnect);
    }
    if (value.schedule !== undefined && value.schedule !== null) {
      entry.schedule = parseHttpRecordingSchedule(value.schedule);
    }
    if (value.inventory_state !== undefined) {
      entry.inventory_state = state(value.inventory_state, INVENTORY_STATES);
    }
  }
  if (value.listening !== undefined && value.listening !== null) {
    if (!http) fail('HTTP listening metadata cannot authorize native capture.');
    entry.listening = listeningGeometry(kind, value.listening);
  }
  return entry;
}

export function parseSourceCatalogue(value) {
  object(value);
  if (value.schema_version !== 1) fail('Unsupported source catalogue schema.');
  const capacity = object(value.implementation_capacity);
  const sources = list(value.sources, 4096 + 513).map(catalogueEntry);
  const ids = new Set(sources.map((entry) => entry.source_id));
  if (ids.size !== sources.length) fail('Invalid source catalogue identity.');
  return {schema_version: 1,
    implementation_capacity: {http_audio_sources: integer(capacity.http_audio_sources, 0, 513)},
    sources};
}

// The 202 answer of a start or stop: it confirms the accepted request, never finished work.
export function parseHttpSourceActionAcknowledgement(value, sourceId, request) {
  object(value);
  const identity = 'HTTP source action acknowledgement identity changed.';
  if (typeof value.source_id !== 'string' || !/^[0-9a-f]{32}$/.test(value.source_id) ||
      /^0+$/.test(value.source_id) || value.source_id !== sourceId) {
    fail(identity);
  }
  const start = request.action === 'start';
  const generation = integer(value.runtime_generation);
  const revision = integer(value.source_revision);
  if (generation !== request.expected_runtime_generation + (start ? 1 : 0) ||
      (start ? revision !== request.expected_config_revision :
        revision > request.expected_config_revision)) {
    fail(identity);
  }
  const epoch = nullableCounter64(value.fetch_epoch);
  if (epoch === '0' || (start && epoch === null) || value.automatic_restart !== false) {
    fail('Invalid HTTP source action observation.');
  }
  const raw = value.state === 'receiving_headers' ? 'starting' : value.state;
  return {source_id: value.source_id, runtime_generation: generation, source_revision: revision,
    fetch_epoch: epoch, automatic_restart: false,
    state: state(raw, ['stopped', 'starting', 'receiving_audio', 'ended', 'faulted', 'stopping']),
    worker_finished: bool(value.worker_finished)};
}

// ---------------------------------------------------------------------------------------------
// Freshness rules and formatting

export function effectiveAge(age, elapsed) {
  if (age === null || age === undefined) return null;
  return age + Math.max(0, elapsed);
}

export function effectiveState(source, connected, elapsed) {
  if (!connected) return 'unknown';
  if (!source.enabled || source.state === 'disabled') return 'disabled';
  const telemetry = effectiveAge(source.telemetry_age_ms, elapsed);
  if (telemetry === null || telemetry > TELEMETRY_FRESH_MS) return 'unknown';
  if (source.state === 'receiving') {
    const packet = effectiveAge(source.last_packet_age_ms, elapsed);
    const decoding = source.decoder_mode === 'decode_active';
    const pcm = effectiveAge(source.last_pcm_age_ms, elapsed);
    if (packet === null || (decoding && pcm === null)) return 'unknown';
    if (packet >= AUDIO_FRESH_MS || (decoding && pcm > METER_FRESH_MS)) return 'degraded';
  }
  return source.state;
}

export function meterIsFresh(source, connected, elapsed) {
  if (source.decoder_mode !== 'decode_active' || !connected || !source.enabled ||
      source.state === 'disabled' || source.state === 'lost') {
    return false;
  }
  const ages = [source.telemetry_age_ms, source.last_pcm_age_ms, source.meter_age_ms]
      .map((age) => effectiveAge(age, elapsed));
  return ages.every((age) => age !== null && age <= METER_FRESH_MS);
}

export function isRaised(alarm) {
  return alarm.state === 'active' || alarm.state === 'pending_clear';
}

export function dbText(value, valid) {
  if (!valid) return 'Unavailable';
  if (value === null || value === undefined || value < METER_FLOOR_DB) {
    return `< ${String(METER_FLOOR_DB).replace('-', '−')}`;
  }
  return value.toFixed(1).replace('-', '−');
}

export function meterPercent(value) {
  if (value === null || value === undefined) return 0;
  return Math.min(100, Math.max(0, (value - METER_FLOOR_DB) / -METER_FLOOR_DB * 100));
}

export function ageText(age) {
  if (age === null || age === undefined) return 'Unavailable';
  if (age < 1000) return `${Math.round(age)} ms`;
  const seconds = age / 1000;
  return seconds < 10 ? `${seconds.toFixed(1)} s` : `${Math.round(seconds)} s`;
}

export function humanize(value) {
  const spaced = String(value).replace(/[_-]/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

bindBodyChecks({parseHttpSourceActionRequest, parseHttpScheduleActionRequest,
  parseHttpReconnectRequest, parseSourceCatalogue});
