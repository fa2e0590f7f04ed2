// The discovery readers and the inventory rows: SAP groups and views, RAVENNA previews, NMOS
// registry URLs, manifest origins and bearer tokens, and the source catalogue.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {parseSapGroups, parseSapSdp, parseSapView} from '../../ui/assets/sap-model.js';
import {parseRavennaPreview, parseRavennaView} from '../../ui/assets/ravenna-model.js';
import {parseManifestOrigins, parseNmosPreview, parseNmosSettings, parseNmosView,
  parseRegistryUrl} from '../../ui/assets/nmos-model.js';
import {configuredInputRows, nmosInventory, ravennaInventory,
  sapInventory} from '../../ui/assets/source-inventory-model.js';
import {parseConfigView} from '../../ui/assets/config-model.js';
import {parseHttpRecordingSchedule, parseHttpSourceActionAcknowledgement,
  parseSourceCatalogue} from '../../ui/assets/model.js';
import {configView, nativeSource} from './config-fixtures.mjs';

const ID = 'a'.repeat(64);
const VERSION = 'b'.repeat(64);

function sapStream(overrides = {}) {
  return {id: ID, version: VERSION, name: 'No Name', origin: '10.0.0.2', source: null,
    sender: '10.0.0.2', interface: 'veth0', format: 'L24', sample_rate: 48000, channels: 2,
    ssrc: null, compatible: true, reason: null, state: 'active', age_seconds: 1};
}

function sapView(overrides = {}) {
  return {protocol: 1, status: 'listening', limits: {max_entries: 256, max_sdp_bytes: 16384},
    interfaces: [{name: 'veth0', index: 4, address: '10.0.0.1'}],
    counters: {received: 3, invalid: 0}, streams: [sapStream()], generation: 2,
    interface: 'veth0', groups: ['239.255.255.255'], error: null, ...overrides};
}

test('SAP groups: blank, four at most, multicast and unique', () => {
  const multicast = 'SAP groups must be IPv4 multicast addresses (224.0.0.0–239.255.255.255).';
  assert.equal(parseSapGroups('  '), null);
  assert.deepEqual(parseSapGroups('239.1.1.1, 224.2.127.254'), ['239.1.1.1', '224.2.127.254']);
  const cases = [
    ['239.1.1.1,239.1.1.2,239.1.1.3,239.1.1.4,239.1.1.5', multicast],
    ['240.0.0.1', multicast],
    ['239.01.1.1', multicast],
    ['10.0.0.1', multicast],
    ['239.1.1.1,239.1.1.1', 'SAP groups must be unique.'],
  ];
  for (const [input, message] of cases) assert.throws(() => parseSapGroups(input), {message});
});

test('SAP views and SDP answers', () => {
  const view = parseSapView(sapView());
  assert.equal(view.streams[0].name, 'No Name');
  const cases = [
    [{protocol: 2}, 'Unsupported discovery protocol.'],
    [{status: 'on'}, 'Invalid discovery status.'],
    [{limits: {max_entries: 257, max_sdp_bytes: 1}}, 'Invalid discovery limits.'],
    [{streams: [sapStream(), sapStream()]}, 'Duplicate discovery identity.'],
    [{streams: [{...sapStream(), id: 'A'.repeat(64)}]}, 'Invalid discovery identity.'],
    [{streams: [{...sapStream(), state: 'gone'}]}, 'Invalid announcement state.'],
    [{streams: [{...sapStream(), compatible: 1}]}, 'Invalid announcement compatibility.'],
    [{streams: [{...sapStream(), sender: 'x'.repeat(129)}]}, 'Discovery text exceeds its limit.'],
    [{interfaces: [{name: 'veth0', index: 4, address: '10.0.0.01'}]}, 'Enter an IPv4 address.'],
    [{counters: {Bad: 1}}, 'Invalid discovery counter.'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseSapView(sapView(overrides)), {message}, JSON.stringify(overrides));
  }
  assert.equal(parseSapView(sapView({streams: [{...sapStream(), sample_rate: 2 ** 60}]}))
      .streams[0].sample_rate, null);
  const sdp = 'v=0\r\ns=No Name\r\n';
  assert.equal(parseSapSdp({id: ID, version: VERSION, sdp}, ID, VERSION).sdp, sdp);
  assert.throws(() => parseSapSdp({id: ID, version: 'c'.repeat(64), sdp}, ID, VERSION),
      {message: 'Announcement changed. Preview it again.'});
});

