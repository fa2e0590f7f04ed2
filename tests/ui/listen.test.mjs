// Browser listening: the lease and frame readers, the player's scheduling bounds against a
// scripted audio context, and the panel's owner step against a scripted client (slow answers,
// replaced selections, the sign-out release).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {test} from 'node:test';
import {LISTEN_TEXTS, PcmPlayer, decodePcm, parseLease,
  parsePcmPage} from '../../ui/assets/listen.js';

const LEASE = {lease_id: 'a'.repeat(32), rate: 48000, frame_samples: 480, sample_format: 'S24LE',
  generation: 1, source_id: 'studio', channels: [1, 2]};

function frame(sequence, overrides = {}) {
  const bytes = new Uint8Array(480 * 2 * 3);
  return {protocol: 1, type: 'pcm', valid: true, rate: 48000, frames: 480,
    sample_format: 'S24LE', channel_indices: [1, 2], channels: 2, source_id: 'studio',
    listen_generation: 1, engine_run: 'b'.repeat(32), stream_generation: 1, sequence,
    data: Buffer.from(bytes).toString('base64'), ...overrides};
}

function page(frames, overrides = {}) {
  return {frames, discontinuity: false, dropped: 0, expires_in_ms: 3000, ...overrides};
}

test('leases: rate, frame size, format, channels and programme', () => {
  assert.equal(parseLease(LEASE).frame_samples, 480);
  const cases = [
    ['frame_samples not rate / 100', {frame_samples: 441}, 'Invalid listening number'],
    ['an unsupported rate', {rate: 32000, frame_samples: 320}, 'Invalid listening number'],
    ['generation 0', {generation: 0}, 'Invalid listening number'],
    ['32-bit float samples', {sample_format: 'F32LE'}, 'Unsupported listening lease'],
    ['an upper-case lease', {lease_id: 'A'.repeat(32)}, 'Invalid listening identity'],
    ['three channels', {channels: [1, 2, 3]}, 'Invalid listening channels'],
    ['channel 65', {channels: [65]}, 'Invalid listening channels'],
    ['the same channel twice', {channels: [2, 2]}, 'Duplicate listening channels'],
    ['programme roles without a programme', {programme_channels: [1, 2]},
      'Invalid programme selection'],
    ['a programme with a blank', {programme_id: 'main mix', programme_channels: [1, 2]},
      'Invalid programme identity'],
    ['a programme with one role for two channels', {programme_id: 'main',
      programme_channels: [1]}, 'Invalid programme selection'],
  ];
  for (const [name, change, message] of cases) {
    assert.throws(() => parseLease({...LEASE, ...change}), {message}, name);
  }
  assert.equal(parseLease({...LEASE, rate: 44100, frame_samples: 441}).rate, 44100);
});

test('frame pages: bounds and the frames of this lease only', () => {
  const lease = parseLease(LEASE);
  assert.equal(parsePcmPage(page([frame(1), frame(2)]), lease).frames.length, 2);
  const frames = Array.from({length: 11}, (_, i) => frame(i + 1));
  assert.throws(() => parsePcmPage(page(frames), lease), {message: 'Invalid listening batch'});
  const cases = [
    ['another listening generation', page([frame(1)], {generation: 2}),
      'Replaced listening lease'],
    ['another rate', page([frame(1, {rate: 96000})]), 'Mismatched listening frame'],
    ['other channels', page([frame(1, {channel_indices: [1, 3]})]), 'Mismatched listening frame'],
    ['an invalid frame', page([frame(1, {valid: false})]), 'Mismatched listening frame'],
    ['a short engine run', page([frame(1, {engine_run: 'b'})]),
      'Invalid listening engine identity'],
    ['one byte short', page([frame(1, {data: Buffer.alloc(2879).toString('base64')})]),
      'Invalid listening PCM length'],
    ['URL-safe Base64', page([frame(1, {data: `${'_'.repeat(3836)}AAAA`})]),
      'Invalid listening PCM'],
    ['expiry beyond 3 s', page([], {expires_in_ms: 3001}), 'Invalid listening batch'],
  ];
  for (const [name, value, message] of cases) {
    assert.throws(() => parsePcmPage(value, lease), {message}, name);
  }
});

