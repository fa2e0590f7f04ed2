// Timing / PTP of the real server following real ptp4l daemons in Chromium. The server, a ptp4l
// slave (its management endpoint) and this page share one network namespace; a ptp4l grandmaster
// runs in another. The page must show the daemon locked to the grandmaster the ptp4l pair reports,
// with its domain, offset and mean path delay, and the grandmaster's streams in the packet
// observer; then "PTP stale" with its alarm once the slave stops, and the missing packet evidence
// once the grandmaster stops too. Screenshots are kept.
// Usage: node timing_ptp.mjs BASE_URL ADMIN_TOKEN SCREENSHOT_DIR EXPECTED
// EXPECTED is a JSON object: domain, grandmaster (clock identity as pmc writes it),
// grandmaster_port (its port identity as 20 hexadecimal digits), local_clock and slave_port (the
// slave's identities as pmc writes them), interface (the slave's and the observer's), endpoint,
// threshold_ns, required_good, slave_pid and grandmaster_pid (signalled with SIGTERM here).
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

const [baseUrl, adminToken, shots, expectedText] = process.argv.slice(2);
const want = JSON.parse(expectedText);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync', '--mute-audio'],
});
let page = null;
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

// One reading of a PTP summary (the Monitor's clock strip or the workspace's diagnostics): its
// badge, its lines and its fields, taken from the same repaint.
function readSummary(root) {
  return page.evaluate((selector) => {
    const summary = document.querySelector(selector);
    if (summary === null) return null;
    const fields = {};
    const terms = summary.querySelectorAll('.ptp-fields dt');
    for (const term of terms) fields[term.textContent] = term.nextElementSibling?.textContent;
    return {
      badge: summary.querySelector('.badge')?.textContent ?? '',
      lines: [...summary.querySelectorAll('.detail-line')].map((line) => line.textContent),
      fields,
    };
  }, root);
}

// The reasons of a daemon gone: its socket refused at the next poll, then, once the last sample
// is older than the stale time, the sample's age.
const staleReason = (reason) => reason.startsWith('LinuxPTP management socket unavailable: ') ||
    reason === 'Management sample is stale';

// A figure as the page writes it, captured.
const FIGURE = '(-?\\d+(?:\\.\\d+)?(?:e[+-]?\\d+)?)';
const NUMBER = new RegExp(`^${FIGURE} ns$`);

// The fields of a locked reading: the slave's view of the grandmaster, an offset within the lock
// threshold, a measured path delay.
function checkLocked(where, s) {
  check(s.badge === 'PTP locked', `${where}: badge ${s.badge}`);
  check(s.lines.includes('Fresh sampled offset within monitoring threshold'),
      `${where}: reason ${s.lines[0]}`);
  const f = s.fields;
  const expected = {
    'Domain': String(want.domain),
    'Local clock': want.local_clock,
    'Grandmaster present': 'yes',
    'Grandmaster': want.grandmaster,
    'Lock threshold': `${want.threshold_ns} ns`,
    'Good samples': `${want.required_good} / ${want.required_good}`,
    'Endpoint': want.endpoint,
  };
  for (const [term, value] of Object.entries(expected)) {
    check(f[term] === value, `${where}: ${term} reads ${f[term]}, not ${value}`);
  }
  const offset = NUMBER.exec(f.Offset ?? '');
  check(offset !== null && Math.abs(Number(offset[1])) <= want.threshold_ns,
      `${where}: Offset ${f.Offset}`);
  const delay = NUMBER.exec(f['Mean path delay'] ?? '');
  check(delay !== null && Number(delay[1]) >= 0,
      `${where}: Mean path delay ${f['Mean path delay']}`);
  check(s.lines.includes(`Port ${want.slave_port}: SLAVE · Interface ${want.interface} · ` +
      'Timestamping software'), `${where}: ports ${s.lines.filter((l) => l.startsWith('Port '))}`);
}

