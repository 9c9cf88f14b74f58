// The product pages as the program serves them: the harness serves the compiled asset table, the
// scripted host plays the desktop host, and Chromium runs the page module. Screenshots of every hero
// variant in both languages go to OVRIM_BROWSER_ARTIFACTS (default build/linux/browser-artifacts).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openSession, waitFor } from './support/session.mjs';
import { mainText, inlineText } from '../../pages/src/texts.js';
import { errorText } from '../../pages/src/errors.js';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.OVRIM_BROWSER_ARTIFACTS || join(here, '..', '..', 'build', 'linux', 'browser-artifacts', 'pages');
const HOSTILE = `<img src=x onerror="window.__pwned=1">'&"`;

let s;
let main;
let revision = 1000;
const analytics = [];

const t = (lang, key, values) => mainText(lang, 'windows', key, values);

// Emits a snapshot as the host's state loop would, with the next revision unless one is given.
async function emit(state, rev) {
  const snapshot = { platform: 'windows', language: 'en', ...state, revision: rev ?? (revision += 1) };
  await s.control('POST', '/__test/emit', { event: 'vpn-state', payload: snapshot });
  return snapshot.revision;
}

const heroRule = () => main.evaluate(() => document.querySelector('.hero')?.getAttribute('data-rule'));
const text = (selector) => main.evaluate((q) => document.querySelector(q)?.textContent ?? null, selector);

// Emits a signed-in state and waits until the page shows it: the account button carries a marker.
async function show(state) {
  const marker = `u${revision + 1}`;
  await emit({ ...state, username: marker });
  await waitFor(async () => (await text('.footer .account')) === marker, `state ${marker}`);
}

const calls = async (command) => (await s.control('GET', '/__test/host/calls')).filter((c) => c.command === command);
// Host operations other than the analytics messages (sent as host_request when track_analytics fails).
const operations = async () =>
  (await calls('host_request')).map((c) => c.args.action.operation).filter((op) => !op.startsWith('analytics'));

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  s = await openSession({ pageArgs: ['--compiled-pages'] });
  await s.control('POST', '/__test/host/snapshot', { snapshot: { phase: 'signedOut', language: 'en', platform: 'windows' } });
  const windows = await s.control('GET', '/__test/windows');
  main = await s.context.newPage();
  await main.setViewportSize({ width: 360, height: 620 });
  // UI analytics are answered here, so their host_request fallback never takes a reply a test queued.
  await main.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'track_analytics') return route.fallback();
    analytics.push(body.args.action);
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"value":null}' });
  });
  const response = await main.goto(windows.find((w) => w.label === 'main').url);
  assert.equal(response.status(), 200);
  // The page's event stream opens on its own time: emit until one snapshot arrives.
  await waitFor(async () => {
    await emit({ phase: 'disconnected', username: 'first' });
    return (await heroRule()) === 'disconnected';
  }, 'the first event');
});

after(async () => {
  if (s) await s.close();
});

test('the compiled document loads as the main surface with its frame, fonts and fitting', async () => {
  const root = await main.evaluate(() => ({
    surface: document.documentElement.getAttribute('data-surface'),
    frame: document.documentElement.getAttribute('data-frame'),
    native: document.documentElement.hasAttribute('data-native'),
    lang: document.documentElement.lang,
    fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
    scripts: document.scripts.length,
  }));
  assert.deepEqual({ ...root, fonts: undefined }, { surface: 'main', frame: 'gutter', native: true, lang: 'en', fonts: undefined, scripts: 2 });
  assert.ok(root.fonts.includes('Golos Text'), JSON.stringify(root.fonts));
  const fits = await waitFor(async () => (await calls('fit_window')).filter((c) => c.label === 'main'), 'a fit request');
  for (const fit of fits) assert.ok(Number.isInteger(fit.args.height) && fit.args.height > 100, JSON.stringify(fit.args));
  const statusCalls = (await calls('host_request')).filter((c) => c.args.action.operation === 'status');
  assert.equal(statusCalls[0].label, 'main');
  // The settings window loads the same document and picks its view by label.
  const settings = await s.context.newPage();
  const windows = await s.control('GET', '/__test/windows');
  await settings.goto(windows.find((w) => w.label === 'settings').url);
  await waitFor(() => settings.evaluate(() => document.documentElement.getAttribute('data-surface') === 'settings'), 'settings surface');
  assert.equal(await settings.evaluate(() => document.querySelector('script[type=module]').src), await main.evaluate(() => document.querySelector('script[type=module]').src));
  await settings.close();
});

