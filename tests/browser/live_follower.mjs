// A live follower as a browser would be: it reads the state snapshot, opens the live event stream
// at its epoch and revision, parses the stream with eventsource-parser and applies every delta to
// its copy of the document. Whenever a fresh GET of the state comes back at a revision the
// follower has reached, the two documents must be equal.
// Usage: node live_follower.mjs BASE_URL TOKEN CHECKS
// Prints "ok" and exits 0 when CHECKS fresh snapshots matched; prints the difference otherwise.
import { createParser } from "eventsource-parser";

const [base, token, checksText] = process.argv.slice(2);
const checks = Number(checksText ?? "3");
const headers = { Authorization: `Bearer ${token}` };

function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

function applyMembers(target, set, remove) {
  for (const [key, value] of Object.entries(set)) target[key] = value;
  for (const key of remove) delete target[key];
}

function fail(message) {
  console.log(message);
  process.exit(1);
}

async function snapshot() {
  const answer = await fetch(`${base}api/v1/state`, { headers });
  if (answer.status !== 200) fail(`GET state answered ${answer.status}`);
  if (!answer.headers.has("x-tolvane-state-sampled-offset-ms")) fail("no sampled-offset header");
  return answer.json();
}

const first = await snapshot();
const epoch = first._live.epoch;
let revision = BigInt(first._live.revision);
const doc = structuredClone(first);
delete doc._live;
// The follower's document at each revision it reached, without "_live".
const reached = new Map([[revision, canonical(doc)]]);
let deltas = 0;

const stream = await fetch(`${base}api/v1/live?epoch=${epoch}&after=${revision}`, { headers });
if (stream.status !== 200) fail(`GET live answered ${stream.status}`);
if (stream.headers.get("content-type") !== "text/event-stream") fail("not an event stream");

const parser = createParser({
  onEvent(event) {
    if (event.event === "resync_required") fail("resync_required");
    if (event.event !== "delta") fail(`unexpected event ${event.event}`);
    const delta = JSON.parse(event.data);
    if (delta.epoch !== epoch || delta.protocol !== 1) fail(`foreign delta ${event.data}`);
    if (BigInt(delta.from) !== revision || BigInt(delta.to) !== revision + 1n)
      fail(`delta ${delta.from}->${delta.to} at revision ${revision}`);
    applyMembers(doc, delta.set, delta.remove);
    for (const entry of delta.sources) {
      const source = doc.sources[entry.index];
      if (source.source_id !== entry.source_id) fail(`source ${entry.index} is not ${entry.source_id}`);
      applyMembers(source, entry.set, entry.remove);
    }
    revision = BigInt(delta.to);
    reached.set(revision, canonical(doc));
    deltas += 1;
  },
  maxBufferSize: 16 * 1024 * 1024,
});

const reader = stream.body.getReader();
const decoder = new TextDecoder();
let streamEnded = false;
(async () => {
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    parser.feed(decoder.decode(value, { stream: true }));
  }
  streamEnded = true;
})();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let matched = 0;
for (let attempt = 0; matched < checks && attempt < 50; attempt++) {
  await sleep(250);
  const fresh = await snapshot();
  if (fresh._live.epoch !== epoch) fail("the epoch changed");
  const at = BigInt(fresh._live.revision);
  for (let wait = 0; !reached.has(at) && wait < 40 && !streamEnded; wait++) await sleep(50);
  if (!reached.has(at)) continue;  // the revision was passed before this GET: try another
  delete fresh._live;
  const mine = reached.get(at);
  if (mine !== canonical(fresh)) fail(`revision ${at} differs:\nmine  ${mine}\nfresh ${canonical(fresh)}`);
  matched += 1;
}
if (matched < checks) fail(`only ${matched} of ${checks} snapshots matched after ${deltas} deltas`);
if (deltas < 2) fail(`only ${deltas} deltas`);
console.log("ok");
process.exit(0);
