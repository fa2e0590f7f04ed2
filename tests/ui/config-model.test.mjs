// The configuration model: packet profiles, packet times, receive legs, threshold groups,
// destination policies of HTTP sources, the configuration view and the retained SDP record.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {configurationPending, parseConfigView, parseEditableConfig, parseHttpAudioSourceConfig,
  parseHttpDestinationPolicy, parseHttpReconnectPolicy, parseProvenanceView, parseSdpText,
  parseSourceConfig, parseThresholdValues, sameReceiveIdentity} from
  '../../ui/assets/config-model.js';
import {configView, nativeSource} from './config-fixtures.mjs';

const DECODE = 'Decode mode requires a supported rate/frame/channel profile within 1440 payload ' +
    'bytes.';
const AM824 = 'AM824 requires 4/6/48 frames, complete AES3 pairs and at most 1440 wire payload ' +
    'bytes.';

test('packet profiles: frames, rates, channels and the 1440-byte payload', () => {
  const cases = [
    ['L24 stereo, 64 frames at 48 kHz (eight-channel rule)', {samples_per_packet: 64}, null],
    ['L24 eight channels, 64 frames at 48 kHz', {samples_per_packet: 64, channels: 8}, null],
    ['L24 nine channels, 64 frames at 48 kHz', {samples_per_packet: 64, channels: 9}, DECODE],
    ['L16 twelve channels, 48 frames (1152 bytes)', {format: 'L16', channels: 12}, null],
    ['L24 eleven channels, 48 frames (1584 bytes)', {channels: 11}, DECODE],
    ['L16 fifteen channels, 48 frames (1440 bytes)', {format: 'L16', channels: 15}, null],
    ['64 frames at 44.1 kHz, byte rule', {sample_rate: 44100, samples_per_packet: 64,
      channels: 7}, null],
    ['64 frames at 44.1 kHz, eight channels exceed', {sample_rate: 44100, samples_per_packet: 64,
      channels: 8}, DECODE],
    ['8 frames only at 96 kHz', {samples_per_packet: 8}, DECODE],
    ['8 frames at 96 kHz', {sample_rate: 96000, samples_per_packet: 8}, null],
    ['6 frames at 96 kHz', {sample_rate: 96000, samples_per_packet: 6}, DECODE],
    ['AM824 six channels, 48 frames (1152 bytes)', {input_encoding: 'AM824', channels: 6}, null],
    ['AM824 eight channels, 48 frames (1536 bytes)', {input_encoding: 'AM824', channels: 8},
      AM824],
    ['AM824 odd channels', {input_encoding: 'AM824', channels: 3}, AM824],
    ['AM824 4 frames', {input_encoding: 'AM824', samples_per_packet: 4}, null],
    ['AM824 12 frames', {input_encoding: 'AM824', samples_per_packet: 12}, AM824],
    ['AM824 at 96 kHz', {input_encoding: 'AM824', sample_rate: 96000}, AM824],
    ['AM824 as L16', {input_encoding: 'AM824', format: 'L16'},
      'AM824 input requires normalized L24 PCM and matching analysis metadata.'],
    ['rate 32 kHz', {sample_rate: 32000}, 'Unsupported native sample rate.'],
  ];
  for (const [name, overrides, message] of cases) {
    const run = () => parseSourceConfig(nativeSource(overrides));
    if (message === null) assert.doesNotThrow(run, name);
    else assert.throws(run, {message}, name);
  }
});