test('inventory rows keep protocols and scopes apart', () => {
  const rows = sapInventory(parseSapView(sapView()));
  assert.equal(rows[0].format, 'L24 · 48000 Hz · 2 channels');
  assert.equal(rows[0].scope, 'SAP · veth0 · 239.255.255.255 · Generation 2 · listening · ' +
      '1/256 announcements');
  assert.equal(rows[0].compatibility, 'Preview required');
  const unknown = sapInventory(parseSapView(sapView({streams: [{...sapStream(), format: null,
    sample_rate: null, channels: null, name: ''}]})))[0];
  assert.equal(unknown.format, 'Unknown encoding · Unknown sample rate · ? channels');
  assert.equal(unknown.label, 'Unnamed SAP announcement');
  const ravenna = ravennaInventory(parseRavennaView({protocol: 1, generation: 1,
    status: 'listening', interface: 'veth0', error: null, interfaces: [], streams: [
      {id: ID, version: VERSION, name: 'node', kind: 'node', interface: 'veth0', state: 'active'},
      {id: 'c'.repeat(64), version: VERSION, name: 'sess', kind: 'session', interface: 'veth0',
        state: 'active'}]}));
  assert.equal(ravenna[0].kind, 'Node-only service · session name required');
  assert.equal(ravenna[1].compatibility, 'Preview required');
  assert.notEqual(ravenna[0].key, rows[0].key);
});

test('saved inputs: types, legs, formats and application', () => {
  const config = {version: 1, thresholds: [], sources: [
    nativeSource({leg_b: {address: '239.69.2.1', port: 5006, media_interface: 'eth1',
      source_ip: null}}),
    nativeSource({source_id: 'aes', input_encoding: 'AM824', address: '239.69.1.9',
      enabled: false, channels: 2}),
  ], http_audio_sources: [{source_id: '0123456789abcdef0123456789abcdef', label: 'Radio',
    kind: 'http_mp3', profile: 'mpeg1_layer3_44k1_or_48k_mono_stereo_v1',
    url: 'https://radio.example/secret-token', transport_policy: 'verified_https'}]};
  const rows = configuredInputRows(parseConfigView(configView({model_revision: 7}, config)));
  assert.equal(rows[0].destination, '239.69.1.1:5004 → This node / eth0; B: 239.69.2.1:5006 → ' +
      'eth1');
  assert.equal(rows[0].application, 'Configuration applied');
  assert.equal(rows[1].type, 'AES3');
  assert.equal(rows[1].declaration, 'Disabled subscription declaration');
  assert.equal(rows[1].application, 'Application not reported');
  assert.equal(rows[2].destination, 'Private URL hidden → This node / system routing');
  assert.ok(!JSON.stringify(rows).includes('secret-token'));
  const pending = configuredInputRows(parseConfigView(configView({model_revision: 6}, config)));
  assert.equal(pending[0].application, 'Configuration pending · awaiting model adoption');
});

test('RAVENNA previews name the service asked for', () => {
  const preview = {id: ID, version: VERSION, preview_token: 'd'.repeat(64), sdp: 'v=0\r\n',
    interface: 'veth0', compatible: true, reason: null, declared_ssrc: 7};
  assert.equal(parseRavennaPreview(preview, ID, VERSION).declared_ssrc, 7);
  assert.throws(() => parseRavennaPreview(preview, ID, 'e'.repeat(64)),
      {message: 'RAVENNA service changed. Preview again.'});
  assert.throws(() => parseRavennaPreview({...preview, declared_ssrc: 2 ** 32}, ID, VERSION),
      {message: 'Invalid advertised SSRC.'});
});

