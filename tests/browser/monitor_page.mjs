// Drives the full server's monitor page in Chromium against the real server: sign-in refusal,
// the viewer and the administrator signed in with the configured sources as cards (not captured,
// no valid meter), "Connected" held over several seconds, then the server stopped with SIGSTOP ("Disconnected
// / stale" and the warning strip within 2.5 s) and continued with SIGCONT (a fresh snapshot).
// Any page error or content-security-policy violation fails the run; screenshots are kept.
// Usage: node monitor_page.mjs BASE_URL ADMIN_TOKEN VIEWER_TOKEN SERVER_PID SCREENSHOT_DIR IDS
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

const [baseUrl, adminToken, viewerToken, pidText, shots, idList] = process.argv.slice(2);
const pid = Number(pidText);
const sourceIds = idList.split(',');
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync'],
});
let page = null;
let stopped = false;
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
    // Answers of routes this build does not serve (501), a refused token (401) and the favicon
    // (404) are logged by the browser as failed loads; anything else is a fault.
    if (message.type() === 'error' &&
        !/Failed to load resource: the server responded with a status of (401|404|409|501)/
            .test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  let stateAnswers = 0;
  page.on('response', (response) => {
    if (response.url().endsWith('/api/v1/state') && response.status() === 200) stateAnswers += 1;
  });
  const connection = page.locator('.connection');
  const field = page.getByLabel('Operator access token');
  const openMonitor = page.getByRole('button', {name: 'Open monitor'});
  const status = page.locator('.form-status');

  await page.goto(baseUrl);
  await field.waitFor();
  await page.screenshot({path: join(shots, 'sign-in-1440.png')});
  await field.fill('not-the-token');
  await openMonitor.click();
  await page.waitForFunction(() => document.querySelector('.form-status')?.textContent ===
      'Token rejected. Check the token and try again.');
  check(await field.inputValue() === '', 'the refused token left the field');

  const waitConnected = () => page.waitForFunction(
      () => document.querySelector('.connection')?.textContent === 'Connected', undefined,
      {timeout: 60000});
  const cardsShown = async (role) => {
    await page.waitForFunction((ids) => ids.every((id) =>
      document.querySelector(`.source-card[data-source-id="${id}"]`) !== null), sourceIds,
    {timeout: 30000});
    check(await page.locator('.source-card').count() === sourceIds.length, `${role}: card count`);
    // This server captures nothing: no meter may read as valid, and every card says why.
    check(await page.locator('.source-card .meter-rows .meter-row:not(.invalid)').count() === 0,
        `${role}: meters without PCM are grey`);
    for (const id of sourceIds) {
      const card = page.locator(`.source-card[data-source-id="${id}"]`);
      check((await card.locator('.badge').textContent()) === 'Not captured', `${role}: ${id} badge`);
    }
  };
  const holdsConnected = async (ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (await connection.textContent() !== 'Connected') return false;
      await page.waitForTimeout(200);
    }
    return true;
  };

  // The viewer, signed in with the keyboard alone.
  await field.focus();
  await page.keyboard.type(viewerToken);
  await page.keyboard.press('Enter');
  await waitConnected();
  await cardsShown('viewer');
  check(await page.locator('.role-badge').textContent() === 'Operator', 'viewer badge');
  check(await holdsConnected(3000), 'viewer stays connected');
  check(await page.getByRole('button', {name: 'Check for updates'}).count() === 0,
      'no update check for a viewer');
  await page.getByRole('button', {name: 'Sign out'}).click();
  await field.waitFor();

  // The administrator.
  await field.fill(adminToken);
  await openMonitor.click();
  await waitConnected();
  await cardsShown('admin');
  check(await page.locator('.role-badge').textContent() === 'Administrator', 'admin badge');
  check(await holdsConnected(3000), 'admin stays connected');
  check(await page.locator('.warning-strip').isHidden(), 'no warning while connected');
  await page.screenshot({path: join(shots, 'connected-1440.png'), fullPage: true});
  await page.setViewportSize({width: 390, height: 844});
  await page.waitForTimeout(300);
  await page.screenshot({path: join(shots, 'connected-390.png')});
  await page.setViewportSize({width: 1440, height: 900});

  // The server stops answering: stale within 2.5 s, a fresh snapshot after it continues.
  process.kill(pid, 'SIGSTOP');
  stopped = true;
  const stoppedAt = Date.now();
  await page.waitForFunction(() =>
    document.querySelector('.connection')?.textContent === 'Disconnected / stale' &&
    !document.querySelector('.warning-strip')?.hidden, undefined, {timeout: 5000});
  const staleAfter = Date.now() - stoppedAt;
  check(staleAfter <= 2500, `stale after ${staleAfter} ms`);
  check(await page.locator('.warning-strip').textContent() === 'Live telemetry is unavailable. ' +
      'Source status is unknown and meters are invalidated. Retrying automatically.',
  'offline warning');
  check((await page.locator('.figure-value').nth(2).textContent()).endsWith(' last known'),
      'alarms figure is last known');
  await page.screenshot({path: join(shots, 'offline-1440.png'), fullPage: true});
  await page.setViewportSize({width: 390, height: 844});
  await page.waitForTimeout(200);
  await page.screenshot({path: join(shots, 'offline-390.png')});
  await page.setViewportSize({width: 1440, height: 900});
  const answersBefore = stateAnswers;
  process.kill(pid, 'SIGCONT');
  stopped = false;
  await waitConnected();
  check(stateAnswers > answersBefore, 'a fresh snapshot after the server continued');

  await page.getByRole('button', {name: 'Sign out'}).click();
  await field.waitFor();
  await page.setViewportSize({width: 390, height: 844});
  await page.screenshot({path: join(shots, 'sign-in-390.png')});

  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error));
  if (page !== null) failures.push(await page.locator('#app').innerText().catch(() => ''));
} finally {
  if (stopped) process.kill(pid, 'SIGCONT');
  await browser.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
