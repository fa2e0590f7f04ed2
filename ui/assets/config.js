// The source configuration editor: a local draft of the whole configuration document in this
// tab, saved only by an explicit Save with the revision it was loaded from. A later read never
// overwrites the draft; any uncertain outcome blocks saving until "Discard draft and reload".
// Untouched saved sources are resent exactly as loaded; pasted SDP is kept byte for byte.
import {ApiError, NOT_AVAILABLE, isAbort, notAvailable} from './api.js';
import {ANALYSIS_STANDARDS, DEFAULT_AUDIO_QUALITY, DEFAULT_THRESHOLDS, LAYOUT_CHANNELS,
  LAYOUT_ROLES, LOUDNESS_LAYOUTS, MAX_SDP_BYTES, audioQualityIsDefault, configurationPending,
  frameChoices, parseAudioQualityConfig, parseConfigView, parseEditableConfig,
  parseProvenanceView, parseSourceConfig, sameReceiveIdentity, utf8Bytes} from
  './config-model.js';
import {actionButton, el, labelled, setText} from './workspace.js';

const API = '/api/v1';
const T = {
  heading: 'Live source settings',
  membershipNote: 'The running Monitor can add one enabled RTP source or remove one active source ' +
      'at a time. Keep the other source declarations and settings unchanged.',
  fullNote: 'Changes stay in this tab until Save configuration. Transport changes stop the ' +
      'affected listener.',
  loaded: 'Configuration loaded. Edit locally, then Save configuration.',
  readOnly: 'Live editing is unavailable with this engine transport. Saved metadata is ' +
      'read-only; use the default UDP engine path to enable live changes.',
  statusRefreshed: 'Apply status refreshed. Your local draft has been preserved.',
  saving: 'Saving desired configuration…',
  previewing: 'Validating SDP preview…',
  provenance: 'Loading retained SDP for the selected saved source…',
  loading: 'Loading configuration metadata…',
  saved: (d) => `Desired revision ${d} saved. Model and engine acknowledgement are shown ` +
      'separately above.',
  overtaken: (c, d) => `Your revision ${c} was saved, then changed elsewhere to revision ${d}. ` +
      'Your submitted draft is preserved. Discard draft and reload before saving again.',
  restrictionTail: ' Nothing was saved. Your draft is preserved; no automatic retry will occur. ' +
      'Discard draft and reload before making explicit changes and saving again.',
  auditReadOnly: 'This runtime does not support this configuration action.',
  enabledRequired: 'This runtime requires an explicitly enabled source for addition. Review ' +
      'Source enabled; enabling permits reception.',
  membershipOnly: 'This runtime accepts only one supported source addition or removal at a ' +
      'time, with surviving sources and other settings unchanged. General edits, reordering and ' +
      'disabling sources are not supported here.',
  conflictMembership: 'Configuration changed elsewhere, engine acknowledgement is pending, or ' +
      'this source cannot be added or removed right now. Review the desired revision and ' +
      'Recorder status.',
  conflictFull: 'Configuration changed elsewhere, model adoption is pending, or a source is ' +
      'still active or selected for recording. If deleting a source selected for recording, ' +
      'first deselect it in Recorder and save those settings, then reload this draft and delete ' +
      'it. Disabling a source stops reception without deleting its declaration.',
  conflictTail: ' Your draft is preserved; no automatic retry will occur. Review the refreshed ' +
      'desired revision and source/recorder state, then Discard draft and reload before saving ' +
      'again.',
  invalid: 'The server rejected this configuration as invalid. Your draft is preserved; review ' +
      'the fields before saving again.',
  tooLarge: 'Configuration exceeds the server size limit. Your draft is preserved; reduce the ' +
      'metadata before saving again.',
  saveForbidden: 'Save rejected: administrator access and an allowed same-origin request are ' +
      'required. Your draft is preserved.',
  queueUnknown: 'The configuration queue or durable store did not confirm this save. Its outcome ' +
      'is unknown and it may still commit. Your draft is preserved; no automatic retry will ' +
      'occur. Refresh status, then Discard draft and reload before another save.',
  saveUnknown: 'Save outcome is unknown; it may still commit. Your draft is preserved and will ' +
      'not be resubmitted automatically. Refresh apply status, then Discard draft and reload ' +
      'before another save.',
  sdpLimit: 'SDP exceeds the 16,384-byte import limit.',
  sdpNotExact: 'SDP preview did not preserve the exact input.',
  sdpIdentity: 'SDP preview identity does not match the request.',
  sdpValidated: 'SDP preview validated. Add it to the draft, then Save to change the monitor.',
  sdpSharedLeg: 'SDP preview parsed. Add it to the draft and select a distinct Leg B media ' +
      'interface before saving this shared multicast endpoint.',
  sdpIdExists: 'That source ID already exists. Choose a new SDP source ID.',
  sdpAdded: 'The exact imported SDP will be retained privately when this draft is saved.',
  sdpUnsupported: 'SDP preview is not supported by this runtime. Nothing was added or saved. Your ' +
      'draft and SDP input are preserved; no automatic retry will occur. Use explicit source ' +
      'fields for a supported addition, or reload configuration before making other changes.',
  sdpRejected: 'SDP preview was rejected or unavailable. Nothing was added or saved; check the ' +
      'SDP, source identity and interface.',
  provenanceGone: 'This saved source no longer exists. Reload configuration before requesting its ' +
      'SDP again.',
  provenanceForbidden: 'Administrator access is required to read retained SDP.',
  provenanceFailed: 'Retained SDP is unavailable or invalid. Nothing was added to your draft.',
  exported: 'Sanitized saved metadata is shown below for copying. Unsaved draft changes are not ' +
      'included.',
  accessDenied: 'Configuration access denied. Administrator access and an allowed same-origin ' +
      'request are required.',
  unavailable: 'Configuration metadata unavailable. Your draft is preserved. Use an explicit ' +
      'reload or refresh to try again.',
  external: 'Source configuration changed or a discovery import outcome needs verification. Your ' +
      'local draft is preserved. Review apply status, then Discard draft and reload before ' +
      'saving.',
  addedSource: 'New RTP source added to the local draft, with reception disabled. For on-demand ' +
      'reception, enter the endpoint details, explicitly select Source enabled, then Save ' +
      'configuration. Saving is separate from engine adoption.',
  identityChanged: 'Receive identity changed. Imported SDP was removed from this draft to avoid ' +
      'retaining mismatched provenance.',
  analysisDisabled: 'The last explicitly selected analysis source was removed from the local ' +
      'draft. Live analysis is now disabled in this draft so a blank selection cannot enable all ' +
      'sources. Save configuration to apply.',
  httpReadOnly: 'HTTP audio declarations are kept unchanged here and shown read-only.',
  operatorFinding: 'Operator-provided metadata and channel count are unverified.',
  analysisReason: 'Operator-selected packet analysis; metadata is unverified.',
  thresholdChannels: 'Threshold channels must be a comma-separated list of channel numbers.',
  programmeChannels: 'Programme channels must be a comma-separated list.',
  chooseLayout: 'Choose a programme channel layout.',
};