test('the content security policy stops injected scripts and inline handlers', async () => {
  await main.evaluate(() => {
    const tag = document.createElement('script');
    tag.textContent = 'window.__injected = 1';
    document.body.append(tag);
    const img = document.createElement('img');
    img.setAttribute('onerror', 'window.__injected = 2');
    img.src = 'data:,broken';
    document.body.append(img);
  });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await main.evaluate(() => window.__injected), undefined);
  await main.evaluate(() => document.querySelectorAll('body > script:not([src]), body > img').forEach((n) => n.remove()));
});

test('revision ordering: older and unknown-phase snapshots are dropped whole', async () => {
  const newer = await emit({ phase: 'connected', username: 'order' });
  await waitFor(async () => (await heroRule()) === 'connected', 'connected');
  await emit({ phase: 'disconnected', username: 'older' }, newer - 1);
  await emit({ phase: 'starting', username: 'unknown' });
  await emit({ phase: 'disconnected', username: 'equal' }, revision);
  await emit({ phase: 'connecting', username: 'marker' });
  await waitFor(async () => (await heroRule()) === 'connecting', 'the marker');
  // The marker came after the dropped ones over the same ordered stream.
  assert.equal(await text('.footer .account'), 'marker');
});

test('byte counters change in place; a real change morphs without replacing kept nodes', async () => {
  const base = { phase: 'connected', username: 'counters', statisticsAvailable: true, connectedSince: Math.floor(Date.now() / 1000) - 65 };
  await show({ ...base, receivedBytes: 1024, sentBytes: 0 });
  await main.evaluate(() => {
    window.__download = document.querySelector('[data-counter="download"]');
    window.__title = document.querySelector('.hero-title');
  });
  assert.equal(await text('[data-counter="download"]'), '1.0 KB');
  await emit({ ...base, receivedBytes: 3 * 1024 * 1024, sentBytes: 512 });
  await waitFor(async () => (await text('[data-counter="download"]')) === '3.0 MB', 'the new counter');
  assert.equal(await text('[data-counter="upload"]'), '0.5 KB');
  assert.ok(await main.evaluate(() => window.__download === document.querySelector('[data-counter="download"]')));
  await emit({ ...base, activeTransport: 'vless' });
  await waitFor(async () => (await text('.hero-subtitle')) === t('en', 'backupChannel'), 'subtitle');
  assert.ok(await main.evaluate(() => window.__title === document.querySelector('.hero-title')));
});

test('a render keeps the focused promo field, its typed value and selection', async () => {
  await show({ phase: 'access', access: 'expired', grantExpiresAt: 1700000000, username: 'promo' });
  await main.click('#promo');
  await main.keyboard.type('SPRING-2026');
  await main.evaluate(() => document.getElementById('promo').setSelectionRange(2, 5));
  await emit({ phase: 'access', access: 'expired', username: 'promo-2' });
  await waitFor(async () => (await text('.footer .account')) === 'promo-2', 'the render');
  const field = await main.evaluate(() => ({
    value: document.getElementById('promo').value,
    focused: document.activeElement?.id,
    selection: [document.activeElement?.selectionStart, document.activeElement?.selectionEnd],
  }));
  assert.deepEqual(field, { value: 'SPRING-2026', focused: 'promo', selection: [2, 5] });
  await main.keyboard.press('Escape');
  assert.equal(await main.evaluate(() => document.getElementById('promo').value), '');
});

// Holds every host_request of the given operation until released.
async function holdOperation(operation) {
  const held = [];
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'host_request' && body.args?.action?.operation === operation) held.push(route);
    else await route.fallback();
  };
  await main.route('**/__shell/invoke', handler);
  return {
    held,
    release: async () => {
      for (const route of held) await route.continue();
      await main.unroute('**/__shell/invoke', handler);
    },
  };
}

