// The browser's live copy of the server state: a full snapshot from GET /api/v1/state, kept
// current by the deltas of GET /api/v1/live. Every state is tied to the local monotonic clock;
// no accepted update within 2000 ms of the last sampling time makes the copy stale. Every refusal
// and every reconnect starts again from a fresh snapshot, never from an old cursor.
import {ApiError, compareRevisions, validLiveRevision} from './api.js';

export const LIVE_FRAME_LIMIT = 8 * 1024 * 1024;
const REFUSED = 'Invalid live state; a fresh snapshot is required.';
const RESYNC = 'Live stream requires resynchronization.';
const FORBIDDEN_KEYS = new Set(['_live', '__proto__', 'constructor', 'prototype']);

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function refuse() {
  throw new Error(REFUSED);
}

function checkLiveCursor(live) {
  if (!isObject(live) || live.protocol !== 1 || typeof live.epoch !== 'string' ||
      !/^[0-9a-f]{32}$/.test(live.epoch) || !validLiveRevision(live.revision)) {
    refuse();
  }
}

// The checks every state of the loop passes: an object with a valid live cursor and a list of
// sources, whose JSON text stays within the frame limit.
export function liveSnapshot(value) {
  if (!isObject(value)) refuse();
  checkLiveCursor(value._live);
  if (!Array.isArray(value.sources)) refuse();
  if (!Number.isSafeInteger(value.uptime_ms) || value.uptime_ms < 0) refuse();
  const text = JSON.stringify(value);
  if (text.length > LIVE_FRAME_LIMIT || new TextEncoder().encode(text).length > LIVE_FRAME_LIMIT) {
    refuse();
  }
  return value;
}

function checkChanges(set, remove) {
  if (!isObject(set) || !Array.isArray(remove)) refuse();
  const removed = new Set();
  for (const key of remove) {
    if (typeof key !== 'string' || removed.has(key) || FORBIDDEN_KEYS.has(key)) refuse();
    removed.add(key);
  }
  for (const key of Object.keys(set)) {
    if (FORBIDDEN_KEYS.has(key) || removed.has(key)) refuse();
  }
}

function applyChanges(target, set, remove) {
  for (const [key, value] of Object.entries(set)) {
    Object.defineProperty(target, key, {value, enumerable: true, writable: true,
      configurable: true});
  }
  for (const key of remove) delete target[key];
}

// A new state from the raw state and one delta; values replace whole, never merge deeply.
export function applyLiveDelta(state, delta) {
  const live = state?._live;
  if (!isObject(delta) || delta.protocol !== 1 || !isObject(live) || delta.epoch !== live.epoch ||
      delta.from !== live.revision || !validLiveRevision(delta.to) ||
      compareRevisions(delta.to, delta.from) <= 0 || !Array.isArray(delta.sources)) {
    refuse();
  }
  checkChanges(delta.set, delta.remove);
  const next = {...state};
  applyChanges(next, delta.set, delta.remove);
  const replacesSources = 'sources' in delta.set || delta.remove.includes('sources');
  if (replacesSources) {
    if (!Array.isArray(next.sources) || delta.sources.length !== 0) refuse();
  } else {
    const sources = [...state.sources];
    const seen = new Set();
    for (const change of delta.sources) {
      if (!isObject(change) || !Number.isSafeInteger(change.index) || change.index < 0 ||
          seen.has(change.index) || change.index >= sources.length) {
        refuse();
      }
      seen.add(change.index);
      const source = sources[change.index];
      if (!isObject(source) || typeof change.source_id !== 'string' ||
          source.source_id !== change.source_id) {
        refuse();
      }
      checkChanges(change.set, change.remove);
      if ('source_id' in change.set || change.remove.includes('source_id')) refuse();
      const copy = {...source};
      applyChanges(copy, change.set, change.remove);
      sources[change.index] = copy;
    }
    next.sources = sources;
  }
  next._live = {protocol: 1, epoch: live.epoch, revision: delta.to};
  return liveSnapshot(next);
}

// ---------------------------------------------------------------------------------------------
// Server-sent event framing over raw bytes.

const LF = 0x0a;
const CR = 0x0d;
const MAX_DATA_LINES = 1024;

export class LiveEventParser {
  #emit;
  #limit;
  #line;
  #length = 0;
  #pendingCr = false;
  #firstLine = true;
  #eventBytes = 0;
  #name = '';
  #data = [];
  #decoder = new TextDecoder('utf-8', {fatal: true, ignoreBOM: true});

  constructor(emit, limit = LIVE_FRAME_LIMIT) {
    this.#emit = emit;
    this.#limit = limit;
    this.#line = new Uint8Array(Math.min(1024, limit));
  }

