// End-to-end cases: noVNC in Chromium against the relay, Xvnc desktops, the
// reference backend and the nginx TLS front that e2e/run.sh has started.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const env = process.env;
const here = path.dirname(fileURLToPath(import.meta.url));
const isService = env.E2E_MODE === 'service';
const runId = Math.random().toString(36).slice(2, 8);

const direct = `ws://127.0.0.1:${env.E2E_PORT_A}/websockify`;
const victim = `ws://127.0.0.1:${env.E2E_PORT_C}/websockify`;
const tls = `wss://127.0.0.1:${env.E2E_PORT_TLS}/websockify`;
const nativeTls = `wss://127.0.0.1:${env.E2E_PORT_NATIVE_TLS}/websockify`;
const addrA = `127.0.0.1:${env.E2E_PORT_A}`;
const addrB = `127.0.0.1:${env.E2E_PORT_B}`;

// run.sh paints these root colours; the xterm sits at +40+40, 60x12 cells.
const ROOT = [0x33, 0x66, 0x99];
const IDLE_ROOT = [0x99, 0x33, 0x66];
const ROOT_RECT = [450, 300, 300, 250];
const XTERM_RECT = [60, 80, 300, 100];
const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];

const tokens = Object.fromEntries(fs.readFileSync(env.E2E_TOKENS, 'utf8').split('\n')
  .map((l) => l.split('#')[0].trim().split(/\s+/)).filter((p) => p.length === 2));

let context;
let staticServer;
let staticBase;

// Serves the viewer page and noVNC's ES modules, nothing else.
function serveStatic() {
  const roots = [['/novnc/', path.join(here, 'node_modules/@novnc/novnc')], ['/', path.join(here, 'page')]];
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json' };
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const [prefix, dir] = roots.find(([p]) => urlPath.startsWith(p));
    const file = path.resolve(dir, '.' + urlPath.slice(prefix.length - 1));
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  staticServer = await serveStatic();
  staticBase = `http://127.0.0.1:${staticServer.address().port}`;
  const profile = fs.mkdtempSync(path.join(env.E2E_WORK || os.tmpdir(), 'chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // the test CA is trusted through the NSS database under this HOME: certificates are checked
    env: { ...process.env, HOME: env.E2E_BROWSER_HOME },
    viewport: { width: 800, height: 600 },
    timeout: 60_000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.profileDir = profile;
});

after(async () => {
  await context?.close().catch(() => {});
  if (context?.profileDir) fs.rmSync(context.profileDir, { recursive: true, force: true });
  await new Promise((resolve) => (staticServer ? staticServer.close(resolve) : resolve()));
});

// --- helpers ---------------------------------------------------------------

function viewerUrl(base, name, token) {
  const q = new URLSearchParams({ name, time: String(Math.floor(Date.now() / 1000)), token });
  return `${base}?${q}`;
}

async function openViewer(url, options = {}) {
  const page = await context.newPage();
  await page.goto(`${staticBase}/index.html`, { timeout: 20_000 });
  await page.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
  await page.evaluate(([u, o]) => window.startViewer(u, o), [url, options]);
  return page;
}

async function viewerState(page) {
  return page.evaluate(() => window.viewer);
}

async function waitConnected(page, ms = 20_000) {
  await page.waitForFunction(() => window.viewer.connected || window.viewer.disconnected,
    null, { timeout: ms });
  const state = await viewerState(page);
  assert.ok(state.connected && !state.disconnected, `viewer did not connect: ${JSON.stringify(state)}`);
  return state;
}

// Waits until at least `share` of the rectangle shows rgb (within a small tolerance).
async function waitColour(page, rect, rgb, what, ms = 15_000, share = 0.95) {
  try {
    await page.waitForFunction(([r, c, s]) => window.colourShare(...r, c, 12) >= s,
      [rect, rgb, share], { timeout: ms, polling: 100 });
  } catch (err) {
    const seen = await page.evaluate(([r, c]) => window.colourShare(...r, c, 12), [rect, rgb]);
    assert.fail(`${what}: only ${(seen * 100).toFixed(1)}% of ${rect} is rgb(${rgb}) after ${ms} ms`);
  }
}

function run(cmd, args, ms = 10_000) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: ms }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

function paintRoot(display, hex) {
  return run('xsetroot', ['-display', display, '-solid', hex]);
}

const hexToRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

