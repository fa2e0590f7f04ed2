// Drives the full server's page in Chromium: the application module loads under the content
// security policy, signs in with the administrator token and shows the live state's revision and
// the configured source, with no script error or policy violation on the way.
// Usage: node monitor_shell.mjs BASE_URL ADMIN_TOKEN SOURCE_ID
import {chromium} from 'playwright-core';

const [baseUrl, adminToken, sourceId] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync'],
});
let page = null;
try {
  page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // The favicon request meets the 404 of an unknown path; a refused token is a 401.
    const url = message.location()?.url ?? '';
    if (message.type() === 'error' && !url.endsWith('/favicon.ico') &&
        !/status of 401/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const field = page.getByLabel('Operator access token');
  await page.goto(baseUrl);
  await field.waitFor();
  check(await page.locator('main.page h1').textContent() === 'Tolvane Monitor', 'heading');

  await field.fill('not-the-token');
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.waitForFunction(
      () => document.querySelector('form p[role="status"]')?.textContent ===
          'Token rejected. Check it and try again.');

  await field.fill(adminToken);
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.waitForFunction(
      () => /^[1-9][0-9]*$/.test(document.getElementById('state-revision')?.textContent ?? ''),
      undefined, {timeout: 10000});
  await page.waitForFunction(
      (id) => [...document.querySelectorAll('#sources li')].some((li) => li.dataset.sourceId === id),
      sourceId, {timeout: 10000});
  check(await page.getByText('not part of this build yet', {exact: false}).count() === 1,
      'the page says what is not built');
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error));
  if (page !== null) failures.push(await page.locator('#app').innerHTML().catch(() => ''));
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
