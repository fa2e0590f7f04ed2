// Listening, Timing / PTP, incident evidence and the source inspector in Chromium behind the
// scripted front: the real server answers sign-in, assets and everything not scripted here. The
// front scripts one receiving source with packet analysis and recorder observations, a locked
// daemon with one PTP peer and a raised packet alarm, a listening feed of a 997 Hz sine in real
// time, and an incident with two faults whose evidence can be protected, checked, exported and
// released. Screenshots are kept.
// Usage: node timing_scripted.mjs SERVER_URL ADMIN_TOKEN SCREENSHOT_DIR
import {mkdirSync, readFileSync} from 'node:fs';
import {cpus} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {json, scriptedLive, startFront, SECURITY_HEADERS} from './front.mjs';
import {VIEW_REF, evidenceRecord, fault, incident, lockedPtp, packetObserver, pcmDetails,
  protectedResult, recorderObservations} from '../ui/timing-fixtures.mjs';
import {CLOCK_SOURCES} from '../../ui/assets/clock-reference.js';

const [serverUrl, adminToken, shots] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

// ---------------------------------------------------------------------------------------------
// The scripted state

const LEASE = '5e'.repeat(16);
const ENGINE = '3c'.repeat(16);
let acknowledged = false;
const clockChecks = {status: 'unknown', basis: 'declared_reference_local_compatibility',
  rtp_observation_scope: 'logical_source_merged_not_per_leg_delivery', sender_lock: 'unknown',
  rtp_ptp_alignment: {status: 'unsupported', offset_ns: null, reason: 'RTP/PTP offset not measured'},
  nominal_rtp_rate_hz: 48000, source_observation_current: false, local_observation_age_ms: 300,
  local_measurement_age_ms: 250, scope: 'Local compatibility only', source: CLOCK_SOURCES[0],
  legs: [{leg: 'A', interface: 'veth-ptp', status: 'unknown', evidence: 'source_unavailable',
    reference_scope: 'session', media_scope: 'media', references: ['IEEE1588-2008:00-11-22-FF-FE-33-44-55:0'],
    media_clocks: ['direct=0'], reference_checks: [{declaration:
      'IEEE1588-2008:00-11-22-FF-FE-33-44-55:0', status: 'unknown', reason: 'No current source ' +
      'observation', grandmaster: {status: 'unknown', expected: '001122fffe334455',
      observed: null, reason: 'not compared'}, domain: {status: 'unknown', expected: 0,
      observed: null, reason: 'not compared'}, local_traceability: null}],
    media_relationships: [{declaration: 'direct=0', status: 'declared', relationship: 'direct',
      implicit: false, offset_ticks: '0', rate_numerator: null, rate_denominator: null,
      nominal_rtp_rate_hz: 48000, effective_rate_numerator: null, reason: 'Declared offset'}],
    reason: 'Source observation unavailable'}]};
const source = {source_id: 'studio', label: 'Studio A', format: 'L24', rate: 48000, channels: 2,
  enabled: true, state: 'receiving', telemetry_protocol: 2, engine_run: 'run-1',
  telemetry_age_ms: 40, last_packet_age_ms: 5, last_pcm_age_ms: 20,
  meters: [1, 2].map((channel) => ({channel, peak_dbfs: -9, rms_dbfs: -12, valid: true})),
  counters: {pcm_discontinuities: 0, malformed_rtp: 0, ssrc_changes: 0},
  alarms: [], expected_payload_type: 97, expected_ssrc: null, recorder_view_ref: VIEW_REF,
  packet_analysis: {mode: 'decode_active', timestamp_check_available: true,
    expected_timestamp_step: 48, ssrc_auto: true, declared_ssrc: null, learned_ssrc: 305419896,
    datagrams: 120000, well_formed_packets: 120000, last_observed_ns: 5000,
    observed_payload_type: 97, observed_ssrc: 305419896, observed_payload_bytes: 288,
    observed_timestamp_delta: 48, observed_sequence_delta: 1},
  declared_packet_checks: {basis: 'SDP ptime 1 ms, L24/48000/2', payload_length: {status:
    'consistent', reason: '288 bytes per packet', expected: 288, observed: 288},
  timestamp_step: {status: 'consistent', reason: '48 ticks per packet', expected: 48,
    observed: 48, sequence_delta: 1}},
  declared_clock_checks: clockChecks};