try {
  await open(baseUrl);

  // The Monitor's clock strip: the locked daemon.
  await page.waitForFunction(() => document.querySelector('.clock-strip .badge')?.textContent ===
      'PTP locked', undefined, {timeout: 60000});
  checkLocked('monitor strip', await readSummary('.clock-strip .ptp-summary'));
  check((await text('.system-strips')).trim() === '',
      `system alarms: ${await text('.system-strips')}`);

  // Timing / PTP: this recorder's daemon, the same figures in its diagnostics, and the
  // grandmaster's three streams in the packet observer.
  await page.getByRole('button', {name: 'Timing / PTP'}).click();
  const workspace = page.locator('.clock-workspace');
  await workspace.waitFor();
  await page.waitForFunction(() => document.querySelector('.clock-workspace .packet-card .badge')
      ?.textContent === 'Channel current' && document.querySelector(
      '.clock-workspace .ptp-summary .badge')?.textContent === 'PTP locked', undefined,
  {timeout: 60000});
  const local = await workspace.locator('.detail-group').first().locator('.detail-line')
      .allTextContents();
  check(local[0] === 'Local daemon: locked', `local daemon: ${local[0]}`);
  check(local[1] === 'Fresh sampled offset within monitoring threshold', `reason: ${local[1]}`);
  check(local[2] === `Observed locally · domain ${want.domain} · grandmaster ` +
      `${want.grandmaster} · present yes`, `observation: ${local[2]}`);
  const offsetLine = new RegExp(`^Offset ${FIGURE} ns · management age \\d+ ms · measurement ` +
      'age \\d+ ms\\. ').exec(local[3] ?? '');
  check(offsetLine !== null && Math.abs(Number(offsetLine[1])) <= want.threshold_ns,
      `offset line: ${local[3]}`);
  checkLocked('workspace diagnostics', await readSummary('.clock-workspace .ptp-summary'));

  const card = workspace.locator('.packet-card');
  const cardText = await card.textContent();
  check(cardText.includes(`Interface ${want.interface} [`) &&
      cardText.includes('IPv4 multicast UDP only'), 'the observer\'s interface');
  check(cardText.includes('Required observer · Fresh private channel'),
      'a fresh required channel');
  check(cardText.includes('Current packet evidence is valid for the required observation.'),
      'the packet evidence is valid');
  check(await card.locator('.alert:not([hidden])').count() === 0, 'no packet alarm while locked');
  const rows = await card.locator('.packet-row .mono').allTextContents();
  for (const stream of ['Sync', 'Follow_Up', 'Announce']) {
    check(rows.includes(`Domain ${want.domain} · ${want.grandmaster_port} · ${stream}`),
        `packet rows: ${rows.join('; ')}`);
  }
  check(rows.length === 3, `one peer, three streams: ${rows.join('; ')}`);
  // Without configured sources the select offers its placeholder and no comparison is inferred.
  check((await workspace.getByLabel('Source clock reference').textContent()) ===
      'Select a source', `source select: ${await workspace.getByLabel('Source clock reference')
      .textContent()}`);
  check((await text('.clock-workspace .source-clock .detail-lines')) ===
      'Select an available source. No comparison is inferred.', 'no source is compared');
  await card.locator('summary').click();
  await workspace.locator('.ptp-diagnostics > summary').click();
  await page.screenshot({path: join(shots, 'timing-ptp-locked-1440.png'), fullPage: true});

  // The slave stops: its management socket is gone, the last observation turns stale and, after
  // the alert delay, raises its alarm.
  process.kill(want.slave_pid, 'SIGTERM');
  await page.waitForFunction(() => document.querySelector('.clock-workspace .ptp-summary .badge')
      ?.textContent === 'PTP stale', undefined, {timeout: 60000});
  await page.waitForFunction(() => [...document.querySelectorAll(
      '.clock-workspace .ptp-summary .alert')].some((line) => line.textContent ===
      'Active alarm: PTP observation unavailable / stale'), undefined, {timeout: 60000});
  const stale = await workspace.locator('.detail-group').first().locator('.detail-line')
      .allTextContents();
  check(stale[0] === 'Local daemon: stale', `stale daemon: ${stale[0]}`);
  check(staleReason(stale[1] ?? ''), `stale reason: ${stale[1]}`);
  check(stale[2] === `Last loaded observation · domain ${want.domain} · grandmaster ` +
      `${want.grandmaster} · present yes`, `stale observation: ${stale[2]}`);
  const staleSummary = await readSummary('.clock-workspace .ptp-summary');
  check(staleSummary.fields.Grandmaster === want.grandmaster, 'the last grandmaster stays');
  await page.screenshot({path: join(shots, 'timing-ptp-stale-1440.png'), fullPage: true});

  // The grandmaster stops: the required observer sees no packets and says so.
  process.kill(want.grandmaster_pid, 'SIGTERM');
  await page.waitForFunction(() => document.querySelector('.clock-workspace .packet-card > .alert')
      ?.textContent.includes('Required PTP packet evidence missing'), undefined, {timeout: 60000});
  check((await text('.clock-workspace .packet-card > .alert')) ===
      'Active alarm: Required PTP packet evidence missing',
  `packet alarm: ${await text('.clock-workspace .packet-card > .alert')}`);
  const acknowledge = 'Acknowledge · Required PTP packet evidence missing';
  check(await card.getByRole('button', {name: acknowledge}).isVisible(),
      'the packet alarm can be acknowledged');
  check((await text('.clock-workspace .packet-card')).includes(
      'Current packet evidence is not established.'), 'the packet evidence is no longer valid');

  // Back on the Monitor: both system alarms in its strips.
  await page.getByRole('button', {name: 'Monitor', exact: true}).click();
  await page.waitForFunction(() => document.querySelector('.clock-strip .badge')?.textContent ===
      'PTP stale', undefined, {timeout: 60000});
  const strips = await page.locator('.system-alarm-strip:not([hidden])').allTextContents();
  const ptpStrip = new RegExp('^Active system alarm · PTP observation unavailable / stale\\. ' +
      '(.*) See Timing / PTP for details\\.$');
  check(strips.some((s) => staleReason(ptpStrip.exec(s)?.[1] ?? '')),
      `ptp strip: ${strips.join('; ')}`);
  check(strips.some((s) => s.startsWith('Active system alarm · Required PTP packet evidence ' +
      'missing.')), `packet strip: ${strips.join('; ')}`);
  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error));
  if (page !== null) failures.push((await page.locator('#app').innerText().catch(() => ''))
      .slice(0, 3000));
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
