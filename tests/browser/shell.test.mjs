// The loopback shell in a real Chromium: the shell harness serves the test pages, Playwright opens
// one page per window the shell has built, and the tests drive the window model and the scripted
// host through the test controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startForeignSite } from './browser_support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const harnessPath = process.env.OVRIM_SHELL_HARNESS;

let temp;
let harness;
let session;
let context;
const pages = new Map();
let evilServer;
let evilOrigin;

const shellBase = () => `http://127.0.0.1:${session.port}`;

async function control(method, path, body) {
  const response = await fetch(`${shellBase()}${path}`, {
    method,
    headers: { 'X-Ovrim-Test-Secret': session.secret, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${method} ${path}: ${text}`);
  return JSON.parse(text);
}

async function waitFor(predicate, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Opens a page for every window the shell lists that has none yet, as the webviews would.
async function materialise() {
  for (const w of await control('GET', '/__test/windows')) {
    if (pages.has(w.label)) continue;
    const page = await context.newPage();
    const response = await page.goto(w.url);
    assert.equal(response.status(), 200);
    pages.set(w.label, page);
    await streamOpen(page, w.label);
  }
}

// A page opens its event stream on its own time after loading: emit until one arrives.
async function streamOpen(page, label) {
  await waitFor(async () => {
    await control('POST', '/__test/emit', { event: 'ping', payload: { open: label } });
    return page.evaluate((l) => window.__events.some((e) => e.payload.open === l), label);
  }, `the event stream of ${label}`);
}

function startHarness() {
  return new Promise((resolve, reject) => {
    const child = spawn(
      harnessPath,
      ['--runtime-dir', join(temp, 'run'), '--pages', join(here, 'pages'), '--frame', 'gutter', '--test-controls'],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    let out = '';
    const timer = setTimeout(() => reject(new Error('harness did not start')), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.on('exit', (code) => reject(new Error(`harness ended with ${code}`)));
  });
}

before(async () => {
  assert.ok(harnessPath, 'OVRIM_SHELL_HARNESS names the harness program');
  temp = mkdtempSync(join(tmpdir(), 'ovrim-browser-'));
  harness = await startHarness();
  session = JSON.parse(readFileSync(join(temp, 'run', 'session.json'), 'utf8'));
  // A fresh profile folder of this run (Playwright passes it as --user-data-dir).
  context = await launchBrowser(join(temp, 'profile'));
  await materialise();
  // A page of another site, for the cross-origin cases.
  ({ server: evilServer, origin: evilOrigin } = await startForeignSite());
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (evilServer) evilServer.close();
  if (harness && harness.exitCode === null) {
    const ended = new Promise((r) => harness.once('exit', r));
    harness.kill('SIGTERM');
    await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
    if (harness.exitCode === null) harness.kill('SIGKILL');
  }
  if (temp) rmSync(temp, { recursive: true, force: true });
});

const callCount = async () => (await control('GET', '/__test/host/calls')).length;

test('the bridge and the frame kind exist before the page module runs; the token leaves the URL', async () => {
  for (const [label, page] of pages) {
    const seen = await page.evaluate(() => window.__atModuleStart);
    assert.deepEqual(
      { ...seen, url: undefined },
      { frame: 'gutter', bridge: 'object', label, inHost: true, url: undefined },
    );
    assert.equal(seen.url, `${shellBase()}/index.html`);
    assert.equal(page.url(), `${shellBase()}/index.html`);
    assert.equal(await page.textContent('#app'), label);
  }
});

test('a page of its own window invokes a command and the handler sees the derived caller', async () => {
  const before = await callCount();
  for (const [label, page] of pages) {
    const value = await page.evaluate(() => window.__OVRIM_SHELL__.invoke('echo', { label: 'main', n: 2 }));
    assert.deepEqual(value, { label, url: `${shellBase()}/index.html`, args: { label: 'main', n: 2 } });
  }
  const calls = await control('GET', '/__test/host/calls');
  assert.equal(calls.length, before + pages.size);
  assert.deepEqual(calls.slice(-pages.size).map((c) => c.label).sort(), [...pages.keys()].sort());
  // An error of the handler rejects the promise with its code.
  const error = await pages.get('main').evaluate(() => window.__OVRIM_SHELL__.invoke('nothing').then(() => 'resolved', (e) => e));
  assert.equal(error, 'not_found');
});

test('no token, another origin or a wrong Host gets forbidden and reaches no handler', async () => {
  const before = await callCount();
  const main = pages.get('main');
  const noToken = await main.evaluate(async () => {
    const r = await fetch('/__shell/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"cmd":"echo","args":{}}' });
    return [r.status, await r.json()];
  });
  assert.deepEqual(noToken, [403, { ok: false, error: 'forbidden' }]);
  const wrongToken = await main.evaluate(async () => {
    const r = await fetch('/__shell/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ovrim-Token': 'f'.repeat(64) }, body: '{"cmd":"echo","args":{}}' });
    return r.status;
  });
  assert.equal(wrongToken, 403);

  // A page of another origin that somehow holds a window's token.
  const token = new URL((await control('GET', '/__test/windows')).find((w) => w.label === 'main').url).hash.match(/shell=([0-9a-f]+)/)[1];
  const evil = await context.newPage();
  await evil.goto(`${evilOrigin}/`);
  const attempts = await evil.evaluate(async ({ base, token }) => {
    const out = {};
    try {
      // Needs a preflight, which the shell never approves.
      await fetch(`${base}/__shell/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ovrim-Token': token }, body: '{"cmd":"echo","args":{}}' });
      out.preflighted = 'answered';
    } catch (e) {
      out.preflighted = 'blocked';
    }
    // A simple request goes out without a preflight; the shell refuses it by its Origin (and the
    // browser then withholds even the opaque answer: the shell's resources are same-origin only).
    try {
      await fetch(`${base}/__shell/invoke`, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"cmd":"echo","args":{}}' });
      out.simple = 'opaque answer';
    } catch (e) {
      out.simple = 'withheld';
    }
    return out;
  }, { base: shellBase(), token });
  assert.deepEqual(attempts, { preflighted: 'blocked', simple: 'withheld' });
  await evil.close();

  // The same shell through another host name (a rebound DNS name looks the same to the browser).
  const rebound = await context.newPage();
  const response = await rebound.goto(`http://localhost:${session.port}/index.html`);
  assert.equal(response.status(), 403);
  await rebound.close();
  assert.equal(await callCount(), before);
});