test('advertised packet times must give the exact frame count', () => {
  const pcm = 'Advertised packet time contradicts exact native-rate frame count.';
  const am = 'Advertised packet time contradicts configured AM824 packetization.';
  const cases = [
    [1.333, {samples_per_packet: 64}, null],
    [1.33, {samples_per_packet: 64}, null],
    [4 / 3, {samples_per_packet: 64}, null],
    [1.3, {samples_per_packet: 64}, pcm],
    [1, {}, null],
    [0.125, {samples_per_packet: 6}, null],
    [0.99, {}, pcm],
    [48 * 1000 / 44100, {sample_rate: 44100}, null],
    [0.125, {sample_rate: 96000, samples_per_packet: 12}, null],
    [0.12, {input_encoding: 'AM824', samples_per_packet: 6}, null],
    [0.125, {input_encoding: 'AM824', samples_per_packet: 6}, am],
    [1, {input_encoding: 'AM824'}, null],
    [0, {}, pcm],
  ];
  for (const [time, overrides, message] of cases) {
    const run = () => parseSourceConfig(nativeSource({...overrides,
      advertised_packet_time_ms: time}));
    if (message === null) assert.doesNotThrow(run, String(time));
    else assert.throws(run, {message}, `${time} ${JSON.stringify(overrides)}`);
  }
});

test('source fields: addresses, filters, interfaces, learning mode and layouts', () => {
  const cases = [
    [{address: '239.069.1.1'}, 'Enter a valid receive IPv4 address.'],
    [{address: '255.255.255.255'}, 'Enter a valid receive IPv4 address.'],
    [{source_ip: '239.1.1.1'}, 'Source filter must be a unicast IPv4 address.'],
    [{media_interface: 'eth0 '}, 'Media interface contains unsupported characters.'],
    [{media_interface: 'a-very-long-name0'}, 'Media interface contains unsupported characters.'],
    [{ssrc_auto: true}, 'Learning mode requires an undeclared zero SSRC placeholder.'],
    [{source_id: 'bad id'}, 'Source ID may contain only ASCII letters, digits, _ and -.'],
    [{label: 'a\u0007'}, 'label must contain 1–128 bytes without control characters.'],
    [{port: 80}, 'port must be an integer between 1024 and 65535.'],
    [{payload_type: 95}, 'payload_type must be an integer between 96 and 127.'],
    [{loudness_layout: 'surround51'}, 'Loudness layout must match decoded PCM channel count.'],
    [{extra: 1}, 'Invalid configuration object.'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseSourceConfig(nativeSource(overrides)), {message},
        JSON.stringify(overrides));
  }
  const learning = parseSourceConfig(nativeSource({ssrc: 0, ssrc_auto: true, ssrc_epoch: 0}));
  assert.equal(learning.ssrc_auto, true);
  assert.equal('ssrc_epoch' in learning, false);
  const analysis = {encoding: 'AM824', reason: 'Observed only.', metadata_source: 'operator',
    findings: []};
  assert.throws(() => parseSourceConfig(nativeSource({analysis, leg_b: {address: '239.1.1.2',
    port: 5004, media_interface: 'eth1', source_ip: null}})),
  {message: 'Redundancy requires a supported PCM profile.'});
  assert.equal(parseSourceConfig(nativeSource({analysis: {...analysis, encoding: 'L24'},
    channels: 200, payload_type: 10})).channels, 200);
});

test('receive identity follows defaults and ignores the label', () => {
  const a = nativeSource();
  assert.ok(sameReceiveIdentity(a, {...a, label: 'Other', ssrc_epoch: 0, ssrc_auto: false}));
  const {sample_rate: unusedRate, ...withoutRate} = a;
  void unusedRate;
  assert.ok(sameReceiveIdentity(a, withoutRate));
  assert.ok(!sameReceiveIdentity(a, {...a, address: '239.69.1.2'}));
  assert.ok(!sameReceiveIdentity(a, {...a, leg_b: {address: '239.1.1.2', port: 5004,
    media_interface: 'eth1', source_ip: null}}));
});

test('SDP text is kept byte for byte up to 16,384 UTF-8 bytes', () => {
  const crlf = 'v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\n\r\n';
  assert.equal(parseSdpText(crlf), crlf);
  assert.equal(parseSdpText('é'.repeat(8192)).length, 8192);
  assert.throws(() => parseSdpText(`${'é'.repeat(8192)}x`),
      {message: 'SDP must contain 1–16,384 UTF-8 bytes.'});
  assert.throws(() => parseSdpText(''), {message: 'SDP must contain 1–16,384 UTF-8 bytes.'});
});

