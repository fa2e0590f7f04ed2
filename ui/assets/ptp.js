// The local PTP daemon's management view ("clock"."ptp" of the state): its strict reader, the
// alarm labels, the summary shown in the Monitor's clock strip and in Timing / PTP, and the
// in-place updater that the read-only observation trees share. Every figure is this single
// observer's; a repaint changes only what differs, so open sections, focus and scroll survive.

export const PTP_STATUSES = Object.freeze(['disabled', 'unavailable', 'stale', 'locking', 'locked',
  'degraded']);
export const PTP_ALARMS = Object.freeze(['ptp_stale', 'ptp_offset', 'ptp_lost_sync']);
const PROFILE_LABELS = Object.freeze({
  unspecified: 'Unspecified',
  smpte_st2059_2_2021: 'SMPTE ST 2059-2:2021',
  aes67_media: 'AES67 media (normative ranges unavailable)',
  ieee1588_2008_default_e2e: 'IEEE 1588-2008 default E2E (partial coverage)',
  ieee1588_2008_default_p2p: 'IEEE 1588-2008 default P2P (range coverage unavailable)',
});
const DIAGNOSTIC_STATUSES = ['partial', 'mismatch', 'inconsistent', 'not_assessed'];
const EVIDENCE = ['current', 'stale', 'unavailable', 'missing', 'malformed', 'not_observed'];
const RULE_STATUSES = ['consistent', 'mismatch', 'unknown', 'unsupported', 'not_applicable',
  'inconsistent'];
const ALARM_LABELS = Object.freeze({
  ptp_stale: 'PTP observation unavailable / stale',
  ptp_offset: 'PTP offset above threshold',
  ptp_lost_sync: 'PTP not synchronized',
});

export function ptpAlarmLabel(kind) {
  return ALARM_LABELS[kind] ?? kind;
}

// ---------------------------------------------------------------------------------------------
// Reader

function refuse(message) {
  throw new Error(message);
}

function ptpObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    refuse('Invalid PTP object');
  }
  return value;
}

function ptpText(value) {
  if (typeof value !== 'string' || value.length > 2048) refuse('Invalid PTP text');
  return value;
}

// Members the server may leave out read as null, the same as an explicit null.
function nullableText(value) {
  return value === undefined || value === null ? null : ptpText(value);
}

function ptpNumber(value, signed = false) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'number' || !Number.isFinite(value) || (!signed && value < 0)) {
    refuse('Invalid PTP number');
  }
  return value;
}

function ptpInteger(value, min, max) {
  if (value === undefined || value === null) return null;
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    refuse(min < 0 ? 'Invalid PTP signed integer' : 'Invalid PTP integer');
  }
  return value;
}

function ptpBoolean(value) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'boolean') refuse('Invalid PTP boolean');
  return value;
}

function ptpList(value, max, message) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value) || value.length > max) refuse(message);
  return value;
}

function parsePort(value) {
  ptpObject(value);
  return {
    identity: nullableText(value.identity),
    state: nullableText(value.state),
    timestamping: nullableText(value.timestamping),
    interface: nullableText(value.interface),
    log_announce_interval: ptpInteger(value.log_announce_interval, -128, 127),
    log_sync_interval: ptpInteger(value.log_sync_interval, -128, 127),
    log_min_delay_req_interval: ptpInteger(value.log_min_delay_req_interval, -128, 127),
    log_min_pdelay_req_interval: ptpInteger(value.log_min_pdelay_req_interval, -128, 127),
    announce_receipt_timeout: ptpInteger(value.announce_receipt_timeout, 0, 255),
    delay_mechanism: ptpInteger(value.delay_mechanism, 0, 255),
    version_number: ptpInteger(value.version_number, 0, 255),
  };
}

function diagnosticSource(value) {
  ptpText(value);
  let url;
  try {
    url = new URL(value);
  } catch {
    refuse('Invalid PTP diagnostic source');
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') {
    refuse('Invalid PTP diagnostic source');
  }
  return value;
}

function diagnosticState(value, allowed) {
  if (!allowed.includes(value)) refuse('Invalid PTP diagnostic state');
  return value;
}

function parseRule(value) {
  ptpObject(value);
  const status = diagnosticState(value.status, RULE_STATUSES);
  const evidence = diagnosticState(value.evidence, EVIDENCE);
  if (['consistent', 'mismatch', 'inconsistent'].includes(status) && evidence !== 'current') {
    refuse('Unqualified PTP diagnostic result');
  }
  return {
    id: ptpText(value.id),
    port: nullableText(value.port),
    category: ptpText(value.category),
    status,
    evidence,
    observed: ptpInteger(value.observed, -32768, 65535),
    minimum: ptpInteger(value.minimum, -32768, 65535),
    maximum: ptpInteger(value.maximum, -32768, 65535),
    default_value: ptpInteger(value.default_value, -32768, 65535),
    units: ptpText(value.units),
    reason: ptpText(value.reason),
    source: diagnosticSource(value.source),
    clause: ptpText(value.clause),
  };
}

