// The operator client: path admission before any network access, methods, lanes, deadlines and
// size limits, the retained configuration refusals, revisions and state sampling offsets.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {ApiClient, ApiError, ReadRevisions, READ_TOPICS, stateSampleTime,
  validLiveRevision} from '../../ui/assets/api.js';
import '../../ui/assets/model.js';
import {RequestBudget} from '../../ui/assets/request-budget.js';

function json(status, value, headers = {}) {
  return new Response(JSON.stringify(value), {status,
    headers: {'content-type': 'application/json', ...headers}});
}

function recorder(answer = () => json(200, {})) {
  const calls = [];
  const fetcher = async (path, init) => {
    calls.push({path, init});
    return answer(path, init);
  };
  return {calls, fetcher};
}

function client(answer, budget = null) {
  const r = recorder(answer);
  const api = new ApiClient(r.fetcher, 1500, budget);
  api.setToken('a'.repeat(40));
  return {api, calls: r.calls};
}

test('paths off the list, zero node identifiers and queries out of bounds never reach fetch',
    async () => {
      const {api, calls} = client();
      const refused = [
        ['/api/v1/nope', undefined, 'Invalid API path'],
        ['/api/v1/incidents?limit=17', undefined, 'Invalid API path'],
        ['/api/v1/incidents?limit=16&before=01234567890123456789', undefined, 'Invalid API path'],
        [`/api/v1/fleet-controller/diagnostics/${'0'.repeat(32)}`, undefined, 'Invalid API path'],
        ['/api/v1/events?after=abc', undefined, 'Invalid API path'],
        ['/api/v1/state', {}, 'Invalid API method'],
        ['/api/v1/alarms/ack', undefined, 'Invalid API method'],
        ['/api/v1/access', {}, 'Invalid API method'],
        ['/api/v1/logger/schedule/action', {pad: 'x'.repeat(8200)},
          'Recording schedule request exceeds the 8 KiB limit'],
      ];
      for (const [path, body, message] of refused) {
        await assert.rejects(api.request(path, body), {message}, path);
      }
      await assert.rejects(api.request('/api/v1/config', undefined, 'DELETE'),
          {message: 'Invalid API method'});
      await assert.rejects(api.request('/api/v1/sources', undefined, 'POST', undefined, () => {}),
          {message: 'Invalid timed state request'});
      assert.equal(calls.length, 0);
    });

test('routes whose body checks come with later modules are refused as not available',
    async () => {
      const {api, calls} = client();
      for (const [path, body, method] of [
        ['/api/v1/router/start', {}, 'POST'],
        ['/api/v1/gateway/plan', {}, 'POST'],
        ['/api/v1/recorder-pairs', {}, 'PUT'],
        [`/api/v1/fleet-controller/alarm-controls/${'a'.repeat(32)}`, undefined, 'POST'],
      ]) {
        await assert.rejects(api.request(path, body, method),
            (error) => error instanceof ApiError && error.status === 501 &&
                error.message === 'Not available in this build.', path);
      }
      assert.equal(calls.length, 0);
    });

test('signed out, only the access read passes; tokens with white space are refused', async () => {
  const r = recorder(() => json(200, {mode: 'tokens'}));
  const api = new ApiClient(r.fetcher);
  await assert.rejects(api.request('/api/v1/state'),
      (error) => error instanceof ApiError && error.status === 401 &&
          error.message === 'Sign in to continue.');
  assert.deepEqual(await api.request('/api/v1/access'), {mode: 'tokens'});
  assert.equal(r.calls[0].init.headers.Authorization, undefined);
  for (const token of ['', 'a b', 'x'.repeat(4097), 'tab\there']) {
    assert.throws(() => api.setToken(token), {message: 'Enter a valid bearer token.'});
  }
});