export const CONFIG_TEXT = T;

function channelList(textValue, message) {
  const trimmed = String(textValue).trim();
  if (!/^[0-9]+(\s*,\s*[0-9]+)*$/.test(trimmed)) throw new Error(message);
  return trimmed.split(',').map((part) => Number(part.trim()));
}

// The offset in the raw text of an offset in its shown form (CR LF and CR shown as LF).
export function rawOffset(raw, shown) {
  let display = 0;
  let at = 0;
  while (at < raw.length && display < shown) {
    if (raw[at] === '\r' && raw[at + 1] === '\n') at += 2;
    else at += 1;
    display += 1;
  }
  return at;
}

export function shownText(raw) {
  return raw.replace(/\r\n?/g, '\n');
}

// Inserts `inserted` in place of the shown range [start, end) of the raw text; null when the
// result would exceed the import limit.
export function spliceRaw(raw, start, end, inserted) {
  const next = raw.slice(0, rawOffset(raw, start)) + inserted + raw.slice(rawOffset(raw, end));
  return utf8Bytes(next) > MAX_SDP_BYTES ? null : next;
}

function numberInput(labelText, value, options = {}) {
  const field = labelled(labelText, 'input', options);
  field.control.value = value === undefined || value === null ? '' : String(value);
  return field;
}

function parseNumber(textValue, name) {
  const trimmed = String(textValue).trim();
  if (trimmed === '' || !Number.isFinite(Number(trimmed))) {
    throw new Error(`${name} must be a number.`);
  }
  return Number(trimmed);
}

// ---------------------------------------------------------------------------------------------
// Threshold groups and programmes of one source

export class ThresholdEditor {
  constructor(group, index, onChange, onRemove) {
    this.index = index;
    this.saved = group;
    const values = {...DEFAULT_THRESHOLDS, ...(group?.thresholds ?? {})};
    const root = el('fieldset', 'subform');
    root.append(el('legend', '', 'Threshold group'));
    this.channels = numberInput('Channels (1-based, comma separated)',
        (group?.channels ?? []).join(', '));
    this.silence = labelled('Silence detector enabled', 'checkbox');
    this.silence.control.checked = values.silence_enabled;
    this.nearFull = labelled('Near-full-scale detector enabled', 'checkbox');
    this.nearFull.control.checked = values.near_full_scale_enabled;
    this.levels = {
      silence_raise_dbfs: numberInput('Silence raise level (dBFS)', values.silence_raise_dbfs),
      silence_clear_dbfs: numberInput('Silence clear level (dBFS)', values.silence_clear_dbfs),
      near_full_scale_dbfs: numberInput('Near full scale level (dBFS)',
          values.near_full_scale_dbfs),
    };
    this.holds = {
      silence_raise_ns: numberInput('Silence raise hold (s)', values.silence_raise_ns / 1e9),
      silence_clear_ns: numberInput('Silence clear hold (s)', values.silence_clear_ns / 1e9),
      near_full_scale_raise_ns: numberInput('Near full scale raise hold (s)',
          values.near_full_scale_raise_ns / 1e9),
      near_full_scale_clear_ns: numberInput('Near full scale clear hold (s)',
          values.near_full_scale_clear_ns / 1e9),
    };
    const remove = actionButton('Remove threshold group');
    remove.addEventListener('click', () => onRemove(this));
    root.append(this.channels.wrap, this.silence.wrap, this.nearFull.wrap,
        ...Object.values(this.levels).map((f) => f.wrap),
        ...Object.values(this.holds).map((f) => f.wrap), remove);
    this.touched = false;
    const edited = () => {
      this.touched = true;
      onChange();
    };
    root.addEventListener('input', edited);
    root.addEventListener('change', edited);
    this.element = root;
  }

  collect(sourceId) {
    // An untouched saved group goes back as it was loaded.
    if (!this.touched && this.saved !== null && this.saved.source_id === sourceId) {
      return structuredClone(this.saved);
    }
    const thresholds = {silence_enabled: this.silence.control.checked,
      near_full_scale_enabled: this.nearFull.control.checked};
    for (const [key, field] of Object.entries(this.levels)) {
      thresholds[key] = parseNumber(field.control.value, key);
    }
    for (const [key, field] of Object.entries(this.holds)) {
      const seconds = parseNumber(field.control.value, key);
      if (seconds < 0.1 || seconds > 86400) {
        throw new Error(`${key} must be between 0.1 and 86400 seconds.`);
      }
      thresholds[key] = Math.round(seconds * 1e9);
    }
    const ordered = Object.fromEntries(Object.keys(DEFAULT_THRESHOLDS)
        .map((key) => [key, thresholds[key]]));
    return {source_id: sourceId, channels: channelList(this.channels.control.value,
        T.thresholdChannels), thresholds: ordered};
  }
}

export class ProgrammeEditor {
  constructor(programme, onChange, onRemove) {
    const root = el('fieldset', 'subform');
    root.append(el('legend', '', 'Programme'));
    this.id = numberInput('Programme ID', programme.programme_id, {maxLength: 64});
    this.label = numberInput('Programme name', programme.label, {maxLength: 128});
    this.layout = labelled('Declared role order', 'select', {choices: Object.keys(LAYOUT_ROLES)
        .map((layout) => [layout, LOUDNESS_LAYOUTS[layout]])});
    this.layout.control.value = programme.layout;
    this.channels = numberInput('Physical channels in role order (comma separated)',
        programme.channels.join(', '));
    const remove = actionButton('Remove programme');
    remove.addEventListener('click', () => onRemove(this));
    root.append(this.id.wrap, this.label.wrap, this.layout.wrap, this.channels.wrap, remove);
    root.addEventListener('input', () => onChange());
    root.addEventListener('change', () => onChange());
    this.element = root;
  }

  collect() {
    const layout = this.layout.control.value;
    if (!Object.hasOwn(LAYOUT_CHANNELS, layout)) throw new Error(T.chooseLayout);
    return {programme_id: this.id.control.value, label: this.label.control.value, layout,
      channels: channelList(this.channels.control.value, T.programmeChannels)};
  }
}

// ---------------------------------------------------------------------------------------------
// One native source

export class SourceEditor {
  touched = false;

