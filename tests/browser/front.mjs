// A small scripted front for browser tests: a loopback HTTP server that passes every request
// through to the real server unchanged and answers only what a test scripts itself (a state
// document, a live stream of deltas, fixture answers for routes the server does not serve yet).
import {request as httpRequest, createServer} from 'node:http';

// script: Map of "METHOD /path" (the path without its query) to a handler (req, res, body).
export async function startFront(target, script) {
  const upstream = new URL(target);
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split('?')[0];
      const handler = script.get(`${req.method} ${path}`);
      if (handler !== undefined) {
        handler(req, res, body);
        return;
      }
      // The page's own origin is the front's; the server sees its own, as the page would.
      const headers = {...req.headers, host: upstream.host};
      if (headers.origin === own) headers.origin = upstream.origin;
      const forward = httpRequest({host: upstream.hostname, port: upstream.port, method: req.method,
        path: req.url, headers}, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      forward.on('error', () => {
        if (!res.headersSent) res.writeHead(502);
        res.end();
      });
      res.on('close', () => forward.destroy());
      forward.end(body);
    });
  });
  let own = '';
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  own = `http://127.0.0.1:${port}`;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// The headers the real server sends with every operator answer.
export const SECURITY_HEADERS = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'content-security-policy': "default-src 'self'; script-src 'self'; style-src 'self'; " +
      "connect-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'; " +
      "frame-ancestors 'none'",
};

export function json(res, status, value, extra = {}) {
  res.writeHead(status, {'content-type': 'application/json', ...SECURITY_HEADERS, ...extra});
  res.end(JSON.stringify(value));
}

// A live state: a snapshot document and a delta every periodMs, made by next(state, elapsedMs),
// which returns {set, remove, sources} for the next delta. The uptime follows real time, so the
// page's sampling times stay current.
export function scriptedLive(initial, next, periodMs = 200) {
  const epoch = 'c0ffee00'.repeat(4);
  let state = null;
  let revision = 1;
  let startedAt = 0;
  return {
    snapshot(req, res) {
      startedAt = Date.now();
      revision += 1;
      state = {...initial(), _live: {protocol: 1, epoch, revision: String(revision)},
        uptime_ms: 60000};
      json(res, 200, state, {'x-tolvane-state-sampled-offset-ms': '0'});
    },
    stream(req, res) {
      res.writeHead(200, {'content-type': 'text/event-stream', ...SECURITY_HEADERS});
      res.write(': open\n\n');
      const timer = setInterval(() => {
        if (state === null) return;
        const elapsed = Date.now() - startedAt;
        const change = next(state, elapsed);
        const delta = {protocol: 1, epoch, from: String(revision), to: String(revision + 1),
          set: {...change.set, uptime_ms: 60000 + elapsed}, remove: change.remove ?? [],
          sources: change.sources ?? []};
        revision += 1;
        state = {...state, ...delta.set, _live: {protocol: 1, epoch, revision: String(revision)}};
        const sources = [...state.sources];
        for (const c of delta.sources) sources[c.index] = {...sources[c.index], ...c.set};
        state.sources = sources;
        res.write(`event: delta\ndata: ${JSON.stringify(delta)}\n\n`);
      }, periodMs);
      res.on('close', () => clearInterval(timer));
    },
  };
}