function parseDiagnostics(value) {
  if (value === undefined || value === null) return null;
  ptpObject(value);
  if (!Object.hasOwn(PROFILE_LABELS, value.expected_profile)) {
    refuse('Invalid PTP diagnostic state');
  }
  const domain = ptpInteger(value.configured_domain, 0, 255);
  const transport = ptpInteger(value.configured_transport_specific, 0, 15);
  if (domain === null || transport === null) refuse('Invalid PTP integer');
  return {
    expected_profile: value.expected_profile,
    selection_basis: ptpText(value.selection_basis),
    observation_origin: ptpText(value.observation_origin),
    observed_profile: ptpText(value.observed_profile),
    scope: ptpText(value.scope),
    status: diagnosticState(value.status, DIAGNOSTIC_STATUSES),
    evidence: diagnosticState(value.evidence, EVIDENCE),
    configured_domain: domain,
    configured_transport_specific: transport,
    rules: ptpList(value.rules, 1024, 'Invalid PTP diagnostic rules').map(parseRule),
  };
}

function parseTimeProperties(value) {
  if (value === undefined || value === null) return null;
  ptpObject(value);
  return {
    current_utc_offset: ptpInteger(value.current_utc_offset, -32768, 32767),
    current_utc_offset_valid: ptpBoolean(value.current_utc_offset_valid),
    ptp_timescale: ptpBoolean(value.ptp_timescale),
    time_traceable: ptpBoolean(value.time_traceable),
    frequency_traceable: ptpBoolean(value.frequency_traceable),
    leap61: ptpBoolean(value.leap61),
    leap59: ptpBoolean(value.leap59),
    time_source: ptpInteger(value.time_source, 0, 255),
  };
}

// The daemon's management view, or null when the server reports none (an older server).
export function parsePtp(value) {
  if (value === undefined || value === null) return null;
  ptpObject(value);
  if (!PTP_STATUSES.includes(value.status)) refuse('Invalid PTP state');
  if (value.active_alarm !== undefined && value.active_alarm !== null &&
      !PTP_ALARMS.includes(value.active_alarm)) {
    refuse('Invalid PTP state');
  }
  if (value.gm_present !== undefined && value.gm_present !== null &&
      typeof value.gm_present !== 'boolean') {
    refuse('Invalid PTP grandmaster presence');
  }
  if (value.ingress_time_ns !== undefined && value.ingress_time_ns !== null &&
      (typeof value.ingress_time_ns !== 'string' || !/^[0-9]{1,39}$/.test(value.ingress_time_ns))) {
    refuse('Invalid PTP ingress time');
  }
  const quality = value.clock_quality === undefined || value.clock_quality === null ? {} :
    ptpObject(value.clock_quality);
  const threshold = ptpNumber(value.threshold_ns);
  const consecutive = ptpInteger(value.consecutive_good, 0, Number.MAX_SAFE_INTEGER);
  const required = ptpInteger(value.required_good, 0, Number.MAX_SAFE_INTEGER);
  if (threshold === null || consecutive === null || required === null) refuse('Invalid PTP number');
  return {
    status: value.status,
    reason: ptpText(value.reason),
    active_alarm: value.active_alarm ?? null,
    ports: ptpList(value.ports, 256, 'Invalid PTP ports').map(parsePort),
    gm_present: value.gm_present ?? null,
    ingress_time_ns: value.ingress_time_ns ?? null,
    field_issues: ptpList(value.field_issues, 1024, 'Invalid PTP field issues').map((issue) => {
      ptpObject(issue);
      return {field: ptpText(issue.field), port: nullableText(issue.port),
        reason: ptpText(issue.reason)};
    }),
    measurement_age_ms: ptpNumber(value.measurement_age_ms),
    age_ms: ptpNumber(value.age_ms),
    last_success_unix_ms: ptpNumber(value.last_success_unix_ms),
    local_clock_identity: nullableText(value.local_clock_identity),
    grandmaster_identity: nullableText(value.grandmaster_identity),
    domain: ptpInteger(value.domain, 0, 255),
    offset_ns: ptpNumber(value.offset_ns, true),
    mean_path_delay_ns: ptpNumber(value.mean_path_delay_ns, true),
    clock_quality: {
      clock_class: ptpInteger(quality.clock_class, 0, 255),
      clock_accuracy: nullableText(quality.clock_accuracy),
      offset_scaled_log_variance: ptpInteger(quality.offset_scaled_log_variance, 0, 65535),
    },
    threshold_ns: threshold,
    consecutive_good: consecutive,
    required_good: required,
    endpoint: ptpText(value.endpoint),
    time_properties: parseTimeProperties(value.time_properties),
    profile_diagnostics: parseDiagnostics(value.profile_diagnostics),
  };
}

