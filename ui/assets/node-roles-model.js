// The strict reader of the node role projection (the roles this node runs now and after its
// next restart, with the engine settings saved beside them) and the checks of the bodies that
// change them. Every change is saved for the next explicit restart only and is compare-and-set
// on the projection's revision.
import {bindBodyChecks} from './api.js';

export const NODE_ROLE_IDS = Object.freeze(['monitor_analyzer', 'recorder_logger', 'gateway',
  'audio_input', 'audio_output_stagebox', 'bridge_router', 'wan_endpoint',
  'internet_radio_gateway']);
const SETTABLE_ROLES = ['monitor_analyzer', 'recorder_logger', 'gateway', 'bridge_router',
  'audio_output_stagebox', 'audio_input'];
const REQUIRED_ROLES = ['monitor_analyzer', 'recorder_logger', 'gateway'];
const TRANSPORTS = ['packet', 'udp'];
const ANALYSIS_STATES = ['starting', 'running', 'draining', 'failed', 'joined'];
const U64_MAX = '18446744073709551615';

function fail(message) {
  throw new Error(message);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function int(value, min, max, message) {
  if (!Number.isSafeInteger(value) || value < min || value > max) fail(message);
  return value;
}

function nullableInt(value, min, max, message) {
  return value === null || value === undefined ? null : int(value, min, max, message);
}

function flag(value, message) {
  if (typeof value !== 'boolean') fail(message);
  return value;
}

function text(value, min, max, message) {
  if (typeof value !== 'string' || value.length < min || value.length > max) fail(message);
  return value;
}

function canonical(value, message) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(value) ||
      (value.length === 20 && value > U64_MAX)) {
    fail(message);
  }
  return BigInt(value);
}

// A projection revision: 1 to 19 digits without a leading zero, at most 2^53 - 1.
export function parseRoleRevision(value) {
  if (typeof value !== 'string' || !/^(0|[1-9][0-9]{0,18})$/.test(value) ||
      Number(value) > Number.MAX_SAFE_INTEGER || BigInt(value) > BigInt(Number.MAX_SAFE_INTEGER)) {
    fail('Invalid node role revision');
  }
  return value;
}

function parseRole(value) {
  if (!isObject(value)) fail('Unsupported node role projection');
  if (!NODE_ROLE_IDS.includes(value.id)) fail('Unknown node role');
  const message = 'Unsupported node role projection';
  const role = {
    id: value.id,
    label: text(value.label, 1, 80, message),
    implemented: flag(value.implemented, message),
    active: flag(value.active, message),
    desired: flag(value.desired, message),
    selectable: flag(value.selectable, message),
    reason: value.reason === null || value.reason === undefined ? null :
      text(value.reason, 1, 512, message),
  };
  if (value.recovery_available !== undefined) {
    role.recovery_available = flag(value.recovery_available, message);
  }
  if ((role.active || role.selectable) && !role.implemented) {
    fail('Inconsistent node role availability');
  }
  return role;
}

function parseChecker(value) {
  const message = 'Unsupported PCM checker limits';
  if (!isObject(value) || value.minimum !== 1 || value.maximum !== 64) fail(message);
  const checker = {
    minimum: 1,
    maximum: 64,
    saved: int(value.saved, 1, 64, message),
    session: nullableInt(value.session, 1, 64, message),
    actual_live: nullableInt(value.actual_live, 0, 64, message),
    restart_required: flag(value.restart_required, message),
    scope: text(value.scope, 0, 2048, message),
  };
  if (checker.restart_required !== (checker.session !== checker.saved)) {
    fail('Inconsistent checker restart state');
  }
  return checker;
}

function parseRtcIo(value) {
  const message = 'Unsupported RTC I/O limits';
  if (!isObject(value) || value.minimum !== 1 || value.maximum !== 256) fail(message);
  return {
    minimum: 1,
    maximum: 256,
    saved_limit: int(value.saved_limit, 1, 256, message),
    session_limit: int(value.session_limit, 1, 256, message),
    restart_required: flag(value.restart_required, message),
    scope: text(value.scope, 0, 2048, message),
  };
}

