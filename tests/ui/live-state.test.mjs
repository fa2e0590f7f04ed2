// The live copy of the state: delta application, event framing (also against the npm
// eventsource-parser as a peer), and the loop's stale deadline and back-off.
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {test} from 'node:test';
import {ApiError} from '../../ui/assets/api.js';
import {LiveEventParser, LiveState, applyLiveDelta} from '../../ui/assets/live-state.js';

const EPOCH = 'a'.repeat(32);
const REFUSED = 'Invalid live state; a fresh snapshot is required.';

function state(revision = '5', sources = [{source_id: 's1', n: 1}, {source_id: 's2', n: 2}]) {
  return {_live: {protocol: 1, epoch: EPOCH, revision}, uptime_ms: 1000, sources, x: 1};
}

function delta(fields = {}) {
  return {protocol: 1, epoch: EPOCH, from: '5', to: '6', set: {}, remove: [], sources: [],
    ...fields};
}

test('a delta replaces whole members and changes sources by index', () => {
  const before = state();
  const after = applyLiveDelta(before, delta({set: {x: {deep: true}, uptime_ms: 1200},
    remove: ['missing'],
    sources: [{index: 1, source_id: 's2', set: {n: 3}, remove: []}]}));
  assert.equal(after._live.revision, '6');
  assert.deepEqual(after.x, {deep: true});
  assert.equal(after.sources[1].n, 3);
  assert.equal(after.sources[0], before.sources[0]);
  assert.equal(before.sources[1].n, 2, 'the old state is left alone');
});

test('deltas that force a fresh snapshot', () => {
  const cases = [
    ['wrong from', delta({from: '4'})],
    ['to not greater', delta({to: '5'})],
    ['to shorter', delta({from: '5', to: '10'}), true],
    ['other epoch', delta({epoch: 'b'.repeat(32)})],
    ['set and remove one key', delta({set: {x: 2}, remove: ['x']})],
    ['__proto__', delta({set: JSON.parse('{"__proto__": {"polluted": 1}}')})],
    ['_live', delta({remove: ['_live']})],
    ['duplicate remove', delta({remove: ['x', 'x']})],
    ['sources replaced with per-source changes', delta({set: {sources: []},
      sources: [{index: 0, source_id: 's1', set: {}, remove: []}]})],
    ['index out of range', delta({sources: [{index: 2, source_id: 's3', set: {}, remove: []}]})],
    ['identity differs', delta({sources: [{index: 0, source_id: 's2', set: {}, remove: []}]})],
    ['source_id touched', delta({sources: [{index: 0, source_id: 's1',
      set: {source_id: 'z'}, remove: []}]})],
    ['repeated index', delta({sources: [{index: 0, source_id: 's1', set: {}, remove: []},
      {index: 0, source_id: 's1', set: {}, remove: []}]})],
  ];
  for (const [name, value, accepted] of cases) {
    if (accepted) {
      assert.equal(applyLiveDelta(state(), value)._live.revision, '10', name);
    } else {
      assert.throws(() => applyLiveDelta(state(), value), {message: REFUSED}, name);
    }
  }
  assert.equal(Object.prototype.polluted, undefined);
});

function collect(chunks, limit) {
  const events = [];
  const parser = new LiveEventParser((name, data) => events.push([name, data]), limit);
  for (const chunk of chunks) parser.push(new TextEncoder().encode(chunk));
  return events;
}

test('event framing: CR LF split across chunks, comments, fields and the BOM', () => {
  assert.deepEqual(collect(['event: delta\r', '\ndata: {"a":1}\r', '\n\r', '\n']),
      [['delta', '{"a":1}']]);
  assert.deepEqual(collect(['\ufeffdata: one\ndata:two\r\r: comment\nid: 7\nretry: 1\n',
    'data\n\n']), [['message', 'one\ntwo'], ['message', '']]);
  assert.deepEqual(collect(['event: x\n\ndata: y\n\n']), [['message', 'y']]);
  assert.throws(() => collect(['data: ' + 'x'.repeat(100) + '\n\n'], 64),
      {message: 'Live event exceeded the size limit.'});
  const many = Array.from({length: 1500}, (_, i) => `data: ${i}\n`).join('') + '\n';
  const [[, data]] = collect([many]);
  assert.equal(data, Array.from({length: 1500}, (_, i) => String(i)).join('\n'));
});

