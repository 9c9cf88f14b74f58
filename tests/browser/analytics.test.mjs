// Page-side product analytics against loopback fakes: the pages are built with the backend's and
// the analytics service's origins pointing at two local servers (and the harness lets the pages
// fetch from them), so no request leaves the machine. Each case runs in a fresh browser context
// with the page's fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser_support.mjs';
import { openSession, waitFor } from './support/session.mjs';
import { sanitizePath } from '../../pages/src/analytics.js';

const here = dirname(fileURLToPath(import.meta.url));
const top = join(here, '..', '..');

let s;
let temp;
let revision = 9000;
const servers = {};
let config = null;
let holdConfig = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback server that records what it gets and answers with CORS for the page's origin.
function startServer(name, handle) {
  const record = { requests: [], origin: '' };
  record.server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      record.requests.push({ method: req.method, url: req.url, body, credentials: req.headers.cookie });
      res.setHeader('Access-Control-Allow-Origin', '*');
      await handle(req, res, body);
    });
  });
  servers[name] = record;
  return new Promise((r) =>
    record.server.listen(0, '127.0.0.1', () => {
      record.origin = `http://127.0.0.1:${record.server.address().port}`;
      r();
    }),
  );
}

const batches = () =>
  servers.service.requests.filter((r) => r.method === 'POST' && r.url === '/batch/').map((r) => JSON.parse(r.body));

async function emit(state) {
  await s.control('POST', '/__test/emit', { event: 'vpn-state', payload: { platform: 'windows', language: 'en', ...state, revision: (revision += 1) } });
}

