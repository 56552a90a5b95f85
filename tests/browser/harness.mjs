// Starts what the browser tests talk to: the substitute DMS program with the
// sample documents of data/, the real viewer program in front of it, and a
// small pass-through server between the browser and the viewer that records
// every request and can hold back or fail chosen ones. useStack() starts all
// of it and a browser for the tests of one file.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { withViewer } from './viewer-page.mjs';

export const repoDir = fileURLToPath(new URL('../..', import.meta.url));
export const buildDir = process.env.TARVIK_BUILD_DIR || join(repoDir, 'build');
export const dataDir = fileURLToPath(new URL('data', import.meta.url));

// The sample receipts of `make demo`.
const demoDataDir = join(repoDir, 'testing/demo-data');

// The demo's own credentials, as scripts/demo.sh hands them out.
function demoCredentials() {
  const env = Object.fromEntries(readFileSync(join(repoDir, 'demo/demo-dms.env'), 'utf8')
    .split('\n').filter((l) => /^TARVIK_\w+=/.test(l)).map((l) => l.split(/=(.*)/s, 2)));
  return { user: env.TARVIK_USER, pass: env.TARVIK_PASS, apikey: env.TARVIK_APIKEY, archive: '1' };
}

// Credentials of the substitute DMS; the viewer is given the same.
const dms = { user: 'viewer', pass: 'geheim', apikey: 'browser-test-key', archive: '1' };

// The link host and port the viewer puts into the dms-link moniker.
const linkHost = 'dms-desk.test';
const linkPort = '17001';

// The dms-link moniker the link icon carries for `doc`.
export function moniker(doc, archive = '1') {
  return `dms-link://${linkHost}:${linkPort}/openDoc?openmode=1&docid=${doc}&archive=${archive}`;
}

// The height the viewer uses when the request names none.
export const defaultHeight = 1080;

export function thumbPath(doc, page) {
  return `/thumb?doc=${doc}&page=${page}&height=${defaultHeight}`;
}