test('NMOS registry URLs', () => {
  const registry = 'Use a registry origin or Query API URL ending /x-nmos/query, /v1.2 or /v1.3 ' +
      'without a query.';
  const accepted = ['http://registry.local', 'https://10.0.0.9:8443/x-nmos/query',
    'https://10.0.0.9/x-nmos/query/v1.3/', ' http://127.0.0.1:8010/x-nmos/query/v1.2 '];
  for (const url of accepted) assert.doesNotThrow(() => parseRegistryUrl(url), url);
  const cases = [
    ['http://r.local/x-nmos/query?x=1', registry],
    ['http://r.local/x-nmos/query/v1.3%2F', registry],
    ['http://r.local/x-nmos/node/v1.3', registry],
    ['http://r.local/x-nmos/query/v1.4', registry],
    ['http://user:pw@r.local/', 'Use an HTTP(S) URL without credentials or a fragment.'],
    ['http://r.local/#frag', 'Use an HTTP(S) URL without credentials or a fragment.'],
    ['http://r.local/ x', 'Use an HTTP(S) URL without whitespace.'],
    ['ftp://r.local/', 'Enter a valid HTTP(S) URL.'],
    ['http://239.1.1.1/', 'HTTP hosts must be unicast addresses.'],
    ['http://[ff02::1]/', 'HTTP hosts must be unicast addresses.'],
    ['http://0.0.0.0/', 'HTTP hosts must be unicast addresses.'],
  ];
  for (const [url, message] of cases) {
    assert.throws(() => parseRegistryUrl(url), {message}, url);
  }
});

test('NMOS manifest origins and bearer tokens', () => {
  assert.deepEqual(parseManifestOrigins('https://a.example:8443\nhttp://b.example/, '),
      ['https://a.example:8443', 'http://b.example']);
  assert.throws(() => parseManifestOrigins('https://a.example/path'),
      {message: 'Manifest origins must not contain paths or queries.'});
  assert.throws(() => parseManifestOrigins('https://a.example,https://a.example/'),
      {message: 'Manifest origins must be unique.'});
  const seventeen = Array.from({length: 17}, (_, i) => `https://h${i}.example`).join(',');
  assert.throws(() => parseManifestOrigins(seventeen), {message: 'NMOS list exceeds its limit.'});
  const token = 'abc.DEF-123';
  assert.throws(() => parseNmosSettings('http://registry.example', '', token),
      {message: 'Registry bearer authentication requires HTTPS.'});
  assert.equal(parseNmosSettings('http://127.0.0.1:8010', '', token).bearer_token, token);
  assert.equal(parseNmosSettings('https://registry.example', '', token).bearer_token, token);
  assert.equal(parseNmosSettings('http://registry.example', '', '').bearer_token, null);
  assert.throws(() => parseNmosSettings('https://registry.example', '', 'with space'),
      {message: 'Use a bearer token of 1–4,096 printable non-space ASCII characters.'});
  assert.throws(() => parseNmosSettings('https://registry.example', '', 'x'.repeat(4097)),
      {message: 'Use a bearer token of 1–4,096 printable non-space ASCII characters.'});
  assert.deepEqual(parseNmosSettings('', 'ignored', ''), {registry_url: null,
    allowed_manifest_origins: [], bearer_token: null});
});

function nmosSender(overrides = {}) {
  return {id: '3f2504e0-4f89-41d3-9a0c-0305e82c3301', version: VERSION, api_version: 'v1.3',
    sender_version: '1700000000:5', flow_version: '1:0', source_version: '1:0', label: 'Mic',
    transport: 'urn:x-nmos:transport:rtp.mcast', format: 'L24', sample_rate: 48000, channels: 2,
    compatible: true, reason: null, manifest_origin: 'http://10.0.0.2', manifest_allowed: false,
    ...overrides};
}