test('editable configuration: legs, thresholds, limits and analysis references', () => {
  const config = (sources, extra = {}) => ({version: 1, sources, thresholds: [], ...extra});
  const a = nativeSource({source_id: 'a', address: '10.0.0.5', media_interface: 'eth0'});
  const b = nativeSource({source_id: 'b', address: '10.0.0.5', media_interface: 'eth1'});
  assert.throws(() => parseEditableConfig(config([a, b])), {message: 'Unicast transport legs ' +
    'must use distinct address/port pairs, including across interfaces.'});
  assert.doesNotThrow(() => parseEditableConfig(config([a, {...b, enabled: false}])));
  const m1 = nativeSource({source_id: 'm1'});
  const m2 = nativeSource({source_id: 'm2'});
  assert.throws(() => parseEditableConfig(config([m1, m2])), {message: 'Enabled transport legs ' +
    'must have unique interface/address/port combinations.'});
  assert.doesNotThrow(() => parseEditableConfig(config([m1, {...m2, media_interface: 'eth1'}])));
  const analysisOnly = nativeSource({source_id: 'obs', analysis: {encoding: 'L24',
    reason: 'Observed.', metadata_source: 'operator', findings: []}, address: '239.2.2.2'});
  const group = (sourceId, channels) => ({source_id: sourceId, channels, thresholds: {}});
  const cases = [
    [[group('obs', [1])], 'Analysis-only sources do not support PCM thresholds. Remove their ' +
      'threshold groups.'],
    [[group('ghost', [1])], 'Threshold group references an unknown source.'],
    [[group('m1', [])], 'Select at least one threshold channel.'],
    [[group('m1', [1, 2]), group('m1', [2])], 'Threshold channel groups cannot overlap.'],
    [[group('m1', [3])], 'channel must be an integer between 1 and 2.'],
  ];
  for (const [thresholds, message] of cases) {
    assert.throws(() => parseEditableConfig(config([m1, analysisOnly], {thresholds})), {message});
  }
  const parsed = parseEditableConfig(config([m1], {thresholds: [group('m1', [2, 1])]}));
  assert.equal(parsed.thresholds[0].thresholds.silence_raise_ns, 10000000000);
  assert.throws(() => parseEditableConfig(config([m1, {...m2, media_interface: 'eth1'}]),
      {maxSources: null, maxChannels: 3, maxBytes: 262144}),
  {message: 'This build allows at most 3 configured channels, including disabled sources.'});
  assert.throws(() => parseEditableConfig(config([m1]), {maxSources: null, maxChannels: null,
    maxBytes: 100}), {message: /^Configuration exceeds 100 bytes\.$/});
  assert.throws(() => parseEditableConfig(config([m1], {audio_quality: {source_ids: ['x']}})),
      {message: 'Audio analysis references an unknown source.'});
  assert.throws(() => parseEditableConfig(config([m1], {audio_quality: {raise_ms: 1000.5}})),
      {message: 'Analysis holds must be whole milliseconds.'});
  assert.throws(() => parseEditableConfig({version: 2, sources: []}),
      {message: 'Unsupported configuration version.'});
});

test('threshold values: defaults, ranges and the silence order', () => {
  assert.equal(parseThresholdValues({}).near_full_scale_dbfs, -0.1);
  assert.throws(() => parseThresholdValues({silence_clear_dbfs: -60}),
      {message: 'Silence clear must be higher than silence raise.'});
  assert.throws(() => parseThresholdValues({silence_raise_ns: 99999999}),
      {message: 'silence_raise_ns must be an integer between 100000000 and 86400000000000.'});
});