test('a page the window navigated away to is reported with its own URL', async () => {
  await control('POST', '/__test/window', { op: 'report-url', label: 'settings', url: 'https://elsewhere.example/' });
  const value = await pages.get('settings').evaluate(() => window.__OVRIM_SHELL__.invoke('echo', {}));
  assert.equal(value.url, 'https://elsewhere.example/');
  await control('POST', '/__test/window', { op: 'report-url', label: 'settings', url: `${shellBase()}/index.html` });
});

test('emit reaches every open page in order, and snapshots of the scripted host arrive as vpn-state', async () => {
  const start = new Map();
  for (const [label, page] of pages) start.set(label, await page.evaluate(() => window.__events.length));
  for (let i = 1; i <= 20; i++) await control('POST', '/__test/emit', { event: 'ping', payload: { i } });
  const { revision } = await control('POST', '/__test/host/snapshot', { snapshot: { phase: 'connected', revision: 99 } });
  for (const [label, page] of pages) {
    const events = await waitFor(async () => {
      const all = await page.evaluate(() => window.__events);
      const mine = all.slice(start.get(label));
      return mine.length >= 21 ? mine : null;
    }, `events on ${label}`);
    assert.deepEqual(events.slice(0, 20).map((e) => e.payload.i), Array.from({ length: 20 }, (_, k) => k + 1));
    assert.deepEqual(events[20], { name: 'vpn-state', payload: { phase: 'connected', revision } });
  }
  // The scripted host answers host requests with the last snapshot, or with a queued reply.
  const main = pages.get('main');
  assert.deepEqual(await main.evaluate(() => window.__OVRIM_SHELL__.invoke('host_request', { operation: 'status' })), { phase: 'connected', revision });
  await control('POST', '/__test/host/reply', { command: 'host_request', error: 'busy' });
  assert.equal(await main.evaluate(() => window.__OVRIM_SHELL__.invoke('host_request', {}).catch((e) => e)), 'busy');
});

