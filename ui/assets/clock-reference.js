// Strict readers of a source's clock declarations (the reference and media clocks an SDP or the
// operator declares) and of the server's comparison of those declarations with the local PTP
// observation. A comparison is only ever a local compatibility check: without current evidence
// nothing reads as consistent or as a mismatch.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const U32_MAX = 4294967295;
const encoder = new TextEncoder();

// The two citations the server names as the basis of its clock facts.
export const CLOCK_SOURCES = Object.freeze([
  'https://www.rfc-editor.org/rfc/rfc7273',
  'https://linuxptp.nwtime.org/documentation/pmc/',
]);

const STATUSES = ['consistent', 'mismatch', 'unknown', 'unsupported', 'malformed', 'conflicting'];
const EVIDENCE = ['current', 'source_unavailable', 'source_ambiguous', 'local_unavailable',
  'interface_ambiguous'];
const SCOPES = ['session', 'media', 'source'];
const FIELD_STATUSES = ['consistent', 'mismatch', 'unknown'];
const RELATION_STATUSES = ['declared', 'unsupported', 'malformed', 'conflicting'];
const RELATIONSHIPS = ['sender', 'direct', 'stream_referenced', 'unsupported'];

function fail(message) {
  throw new Error(message);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value, max = 512) {
  if (typeof value !== 'string' || value.length > max || CONTROL.test(value)) {
    fail('Invalid clock text');
  }
  return value;
}

function nullableText(value, max = 512) {
  return value === null || value === undefined ? null : text(value, max);
}

function list(value, max = 16) {
  if (!Array.isArray(value) || value.length > max) fail('Invalid clock list');
  return value;
}

function oneOf(value, allowed) {
  if (!allowed.includes(value)) fail('Invalid clock status');
  return value;
}

function number(value, max = Number.MAX_SAFE_INTEGER, nullable = true) {
  if ((value === null || value === undefined) && nullable) return null;
  if (!Number.isSafeInteger(value) || value < 0 || value > max) fail('Invalid clock number');
  return value;
}

function flag(value) {
  if (typeof value !== 'boolean') fail('Invalid clock flag');
  return value;
}

function source(value) {
  if (!CLOCK_SOURCES.includes(value)) fail('Unknown clock reference');
  return value;
}

function comparedValue(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'boolean') return value;
  if (typeof value === 'string') return text(value, 256);
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  fail('Contradictory clock field');
  return null;
}

function parseField(value, current) {
  if (value === null || value === undefined) return null;
  if (!isObject(value) || !FIELD_STATUSES.includes(value.status)) fail('Invalid clock status');
  const expected = comparedValue(value.expected);
  const observed = comparedValue(value.observed);
  const compared = value.status === 'consistent' || value.status === 'mismatch';
  if (compared && (expected === null || observed === null ||
      (expected === observed) !== (value.status === 'consistent'))) {
    fail('Contradictory clock field');
  }
  if (compared && !current) fail('Clock comparison requires current evidence');
  return {status: value.status, expected, observed, reason: text(value.reason)};
}

function parseTraceability(value, current) {
  if (value === null || value === undefined) return null;
  if (!isObject(value)) fail('Invalid clock text');
  const facts = {
    basis: text(value.basis),
    source: source(value.source),
    ptp_timescale: value.ptp_timescale === null || value.ptp_timescale === undefined ? null :
      flag(value.ptp_timescale),
    time_traceable: value.time_traceable === null || value.time_traceable === undefined ? null :
      flag(value.time_traceable),
    clock_accuracy: nullableText(value.clock_accuracy, 8),
  };
  if (!current && (facts.ptp_timescale !== null || facts.time_traceable !== null ||
      facts.clock_accuracy !== null)) {
    fail('Stale traceability facts');
  }
  return facts;
}

function parseReferenceCheck(value, current) {
  if (!isObject(value)) fail('Invalid clock text');
  const status = oneOf(value.status, STATUSES);
  if (!current && (status === 'consistent' || status === 'mismatch')) {
    fail('Clock comparison requires current evidence');
  }
  return {
    declaration: text(value.declaration, 256),
    status,
    reason: text(value.reason),
    grandmaster: parseField(value.grandmaster, current),
    domain: parseField(value.domain, current),
    local_traceability: parseTraceability(value.local_traceability, current),
  };
}

function parseRelationship(value) {
  if (!isObject(value)) fail('Invalid clock text');
  return {
    declaration: nullableText(value.declaration, 256),
    status: oneOf(value.status, RELATION_STATUSES),
    relationship: oneOf(value.relationship, RELATIONSHIPS),
    implicit: flag(value.implicit),
    offset_ticks: nullableText(value.offset_ticks, 256),
    rate_numerator: number(value.rate_numerator),
    rate_denominator: number(value.rate_denominator),
    nominal_rtp_rate_hz: number(value.nominal_rtp_rate_hz, U32_MAX),
    effective_rate_numerator: nullableText(value.effective_rate_numerator, 32),
    reason: text(value.reason),
  };
}