const startTimeoutMs = 15000;

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Runs a program and resolves once `ready` matches its output; the value
// has the match, the output so far and stop(). Rejects with the output when
// the program ends or stays silent for too long. `env` is added to the
// test's own environment.
function startProgram(path, args, ready, env = {}) {
  const child = spawn(path, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let output = '';
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${path}: ${why}\n${output}`));
    };
    const timer = setTimeout(() => fail('not ready in time'), startTimeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(ready);
      if (match) {
        clearTimeout(timer);
        resolve({
          match,
          output: () => output,
          async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            child.kill('SIGTERM');
            await once(child, 'exit');
          },
        });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    child.on('error', (err) => fail(err.message));
    // 'close', not 'exit': its output has been read whole by then.
    child.on('close', (code, signal) => fail(`ended early (${code ?? signal})`));
  });
}

// The DMS on a port the system chooses, which its ready line names.
async function startDms(data, creds) {
  const program = await startProgram(
    join(buildDir, 'tarvik-demo-dms'),
    ['--data', data, '--listen', '127.0.0.1:0', '--user', creds.user, '--pass', creds.pass,
      '--apikey', creds.apikey, '--archive', creds.archive],
    /demo DMS listening on http:\/\/(\S+:\d+)/);
  return { ...program, hostPort: program.match[1] };
}

// The viewer on free ports. Its start line comes before it binds them; the
// admin listener's line comes after both are bound, so it is the sign that
// nobody took a port meanwhile. A viewer that found one taken has ended,
// and another pair of ports is tried. linkKeys: the viewer's linkkeys
// setting; empty: links are not signed.
async function startViewer(dmsHostPort, creds, linkKeys) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const adminPort = await freePort();
    try {
      const program = await startProgram(
        join(buildDir, 'tarvik-viewer'),
        [`-listen=127.0.0.1:${port}`, `-host=${dmsHostPort}`, `-archive=${creds.archive}`,
          `-user=${creds.user}`, `-pass=${creds.pass}`, `-apikey=${creds.apikey}`,
          `-linkhost=${linkHost}`, `-linkport=${linkPort}`, '-config='],
        /Admin-Schnittstelle hört auf/,
        { TARVIK_LINKKEYS: linkKeys, TARVIK_ADMINLISTEN: `127.0.0.1:${adminPort}` });
      return { ...program, port };
    } catch (err) {
      if (attempt === 3 || !/address already in use/i.test(err.message)) throw err;
    }
  }
}

// A request path matcher: an exact path with query, or a predicate.
function matcher(match) {
  return typeof match === 'function' ? match : (path) => path === match;
}

// The pass-through server in front of the viewer.
async function startFront(viewerPort) {
  const seen = [];
  const holds = [];
  const failures = [];
  let rewrite = null; // { path, fn }

  function forward(req, res) {
    const upstream = http.request(
      { host: '127.0.0.1', port: viewerPort, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        if (rewrite?.path !== req.url) {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
          return;
        }
        const chunks = [];
        answer.on('data', (c) => chunks.push(c));
        answer.on('end', () => {
          let body;
          try {
            body = Buffer.from(rewrite.fn(Buffer.concat(chunks).toString('utf8')), 'utf8');
          } catch (err) {
            res.writeHead(500, { 'content-type': 'text/plain' });
            res.end(`front: ${err.message}`);
            return;
          }
          const headers = { ...answer.headers, 'content-length': body.length };
          delete headers['transfer-encoding'];
          res.writeHead(answer.statusCode, headers);
          res.end(body);
        });
      });
    upstream.on('error', (err) => {
      res.writeHead(502, { 'content-type': 'text/plain' });
      res.end(`front: ${err.message}`);
    });
    req.pipe(upstream);
  }

  function failOnPurpose(res) {
    res.writeHead(503, { 'content-type': 'text/plain' });
    res.end('front: failed on purpose');
  }

  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const failure = failures.find((f) => f.left > 0 && f.matches(req.url));
    if (failure) {
      failure.left--;
      failOnPurpose(res);
      return;
    }
    const hold = holds.find((h) => !h.released && h.matches(req.url));
    if (hold) {
      hold.waiting.push((fail) => (fail ? failOnPurpose(res) : forward(req, res)));
      hold.notify();
      return;
    }
    forward(req, res);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();

  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    // Every request path (with query) that reached the front, in order.
    requests: () => [...seen],
    thumbRequests: () => seen.filter((p) => p.startsWith('/thumb')),
    // Matching requests wait until release() forwards them or fail()
    // answers them 503; held() resolves once n wait.
    hold(match) {
      const hold = { matches: matcher(match), released: false, waiting: [], notify: () => {} };
      holds.push(hold);
      return {
        held(n = 1) {
          return new Promise((resolve) => {
            hold.notify = () => { if (hold.waiting.length >= n) resolve(); };
            hold.notify();
          });
        },
        release() {
          hold.released = true;
          hold.waiting.splice(0).forEach((go) => go(false));
        },
        fail() {
          hold.released = true;
          hold.waiting.splice(0).forEach((go) => go(true));
        },
      };
    },
    // The next `times` matching requests are answered 503 without the viewer.
    fail(match, times = 1) {
      failures.push({ matches: matcher(match), left: times });
    },
    // Changes the answer to requests for `path` (with query) on its way to
    // the browser; a throw answers 500 with the message instead.
    rewrite(path, fn) {
      rewrite = { path, fn };
    },
    reset() {
      seen.length = 0;
      holds.splice(0).forEach((h) => {
        h.released = true;
        h.waiting.splice(0).forEach((go) => go(false));
      });
      failures.length = 0;
      rewrite = null;
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}

// The substitute DMS, the viewer and the front, started in this order and
// stopped in reverse. By default the DMS serves the test documents of data/
// with a login of its own; `demo` serves the sample receipts of `make demo`
// with the demo's credentials instead, `documents` the documents of another
// directory (as data/ holds them) with the login of data/. `linkKeys`
// switches signed links on.
export async function startStack({ demo = false, documents = dataDir, linkKeys = '' } = {}) {
  const data = demo ? demoDataDir : documents;
  const credentials = demo ? demoCredentials() : dms;
  const started = [];
  try {
    const dmsProgram = await startDms(data, credentials);
    started.push(dmsProgram);
    const viewer = await startViewer(dmsProgram.hostPort, credentials, linkKeys);
    started.push(viewer);
    const front = await startFront(viewer.port);
    started.push({ stop: front.close });
    return {
      front,
      async stop() {
        for (const part of started.reverse()) await part.stop();
      },
    };
  } catch (err) {
    for (const part of started.reverse()) await part.stop();
    throw err;
  }
}

// The setup of a test file, called once at its top: starts the stack
// (options as for startStack) and a browser before the file's first test
// and stops both after its last; before each test the front forgets what it
// recorded and was told. The fields are set once the file's tests run:
// `front`, `browser`, and open(path, body, viewport), which runs `body` on
// a new tab showing `path` of the front (see withViewer).
export function useStack(options) {
  const setup = {
    front: null,
    browser: null,
    open: (path, body, viewport) => withViewer(setup.browser, setup.front.url(path), body, viewport),
  };
  let stack;
  before(async () => {
    stack = await startStack(options);
    setup.front = stack.front;
    setup.browser = await launchBrowser();
  });
  after(async () => {
    await setup.browser?.close();
    await stack?.stop();
  });
  beforeEach(() => setup.front.reset());
  return setup;
}

// Where artifacts such as screenshots go; made on first use.
export function artifactDir() {
  const dir = join(buildDir, 'browser-tests');
  mkdirSync(dir, { recursive: true });
  return dir;
}
