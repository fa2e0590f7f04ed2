// The rows of the Sources workspace's inventory: one function per discovery protocol, and the
// saved inputs of the configuration view. Identities are never merged across protocols or
// scopes, and a discovered stream is never matched to a saved source.

function formatText(format, rate, channels) {
  const encoding = format ?? 'Unknown encoding';
  const rateText = rate === null || rate === undefined ? 'Unknown sample rate' : `${rate} Hz`;
  const count = channels === null || channels === undefined ? '?' : String(channels);
  return `${encoding} · ${rateText} · ${count} channels`;
}

function row(fields) {
  return Object.freeze(fields);
}

export function sapScope(view) {
  const groups = view.groups.length === 0 ? 'No groups' : view.groups.join(', ');
  const status = view.status === 'disabled' ? 'Discovery stopped' : view.status;
  let scope = `SAP · ${view.interface ?? 'No interface selected'} · ${groups} · ` +
      `Generation ${view.generation} · ${status} · ` +
      `${view.streams.length}/${view.limits.max_entries} announcements`;
  if (view.error !== null) scope += ` · ${view.error}`;
  return scope;
}

export function sapInventory(view) {
  if (view === null || view === undefined) return [];
  const scope = sapScope(view);
  const groups = view.groups.join(',');
  return view.streams.map((stream) => row({
    key: `sap|${view.generation}|${view.interface ?? ''}|${groups}|${stream.id}`,
    protocol: 'SAP',
    id: stream.id,
    version: stream.version,
    label: stream.name === '' ? 'Unnamed SAP announcement' : stream.name,
    kind: 'Advertised stream',
    scope,
    state: stream.state,
    format: formatText(stream.format, stream.sample_rate, stream.channels),
    compatibility: (stream.compatible ? 'Preview required' : 'Unsupported') +
        (stream.reason ? ` · ${stream.reason}` : ''),
  }));
}

export function ravennaScope(view) {
  return `RAVENNA · ${view.interface ?? 'No interface selected'} · Generation ${view.generation}`;
}

export function ravennaInventory(view) {
  if (view === null || view === undefined) return [];
  const scope = ravennaScope(view);
  return view.streams.map((stream) => {
    const node = stream.kind === 'node';
    return row({
      key: `ravenna|${view.generation}|${view.interface ?? ''}|${stream.id}`,
      protocol: 'RAVENNA',
      id: stream.id,
      version: stream.version,
      label: stream.name === '' ? 'Unnamed RAVENNA service' : stream.name,
      kind: node ? 'Node-only service · session name required' : 'Advertised session',
      scope,
      state: stream.state,
      format: 'Unknown until explicit SDP preview',
      compatibility: node ?
        'Not a subscribable stream until a session is selected and reviewed' :
        'Preview required',
    });
  });
}

export function nmosScope(view) {
  const status = view.status === 'disabled' ? 'Disconnected / not scanned' :
    (view.status === 'configured' ? 'Not scanned · refresh registry explicitly' : view.status);
  let scope = `NMOS · ${view.registry_url ?? 'No registry selected'} · ` +
      `Generation ${view.generation} · ${status}`;
  if (view.age_seconds !== null) {
    scope += ` · Last successful scan age at read: ${Math.floor(view.age_seconds)} s`;
  }
  if (view.truncated) scope += ' · Truncated scan: not a complete registry inventory';
  if (view.error !== null) scope += ` · ${view.error}`;
  return scope;
}

export function nmosInventory(view) {
  if (view === null || view === undefined) return [];
  const scope = nmosScope(view);
  const state = view.stale || view.status === 'stale' || view.status === 'error' ? 'stale' :
    (view.status === 'ready' ? 'advertised' : 'unverified');
  return view.streams.map((stream) => {
    let compatibility = stream.compatible ? 'Preview required' : 'Unsupported';
    if (!stream.manifest_allowed) compatibility += ' · Manifest origin blocked';
    if (stream.reason) compatibility += ` · ${stream.reason}`;
    return row({
      key: `nmos|${view.generation}|${view.registry_url ?? ''}|${stream.id}`,
      protocol: 'NMOS',
      id: stream.id,
      version: stream.version,
      label: stream.label === '' ? 'Unnamed NMOS sender' : stream.label,
      kind: `Advertised sender · Query ${stream.api_version}`,
      scope,
      state,
      format: formatText(stream.format, stream.sample_rate, stream.channels),
      compatibility,
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Saved inputs of a configuration view

const HTTP_FORMATS = Object.freeze({
  http_mp3: 'Declared: MPEG-1 Layer III · 44.1 or 48 kHz · mono or stereo',
  http_ogg_opus: 'Declared: stereo · 48 kHz · 20 ms',
});

function application(view, sourceId) {
  if (view.model_revision < view.desired_revision) {
    return 'Configuration pending · awaiting model adoption';
  }
  const status = view.apply_status.find((entry) => entry.source_id === sourceId);
  if (status === undefined) return 'Application not reported';
  return `Configuration ${status.state}${status.reason ? `: ${status.reason}` : ''}`;
}

export function configuredInputRows(view) {
  if (view === null || view === undefined) return [];
  const rows = view.config.sources.map((source) => {
    const analysis = source.analysis !== undefined && source.analysis !== null;
    const aes3 = source.input_encoding === 'AM824';
    const type = analysis ? 'Analysis only' : (aes3 ? 'AES3' : 'PCM');
    const input = analysis ? `RTP / ${source.analysis.encoding}` :
      (aes3 ? 'AES3 / AM824 over RTP' : 'AES67 PCM / RTP');
    let destination = `${source.address}:${source.port} → This node / ${source.media_interface}`;
    if (source.leg_b) {
      destination += `; B: ${source.leg_b.address}:${source.leg_b.port} → ` +
          source.leg_b.media_interface;
    }
    const format = analysis ? `${source.channels} declared channels · No PCM decoding` :
      `${source.format} · ${source.sample_rate ?? 48000} Hz · ${source.channels} channels`;
    return row({
      key: `config|${source.source_id}`,
      id: source.source_id,
      label: source.label,
      http: false,
      type,
      input,
      destination,
      format,
      declaration: source.enabled ? 'Enabled subscription declaration' :
        'Disabled subscription declaration',
      application: application(view, source.source_id),
    });
  });
  for (const source of view.config.http_audio_sources ?? []) {
    rows.push(row({
      key: `config|${source.source_id}`,
      id: source.source_id,
      label: source.label,
      http: true,
      type: 'HTTP',
      input: source.kind === 'http_mp3' ? 'HTTP / MP3' : 'HTTP / Ogg Opus',
      destination: 'Private URL hidden → This node / system routing',
      format: HTTP_FORMATS[source.kind],
      declaration: source.recording_representation === 'decoded_pcm' ?
        'Recording choice: decoded PCM' : 'Recording choice: original encoded',
      application: application(view, source.source_id),
    }));
  }
  return rows;
}