// A fresh context (the fake clock belongs to it) with the main window's page open and paused.
async function openMain({ init, configured = true } = {}) {
  const profile = mkdtempSync(join(temp, 'profile-'));
  const context = await launchBrowser(profile);
  const page = await context.newPage();
  if (process.env.DEBUG_ANALYTICS) page.on('console', (m) => console.log('console:', m.text()));
  if (init) await page.addInitScript(init);
  await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
  const windows = await s.control('GET', '/__test/windows');
  const configs = servers.backend.requests.length;
  await page.goto(windows.find((w) => w.label === 'main').url);
  // Paused just ahead, so the jump fires none of the page's timers (the configuration's time-out).
  // The clock runs meanwhile: on a busy machine it can pass that point before the pause arrives, and
  // then the pause is asked again from the new time.
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50);
      break;
    } catch (error) {
      if (!String(error).includes('fast-forward to the past')) throw error;
    }
  }
  await waitFor(() => servers.backend.requests.length > configs, 'the configuration request');
  const marker = `m${revision + 1}`;
  await waitFor(async () => {
    await emit({ phase: 'disconnected', username: marker });
    return page.evaluate((m) => document.querySelector('.footer .account')?.textContent === m, marker);
  }, 'the first event');
  // The module keeps its id once an enabled configuration has arrived: from then on captures queue.
  if (configured) {
    await waitFor(() => page.evaluate(() => localStorage.getItem('product-analytics-id') !== null), 'the configuration applied');
  }
  return {
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

before(async () => {
  temp = mkdtempSync(join(tmpdir(), 'ovrim-analytics-'));
  await startServer('backend', async (req, res) => {
    if (req.url !== '/analytics/config') {
      res.writeHead(404).end();
      return;
    }
    if (holdConfig) await holdConfig.promise;
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(config));
  });
  await startServer('service', async (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}'));
  await startServer('foreign', async (req, res) => res.writeHead(200).end('{}'));
  // The pages as the program's build makes them, with the two origins set to the fakes.
  const harness = process.env.OVRIM_SHELL_HARNESS;
  const modules = process.env.OVRIM_PAGES_MODULES || join(dirname(harness), '..', '..', 'pages-npm', 'node_modules');
  execFileSync(process.execPath, [join(top, 'pages', 'tools', 'build.mjs'), join(temp, 'pages'), join(temp, 'table.cpp')], {
    env: {
      ...process.env,
      OVRIM_PAGES_MODULES: modules,
      OVRIM_BACKEND_ORIGIN: servers.backend.origin,
      OVRIM_ANALYTICS_ORIGIN: servers.service.origin,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  s = await openSession({
    pageArgs: ['--pages', join(temp, 'pages', 'site')],
    extraArgs: ['--connect-origin', servers.backend.origin, '--connect-origin', servers.service.origin, '--connect-origin', servers.foreign.origin],
  });
  await s.control('POST', '/__test/host/snapshot', { snapshot: { phase: 'signedOut', language: 'en', platform: 'windows' } });
});

after(async () => {
  if (s) await s.close();
  for (const record of Object.values(servers)) record.server.close();
  if (temp) rmSync(temp, { recursive: true, force: true });
});

test('events reach the service in batches with the key; the location button opens a painted door', async () => {
  config = { enabled: true, token: 'project-key', environment: 'test' };
  servers.service.requests.length = 0;
  const { page, close } = await openMain();
  try {
    await emit({ phase: 'connected', username: 'door' });
    await waitFor(() => page.evaluate(() => document.querySelector('[data-action="open-location"]') !== null), 'the routes card');
    await page.click('[data-action="open-location"]');
    await sleep(300);
    await page.clock.runFor(5000);
    await waitFor(() => batches().length === 1, 'the first batch');
    const [body] = batches();
    assert.equal(body.api_key, 'project-key');
    const names = body.batch.map((e) => e.event);
    assert.ok(names.includes('$pageview') && names.includes('desktop state changed'), names.join());
    const door = body.batch.find((e) => e.event === 'painted door opened');
    assert.deepEqual(
      [door.properties.feature, door.properties.operation, door.properties.surface, door.properties.platform, door.properties.environment],
      ['location', 'popover_location', 'main', 'windows', 'test'],
    );
    const click = body.batch.find((e) => e.event === 'interaction performed');
    assert.deepEqual([click.properties.operation, click.properties.control], ['click', 'button']);
    assert.equal(servers.service.requests.every((r) => r.credentials === undefined), true);
    assert.equal(servers.backend.requests.at(-1).url, '/analytics/config');
  } finally {
    await close();
  }
});

test('the module\'s own listeners: controls, opted-out areas, downloads, support links and path changes', async () => {
  config = { enabled: true, token: 'project-key' };
  const { page, close } = await openMain();
  try {
    await page.clock.runFor(5000);
    await waitFor(() => batches().length > 0, 'the first events');
    await sleep(200);
    servers.service.requests.length = 0;
    const own = sanitizePath(await page.evaluate(() => location.pathname));
    await page.evaluate(() => {
      const start = location.pathname;
      const area = document.createElement('div');
      area.innerHTML =
        '<div data-no-analytics><button id="quiet-a"></button></div><div class="ph-no-capture"><a id="quiet-b" href="/x.exe">x</a></div>' +
        '<a id="installer" href="/get/Setup.EXE?v=2#top">get</a><a id="page-link" href="/page?file=a.exe">page</a>' +
        '<a id="chat" href="https://t.me/ovrimvpn_support_bot?start=1">chat</a><input id="field">';
      document.body.append(area);
      // The links stay on the page.
      area.addEventListener('click', (e) => e.preventDefault());
      for (const id of ['quiet-a', 'quiet-b', 'installer', 'page-link', 'chat']) document.getElementById(id).click();
      document.getElementById('field').dispatchEvent(new Event('change', { bubbles: true }));
      history.pushState(null, '', '/settings/12345');
      history.pushState(null, '', '/settings/12345');
      history.replaceState(null, '', start);
      area.remove();
    });
    await page.clock.runFor(5000);
    await waitFor(() => batches().length === 1, 'the batch');
    const events = batches()[0].batch.map((e) => [e.event, e.properties.operation ?? null, e.properties.control ?? null, e.properties.$pathname]);
    assert.deepEqual(events, [
      ['interaction performed', 'click', 'a', own],
      ['download clicked', null, null, own],
      ['interaction performed', 'click', 'a', own],
      ['interaction performed', 'click', 'a', own],
      ['support opened', null, null, own],
      ['interaction performed', 'change', 'input', own],
      ['$pageview', null, null, '/settings/:id'],
      ['$pageview', null, null, own],
    ]);
    // Leaving the page sends what is queued at once, its leave event included.
    await page.evaluate(() => document.body.append(Object.assign(document.createElement('button'), { id: 'last' })));
    await page.click('#last');
    await page.goto('about:blank');
    await waitFor(() => batches().length === 2, 'the batch on leaving');
    assert.deepEqual(batches()[1].batch.map((e) => e.event), ['interaction performed', '$pageleave']);
  } finally {
    await close();
  }
});

test('nothing is queued or sent with Do-Not-Track or Global Privacy Control', async () => {
  config = { enabled: true, token: 'project-key' };
  const signals = [
    "Object.defineProperty(Navigator.prototype, 'doNotTrack', { get: () => '1' });",
    "Object.defineProperty(Navigator.prototype, 'globalPrivacyControl', { get: () => true });",
  ];
  for (const init of signals) {
    servers.service.requests.length = 0;
    const { page, close } = await openMain({ init, configured: false });
    try {
      await emit({ phase: 'connected', username: 'private' });
      await page.evaluate(() => {
        const b = document.createElement('button');
        document.body.append(b);
        for (let i = 0; i < 25; i += 1) b.click();
        b.remove();
      });
      await page.clock.runFor(60000);
      await sleep(300);
      assert.deepEqual(servers.service.requests, [], init);
    } finally {
      await close();
    }
  }
});

test('40 captures before the configuration: the first 30 are sent, 20 at once, then 10 with the page view', async () => {
  config = { enabled: true, token: 'project-key' };
  servers.service.requests.length = 0;
  let release;
  holdConfig = { promise: new Promise((r) => (release = r)) };
  const { page, close } = await openMain({ configured: false });
  try {
    // Phase changes before the configuration arrives; the first events already counted some.
    for (let i = 0; i < 40; i += 1) await emit({ phase: i % 2 === 0 ? 'connected' : 'disconnected', username: `p${i}` });
    await waitFor(() => page.evaluate(() => document.querySelector('.footer .account')?.textContent === 'p39'), 'the last state');
    release();
    holdConfig = null;
    await waitFor(() => batches().length === 1, 'the full batch at once');
    await sleep(200);
    assert.equal(batches().length, 1);
    assert.equal(batches()[0].batch.length, 20);
    await page.clock.runFor(5000);
    await waitFor(() => batches().length === 2, 'the rest five seconds later');
    const sent = batches().flatMap((b) => b.batch);
    const changes = sent.filter((e) => e.event === 'desktop state changed');
    assert.equal(changes.length, 30);
    assert.deepEqual(sent.slice(30).map((e) => e.event), ['$pageview']);
    // Replayed in capture order: the phases alternate as they were emitted.
    const order = changes.map((e) => e.properties.phase);
    for (let i = 1; i < order.length; i += 1) assert.notEqual(order[i], order[i - 1], order.join());
    assert.ok(order.slice(-28).every((p, i) => p === order.at(-28 + (i % 2))), order.join());
  } finally {
    await close();
  }
});

test('25 quick captures: a batch of 20 at once and the other 5 five seconds later', async () => {
  config = { enabled: true, token: 'project-key' };
  const { page, close } = await openMain();
  try {
    await page.clock.runFor(5000);
    await waitFor(() => batches().length > 0, 'the first events');
    await sleep(200);
    servers.service.requests.length = 0;
    await page.evaluate(() => {
      const b = document.createElement('button');
      document.body.append(b);
      for (let i = 0; i < 25; i += 1) b.click();
      b.remove();
    });
    await waitFor(() => batches().length === 1, 'the batch of 20');
    assert.equal(batches()[0].batch.length, 20);
    await page.clock.runFor(4999);
    await sleep(300);
    assert.equal(batches().length, 1, 'not before 5 s');
    await page.clock.runFor(1);
    await waitFor(() => batches().length === 2, 'the other 5');
    assert.deepEqual(batches()[1].batch.map((e) => e.event), Array(5).fill('interaction performed'));
  } finally {
    await close();
  }
});

test('a configuration naming a foreign host keeps the module off', async () => {
  config = { enabled: true, token: 'project-key', host: '' };
  config.host = servers.foreign.origin;
  servers.service.requests.length = 0;
  servers.foreign.requests.length = 0;
  const { page, close } = await openMain({ configured: false });
  try {
    await emit({ phase: 'connected', username: 'foreign' });
    await page.evaluate(() => {
      const b = document.createElement('button');
      document.body.append(b);
      for (let i = 0; i < 25; i += 1) b.click();
      b.remove();
    });
    await page.clock.runFor(60000);
    await sleep(300);
    assert.deepEqual(servers.service.requests, []);
    assert.deepEqual(servers.foreign.requests, []);
  } finally {
    await close();
  }
});
