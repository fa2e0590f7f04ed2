// The monitor page in Chromium behind the scripted front: the real server answers sign-in,
// assets and actions; the front scripts a state of 130 receiving sources with a live delta every
// 200 ms and one raised alarm. Meters move, the list is compact, card and meter boxes stay put
// over 3 s of deltas, and sign-in, paging and acknowledgement work by keyboard alone; the
// acknowledgement meets a route this build does not serve. Screenshots are kept.
// Usage: node monitor_scripted.mjs SERVER_URL ADMIN_TOKEN SCREENSHOT_DIR
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {scriptedLive, startFront} from './front.mjs';

const [serverUrl, adminToken, shots] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

const SOURCES = 130;
const level = (index, channel, elapsed) =>
  Math.round((-30 + 20 * Math.sin(elapsed / 300 + index + channel)) * 10) / 10;
const meters = (index, elapsed) => [1, 2].map((channel) => ({channel,
  peak_dbfs: Math.min(0, level(index, channel, elapsed) + 6), rms_dbfs: level(index, channel, elapsed),
  valid: true}));
const source = (index) => ({
  source_id: `src-${String(index).padStart(3, '0')}`,
  label: `Studio ${index}`,
  format: 'L24',
  rate: 48000,
  channels: 2,
  enabled: true,
  state: 'receiving',
  telemetry_protocol: 2,
  engine_run: 'run-1',
  telemetry_age_ms: 40,
  last_packet_age_ms: 5,
  last_pcm_age_ms: 20,
  meters: meters(index, 0),
  counters: {pcm_discontinuities: 0, arrival_pauses: 1},
  alarms: index === 0 ? [{id: 'silence-ch1', kind: 'silence', channel: 1, state: 'active',
    acknowledged: false, muted_until_utc: null}] : [],
});
const live = scriptedLive(() => ({
  protocol: 1,
  clock: {status: 'unavailable', utc_step_count: 0},
  persistence: {healthy: true},
  resources: {available: false},
  sources: Array.from({length: SOURCES}, (_, index) => source(index)),
}), (state, elapsed) => ({
  set: {},
  sources: Array.from({length: 64}, (_, index) => ({index,
    source_id: state.sources[index].source_id, set: {meters: meters(index, elapsed)},
    remove: []})),
}));
const front = await startFront(serverUrl, new Map([
  ['GET /api/v1/state', live.snapshot],
  ['GET /api/v1/live', live.stream],
]));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync'],
});
let page = null;
try {
  page = await browser.newPage({viewport: {width: 1440, height: 900}});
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
      const text = await page.evaluate(() => document.activeElement?.textContent ?? '');
      if (text === name) return true;
    }
    return false;
  };

  await page.goto(front.url);
  await page.getByLabel('Operator access token').waitFor();
  await page.screenshot({path: join(shots, 'sign-in-1440.png')});
  // Sign in by keyboard alone: the field has focus when the form opens.
  check(await page.evaluate(() => document.activeElement?.id) === 'operator-token',
      'the token field has focus');
  await page.keyboard.type(adminToken);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected' && document.querySelectorAll('.source-card').length === 32, undefined,
  {timeout: 60000});
  check(await page.locator('.source-list.compact').count() === 1, '130 sources are compact');
  check(await page.locator('.page-label').textContent() === 'Sources 1–32 of 130', 'first page');
  check(await page.locator('.figure-value').nth(2).textContent() === '1', 'one active alarm');

  // Meters move, boxes stay put.
  const fill = page.locator('.source-card').first().locator('.meter-fill').first();
  const boxes = async () => page.evaluate(() => [...document.querySelectorAll(
      '.source-card, .source-card .meter-track')].slice(0, 40).map((node) => {
    const r = node.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].join(',');
  }).join(' '));
  const firstTransform = await fill.evaluate((node) => node.style.transform);
  const firstBoxes = await boxes();
  let moved = false;
  let steady = true;
  for (let i = 0; i < 12; i += 1) {
    await page.waitForTimeout(250);
    if (await fill.evaluate((node) => node.style.transform) !== firstTransform) moved = true;
    if (await boxes() !== firstBoxes) steady = false;
  }
  check(moved, 'meters move with the deltas');
  check(steady, 'card and meter boxes stay put over 3 s of deltas');
  check(await page.locator('.source-card .meter-row.invalid').count() === 0, 'meters are valid');

  // Paging by keyboard.
  check(await tabTo('Next sources'), 'reach Next sources by Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() =>
    document.querySelector('.page-label')?.textContent === 'Sources 33–64 of 130');
  check(await page.evaluate(() => document.activeElement?.textContent) === 'Next sources',
      'focus stays on Next sources across repaints');
  await page.keyboard.down('Shift');
  const back = await tabTo('Previous sources', 10);
  await page.keyboard.up('Shift');
  check(back, 'reach Previous sources by Shift+Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() =>
    document.querySelector('.page-label')?.textContent === 'Sources 1–32 of 130');

  // The raised alarm of the first source, acknowledged by keyboard.
  await page.locator('.inspector .alarm-row').first().waitFor();
  await page.locator('.inspector .alarm-row').first().scrollIntoViewIfNeeded();
  await page.screenshot({path: join(shots, 'alarm-raised-1440.png')});
  check(await tabTo('Acknowledge', 600), 'reach Acknowledge by Tab');
  await page.waitForTimeout(500);
  check(await page.evaluate(() => document.activeElement?.textContent) === 'Acknowledge',
      'focus survives the repaint');
  await page.keyboard.press('Enter');
  const toast = await page.waitForFunction(() => {
    const text = document.querySelector('.toast')?.textContent;
    return text === 'Not available in this build.' || text === 'The alarm action could not ' +
        'be confirmed. Check the next snapshot before trying again.' ? text : false;
  }, undefined, {timeout: 20000}).then((handle) => handle.jsonValue(),
      async () => `no answer (${await page.locator('.toast').textContent()})`);
  check(toast === 'Not available in this build.', `acknowledgement answered: ${toast}`);
  await page.setViewportSize({width: 390, height: 844});
  await page.waitForTimeout(300);
  await page.locator('.inspector .alarm-row').first().scrollIntoViewIfNeeded();
  await page.screenshot({path: join(shots, 'alarm-raised-390.png')});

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