function parseProcessing(value) {
  const message = 'Inconsistent native processing topology';
  if (!isObject(value) || value.minimum !== 0 || value.maximum !== 256) {
    fail('Unsupported node role projection');
  }
  const p = {
    minimum: 0,
    maximum: 256,
    desired_workers: int(value.desired_workers, 0, 256, message),
    startup_requested_workers: int(value.startup_requested_workers, 0, 256, message),
    desired_transport: TRANSPORTS.includes(value.desired_transport) ? value.desired_transport :
      fail(message),
    startup_requested_transport: TRANSPORTS.includes(value.startup_requested_transport) ?
      value.startup_requested_transport : fail(message),
    transport_explicit: flag(value.transport_explicit, message),
    startup_transport_explicit: flag(value.startup_transport_explicit, message),
    restart_required: flag(value.restart_required, message),
    scope: text(value.scope, 0, 2048, message),
    effective: null,
  };
  if ((p.transport_explicit && p.desired_transport === 'packet' && p.desired_workers === 0) ||
      (p.startup_transport_explicit && p.startup_requested_transport === 'packet' &&
       p.startup_requested_workers === 0)) {
    fail('Explicit AF_PACKET inline unsupported');
  }
  const differs = p.desired_workers !== p.startup_requested_workers ||
      p.desired_transport !== p.startup_requested_transport ||
      p.transport_explicit !== p.startup_transport_explicit;
  if (p.restart_required !== differs) fail(message);
  if (value.effective !== null && value.effective !== undefined) {
    const e = value.effective;
    if (!isObject(e)) fail(message);
    p.effective = {
      processing_transport: TRANSPORTS.includes(e.processing_transport) ?
        e.processing_transport : fail(message),
      media_io_threads: int(e.media_io_threads, 0, 1024, message),
      pid: int(e.pid, 1, Number.MAX_SAFE_INTEGER, message),
      processing_workers: int(e.processing_workers, 0, 256, message),
      packet_io_threads: int(e.packet_io_threads, 0, 1024, message),
      packet_sockets: int(e.packet_sockets, 0, 1024, message),
      packet_mmaps: int(e.packet_mmaps, 0, 1024, message),
    };
    if (p.effective.processing_workers !== p.startup_requested_workers) fail(message);
    if (p.startup_requested_workers > 0 || p.startup_transport_explicit) {
      const packet = p.effective.processing_transport === 'packet';
      const workers = p.startup_requested_workers;
      if (p.effective.processing_transport !== p.startup_requested_transport ||
          p.effective.media_io_threads !== (packet ? 1 : Math.max(1, workers)) ||
          p.effective.packet_io_threads !== (packet ? 1 : 0) ||
          p.effective.packet_sockets !== p.effective.packet_mmaps ||
          (!packet && p.effective.packet_sockets !== 0) ||
          (packet && workers > 0 && p.effective.packet_sockets !== 1)) {
        fail(message);
      }
    }
  }
  return p;
}

function parseAnalysis(value, restartRequired) {
  const lifecycleMessage = 'Invalid analysis lifecycle';
  if (!isObject(value)) fail(lifecycleMessage);
  if (value.queue_cells !== 256 || value.queue_bytes !== 4194304 ||
      value.stack_bytes_per_owner !== 2097152) {
    fail('Unsupported analysis resource bounds');
  }
  const a = {
    desired_workers: int(value.desired_workers, 1, 4, lifecycleMessage),
    startup_requested_workers: int(value.startup_requested_workers, 1, 4, lifecycleMessage),
    state: ANALYSIS_STATES.includes(value.state) ? value.state : fail(lifecycleMessage),
    terminal_outcome: [null, 'clean', 'incomplete'].includes(value.terminal_outcome ?? null) ?
      (value.terminal_outcome ?? null) : fail(lifecycleMessage),
    queue_cells: 256,
    queue_bytes: 4194304,
    stack_bytes_per_owner: 2097152,
    effective: null,
    lifecycle: null,
  };
  if (value.effective !== null && value.effective !== undefined) {
    const e = value.effective;
    const message = 'Inconsistent analysis owners';
    if (!isObject(e) || e.workers !== a.startup_requested_workers || !Array.isArray(e.owner_ids) ||
        e.owner_ids.length !== e.workers ||
        e.owner_ids.some((owner, index) => owner !== index) || e.coordinator_owner !== 0 ||
        (a.state !== 'running' && a.state !== 'draining')) {
      fail(message);
    }
    a.effective = {workers: e.workers, owner_ids: [...e.owner_ids], coordinator_owner: 0};
  }
  if (a.state === 'running' && a.effective === null) fail('Inconsistent analysis owners');
  const outcome = a.terminal_outcome;
  if ((outcome === 'clean' && a.state !== 'joined') ||
      (outcome === 'incomplete' && a.state !== 'failed' && a.state !== 'joined') ||
      (a.state === 'joined' && outcome === null) ||
      (a.state === 'failed' && outcome !== 'incomplete')) {
    fail(lifecycleMessage);
  }
  if (value.lifecycle !== null && value.lifecycle !== undefined) {
    const l = value.lifecycle;
    const keys = ['accepted', 'handled', 'discarded', 'failed', 'residual'];
    if (a.state !== 'joined' || !isObject(l) || Object.keys(l).length !== keys.length ||
        keys.some((key) => !Object.hasOwn(l, key))) {
      fail(lifecycleMessage);
    }
    const counts = Object.fromEntries(keys.map((key) => [key, canonical(l[key], lifecycleMessage)]));
    if (counts.accepted !== counts.handled + counts.discarded + counts.failed + counts.residual ||
        (outcome === 'clean' && (counts.failed !== 0n || counts.residual !== 0n))) {
      fail(lifecycleMessage);
    }
    a.lifecycle = Object.fromEntries(keys.map((key) => [key, l[key]]));
  }
  if (a.state === 'joined' && outcome === 'clean' && a.lifecycle === null) fail(lifecycleMessage);
  if (a.desired_workers !== a.startup_requested_workers && !restartRequired) {
    fail('Missing analysis restart requirement');
  }
  return a;
}