function nmosView(overrides = {}) {
  return {protocol: 1, generation: 3, status: 'ready', error: null,
    registry_url: 'http://10.0.0.2/x-nmos/query/v1.3', authenticated: false,
    allowed_manifest_origins: ['http://10.0.0.2'], api_versions: ['v1.3'], truncated: false,
    stale: false, age_seconds: 4, limits: {max_entries: 256, max_sdp_bytes: 16384,
      max_concurrency: 2, preview_seconds: 30}, streams: [nmosSender()], ...overrides};
}

test('NMOS views, senders and previews', () => {
  const view = parseNmosView(nmosView());
  const row = nmosInventory(view)[0];
  assert.equal(row.compatibility, 'Preview required · Manifest origin blocked');
  assert.equal(row.state, 'advertised');
  assert.ok(row.scope.endsWith(' · Last successful scan age at read: 4 s'));
  const cases = [
    [{streams: [nmosSender({id: '3f2504e0-4f89-61d3-9a0c-0305e82c3301'})]},
      'Invalid NMOS sender identity.'],
    [{streams: [nmosSender({sender_version: '1:1234567890'})]}, 'Invalid NMOS resource version.'],
    [{streams: [nmosSender({sender_version: '18446744073709551616:0'})]},
      'Invalid NMOS resource version.'],
    [{streams: [nmosSender({format: 'opus'})]}, 'Invalid NMOS codec.'],
    [{api_versions: ['v1.3', 'v1.3']}, 'Duplicate NMOS API version.'],
    [{limits: {max_entries: 256, max_sdp_bytes: 16384, max_concurrency: 5,
      preview_seconds: 30}}, 'Invalid NMOS resource limits.'],
    [{stale: 'no'}, 'Invalid NMOS switch.'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseNmosView(nmosView(overrides)), {message}, JSON.stringify(overrides));
  }
  const selection = {generation: 3, id: nmosSender().id, version: VERSION};
  const preview = {...selection, expires_in_seconds: 30, preview_token: 'e'.repeat(64),
    sha256: 'f'.repeat(64), sdp: 'v=0\n', etag: null, compatible: true, reason: null,
    declared_ssrc: null};
  assert.equal(parseNmosPreview(preview, selection).expires_in_seconds, 30);
  assert.throws(() => parseNmosPreview({...preview, expires_in_seconds: 0}, selection),
      {message: 'NMOS preview already expired.'});
  assert.throws(() => parseNmosPreview({...preview, generation: 4}, selection),
      {message: 'NMOS selection changed. Refresh and preview again.'});
});

function capability(supported = true, available = true, reason = null) {
  return {supported, available, unavailable_reason: reason};
}

function catalogue(sources) {
  return {schema_version: 1, implementation_capacity: {http_audio_sources: 1}, sources};
}

function nativeEntry(overrides = {}) {
  const capabilities = Object.fromEntries(['analysis', 'recording', 'export', 'programmes',
    'raw_output', 'windows', 'recurrence', 'restart'].map((name) => [name, capability()]));
  return {source_id: 'studio', label: 'Studio', kind: 'native_aes67', source_revision: 2,
    profile: {kind: 'native', channels: 2, sample_rate: 48000, format: 'L24', encoding: 'L24',
      samples_per_packet: 48, decode_supported: true},
    runtime: {state: 'unknown', source_revision: null, runtime_generation: null,
      unavailable_reason: null}, capabilities, ...overrides};
}