test('PCM decoding: sign extension and scale, buffer zeroed', () => {
  const bytes = Uint8Array.from([0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
    0xff, 0xff, 0xff]);
  const [left, right] = decodePcm(bytes, 2, 2, 'S24LE');
  assert.equal(left[0], 8388607 / 8388608);
  assert.equal(right[0], -1);
  assert.equal(left[1], 1 / 8388608);
  assert.equal(right[1], -1 / 8388608);
  assert.ok(bytes.every((b) => b === 0));
  const [mono] = decodePcm(Uint8Array.from([0x00, 0x80, 0xff, 0x7f]), 1, 2, 'S16LE');
  assert.deepEqual([...mono], [-1, 32767 / 32768]);
});

// A scripted audio context: time moves only when the test moves it.
class FakeContext {
  currentTime = 0;
  state = 'running';
  destination = {};
  sources = [];
  createGain() {
    return {gain: {value: 1}, connect() {}, disconnect() {}};
  }
  createBuffer(channels, length, rate) {
    const data = Array.from({length: channels}, () => new Float32Array(length));
    return {duration: length / rate, copyToChannel: (samples, c) => data[c].set(samples), data};
  }
  createBufferSource() {
    const node = {connect() {}, disconnect() {}, stopped: false, start: (at) => {
      node.at = at;
    }, stop: () => {
      node.stopped = true;
    }};
    this.sources.push(node);
    return node;
  }
  async resume() {
    this.state = 'running';
  }
  async close() {
    this.state = 'closed';
  }
}

function playable(sequence, extra = {}) {
  return {sequence, engine_run: 'b'.repeat(32), stream_generation: 1, listen_generation: 1,
    source_id: 'studio', sample_format: 'S24LE', rate: 48000, frames: 480,
    samples: [new Float32Array(480).fill(0.5), new Float32Array(480).fill(0.5)], ...extra};
}

test('the player: last 8 of 10 played, at most 100 ms ahead, samples zeroed', () => {
  const context = new FakeContext();
  const player = new PcmPlayer(context);
  const batch = Array.from({length: 10}, (_, i) => playable(i + 1));
  player.play(batch, false);
  assert.equal(context.sources.length, 8);
  assert.equal(player.dropped, 2);
  assert.ok(batch.every((f) => f.samples.every((s) => s.every((v) => v === 0))),
      'every sample buffer is zeroed once played or dropped');
  assert.ok(player.bufferedMs() <= 100 + 1e-9);
  assert.ok(Math.abs(context.sources[0].at - 0.01) < 1e-9, 'playback starts 10 ms ahead');
  // With 90 ms buffered, one more frame would pass 90 ms: the scheduled audio is flushed first.
  player.play([playable(11)], false);
  assert.equal(player.dropped, 2 + 8);
  // A frame not above the last sequence is dropped; a gap flushes what is scheduled.
  context.currentTime = 0.015;
  const before = player.dropped;
  player.play([playable(11)], false);
  assert.equal(player.dropped, before + 1);
  player.play([playable(13)], false);
  assert.ok(context.sources[8].stopped, 'a gap flushes');
  assert.ok(player.bufferedMs() <= 20 + 1e-6, 'after a flush playback restarts 10 ms ahead');
  // Nothing ever lands more than 100 ms ahead.
  for (let i = 14; i < 40; i += 1) player.play([playable(i)], false);
  assert.ok(Math.max(...context.sources.map((n) => n.at)) + 0.01 <= context.currentTime + 0.1 +
      1e-9);
});