// ---------------------------------------------------------------------------------------------
// In-place update of read-only observation trees

function syncAttributes(target, source) {
  for (const name of target.getAttributeNames()) {
    if (name === 'open') continue;
    if (!source.hasAttribute(name)) target.removeAttribute(name);
  }
  for (const name of source.getAttributeNames()) {
    if (name === 'open') continue;
    const value = source.getAttribute(name);
    if (target.getAttribute(name) !== value) target.setAttribute(name, value);
  }
}

// Makes target's children equal to children, position by position: a node of another type or
// tag is replaced, a text changes only when it differs, elements keep their open state and are
// reconciled recursively; surplus old children go.
export function reconcileObservationChildren(target, children) {
  let index = 0;
  for (const child of children) {
    const node = typeof child === 'string' ? document.createTextNode(child) : child;
    const old = target.childNodes[index];
    if (old === undefined) {
      target.append(node);
    } else if (old.nodeType !== node.nodeType ||
        (old.nodeType === 1 && old.tagName !== node.tagName)) {
      target.replaceChild(node, old);
    } else if (old.nodeType === 1) {
      syncAttributes(old, node);
      reconcileObservationChildren(old, [...node.childNodes]);
    } else if (old.nodeValue !== node.nodeValue) {
      old.nodeValue = node.nodeValue;
    }
    index += 1;
  }
  while (target.childNodes.length > index) target.lastChild.remove();
}

// ---------------------------------------------------------------------------------------------
// Summary

function h(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) node.append(child);
  return node;
}

function known(value, suffix = '') {
  return value === null || value === undefined ? 'unknown' : `${value}${suffix}`;
}

function ageOf(value, elapsed) {
  return value === null ? 'unknown' : `${Math.floor(value + Math.max(0, elapsed))} ms`;
}

function yesNo(value) {
  return value === null ? 'unknown' : (value ? 'yes' : 'no');
}

// The status the summary shows: "stale" offline with an observation, else the reported one.
export function shownPtpStatus(ptp, online) {
  if (ptp === null) return 'unavailable';
  return online ? ptp.status : 'stale';
}

export function ptpBadgeTone(ptp, online) {
  const status = shownPtpStatus(ptp, online);
  if ((ptp !== null && ptp.active_alarm !== null) || status === 'degraded' || status === 'stale') {
    return 'alert';
  }
  if (status === 'locked') return 'healthy';
  if (status === 'locking' || status === 'unavailable') return 'warning';
  return 'neutral';
}

function profileSection(ptp, online) {
  const d = ptp.profile_diagnostics;
  if (d === null) return [h('p', 'detail-line', 'Profile diagnostics unavailable from this server.')];
  const current = online && d.evidence === 'current' &&
      !['disabled', 'stale', 'unavailable'].includes(ptp.status);
  const nodes = [
    h('p', 'detail-line', `Selected expectation: ${PROFILE_LABELS[d.expected_profile]} · ` +
        (current ? d.status.replaceAll('_', ' ') : 'not assessed (stale or unavailable)')),
    h('p', 'detail-line', `Selection: ${d.selection_basis}. Observations: ` +
        `${d.observation_origin}. Active profile: ${d.observed_profile}.`),
    h('p', 'detail-line', `Management request domain ${d.configured_domain}; transportSpecific ` +
        `${d.configured_transport_specific}. These are request parameters, not observed wire ` +
        'configuration.'),
    h('p', 'footnote', d.scope),
  ];
  const rules = h('details', 'collapsible ptp-rules');
  rules.append(h('summary', '', 'Selected-profile rules and evidence (not conformance)'));
  const list = h('ul', 'rule-list');
  for (const rule of d.rules) {
    let line = `${rule.id}${rule.port === null ? '' : ` · port ${rule.port}`}: ` +
        (current ? `${rule.status.replaceAll('_', ' ')} · evidence ${rule.evidence}` :
          `unknown current state · last-known ${rule.status.replaceAll('_', ' ')} ` +
          `(${rule.evidence})`);
    if (rule.observed !== null) line += ` · observed ${rule.observed}`;
    if (rule.minimum !== null && rule.maximum !== null) {
      line += ` · permitted ${rule.minimum}…${rule.maximum} ${rule.units}`.trimEnd();
    }
    if (rule.default_value !== null) line += ` · default ${rule.default_value} (not mandatory equality)`;
    line += `. ${rule.reason} [${rule.category}] `;
    const link = h('a', 'rule-source', rule.clause);
    link.href = rule.source;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.referrerPolicy = 'no-referrer';
    list.append(h('li', 'detail-line', line, link));
  }
  rules.append(list);
  nodes.push(rules);
  const t = ptp.time_properties;
  if (t !== null) {
    const b = (value) => known(value === null ? null : String(value));
    nodes.push(h('p', 'detail-line', `UTC offset ${known(t.current_utc_offset)} s; UTC offset ` +
        `valid ${b(t.current_utc_offset_valid)}; PTP timescale ${b(t.ptp_timescale)}; time ` +
        `traceable ${b(t.time_traceable)}; frequency traceable ${b(t.frequency_traceable)}; ` +
        `leap61 ${b(t.leap61)}; leap59 ${b(t.leap59)}; time source ` +
        (t.time_source === null ? 'unknown' :
          `0x${t.time_source.toString(16).padStart(2, '0')}`)));
  }
  if (ptp.ports.length > 0) {
    nodes.push(h('p', 'group-note', 'Log intervals use log2 seconds; these are not measured ' +
        'message rates.'));
    for (const port of ptp.ports) {
      nodes.push(h('p', 'detail-line', `Port ${known(port.identity)}: announce ` +
          `${known(port.log_announce_interval)} · sync ${known(port.log_sync_interval)} · ` +
          `delay request ${known(port.log_min_delay_req_interval)} · peer delay request ` +
          `${known(port.log_min_pdelay_req_interval)} · announce receipt timeout ` +
          `${known(port.announce_receipt_timeout)}`));
    }
  }
  for (const issue of ptp.field_issues) {
    nodes.push(h('p', 'detail-line', `Field issue: ${issue.field}` +
        `${issue.port === null ? '' : ` · port ${issue.port}`} · ${issue.reason}`));
  }
  return nodes;
}