test('local storage and storage events are shared across windows', async () => {
  await pages.get('main').evaluate(() => localStorage.setItem('settings-tab', 'routing'));
  const seen = await waitFor(() => pages.get('settings').evaluate(() => window.__storage.find((s) => s.key === 'settings-tab')), 'storage event');
  assert.deepEqual(seen, { key: 'settings-tab', value: 'routing' });
  assert.equal(await pages.get('settings').evaluate(() => localStorage.getItem('settings-tab')), 'routing');
});

test('the CSP header blocks inline and injected scripts', async () => {
  const main = pages.get('main');
  assert.equal(await main.evaluate(() => window.__inlineRan), undefined);
  await main.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true;';
    document.head.appendChild(s);
    const img = document.createElement('img');
    img.setAttribute('src', '/missing.png');
    img.setAttribute('onerror', 'window.__injected = true;');
    document.body.appendChild(img);
  });
  await waitFor(() => main.evaluate(() => window.__violations.length >= 1), 'a policy violation');
  assert.equal(await main.evaluate(() => window.__injected), undefined);
  const violations = await main.evaluate(() => window.__violations);
  assert.ok(violations.every((d) => d.startsWith('script-src')), violations.join());
});

test('visibility and focus of the window model are mirrored into the page', async () => {
  const main = pages.get('main');
  const settings = pages.get('settings');
  assert.equal(await settings.evaluate(() => document.visibilityState), 'hidden');
  await control('POST', '/__test/window', { op: 'show', label: 'settings' });
  await control('POST', '/__test/window', { op: 'focus', label: 'settings' });
  await waitFor(() => settings.evaluate(() => document.visibilityState === 'visible' && document.hasFocus()), 'settings shown and focused');
  await control('POST', '/__test/window', { op: 'hide', label: 'main' });
  await waitFor(() => main.evaluate(() => document.hidden && window.__visibility.at(-1) === 'hidden'), 'main hidden');
  await control('POST', '/__test/window', { op: 'show', label: 'main' });
  await waitFor(() => main.evaluate(() => document.visibilityState === 'visible'), 'main shown');
});

test("a destroyed window's token is refused", async () => {
  const before = await callCount();
  const settings = pages.get('settings');
  await control('POST', '/__test/window', { op: 'destroy', label: 'settings' });
  const error = await settings.evaluate(() => window.__OVRIM_SHELL__.invoke('echo', {}).catch((e) => e));
  assert.equal(error, 'forbidden');
  // A reload keeps the dead token (session storage) and stays refused.
  await settings.reload();
  assert.equal(await settings.evaluate(() => window.__OVRIM_SHELL__.invoke('echo', {}).catch((e) => e)), 'forbidden');
  await settings.close();
  pages.delete('settings');
  assert.equal(await callCount(), before);
  // A window built again gets a new token and works.
  await control('POST', '/__test/window', { op: 'create', label: 'settings' });
  await materialise();
  const value = await pages.get('settings').evaluate(() => window.__OVRIM_SHELL__.invoke('echo', {}));
  assert.equal(value.label, 'settings');
});

test('a reloaded page keeps its window: the token survives in session storage and events resume', async () => {
  const main = pages.get('main');
  await main.reload();
  assert.equal(main.url(), `${shellBase()}/index.html`);
  assert.equal((await main.evaluate(() => window.__OVRIM_SHELL__.invoke('echo', {}))).label, 'main');
  await streamOpen(main, 'main');
});
