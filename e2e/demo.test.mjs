// The demo as a newcomer meets it: scripts/run.sh in a fresh folder, with no
// terminal, then the address it prints opened in headless Chromium. The
// desktop must show and move, keys must reach the xterm, and Ctrl-C (SIGINT to
// the script) must leave none of the processes it started.
// Environment (e2e/demo.sh sets it): TARN_BIN, the service binary run.sh uses
// instead of building; E2E_ARTIFACTS, where the screenshot goes;
// DEMO_PNG, a second path for it (docs/demo.png when refreshing the README's).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const env = process.env;
const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnbox-demo-'));

// Where run.sh's desktop puts its windows (1024x640): the xterm at +24+24
// (80x24 cells of 6x13 "fixed"), the clock at 200x200-40+40.
const XTERM_RECT = [30, 40, 470, 300];
const CLOCK_RECT = [760, 30, 240, 240];

let script;
let context;

after(async () => {
  await context?.close().catch(() => {});
  // a failed run: the script still stops what it started (SIGTERM), or is killed
  if (script && script.exitCode === null && script.signalCode === null) {
    const gone = new Promise((resolve) => script.once('exit', resolve));
    script.kill('SIGTERM');
    let timer;
    await Promise.race([gone, new Promise((r) => { timer = setTimeout(r, 10_000); })]);
    clearTimeout(timer);
    if (script.exitCode === null && script.signalCode === null) script.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
});

// Free loopback ports, all held at once while being chosen.
async function freePorts(n) {
  const servers = await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => resolve(s));
  })));
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer().once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

async function allFree(ports) {
  for (const port of ports) if (!(await portFree(port))) return false;
  return true;
}

// Every process: pid -> { ppid, sid, start, name } from /proc.
function processes() {
  const table = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended while listed
    }
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    // after the name: state ppid pgrp session ... starttime (field 22 overall)
    table.set(Number(entry), {
      name: stat.slice(stat.indexOf('(') + 1, close),
      ppid: Number(fields[1]),
      sid: Number(fields[3]),
      start: fields[19],
    });
  }
  return table;
}

function descendants(pid) {
  const table = processes();
  const found = new Map();
  const walk = (parent) => {
    for (const [p, info] of table) {
      if (info.ppid === parent && !found.has(p)) {
        found.set(p, info);
        walk(p);
      }
    }
  };
  walk(pid);
  return found;
}

function waitFor(what, check, ms) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const tick = () => {
      const value = check();
      if (value) return resolve(value);
      if (Date.now() > end) return reject(new Error(`${what} within ${ms} ms`));
      setTimeout(tick, 100);
    };
    tick();
  });
}

// Reads a framebuffer rectangle out of noVNC's canvas.
function pixels(page, [x, y, w, h]) {
  return page.evaluate(([x, y, w, h]) => {
    const canvas = document.querySelector('#screen canvas');
    if (!canvas || canvas.width < x + w || canvas.height < y + h) return null;
    return Array.from(canvas.getContext('2d').getImageData(x, y, w, h).data);
  }, [x, y, w, h]);
}

function distinctColours(data) {
  const seen = new Set();
  for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
  return seen.size;
}

function changedPixels(a, b) {
  let n = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) n++;
  }
  return n;
}

async function waitPixels(page, rect, what, accept, ms) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await pixels(page, rect);
    if (last && accept(last)) return last;
    if (Date.now() > end) assert.fail(`${what} within ${ms} ms`);
    await page.waitForTimeout(200);
  }
}

