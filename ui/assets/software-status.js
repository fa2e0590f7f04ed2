// The node's software update status as the footer shows it: a strict reader of the snapshot's
// record (an invalid record counts as not reported) and the one sentence that says what is
// known. Staleness is the server's decision; the browser never ages it by its own clock.
const VERSION = /^[A-Za-z0-9.+~_-]{1,96}$/;
const PLATFORM = /^[A-Za-z0-9_-]{1,48}$/;
const POLICIES = ['manual', 'startup_daily', 'startup_once'];
const CHECK_STATES = ['never_checked', 'checking', 'succeeded', 'failed'];
const OUTCOMES = ['manifest_received', 'not_published', 'unavailable', 'http_error',
  'invalid_manifest', 'interrupted', 'timed_out'];
const COMPATIBILITY = ['unknown', 'compatible', 'incompatible'];
const RELATIONS = ['unknown', 'newer', 'same', 'older'];
const INVALID = 'Invalid software status';

function fail() {
  throw new Error(INVALID);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function oneOf(value, allowed) {
  if (!allowed.includes(value)) fail();
  return value;
}

function time(value) {
  if (value === null || value === undefined) return null;
  if (!Number.isSafeInteger(value) || value < 0) fail();
  return value;
}

export function parseSoftwareStatus(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value) || value.schema_version !== 1 || value.automatic_install !== false ||
      typeof value.stale !== 'boolean') {
    fail();
  }
  const installed = value.installed;
  if (!isObject(installed) || typeof installed.version !== 'string' ||
      !VERSION.test(installed.version) || typeof installed.platform !== 'string' ||
      !PLATFORM.test(installed.platform) || typeof installed.arch !== 'string' ||
      !PLATFORM.test(installed.arch) || typeof installed.source_commit !== 'string' ||
      !(installed.source_commit === 'unknown' || /^[0-9a-f]{40}$/.test(installed.source_commit))) {
    fail();
  }
  const staleAfter = value.stale_after_ms;
  if (!Number.isSafeInteger(staleAfter) || staleAfter < 1 || staleAfter > 86400000) fail();
  const published = value.published_version ?? null;
  if (published !== null && (typeof published !== 'string' || !VERSION.test(published))) fail();
  const status = {
    schema_version: 1,
    check_policy: oneOf(value.check_policy, POLICIES),
    automatic_install: false,
    installed: {version: installed.version, platform: installed.platform, arch: installed.arch,
      source_commit: installed.source_commit},
    check_state: oneOf(value.check_state, CHECK_STATES),
    check_outcome: value.check_outcome === null ? null : oneOf(value.check_outcome, OUTCOMES),
    compatibility: oneOf(value.compatibility, COMPATIBILITY),
    application_relation: oneOf(value.application_relation, RELATIONS),
    stale: value.stale,
    stale_after_ms: staleAfter,
    check_started_at_unix_ms: time(value.check_started_at_unix_ms),
    checked_at_unix_ms: time(value.checked_at_unix_ms),
    last_success_at_unix_ms: time(value.last_success_at_unix_ms),
    published_version: published,
  };
  const {check_state: checkState, check_outcome: outcome} = status;
  if (((checkState === 'checking' || checkState === 'never_checked') && outcome !== null) ||
      (checkState === 'succeeded' && outcome !== 'manifest_received') ||
      (checkState === 'failed' && (outcome === null || outcome === 'manifest_received')) ||
      (!status.stale && checkState !== 'succeeded') ||
      (status.stale && (status.application_relation !== 'unknown' ||
                        status.compatibility !== 'unknown')) ||
      (status.application_relation !== 'unknown' &&
       (status.compatibility !== 'compatible' || published === null)) ||
      (checkState === 'never_checked' && (published !== null ||
                                          status.checked_at_unix_ms !== null)) ||
      (outcome === 'not_published' && (published !== null ||
                                        status.last_success_at_unix_ms !== null))) {
    fail();
  }
  return status;
}

const FAILURE_REASONS = {
  not_published: 'not published',
  unavailable: 'connection or TLS unavailable',
  http_error: 'server unavailable',
  invalid_manifest: 'invalid manifest',
  interrupted: 'interrupted',
  timed_out: 'timed out',
  manifest_received: 'unavailable',
};

function utcText(ms) {
  const iso = new Date(ms).toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)}`;
}

// The footer's sentence for a parsed status (null: not reported) and the page's online flag.
export function softwareStatusText(status, current) {
  if (status === null || status === undefined) return 'Update status not reported by this node.';
  const suffix = status.checked_at_unix_ms === null ? '' :
    ` Last checked ${utcText(status.checked_at_unix_ms)} UTC.`;
  const previous = status.published_version === null ? '' :
    ` Previously published: ${status.published_version} (stale).`;
  if (!current) return `Update status unknown while this node is disconnected.${suffix}`;
  switch (status.check_state) {
    case 'never_checked':
      if (status.check_policy === 'startup_once') {
        return 'One update check is attempted at startup. Check manually for current availability.';
      }
      if (status.check_policy === 'startup_daily') {
        return 'Updates checked at startup and daily. First check pending.';
      }
      return 'Updates: never checked. Administrator manual check only.';
    case 'checking':
      return 'Checking update information. Availability is not yet known.';
    default:
      break;
  }
  if (status.check_outcome === 'not_published') {
    return `Update information is not published yet.${suffix}`;
  }
  if (status.check_state === 'failed') {
    return `Update check failed (${FAILURE_REASONS[status.check_outcome]}); availability ` +
        `unknown.${suffix}${previous}`;
  }
  if (status.stale) return `Update information is stale; availability unknown.${suffix}${previous}`;
  const version = status.published_version;
  if (version === null) {
    return 'Manifest checked; no usable application-version evidence. Availability unknown.';
  }
  if (status.compatibility === 'incompatible') {
    return `Published version: ${version}; incompatible product, platform or architecture.${suffix}`;
  }
  switch (status.application_relation) {
    case 'newer':
      return `Newer application published: ${version}. Product, platform and architecture ` +
          `match; installation is not qualified.${suffix}`;
    case 'same':
      return `Published application version: ${version} (same application version; latest ` +
          `build not established).${suffix}`;
    case 'older':
      return `Published application version: ${version} (older; not an upgrade).${suffix}`;
    default:
      return `Published version: ${version}; compatibility or application-version order ` +
          `unknown.${suffix}`;
  }
}