  // saved: the source as loaded (null for a new one); draft: the values to show.
  constructor(saved, draft, panel, thresholdGroups) {
    this.saved = saved;
    this.panel = panel;
    const value = draft ?? saved;
    this.originalSdp = value.original_sdp ?? null;
    const root = el('fieldset', 'source-editor');
    root.dataset.source = value.source_id;
    this.legend = el('legend', 'group-title', value.source_id);
    root.append(this.legend);
    this.id = numberInput(saved ? 'Source ID (fixed)' : 'Source ID', value.source_id,
        {maxLength: 64});
    this.id.control.readOnly = saved !== null;
    this.label = numberInput('Label', value.label, {maxLength: 128});
    const analysis = value.analysis ?? null;
    this.mode = labelled('Receive mode', 'select', {choices: [['decode', 'Decode audio'],
      ['analysis', 'Analysis only']]});
    this.mode.control.value = analysis ? 'analysis' : 'decode';
    this.format = labelled('PCM format (decode mode only)', 'select', {choices: [['L16', 'L16'],
      ['L24', 'L24']]});
    this.format.control.value = value.format;
    this.rate = labelled('Native PCM sample rate (Hz)', 'select');
    this.frames = labelled('Fixed sample frames per packet', 'select');
    this.duration = el('p', 'detail-line');
    this.channels = numberInput('Declared channels (decode: 1–64; analysis: 1–256)',
        value.channels);
    this.layout = labelled('Whole-source loudness layout', 'select', {choices:
      Object.entries(LOUDNESS_LAYOUTS)});
    this.layout.control.value = value.loudness_layout ?? 'auto';
    this.enabled = labelled('Source enabled', 'checkbox');
    this.enabled.control.checked = value.enabled;
    this.address = numberInput('Receive IPv4 address', value.address);
    this.port = numberInput('RTP port', value.port);
    this.payloadType = numberInput('Payload type (decode: 96–127; analysis: 0–127)',
        value.payload_type);
    this.ssrc = numberInput(value.ssrc_auto ? 'SSRC (learn first valid RTP, then pin)' : 'SSRC',
        value.ssrc);
    this.ssrc.control.readOnly = value.ssrc_auto === true;
    this.sourceIp = numberInput('Source IPv4 filter (optional)', value.source_ip ?? '');
    this.mediaInterface = numberInput('Media interface', value.media_interface, {maxLength: 15});
    this.redundant = labelled('Redundant A/B reception', 'checkbox');
    this.redundant.control.checked = Boolean(value.leg_b);
    const legB = value.leg_b ?? {address: '', port: 5004, media_interface: 'eth1', source_ip: null};
    this.legB = {
      address: numberInput('Leg B receive IPv4 address', legB.address),
      port: numberInput('Leg B RTP port', legB.port),
      media_interface: numberInput('Leg B media interface', legB.media_interface),
      source_ip: numberInput('Leg B source IPv4 filter (optional)', legB.source_ip ?? ''),
    };
    this.legBox = el('div', 'subform-grid');
    this.legBox.append(...Object.values(this.legB).map((field) => field.wrap));
    this.analysisFields = {
      encoding: numberInput('Encoding token', analysis?.encoding ?? 'L24'),
      clock_rate: numberInput('RTP clock rate in Hz (optional)', analysis?.clock_rate ?? ''),
      packet_time_ms: numberInput('Packet time in ms (optional)', analysis?.packet_time_ms ?? ''),
      reason: numberInput('Analysis-only reason', analysis?.reason ?? T.analysisReason),
    };
    this.analysisBox = el('div', 'subform-grid');
    this.analysisBox.append(...Object.values(this.analysisFields).map((field) => field.wrap));
    this.analysisEdited = false;
    this.analysisBox.addEventListener('input', () => {
      this.analysisEdited = true;
    });
    // Channel thresholds and programmes.
    this.thresholds = thresholdGroups.map(({group, index}) => new ThresholdEditor(group, index,
        () => this.#changed(), (editor) => this.#removeThreshold(editor)));
    this.thresholdBox = el('div', 'subform-list');
    this.thresholdBox.append(...this.thresholds.map((editor) => editor.element));
    const addThreshold = actionButton('Add threshold group');
    addThreshold.addEventListener('click', () => this.#addThreshold());
    this.programmes = (value.programmes ?? []).map((programme) => new ProgrammeEditor(programme,
        () => this.#changed(), (editor) => this.#removeProgramme(editor)));
    this.programmeBox = el('div', 'subform-list');
    this.programmeBox.append(...this.programmes.map((editor) => editor.element));
    const addProgramme = actionButton('Add programme');
    addProgramme.addEventListener('click', () => this.#addProgramme());
    const thresholdsSection = el('div', 'subsection');
    thresholdsSection.append(el('h4', 'group-title', 'Channel thresholds'), this.thresholdBox,
        addThreshold);
    const programmesSection = el('div', 'subsection');
    programmesSection.append(el('h4', 'group-title', 'Named programmes and channel mapping'),
        this.programmeBox, addProgramme);
    this.thresholdSection = thresholdsSection;
    const moveUp = actionButton('Move up');
    const moveDown = actionButton('Move down');
    const remove = actionButton('Remove source');
    moveUp.addEventListener('click', () => panel.moveSource(this, -1));
    moveDown.addEventListener('click', () => panel.moveSource(this, 1));
    remove.addEventListener('click', () => panel.removeSource(this));
    const actions = el('div', 'row');
    actions.append(moveUp, moveDown, remove);
    const grid = el('div', 'subform-grid');
    grid.append(this.id.wrap, this.label.wrap, this.mode.wrap, this.format.wrap, this.rate.wrap,
        this.frames.wrap, this.channels.wrap, this.layout.wrap, this.enabled.wrap,
        this.address.wrap, this.port.wrap, this.payloadType.wrap, this.ssrc.wrap,
        this.sourceIp.wrap, this.mediaInterface.wrap, this.redundant.wrap);
    root.append(grid, this.duration, this.legBox, this.analysisBox, thresholdsSection,
        programmesSection, actions);
    this.element = root;
    this.#fillRates(value.sample_rate ?? 48000, value.samples_per_packet ?? 48);
    this.#showMode();
    root.addEventListener('input', () => this.#changed());
    root.addEventListener('change', (event) => {
      if (event.target === this.mode.control || event.target === this.rate.control ||
          event.target === this.redundant.control) {
        this.#fillRates(Number(this.rate.control.value), Number(this.frames.control.value));
        this.#showMode();
      }
      if (event.target === this.frames.control) this.#showDuration();
      this.#changed();
    });
  }

  get sourceId() {
    return this.saved?.source_id ?? this.id.control.value;
  }

  get am824() {
    return (this.saved?.input_encoding ?? null) === 'AM824';
  }

  #fillRates(rate, frames) {
    const analysis = this.mode.control.value === 'analysis';
    const rates = analysis || this.am824 ? [48000] : [44100, 48000, 96000];
    const chosenRate = rates.includes(rate) ? rate : 48000;
    this.rate.control.replaceChildren(...rates.map((value) => {
      const option = el('option', '', String(value));
      option.value = String(value);
      return option;
    }));
    this.rate.control.value = String(chosenRate);
    const choices = analysis ? [48] : frameChoices(chosenRate, this.am824);
    const chosen = choices.includes(frames) ? frames : 48;
    this.frames.control.replaceChildren(...choices.map((value) => {
      const option = el('option', '', String(value));
      option.value = String(value);
      return option;
    }));
    this.frames.control.value = String(chosen);
    this.#showDuration();
  }

  #showDuration() {
    const frames = Number(this.frames.control.value);
    const rate = Number(this.rate.control.value);
    setText(this.duration, `Exact packet duration: ${frames * 1000} / ${rate} ms ` +
        `(${Number((frames * 1000 / rate).toPrecision(12))} ms). Fixed integer frames, not ` +
        'alternating 44/45-frame 1 ms packets. Browser playback resamples to its output rate; ' +
        'the backend does not resample.');
  }

  #showMode() {
    const analysis = this.mode.control.value === 'analysis';
    this.analysisBox.hidden = !analysis;
    this.format.control.disabled = analysis;
    this.rate.control.disabled = analysis;
    this.layout.control.disabled = analysis;
    if (analysis) this.layout.control.value = 'auto';
    this.thresholdSection.hidden = analysis;
    this.legBox.hidden = !this.redundant.control.checked;
  }

  #changed() {
    this.touched = true;
    this.legend.textContent = this.sourceId;
    this.panel.draftChanged();
  }

  #addThreshold() {
    const channels = Math.max(1, Math.min(256, Number(this.channels.control.value) || 1));
    const group = {source_id: this.sourceId, channels: Array.from({length: channels},
        (_, i) => i + 1), thresholds: {...DEFAULT_THRESHOLDS}};
    const editor = new ThresholdEditor(group, null, () => this.#changed(),
        (target) => this.#removeThreshold(target));
    this.thresholds.push(editor);
    this.thresholdBox.append(editor.element);
    this.#changed();
  }

  #removeThreshold(editor) {
    this.thresholds = this.thresholds.filter((entry) => entry !== editor);
    editor.element.remove();
    this.#changed();
  }

  #addProgramme() {
    if (this.programmes.length >= 8) return;
    const n = this.programmes.length + 1;
    const editor = new ProgrammeEditor({programme_id: `programme-${n}`, label: `Programme ${n}`,
      layout: 'mono', channels: [1]}, () => this.#changed(),
    (target) => this.#removeProgramme(target));
    this.programmes.push(editor);
    this.programmeBox.append(editor.element);
    this.#changed();
  }

  #removeProgramme(editor) {
    this.programmes = this.programmes.filter((entry) => entry !== editor);
    editor.element.remove();
    this.#changed();
  }

  // The source as it will be sent; `notices` collects the texts the operator must see.
  collect(notices) {
    if (!this.touched && this.saved !== null) {
      const copy = structuredClone(this.saved);
      if (this.originalSdp !== null) copy.original_sdp = this.originalSdp;
      return copy;
    }
    const base = this.saved ?? {};
    const layout = this.layout.control.value;
    if (!Object.hasOwn(LOUDNESS_LAYOUTS, layout)) throw new Error(T.chooseLayout);
    const analysisMode = this.mode.control.value === 'analysis';
    const channels = parseNumber(this.channels.control.value, 'channels');
    const source = {source_id: this.sourceId, label: this.label.control.value, channels};
    if (layout !== 'auto' && !analysisMode) source.loudness_layout = layout;
    const programmes = this.programmes.map((editor) => editor.collect());
    if (programmes.length > 0) source.programmes = programmes;
    source.format = this.format.control.value;
    if (this.am824) source.input_encoding = 'AM824';
    source.samples_per_packet = Number(this.frames.control.value);
    source.sample_rate = analysisMode ? 48000 : Number(this.rate.control.value);
    source.enabled = this.enabled.control.checked;
    source.address = this.address.control.value.trim();
    source.port = parseNumber(this.port.control.value, 'port');
    source.payload_type = parseNumber(this.payloadType.control.value, 'payload_type');
    source.ssrc = parseNumber(this.ssrc.control.value, 'ssrc');
    if (base.ssrc_auto) source.ssrc_auto = true;
    if (base.ssrc_epoch) source.ssrc_epoch = base.ssrc_epoch;
    source.source_ip = this.sourceIp.control.value.trim() === '' ? null :
      this.sourceIp.control.value.trim();
    source.media_interface = this.mediaInterface.control.value.trim();
    if (this.redundant.control.checked) {
      const leg = this.legB;
      source.leg_b = {address: leg.address.control.value.trim(),
        port: parseNumber(leg.port.control.value, 'port'),
        media_interface: leg.media_interface.control.value.trim(),
        source_ip: leg.source_ip.control.value.trim() === '' ? null :
          leg.source_ip.control.value.trim()};
    }
    if (analysisMode) {
      const savedAnalysis = base.analysis ?? null;
      if (savedAnalysis !== null && !this.analysisEdited && channels === base.channels) {
        source.analysis = structuredClone(savedAnalysis);
      } else {
        const fields = this.analysisFields;
        const rate = fields.clock_rate.control.value.trim();
        const time = fields.packet_time_ms.control.value.trim();
        source.analysis = {encoding: fields.encoding.control.value.trim(),
          clock_rate: rate === '' ? null : parseNumber(rate, 'clock_rate'),
          packet_time_ms: time === '' ? null : parseNumber(time, 'packet_time_ms'),
          reason: fields.reason.control.value, metadata_source: 'operator',
          findings: [{code: 'operator_metadata', status: 'unknown',
            message: T.operatorFinding}]};
      }
    }
    if (this.saved !== null && sameReceiveIdentity(this.saved, source)) {
      if (base.advertised_packet_time_ms !== undefined) {
        source.advertised_packet_time_ms = base.advertised_packet_time_ms;
      }
      if (base.clock_declarations !== undefined && base.clock_declarations !== null) {
        source.clock_declarations = structuredClone(base.clock_declarations);
      }
      if (this.originalSdp !== null) source.original_sdp = this.originalSdp;
    } else if (this.saved !== null || this.originalSdp !== null) {
      if (this.originalSdp !== null) {
        this.originalSdp = null;
        notices.push(T.identityChanged);
      }
      if (!analysisMode && (base.clock_declarations ?? null) !== null) {
        source.clock_declarations = {session: {reference_clocks: [], media_clocks: []},
          media: []};
      }
      if (analysisMode && source.analysis && !this.analysisEdited &&
          base.analysis !== undefined) {
        const kept = source.analysis;
        delete kept.reference_clock;
        delete kept.media_clock;
        kept.findings = (kept.findings ?? []).filter((finding) =>
          !['clock_reference_unverified', 'media_clock_unverified'].includes(finding.code));
      }
    }
    parseSourceConfig(source);
    return source;
  }

  thresholdGroups() {
    return this.thresholds.map((editor) => ({index: editor.index,
      group: editor.collect(this.sourceId)}));
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP audio declarations: kept unchanged and shown read-only outside the advanced profile (the
// private URL is never shown).

export class HttpSourceEditor {
  constructor(saved) {
    this.saved = saved;
    const root = el('fieldset', 'source-editor http-declaration');
    root.append(el('legend', 'group-title', 'HTTP audio declaration'),
        el('p', 'detail-line', `${saved.label} · ${saved.source_id}`),
        el('p', 'detail-line', `${saved.kind === 'http_mp3' ? 'HTTP / MP3' : 'HTTP / Ogg Opus'} ` +
          '· Private URL hidden'),
        el('p', 'detail-line', T.httpReadOnly));
    this.element = root;
  }

  collect() {
    return structuredClone(this.saved);
  }
}

// ---------------------------------------------------------------------------------------------
// Audio analysis settings

const ANALYSIS_LABELS = {
  standard: 'Loudness reference profile',
  enabled: 'Live audio analysis enabled',
  source_ids: 'Analysis sources (comma separated; blank selects all decoded sources)',
  loops_enabled: 'Exact repeated-content detection enabled',
  alarms_enabled: 'Live analysis alarms enabled',
  loudness_alarms_enabled: 'Loudness alarms enabled',
  peak_alarms_enabled: 'True-peak alarms enabled',
  channel_alarms_enabled: 'Stereo channel alarms enabled',
  repeat_alarms_enabled: 'Repeated-content alarms enabled (opt-in)',
  loudness_low_lufs: 'Low short-term loudness (LUFS / LKFS)',
  loudness_high_lufs: 'High short-term loudness (LUFS / LKFS)',
  true_peak_dbtp: 'True peak threshold (dBTP)',
  imbalance_db: 'Stereo imbalance threshold (dB)',
  phase_correlation: 'Negative correlation threshold',
  raise_ms: 'Loudness/channel alarm hold (milliseconds)',
  clear_ms: 'Analysis recovery hold (milliseconds)',
  floor_dbfs: 'Loop and missing-channel floor (dBFS)',
};

class AnalysisSettingsEditor {
  constructor(settings, onChange) {
    const root = el('fieldset', 'source-editor');
    root.append(el('legend', 'group-title', 'Live loudness, peaks and channel analysis'));
    this.fields = {};
    const grid = el('div', 'subform-grid');
    for (const [key, fallback] of Object.entries(DEFAULT_AUDIO_QUALITY)) {
      let field;
      if (key === 'standard') {
        field = labelled(ANALYSIS_LABELS[key], 'select', {choices:
          Object.entries(ANALYSIS_STANDARDS)});
        field.control.value = settings.standard;
      } else if (typeof fallback === 'boolean') {
        field = labelled(ANALYSIS_LABELS[key], 'checkbox');
        field.control.checked = settings[key];
      } else if (key === 'source_ids') {
        field = numberInput(ANALYSIS_LABELS[key], settings.source_ids.join(', '));
      } else {
        field = numberInput(ANALYSIS_LABELS[key], settings[key]);
      }
      this.fields[key] = field;
      grid.append(field.wrap);
    }
    root.append(grid);
    root.addEventListener('input', onChange);
    root.addEventListener('change', onChange);
    this.element = root;
  }

  removeSource(id) {
    const field = this.fields.source_ids.control;
    const ids = field.value.split(',').map((part) => part.trim()).filter((part) => part !== '');
    if (!ids.includes(id)) return false;
    const left = ids.filter((entry) => entry !== id);
    field.value = left.join(', ');
    if (left.length === 0) {
      this.fields.enabled.control.checked = false;
      return true;
    }
    return false;
  }

  collect() {
    const value = {};
    for (const [key, fallback] of Object.entries(DEFAULT_AUDIO_QUALITY)) {
      const control = this.fields[key].control;
      if (key === 'standard') value[key] = control.value;
      else if (typeof fallback === 'boolean') value[key] = control.checked;
      else if (key === 'source_ids') {
        value[key] = control.value.split(',').map((part) => part.trim())
            .filter((part) => part !== '');
      } else value[key] = parseNumber(control.value, key);
    }
    return parseAudioQualityConfig(value);
  }
}

// ---------------------------------------------------------------------------------------------
// The panel

export class ConfigPanel {
  view = null;
  baseRevision = null;
  dirty = false;
  blocked = false;
  #busy = false;
  #queued = null;
  #connected = false;
  #active = false;
  #invalid = false;
  #generation = 0;
  #disposed = false;
  #controller = null;
  #rawSdp = '';
  #sdpPreview = null;
  editors = [];
  httpEditors = [];

  constructor(viewChanged, message, standalone) {
    this.viewChanged = viewChanged;
    this.messageCallback = message;
    this.standalone = standalone;
    this.#build();
  }

  #build() {
    const root = el('section', 'panel config-panel');
    root.append(el('h3', 'panel-title', T.heading));
    this.note = el('p', 'detail-line');
    this.revisionLine = el('p', 'detail-line mono');
    this.statusLines = el('div', 'detail-lines');
    this.limitsNote = el('p', 'footnote');
    this.draftNote = el('p', 'detail-line');
    this.draftNote.setAttribute('aria-live', 'polite');
    this.message = el('p', 'panel-message');
    this.message.setAttribute('role', 'status');
    this.loadButton = actionButton('Open editor', 'button primary');
    this.statusButton = actionButton('Refresh apply status');
    this.saveButton = actionButton('Save configuration', 'button primary');
    this.addButton = actionButton('Add RTP source');
    this.loadButton.addEventListener('click', () => this.#queue({kind: 'load'}, T.loading));
    this.statusButton.addEventListener('click', () => this.#queue({kind: 'status',
      explicit: true}, T.loading));
    this.saveButton.addEventListener('click', () => this.#requestSave());
    this.addButton.addEventListener('click', () => this.#addSource());
    const buttons = el('div', 'row');
    buttons.append(this.loadButton, this.statusButton, this.saveButton, this.addButton);
    this.sourceBox = el('div', 'source-editors');
    this.httpBox = el('div', 'source-editors');
    this.analysisBox = el('div');
    root.append(this.note, this.revisionLine, this.statusLines, this.limitsNote, buttons,
        this.draftNote, this.message, this.sourceBox, this.httpBox, this.analysisBox,
        this.#buildImport(), this.#buildProvenance(), this.#buildExport());
    this.element = root;
    this.#render();
  }

  #buildImport() {
    const box = el('fieldset', 'source-editor sdp-import');
    box.append(el('legend', 'group-title', 'Import SDP into the draft'));
    this.sdpId = numberInput('SDP source ID', '', {maxLength: 64});
    this.sdpLabel = numberInput('SDP source label', '', {maxLength: 128});
    this.sdpSsrc = numberInput('SDP SSRC', 1);
    this.sdpInterface = numberInput('SDP media interface', 'eth0', {maxLength: 15});
    this.sdpText = labelled('SDP text', 'textarea', {rows: 8});
    const area = this.sdpText.control;
    area.addEventListener('paste', (event) => {
      event.preventDefault();
      const pasted = event.clipboardData?.getData('text/plain') ?? '';
      const next = spliceRaw(this.#rawSdp, area.selectionStart, area.selectionEnd, pasted);
      if (next === null) {
        this.#say(T.sdpLimit);
        return;
      }
      const caret = shownText(this.#rawSdp.slice(0, rawOffset(this.#rawSdp,
          area.selectionStart)) + pasted).length;
      this.#setRawSdp(next);
      area.setSelectionRange(caret, caret);
    });
    area.addEventListener('input', () => this.#typedSdp());
    this.sdpPreviewButton = actionButton('Preview SDP');
    this.sdpPreviewButton.addEventListener('click', () => this.#requestSdpPreview());
    this.sdpAddButton = actionButton('Add preview to draft');
    this.sdpAddButton.disabled = true;
    this.sdpAddButton.addEventListener('click', () => this.#addPreview());
    this.sdpResult = el('pre', 'sdp-text mono');
    this.sdpResult.hidden = true;
    const grid = el('div', 'subform-grid');
    grid.append(this.sdpId.wrap, this.sdpLabel.wrap, this.sdpSsrc.wrap, this.sdpInterface.wrap);
    const row = el('div', 'row');
    row.append(this.sdpPreviewButton, this.sdpAddButton);
    box.append(grid, this.sdpText.wrap, row, this.sdpResult);
    return box;
  }

  // Typed edits: the changed range of the shown text is replaced in the raw text.
  #typedSdp() {
    const area = this.sdpText.control;
    const before = shownText(this.#rawSdp);
    const after = area.value;
    let start = 0;
    while (start < before.length && start < after.length && before[start] === after[start]) {
      start += 1;
    }
    let tail = 0;
    while (tail < before.length - start && tail < after.length - start &&
        before[before.length - 1 - tail] === after[after.length - 1 - tail]) {
      tail += 1;
    }
    const next = spliceRaw(this.#rawSdp, start, before.length - tail,
        after.slice(start, after.length - tail));
    if (next === null) {
      area.value = before;
      this.#say(T.sdpLimit);
      return;
    }
    this.#rawSdp = next;
    this.#clearSdpPreview();
  }

  #setRawSdp(raw) {
    this.#rawSdp = raw;
    this.sdpText.control.value = shownText(raw);
    this.#clearSdpPreview();
  }

  get rawSdp() {
    return this.#rawSdp;
  }

  #clearSdpPreview() {
    this.#sdpPreview = null;
    this.sdpAddButton.disabled = true;
    this.sdpResult.hidden = true;
  }

  #buildProvenance() {
    const box = el('fieldset', 'source-editor');
    box.append(el('legend', 'group-title', 'Retained original SDP'));
    this.provenanceSelect = labelled('Saved source for retained SDP', 'select');
    this.provenanceButton = actionButton('Show retained SDP');
    this.provenanceButton.addEventListener('click', () => {
      const id = this.provenanceSelect.control.value;
      if (id !== '') this.#queue({kind: 'provenance', id}, T.provenance);
    });
    this.provenanceSelect.control.addEventListener('change', () => this.#clearProvenance());
    this.provenanceLine = el('p', 'detail-line mono');
    this.provenanceText = el('pre', 'sdp-text mono');
    this.provenanceText.hidden = true;
    box.append(this.provenanceSelect.wrap, this.provenanceButton, this.provenanceLine,
        this.provenanceText);
    return box;
  }

  #clearProvenance() {
    setText(this.provenanceLine, '');
    this.provenanceText.textContent = '';
    this.provenanceText.hidden = true;
  }

  #buildExport() {
    const box = el('fieldset', 'source-editor');
    box.append(el('legend', 'group-title', 'Sanitized export'));
    this.exportButton = actionButton('Show sanitized JSON export');
    this.exportButton.addEventListener('click', () => this.#queue({kind: 'export'}, T.loading));
    this.exportText = el('pre', 'sdp-text mono');
    this.exportText.hidden = true;
    box.append(this.exportButton, this.exportText);
    return box;
  }

  #say(text) {
    setText(this.message, text);
    this.messageCallback?.(text);
  }

  #queue(operation, text) {
    if (!this.#connected || this.#busy || this.#queued !== null || this.#disposed) return false;
    this.#queued = operation;
    this.#say(text);
    this.#render();
    return true;
  }

  // Queues a status read, or a load without a view; false when busy, offline or disposed.
  requestOverview() {
    return this.view === null ? this.#queue({kind: 'load'}, T.loading) :
      this.#queue({kind: 'status', explicit: true}, T.loading);
  }

  focusSource(id) {
    const editor = this.editors.find((entry) => entry.sourceId === id);
    editor?.id.control.focus();
  }

  setConnected(connected) {
    if (connected === this.#connected) return;
    this.#connected = connected;
    if (!connected) {
      this.#queued = null;
      this.#controller?.abort();
    }
    this.#render();
  }

  setAdvanced() {
    // The standalone monitor has no advanced profile: HTTP declarations stay read-only.
    return true;
  }

  setActive(active) {
    this.#active = active;
  }

  invalidate() {
    this.#invalid = true;
  }

  externalChange(view) {
    if (this.#queued?.kind === 'save') this.#queued = null;
    if (view !== null && view !== undefined) this.#takeStatus(view);
    if (this.baseRevision !== null && (view === null || view === undefined ||
        view.desired_revision !== this.baseRevision)) {
      this.blocked = true;
      this.#say(T.external);
      this.#invalid = true;
    }
    this.#render();
  }

  draftChanged() {
    this.dirty = true;
    this.#render();
  }

  moveSource(editor, step) {
    const at = this.editors.indexOf(editor);
    const to = at + step;
    if (at < 0 || to < 0 || to >= this.editors.length) return;
    this.editors.splice(at, 1);
    this.editors.splice(to, 0, editor);
    this.sourceBox.replaceChildren(...this.editors.map((entry) => entry.element));
    this.draftChanged();
    editor.element.querySelector('button')?.focus();
  }

  removeSource(editor) {
    this.editors = this.editors.filter((entry) => entry !== editor);
    editor.element.remove();
    if (this.analysisEditor?.removeSource(editor.sourceId)) this.#say(T.analysisDisabled);
    this.draftChanged();
  }

  #addSource() {
    if (this.view === null) return;
    const limit = this.view.limits.maxSources;
    if (limit !== null && this.editors.length >= limit) {
      this.#say('Draft not saved. The configured source limit is reached.');
      return;
    }
    const taken = new Set(this.editors.map((entry) => entry.sourceId));
    let n = this.editors.length + 1;
    while (taken.has(`source-${n}`)) n += 1;
    const draft = {source_id: `source-${n}`, label: 'New source', channels: 2, format: 'L16',
      samples_per_packet: 48, sample_rate: 48000, enabled: false,
      address: `239.69.1.${Math.min(n, 254)}`, port: 5004, payload_type: 96, ssrc: 1,
      source_ip: null, media_interface: 'eth0'};
    const editor = new SourceEditor(null, draft, this, []);
    editor.touched = true;
    this.editors.push(editor);
    this.sourceBox.append(editor.element);
    this.draftChanged();
    this.#say(T.addedSource);
    editor.label.control.focus();
  }

  // Rebuilds the whole draft from a view; saved sources keep the answer's own members, so an
  // untouched one is sent back exactly as it came.
  #rebuild(view, raw) {
    this.view = view;
    this.baseRevision = view.desired_revision;
    this.dirty = false;
    this.blocked = false;
    const groups = view.config.thresholds.map((group, index) => ({group, index}));
    this.editors = view.config.sources.map((source, index) => new SourceEditor(
        structuredClone(raw.config.sources[index]), null, this,
        groups.filter((entry) => entry.group.source_id === source.source_id)));
    this.sourceBox.replaceChildren(...this.editors.map((editor) => editor.element));
    this.httpEditors = (raw.config.http_audio_sources ?? []).map((source) =>
      new HttpSourceEditor(structuredClone(source)));
    this.httpBox.replaceChildren(...this.httpEditors.map((editor) => editor.element));
    this.nodePurpose = view.config.node_purpose ?? null;
    this.analysisEditor = new AnalysisSettingsEditor(view.config.audio_quality ??
      {...DEFAULT_AUDIO_QUALITY, source_ids: []}, () => this.draftChanged());
    this.analysisBox.replaceChildren(this.analysisEditor.element);
    this.provenanceSelect.control.replaceChildren(...[['', 'Choose a saved source'],
      ...view.config.sources.map((source) => [source.source_id,
        `${source.label} · ${source.source_id}`])].map(([value, text]) => {
      const option = el('option', '', text);
      option.value = value;
      return option;
    }));
    this.#clearProvenance();
  }

  #takeStatus(view) {
    const previous = this.view;
    this.view = view;
    if (previous !== null && previous.desired_revision !== view.desired_revision) {
      this.#clearProvenance();
    }
    this.viewChanged?.(view);
  }

  // The whole document of the draft, or the refusal text.
  collectDocument() {
    const notices = [];
    const sources = this.editors.map((editor) => editor.collect(notices));
    const indexed = this.editors.flatMap((editor) => editor.thresholdGroups());
    indexed.sort((a, b) => (a.index ?? Infinity) - (b.index ?? Infinity));
    const document = {};
    if (this.nodePurpose) document.node_purpose = this.nodePurpose;
    document.version = 1;
    document.sources = sources;
    const http = this.httpEditors.map((editor) => editor.collect());
    if (http.length > 0) document.http_audio_sources = http;
    document.thresholds = indexed.map((entry) => entry.group);
    const settings = this.analysisEditor.collect();
    if (!audioQualityIsDefault(settings)) document.audio_quality = settings;
    parseEditableConfig(document, this.view.limits);
    return {document, notices};
  }

  #requestSave() {
    if (!this.#canSave()) return;
    let collected;
    try {
      collected = this.collectDocument();
    } catch (error) {
      this.#say(`Draft not saved. ${error.message}`);
      return;
    }
    this.#queue({kind: 'save', document: collected.document, base: this.baseRevision},
        T.saving);
    if (collected.notices.length > 0) this.#say(`${T.saving} ${collected.notices.join(' ')}`);
  }

