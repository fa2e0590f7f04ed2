// Drives the Sources and System workspaces of the real server in Chromium: SAP discovery of a
// real announcer (listed, previewed with its exact SDP, subscribed with the outcome the
// configuration then confirms), the source editor (load, save with the loaded revision, the
// block after a concurrent change with the draft kept, the paste limit, the retained SDP's
// digest), the checker and I/O limit editors and the update check, all by keyboard where the
// operator would. Any page error or content-security-policy violation fails the run.
// Usage: node sources_page.mjs BASE_URL ADMIN_TOKEN SHOTS INTERFACE RETAINED_ID RETAINED_SHA256
//        [RAVENNA_SESSION RAVENNA_SDP_FILE]
import {mkdirSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

const [baseUrl, adminToken, shots, iface, retainedId, retainedDigest, ravennaName,
  ravennaFile] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

async function api(path, method = 'GET', body = undefined) {
  const response = await fetch(new URL(path, baseUrl), {method,
    headers: {Authorization: `Bearer ${adminToken}`, 'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body)});
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return {status: response.status, json, text};
}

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
    if (message.type() === 'error' && !/Failed to load resource: the server responded with a status of (4[0-9][0-9]|50[0-9])/
        .test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const puts = [];
  page.on('request', (request) => {
    if (request.method() === 'PUT' || request.method() === 'POST') {
      puts.push({url: request.url(), method: request.method(), body: request.postData()});
    }
  });
  const messageOf = (scope) => page.locator(`${scope} .panel-message`).first();
  // Polls the element's text until `predicate` holds (no code is evaluated inside the page).
  const waitText = async (locator, predicate, timeout = 15000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const text = await locator.textContent({timeout}).catch(() => null);
      if (text !== null && predicate(text)) return text;
      if (Date.now() > end) throw new Error(`waited for text, last: ${text}`);
      await page.waitForTimeout(100);
    }
  };

  // Sign in with the keyboard.
  await page.goto(baseUrl);
  const field = page.getByLabel('Operator access token');
  await field.waitFor();
  await field.focus();
  await page.keyboard.type(adminToken);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected', undefined, {timeout: 60000});

  // The Sources workspace and its tabs by keyboard: arrows, Home and End.
  await page.locator('.nav-item[data-workspace="sources"]').focus();
  await page.keyboard.press('Enter');
  const tab = (name) => page.getByRole('tab', {name});
  await tab('All sources').focus();
  await page.keyboard.press('ArrowRight');
  check(await tab('Subscriptions').getAttribute('aria-selected') === 'true', 'ArrowRight');
  await page.keyboard.press('End');
  check(await tab('Discovery settings').getAttribute('aria-selected') === 'true', 'End');
  await page.keyboard.press('Home');
  check(await tab('All sources').getAttribute('aria-selected') === 'true', 'Home');
  await page.keyboard.press('ArrowLeft');
  check(await tab('Discovery settings').getAttribute('aria-selected') === 'true',
      'ArrowLeft wraps');

  // SAP discovery on the monitor's interface.
  const sap = page.locator('.discovery-panel').filter({hasText: 'SAP discovery'});
  const select = sap.getByLabel('SAP network interface');
  await page.waitForFunction((name) => [...document.querySelectorAll('.discovery-panel select')]
      .some((s) => [...s.options].some((o) => o.value === name)), iface, {timeout: 60000});
  await select.selectOption(iface);
  await sap.getByRole('button', {name: 'Start discovery'}).click();
  await waitText(sap.locator('.panel-message'),
      (text) => text === "SAP discovery is listening. No audio stream was joined by discovery.");
  const card = sap.locator('.stream-card').filter({hasText: 'No Name'});
  for (let i = 0; i < 30 && await card.count() === 0; i += 1) {
    await page.waitForTimeout(1000);
    const refresh = sap.getByRole('button', {name: 'Refresh discovery'});
    if (await refresh.isEnabled()) await refresh.click();
  }
  check(await card.count() === 1, 'the announcement is listed');
  check((await card.innerText()).includes('L24 · 48000 Hz · 2 channels'), 'card format');

  // All sources: the discovery row beside the saved inputs.
  await tab('All sources').click();
  const row = page.locator('.sources-workspace tr').filter({hasText: 'No Name'});
  check(await row.count() === 1, 'discovery row');
  check((await row.innerText()).includes('L24 · 48000 Hz · 2 channels'), 'row declared format');
  check((await row.innerText()).includes('Association not established · see Subscriptions'),
      'row association');
  await page.getByRole('button', {name: 'Read subscriptions'}).click();
  await page.waitForFunction(() => document.querySelector('.sources-workspace')?.innerText
      .includes('saved local inputs (not deduplicated)') &&
      !document.querySelector('.sources-workspace')?.innerText.includes('+ unread saved'),
  undefined, {timeout: 30000});
  await page.screenshot({path: join(shots, 'all-sources-1440.png'), fullPage: true});

  // Preview: the exact SDP the server holds.
  await row.getByRole('button', {name: 'Inspect SAP'}).click();
  await card.getByRole('button', {name: 'Preview discovered SDP'}).click();
  const shown = sap.locator('.preview pre.sdp-text');
  await shown.waitFor({timeout: 30000});
  const streams = (await api('/api/v1/sap')).json.streams;
  const stream = streams.find((s) => s.name === 'No Name');
  const expected = await api(`/api/v1/sap/sdp?id=${stream.id}&version=${stream.version}`);
  check(await shown.evaluate((node) => node.textContent) === expected.json.sdp,
      'preview shows the exact SDP');
  await page.screenshot({path: join(shots, 'sap-preview-1440.png'), fullPage: true});

  // RAVENNA: a session announced over mDNS is previewed with the SDP its RTSP peer serves.
  if (ravennaName !== undefined) {
    const ravenna = page.locator('.discovery-panel').filter({hasText: 'RAVENNA discovery'});
    await page.locator('.discovery-section > summary').filter({hasText: 'RAVENNA discovery'})
        .click();
    await ravenna.getByLabel('RAVENNA network interface').selectOption(iface);
    await ravenna.getByRole('button', {name: 'Start RAVENNA discovery'}).click();
    await waitText(ravenna.locator('.panel-message'),
        (text) => text === 'Discovery settings applied for this process.');
    const session = ravenna.locator('.stream-card').filter({hasText: ravennaName});
    for (let i = 0; i < 30 && await session.count() === 0; i += 1) {
      await page.waitForTimeout(1000);
      const refresh = ravenna.getByRole('button', {name: 'Refresh RAVENNA'});
      if (await refresh.isEnabled()) await refresh.click();
    }
    check(await session.count() === 1, 'the RAVENNA session is listed');
    await session.getByRole('button', {name: 'Preview RAVENNA SDP'}).click();
    const served = ravenna.locator('.preview pre.sdp-text');
    await served.waitFor({timeout: 60000});
    check(await served.evaluate((node) => node.textContent) === readFileSync(ravennaFile, 'utf8'),
        'the RAVENNA preview shows the SDP its peer serves');
    await page.screenshot({path: join(shots, 'ravenna-preview-1440.png'), fullPage: true});
    await tab('Discovery settings').click();
  }

  // Subscribe; the configuration then confirms the outcome.
  const before = (await api('/api/v1/config')).json.desired_revision;
  await sap.getByLabel('Discovered source ID').fill('ffmpeg');
  await sap.getByLabel('Discovered SSRC').fill('1');
  await sap.getByRole('button', {name: 'Subscribe to stream'}).click();
  await waitText(sap.locator('.panel-message'),
      (text) => text !== "" && text !== "Saving the new monitored source…");
  const outcome = await sap.locator('.panel-message').textContent();
  const after = (await api('/api/v1/config')).json;
  if (outcome.startsWith('Source saved at desired revision')) {
    check(after.desired_revision === before + 1, 'revision + 1 after a saved subscription');
    check(after.config.sources.some((s) => s.source_id === 'ffmpeg'), 'the source is saved');
  } else {
    // Refused by the server, or before sending (this build never reports adoption): either way
    // the configuration is unchanged and the operator reads why.
    check(after.desired_revision === before, `unchanged revision after: ${outcome}`);
    check(outcome === 'Configuration or announcement changed. Refresh discovery and preview ' +
        'again before subscribing. Nothing will be retried automatically.' ||
        outcome === 'Source not submitted. Configuration adoption is pending. Preview again ' +
        'after it completes.', `refusal: ${outcome}`);
  }

  // The editor: load at revision r, save sends r, a concurrent change blocks the next save.
  await tab('Subscriptions').click();
  const httpRow = page.getByRole('tabpanel', {name: 'Subscriptions'}).locator('tbody tr')
      .filter({hasText: 'Radio'});
  if (await httpRow.count() > 0) {
    const text = await httpRow.innerText();
    check(text.includes('HTTP controls unavailable here'), 'HTTP row in the standalone monitor');
    check(text.includes('Private URL hidden') && !text.includes('radio.example'),
        'the private URL is never shown');
  }
  const configure = page.getByRole('tabpanel', {name: 'Subscriptions'}).locator('tbody tr')
      .filter({hasText: 'studio-b'})
      .getByRole('button', {name: 'Configure'});
  await configure.focus();
  await page.keyboard.press('Enter');
  const editor = page.locator('.config-panel');
  await waitText(editor.locator('.panel-message').first(),
      (text) => text.startsWith("Configuration loaded."));
  const revision = (await api('/api/v1/config')).json.desired_revision;
  check((await editor.locator('.detail-line[aria-live]').textContent())
      .includes(`Draft based on desired revision ${revision}`), 'draft base');
  // Edit a label with the keyboard alone.
  const label = editor.locator('fieldset[data-source="studio-b"]').getByLabel('Label', {exact: true});
  await label.focus();
  await page.keyboard.press('End');
  await page.keyboard.type(' B');
  check((await editor.locator('.detail-line[aria-live]').textContent())
      .startsWith('Unsaved local changes'), 'dirty draft');
  await page.screenshot({path: join(shots, 'editor-dirty-1440.png'), fullPage: true});
  puts.length = 0;
  await editor.getByRole('button', {name: 'Save configuration'}).click();
  await waitText(editor.locator('.panel-message').first(),
      (text) => text !== "" && text !== "Saving desired configuration…");
  const save = puts.find((p) => p.url.endsWith('/api/v1/config') && p.method === 'PUT');
  check(save !== undefined && JSON.parse(save.body).expected_revision === revision,
      'the save sends the loaded revision');
  const firstSave = await editor.locator('.panel-message').first().textContent();
  // A concurrent change: another client saves the current document again.
  const current = (await api('/api/v1/config')).json;
  const concurrent = await api('/api/v1/config', 'PUT', {expected_revision:
    current.desired_revision, config: current.config});
  if (!firstSave.startsWith('Desired revision')) {
    // The first save was refused: the draft stays and further saves are blocked until reload.
    check(/Nothing was saved|Your draft is preserved/.test(firstSave), `first save: ${firstSave}`);
    check(await label.inputValue() === 'Studio B', 'the draft is kept after the refusal');
    check(await editor.getByRole('button', {name: 'Save configuration'}).isDisabled(),
        'save blocked after the refusal');
  } else {
    await label.fill('Studio again');
    await editor.getByRole('button', {name: 'Save configuration'}).click();
    await waitText(editor.locator('.panel-message').first(),
        (text) => text.includes("Discard draft and reload"));
    check(await label.inputValue() === 'Studio again', 'the draft is kept after the conflict');
  }
  void concurrent;
  check((await editor.locator('.detail-line[aria-live]').textContent())
      .includes('Reload required before another save'), 'reload required');

  // Paste limit: a paste reaching 16,385 bytes is refused and the text stays as it was.
  const sdpField = editor.getByLabel('SDP text');
  const pasted = 'v=0\r\no=- 1 1 IN IP4 10.77.0.2\r\ns=paste\r\n';
  const paste = (text) => sdpField.evaluate((node, value) => {
    const data = new DataTransfer();
    data.setData('text/plain', value);
    node.focus();
    node.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true,
      cancelable: true}));
  }, text);
  await paste(pasted);
  check(await sdpField.inputValue() === pasted.replaceAll('\r\n', '\n'), 'paste shown with LF');
  await paste('x'.repeat(16385 - pasted.length));
  check(await sdpField.inputValue() === pasted.replaceAll('\r\n', '\n'),
      'oversized paste left the text unchanged');
  check(await editor.locator('.panel-message').first().textContent() ===
      'SDP exceeds the 16,384-byte import limit.', 'paste limit text');
  await editor.getByLabel('SDP source ID').fill('pasted');
  await editor.getByLabel('SDP source label').fill('Pasted');
  puts.length = 0;
  await editor.getByRole('button', {name: 'Preview SDP'}).click();
  await waitText(editor.locator('.panel-message').first(),
      (text) => text !== "" && text !== "Validating SDP preview…");
  const preview = puts.find((p) => p.url.endsWith('/api/v1/config/sdp/preview'));
  check(preview !== undefined && JSON.parse(preview.body).sdp === pasted,
      'the preview sends the pasted text byte for byte');

  // Retained SDP of a saved source: its digest is the text's SHA-256.
  await editor.getByRole('button', {name: 'Discard draft and reload'}).click();
  await waitText(editor.locator('.panel-message').first(),
      (text) => text.startsWith("Configuration loaded."));
  await editor.getByLabel('Saved source for retained SDP').selectOption(retainedId);
  await editor.getByRole('button', {name: 'Show retained SDP'}).click();
  const provenanceLine = editor.locator('fieldset').filter({hasText: 'Retained original SDP'})
      .locator('p.mono');
  await waitText(provenanceLine, (text) => text.includes("SHA-256"));
  check((await provenanceLine.textContent()).endsWith(`SHA-256 ${retainedDigest}`),
      `retained digest: ${await provenanceLine.textContent()}`);

  // System: checker threads and the I/O limit follow the live projection; saves show the answer.
  await page.locator('.nav-item[data-workspace="system"]').click();
  await tab('Node status').focus();
  await page.keyboard.press('ArrowRight');
  check(await tab('Configuration & access').getAttribute('aria-selected') === 'true',
      'system tabs by keyboard');
  const roles = (await api('/api/v1/node-roles')).json;
  const checker = page.locator('.roles-panel');
  check((await checker.innerText()).includes(`Saved: ${roles.checker?.saved ?? 'unavailable'}`),
      'checker panel follows the projection');
  const threads = checker.getByLabel('PCM checker threads');
  const saved = roles.checker?.saved ?? 1;
  await threads.fill(String(saved === 64 ? 63 : saved + 1));
  await checker.getByRole('checkbox').check();
  await checker.getByRole('button', {name: 'Save for next restart'}).click();
  const answer = await waitText(checker.locator('.panel-message'), (text) => text !== '');
  const now = (await api('/api/v1/node-roles')).json;
  if (answer === 'Saved for next restart. Running settings are unchanged.') {
    check(now.checker?.saved === Number(await threads.inputValue()), 'checker saved');
  } else {
    check(answer.includes('Reload'), `checker refusal: ${answer}`);
    check(now.checker?.saved === roles.checker?.saved, 'a refused checker save changed nothing');
    check(await checker.getByRole('button', {name: 'Save for next restart'}).isDisabled(),
        'stale until reload');
    check(await threads.isDisabled(), 'the field is locked until reload');
  }
  const io = page.locator('.rtc-io-panel');
  if (roles.rtc_io !== undefined) {
    check((await io.innerText()).includes(`Saved limit: ${roles.rtc_io.saved_limit}.`),
        'I/O panel follows the projection');
  }
  const update = page.getByRole('button', {name: 'Check for updates'});
  await update.click();
  await page.waitForFunction(() => (document.querySelector('.footer-update')?.textContent ?? '')
      !== '', undefined, {timeout: 60000});
  await page.screenshot({path: join(shots, 'system-settings-1440.png'), fullPage: true});
  await tab('Configuration & access').focus();
  await page.keyboard.press('Home');
  check(await tab('Node status').getAttribute('aria-selected') === 'true', 'system Home');
  await page.screenshot({path: join(shots, 'system-status-1440.png'), fullPage: true});
  await page.setViewportSize({width: 390, height: 844});
  await page.waitForTimeout(300);
  await page.screenshot({path: join(shots, 'system-status-390.png')});

  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error?.stack ?? error));
  if (page !== null) failures.push(await page.locator('#app').innerText().catch(() => ''));
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
