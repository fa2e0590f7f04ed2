// Drives the control-only setup page of a running server in Chromium: sign-in refusals, the
// viewer's view, the administrator's export (one request for two quick clicks), and no
// content-security-policy violation or script error on the way.
// Usage: node control_only.mjs BASE_URL ADMIN_TOKEN VIEWER_TOKEN EXPECTED_EXPORT_JSON
import {chromium} from 'playwright-core';

const [baseUrl, adminToken, viewerToken, expectedExport] = process.argv.slice(2);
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
try {
  const page = await browser.newPage();
  // Waits get room for a loaded machine; what they wait for is still checked.
  page.setDefaultTimeout(60000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // The favicon request meets the runtime-unavailable fallback; that is expected.
    if (message.type() === 'error' && !/favicon|status of 40[13]/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  let exportRequests = 0;
  page.on('request', (request) => {
    if (request.url().endsWith('/api/v1/config/export')) exportRequests += 1;
  });

  const status = page.locator('form p[role="status"]');
  const field = page.getByLabel('Operator access token');
  const signIn = page.getByRole('button', {name: 'Sign in'});

  await page.goto(baseUrl);
  await field.waitFor();
  check(await page.locator('main.page h1').textContent() === 'Tolvane Monitor setup', 'heading');
  check(await status.textContent() === '', 'empty notice in token mode');

  await field.fill('   ');
  await signIn.click();
  await page.waitForFunction(
      () => document.querySelector('form p[role="status"]')?.textContent ===
          'Enter a valid bearer token.');
  check(await field.inputValue() === '', 'field emptied after a refused token');

  await field.fill('not-the-token');
  await signIn.click();
  await page.waitForFunction(
      () => document.querySelector('form p[role="status"]')?.textContent ===
          'Token rejected. Check it and try again.');
  check(await field.inputValue() === '', 'token never stays in the field');
  check(!(await signIn.isDisabled()), 'sign-in button enabled again');

  // The viewer: heading, paragraph and sign out only.
  await field.fill(viewerToken);
  await signIn.click();
  const signOut = page.getByRole('button', {name: 'Sign out'});
  await signOut.waitFor();
  check(await page.getByRole('button', {name: 'Export saved configuration'}).count() === 0,
      'viewer has no export');
  check(await page.locator('main.page > *').count() === 3, 'viewer view has three elements');
  await signOut.click();
  await field.waitFor();

  // The administrator exports the saved configuration.
  await field.fill(adminToken);
  await signIn.click();
  const exportButton = page.getByRole('button', {name: 'Export saved configuration'});
  await exportButton.waitFor();
  await exportButton.evaluate((button) => {
    button.click();
    button.click();
  });
  const area = page.getByLabel('Sanitized saved configuration');
  await area.waitFor({state: 'visible'});
  const shown = await area.inputValue();
  check(JSON.stringify(JSON.parse(shown)) === JSON.stringify(JSON.parse(expectedExport)),
      `exported text ${shown}`);
  check(shown === JSON.stringify(JSON.parse(shown), null, 2), 'two-space indentation');
  check(await page.locator('main.page p[role="status"]').textContent() ===
      'Sanitized saved configuration is shown for copying. Nothing was changed.', 'export notice');
  check(exportRequests === 1, `two quick clicks sent ${exportRequests} export requests`);
  check(!(await exportButton.isDisabled()), 'export button enabled after the export');

  failures.push(...problems);
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
