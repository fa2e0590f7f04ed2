// Browser listening: the lease and PCM frame readers, the player that schedules 10 ms frames
// through Web Audio with at most 100 ms ahead, and the "Listen live" panel. One browser owns the
// server's feed at a time; nothing is recorded, cached or replayed: every sample buffer is zeroed
// once it was played, dropped or refused, and every unexpected answer stops with a fixed text.
import {LAYOUT_ROLES} from './config-model.js';

const LEASE_RESPONSE = 'Invalid listening response';
const LEASE_IDENTITY = 'Invalid listening identity';
const LEASE_NUMBER = 'Invalid listening number';
const FRAME_MISMATCH = 'Mismatched listening frame';
const MAX_FRAMES = 10;
const PLAY_FRAMES = 8;
const START_AHEAD_S = 0.01;
const MAX_AHEAD_S = 0.1;
const FLUSH_BUDGET_MS = 90;
const SLOW_ANSWER_MS = 150;
const RECENT_PCM_MS = 500;
export const FAST_POLL_MS = 40;

const T = {
  initial: 'Not listening · one browser can own the listening feed.',
  noAudio: 'This browser does not provide Web Audio playback.',
  starting: 'Starting playback in this browser…',
  blocked: 'Playback was blocked by the browser. Click Start listening to try again.',
  noOutput: 'Unable to open the browser audio output.',
  stoppedLocally: 'Stopped locally. The server feed expires within 3 seconds without polling.',
  released: 'Stopped · this browser’s feed was released.',
  releasing: 'Stopped locally. Releasing this browser’s feed…',
  wrong: 'Wrong listener selection',
  slow: 'Listening buffer reset after a slow response. Waiting for fresh audio.',
  expiredAuth: 'Listening stopped: authentication expired.',
  owned: 'Another browser owns the listening feed. Start again after it releases the feed.',
  leaseGone: 'Listening lease expired or belongs to another browser. Start again to request a ' +
      'feed.',
  unverified: 'Listening stopped: fresh audio could not be verified. The server feed expires ' +
      'within 3 seconds without polling.',
  selectionChanged: 'Selection changed. Start listening to open the new feed.',
  unavailable: 'Listening stopped: source or connection unavailable.',
  epochChanged: 'Listening stopped: HTTP source epoch changed. Start listening explicitly again.',
  formatChanged: 'Listening stopped: source format or channels changed. Start listening to open ' +
      'the new feed.',
  programmeChanged: 'Listening stopped: programme mapping changed. Select roles and start again.',
  analysisOnly: 'Listening is unsupported for analysis-only sources.',
  distinct: 'Choose two different channels for stereo playback.',
  note: 'Starts only when you click. Switching sources or stopping discards buffered audio. ' +
      'Programme selection plays only the chosen one or two roles in order, with no downmix. ' +
      'Native-rate audio is explicitly resampled by Web Audio to this browser’s output rate. ' +
      'Listening does not change meter measurements. This live-listening control does not ' +
      'record or replay audio. Administrators manage optional filesystem logging separately.',
};
export const LISTEN_TEXTS = Object.freeze(T);

// ---------------------------------------------------------------------------------------------
// Readers