test('HTTP destination policies: canonical pins, networks and scopes', () => {
  const policy = (overrides) => ({version: 1, scope: 'public_unicast', address_family: 'dual',
    pins: ['93.184.216.34'], allowlist: [], ...overrides});
  const canonical = 'Destination IPs must be canonical IPv4 or IPv6 literals, without zones or ' +
      'mapped IPv6.';
  const cases = [
    [{pins: ['::ffff:10.0.0.1']}, canonical],
    [{pins: ['::ffff:a00:1']}, canonical],
    [{pins: ['2001:DB8::1']}, canonical],
    [{pins: ['2001:db8:0:0:0:0:0:1']}, canonical],
    [{pins: ['fe80::1%eth0']}, canonical],
    [{pins: ['010.0.0.1']}, canonical],
    [{pins: ['2001:db8::1'], address_family: 'ipv4'},
      'Destination pins must match the selected address family.'],
    [{pins: []}, 'Destination policy requires 1–16 unique pins and at most 8 unique CIDRs.'],
    [{pins: ['1.1.1.1', '1.1.1.1']}, 'Destination policy requires 1–16 unique pins and at ' +
      'most 8 unique CIDRs.'],
    [{allowlist: ['10.0.0.0/8']}, 'Public scope requires an empty allowlist; intranet scope ' +
      'requires RFC1918/ULA-only CIDRs.'],
    [{scope: 'explicit_intranet', pins: ['10.2.0.1'], allowlist: ['10.1.0.0/16']},
      'Every intranet pin must be covered by the declared allowlist.'],
    [{scope: 'explicit_intranet', pins: ['10.1.0.1'], allowlist: ['10.1.0.0/0']},
      'Destination CIDRs require a canonical nonzero prefix length.'],
    [{scope: 'explicit_intranet', pins: ['10.1.0.1'], allowlist: ['10.1.0.1/16']},
      'Destination CIDRs must be canonical networks without host bits.'],
    [{scope: 'explicit_intranet', pins: ['8.8.8.8'], allowlist: ['8.0.0.0/8']},
      'Public scope requires an empty allowlist; intranet scope requires RFC1918/ULA-only CIDRs.'],
    [{version: 2}, 'Unsupported destination policy version, scope or address family.'],
    [{port: 1}, 'Unknown destination policy field.'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseHttpDestinationPolicy(policy(overrides)), {message},
        JSON.stringify(overrides));
  }
  assert.doesNotThrow(() => parseHttpDestinationPolicy(policy({scope: 'explicit_intranet',
    pins: ['10.1.2.3', 'fd00::5'], allowlist: ['10.1.0.0/16', 'fd00::/8']})));
  assert.doesNotThrow(() => parseHttpDestinationPolicy(policy({pins: ['2001:db8::1', '::1',
    '2001:db8:0:1:1:1:1:1']})));
});

