// Timing / PTP, incident review and listening against the real server in Chromium: the server's
// own PTP and packet observer records (both disabled, each with its reason), "PTP
// stale" once the server is stopped with SIGSTOP, incident review answering "Not available in
// this build.", and, behind the scripted front that only adds a source record to the state, a
// listening start that the server refuses for a source without PCM.
// Usage: node timing_page.mjs BASE_URL ADMIN_TOKEN SERVER_PID SCREENSHOT_DIR
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {scriptedLive, startFront} from './front.mjs';

const [baseUrl, adminToken, pidText, shots] = process.argv.slice(2);
const pid = Number(pidText);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
});
let page = null;
let stopped = false;
let front = null;
const problems = [];

async function open(url) {
  page = await browser.newPage({viewport: {width: 1440, height: 900}});
  // Waits get room for a loaded machine; what they wait for is still checked.
  page.setDefaultTimeout(60000);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
        (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' &&
        !/Failed to load resource: the server responded with a status of (401|404|409|501|503)/
            .test(message.text()) &&
        !/net::ERR_(CONNECTION|EMPTY_RESPONSE|INCOMPLETE)|Failed to fetch/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  await page.goto(url);
  await page.getByLabel('Operator access token').fill(adminToken);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected', undefined, {timeout: 60000});
}

const text = async (selector) => (await page.locator(selector).first().textContent()) ?? '';

try {
  await open(baseUrl);
  check((await text('.clock-strip .badge')) === 'PTP disabled',
      `clock strip badge: ${await text('.clock-strip .badge')}`);
  check((await text('.clock-strip')).includes('PTP observation disabled'),
      'the clock strip gives the server\'s reason');

  // Timing / PTP: the server's own records, each with its reason.
  await page.getByRole('button', {name: 'Timing / PTP'}).click();
  const workspace = page.locator('.clock-workspace');
  await workspace.waitFor();
  const content = await workspace.textContent();
  check(content.includes('Local daemon: disabled'), 'the daemon reads disabled');
  check(content.includes('PTP observation disabled'),
      'the daemon\'s reason');
  check((await workspace.locator('.packet-card .badge').first().textContent()) === 'disabled',
      `packet observer badge: ${await workspace.locator('.packet-card .badge').first()
          .textContent()}`);
  check(content.includes('PTP packet capture is disabled; enabling requires restart'),
      'the packet observer\'s reason');
  check(content.includes('Observer not required'), 'the observer is not required');
  await page.screenshot({path: join(shots, 'timing-real-1440.png'), fullPage: true});

  // Incident review: the routes of this build answer 501.
  await page.getByRole('button', {name: 'Alarms & Incidents'}).click();
  await page.getByRole('button', {name: 'Review incidents'}).click();
  await page.waitForFunction(() => document.querySelector('.incident-message')?.textContent ===
      'Not available in this build.', undefined, {timeout: 20000}).catch(() => {});
  check((await text('.incident-message')) === 'Not available in this build.',
      `incident review: ${await text('.incident-message')}`);
  check(await page.locator('.incident-card').count() === 0, 'no incident is inferred');

  // Offline: the last locked-or-not observation reads "PTP stale".
  await page.getByRole('button', {name: 'Monitor', exact: true}).click();
  process.kill(pid, 'SIGSTOP');
  stopped = true;
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Disconnected / stale', undefined, {timeout: 6000});
  await page.waitForTimeout(300);
  check((await text('.clock-strip .badge')) === 'PTP stale',
      `offline badge: ${await text('.clock-strip .badge')}`);
  process.kill(pid, 'SIGCONT');
  stopped = false;
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected', undefined, {timeout: 60000});
  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  await page.close();

  // Listening: the front adds a source record; the start goes to the server, which has no PCM
  // for the configured source.
  const live = scriptedLive(() => ({protocol: 1, clock: {status: 'unknown'},
    persistence: {healthy: true}, resources: {available: false},
    sources: [{source_id: 'studio', label: 'Studio', format: 'L24', rate: 48000, channels: 2,
      enabled: true, state: 'lost', telemetry_protocol: 2, engine_run: null,
      telemetry_age_ms: 40, last_packet_age_ms: null, last_pcm_age_ms: null, meters: [],
      alarms: []}]}), () => ({set: {}, sources: []}));
  front = await startFront(baseUrl, new Map([['GET /api/v1/state', live.snapshot],
    ['GET /api/v1/live', live.stream]]));
  await open(front.url);
  const panel = page.locator('.listen-panel');
  // A loaded machine can drop the live connection for a moment, which stops listening with its
  // own text; the start is then tried again, up to three times.
  for (let attempt = 0; attempt < 3; attempt += 1) {
    await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
        'Connected', undefined, {timeout: 60000});
    await panel.getByRole('button', {name: 'Start listening'}).click();
    await page.waitForFunction(() => document.querySelector('.listen-status')?.textContent
        .startsWith('Listening stopped'), undefined, {timeout: 20000}).catch(() => {});
    if ((await text('.listen-status')) !==
        'Listening stopped: monitor connection unavailable.') {
      break;
    }
  }
  check((await text('.listen-status')) === 'Listening stopped: fresh audio could not be ' +
      'verified. The server feed expires within 3 seconds without polling.',
  `listening without PCM: ${await text('.listen-status')}`);
  check(await panel.getByRole('button', {name: 'Start listening'}).isEnabled(),
      'listening can be started again');
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error));
  if (page !== null) failures.push((await page.locator('#app').innerText().catch(() => ''))
      .slice(0, 2000));
} finally {
  if (stopped) process.kill(pid, 'SIGCONT');
  await browser.close();
  if (front !== null) await front.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