test('the action runner: one pending action at a time, disconnect always goes', async () => {
  await show({ phase: 'disconnected', username: 'runner' });
  const before = (await operations()).length;
  const hold = await holdOperation('connect');
  await main.click('[data-action="connect"]');
  await waitFor(() => hold.held.length === 1, 'the held connect');
  // Busy look: the connect button is disabled, the protection-free cancel is offered by the busy hero.
  assert.equal(await heroRule(), 'busy');
  await main.evaluate(() => document.querySelector('[data-action="disconnect"]').click());
  await waitFor(async () => (await operations()).slice(before).includes('disconnect'), 'the disconnect');
  // A second connect while one is pending is not sent (the busy hero offers none: a control is made).
  await main.evaluate(() => {
    const b = document.createElement('button');
    b.setAttribute('data-action', 'connect');
    document.querySelector('.footer').append(b);
    b.click();
  });
  await s.control('POST', '/__test/host/reply', { command: 'host_request', value: { phase: 'connecting', revision: (revision += 1) } });
  await hold.release();
  await waitFor(async () => (await heroRule()) === 'connecting', 'the reply');
  assert.deepEqual((await operations()).slice(before), ['disconnect', 'connect']);
  assert.deepEqual(
    analytics.filter((a) => a.operation === 'analyticsInteraction').slice(-3).map((a) => [a.analyticsAction, a.analyticsPlacement]),
    [['vpn.connection.connect', 'connection'], ['vpn.connection.disconnect', 'connection'], ['vpn.connection.connect', 'connection']],
  );
});

test('replies without a phase and failures after a newer event', async () => {
  await show({ phase: 'disconnected', username: 'replies' });
  await s.control('POST', '/__test/host/reply', { command: 'host_request', value: { error: 'busy' } });
  await main.click('[data-action="connect"]');
  await waitFor(async () => (await heroRule()) === 'busy', 'busy from a reply without a phase');
  await emit({ phase: 'signedOut', username: 'replies-2' });
  await waitFor(async () => (await heroRule()) === 'signedOut', 'signed out');
  await s.control('POST', '/__test/host/reply', { command: 'host_request', value: {} });
  await main.click('[data-action="signIn"]');
  await waitFor(async () => (await text('.alert-text')) === errorText('invalid_response', 'en', 'windows'), 'invalid_response');
  // A failure that arrives after a newer event leaves the error alone.
  await emit({ phase: 'signedOut', username: 'replies-3' });
  await waitFor(async () => (await text('.alert-text')) === null, 'the alert cleared by the new state');
  const hold = await holdOperation('signIn');
  await main.click('[data-action="signIn"]');
  await waitFor(() => hold.held.length === 1, 'the held sign-in');
  await emit({ phase: 'signingIn', username: 'replies-4', availableUpdate: { version: '9.9.9' } });
  await waitFor(async () => (await heroRule()) === 'signingIn', 'signing in');
  const updateDisabled = () => main.evaluate(() => document.querySelector('[data-action="update"]')?.disabled);
  assert.equal(await updateDisabled(), true);
  await s.control('POST', '/__test/host/reply', { command: 'host_request', error: 'authenticationTimedOut' });
  await hold.release();
  await waitFor(async () => (await updateDisabled()) === false, 'the failed action finished');
  assert.equal(await text('.alert-text'), null);
});

test('error display: catalogue, alias, unknown code, dismissed-error memo', async () => {
  const cases = [
    ['promo_invalid', 'en'],
    ['sessionExpired', 'ru'],
    ['somethingNew', 'en'],
  ];
  for (const [code, language] of cases) {
    await show({ phase: 'disconnected', error: code, language });
    assert.equal(await text('.alert-text'), errorText(code, language, 'windows'), code);
    assert.equal(await heroRule(), 'disconnected');
  }
  await main.click('[data-action="dismiss-error"]');
  assert.equal(await text('.alert-text'), null);
  await show({ phase: 'disconnected', error: 'somethingNew', username: 'memo' });
  assert.equal(await text('.alert-text'), null);
  await show({ phase: 'connected', error: 'somethingNew', username: 'memo-2' });
  assert.equal(await text('.alert-text'), errorText('somethingNew', 'en', 'windows'));
});

