// The server's declared clock checks documents through the page's strict reader. The documents
// come from the file named by TOLVANE_CLOCK_CHECKS_FILE (written by the server's own test from
// what it just evaluated), else from the stored documents of that test.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import {parseClockChecks} from '../../ui/assets/clock-reference.js';

const file = process.env.TOLVANE_CLOCK_CHECKS_FILE ??
  new URL('../fixtures/clock_reference/declared_clock_checks.json', import.meta.url);
const documents = JSON.parse(readFileSync(file, 'utf8'));

test('every declared clock checks document of the server is accepted as written', () => {
  const names = Object.keys(documents);
  assert.ok(names.length > 0);
  for (const name of names) {
    const document = documents[name];
    const parsed = parseClockChecks(document);
    assert.equal(parsed.status, document.status, name);
    assert.equal(parsed.legs.length, document.legs.length, name);
    parsed.legs.forEach((leg, i) => {
      assert.equal(leg.evidence, document.legs[i].evidence, name);
      assert.equal(leg.reference_checks.length, document.legs[i].reference_checks.length, name);
      assert.equal(leg.media_relationships.length, document.legs[i].media_relationships.length,
          name);
    });
  }
});

test('a document missing the alignment claim or the legs is refused whole', () => {
  const [first] = Object.values(documents);
  const {rtp_ptp_alignment: _, ...withoutAlignment} = first;
  assert.throws(() => parseClockChecks(withoutAlignment), {message: 'Unqualified clock claim'});
  assert.throws(() => parseClockChecks({...first, legs: []}), {message: 'Invalid clock legs'});
  assert.throws(() => parseClockChecks({...first, source: 'https://example.invalid/'}),
      {message: 'Unknown clock reference'});
});