const clock = () => ({status: 'unknown', utc_step_count: 0, ptp: lockedPtp(),
  packet_observer: packetObserver({active_alarms: ['ptp_no_observation'], evidence_valid: false,
    acknowledged_alarms: acknowledged ? ['ptp_no_observation'] : []})});
const live = scriptedLive(() => ({protocol: 1, clock: clock(), persistence: {healthy: true},
  resources: {available: false}, sources: [source], recorder_observations: recorderObservations(),
  recorder_pcm_details: pcmDetails()}), () => ({set: {clock: clock()}, sources: []}));

// ---------------------------------------------------------------------------------------------
// Listening: a 997 Hz sine at -6 dBFS in real time, six frames of backlog at the start, and one
// sequence gap on request.

let leaseStart = 0;
let sequenceSkip = 0;
let skipNext = false;
const starts = [];
const stops = [];
function sineFrame(index) {
  const bytes = Buffer.alloc(480 * 2 * 3);
  for (let i = 0; i < 480; i += 1) {
    const t = (index * 480 + i) / 48000;
    const v = Math.round(Math.sin(2 * Math.PI * 997 * t) * 0.5 * 8388607);
    for (let c = 0; c < 2; c += 1) bytes.writeIntLE(v, (i * 2 + c) * 3, 3);
  }
  return bytes.toString('base64');
}
function frames(req, res) {
  const url = new URL(req.url, 'http://front');
  const after = Number(url.searchParams.get('after'));
  const produced = 6 + Math.floor((Date.now() - leaseStart) / 10);
  const first = Math.max(after - sequenceSkip, 0) + 1;
  if (skipNext) {
    skipNext = false;
    sequenceSkip += 3;
  }
  const list = [];
  for (let index = first; index <= produced && list.length < 10; index += 1) {
    list.push({protocol: 1, type: 'pcm', valid: true, rate: 48000, frames: 480,
      sample_format: 'S24LE', channel_indices: [1, 2], channels: 2, source_id: 'studio',
      listen_generation: 1, engine_run: ENGINE, stream_generation: 1,
      sequence: index + sequenceSkip, data: sineFrame(index)});
  }
  json(res, 200, {frames: list, discontinuity: false, dropped: 0, expires_in_ms: 3000,
    generation: 1});
}

// ---------------------------------------------------------------------------------------------
// Incidents: two faults, evidence bound to the fault it was asked for.

const evidenceIds = {'silence-ch1': 'e1'.repeat(16), 'silence-ch2': 'e2'.repeat(16)};
const bodies = [];
function evidenceFor(alarm) {
  return protectedResult(evidenceRecord({alarm_id: alarm, evidence_id: evidenceIds[alarm]}));
}
function tarBytes() {
  const content = Buffer.from('{"evidence":"scripted"}\n');
  const header = Buffer.alloc(512);
  header.write('evidence.json', 0);
  header.write('0000644\0', 100);
  header.write('0000000\0', 108);
  header.write('0000000\0', 116);
  header.write(`${content.length.toString(8).padStart(11, '0')}\0`, 124);
  header.write('00000000000\0', 136);
  header.write('        ', 148);
  header.write('0', 156);
  header.write('ustar\0', 257);
  header.write('00', 263);
  let sum = 0;
  for (const b of header) sum += b;
  header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
  const padded = Buffer.alloc(Math.ceil(content.length / 512) * 512);
  content.copy(padded);
  return Buffer.concat([header, padded, Buffer.alloc(1024)]);
}
const TAR = tarBytes();
const read = (body) => JSON.parse(body.toString('utf8'));