test('source catalogue: profiles, capabilities and HTTP observations', () => {
  assert.equal(parseSourceCatalogue(catalogue([nativeEntry()])).sources[0].kind, 'native_aes67');
  const bad = [
    [{capabilities: {...nativeEntry().capabilities, export: capability(false, true)}},
      'Inconsistent source capability.'],
    [{profile: {...nativeEntry().profile, decode_supported: false, samples_per_packet: 8}},
      'Invalid native source numeric profile.'],
    [{source_id: 'bad id'}, 'Invalid source catalogue identity.'],
    [{listening: {available: false, sample_rate: null, channels: null, sample_format: null}},
      'HTTP listening metadata cannot authorize native capture.'],
  ];
  for (const [overrides, message] of bad) {
    assert.throws(() => parseSourceCatalogue(catalogue([nativeEntry(overrides)])), {message});
  }
  assert.throws(() => parseSourceCatalogue(catalogue([nativeEntry(), nativeEntry()])),
      {message: 'Invalid source catalogue identity.'});
  assert.throws(() => parseSourceCatalogue({...catalogue([]), schema_version: 2}),
      {message: 'Unsupported source catalogue schema.'});
  const opus = nativeEntry({source_id: '0123456789abcdef0123456789abcdef', kind: 'http_ogg_opus',
    profile: {kind: 'http_ogg_opus', profile: 'stereo_48k_20ms_v1', channels: 2,
      sample_rate: 48000, packet_time_ms: 20},
    observation: {automatic_restart: false, activation_available: false, worker_finished: true,
      inventory_state: 'unsupported'},
    listening: {available: true, sample_rate: 44100, channels: 2, sample_format: 'S16LE'}});
  assert.throws(() => parseSourceCatalogue(catalogue([opus])),
      {message: 'Unsupported HTTP listening geometry.'});
  const parsed = parseSourceCatalogue(catalogue([{...opus, listening: {available: false,
    sample_rate: null, channels: null, sample_format: null}}]));
  assert.equal(parsed.sources[0].inventory_state, 'unsupported');
  const schedule = {restart: 'disarmed', automatic_retry: false, generation: 1, state: 'armed',
    settings_generation: 1, windows_remaining: 64, active_window_id: null, last_reason: null,
    armed: true, arm_available: false, cancel_available: true};
  assert.equal(parseHttpRecordingSchedule(schedule).windows_remaining, 64);
  assert.throws(() => parseHttpRecordingSchedule({...schedule, automatic_retry: true}),
      {message: 'Invalid HTTP scheduled recording restart/retry policy.'});
  assert.throws(() => parseHttpRecordingSchedule({...schedule, windows_remaining: 65}));
});

test('HTTP source action acknowledgements', () => {
  const id = '0123456789abcdef0123456789abcdef';
  const start = {expected_config_revision: 5, expected_runtime_generation: 2, action: 'start'};
  const ack = {source_id: id, runtime_generation: 3, source_revision: 5, fetch_epoch: '9',
    automatic_restart: false, state: 'receiving_headers', worker_finished: false};
  assert.equal(parseHttpSourceActionAcknowledgement(ack, id, start).state, 'starting');
  const identity = 'HTTP source action acknowledgement identity changed.';
  const observation = 'Invalid HTTP source action observation.';
  const cases = [
    [{runtime_generation: 2}, start, identity],
    [{source_revision: 4}, start, identity],
    [{source_id: 'f'.repeat(32)}, start, identity],
    [{fetch_epoch: null}, start, observation],
    [{fetch_epoch: '0'}, start, observation],
    [{automatic_restart: true}, start, observation],
  ];
  for (const [overrides, request, message] of cases) {
    assert.throws(() => parseHttpSourceActionAcknowledgement({...ack, ...overrides}, id, request),
        {message}, JSON.stringify(overrides));
  }
  const stop = {...start, action: 'stop'};
  assert.equal(parseHttpSourceActionAcknowledgement({...ack, runtime_generation: 2,
    source_revision: 4, fetch_epoch: null, state: 'stopping'}, id, stop).state, 'stopping');
});