test('scripts/run.sh shows a live desktop in the browser and Ctrl-C leaves nothing', { timeout: 240_000 }, async () => {
  // A fresh working folder: the sample files as they are when their ports are
  // free (as a newcomer runs it), else on ports free on this machine.
  const runDir = path.join(work, 'run');
  fs.mkdirSync(runDir);
  let [svcPort, backendPort, vncPort, pagePort] = [8080, 9000, 5901, 8000];
  if (!(await allFree([svcPort, backendPort, vncPort, pagePort]))) {
    [svcPort, backendPort, vncPort, pagePort] = await freePorts(4);
    const conf = fs.readFileSync(path.join(root, 'examples/conf.ini'), 'utf8')
      .replace(/^port = 8080$/m, `port = ${svcPort}`)
      .replace(/^server = http:\/\/127\.0\.0\.1:9000$/m, `server = http://127.0.0.1:${backendPort}`);
    assert.match(conf, new RegExp(`port = ${svcPort}[\\s\\S]*server = http://127.0.0.1:${backendPort}`),
      'examples/conf.ini no longer holds port = 8080 and server = http://127.0.0.1:9000');
    fs.writeFileSync(path.join(runDir, 'conf.ini'), conf);
    fs.writeFileSync(path.join(runDir, 'tokens.txt'), `demo-token 127.0.0.1:${vncPort}\n`);
  }

  script = spawn('bash', [path.join(root, 'scripts/run.sh')], {
    cwd: root,
    env: { ...env, TARN_RUN_DIR: runDir, TARN_DEMO_PORT: String(pagePort) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  script.stdout.on('data', (d) => { output += d; });
  script.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => script.on('exit', (code, signal) => resolve({ code, signal })));

  const open = await waitFor('run.sh printed the address to open',
    () => /^open (http:\/\/\S+) /m.exec(output) || (script.exitCode !== null && 'ended'), 180_000)
    .catch((e) => assert.fail(`${e.message}; its output:\n${output}`));
  assert.notEqual(open, 'ended', `run.sh ended before printing the address:\n${output}`);
  const url = open[1];
  assert.equal(url, `http://127.0.0.1:${pagePort}/`);
  assert.match(output, new RegExp(`a desktop through tarnbox-wsvnc on :${svcPort}`));

  // What run.sh started, recorded before the browser starts processes of its own.
  const started = descendants(script.pid);
  const names = new Set([...started.values()].map((p) => p.name));
  for (const name of ['Xvnc', 'twm', 'xterm', 'xclock', 'python3', 'tarnbox-wsvnc']) {
    assert.ok(names.has(name), `run.sh started no ${name}: ${[...names].join(', ')}`);
  }

  const profile = fs.mkdtempSync(path.join(work, 'chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1024, height: 672 },
    timeout: 60_000,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => window.demo && (window.demo.connected || window.demo.disconnected),
    null, { timeout: 30_000 });
  const state = await page.evaluate(() => window.demo);
  assert.ok(state.connected && !state.disconnected, `the page did not connect: ${JSON.stringify(state)}\n${output}`);

  // The desktop, not a blank screen: the xterm's text and the clock's face.
  await waitPixels(page, XTERM_RECT, 'the xterm drawn (text on white)', (d) => distinctColours(d) >= 2, 20_000);
  const clockBefore = await waitPixels(page, CLOCK_RECT, 'the clock drawn', (d) => distinctColours(d) >= 2, 20_000);
  const whole = await pixels(page, [0, 0, 1024, 640]);
  assert.ok(distinctColours(whole) >= 3, 'the desktop shows fewer than three colours');
  // Live: the clock's second hand moves (xclock -update 1).
  await waitPixels(page, CLOCK_RECT, 'the clock moved', (d) => changedPixels(clockBefore, d) > 20, 5_000);

  // Keys reach the xterm: twm gives focus to the window under the pointer.
  const box = await page.locator('#screen canvas').boundingBox();
  await page.mouse.move(box.x + 200, box.y + 150);
  await page.mouse.click(box.x + 200, box.y + 150);
  const termBefore = await pixels(page, XTERM_RECT);
  await page.keyboard.type('echo typed in a browser, through tarnbox-wsvnc', { delay: 10 });
  await page.keyboard.press('Enter');
  // the typed line and its echo: two lines of text where there was none
  await waitPixels(page, XTERM_RECT, 'the xterm echoed what was typed',
    (d) => changedPixels(termBefore, d) > 300, 10_000);

  fs.mkdirSync(env.E2E_ARTIFACTS || path.join(root, 'build/e2e-artifacts'), { recursive: true });
  const shot = path.join(env.E2E_ARTIFACTS || path.join(root, 'build/e2e-artifacts'), 'demo.png');
  await page.screenshot({ path: shot, timeout: 20_000 });
  if (env.DEMO_PNG) fs.copyFileSync(shot, env.DEMO_PNG);
  await context.close();
  context = undefined;

  // Ctrl-C: the script stops everything it started, then ends.
  script.kill('SIGINT');
  let timer;
  const end = await Promise.race([exited, new Promise((r) => { timer = setTimeout(() => r(null), 15_000); })]);
  clearTimeout(timer);
  assert.ok(end, `run.sh still running 15 s after SIGINT:\n${output}`);
  assert.equal(end.code, 130, `run.sh's status after SIGINT: ${JSON.stringify(end)}`);
  // the sessions run.sh opened (one per process it started), not the test's own
  const sessions = new Set([...started.values()].map((p) => p.sid).filter((sid) => started.has(sid)));
  const left = () => [...processes()].filter(([pid, info]) =>
    (started.has(pid) && started.get(pid).start === info.start) || sessions.has(info.sid))
    .map(([pid, info]) => `${info.name} (${pid})`);
  // the xterm's shell ends on its terminal's hangup, a moment after the xterm
  await waitFor('every process run.sh started ended', () => left().length === 0, 5_000)
    .catch(() => assert.deepEqual(left(), [], 'processes left after Ctrl-C'));
  for (const port of [svcPort, backendPort, vncPort, pagePort]) assert.ok(await portFree(port), `port ${port} still taken`);
});