test('method, headers and request options follow the call shape', async () => {
  const {api, calls} = client((path) => path === '/api/v1/alarms/ack' ?
    new Response(null, {status: 204}) : json(200, {role: 'admin'}));
  assert.deepEqual(await api.request('/api/v1/session'), {role: 'admin'});
  assert.equal(await api.request('/api/v1/alarms/ack', {source_id: 's', alarm_id: 'a'}), null);
  await api.request('/api/v1/config', {version: 1, sources: []}, 'PUT');
  const [get, post, put] = calls;
  assert.equal(get.init.method, 'GET');
  assert.equal(get.init.body, undefined);
  assert.equal(post.init.method, 'POST');
  assert.equal(post.init.headers['Content-Type'], 'application/json');
  assert.equal(post.init.body, '{"source_id":"s","alarm_id":"a"}');
  assert.equal(put.init.method, 'PUT');
  for (const call of calls) {
    assert.equal(call.init.credentials, 'omit');
    assert.equal(call.init.cache, 'no-store');
    assert.equal(call.init.redirect, 'error');
    assert.equal(call.init.referrerPolicy, 'no-referrer');
    assert.equal(call.init.headers.Authorization, `Bearer ${'a'.repeat(40)}`);
  }
});

test('a second request on one client fails while the first runs', async () => {
  let release;
  const {api} = client(() => new Promise((resolve) => {
    release = () => resolve(json(200, {}));
  }));
  const first = api.request('/api/v1/sources');
  await new Promise((resolve) => setImmediate(resolve));
  await assert.rejects(api.request('/api/v1/sources'),
      {message: 'A monitor request is already running'});
  release();
  await first;
});

test('failures: retained 409 codes, generic statuses and never the server text', async () => {
  const cases = [
    [json(409, {error: 'This action is not available.', error_code: 'local_audit_read_only'}),
      '/api/v1/config', 'PUT', {status: 409, code: 'local_audit_read_only',
        server: 'This action is not available.'}],
    [json(409, {error: 'native addition requires enabled declared source',
      error_code: 'local_monitor_membership_only'}), '/api/v1/config', 'PUT',
    {status: 409, code: 'local_monitor_membership_only', reason: 'enabled_source_required'}],
    [json(409, {error: 'other', error_code: 'something_else'}), '/api/v1/config', 'PUT',
      {status: 409}],
    [json(401, {error: 'no'}), '/api/v1/sources', 'POST',
      {status: 401, message: 'Session expired or token rejected.'}],
    [json(501, {error: 'not implemented'}), '/api/v1/events?after=0', 'POST',
      {status: 501, message: 'Monitor request failed (501).'}],
  ];
  for (const [response, path, method, expected] of cases) {
    const {api} = client(() => response);
    const body = method === 'PUT' ? {version: 1, sources: []} : undefined;
    const error = await api.request(path, body, method).then(() => null, (e) => e);
    assert.ok(error instanceof ApiError, path);
    assert.equal(error.status, expected.status);
    assert.equal(error.message, expected.message ?? `Monitor request failed (${expected.status}).`);
    assert.equal(error.errorCode, expected.code);
    assert.equal(error.refusalReason, expected.reason);
    assert.equal(error.serverMessage, expected.server);
  }
});

test('answers beyond their size limit are cut and refused', async () => {
  const big = new Uint8Array(2 * 1024 * 1024 + 2).fill(0x20);
  big[0] = 0x31;
  const {api} = client(() => new Response(big, {status: 200}));
  await assert.rejects(api.request('/api/v1/sources'),
      {message: 'Monitor response exceeded the size limit'});
});

test('the deadline aborts a request whose answer never comes and frees the credit', async () => {
  const budget = new RequestBudget();
  const r = recorder((path, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener('abort', () => reject(new DOMException('x', 'AbortError')));
  }));
  const api = new ApiClient(r.fetcher, 30, budget);
  api.setToken('t'.repeat(40));
  await assert.rejects(api.request('/api/v1/sources'),
      {name: 'AbortError', message: 'Request cancelled'});
  assert.equal(budget.granted('read'), 0);
  assert.equal(api.current, null);
});

