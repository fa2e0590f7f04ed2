// The NMOS panel in Chromium behind the scripted front: the real server answers sign-in, assets
// and every other route; the front scripts the NMOS routes (the full server refuses their
// writes). The bearer token travels only in the PUT body and the field is emptied on submit and
// on refusal; a preview shows the served SDP and expires locally; an expired preview blocks
// Subscribe. Any page error or content-security-policy violation fails the run.
// Usage: node nmos_scripted.mjs SERVER_URL ADMIN_TOKEN SCREENSHOT_DIR
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {json, startFront} from './front.mjs';

const [serverUrl, adminToken, shots] = process.argv.slice(2);
const failures = [];
const check = (condition, message) => {
  if (!condition) failures.push(message);
};
mkdirSync(shots, {recursive: true});

const SENDER = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
const VERSION = 'b'.repeat(64);
const SDP = 'v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=Mic\r\nc=IN IP4 239.69.3.3/32\r\nt=0 0\r\n' +
    'm=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n';
let registry = null;
const puts = [];
const view = () => ({protocol: 1, generation: registry === null ? 0 : 1,
  status: registry === null ? 'disabled' : 'ready', error: null, registry_url: registry,
  authenticated: registry !== null, allowed_manifest_origins: registry === null ? [] :
    ['http://127.0.0.1:8010'], api_versions: registry === null ? [] : ['v1.3'],
  truncated: false, stale: false, age_seconds: registry === null ? null : 2,
  limits: {max_entries: 256, max_sdp_bytes: 16384, max_concurrency: 4, preview_seconds: 10},
  streams: registry === null ? [] : [{id: SENDER, version: VERSION, api_version: 'v1.3',
    sender_version: '1700000000:1', flow_version: '1700000000:1', source_version: '1700000000:1',
    label: 'Mic', transport: 'urn:x-nmos:transport:rtp.mcast', format: 'L24',
    sample_rate: 48000, channels: 2, compatible: true, reason: null,
    manifest_origin: 'http://127.0.0.1:8010', manifest_allowed: true}]});
const front = await startFront(serverUrl, new Map([
  ['GET /api/v1/nmos', (req, res) => json(res, 200, view())],
  ['PUT /api/v1/nmos', (req, res, body) => {
    const sent = JSON.parse(body.toString());
    puts.push(sent);
    if (sent.bearer_token === 'refused-token') {
      json(res, 409, {error: 'registry settings changed'});
      return;
    }
    registry = sent.registry_url;
    json(res, 200, view());
  }],
  ['POST /api/v1/nmos/preview', (req, res) => json(res, 200, {generation: 1, id: SENDER,
    version: VERSION, expires_in_seconds: 10, preview_token: 'c'.repeat(64),
    sha256: 'd'.repeat(64), sdp: SDP, etag: null, compatible: true, reason: null,
    declared_ssrc: null})],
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
  const waitText = async (locator, predicate, timeout = 15000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const text = await locator.textContent({timeout}).catch(() => null);
      if (text !== null && predicate(text)) return text;
      if (Date.now() > end) throw new Error(`waited for text, last: ${text}`);
      await page.waitForTimeout(100);
    }
  };
  await page.goto(front.url);
  const field = page.getByLabel('Operator access token');
  await field.fill(adminToken);
  await page.getByRole('button', {name: 'Open monitor'}).click();
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent ===
      'Connected', undefined, {timeout: 60000});
  await page.locator('.nav-item[data-workspace="sources"]').click();
  await page.getByRole('tab', {name: 'Discovery settings'}).click();
  await page.locator('.discovery-section > summary').filter({hasText: 'NMOS discovery'}).click();
  const nmos = page.locator('.discovery-panel').filter({hasText: 'NMOS discovery'});
  const message = nmos.locator('.panel-message');
  const token = nmos.getByLabel('Registry bearer token (optional, process memory only)');
  const url = nmos.getByLabel('NMOS registry URL');
  await waitText(nmos.locator('.card-list'), (text) => text.startsWith('Connect a registry'));

  // Plain HTTP to a remote host refuses the token before anything is sent; the field empties.
  await url.fill('http://registry.example:8010/x-nmos/query/v1.3');
  await token.fill('secret-token');
  await nmos.getByRole('button', {name: 'Connect registry', exact: true}).click();
  check(await message.textContent() === 'Registry bearer authentication requires HTTPS.',
      'token over plain HTTP refused');
  check(await token.inputValue() === '', 'token emptied on refusal');
  check(puts.length === 0, 'nothing sent for a refused token');

  // A refusal by the server: the field is empty, the Part's text shown.
  await url.fill('http://127.0.0.1:8010/x-nmos/query/v1.3');
  await token.fill('refused-token');
  await nmos.getByRole('button', {name: 'Connect registry', exact: true}).click();
  check(await token.inputValue() === '', 'token emptied on submit');
  await waitText(message, (text) => text.startsWith('Registry settings changed elsewhere.'));
  check(puts.at(-1)?.bearer_token === 'refused-token', 'the token travelled in the PUT body');

  // Connect to a loopback registry with a token; the senders are listed.
  await nmos.getByRole('button', {name: 'Reload NMOS status'}).click();
  await url.fill('http://127.0.0.1:8010/x-nmos/query/v1.3');
  await token.fill('loopback-token');
  await nmos.getByRole('button', {name: 'Connect registry', exact: true}).click();
  await waitText(message, (text) => text.startsWith('Registry settings applied'));
  check(await token.inputValue() === '', 'token emptied after connecting');
  check(puts.at(-1)?.bearer_token === 'loopback-token', 'loopback token sent');
  const stored = await page.evaluate(() => JSON.stringify({...sessionStorage, ...localStorage}));
  check(!stored.includes('loopback-token'), 'the token is never stored');
  const card = nmos.locator('.stream-card').filter({hasText: 'Mic'});
  await card.waitFor({timeout: 30000});

  // Preview shows the served SDP; after its expiry Subscribe is blocked.
  await card.getByRole('button', {name: 'Preview NMOS SDP'}).click();
  const sdp = nmos.locator('.preview pre.sdp-text');
  await sdp.waitFor({timeout: 30000});
  check(await sdp.evaluate((node) => node.textContent) === SDP, 'the preview shows the SDP');
  await page.screenshot({path: join(shots, 'nmos-preview-1440.png'), fullPage: true});
  await nmos.getByLabel('NMOS source ID').fill('mic');
  await nmos.getByLabel('NMOS SSRC').fill('5');
  const subscribe = nmos.getByRole('button', {name: 'Subscribe to NMOS sender'});
  check(await subscribe.count() === 1, 'subscribe offered while the preview is fresh');
  // Past its expiry (10 s, room for a loaded machine between the preview and the fields) the
  // preview is cleared at the next connection check: nothing to subscribe.
  await waitText(message, (text) =>
    text === 'NMOS preview expired. Preview the sender again before subscribing.', 30000);
  check(await subscribe.count() === 0, 'no subscribe after expiry');
  check(!puts.some((p) => p.source_id !== undefined), 'nothing subscribed');
  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
  check(problems.length === 0, problems.join('; '));
} catch (error) {
  failures.push(String(error?.stack ?? error));
  if (page !== null) failures.push(await page.locator('#app').innerText().catch(() => ''));
} finally {
  await browser.close();
  await front.close();
}
if (failures.length > 0) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