  push(bytes) {
    let start = 0;
    const count = (n) => {
      this.#eventBytes += n;
      if (this.#eventBytes > this.#limit) throw new Error('Live event exceeded the size limit.');
    };
    for (let at = 0; at < bytes.length; at += 1) {
      const byte = bytes[at];
      if (this.#pendingCr) {
        this.#pendingCr = false;
        if (byte === LF) {
          count(1);
          start = at + 1;
          continue;
        }
      }
      if (byte !== LF && byte !== CR) continue;
      this.#append(bytes.subarray(start, at), count);
      count(1);
      start = at + 1;
      if (byte === CR) this.#pendingCr = true;
      this.#endLine();
    }
    this.#append(bytes.subarray(start), count);
  }

  // The end of the stream: an event without its closing blank line is dropped.
  finish() {
    this.#length = 0;
    this.#data = [];
    this.#name = '';
    this.#eventBytes = 0;
    this.#pendingCr = false;
  }

  #append(part, count) {
    if (part.length === 0) return;
    count(part.length);
    const needed = this.#length + part.length;
    if (needed > this.#line.length) {
      let size = this.#line.length;
      while (size < needed) size = Math.min(size * 2, this.#limit);
      const grown = new Uint8Array(size);
      grown.set(this.#line.subarray(0, this.#length));
      this.#line = grown;
    }
    this.#line.set(part, this.#length);
    this.#length = needed;
  }

  #endLine() {
    let text = this.#decoder.decode(this.#line.subarray(0, this.#length));
    this.#length = 0;
    if (this.#firstLine) {
      this.#firstLine = false;
      if (text.startsWith('\ufeff')) text = text.slice(1);
    }
    if (text === '') {
      if (this.#data.length > 0) {
        const name = this.#name === '' ? 'message' : this.#name;
        const data = this.#data.join('\n');
        this.#data = [];
        this.#name = '';
        this.#eventBytes = 0;
        this.#emit(name, data);
      } else {
        this.#name = '';
        this.#eventBytes = 0;
      }
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') {
      this.#name = value;
    } else if (field === 'data') {
      this.#data.push(value);
      if (this.#data.length > MAX_DATA_LINES) this.#data = [this.#data.join('\n')];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The live loop

export const RETRY_MIN_MS = 250;
export const RETRY_MAX_MS = 8000;
export const STALE_MS = 2000;

export class LiveState {
  #generation = 0;
  #controller = null;
  #retryTimer = null;
  #staleTimer = null;
  #wake = null;
  #delay = RETRY_MIN_MS;

  // callbacks: snapshot(value, sampledAt, full), connected(flag), unauthorized().
  constructor(client, callbacks, options = {}) {
    this.client = client;
    this.callbacks = callbacks;
    this.retryMinMs = options.retryMinMs ?? RETRY_MIN_MS;
    this.retryMaxMs = options.retryMaxMs ?? RETRY_MAX_MS;
    this.staleMs = options.staleMs ?? STALE_MS;
    this.clock = options.clock ?? (() => performance.now());
    this.delays = [];
  }

  get running() {
    return this.#generation % 2 === 1;
  }

  start() {
    this.stop();
    this.#generation += 1;
    this.#delay = this.retryMinMs;
    this.#run(this.#generation);
  }

  stop() {
    if (this.running) this.#generation += 1;
    this.#controller?.abort();
    this.#controller = null;
    clearTimeout(this.#retryTimer);
    clearTimeout(this.#staleTimer);
    this.#retryTimer = null;
    this.#staleTimer = null;
    this.#wake?.();
    this.#wake = null;
  }

  #current(generation) {
    return generation === this.#generation;
  }

  #checkSample(time) {
    const now = this.clock();
    if (!Number.isFinite(time) || time > now + 1 || now - time >= this.staleMs) refuse();
  }

  #armStale(generation, sampledAt, controller) {
    clearTimeout(this.#staleTimer);
    const wait = Math.max(0, sampledAt + this.staleMs - this.clock());
    this.#staleTimer = setTimeout(() => {
      if (!this.#current(generation)) return;
      this.callbacks.connected(false);
      controller.abort();
    }, wait);
  }

  async #run(generation) {
    while (this.#current(generation)) {
      this.callbacks.connected(false);
      const controller = new AbortController();
      this.#controller = controller;
      try {
        const {value, sampledAt} = await this.client.stateSnapshot(controller.signal);
        if (!this.#current(generation)) return;
        liveSnapshot(value);
        this.#checkSample(sampledAt);
        const anchor = {time: sampledAt, uptime: value.uptime_ms};
        let state = value;
        this.callbacks.snapshot(value, sampledAt, true);
        this.#armStale(generation, sampledAt, controller);
        const parser = new LiveEventParser((name, data) => {
          if (!this.#current(generation)) return;
          if (name !== 'delta') throw new Error(RESYNC);
          let delta;
          try {
            delta = JSON.parse(data);
          } catch {
            refuse();
          }
          const next = applyLiveDelta(state, delta);
          if (next.uptime_ms < state.uptime_ms) refuse();
          const time = anchor.time + (next.uptime_ms - anchor.uptime) - 1;
          this.#checkSample(time);
          state = next;
          this.#delay = this.retryMinMs;
          this.callbacks.snapshot(next, time, false);
          this.#armStale(generation, time, controller);
        });
        await this.client.streamLive(value._live.epoch, value._live.revision, () => {
          if (this.#current(generation)) this.callbacks.connected(true);
        }, (bytes) => parser.push(bytes), controller.signal);
        parser.finish();
      } catch (error) {
        if (!this.#current(generation)) return;
        if (error instanceof ApiError && error.status === 401) {
          clearTimeout(this.#staleTimer);
          this.callbacks.connected(false);
          this.stop();
          this.callbacks.unauthorized();
          return;
        }
      }
      if (!this.#current(generation)) return;
      controller.abort();
      clearTimeout(this.#staleTimer);
      this.callbacks.connected(false);
      const delay = this.#delay;
      this.delays.push(delay);
      this.#delay = Math.min(delay * 2, this.retryMaxMs);
      await new Promise((resolve) => {
        this.#wake = resolve;
        this.#retryTimer = setTimeout(resolve, delay);
      });
      this.#wake = null;
    }
  }
}
