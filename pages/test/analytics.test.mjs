import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ProductAnalytics, filterProperties, sanitizePath, captureAllowed, isDownloadLink, PRE_CONFIG_LIMIT, QUEUE_LIMIT,
} from '../src/analytics.js';

const SERVICE = 'https://insights.example.test';
const BACKEND = 'https://api.example.test';

// A window with fake timers that run only when the test advances the clock.
function fakeWindow({ dnt, gpc, stored } = {}) {
  const timers = new Map();
  let seq = 0;
  const storage = new Map(stored ? [['product-analytics-id', stored]] : []);
  let ids = 0;
  const win = {
    now: 0,
    navigator: { doNotTrack: dnt, globalPrivacyControl: gpc },
    crypto: { randomUUID: () => `uuid-${(ids += 1)}` },
    localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
    storage,
    location: { pathname: '/' },
    history: { pushState() {}, replaceState() {} },
    listeners: {},
    addEventListener(type, fn) {
      (this.listeners[type] ||= []).push(fn);
    },
    document: { addEventListener() {} },
    setTimeout: (fn, ms) => {
      seq += 1;
      timers.set(seq, { fn, at: win.now + ms });
      return seq;
    },
    clearTimeout: (id) => timers.delete(id),
    // Runs due timers in time order, letting promises settle in between.
    async advance(ms) {
      const end = win.now + ms;
      for (;;) {
        await settle();
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        win.now = due[1].at;
        due[1].fn();
      }
      win.now = end;
      await settle();
    },
  };
  return win;
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

// A fetch that answers the configuration and records batches; `hold` keeps batch requests open.
function fakeFetch(config, { status = 200, body } = {}) {
  const f = async (url, init) => {
    if (url === `${BACKEND}/analytics/config`) {
      f.configRequests.push(init);
      if (config === 'hang') return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
      return { ok: status >= 200 && status < 300, json: async () => (body !== undefined ? JSON.parse(body) : config) };
    }
    f.batches.push({ url, init, at: f.win.now, batch: JSON.parse(init.body).batch });
    if (f.hold) return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
    return { ok: true };
  };
  f.batches = [];
  f.configRequests = [];
  return f;
}

function setup(config, opts = {}) {
  const win = fakeWindow(opts);
  const fetch = fakeFetch(config, opts.response);
  fetch.win = win;
  const a = new ProductAnalytics({ window: win, fetch, now: () => win.now, backendOrigin: BACKEND, serviceOrigin: SERVICE, website: 'https://site.example.test/' });
  return { win, fetch, a };
}

const ON = { enabled: true, token: 'key-1', environment: 'staging' };

test('an event carries the allowed properties, then the fixed ones in order', async () => {
  const { win, fetch, a } = setup({ enabled: true, token: 'key-1' }, { stored: 'kept-id' });
  await a.start();
  a.capture('desktop action completed', { operation: 'connect', outcome: 'success', platform: 'windows', extra: 'x' });
  await win.advance(5000);
  assert.equal(fetch.batches.length, 1);
  const { url, init, batch } = fetch.batches[0];
  assert.equal(url, `${SERVICE}/batch/`);
  assert.equal(init.method, 'POST');
  assert.equal(init.credentials, 'omit');
  assert.equal(init.keepalive, true);
  assert.equal(JSON.parse(init.body).api_key, 'key-1');
  assert.deepEqual(batch.map((e) => e.event), ['$pageview', 'desktop action completed']);
  const event = batch[1];
  assert.equal(event.timestamp, '1970-01-01T00:00:00.000Z');
  assert.deepEqual(Object.entries(event.properties), [
    ['operation', 'connect'], ['outcome', 'success'], ['platform', 'windows'],
    ['service', 'vpn'], ['service_kind', 'product'], ['component', 'desktop'], ['environment', 'production'],
    ['analytics_schema_version', 1], ['$geoip_disable', true], ['$process_person_profile', false],
    ['distinct_id', 'kept-id'], ['$session_id', 'uuid-1'], ['$insert_id', 'uuid-3'], ['$lib', 'brenlow-capture'],
    ['$lib_version', '1'], ['$current_url', 'https://site.example.test/desktop'], ['$pathname', '/'], ['route_key', '/'],
  ]);
  assert.deepEqual(fetch.configRequests.map((r) => r.credentials), ['omit']);
});

test('nothing is queued or sent with Do-Not-Track or Global Privacy Control', async () => {
  for (const opts of [{ dnt: '1' }, { gpc: true }]) {
    const { win, fetch, a } = setup(ON, opts);
    await a.start();
    for (let i = 0; i < 25; i += 1) a.capture('desktop state changed', { phase: 'connected' });
    await win.advance(60000);
    assert.deepEqual(fetch.batches, [], JSON.stringify(opts));
    assert.equal(a.queue.length, 0);
    assert.equal(win.storage.has('product-analytics-id'), false, 'the id is not kept');
  }
  assert.equal(captureAllowed({ doNotTrack: '0' }), true);
  assert.equal(captureAllowed(undefined), false);
});

test('30 captures before the configuration are replayed in order; the rest are lost', async () => {
  const { win, fetch, a } = setup(ON);
  for (let i = 0; i < 40; i += 1) a.capture('desktop action completed', { count: i });
  assert.equal(a.buffer.length, PRE_CONFIG_LIMIT);
  await a.start();
  await win.advance(0);
  assert.equal(fetch.batches.length, 1, 'a full batch goes at once');
  assert.deepEqual(fetch.batches[0].batch.map((e) => e.properties.count), [...Array(20).keys()]);
  await win.advance(5000);
  assert.equal(fetch.batches.length, 2);
  const second = fetch.batches[1].batch;
  assert.deepEqual(second.slice(0, 10).map((e) => e.properties.count), [20, 21, 22, 23, 24, 25, 26, 27, 28, 29]);
  assert.deepEqual(second.slice(10).map((e) => e.event), ['$pageview']);
  assert.equal(second[0].properties.environment, 'staging');
});

test('25 quick captures: 20 at once, the other 5 five seconds after that batch ends', async () => {
  const { win, fetch, a } = setup(ON);
  await a.start();
  await win.advance(5000);
  fetch.batches.length = 0;
  for (let i = 0; i < 25; i += 1) a.capture('interaction performed', { operation: 'click', control: 'button' });
  await settle();
  assert.deepEqual(fetch.batches.map((b) => [b.at, b.batch.length]), [[5000, 20]]);
  await win.advance(4999);
  assert.equal(fetch.batches.length, 1);
  await win.advance(1);
  assert.deepEqual(fetch.batches.map((b) => [b.at, b.batch.length]), [[5000, 20], [10000, 5]]);
});

test('one send at a time; a send that times out loses its batch and the rest follow later', async () => {
  const { win, fetch, a } = setup(ON);
  await a.start();
  await win.advance(5000);
  fetch.batches.length = 0;
  fetch.hold = true;
  for (let i = 0; i < 45; i += 1) a.capture('interaction performed', {});
  await settle();
  assert.equal(fetch.batches.length, 1, 'the second full batch waits for the first');
  await win.advance(3000);
  assert.equal(fetch.batches.length, 1, 'timed out at 3 s, the next flush is 5 s later');
  await win.advance(5000);
  assert.equal(fetch.batches.length, 2);
  assert.equal(a.queue.length, 5);
});

test('the send queue holds at most 200 events', async () => {
  const { win, fetch, a } = setup(ON);
  await a.start();
  await win.advance(5000);
  fetch.hold = true;
  for (let i = 0; i < QUEUE_LIMIT + 50; i += 1) a.capture('interaction performed', {});
  // One batch of 20 left the queue for the held request; the queue then filled up to its bound.
  assert.equal(a.queue.length, QUEUE_LIMIT);
});

test('configuration failures keep the module off for the page: foreign host, status, body, time-out', async () => {
  const cases = [
    ['foreign host', { ...ON, host: 'https://elsewhere.example.test' }, {}],
    ['status', ON, { response: { status: 500 } }],
    ['body', ON, { response: { body: 'not json' } }],
    ['time-out', 'hang', {}],
  ];
  for (const [what, config, opts] of cases) {
    const { win, fetch, a } = setup(config, opts);
    for (let i = 0; i < 3; i += 1) a.capture('desktop state changed', {});
    const started = a.start();
    await win.advance(5000);
    await started;
    a.capture('desktop state changed', {});
    await win.advance(60000);
    assert.deepEqual(fetch.batches, [], what);
    assert.deepEqual(a.config, { enabled: false }, what);
    assert.equal(a.buffer.length, 0, what);
  }
});

test('the built-in host (with or without a trailing slash) is accepted; a disabled config stores no id', async () => {
  const pinned = setup({ ...ON, host: `${SERVICE}/` });
  await pinned.a.start();
  await pinned.win.advance(5000);
  assert.equal(pinned.fetch.batches.length, 1);
  assert.equal(pinned.win.storage.get('product-analytics-id'), 'uuid-1');
  const off = setup({ enabled: false, token: 'key-1' });
  await off.a.start();
  off.a.capture('desktop state changed', {});
  await off.win.advance(60000);
  assert.deepEqual(off.fetch.batches, []);
  assert.equal(off.win.storage.has('product-analytics-id'), false);
  const tokenless = setup({ enabled: true });
  await tokenless.a.start();
  await tokenless.win.advance(60000);
  assert.deepEqual(tokenless.fetch.batches, []);
});

test('unknown event names are dropped', async () => {
  const { win, fetch, a } = setup(ON);
  await a.start();
  a.capture('something else', {});
  await win.advance(5000);
  assert.deepEqual(fetch.batches[0].batch.map((e) => e.event), ['$pageview']);
});

test('property filter: allowed keys, allowed words, clamped numbers, booleans', () => {
  assert.deepEqual(filterProperties({ operation: 'siteAdd', outcome: 'success', platform: 'windows' }), { outcome: 'success', platform: 'windows' });
  assert.deepEqual(filterProperties({ count: -5, duration_ms: 1000001, version: 7.5, guest: false, phase: 'starting' }), {
    count: 0, duration_ms: 1000000, version: 7.5, guest: false,
  });
  assert.deepEqual(filterProperties({ count: Infinity, feature: 'location', surface: '<b>', username: 'ann' }), { feature: 'location' });
  assert.deepEqual(filterProperties({ route_key: '/settings/12345' }), { route_key: '/settings/:id' });
});

test('path sanitising: route words and language codes stay, other segments become :id, 160 characters at most', () => {
  const cases = [
    ['/', '/'],
    ['', '/'],
    ['/settings/account', '/settings/account'],
    ['/ru/billing/abc-123', '/ru/billing/:id'],
    ['/user@example.com/support/', '/:id/support/'],
    ['/EN/x', '/:id/:id'],
  ];
  for (const [path, expected] of cases) assert.equal(sanitizePath(path), expected, path);
  const long = sanitizePath('/' + 'settings/'.repeat(30));
  assert.equal(long.length, 160);
});

test('download links: a download attribute or an installer path before any query', () => {
  const link = (href, download = false) => ({ getAttribute: () => href, hasAttribute: (n) => n === 'download' && download });
  assert.equal(isDownloadLink(link('https://x.test/get/Setup.EXE?v=1#top')), true);
  assert.equal(isDownloadLink(link('https://x.test/a.zip')), true);
  assert.equal(isDownloadLink(link('https://x.test/a.dmg#x')), true);
  assert.equal(isDownloadLink(link('https://x.test/page?file=a.exe')), false);
  assert.equal(isDownloadLink(link('/page', true)), true);
});