function refuse(message) {
  throw new Error(message);
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function bytesPerSample(format) {
  return format === 'S24LE' ? 3 : 2;
}

// The answer of POST /api/v1/listen/start.
export function parseLease(value) {
  if (!isPlainObject(value)) refuse(LEASE_RESPONSE);
  if (typeof value.lease_id !== 'string' || !/^[0-9a-f]{32}$/.test(value.lease_id)) {
    refuse(LEASE_IDENTITY);
  }
  if (![44100, 48000, 96000].includes(value.rate)) refuse(LEASE_NUMBER);
  if (value.frame_samples !== value.rate / 100) refuse(LEASE_NUMBER);
  if (value.sample_format !== 'S16LE' && value.sample_format !== 'S24LE') {
    refuse('Unsupported listening lease');
  }
  if (!Number.isSafeInteger(value.generation) || value.generation < 1) refuse(LEASE_NUMBER);
  if (typeof value.source_id !== 'string' || value.source_id.length < 1 ||
      value.source_id.length > 2048) {
    refuse(LEASE_IDENTITY);
  }
  const channels = value.channels;
  if (!Array.isArray(channels) || channels.length < 1 || channels.length > 2 ||
      channels.some((c) => !Number.isSafeInteger(c) || c < 1 || c > 64)) {
    refuse('Invalid listening channels');
  }
  if (new Set(channels).size !== channels.length) refuse('Duplicate listening channels');
  let programme = null;
  let roles = null;
  if (value.programme_id !== undefined && value.programme_id !== null) {
    if (typeof value.programme_id !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(value.programme_id)) {
      refuse('Invalid programme identity');
    }
    programme = value.programme_id;
    roles = value.programme_channels;
    if (!Array.isArray(roles) || roles.length !== channels.length ||
        roles.some((r) => !Number.isSafeInteger(r) || r < 1 || r > 64)) {
      refuse('Invalid programme selection');
    }
    roles = [...roles];
  } else if (value.programme_channels !== undefined && value.programme_channels !== null) {
    refuse('Invalid programme selection');
  }
  return {lease_id: value.lease_id, rate: value.rate, frame_samples: value.frame_samples,
    sample_format: value.sample_format, generation: value.generation, source_id: value.source_id,
    channels: [...channels], programme_id: programme, programme_channels: roles};
}

function decodeBase64(data, expected) {
  if (typeof data !== 'string' || data.length > 7680 || data.length % 4 !== 0 ||
      !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) {
    refuse('Invalid listening PCM');
  }
  let binary;
  try {
    binary = atob(data);
  } catch {
    refuse('Invalid listening PCM');
  }
  if (binary.length !== expected) refuse('Invalid listening PCM length');
  const bytes = new Uint8Array(expected);
  for (let i = 0; i < expected; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Interleaved little-endian samples to one array per channel; the byte buffer is zeroed here.
export function decodePcm(bytes, channelCount, frameSamples, format) {
  const width = bytesPerSample(format);
  const out = Array.from({length: channelCount}, () => new Float32Array(frameSamples));
  let offset = 0;
  for (let i = 0; i < frameSamples; i += 1) {
    for (let c = 0; c < channelCount; c += 1) {
      if (width === 3) {
        let v = bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16);
        if (v & 0x800000) v -= 0x1000000;
        out[c][i] = v / 8388608;
      } else {
        let v = bytes[offset] | (bytes[offset + 1] << 8);
        if (v & 0x8000) v -= 0x10000;
        out[c][i] = v / 32768;
      }
      offset += width;
    }
  }
  bytes.fill(0);
  return out;
}

export function zeroFrames(frames) {
  for (const frame of frames) for (const samples of frame.samples) samples.fill(0);
}

// The answer of GET /api/v1/listen/<lease>/frames, checked against its lease.
export function parsePcmPage(value, lease) {
  if (!isPlainObject(value) || !Array.isArray(value.frames) || value.frames.length > MAX_FRAMES ||
      typeof value.discontinuity !== 'boolean' || !Number.isSafeInteger(value.dropped) ||
      value.dropped < 0 || !Number.isSafeInteger(value.expires_in_ms) || value.expires_in_ms < 0 ||
      value.expires_in_ms > 3000) {
    refuse('Invalid listening batch');
  }
  if (value.generation !== undefined && value.generation !== lease.generation) {
    refuse('Replaced listening lease');
  }
  const frames = [];
  try {
    for (const frame of value.frames) {
      if (!isPlainObject(frame) || frame.protocol !== 1 || frame.type !== 'pcm' ||
          frame.valid !== true || frame.rate !== lease.rate ||
          frame.frames !== lease.frame_samples || frame.sample_format !== lease.sample_format ||
          !Array.isArray(frame.channel_indices) ||
          frame.channel_indices.length !== lease.channels.length ||
          frame.channel_indices.some((c, i) => c !== lease.channels[i]) ||
          frame.channels !== lease.channels.length || frame.source_id !== lease.source_id ||
          frame.listen_generation !== lease.generation) {
        refuse(FRAME_MISMATCH);
      }
      if (typeof frame.engine_run !== 'string' || !/^[0-9a-f]{32}$/.test(frame.engine_run)) {
        refuse('Invalid listening engine identity');
      }
      if (!Number.isSafeInteger(frame.stream_generation) || frame.stream_generation < 1 ||
          !Number.isSafeInteger(frame.sequence) || frame.sequence < 0) {
        refuse(FRAME_MISMATCH);
      }
      const bytes = decodeBase64(frame.data,
          lease.frame_samples * lease.channels.length * bytesPerSample(lease.sample_format));
      frames.push({
        sequence: frame.sequence,
        engine_run: frame.engine_run,
        stream_generation: frame.stream_generation,
        listen_generation: frame.listen_generation,
        source_id: frame.source_id,
        sample_format: frame.sample_format,
        rate: frame.rate,
        frames: frame.frames,
        samples: decodePcm(bytes, lease.channels.length, lease.frame_samples,
            lease.sample_format),
      });
    }
  } catch (error) {
    zeroFrames(frames);
    throw error;
  }
  return {frames, discontinuity: value.discontinuity, dropped: value.dropped,
    expires_in_ms: value.expires_in_ms};
}

// ---------------------------------------------------------------------------------------------
// Player

function streamIdentity(frame) {
  return [frame.source_id, frame.engine_run, frame.stream_generation, frame.listen_generation,
    frame.sample_format, frame.rate].join('\u0000');
}

export class PcmPlayer {
  #scheduled = new Set();
  #endTime = 0;
  #identity = null;
  #lastSequence = null;
  #epoch = 0;

  constructor(context, options = {}) {
    this.context = context;
    this.rendered = options.rendered ?? null;
    this.flushed = options.flushed ?? null;
    this.dropped = 0;
    this.gain = context.createGain();
    this.gain.gain.value = 0.25;
    this.gain.connect(context.destination);
  }

  setVolume(level) {
    const value = Math.min(1, Math.max(0, Number(level)));
    this.gain.gain.value = Number.isFinite(value) ? value : 0;
  }

  bufferedMs() {
    if (this.#scheduled.size === 0) return 0;
    return Math.max(0, (this.#endTime - this.context.currentTime) * 1000);
  }

  #drop(frame) {
    this.dropped += 1;
    for (const samples of frame.samples) samples.fill(0);
  }

  play(frames, discontinuity) {
    if (discontinuity) this.reset();
    const kept = frames.slice(-PLAY_FRAMES);
    for (const frame of frames.slice(0, frames.length - kept.length)) this.#drop(frame);
    if (kept.length > 0 && this.bufferedMs() + 10 * kept.length > FLUSH_BUDGET_MS) this.flush();
    for (const frame of kept) this.#schedule(frame);
  }

  #schedule(frame) {
    const identity = streamIdentity(frame);
    if (identity !== this.#identity) {
      this.reset();
      this.#identity = identity;
    }
    if (this.#lastSequence !== null) {
      if (frame.sequence <= this.#lastSequence) {
        this.#drop(frame);
        return;
      }
      if (frame.sequence > this.#lastSequence + 1) this.flush();
    }
    const now = this.context.currentTime;
    let start = this.#scheduled.size === 0 || this.#endTime <= now ? now + START_AHEAD_S :
      this.#endTime;
    const duration = frame.frames / frame.rate;
    if (start + duration > now + MAX_AHEAD_S) {
      this.flush();
      start = now + START_AHEAD_S;
    }
    const buffer = this.context.createBuffer(frame.samples.length, frame.frames, frame.rate);
    frame.samples.forEach((samples, channel) => {
      buffer.copyToChannel(samples, channel);
      samples.fill(0);
    });
    const node = this.context.createBufferSource();
    node.buffer = buffer;
    node.connect(this.gain);
    const epoch = this.#epoch;
    const sequence = frame.sequence;
    node.onended = () => {
      if (!this.#scheduled.delete(node)) return;
      node.disconnect();
      if (epoch === this.#epoch && this.context.state === 'running') this.rendered?.(sequence);
    };
    node.start(start);
    this.#scheduled.add(node);
    this.#endTime = start + duration;
    this.#lastSequence = frame.sequence;
  }

  flush() {
    for (const node of this.#scheduled) {
      try {
        node.stop();
      } catch {
        // A node that already ended cannot be stopped again.
      }
      node.disconnect();
      this.dropped += 1;
    }
    this.#scheduled.clear();
    this.#endTime = 0;
    this.#epoch += 1;
    this.flushed?.();
  }

  reset() {
    this.flush();
    this.#identity = null;
    this.#lastSequence = null;
  }

  async close() {
    this.reset();
    this.gain.disconnect();
    await this.context.close();
    if (this.context.state !== 'closed') throw new Error('Audio output did not close');
  }
}

// ---------------------------------------------------------------------------------------------
// Panel

function el(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function option(label, value, disabled = false) {
  const node = el('option', '', label);
  node.value = value;
  node.disabled = disabled;
  return node;
}

function sampleFormat(source) {
  return source.format === 'L16' ? 'S16LE' : 'S24LE';
}

function programmeSignature(programme) {
  return JSON.stringify([programme.programme_id, programme.layout, programme.channels]);
}

export class ListenPanel {
  constructor(options = {}) {
    this.createContext = options.createContext ?? (() => {
      const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
      return Context === undefined ? null : new Context({latencyHint: 'interactive'});
    });
    this.onUnauthorized = options.onUnauthorized ?? (() => {});
    this.wake = options.wake ?? (() => {});
    this.clientId = crypto.randomUUID();
    this.sources = [];
    this.online = false;
    this.lease = null;
    this.pendingStart = null;
    this.pendingStop = null;
    this.starting = false;
    this.player = null;
    this.after = 0;
    this.lastPcmAt = null;
    this.serverDrops = 0;
    this.version = 0;
    this.selection = null;
    this.identity = '';
    this.#build();
  }

  #build() {
    this.element = el('section', 'panel listen-panel');
    const head = el('div', 'panel-head');
    head.append(el('h2', 'panel-title', 'Listen live'), el('span', 'badge',
        'Transient PCM · one browser'));
    this.source = el('select', 'select');
    this.source.setAttribute('aria-label', 'Listening source');
    this.programme = el('select', 'select');
    this.programme.setAttribute('aria-label', 'Programme / physical source');
    this.mode = el('select', 'select');
    this.mode.setAttribute('aria-label', 'Mode');
    this.mode.append(option('Mono', 'mono'), option('Stereo', 'stereo'));
    this.mode.value = 'stereo';
    this.first = el('select', 'select');
    this.first.setAttribute('aria-label', 'Channel 1');
    this.second = el('select', 'select');
    this.second.setAttribute('aria-label', 'Channel 2');
    for (const control of [this.source, this.programme, this.mode, this.first, this.second]) {
      control.addEventListener('change', () => this.#selectionChanged(control));
    }
    this.level = el('input', 'range');
    this.level.type = 'range';
    this.level.min = '0';
    this.level.max = '100';
    this.level.value = '25';
    this.level.setAttribute('aria-label', 'Playback level 25%');
    this.level.addEventListener('input', () => {
      this.level.setAttribute('aria-label', `Playback level ${this.level.value}%`);
      this.player?.setVolume(Number(this.level.value) / 100);
    });
    this.startButton = el('button', 'button', 'Start listening');
    this.startButton.type = 'button';
    this.startButton.addEventListener('click', () => this.#start());
    this.stopButton = el('button', 'button secondary', 'Stop listening');
    this.stopButton.type = 'button';
    this.stopButton.addEventListener('click', () => this.stop(T.releasing));
    this.hint = el('p', 'detail-line listen-hint');
    this.status = el('p', 'detail-line listen-status', T.initial);
    this.status.setAttribute('role', 'status');
    this.status.setAttribute('aria-live', 'polite');
    this.detail = el('p', 'detail-line listen-detail');
    const row = el('div', 'row');
    row.append(this.source, this.programme, this.mode, this.first, this.second);
    const actions = el('div', 'row');
    actions.append(this.startButton, this.stopButton, this.level);
    this.element.append(head, row, actions, this.hint, this.status, this.detail,
        el('p', 'footnote', T.note));
    this.#refreshControls();
  }

  get active() {
    return this.lease !== null || this.pendingStart !== null || this.starting;
  }

  get needsFastPoll() {
    return this.active || this.pendingStop !== null;
  }

  // The snapshot's native sources and the online flag; re-checks an active selection.
  updateSources(sources, online) {
    this.sources = sources;
    this.online = online;
    const identity = JSON.stringify(sources.map((s) => [s.source_id, s.label, s.format,
      s.decoder_mode, s.enabled, s.channels, s.programmes]));
    if (identity !== this.identity) {
      this.identity = identity;
      const previous = this.source.value;
      const options = sources.map((s) => {
        const analysisOnly = s.decoder_mode === 'analysis_only';
        const encoding = analysisOnly ? s.analysis?.encoding ?? s.format : s.format;
        return option(`${s.label || s.source_id} · ${encoding}` +
            (analysisOnly ? ' · Analysis only (listening unsupported)' : ''), s.source_id,
        analysisOnly || !s.enabled);
      });
      this.source.replaceChildren(...options);
      const keep = sources.find((s) => s.source_id === previous);
      const chosen = keep ?? sources.find((s) => s.enabled && s.decoder_mode === 'decode_active');
      this.source.value = chosen?.source_id ?? '';
      this.#fillChannels();
    }
    this.#recheck();
    this.#refreshControls();
  }

  invalidateCatalogue() {}

  async stepCatalogue() {}

  #chosenSource() {
    return this.sources.find((s) => s.source_id === this.source.value) ?? null;
  }

  #chosenProgramme(source) {
    if (source === null || this.programme.value === '') return null;
    return source.programmes.find((p) => p.programme_id === this.programme.value) ?? null;
  }

  #fillChannels() {
    const source = this.#chosenSource();
    const previousProgramme = this.programme.value;
    const programmes = source?.programmes ?? [];
    this.programme.replaceChildren(option('Physical source channels', ''),
        ...programmes.map((p) => option(`${p.label} [${p.programme_id}]`, p.programme_id)));
    this.programme.value = programmes.some((p) => p.programme_id === previousProgramme) ?
      previousProgramme : '';
    this.#fillRoles();
  }

  #fillRoles() {
    const source = this.#chosenSource();
    const programme = this.#chosenProgramme(source);
    const entries = programme !== null ?
      programme.channels.map((physical, index) => [String(index + 1),
        `${LAYOUT_ROLES[programme.layout]?.[index] ?? `Role ${index + 1}`} ← physical CH ${physical}`]) :
      Array.from({length: source?.channels ?? 0}, (_, i) => [String(i + 1), `CH ${i + 1}`]);
    for (const [select, fallback] of [[this.first, '1'], [this.second, '2']]) {
      const previous = select.value;
      select.replaceChildren(...entries.map(([value, label]) => option(label, value)));
      select.value = entries.some(([value]) => value === previous) ? previous :
        (entries.some(([value]) => value === fallback) ? fallback : (entries[0]?.[0] ?? ''));
    }
    const single = entries.length < 2;
    this.mode.querySelector('option[value="stereo"]').disabled = single;
    if (single) this.mode.value = 'mono';
  }

  // The valid selection of the controls, or null.
  #selection() {
    const source = this.#chosenSource();
    if (source === null || !source.enabled || source.decoder_mode !== 'decode_active') return null;
    const programme = this.#chosenProgramme(source);
    const count = programme !== null ? programme.channels.length : source.channels;
    const stereo = this.mode.value === 'stereo';
    const picks = [Number(this.first.value)];
    if (stereo) picks.push(Number(this.second.value));
    if (picks.some((n) => !Number.isInteger(n) || n < 1 || n > count)) return null;
    if (new Set(picks).size !== picks.length) return null;
    const physical = programme !== null ? picks.map((role) => programme.channels[role - 1]) : picks;
    return {
      source_id: source.source_id,
      label: source.label || source.source_id,
      rate: source.rate ?? 48000,
      format: source.format,
      sample_format: sampleFormat(source),
      channel_count: source.channels,
      channels: physical,
      programme_id: programme?.programme_id ?? null,
      roles: programme !== null ? picks : null,
      role_labels: programme !== null ?
        picks.map((role) => LAYOUT_ROLES[programme.layout]?.[role - 1] ?? String(role)) : null,
      signature: programme !== null ? programmeSignature(programme) : null,
    };
  }

  #selectionText(s) {
    const format = s.format === 'AM824' ? 'AM824 → L24 PCM' : s.format;
    const programme = s.programme_id === null ? '' :
      ` · Programme ${s.programme_id} · roles ${s.role_labels.join(' / ')}`;
    return `${s.label}${programme} · ${format} · ${s.channels.map((c) => `CH ${c}`).join(' / ')}`;
  }

  #refreshControls() {
    const source = this.#chosenSource();
    const selection = this.#selection();
    const idle = !this.active && !this.starting;
    this.startButton.disabled = !(this.online && idle && selection !== null);
    this.stopButton.disabled = !this.active;
    let hint = '';
    if (source?.decoder_mode === 'analysis_only') hint = T.analysisOnly;
    else if (this.mode.value === 'stereo' && this.first.value !== '' &&
        this.first.value === this.second.value) {
      hint = T.distinct;
    }
    setText(this.hint, hint);
    this.hint.hidden = hint === '';
  }

  #selectionChanged(control) {
    if (control === this.source) this.#fillChannels();
    else if (control === this.programme) this.#fillRoles();
    if (this.active) this.stop(T.selectionChanged);
    this.#refreshControls();
  }

  #recheck() {
    const s = this.selection;
    if (s === null || !this.active) return;
    const source = this.sources.find((x) => x.source_id === s.source_id);
    if (!this.online || source === undefined || !source.enabled ||
        source.decoder_mode !== 'decode_active') {
      this.stop(T.unavailable);
      return;
    }
    if ((source.rate ?? 48000) !== s.rate || sampleFormat(source) !== s.sample_format ||
        source.channels !== s.channel_count) {
      this.stop(T.formatChanged);
      return;
    }
    if (s.programme_id !== null) {
      const programme = source.programmes.find((p) => p.programme_id === s.programme_id);
      if (programme === undefined || programmeSignature(programme) !== s.signature) {
        this.stop(T.programmeChanged);
      }
    }
  }

  async #start() {
    const selection = this.#selection();
    if (selection === null || this.active || !this.online) return;
    let context = null;
    try {
      context = this.createContext();
    } catch {
      this.#show(T.noOutput);
      return;
    }
    if (context === null) {
      this.#show(T.noAudio);
      return;
    }
    this.version += 1;
    const version = this.version;
    this.starting = true;
    this.selection = selection;
    this.player = new PcmPlayer(context);
    this.player.setVolume(Number(this.level.value) / 100);
    this.#show(T.starting);
    this.#refreshControls();
    try {
      await context.resume();
      if (context.state !== 'running') throw new Error('not running');
    } catch {
      if (version !== this.version) return;
      this.starting = false;
      this.stop(T.blocked);
      return;
    }
    if (version !== this.version) return;
    this.starting = false;
    this.pendingStart = selection;
    this.#refreshControls();
    this.wake();
  }

  #show(text, detail = '') {
    setText(this.status, text);
    setText(this.detail, detail);
  }

  // Stops listening with a message: closes the player and leaves the lease to be released.
  stop(message) {
    this.version += 1;
    this.starting = false;
    this.pendingStart = null;
    if (this.lease !== null) this.pendingStop = {lease_id: this.lease.lease_id, releasing: true};
    this.lease = null;
    this.selection = null;
    this.after = 0;
    this.lastPcmAt = null;
    const player = this.player;
    this.player = null;
    player?.close().catch(() => {});
    this.#show(message);
    this.#refreshControls();
    if (this.pendingStop !== null) this.wake();
  }

  // The lease the shell releases at sign-out: the current or pending-stop one.
  releaseRequest() {
    const leaseId = this.lease?.lease_id ?? this.pendingStop?.lease_id;
    return leaseId === undefined ? null : {lease_id: leaseId, client_id: this.clientId};
  }

  dispose() {
    this.stop(T.initial);
  }

  #failure(error) {
    const status = error?.status;
    if (status === 401) {
      this.stop(T.expiredAuth);
      this.onUnauthorized();
      return;
    }
    if (status === 409) this.stop(T.owned);
    else if (status === 404 || status === 403) this.stop(T.leaseGone);
    else this.stop(error?.message === T.wrong ? T.wrong : T.unverified);
  }

  // One run of the "listen" owner: a pending stop, a pending start, then the next frames.
  async step(client) {
    if (this.pendingStop !== null) {
      const stop = this.pendingStop;
      try {
        await client.request('/api/v1/listen/stop', {lease_id: stop.lease_id,
          client_id: this.clientId});
        if (this.pendingStop === stop) {
          this.pendingStop = null;
          if (!this.active && this.status.textContent === T.releasing) this.#show(T.released);
        }
      } catch (error) {
        if (this.pendingStop === stop) this.pendingStop = null;
        if (error?.status === 401) throw error;
        if (!this.active) this.#show(T.stoppedLocally);
      }
      this.#refreshControls();
    }
    if (this.pendingStart !== null && this.lease === null) {
      const selection = this.pendingStart;
      const version = this.version;
      const body = {source_id: selection.source_id,
        channels: selection.roles ?? selection.channels, client_id: this.clientId};
      if (selection.programme_id !== null) body.programme_id = selection.programme_id;
      let lease;
      try {
        lease = parseLease(await client.request('/api/v1/listen/start', body));
      } catch (error) {
        if (version !== this.version) return;
        this.#failure(error);
        return;
      }
      if (version !== this.version || this.pendingStart !== selection) {
        this.pendingStop = {lease_id: lease.lease_id, releasing: false};
        this.wake();
        return;
      }
      const same = lease.rate === selection.rate && lease.source_id === selection.source_id &&
          lease.sample_format === selection.sample_format &&
          lease.channels.join(',') === selection.channels.join(',') &&
          lease.programme_id === selection.programme_id &&
          (selection.roles === null ? lease.programme_channels === null :
            lease.programme_channels?.join(',') === selection.roles.join(','));
      if (!same) {
        this.lease = lease;
        this.#failure(new Error(T.wrong));
        return;
      }
      this.pendingStart = null;
      this.lease = lease;
      this.after = 0;
      this.serverDrops = 0;
      if (this.player !== null) this.player.dropped = 0;
      this.player?.reset();
    }
    if (this.lease === null || this.player === null) return;
    const lease = this.lease;
    const version = this.version;
    const asked = performance.now();
    let page;
    try {
      page = parsePcmPage(await client.request(`/api/v1/listen/${lease.lease_id}/frames?` +
          `client_id=${this.clientId}&after=${this.after}`), lease);
    } catch (error) {
      if (version !== this.version) return;
      this.#failure(error);
      return;
    }
    if (version !== this.version || this.lease !== lease || this.player === null) {
      zeroFrames(page.frames);
      return;
    }
    this.serverDrops = page.dropped;
    if (performance.now() - asked > SLOW_ANSWER_MS) {
      zeroFrames(page.frames);
      this.player.reset();
      this.#show(T.slow, this.#detailText());
      return;
    }
    if (page.discontinuity) this.after = 0;
    if (page.frames.length > 0) {
      this.after = page.frames[page.frames.length - 1].sequence;
      this.lastPcmAt = performance.now();
    }
    this.player.play(page.frames, page.discontinuity);
    this.#paintStatus();
  }

  #detailText() {
    const buffered = Math.round(this.player?.bufferedMs() ?? 0);
    return `This browser owns the feed · Buffered ${buffered} ms · Server drops ` +
        `${this.serverDrops} · Browser drops ${this.player?.dropped ?? 0}`;
  }

  #paintStatus() {
    if (this.lease === null || this.selection === null) return;
    const recent = this.lastPcmAt !== null && performance.now() - this.lastPcmAt <= RECENT_PCM_MS;
    this.#show(`${recent ? 'Listening' : 'Waiting for valid PCM'} · ` +
        this.#selectionText(this.selection), this.#detailText());
  }

  // Called by the shell's repaint, so the status follows time between polls.
  render() {
    this.#paintStatus();
  }
}
