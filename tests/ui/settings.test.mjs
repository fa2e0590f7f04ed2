// Node role projections, software status consistency, and the exact-text splice of the SDP
// import field (raw line ends kept, the 16,384-byte limit refused before any change).
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {parseNodeRoles} from '../../ui/assets/node-roles-model.js';
import {parseSoftwareStatus} from '../../ui/assets/software-status.js';
import {rawOffset, shownText, spliceRaw} from '../../ui/assets/config.js';

function role(id, extra = {}) {
  return {id, label: id, implemented: true, active: true, desired: true, selectable: true,
    reason: null, ...extra};
}

function projection(overrides = {}) {
  return {schema_version: 1, revision: '9007199254740991', restart_required: false,
    roles: [role('monitor_analyzer'), role('recorder_logger'), role('gateway')], ...overrides};
}

test('node role projections: revisions, availability and the checker restart state', () => {
  assert.equal(parseNodeRoles(projection()).revision, '9007199254740991');
  const checker = {minimum: 1, maximum: 64, saved: 2, session: 1, actual_live: 1,
    restart_required: true, scope: 'process'};
  assert.equal(parseNodeRoles(projection({checker})).checker.saved, 2);
  const cases = [
    [{revision: '9007199254740992'}, 'Invalid node role revision'],
    [{revision: '01'}, 'Invalid node role revision'],
    [{revision: 7}, 'Invalid node role revision'],
    [{checker: {...checker, session: 2}}, 'Inconsistent checker restart state'],
    [{checker: {...checker, restart_required: false}}, 'Inconsistent checker restart state'],
    [{roles: [role('monitor_analyzer', {implemented: false}), role('recorder_logger'),
      role('gateway')]}, 'Inconsistent node role availability'],
    [{roles: [role('monitor_analyzer'), role('recorder_logger')]},
      'Unsupported node role projection'],
    [{roles: [role('monitor_analyzer'), role('recorder_logger'), role('bridge_router')]},
      'Incomplete node role projection'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseNodeRoles(projection(overrides)), {message},
        JSON.stringify(overrides));
  }
});

test('software status: the consistency rules', () => {
  const base = {schema_version: 1, check_policy: 'startup_daily', automatic_install: false,
    installed: {version: '1.2.0', platform: 'linux', arch: 'x86_64', source_commit: 'unknown'},
    check_state: 'succeeded', check_outcome: 'manifest_received', compatibility: 'compatible',
    application_relation: 'newer', stale: false, stale_after_ms: 86400000,
    check_started_at_unix_ms: 1, checked_at_unix_ms: 2, last_success_at_unix_ms: 2,
    published_version: '1.3.0'};
  assert.equal(parseSoftwareStatus(base).published_version, '1.3.0');
  const refused = [
    {check_state: 'checking'},
    {check_outcome: 'timed_out'},
    {check_state: 'failed', check_outcome: 'timed_out'},
    {stale: true},
    {published_version: null},
    {compatibility: 'incompatible'},
    {check_state: 'never_checked', check_outcome: null, stale: true,
      application_relation: 'unknown', compatibility: 'unknown'},
    {check_state: 'failed', check_outcome: 'not_published', stale: true,
      application_relation: 'unknown', compatibility: 'unknown', published_version: null},
    {automatic_install: true},
    {stale_after_ms: 86400001},
  ];
  for (const overrides of refused) {
    assert.throws(() => parseSoftwareStatus({...base, ...overrides}), undefined,
        JSON.stringify(overrides));
  }
});

test('SDP import: pastes keep raw line ends and stop at 16,384 bytes', () => {
  const raw = 'v=0\r\ns=a\r\nt=0 0\r\n';
  const shown = shownText(raw);
  assert.equal(shown, 'v=0\ns=a\nt=0 0\n');
  assert.equal(rawOffset(raw, shown.indexOf('s=a')), raw.indexOf('s=a'));
  const inserted = spliceRaw(raw, shown.indexOf('t='), shown.indexOf('t='), 'c=IN IP4 239.1.1.1\r\n');
  assert.equal(inserted, 'v=0\r\ns=a\r\nc=IN IP4 239.1.1.1\r\nt=0 0\r\n');
  const full = 'x'.repeat(16384 - raw.length);
  assert.equal(spliceRaw(raw, shown.length, shown.length, full).length, 16384);
  assert.equal(spliceRaw(raw, shown.length, shown.length, `${full}y`), null);
  assert.equal(spliceRaw('', 0, 0, 'é'.repeat(8193)), null);
  assert.equal(spliceRaw('a\rb', 1, 2, ''), 'ab');
});