test('the panel: a slow answer resets, a changed selection releases its late lease', async () => {
  const {ListenPanel} = await import('../../ui/assets/listen.js');
  // The panel needs a document only for its controls; a minimal one is enough.
  globalThis.document ??= minimalDocument();
  const wakes = [];
  const panel = new ListenPanel({createContext: () => new FakeContext(),
    wake: () => wakes.push(1)});
  const source = {source_id: 'studio', label: 'Studio', format: 'L24', rate: 48000, channels: 2,
    decoder_mode: 'decode_active', enabled: true, programmes: []};
  panel.updateSources([source], true);
  assert.equal(panel.startButton.disabled, false);
  panel.startButton.click();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.ok(panel.active);
  const calls = [];
  let delay = 0;
  const client = {async request(path, body) {
    calls.push([path, body]);
    if (path === '/api/v1/listen/start') return {...LEASE, client_id: undefined};
    if (path === '/api/v1/listen/stop') return null;
    await new Promise((resolve) => setTimeout(resolve, delay));
    return page([frame(calls.length)]);
  }};
  await panel.step(client);
  assert.match(panel.status.textContent, /^Listening · Studio · L24 · CH 1 \/ CH 2$/);
  delay = 151;
  await panel.step(client);
  assert.equal(panel.status.textContent, LISTEN_TEXTS.slow);
  // A selection change stops with its text and leaves the lease to be released.
  panel.mode.value = 'mono';
  panel.mode.dispatchEvent('change');
  assert.equal(panel.status.textContent, LISTEN_TEXTS.selectionChanged);
  assert.deepEqual(panel.releaseRequest(), {lease_id: LEASE.lease_id, client_id: panel.clientId});
  await panel.step(client);
  assert.deepEqual(calls.at(-1), ['/api/v1/listen/stop', {lease_id: LEASE.lease_id,
    client_id: panel.clientId}]);
  assert.equal(panel.releaseRequest(), null);
});

test('sox sine frames decode to sox\'s own samples', (t) => {
  let raw24;
  let raw16;
  try {
    raw24 = execFileSync('sox', ['-n', '-t', 'raw', '-r', '48000', '-e', 'signed', '-b', '24',
      '-c', '2', '-L', '-', 'synth', '0.01', 'sine', '997', 'gain', '-3']);
    raw16 = execFileSync('sox', ['-n', '-t', 'raw', '-r', '48000', '-e', 'signed', '-b', '16',
      '-c', '2', '-L', '-', 'synth', '0.01', 'sine', '997', 'gain', '-3']);
  } catch {
    t.skip('sox is not installed');
    return;
  }
  for (const [raw, format, width, scale] of [[raw24, 'S24LE', 3, 8388608],
    [raw16, 'S16LE', 2, 32768]]) {
    assert.equal(raw.length, 480 * 2 * width);
    const lease = parseLease({...LEASE, sample_format: format});
    const [decoded] = parsePcmPage(page([frame(1, {sample_format: format,
      data: raw.toString('base64')})]), lease).frames;
    for (let i = 0; i < 480; i += 1) {
      for (let c = 0; c < 2; c += 1) {
        const at = (i * 2 + c) * width;
        const expected = width === 3 ? raw.readIntLE(at, 3) : raw.readInt16LE(at);
        assert.equal(decoded.samples[c][i], expected / scale);
      }
    }
    assert.ok(decoded.samples[0].some((v) => v !== 0));
  }
});

// Just enough of a document for the panel's controls: elements with children, attributes,
// text, values of selects and click and change events.
function minimalDocument() {
  class Node {
    constructor(tag) {
      this.tagName = tag.toUpperCase();
      this.children = [];
      this.attributes = new Map();
      this.listeners = new Map();
      this.dataset = {};
      this.hidden = false;
      this.disabled = false;
      this.textContent = '';
      this.className = '';
      this._value = '';
    }
    get value() {
      if (this.tagName === 'SELECT') {
        const chosen = this.children.find((o) => o.selected) ?? this.children.find((o) => !o.disabled);
        return chosen?._value ?? '';
      }
      return this._value;
    }
    set value(v) {
      if (this.tagName === 'SELECT') {
        for (const o of this.children) o.selected = o._value === String(v);
      } else {
        this._value = String(v);
      }
    }
    append(...nodes) {
      for (const n of nodes) this.children.push(typeof n === 'string' ? {text: n} : n);
    }
    replaceChildren(...nodes) {
      this.children = [];
      this.append(...nodes);
    }
    setAttribute(k, v) {
      this.attributes.set(k, String(v));
    }
    getAttribute(k) {
      return this.attributes.get(k) ?? null;
    }
    addEventListener(type, fn) {
      this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
    }
    dispatchEvent(type) {
      for (const fn of this.listeners.get(type) ?? []) fn({});
    }
    click() {
      if (!this.disabled) this.dispatchEvent('click');
    }
    querySelector(selector) {
      const match = /option\[value="([^"]*)"\]/.exec(selector);
      return this.children.find((o) => o._value === match?.[1]) ?? null;
    }
  }
  return {createElement: (tag) => new Node(tag)};
}