const HERO_CASES = [
  ['repair', { phase: 'disconnected', updateProgress: { error: 'updateRepairRequired' } }, (l) => [inlineText(l, 'repairTitle'), errorText('updateRepairRequired', l, 'windows')]],
  ['updating', { phase: 'updating', updateProgress: { phase: 'downloading', percent: 40 } }, (l) => [t(l, 'updating'), t(l, 'updateDownloading')]],
  ['remoteUpdate', { phase: 'disconnected', remoteUpdateRequired: true }, (l) => [t(l, 'updateRequired'), t(l, 'updateRequiredHint')]],
  ['busy', { phase: 'disconnected', error: 'busy' }, (l) => [inlineText(l, 'busyTitle'), errorText('busy', l, 'windows')]],
  ['loading', { phase: 'loading' }, (l) => [t(l, 'appName'), t(l, 'loading')]],
  ['signedOut', { phase: 'signedOut' }, (l) => [t(l, 'signedOut'), t(l, 'signedOutHint')]],
  ['signingIn', { phase: 'signingIn' }, (l) => [t(l, 'signingIn'), t(l, 'signingInHint')]],
  ['accessSuspended', { phase: 'access', access: 'suspended' }, (l) => [t(l, 'accessPaused'), t(l, 'suspendedHint')]],
  ['accessPaused', { phase: 'access', access: 'paused' }, (l) => [t(l, 'registrationsPaused'), t(l, 'registrationsPausedHint')]],
  ['access', { phase: 'access', access: 'expired' }, (l) => [t(l, 'accessEnded'), t(l, 'stepAccessHint')]],
  ['unreachable', { phase: 'setup', setupState: 'unreachable' }, (l) => [t(l, 'serviceUnreachable'), t(l, 'serviceUnreachableHint')]],
  ['setup', { phase: 'setup', setupState: 'approvalRequired' }, (l) => [t(l, 'setupNeeded'), t(l, 'setupNeededHint')]],
  ['update', { phase: 'update' }, (l) => [t(l, 'serviceUpdate'), t(l, 'serviceUpdateHint')]],
  ['connected', { phase: 'connected', activeTransport: 'vless', statisticsAvailable: true, receivedBytes: 5e6, sentBytes: 4e5, access: 'active', grantExpiresAt: Math.floor(Date.now() / 1000) + 40 * 86400, availableUpdate: { version: '2.1.0' } }, (l) => [t(l, 'connected'), t(l, 'backupChannel')]],
  ['connecting', { phase: 'connecting', connectingStage: 'fallback' }, (l) => [t(l, 'connecting'), t(l, 'connectingFallback')]],
  ['disconnecting', { phase: 'disconnecting' }, (l) => [t(l, 'disconnecting'), t(l, 'normalNetwork')]],
  ['failure', { phase: 'disconnected', error: 'routingFailed', networkConflicts: [{ name: 'Other VPN', process: 'othervpn.exe', pid: 4242, evidence: 'dnsListener' }] }, (l) => [inlineText(l, 'failureTitle'), errorText('routingFailed', l, 'windows')]],
  ['disconnected', { phase: 'disconnected', protectionActive: true }, (l) => [t(l, 'disconnected'), t(l, 'killSwitchBlocking')]],
];

test('every hero variant in both languages, with a screenshot each', async () => {
  for (const language of ['en', 'ru']) {
    for (const [rule, state, expected] of HERO_CASES) {
      await emit({ ...state, language, username: `${rule}-${language}` });
      await waitFor(async () => (await heroRule()) === rule && (await main.evaluate(() => document.documentElement.lang)) === language, `${rule} ${language}`);
      const [title, subtitle] = expected(language);
      assert.equal(await text('.hero-title'), title, `${rule} ${language}`);
      assert.equal(await text('.hero-subtitle'), subtitle, `${rule} ${language}`);
      await main.screenshot({ path: join(artifacts, `hero-${rule}-${language}.png`), fullPage: true });
    }
  }
  // The failure hero lists the conflict and shows no alert below it.
  await emit({ ...HERO_CASES.find(([r]) => r === 'failure')[1], language: 'en' });
  await waitFor(async () => (await heroRule()) === 'failure', 'failure');
  assert.match(await text('.conflicts li'), /othervpn\.exe · PID 4242/);
  assert.equal(await text('.alert-text'), null);
});