test('HTTP audio sources: URL shape, literal hosts and reconnect budgets', () => {
  const http = (overrides) => ({source_id: '0123456789abcdef0123456789abcdef', label: 'Radio',
    kind: 'http_ogg_opus', profile: 'stereo_48k_20ms_v1', url: 'https://radio.example/live',
    transport_policy: 'verified_https', ...overrides});
  const shape = 'HTTP audio URL requires a matching explicit scheme and host, without userinfo, ' +
      'whitespace, backslashes, query or fragment.';
  const cases = [
    [{url: 'http://radio.example/live'}, shape],
    [{url: 'https://user@radio.example/live'}, shape],
    [{url: 'https://radio.example/live?x=1'}, shape],
    [{url: 'https://radio.example:0/live'}, 'Invalid HTTP audio host, userinfo or port.'],
    [{source_id: '0'.repeat(32)}, 'HTTP audio source ID must be a nonzero compact lowercase ' +
      '32-hex UUID.'],
    [{kind: 'http_mp3'}, 'Unsupported HTTP audio source kind or profile.'],
    [{extra: true}, 'Unknown HTTP audio source field.'],
    [{url: 'https://10.0.0.1:08443/a', destination_policy: {version: 1,
      scope: 'explicit_intranet', address_family: 'ipv4', pins: ['10.0.0.1'],
      allowlist: ['10.0.0.0/8']}}, 'A literal URL requires canonical decimal port spelling.'],
    [{url: 'https://10.0.0.1/a', destination_policy: {version: 1, scope: 'explicit_intranet',
      address_family: 'ipv4', pins: ['10.0.0.2'], allowlist: ['10.0.0.0/8']}},
    'A literal URL requires exactly its one canonical destination pin.'],
    [{url: 'https://[2001:DB8::1]/a', destination_policy: {version: 1, scope: 'public_unicast',
      address_family: 'ipv6', pins: ['2001:db8::1'], allowlist: []}},
    'A destination policy requires canonical literal URL host spelling.'],
  ];
  for (const [overrides, message] of cases) {
    assert.throws(() => parseHttpAudioSourceConfig(http(overrides)), {message},
        JSON.stringify(overrides));
  }
  const url = 'https://radio.example/a%2Fb';
  assert.equal(parseHttpAudioSourceConfig(http({url})).url, url);
  assert.deepEqual(parseHttpReconnectPolicy({mode: 'off'}), {mode: 'off'});
  assert.throws(() => parseHttpReconnectPolicy({mode: 'off', max_retries: 1}),
      {message: 'Invalid reconnect policy fields.'});
  assert.throws(() => parseHttpReconnectPolicy({mode: 'bounded', max_retries: 3,
    initial_backoff_ms: 1000, max_backoff_ms: 500, max_elapsed_ms: 60000}),
  {message: 'Invalid reconnect budget.'});
});

test('configuration view: commits, revisions, acknowledgements and pending adoption', () => {
  const view = parseConfigView(configView());
  assert.equal(view.desired_revision, 7);
  assert.equal(configurationPending(view), false);
  assert.equal(configurationPending(parseConfigView(configView({model_revision: 6}))), true);
  assert.equal(configurationPending(parseConfigView(configView({apply_status: [
    {source_id: 'studio', state: 'error', reason: 'bind failed'}], applied_revision: 6}))), false);
  assert.throws(() => parseConfigView(configView(), true),
      {message: 'Configuration commit was not confirmed.'});
  assert.equal(parseConfigView(configView({committed: true, committed_revision: 7}), true)
      .committed_revision, 7);
  assert.throws(() => parseConfigView(configView({committed: true, committed_revision: 8}), true),
      {message: 'committed_revision must be an integer between 0 and 7.'});
  assert.throws(() => parseConfigView(configView({pcm_transport: {ring_duration_ms: 200,
    slot_count: 19, block_duration_ms: 10, freshness_ms: 100, change_requires_restart: true}})),
  {message: 'Invalid PCM transport geometry.'});
  assert.throws(() => parseConfigView(configView({apply_status: [
    {source_id: 'studio', state: 'applied', reason: null},
    {source_id: 'studio', state: 'pending', reason: null}]})),
  {message: 'Duplicate acknowledgement source.'});
  assert.throws(() => parseConfigView(configView({protocol: 2})),
      {message: 'Unsupported live configuration protocol.'});
});

test('retained SDP: identity and digest go together', () => {
  const digest = 'a'.repeat(64);
  const view = {protocol: 1, source_id: 'studio', original_sdp: 'v=0\r\n', sha256: digest,
    revision: 4};
  assert.equal(parseProvenanceView(view, 'studio').sha256, digest);
  assert.throws(() => parseProvenanceView(view, 'other'),
      {message: 'Retained SDP identity does not match the request.'});
  assert.throws(() => parseProvenanceView({...view, sha256: null}, 'studio'),
      {message: 'Invalid retained SDP digest.'});
  assert.equal(parseProvenanceView({...view, original_sdp: null, sha256: null}, 'studio')
      .original_sdp, null);
});