test('event framing agrees with eventsource-parser on split streams', (t) => {
  let createParser;
  try {
    const require = createRequire(new URL('../browser/package.json', import.meta.url));
    ({createParser} = require('eventsource-parser'));
  } catch {
    t.skip('eventsource-parser is not installed (npm install in tests/browser)');
    return;
  }
  const stream = ': hello\r\nevent: delta\r\ndata: {"a":1}\r\n\r\ndata: x\rdata: y\r\r' +
      'event: other\ndata: z\n\nid: 3\ndata: w\n\n';
  for (const size of [1, 2, 3, 7, 64]) {
    const ours = [];
    const theirs = [];
    const parser = new LiveEventParser((name, data) => ours.push([name, data]));
    const peer = createParser({onEvent: (event) => theirs.push([event.event ?? 'message',
      event.data])});
    const bytes = new TextEncoder().encode(stream);
    const decoder = new TextDecoder();
    for (let at = 0; at < bytes.length; at += size) {
      const chunk = bytes.subarray(at, at + size);
      parser.push(chunk);
      peer.feed(decoder.decode(chunk, {stream: true}));
    }
    assert.deepEqual(ours, theirs, `chunks of ${size}`);
  }
});

// A scripted state client: each snapshot call takes the next script entry.
function scriptedClient(script, clock) {
  return {
    snapshots: 0,
    async stateSnapshot(signal) {
      this.snapshots += 1;
      const entry = script.shift() ?? {error: new Error('closed')};
      if (entry.error) throw entry.error;
      return {value: entry.value, sampledAt: clock()};
    },
    streamLive(epoch, after, opened, receive, signal) {
      opened();
      this.receive = receive;
      return new Promise((resolve, reject) => {
        signal.addEventListener('abort', () => reject(new DOMException('x', 'AbortError')));
        this.end = resolve;
      });
    },
  };
}

test('retry delays double up to 8000 ms; a 401 stops the loop for good', async (t) => {
  t.mock.timers.enable({apis: ['setTimeout']});
  let now = 0;
  const clock = () => now;
  const failures = Array.from({length: 7}, () => ({error: new Error('refused')}));
  const client = scriptedClient([...failures, {error: new ApiError(401, 'x')}], clock);
  const calls = [];
  const live = new LiveState(client, {snapshot() {}, connected(flag) {
    calls.push(flag);
  }, unauthorized() {
    calls.push('unauthorized');
  }}, {clock});
  live.start();
  for (let i = 0; i < 10; i += 1) {
    await new Promise((resolve) => setImmediate(resolve));
    t.mock.timers.tick(8000);
  }
  assert.deepEqual(live.delays, [250, 500, 1000, 2000, 4000, 8000, 8000]);
  assert.equal(calls.at(-1), 'unauthorized');
  assert.equal(client.snapshots, 8);
  assert.equal(live.running, false);
});

test('no accepted delta within 2000 ms of sampling marks the page disconnected', async (t) => {
  t.mock.timers.enable({apis: ['setTimeout']});
  let now = 10000;
  const clock = () => now;
  const client = scriptedClient([{value: state()}], clock);
  const connected = [];
  const snapshots = [];
  const live = new LiveState(client, {
    snapshot(value, sampledAt, full) {
      snapshots.push([value._live.revision, sampledAt, full]);
    },
    connected(flag) {
      connected.push(flag);
    },
    unauthorized() {},
  }, {clock});
  live.start();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(connected, [false, true]);
  // A delta 1500 ms later: its sampling time comes from the server's uptime.
  now += 1500;
  const frame = `event: delta\ndata: ${JSON.stringify(delta({set: {uptime_ms: 2500}}))}\n\n`;
  client.receive(new TextEncoder().encode(frame));
  assert.deepEqual(snapshots.at(-1), ['6', 10000 + 1500 - 1, false]);
  // Stale 2000 ms after that sampling time: 1999 ms from now.
  t.mock.timers.tick(1998);
  assert.equal(connected.at(-1), true);
  t.mock.timers.tick(1);
  assert.equal(connected.at(-1), false);
  live.stop();
});