async function poll(what, fn, ms = 5_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) assert.fail(`${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const readLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : []);
const backendRecords = () => readLines(env.E2E_BACKEND_LOG).filter(Boolean).map((l) => JSON.parse(l));
const serviceLog = (name) => readLines(path.join(env.E2E_WORK, `${name}.log`));

// nginx's access log, in deploy/nginx-tls.conf's format, which leaves out the
// query: '<client> [<time>] "GET /websockify HTTP/1.1" <status> <bytes> <seconds>
// upstream=<addresses tried, ", " between>', one line when each WebSocket ends.
function nginxRelays() {
  return readLines(env.E2E_NGINX_ACCESS_LOG).filter(Boolean).map((line) => {
    const m = /^\S+ \[[^\]]*\] "(\S+) (\S+) (\S+)" (\d+) \d+ \S+ upstream=(.*)$/.exec(line);
    assert.ok(m, `nginx access log line not in the shipped format: ${line}`);
    return { method: m[1], uri: m[2], status: Number(m[4]), upstreams: m[5].split(', ') };
  });
}

async function closeAll(pages) {
  await Promise.all(pages.map((p) => p.close().catch(() => {})));
}

// --- cases -------------------------------------------------------------------

describe('a viewer in a real browser', { concurrency: true }, () => {
  // Runs on a desktop of its own beside the other cases, so nothing else
  // moves its pixels while it waits.
  test('7. a viewer idle for 30 s keeps its session and still gets fresh pixels', { timeout: 90_000 }, async () => {
    const page = await openViewer(viewerUrl(direct, `case7-${runId}`, 'idle-desk'));
    try {
      await waitConnected(page);
      await waitColour(page, ROOT_RECT, IDLE_ROOT, 'idle desktop before the wait');
      await page.waitForTimeout(1_000);
      const before = await page.evaluate(() => ({ ...window.wsStats }));
      await page.waitForTimeout(30_000);
      const state = await viewerState(page);
      const afterIdle = await page.evaluate(() => ({ ...window.wsStats }));
      assert.ok(state.connected && !state.disconnected, `session lost while idle: ${JSON.stringify(state)}`);
      // Only control frames moved, so pings (not data) kept the session.
      assert.deepEqual(afterIdle, before, 'the idle viewer exchanged data messages');
      await paintRoot(env.E2E_IDLE_DISPLAY, '#66cc33');
      await waitColour(page, ROOT_RECT, [0x66, 0xcc, 0x33], 'fresh pixels after the idle wait', 10_000);
      assert.equal((await viewerState(page)).disconnected, false);
    } finally {
      await paintRoot(env.E2E_IDLE_DISPLAY, '#993366').catch(() => {});
      await closeAll([page]);
    }
  });

  describe('one after another', { concurrency: 1 }, () => {
    test('1. a good token connects and shows the desktop', { timeout: 60_000 }, async () => {
      const name = `case1-${runId}`;
      const page = await openViewer(viewerUrl(direct, name, 'desk'));
      try {
        const state = await waitConnected(page);
        assert.equal(state.protocol, '', 'no subprotocol was offered, none may be chosen');
        await waitColour(page, ROOT_RECT, ROOT, 'root colour');
        fs.mkdirSync(env.E2E_ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(env.E2E_ARTIFACTS, 'case1-desktop.png'), timeout: 20_000 });
        if (isService) {
          await poll('the backend saw the request', () => backendRecords()
            .find((r) => r.name === name && r.token === 'desk' && r.status === 'success'));
          const line = `[${name}] Success Message ${tokens.desk}`;
          await poll(`service printed "${line}"`, () => serviceLog('svc-a').includes(line));
        }
      } finally {
        await closeAll([page]);
      }
    });

    test('2. keys typed in noVNC reach the desktop', { timeout: 60_000 }, async () => {
      const page = await openViewer(viewerUrl(direct, `case2-${runId}`, 'desk'));
      try {
        await waitConnected(page);
        await waitColour(page, XTERM_RECT, WHITE, 'xterm on the desktop', 20_000);
        // No window manager: keys go to the window under the pointer.
        const box = await page.locator('#screen canvas').boundingBox();
        await page.mouse.move(box.x + 200, box.y + 120);
        await page.evaluate(() => window.rfb.focus());
        await page.keyboard.type("printf '\\e[?5h'; clear", { delay: 15 });
        await page.keyboard.press('Enter');
        await waitColour(page, XTERM_RECT, BLACK, 'xterm in reverse video after typing');
        await page.keyboard.type("printf '\\e[?5l'; clear", { delay: 15 });
        await page.keyboard.press('Enter');
        await waitColour(page, XTERM_RECT, WHITE, 'xterm back to normal video after typing');
      } finally {
        await closeAll([page]);
      }
    });

    test('3. a refused token never connects and reports a disconnect', { timeout: 60_000 }, async (t) => {
      const name = `case3-${runId}`;
      const page = await openViewer(viewerUrl(direct, name, 'not-a-token'));
      try {
        await page.waitForFunction(() => window.viewer.disconnected, null, { timeout: 20_000 });
        const state = await viewerState(page);
        assert.equal(state.connected, false, 'a refused viewer reached connect');
        assert.equal(state.clean, false, 'noVNC saw a clean close, not a refusal');
        if (!isService) {
          t.diagnostic('stand-in relay: the backend is not asked');
          return;
        }
        const seen = await poll('the backend saw the request', () => backendRecords()
          .find((r) => r.name === name && r.token === 'not-a-token'));
        assert.equal(seen.status, 'fail');
        const line = `[${name}] Error Message unknown token`;
        await poll(`service printed "${line}"`, () => serviceLog('svc-a').includes(line));
      } finally {
        await closeAll([page]);
      }
    });

    test('4. two viewers share one desktop at once', { timeout: 60_000 }, async () => {
      const pages = [
        await openViewer(viewerUrl(direct, `case4a-${runId}`, 'desk')),
        await openViewer(viewerUrl(direct, `case4b-${runId}`, 'desk'), { wsProtocols: ['binary'] }),
      ];
      try {
        const states = await Promise.all(pages.map((p) => waitConnected(p)));
        assert.equal(states[1].protocol, 'binary', 'the "binary" subprotocol was not chosen');
        for (const hex of ['#22aa44', '#336699']) {
          await paintRoot(env.E2E_DISPLAY, hex);
          await Promise.all(pages.map((p, i) => waitColour(p, ROOT_RECT, hexToRgb(hex), `viewer ${i + 1} sees ${hex}`)));
        }
        for (const s of await Promise.all(pages.map(viewerState))) assert.equal(s.disconnected, false);
      } finally {
        await closeAll(pages);
      }
    });

    test('5. a killed service process disconnects its viewer within seconds', { timeout: 60_000 }, async () => {
      const page = await openViewer(viewerUrl(victim, `case5-${runId}`, 'desk'));
      try {
        await waitConnected(page);
        await waitColour(page, ROOT_RECT, ROOT, 'root colour through the doomed instance');
        const killedAt = Date.now();
        process.kill(-Number(env.E2E_PID_C), 'SIGKILL');
        try {
          await page.waitForFunction(() => window.viewer.disconnected, null, { timeout: 5_000 });
        } catch {
          assert.fail(`no disconnect within 5 s of the kill: ${JSON.stringify(await viewerState(page))}`);
        }
        assert.ok(Date.now() - killedAt < 5_000);
      } finally {
        await closeAll([page]);
      }
    });

    test('6. wss through nginx to two instances; one stopped, the other serves', { timeout: 90_000 }, async () => {
      // Two at once: least_conn puts the second on the instance the first left free.
      const first = [`case6a-${runId}`, `case6b-${runId}`];
      let pages = [];
      try {
        for (const name of first) {
          pages.push(await openViewer(viewerUrl(tls, name, 'desk')));
          await waitConnected(pages.at(-1));
        }
        await Promise.all(pages.map((p, i) => waitColour(p, ROOT_RECT, ROOT, `viewer ${first[i]} over wss`)));
        await closeAll(pages);
        // Only this case goes through nginx, so its viewers are the log's lines, in order.
        const firstLines = await poll('nginx logged both viewers', () => {
          const lines = nginxRelays();
          return lines.length >= 2 && lines;
        });
        assert.equal(firstLines.length, 2, 'nginx logged more relays than were opened');
        for (const l of firstLines) assert.deepEqual([l.method, l.uri, l.status], ['GET', '/websockify', 101]);
        assert.deepEqual(firstLines.map((l) => l.upstreams.at(-1)).sort(), [addrA, addrB].sort(),
          'the two viewers did not use both instances');
        if (env.E2E_MODE === 'service') {
          // nginx reaches the instances from 127.0.0.2; their audit lines name the browser
          // (127.0.0.1, from X-Forwarded-For, so without a port)
          const audit = () => [env.E2E_LOG_A, env.E2E_LOG_B]
            .flatMap((f) => fs.readFileSync(f, 'utf8').split('\n'))
            .filter((l) => l.startsWith('close VNC: source='));
          await poll('both instances audited their viewer', () => audit().filter((l) => l.startsWith('close VNC: source=127.0.0.1, ')).length >= 2);
          assert.ok(!audit().some((l) => l.startsWith('close VNC: source=127.0.0.2')), 'an audit line names nginx');
        }

        process.kill(-Number(env.E2E_PID_B), 'SIGTERM');
        await poll('instance b gone', () => {
          try { process.kill(-Number(env.E2E_PID_B), 0); return false; } catch { return true; }
        });
        const later = [`case6c-${runId}`, `case6d-${runId}`];
        pages = [];
        for (const name of later) {
          pages.push(await openViewer(viewerUrl(tls, name, 'desk')));
          await waitConnected(pages.at(-1));
        }
        await Promise.all(pages.map((p, i) => waitColour(p, ROOT_RECT, ROOT, `viewer ${later[i]} with b stopped`)));
        await closeAll(pages);
        const laterLines = (await poll('nginx logged the later viewers', () => {
          const lines = nginxRelays();
          return lines.length >= 4 && lines;
        })).slice(2);
        for (const l of laterLines) {
          assert.equal(l.status, 101);
          assert.equal(l.upstreams.at(-1), addrA, 'a viewer with b stopped was not served by instance a');
        }
        // A stopped instance makes nginx write error lines that quote the request:
        // neither its access log nor its error log may hold a query.
        for (const file of [env.E2E_NGINX_ACCESS_LOG, env.E2E_NGINX_ERROR_LOG]) {
          const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
          for (const secret of ['token=', ...first, ...later]) {
            assert.ok(!text.includes(secret), `${path.basename(file)} holds "${secret}"`);
          }
        }
      } finally {
        await closeAll(pages);
      }
    });

    test('8. wss straight to the service, no front, shows the desktop', { timeout: 60_000 }, async () => {
      const name = `case8-${runId}`;
      const page = await openViewer(viewerUrl(nativeTls, name, 'desk'));
      try {
        await waitConnected(page);
        await waitColour(page, ROOT_RECT, ROOT, 'root colour over native wss');
        if (isService) {
          const line = `[${name}] Success Message ${tokens.desk}`;
          await poll(`service printed "${line}"`, () => serviceLog('svc-tls').includes(line));
        }
      } finally {
        await closeAll([page]);
      }
    });
  });
});

describe('reference backend', () => {
  const endpoint = `${env.E2E_BACKEND_URL}/api/nservice/WebSocketService`;
  const post = async (url, form) => {
    const res = await fetch(url, { method: 'POST', body: new URLSearchParams(form) });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  const good = { name: 'rb', time: '1', token: 'desk', key: env.E2E_KEY };

  test('admits listed tokens with the right key and refuses the rest', async () => {
    const cases = [
      ['listed token', endpoint, good, 'success', tokens.desk],
      ['base URL with a path prefix', `${env.E2E_BACKEND_URL}/base/api/nservice/WebSocketService`, good, 'success', tokens.desk],
      ['wrong key', endpoint, { ...good, key: 'nope' }, 'fail', 'bad key'],
      ['missing key', endpoint, { name: 'rb', time: '1', token: 'desk' }, 'fail', 'bad key'],
      ['unknown token', endpoint, { ...good, token: 'nope' }, 'fail', 'unknown token'],
      ['a word only in a comment', endpoint, { ...good, token: 'token' }, 'fail', 'unknown token'],
      ['empty token', endpoint, { ...good, token: '' }, 'fail', 'no token'],
    ];
    for (const [what, url, form, status, msg] of cases) {
      const res = await post(url, form);
      assert.deepEqual([res.status, res.body], [200, { status, msg }], what);
    }
    assert.equal((await post(`${env.E2E_BACKEND_URL}/api/other`, good)).status, 404);
  });

  test('logs each request and reads tokens added while it runs', async () => {
    const name = `rb-log-${runId}`;
    const token = `added-${runId}`;
    assert.equal((await post(endpoint, { ...good, name, token })).body.status, 'fail');
    fs.appendFileSync(env.E2E_TOKENS, `${token} 127.0.0.1:5999\n`);
    assert.deepEqual((await post(endpoint, { ...good, name, token, time: '42' })).body,
      { status: 'success', msg: '127.0.0.1:5999' });
    const seen = backendRecords().filter((r) => r.name === name);
    assert.deepEqual(seen.map((r) => [r.token, r.time, r.status]),
      [[token, '1', 'fail'], [token, '42', 'success']]);
  });
});