// The summary's nodes for one PTP observation (null: none from this server).
export function ptpSummaryNodes(ptp, online, elapsed) {
  const status = shownPtpStatus(ptp, online);
  const badge = h('span', 'badge', `PTP ${status}`);
  badge.dataset.tone = ptpBadgeTone(ptp, online);
  const nodes = [badge, h('p', 'footnote', 'Local PTP daemon health. Receiving audio does not ' +
      'prove synchronization. This is not sender certification or ST 2110 compliance, and does ' +
      'not prove CLOCK_TAI or the system clock is disciplined.')];
  if (ptp === null) {
    nodes.push(h('p', 'detail-line', 'PTP observation unavailable from this server.'));
    return nodes;
  }
  nodes.push(h('p', 'detail-line', online ? ptp.reason : 'Last known observation; monitor ' +
      `connection stale. Last reported state: ${ptp.status}.`));
  if (ptp.active_alarm !== null) {
    nodes.push(h('p', 'detail-line alert', `${online ? 'Active' : 'Last known active'} alarm: ` +
        ptpAlarmLabel(ptp.active_alarm)));
  }
  const q = ptp.clock_quality;
  const fields = [
    ['Domain', known(ptp.domain)],
    ['Local clock', known(ptp.local_clock_identity)],
    ['Grandmaster present', yesNo(ptp.gm_present)],
    ['Grandmaster', known(ptp.grandmaster_identity)],
    ['Offset', known(ptp.offset_ns, ' ns')],
    ['Mean path delay', known(ptp.mean_path_delay_ns, ' ns')],
    ['Measurement age', ageOf(ptp.measurement_age_ms, elapsed)],
    ['Management observation age', ageOf(ptp.age_ms, elapsed)],
    ['Clock class', known(q.clock_class)],
    ['Clock accuracy', known(q.clock_accuracy)],
    ['Offset scaled log variance', known(q.offset_scaled_log_variance)],
    ['Lock threshold', `${ptp.threshold_ns} ns`],
    ['Good samples', `${ptp.consecutive_good} / ${ptp.required_good}`],
    ['Endpoint', ptp.endpoint === '' ? 'unknown' : ptp.endpoint],
  ];
  const list = h('dl', 'counters ptp-fields');
  for (const [term, value] of fields) list.append(h('dt', '', term), h('dd', 'mono', value));
  nodes.push(list);
  if (ptp.ports.length === 0) {
    nodes.push(h('p', 'detail-line', 'Port state / interface / timestamping: unknown'));
  }
  for (const port of ptp.ports) {
    nodes.push(h('p', 'detail-line', `Port ${known(port.identity)}: ${known(port.state)} · ` +
        `Interface ${known(port.interface)} · Timestamping ${known(port.timestamping)}`));
  }
  nodes.push(...profileSection(ptp, online));
  nodes.push(h('p', 'footnote', 'Locked means sampled SLAVE state, grandmaster present, bounded ' +
      'offset and consecutive good observations. It is not a servo guarantee.'));
  return nodes;
}

// Paints the summary into container in place.
export function renderPtp(container, ptp, online, elapsed) {
  reconcileObservationChildren(container, ptpSummaryNodes(ptp, online, elapsed));
}