export function parseNodeRoles(value) {
  const message = 'Unsupported node role projection';
  if (!isObject(value) || value.schema_version !== 1 || !Array.isArray(value.roles) ||
      value.roles.length < 3 || value.roles.length > 8) {
    fail(message);
  }
  const revision = parseRoleRevision(value.revision);
  const restartRequired = flag(value.restart_required, message);
  const roles = value.roles.map(parseRole);
  const ids = new Set(roles.map((role) => role.id));
  if (ids.size !== roles.length || REQUIRED_ROLES.some((id) => !ids.has(id))) {
    fail('Incomplete node role projection');
  }
  const projection = {schema_version: 1, revision, restart_required: restartRequired, roles};
  if (value.checker !== undefined) projection.checker = parseChecker(value.checker);
  if (value.rtc_io !== undefined) projection.rtc_io = parseRtcIo(value.rtc_io);
  if (value.processing !== undefined) projection.processing = parseProcessing(value.processing);
  if (value.analysis !== undefined) {
    projection.analysis = parseAnalysis(value.analysis, restartRequired);
  }
  return projection;
}

// True when the role is on in the projection right now.
export function roleActive(projection, id) {
  return projection?.roles.some((role) => role.id === id && role.active) ?? false;
}

// ---------------------------------------------------------------------------------------------
// Update bodies, checked before they leave the browser

function exact(value, required, optional, message) {
  if (!isObject(value)) fail(message);
  for (const key of required) if (!Object.hasOwn(value, key)) fail(message);
  for (const key of Object.keys(value)) {
    if (!required.includes(key) && !optional.includes(key)) fail(message);
  }
}

export function assertNodeRolesUpdate(body) {
  const message = 'Invalid node role update';
  exact(body, ['expected_revision', 'enabled_roles', 'confirm_restart_consequences'],
      ['processing_workers', 'processing_transport', 'analysis_workers', 'checker_threads'],
      message);
  parseRoleRevision(body.expected_revision);
  if (body.confirm_restart_consequences !== true || !Array.isArray(body.enabled_roles) ||
      body.enabled_roles.length > 8) {
    fail(message);
  }
  const seen = new Set();
  for (const role of body.enabled_roles) {
    if (!SETTABLE_ROLES.includes(role)) fail('Node role is not implemented');
    if (seen.has(role)) fail('Duplicate node role');
    seen.add(role);
  }
  if ('processing_workers' in body) int(body.processing_workers, 0, 256, message);
  if ('processing_transport' in body) {
    if (!TRANSPORTS.includes(body.processing_transport)) fail(message);
    if (body.processing_transport === 'packet' && body.processing_workers === 0) {
      fail('Explicit AF_PACKET requires at least one processing worker');
    }
  }
  if ('analysis_workers' in body) int(body.analysis_workers, 1, 4, message);
  if ('checker_threads' in body) int(body.checker_threads, 1, 64, message);
  return body;
}

export function assertRtcIoLimitUpdate(body) {
  const message = 'Invalid RTC I/O update';
  exact(body, ['expected_revision', 'io_thread_limit', 'confirm_restart_consequences'], [],
      message);
  try {
    parseRoleRevision(body.expected_revision);
  } catch {
    fail(message);
  }
  int(body.io_thread_limit, 1, 256, message);
  if (body.confirm_restart_consequences !== true) fail(message);
  return body;
}

export function assertCheckerLimitUpdate(body) {
  const message = 'Invalid checker settings';
  exact(body, ['expected_revision', 'checker_threads', 'confirm_restart_consequences'], [],
      message);
  try {
    parseRoleRevision(body.expected_revision);
  } catch {
    fail(message);
  }
  int(body.checker_threads, 1, 64, message);
  if (body.confirm_restart_consequences !== true) fail(message);
  return body;
}

bindBodyChecks({assertNodeRolesUpdate, assertRtcIoLimitUpdate, assertCheckerLimitUpdate});