function parseLeg(value, name, sourceCurrent) {
  if (!isObject(value) || value.leg !== name) fail('Invalid clock legs');
  const status = oneOf(value.status, STATUSES);
  const evidence = oneOf(value.evidence, EVIDENCE);
  const current = evidence === 'current';
  if ((current && !sourceCurrent) ||
      ((status === 'consistent' || status === 'mismatch') && !current)) {
    fail('Unqualified clock comparison');
  }
  return {
    leg: name,
    interface: text(value.interface, 15),
    status,
    evidence,
    reference_scope: oneOf(value.reference_scope, SCOPES),
    media_scope: oneOf(value.media_scope, SCOPES),
    references: list(value.references).map((entry) => text(entry, 256)),
    media_clocks: list(value.media_clocks).map((entry) => text(entry, 256)),
    reference_checks: list(value.reference_checks).map((entry) =>
      parseReferenceCheck(entry, current)),
    media_relationships: list(value.media_relationships).map(parseRelationship),
    reason: text(value.reason),
  };
}

// The source's declared clock checks (absent or null allowed).
export function parseClockChecks(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value)) fail('Invalid clock text');
  const alignment = value.rtp_ptp_alignment;
  if (value.rtp_observation_scope !== 'logical_source_merged_not_per_leg_delivery' ||
      value.basis !== 'declared_reference_local_compatibility' || value.sender_lock !== 'unknown' ||
      !isObject(alignment) || alignment.status !== 'unsupported' || alignment.offset_ns !== null) {
    fail('Unqualified clock claim');
  }
  const status = oneOf(value.status, STATUSES);
  const sourceCurrent = flag(value.source_observation_current);
  const legsValue = list(value.legs, 2);
  if (legsValue.length === 0) fail('Invalid clock legs');
  const legs = legsValue.map((leg, index) => parseLeg(leg, index === 0 ? 'A' : 'B', sourceCurrent));
  if (status === 'consistent' && legs.some((leg) => leg.status !== 'consistent')) {
    fail('Unsupported aggregate clock result');
  }
  const age = (v) => {
    if (v === null || v === undefined) return null;
    if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) fail('Invalid clock number');
    return v;
  };
  return {
    status,
    basis: value.basis,
    rtp_observation_scope: value.rtp_observation_scope,
    sender_lock: 'unknown',
    rtp_ptp_alignment: {status: 'unsupported', offset_ns: null, reason: text(alignment.reason)},
    nominal_rtp_rate_hz: number(value.nominal_rtp_rate_hz, U32_MAX),
    source_observation_current: sourceCurrent,
    local_observation_age_ms: age(value.local_observation_age_ms),
    local_measurement_age_ms: age(value.local_measurement_age_ms),
    scope: text(value.scope),
    source: source(value.source),
    legs,
  };
}

// ---------------------------------------------------------------------------------------------
// Clock declarations of a source (the configuration's own record)

const MAX_DECLARATIONS = 128;
const MAX_DECLARATION_BYTES = 16384;

function declarationList(value, budget) {
  if (value === undefined) return [];
  if (!Array.isArray(value) || value.length > 16) fail('Invalid clock list');
  return value.map((entry) => {
    if (typeof entry !== 'string' || entry.length === 0 || entry.length > 256 ||
        CONTROL.test(entry)) {
      fail('Invalid clock text');
    }
    budget.count += 1;
    budget.bytes += encoder.encode(entry).length;
    return entry;
  });
}

function declarationPair(value, budget) {
  if (!isObject(value)) fail('Invalid clock text');
  return {reference_clocks: declarationList(value.reference_clocks, budget),
    media_clocks: declarationList(value.media_clocks, budget)};
}

export function parseClockMetadata(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value)) fail('Invalid clock text');
  const budget = {count: 0, bytes: 0};
  const session = declarationPair(value.session ?? {}, budget);
  const mediaValue = value.media ?? [];
  if (!Array.isArray(mediaValue) || mediaValue.length > 2) fail('Invalid clock list');
  const media = mediaValue.map((entry) => {
    const pair = declarationPair(entry, budget);
    const clocks = entry.clocks === undefined ? null : declarationPair(entry.clocks, budget);
    const sourcesValue = entry.sources ?? {};
    if (!isObject(sourcesValue)) fail('Invalid clock text');
    const keys = Object.keys(sourcesValue);
    if (keys.length > 16) fail('Too many clock sources');
    const sources = {};
    for (const key of keys) {
      if (!/^(0|[1-9][0-9]{0,9})$/.test(key) || Number(key) > U32_MAX) fail('Invalid clock SSRC');
      sources[key] = declarationPair(sourcesValue[key], budget);
    }
    return {...pair, clocks, sources};
  });
  if (budget.count > MAX_DECLARATIONS || budget.bytes > MAX_DECLARATION_BYTES) {
    fail('Clock metadata total budget exceeded');
  }
  return {session, media};
}