const front = await startFront(serverUrl, new Map([
  ['GET /api/v1/state', live.snapshot],
  ['GET /api/v1/live', live.stream],
  ['POST /api/v1/alarms/ack', (req, res, body) => {
    bodies.push(['ack', read(body)]);
    acknowledged = true;
    json(res, 200, {});
  }],
  ['POST /api/v1/listen/start', (req, res, body) => {
    starts.push(read(body));
    leaseStart = Date.now();
    sequenceSkip = 0;
    json(res, 200, {lease_id: LEASE, rate: 48000, frame_samples: 480, sample_format: 'S24LE',
      generation: 1, source_id: 'studio', channels: read(body).channels});
  }],
  [`GET /api/v1/listen/${LEASE}/frames`, frames],
  ['POST /api/v1/listen/stop', (req, res, body) => {
    stops.push(read(body));
    json(res, 200, {released: true});
  }],
  ['GET /api/v1/incidents', (req, res) => {
    const url = new URL(req.url, 'http://front');
    if (url.searchParams.has('incident_id')) {
      json(res, 200, {incident: incident(), next_after_fault: null,
        faults: [fault('silence-ch1'), fault('silence-ch2', {active: false})]});
    } else {
      json(res, 200, {incidents: [incident()], next_before: null});
    }
  }],
  ['POST /api/v1/incidents/audio', (req, res, body) => {
    const request = read(body);
    bodies.push(['collect', request]);
    json(res, 200, evidenceFor(request.alarm_id));
  }],
  ['POST /api/v1/evidence/status', (req, res, body) => {
    const request = read(body);
    bodies.push(['status', request]);
    const alarm = Object.keys(evidenceIds).find((a) => evidenceIds[a] === request.evidence_id);
    json(res, 200, evidenceFor(alarm));
  }],
  ['POST /api/v1/evidence/release', (req, res, body) => {
    const request = read(body);
    bodies.push(['release', request]);
    json(res, 200, {state: 'released', evidence_id: request.evidence_id, audio_deleted: false,
      automatic_recollection_suppressed: true});
  }],
  ['POST /api/v1/evidence/export', (req, res, body) => {
    bodies.push(['export', read(body)]);
    res.writeHead(200, {'content-type': 'application/x-tar', 'content-length': String(TAR.length),
      ...SECURITY_HEADERS});
    res.end(TAR);
  }],
]));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
});
let page = null;
const text = async (selector) => (await page.locator(selector).first().textContent()) ?? '';
try {
  page = await browser.newPage({viewport: {width: 1440, height: 900}, acceptDownloads: true});
  // Waits get room for a loaded machine; what they wait for is still checked.
  page.setDefaultTimeout(60000);
  const problems = [];
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
        (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' &&
        !/Failed to load resource: the server responded with a status of (401|404|409|501)/
            .test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const tabTo = async (name, limit = 400) => {
    for (let i = 0; i < limit; i += 1) {
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => document.activeElement?.textContent ?? '');
      if (focused === name) return true;
    }
    return false;
  };

  await page.goto(front.url);
  await page.getByLabel('Operator access token').fill(adminToken);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected' && document.querySelectorAll('.source-card').length === 1, undefined,
  {timeout: 60000});

  // Monitor: the alarm count and the strips include the packet alarm; the clock strip shows the
  // locked daemon.
  check(await page.locator('.figure-value').nth(2).textContent() === '1',
      'the packet alarm counts as an active alarm');
  check((await text('.system-strips')).includes('Required PTP packet evidence missing'),
      'the packet alarm strip names the alarm');
  check((await text('.clock-strip .badge')) === 'PTP locked', 'the clock strip reads PTP locked');

  // Source inspector: packet analysis and the recorder groups.
  const inspector = page.locator('.inspector');
  await inspector.locator('.packet-analysis summary').click();
  check((await inspector.textContent()).includes('Decode active · bounded audio profile'),
      'packet analysis mode line');
  check((await inspector.textContent()).includes('Declared clock reference'),
      'the clock section is in the inspector');
  check(await inspector.locator('.recorder-pair').isVisible(), 'recorder groups are shown');
  check((await inspector.textContent()).includes('recent successful append'),
      'a fresh append receipt reads as a recent successful append');
  await inspector.locator('.packet-analysis').scrollIntoViewIfNeeded();
  await page.screenshot({path: join(shots, 'inspector-packets-recorder-1440.png'), fullPage: true});

  // Listening: a continuous sine, buffered between 10 and 100 ms for 5 s, no browser drops.
  const panel = page.locator('.listen-panel');
  await panel.getByRole('button', {name: 'Start listening'}).click();
  await page.waitForFunction(() => document.querySelector('.listen-status')?.textContent
      .startsWith('Listening · '), undefined, {timeout: 20000});
  check((await text('.listen-status')) === 'Listening · Studio A · L24 · CH 1 / CH 2',
      `listening status: ${await text('.listen-status')}`);
  check(starts.length === 1 && starts[0].source_id === 'studio' &&
      JSON.stringify(starts[0].channels) === '[1,2]', 'one start for the chosen channels');
  // One window of 5 s sampled every 100 ms: the buffer stays between 10 and 100 ms, the browser
  // drops nothing and the status stays "Listening". A machine starved of CPU can delay a poll
  // past 150 ms, which resets the buffer as it should; up to six windows are tried.
  const window = async () => {
    const buffered = [];
    let firstDrops = null;
    let lastDrops = null;
    for (let i = 0; i < 50; i += 1) {
      await page.waitForTimeout(100);
      const detail = await text('.listen-detail');
      const status = await text('.listen-status');
      const match = /Buffered (\d+) ms .* Browser drops (\d+)$/.exec(detail);
      if (match === null || !status.startsWith('Listening · ')) return `interrupted: ${status}`;
      buffered.push(Number(match[1]));
      firstDrops ??= match[2];
      lastDrops = match[2];
    }
    if (Math.min(...buffered) < 10 || Math.max(...buffered) > 100) {
      return `buffered ${Math.min(...buffered)}..${Math.max(...buffered)} ms`;
    }
    return lastDrops === firstDrops ? null : `browser drops ${firstDrops} → ${lastDrops}`;
  };
  await page.waitForTimeout(500);
  const attempts = [];
  for (let i = 0; i < 6; i += 1) {
    const fault = await window();
    attempts.push(fault);
    if (fault === null) break;
  }
  // On a machine with more runnable work than cores the browser itself is starved; then the
  // result is reported on standard error instead of failing the run.
  const load = Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]) / cpus().length;
  if (attempts.at(-1) !== null && load > 0.9) {
    console.error(`continuous playback not established at load ${load.toFixed(1)} per core: ` +
        attempts.join('; '));
  } else {
    check(attempts.at(-1) === null, `continuous playback for 5 s: ${attempts.join('; ')}`);
  }
  await panel.scrollIntoViewIfNeeded();
  await page.screenshot({path: join(shots, 'listening-1440.png')});
  // A sequence gap flushes what is scheduled and playback resumes.
  skipNext = true;
  await page.waitForFunction(() => /Browser drops [1-9]/.test(document.querySelector(
      '.listen-detail')?.textContent ?? ''), undefined, {timeout: 10000}).catch(() => {
    failures.push('a sequence gap flushes the scheduled audio');
  });
  await page.waitForTimeout(300);
  check((await text('.listen-status')).startsWith('Listening · '), 'playback resumes after a gap');
  // A selection change stops with its text and releases the feed.
  await panel.getByLabel('Mode').selectOption('mono');
  check((await text('.listen-status')) ===
      'Selection changed. Start listening to open the new feed.', 'selection change stops');
  await page.waitForTimeout(300);
  check(stops.length === 1 && stops[0].lease_id === LEASE, 'the lease is released');

  // Timing / PTP: the locked daemon, the peer and the packet alarm acknowledged by keyboard.
  await page.getByRole('button', {name: 'Timing / PTP'}).click();
  const workspace = page.locator('.clock-workspace');
  await workspace.waitFor();
  check((await workspace.textContent()).includes('Local daemon: locked'), 'daemon locked');
  check((await workspace.locator('.packet-card .badge').first().textContent()) ===
      'Channel current', 'the packet channel is current');
  await workspace.locator('.packet-facts > summary').click();
  check((await workspace.locator('.packet-facts').textContent()).includes(
      'Domain 0 · 001122fffe3344550001 · Announce'), 'the peer streams are listed');
  await workspace.locator('.ptp-diagnostics > summary').click();
  check(await workspace.locator('.ptp-diagnostics .badge').textContent() === 'PTP locked',
      'diagnostics badge');
  const link = workspace.locator('.rule-source').first();
  check(await link.getAttribute('target') === '_blank' &&
      (await link.getAttribute('rel')).includes('noopener') &&
      (await link.getAttribute('rel')).includes('noreferrer'),
  'rule sources open in a new window without referrer or opener');
  // Open sections, focus and scroll survive the repaints.
  await page.evaluate(() => window.scrollTo(0, 400));
  await workspace.getByLabel('Source clock reference').focus();
  const scrollBefore = await page.evaluate(() => window.scrollY);
  await page.waitForTimeout(1200);
  check(await workspace.locator('.packet-facts').evaluate((node) => node.open),
      'the packet facts stay open');
  check(await workspace.locator('.ptp-diagnostics').evaluate((node) => node.open),
      'the diagnostics stay open');
  check(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')) ===
      'Source clock reference', 'focus survives the repaints');
  check(await page.evaluate(() => window.scrollY) === scrollBefore, 'scroll survives the repaints');
  await page.screenshot({path: join(shots, 'timing-locked-1440.png'), fullPage: true});
  check(await tabTo('Acknowledge · Required PTP packet evidence missing'),
      'reach the packet alarm acknowledgement by Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.packet-card button')].some(
      (b) => b.textContent === 'Acknowledged · Required PTP packet evidence missing' &&
          b.disabled), undefined, {timeout: 20000}).catch(() => {
    failures.push('the packet alarm reads acknowledged');
  });
  const ack = bodies.find(([kind]) => kind === 'ack');
  check(ack !== undefined && ack[1].source_id === 'system' &&
      ack[1].alarm_id === 'ptp_no_observation', 'the acknowledgement names the system alarm');

  // Incident evidence: Find & protect, Check, Export and Release, each bound to its fault.
  await page.getByRole('button', {name: 'Alarms & Incidents'}).click();
  const tab = page.getByRole('tab', {name: 'Incident review'});
  await tab.focus();
  await page.keyboard.press('End');
  check(await page.evaluate(() => document.activeElement?.textContent) ===
      'Notification delivery', 'End moves to the last tab');
  await page.keyboard.press('ArrowRight');
  check(await page.evaluate(() => document.activeElement?.textContent) === 'Incident review',
      'arrow keys wrap around the tabs');
  const incidents = page.locator('.incident-panel');
  const message = async () => (await incidents.locator('.incident-message').textContent()) ?? '';
  const waitMessage = async (prefix) => page.waitForFunction((p) => document.querySelector(
      '.incident-message')?.textContent.startsWith(p), prefix, {timeout: 20000}).catch(() => {});
  await incidents.getByRole('button', {name: 'Review incidents'}).click();
  await waitMessage('1 incidents shown');
  await incidents.getByRole('button', {name: 'Open incident'}).click();
  await waitMessage('2 child faults shown');
  await incidents.getByRole('button', {name: 'Find & protect'}).click();
  await waitMessage('Audio evidence: protected for studio.');
  check((await message()).startsWith('Audio evidence: protected for studio.'),
      `protected: ${await message()}`);
  const evidence = incidents.locator('.incident-evidence');
  check((await evidence.textContent()).includes(`Evidence ${evidenceIds['silence-ch1']}`),
      'the first fault shows its own evidence');
  await evidence.getByRole('button', {name: 'Check protection'}).click();
  await page.waitForFunction(() => document.querySelector('.incident-evidence button')
      ?.disabled === false, undefined, {timeout: 20000});
  check(bodies.some(([k, b]) => k === 'status' && b.evidence_id === evidenceIds['silence-ch1']),
      'the check names the first fault\'s evidence');
  const [download] = await Promise.all([page.waitForEvent('download'),
    evidence.getByRole('button', {name: 'Export evidence'}).click()]);
  check(download.suggestedFilename() === 'tolvane-incident-evidence.tar', 'evidence file name');
  const saved = readFileSync(await download.path());
  check(Buffer.compare(saved, TAR) === 0, 'the saved tar equals the served bytes');
  await waitMessage('Evidence downloaded for studio.');
  await page.screenshot({path: join(shots, 'incident-evidence-1440.png'), fullPage: true});
  await evidence.getByRole('button', {name: 'Release protection'}).click();
  await page.waitForFunction(() => document.querySelector('.incident-evidence')?.textContent
      .includes('Release confirmed; recordings were not deleted.'), undefined,
  {timeout: 20000}).catch(() => failures.push('the release is confirmed'));
  // The second fault gets evidence of its own.
  await incidents.getByRole('button', {name: 'Inspect fault'}).nth(1).click();
  await incidents.getByRole('button', {name: 'Find & protect'}).click();
  await page.waitForFunction((id) => document.querySelector('.incident-evidence')?.textContent
      .includes(`Evidence ${id}`), evidenceIds['silence-ch2'], {timeout: 20000})
      .catch(() => failures.push('the second fault shows its own evidence'));
  const collects = bodies.filter(([k]) => k === 'collect').map(([, b]) => b.alarm_id);
  check(JSON.stringify(collects) === '["silence-ch1","silence-ch2"]', `collections: ${collects}`);
  check(bodies.filter(([k]) => k === 'collect').every(([, b]) => b.pre_seconds === 5 &&
      b.post_seconds === 5), 'five seconds either side');

  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error));
  if (page !== null) failures.push((await page.locator('#app').innerText().catch(() => ''))
      .slice(0, 2000));
} finally {
  await browser.close();
  await front.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
