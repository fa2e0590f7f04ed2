// The browser's source catalogue reader against the real GET /api/v1/sources, in node: the
// ApiClient with the admin token, SourceCatalogueReader stepped once. Prints "ok" when the
// reader is ready with the expected source identifiers and kinds ("id:kind,...").
// Usage: node catalogue_reader.mjs BASE_URL ADMIN_TOKEN EXPECTED
import '../../ui/assets/model.js';
import {ApiClient, SourceCatalogueReader} from '../../ui/assets/api.js';

const [baseUrl, token, expected] = process.argv.slice(2);
const client = new ApiClient((path, init) => fetch(new URL(path, baseUrl), init), 5000);
client.setToken(token);
let changes = 0;
const reader = new SourceCatalogueReader(() => {
  changes += 1;
});
const failures = [];
if (reader.message !== 'Configured sources have not been loaded.') failures.push(reader.message);
reader.setActive(true);
if (reader.status !== 'loading') failures.push(`status ${reader.status}`);
await reader.step(client);
if (reader.status !== 'ready') failures.push(`status ${reader.status}: ${reader.message}`);
const seen = reader.sources.map((entry) => `${entry.source_id}:${entry.kind}`).join(',');
if (seen !== expected) failures.push(`sources ${seen}`);
if (reader.message !== 'Configured source declarations loaded. Runtime and recording ' +
    'availability do not prove source health or active recording.') {
  failures.push(reader.message);
}
// A read that fails keeps the last sources.
client.setToken('x'.repeat(40));
reader.refresh();
await reader.step(client).catch((error) => {
  if (error.status !== 401) failures.push(`expected 401, got ${error.message}`);
});
if (reader.sources.length === 0) failures.push('an error emptied the catalogue');
if (changes < 2) failures.push('no change callbacks');
console.log(failures.length === 0 ? 'ok' : failures.join('\n'));
process.exit(failures.length === 0 ? 0 : 1);