test('hostile host values render as text', async () => {
  await emit({
    phase: 'disconnected', error: 'conflictingNetwork', username: HOSTILE,
    networkConflicts: [{ name: HOSTILE, process: HOSTILE, pid: HOSTILE, evidence: HOSTILE }],
  });
  await waitFor(async () => (await heroRule()) === 'failure', 'failure');
  await new Promise((r) => setTimeout(r, 200));
  const seen = await main.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll('.conflicts img, .footer img').length,
    name: document.querySelector('.conflicts strong').textContent,
    account: document.querySelector('.footer .account').textContent,
  }));
  assert.deepEqual(seen, { pwned: undefined, images: 0, name: HOSTILE, account: HOSTILE });
});

test('the setup review: nothing is sent before Continue, and a changed state drops it', async () => {
  await show({ phase: 'setup', setupState: 'ready' });
  const before = (await operations()).length;
  await main.click('[data-action="setup"]');
  await waitFor(async () => (await text('#review-title')) === 'Allow VPN setup', 'the review');
  assert.equal(await main.evaluate(() => document.activeElement?.id), 'review-title');
  assert.match(await text('.review'), /User Account Control \(UAC\) will ask to allow tormane\.exe\./);
  await main.click('[data-action="cancel-setup"]');
  assert.equal(await main.evaluate(() => document.activeElement?.getAttribute('data-action')), 'setup');
  // A state change while the review is open (another user signed in) closes it unsent.
  await main.click('[data-action="setup"]');
  await show({ phase: 'setup', setupState: 'ready' });
  assert.equal(await text('#review-title'), null);
  assert.deepEqual((await operations()).slice(before), []);
  await main.click('[data-action="setup"]');
  await main.keyboard.press('Escape');
  assert.equal(await text('#review-title'), null);
  await main.click('[data-action="setup"]');
  await s.control('POST', '/__test/host/reply', { command: 'host_request', value: { phase: 'connecting', revision: (revision += 1) } });
  await main.click('[data-action="confirm-setup"]');
  await waitFor(async () => (await heroRule()) === 'connecting', 'the setup reply');
  assert.deepEqual((await operations()).slice(before), ['setup']);
});

test('cards: access period, update offer, routing lanes and notice; settings and dismissal commands', async () => {
  const now = Math.floor(Date.now() / 1000);
  await show({
    phase: 'connected', access: 'active', grantExpiresAt: now + 40 * 86400 - 60, countryRouting: true, appliedCountryRouting: true,
    apps: [{ path: 'C:\\a.exe', name: 'A' }], availableUpdate: { version: '3.0.0' }, updateProgress: { phase: 'ready', version: '2.9.0' },
    routingNotice: true,
  });
  assert.equal(await text('[data-key="days"]'), '40 days left');
  assert.equal(await main.evaluate(() => document.querySelector('.access .bar span').style.width), '100%');
  assert.equal(await text('.update p'), t('en', 'updateAvailable', { version: '3.0.0' }));
  assert.equal(await text('[data-key="lane-direct"] span'), t('en', 'countrySitesApps'));
  assert.equal(await text('.notice h2'), t('en', 'routingNoticeTitle'));
  await main.click('.notice [data-action="dismissRoutingNotice"][data-focus="notice-later"]');
  await waitFor(async () => (await operations()).includes('dismissRoutingNotice'), 'the notice operation');
  // The page keeps the notice dismissed even while the host still reports it.
  await show({ phase: 'connected', routingNotice: true, appliedCountryRouting: null, countryRouting: true });
  assert.equal(await text('.notice h2'), null);
  assert.equal(await text('[data-key="lane-vpn"] span'), t('en', 'allTraffic'));
  assert.equal(await text('[data-key="applying"]'), t('en', 'routingApplying'));
  const opened = (await calls('open_surface')).length;
  await main.click('[data-action="open-routing"]');
  await waitFor(async () => (await calls('open_surface')).length === opened + 1, 'open_surface');
  assert.deepEqual((await calls('open_surface')).at(-1).args, { label: 'settings' });
  assert.equal(await main.evaluate(() => localStorage.getItem('settings-tab')), 'routing');
  const dismissed = (await calls('dismiss_popover')).length;
  await main.keyboard.press('Escape');
  await waitFor(async () => (await calls('dismiss_popover')).length === dismissed + 1, 'Escape dismisses the popover');
  // With the gutter frame a press outside the card dismisses it too.
  await main.mouse.click(2, 2);
  await waitFor(async () => (await calls('dismiss_popover')).length === dismissed + 2, 'a press outside the card');
});