  #canSave() {
    const view = this.view;
    return view !== null && view.editing_available && this.#connected && this.dirty &&
        !this.blocked && view.model_revision >= view.desired_revision;
  }

  async step(client) {
    if (this.#disposed || !this.#connected || this.#busy) return;
    if (this.#queued === null && this.#invalid && this.view !== null) {
      this.#queued = {kind: 'status'};
    }
    const operation = this.#queued;
    if (operation === null) return;
    this.#queued = null;
    this.#invalid = false;
    this.#busy = true;
    const generation = ++this.#generation;
    const controller = new AbortController();
    this.#controller = controller;
    this.#render();
    try {
      await this.#run(client, operation, controller.signal, generation);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw error;
      if (!isAbort(error) && generation === this.#generation) this.#failure(operation, error);
    } finally {
      if (this.#controller === controller) this.#controller = null;
      this.#busy = false;
      this.#render();
    }
  }

  async #run(client, operation, signal, generation) {
    const current = () => !this.#disposed && generation === this.#generation;
    switch (operation.kind) {
      case 'load': {
        const raw = await client.request(`${API}/config`, undefined, 'POST', signal);
        const view = parseConfigView(raw);
        if (!current()) return;
        this.#rebuild(view, raw);
        this.viewChanged?.(view);
        this.#say(view.editing_available ? T.loaded : T.readOnly);
        break;
      }
      case 'status': {
        const view = parseConfigView(await client.request(`${API}/config`, undefined, 'POST',
            signal));
        if (!current()) return;
        this.#takeStatus(view);
        // A read the editor scheduled itself keeps the last outcome on screen.
        if (operation.explicit) this.#say(T.statusRefreshed);
        break;
      }
      case 'save': {
        const body = {expected_revision: operation.base, config: operation.document};
        const raw = await client.request(`${API}/config`, body, 'PUT', signal);
        const view = parseConfigView(raw, true);
        if (!current()) return;
        if (view.committed_revision < view.desired_revision) {
          this.blocked = true;
          this.#takeStatus(view);
          this.#say(T.overtaken(view.committed_revision, view.desired_revision));
          return;
        }
        this.#rebuild(view, raw);
        this.viewChanged?.(view);
        this.#say(T.saved(view.desired_revision));
        break;
      }
      case 'preview': {
        const answer = await client.request(`${API}/config/sdp/preview`, operation.body, 'POST',
            signal);
        if (!current()) return;
        const source = answer?.source;
        if (source === null || typeof source !== 'object' ||
            source.original_sdp !== operation.body.sdp) {
          throw new Error(T.sdpNotExact);
        }
        if (source.source_id !== operation.body.source_id ||
            source.label !== operation.body.label || source.ssrc !== operation.body.ssrc ||
            source.media_interface !== operation.body.media_interface) {
          throw new Error(T.sdpIdentity);
        }
        const parsed = parseSourceConfig(source);
        this.#sdpPreview = parsed;
        this.sdpResult.textContent = JSON.stringify(parsed, null, 2);
        this.sdpResult.hidden = false;
        this.sdpAddButton.disabled = false;
        const shared = parsed.leg_b && parsed.leg_b.address === parsed.address &&
            parsed.leg_b.port === parsed.port &&
            parsed.leg_b.media_interface === parsed.media_interface;
        this.#say(shared ? T.sdpSharedLeg : T.sdpValidated);
        break;
      }
      case 'provenance': {
        const view = parseProvenanceView(await client.request(
            `${API}/config/provenance?source_id=${operation.id}`, undefined, 'POST', signal),
        operation.id);
        if (!current()) return;
        setText(this.provenanceLine, `${view.source_id} · Saved revision ${view.revision}` +
            (view.sha256 === null ? ' · No original SDP retained' : ` · SHA-256 ${view.sha256}`));
        this.provenanceText.textContent = view.original_sdp ?? '';
        this.provenanceText.hidden = view.original_sdp === null;
        this.#say('');
        break;
      }
      case 'export': {
        const document = parseEditableConfig(await client.request(`${API}/config/export`,
            undefined, 'POST', signal), this.view?.limits);
        if (!current()) return;
        this.exportText.textContent = JSON.stringify(document, null, 2);
        this.exportText.hidden = false;
        this.#say(T.exported);
        break;
      }
      default:
        break;
    }
  }

  #failure(operation, error) {
    const status = error instanceof ApiError ? error.status : 0;
    if (status === 501) {
      this.#say(NOT_AVAILABLE);
      return;
    }
    if (operation.kind === 'save') {
      this.#saveFailure(error, status);
      return;
    }
    if (operation.kind === 'preview') {
      this.#say(status === 409 && error.errorCode === 'local_audit_read_only' ? T.sdpUnsupported :
        (error.message === T.sdpNotExact || error.message === T.sdpIdentity ? error.message :
          T.sdpRejected));
      return;
    }
    if (operation.kind === 'provenance') {
      this.#say(status === 404 ? T.provenanceGone : (status === 403 ? T.provenanceForbidden :
        T.provenanceFailed));
      return;
    }
    this.#say(status === 403 ? T.accessDenied : T.unavailable);
  }

  #saveFailure(error, status) {
    const block = (text) => {
      this.blocked = true;
      this.#invalid = true;
      this.#say(text);
    };
    if (status === 409 && error.errorCode !== undefined) {
      const restriction = error.errorCode === 'local_audit_read_only' ? T.auditReadOnly :
        (error.refusalReason === 'enabled_source_required' ? T.enabledRequired :
          T.membershipOnly);
      block(restriction + T.restrictionTail);
    } else if (status === 409) {
      block((this.view?.live_edit_scope === 'source_membership' ? T.conflictMembership :
        T.conflictFull) + T.conflictTail);
    } else if (status === 400 || status === 422) {
      this.#say(T.invalid);
    } else if (status === 413) {
      this.#say(T.tooLarge);
    } else if (status === 403) {
      this.#say(T.saveForbidden);
    } else if (status === 503) {
      block(T.queueUnknown);
    } else {
      block(T.saveUnknown);
    }
  }

  #requestSdpPreview() {
    const id = this.sdpId.control.value;
    const label = this.sdpLabel.control.value;
    const ssrcText = this.sdpSsrc.control.value.trim();
    const ssrc = /^(0|[1-9][0-9]{0,9})$/.test(ssrcText) ? Number(ssrcText) : NaN;
    const mediaInterface = this.sdpInterface.control.value.trim();
    try {
      parseSourceConfig({source_id: id, label, channels: 2, format: 'L24', enabled: true,
        address: '239.0.0.1', port: 5004, payload_type: 96, ssrc, source_ip: null,
        media_interface: mediaInterface});
      if (this.#rawSdp === '') throw new Error('SDP must contain 1–16,384 UTF-8 bytes.');
    } catch (error) {
      this.#say(`${T.sdpRejected} ${error.message}`);
      return;
    }
    this.#queue({kind: 'preview', body: {source_id: id, label, ssrc,
      media_interface: mediaInterface, sdp: this.#rawSdp}}, T.previewing);
  }

  #addPreview() {
    const source = this.#sdpPreview;
    if (source === null || this.view === null) return;
    if (this.editors.some((editor) => editor.sourceId === source.source_id)) {
      this.#say(T.sdpIdExists);
      return;
    }
    const limit = this.view.limits.maxSources;
    if (limit !== null && this.editors.length >= limit) {
      this.#say('The configured source limit is reached.');
      return;
    }
    const editor = new SourceEditor(null, source, this, []);
    editor.touched = true;
    this.editors.push(editor);
    this.sourceBox.append(editor.element);
    this.#setRawSdp('');
    this.draftChanged();
    this.#say(T.sdpAdded);
  }

  #render() {
    const view = this.view;
    const idle = this.#connected && !this.#busy && this.#queued === null;
    setText(this.loadButton, view === null ? 'Open editor' : 'Discard draft and reload');
    this.loadButton.disabled = !idle;
    this.statusButton.disabled = !idle || view === null;
    this.saveButton.disabled = !idle || !this.#canSave();
    this.addButton.disabled = !idle || view === null || !view.editing_available;
    this.sdpPreviewButton.disabled = !idle;
    this.provenanceButton.disabled = !idle || view === null;
    this.exportButton.disabled = !idle;
    if (view === null) {
      setText(this.note, '');
      setText(this.revisionLine, '');
      setText(this.draftNote, 'No configuration loaded.');
      return;
    }
    setText(this.note, view.live_edit_scope === 'source_membership' ? T.membershipNote :
      T.fullNote);
    const acknowledged = view.last_apply_error === null &&
        view.applied_revision === view.desired_revision &&
        view.model_revision === view.desired_revision &&
        view.apply_status.every((entry) => entry.state === 'applied');
    setText(this.revisionLine, `Saved desired revision ${view.desired_revision} · Model revision ` +
        `${view.model_revision} · Engine applied revision ` +
        `${view.applied_revision ?? 'not acknowledged'}` +
        (acknowledged ? ' · Fully acknowledged' : ' · Check apply status below'));
    this.statusLines.replaceChildren(...view.apply_status.map((entry) =>
      el('p', 'detail-line', `${entry.source_id}: ${entry.state}` +
        (entry.reason ? ` · ${entry.reason}` : ''))),
    ...(view.last_apply_error ? [el('p', 'detail-line', `Apply error: ${view.last_apply_error}`)] :
      []));
    const limits = view.limits;
    let note = `${limits.maxSources ?? 'no fixed'} sources / ${limits.maxChannels ?? 'no fixed'} ` +
        `aggregate channels · configuration budget ${limits.maxBytes} bytes · PCM profiles: ` +
        'native 44.1 / 48 / 96 kHz fixed-frame, AM824 48 kHz only.';
    if (view.live_edit_scope !== 'source_membership') {
      note += ' Disable a source and wait for applied/stopped status before changing its rate.';
    }
    if (view.restart_required.length > 0) {
      note += ` Restart-only sections: ${view.restart_required.join(', ')}.`;
    }
    if (view.pcm_transport !== null) {
      note += ` PCM ring ${view.pcm_transport.ring_duration_ms} ms ` +
          `(${view.pcm_transport.slot_count} slots), freshness ${view.pcm_transport.freshness_ms} ` +
          'ms. Set --pcm-ring-ms at startup and restart to change buffering; larger rings use ' +
          'more locked memory.';
    }
    setText(this.limitsNote, note);
    let draft = this.dirty ? 'Unsaved local changes' : 'No unsaved changes';
    if (this.baseRevision !== null) draft += ` · Draft based on desired revision ${this.baseRevision}`;
    if (this.blocked) draft += ' · Reload required before another save';
    if (configurationPending(view) && view.model_revision < view.desired_revision) {
      draft += ' · Waiting for model adoption before Save is available';
    }
    setText(this.draftNote, `${draft}.`);
  }

  dispose() {
    this.#disposed = true;
    this.#controller?.abort();
    this.#rawSdp = '';
    for (const field of this.element.querySelectorAll('input, textarea')) field.value = '';
    this.element.remove();
  }
}