test('canonical revisions and the read revision topics', () => {
  for (const [value, valid] of [['0', true], ['18446744073709551615', true],
    ['18446744073709551616', false], ['0123', false], ['', false], [12, false],
    ['99999999999999999999', false], ['9999999999999999999', true]]) {
    assert.equal(validLiveRevision(value), valid, String(value));
  }
  const revisions = new ReadRevisions();
  const state = (overrides = {}) => ({_read_revisions: {...Object.fromEntries(
      READ_TOPICS.map((topic) => [topic, '1'])), ...overrides}});
  assert.deepEqual(revisions.changed(state(), true), READ_TOPICS);
  assert.deepEqual(revisions.changed(state({events: '2'}), false), ['events']);
  assert.deepEqual(revisions.changed(state({events: '2'}), false), []);
  assert.throws(() => revisions.changed(state({events: '1'}), false),
      {message: 'Reversed read revision'});
  assert.throws(() => revisions.changed({}, false), {message: 'Read revisions disappeared'});
  assert.throws(() => revisions.changed({_read_revisions: []}, true),
      {message: 'Invalid read revisions'});
  assert.throws(() => revisions.changed({_read_revisions: {events: '1'}}, true),
      {message: 'Incomplete read revisions'});
  assert.throws(() => revisions.changed(state({events: '01'}), true),
      {message: 'Invalid read revision'});
  // Ten over nine: longer is greater, never compared as text alone.
  const ordered = new ReadRevisions();
  ordered.changed(state({fleet: '9'}), true);
  assert.deepEqual(ordered.changed(state({fleet: '10'}), false), ['fleet']);
});

test('state sampling offsets: bounds and the arrival time', () => {
  const cases = [
    ['0', 100, 100, 100], ['1500', 100, 1601, 1600], ['-1001', 2000, 2000, 999],
    ['1501', 100, 5000, 'Invalid state sample timing.'],
    ['-1002', 2000, 2000, 'Invalid state sample timing.'],
    ['1500', 100, 1598, 'Invalid state sample timing.'],
    ['-0', 0, 0, 'Missing or invalid state sample timing.'],
    ['01', 0, 0, 'Missing or invalid state sample timing.'],
    ['12345', 0, 0, 'Missing or invalid state sample timing.'],
    [null, 0, 0, 'Missing or invalid state sample timing.'],
  ];
  for (const [header, started, now, expected] of cases) {
    if (typeof expected === 'number') {
      assert.equal(stateSampleTime(header, started, now), expected, String(header));
    } else {
      assert.throws(() => stateSampleTime(header, started, now), {message: expected},
          String(header));
    }
  }
});

test('the state snapshot carries its sampling time; a missing header refuses it', async () => {
  const ok = client(() => json(200, {protocol: 1}, {'X-Tolvane-State-Sampled-Offset-Ms': '0'}));
  const {value, sampledAt} = await ok.api.stateSnapshot();
  assert.deepEqual(value, {protocol: 1});
  assert.ok(Number.isFinite(sampledAt));
  const missing = client(() => json(200, {protocol: 1}));
  await assert.rejects(missing.api.stateSnapshot(),
      {message: 'Missing or invalid state sample timing.'});
});

test('HTTP source actions are rebuilt field by field before sending', async () => {
  const id = 'ab'.repeat(16);
  const {api, calls} = client(() => json(202, {}));
  await assert.rejects(api.request(`/api/v1/sources/${id}/action`,
      {expected_config_revision: 1, expected_runtime_generation: 2, action: 'start', extra: 1}),
  {message: 'Invalid HTTP source action fields.'});
  await api.request(`/api/v1/sources/${id}/action`,
      {action: 'stop', expected_runtime_generation: 2, expected_config_revision: 1});
  assert.equal(calls.length, 1);
  assert.equal(calls[0].init.body,
      '{"expected_config_revision":1,"expected_runtime_generation":2,"action":"stop"}');
});