test('run-journal reports: uiReady once, script errors with their asset, at most 20 per heartbeat', async () => {
  const events = async () => (await calls('diagnostic_ui_event')).filter((c) => c.label === 'main').map((c) => c.args);
  await waitFor(async () => (await events()).some((e) => e.event === 'uiReady'), 'uiReady');
  const before = (await events()).filter((e) => e.event === 'jsError').length;
  await main.evaluate(() => {
    for (let i = 0; i < 30; i += 1) setTimeout(() => { throw new Error(`boom ${i}`); }, 0);
  });
  await new Promise((r) => setTimeout(r, 1500));
  const errors = (await events()).filter((e) => e.event === 'jsError');
  assert.ok(errors.length - before <= 20 && errors.length > before, `${before} then ${errors.length}`);
  for (const e of errors) assert.ok(Number.isInteger(e.line) && Number.isInteger(e.column) && !String(e.asset).includes('/'), JSON.stringify(e));
});

test('fitting: one fit_window in flight, the latest height follows when it returns', async () => {
  await show({ phase: 'disconnected' });
  for (let i = 0; i < 4; i += 1) await s.control('POST', '/__test/host/reply', { command: 'fit_window', value: null });
  const held = [];
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'fit_window') held.push(body.args.height);
    if (body.cmd === 'fit_window' && held.length === 1) {
      held.route = route;
      return;
    }
    await route.fallback();
  };
  await main.route('**/__shell/invoke', handler);
  const before = (await calls('fit_window')).length;
  await emit({ phase: 'connected', username: 'fit', routingNotice: true });
  await waitFor(() => held.length === 1, 'the held fit');
  await emit({ phase: 'connected', username: 'fit', routingNotice: true, access: 'active', grantExpiresAt: 2000000000 });
  await emit({ phase: 'signedOut' });
  await waitFor(async () => (await heroRule()) === 'signedOut', 'the last state');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(held.length, 1, 'no second request while one is in flight');
  await held.route.continue();
  await main.unroute('**/__shell/invoke', handler);
  const height = await main.evaluate(() => {
    const root = document.documentElement;
    root.setAttribute('data-measuring', '');
    const measured = Math.ceil(document.getElementById('app').getBoundingClientRect().height);
    root.removeAttribute('data-measuring');
    return measured;
  });
  const fits = await waitFor(async () => {
    const all = (await calls('fit_window')).slice(before);
    return all.length === 2 && all;
  }, 'the held fit and the latest height');
  assert.deepEqual(fits.map((c) => c.args.height), [held[0], height]);
  assert.notEqual(held[0], height);
});

test('the promo draft is dropped when the user becomes signed out', async () => {
  await show({ phase: 'access', access: 'expired' });
  await main.click('#promo');
  await main.keyboard.type('KEEP-ME');
  await emit({ phase: 'signedOut' });
  await waitFor(async () => (await heroRule()) === 'signedOut', 'signed out');
  await show({ phase: 'access', access: 'expired' });
  assert.equal(await main.evaluate(() => document.getElementById('promo').value), '');
});
