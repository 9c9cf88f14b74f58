// The welcome page as the program serves it, against the scripted host: the onboarding driver's
// automatic connect and setup retries, the approval poll and the access re-check, under the page's
// fake clock where the page times things, and one whole onboarding in real time.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openSession, waitFor } from './support/session.mjs';
import { inlineText, mainText, onboardingText } from '../../pages/src/texts.js';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.OVRIM_BROWSER_ARTIFACTS
  ? join(process.env.OVRIM_BROWSER_ARTIFACTS, 'welcome')
  : join(here, '..', '..', 'build', 'linux', 'browser-artifacts', 'welcome');

let s;
let revision = 5000;
let page = null;
const analytics = [];

const ACCOUNT = { username: 'ann', access: 'active', platform: 'windows', language: 'en' };
const SETUP = { ...ACCOUNT, phase: 'setup', setupState: 'ready', setupComplete: false, updateRequired: false };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const next = (state) => ({ platform: 'windows', language: 'en', ...state, revision: (revision += 1) });

async function emit(state) {
  await s.control('POST', '/__test/emit', { event: 'vpn-state', payload: next(state) });
}
const reply = (value) => s.control('POST', '/__test/host/reply', { command: 'host_request', value: next(value) });

// Calls of earlier tests are left out.
let callBase = 0;
const hostCalls = async () => (await s.control('GET', '/__test/host/calls')).slice(callBase);

// Host operations the welcome window sent, with their arguments.
async function operations(name) {
  return (await hostCalls())
    .filter((c) => c.label === 'welcome' && c.command === 'host_request' && c.args.action.operation === name)
    .map((c) => c.args.action);
}
const commands = async (name) => (await hostCalls()).filter((c) => c.command === name && c.label === 'welcome');
const rule = () => page.evaluate(() => document.querySelector('[data-rule]')?.getAttribute('data-rule') ?? null);
const enabled = (action) => page.evaluate((a) => {
  const b = document.querySelector(`[data-action="${a}"]`);
  return Boolean(b) && !b.disabled;
}, action);

// A fresh welcome window and page; with `clock`, the page's timers run only when the test says.
async function openWelcome({ clock = false } = {}) {
  callBase = (await s.control('GET', '/__test/host/calls')).length;
  await s.control('POST', '/__test/window', { op: 'create', label: 'welcome', visible: true });
  const windows = await s.control('GET', '/__test/windows');
  page = await s.context.newPage();
  await page.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'track_analytics') return route.fallback();
    analytics.push(body.args.action);
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"value":null}' });
  });
  if (clock) await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
  await page.goto(windows.find((w) => w.label === 'welcome').url);
  await waitFor(() => page.evaluate(() => document.documentElement.getAttribute('data-surface') === 'welcome'), 'the welcome surface');
  if (clock) await page.clock.pauseAt(new Date('2026-03-01T10:00:30Z'));
  await s.control('POST', '/__test/window', { op: 'focus', label: 'welcome' });
  // The event stream opens on its own time: emit until the page shows a state.
  await waitFor(async () => {
    await emit({ phase: 'signedOut' });
    return (await rule()) === 'signedOut';
  }, 'the first event');
}

// The driver's timers are page timers: advance the page's clock, then give its requests real time.
async function advance(ms) {
  await page.clock.runFor(ms);
  await sleep(150);
}

before(async () => {
  s = await openSession({ pageArgs: ['--compiled-pages'] });
  await s.control('POST', '/__test/host/snapshot', { snapshot: { phase: 'signedOut', language: 'en', platform: 'windows' } });
});

afterEach(async () => {
  if (page) await page.close();
  page = null;
  await s.control('POST', '/__test/window', { op: 'destroy', label: 'welcome' });
});

after(async () => {
  if (s) await s.close();
});

test('sign-in ends with an automatic connect, without a click, and the driver then stops', async () => {
  await openWelcome();
  assert.equal(await page.textContent('#welcome-title'), onboardingText('en', 'windows', 'start'));
  await reply({ phase: 'signingIn' });
  await page.click('[data-action="signIn"]');
  await waitFor(async () => (await rule()) === 'signingIn', 'the sign-in view');
  await emit({ ...ACCOUNT, phase: 'disconnected', setupComplete: true, updateRequired: false });
  const connects = await waitFor(async () => {
    const list = await operations('connect');
    return list.length > 0 && list;
  }, 'the automatic connect');
  assert.deepEqual(connects, [{ operation: 'connect', automatic: true }]);
  // The same state again: the driver went idle after sending.
  await emit({ ...ACCOUNT, phase: 'disconnected', setupComplete: true, updateRequired: false, busy: false });
  await sleep(300);
  assert.equal((await operations('connect')).length, 1);
  assert.deepEqual((await operations('signIn')).length, 1);
});

test('a whole onboarding in real time: sign in, setup with a retry, automatic connect, completion card', async () => {
  await openWelcome();
  await reply({ phase: 'signingIn' });
  await page.click('[data-action="signIn"]');
  await waitFor(async () => (await rule()) === 'signingIn', 'the sign-in view');
  await emit(SETUP);
  await waitFor(async () => (await page.textContent('#welcome-title')) === onboardingText('en', 'windows', 'permission'), 'the permission view');
  await reply({ ...SETUP, error: 'serviceUnavailable' });
  await reply({ ...ACCOUNT, phase: 'disconnected', setupComplete: true, updateRequired: false });
  await reply({ ...ACCOUNT, phase: 'connecting', setupComplete: true });
  await page.click('[data-action="onboarding-setup"]');
  await waitFor(async () => (await operations('connect')).length === 1, 'the automatic connect', 10000).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify((await hostCalls()).map((c) => c.args.action?.operation ?? c.command))}`);
  });
  assert.deepEqual(await operations('setup'), [{ operation: 'setup' }, { operation: 'setup', automatic: true }]);
  await emit({ ...ACCOUNT, phase: 'connected', setupComplete: true });
  await waitFor(() => page.evaluate(() => document.documentElement.getAttribute('data-completion') === 'true'), 'the completion card');
  assert.equal(await page.textContent('#welcome-title'), onboardingText('en', 'windows', 'connected'));
  assert.ok(analytics.some((a) => a.operation === 'analyticsView' && a.screen === 'onboarding' && a.onboardingStep === 'ready'));
  await page.click('[data-action="onboarding-controls"]');
  await waitFor(async () => (await commands('open_surface')).some((c) => c.args.label === 'main'), 'open the controls');
});

test('language switch, Russian texts, and Escape: cancel sign-in while signing in, else dismiss onboarding', async () => {
  await openWelcome();
  await page.click('[data-language="en"]');
  await page.click('[data-language="ru"]');
  await waitFor(async () => (await operations('settings')).length === 1, 'the language change');
  assert.deepEqual(await operations('settings'), [{ operation: 'settings', language: 'ru' }]);
  await emit({ ...SETUP, language: 'ru', systemLanguage: 'en' });
  const permission = onboardingText('ru', 'windows', 'permission');
  await waitFor(async () => (await page.textContent('#welcome-title')) === permission, 'the Russian view');
  // The prompt's button is named in the system's language.
  assert.equal(await page.textContent('.welcome-subtitle'), onboardingText('ru', 'windows', 'windowsPermission', { yes: 'Yes' }));
  assert.equal(await page.getAttribute('[data-language="ru"]', 'aria-pressed'), 'true');
  await emit({ phase: 'signingIn' });
  await waitFor(async () => (await rule()) === 'signingIn', 'the sign-in view');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await operations('cancelSignIn')).length === 1, 'cancel sign-in');
  await emit({ ...ACCOUNT, phase: 'access', access: 'expired', username: '<b>ann</b>' });
  await waitFor(async () => (await rule()) === 'access', 'the access view');
  assert.equal(await page.textContent('.account-name'), '<b>ann</b>', 'host values render as text');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await commands('dismiss_onboarding')).length === 1, 'dismiss onboarding');
});

// Each view: its title (a text named by table and key) and the actions it offers.
const VIEWS = [
  ['signed-out', { phase: 'signedOut' }, ['o', 'start'], ['signIn']],
  ['signing-in', { phase: 'signingIn' }, ['o', 'browser'], ['reopenSignIn', 'cancelSignIn']],
  ['access', { ...ACCOUNT, phase: 'access', access: 'none' }, ['o', 'access'], ['openBilling', 'onboarding-check-access', 'switch-account', 'redeemPromo']],
  ['access-ended', { ...ACCOUNT, phase: 'access', access: 'expired', grantExpiresAt: 1767225600 }, ['m', 'accessEnded'], ['openBilling', 'onboarding-check-access']],
  ['access-paused', { ...ACCOUNT, phase: 'access', access: 'paused' }, ['m', 'registrationsPaused'], ['admit']],
  ['setup', SETUP, ['o', 'permission'], ['onboarding-setup', 'onboarding-later']],
  ['unreachable', { ...SETUP, setupState: 'unreachable' }, ['m', 'serviceUnreachable'], ['onboarding-setup', 'onboarding-later']],
  ['update', { ...SETUP, phase: 'update' }, ['m', 'serviceUpdate'], ['onboarding-setup', 'onboarding-later']],
  ['reboot', { ...SETUP, setupState: 'rebootRequired' }, ['o', 'permission'], ['admit']],
  ['connecting', { ...ACCOUNT, phase: 'connecting' }, ['m', 'connecting'], ['disconnect']],
  ['conflict', {
    ...ACCOUNT, phase: 'disconnected', error: 'conflictingNetwork',
    networkConflicts: [{ name: 'Other VPN', process: 'other.exe', pid: 42, evidence: 'dnsListener' }],
  }, ['o', 'networkConflict'], ['connect']],
  ['failure', { ...ACCOUNT, phase: 'disconnected', error: 'capacity' }, ['i', 'failureTitle'], ['connect']],
  ['disconnected', { ...ACCOUNT, phase: 'disconnected' }, ['m', 'disconnected'], ['connect']],
  ['remote-update', { ...ACCOUNT, phase: 'disconnected', remoteUpdateRequired: true }, ['m', 'updateRequired'], ['update']],
  ['complete', { ...ACCOUNT, phase: 'connected' }, ['o', 'connected'], ['onboarding-controls']],
];

test('every welcome view in both languages: its title and actions, with a screenshot each', async () => {
  mkdirSync(artifacts, { recursive: true });
  await openWelcome();
  await page.setViewportSize({ width: 420, height: 640 });
  for (const language of ['en', 'ru']) {
    for (const [name, state, [table, key], actions] of VIEWS) {
      await emit({ ...state, language });
      const title = table === 'o' ? onboardingText(language, 'windows', key) : table === 'm' ? mainText(language, 'windows', key) : inlineText(language, key);
      await waitFor(
        () => page.evaluate((t) => document.querySelector('h1')?.textContent === t, title),
        `${name} in ${language}: "${title}"`,
      );
      for (const action of actions) {
        assert.ok(await page.evaluate((a) => document.querySelector(`[data-action="${a}"]`) !== null, action), `${name} ${language}: ${action}`);
      }
      assert.equal(await page.evaluate(() => document.documentElement.lang), language);
      await page.screenshot({ path: join(artifacts, `${name}-${language}.png`) });
    }
  }
  // The completion card is the gutter frame's card; the conflict view folds its checks and lists the app.
  assert.equal(await page.getAttribute('html', 'data-completion'), 'true');
  await emit(VIEWS.find(([n]) => n === 'conflict')[1]);
  await waitFor(() => page.evaluate(() => document.querySelector('details.checks li strong')?.textContent === 'Other VPN'), 'the folded checks');
  assert.equal(await page.getAttribute('html', 'data-completion'), null);
});

// The fake clock belongs to the browser context: the tests below leave it installed, so the
// real-time tests come first.
test('setup answered serviceUnavailable seven times: six retries at 250, 500, 750, 1000, 1500 and 2000 ms, then nothing', async () => {
  await openWelcome({ clock: true });
  await emit(SETUP);
  await waitFor(() => enabled('onboarding-setup'), 'the setup view');
  for (let i = 0; i < 7; i += 1) await reply({ ...SETUP, error: 'serviceUnavailable' });
  await page.click('[data-action="onboarding-setup"]');
  const settled = async (count) => {
    await waitFor(async () => (await operations('setup')).length === count, `setup number ${count}`);
    await waitFor(() => enabled('onboarding-setup'), `reply number ${count}`);
  };
  await settled(1);
  for (const [index, delay] of [250, 500, 750, 1000, 1500, 2000].entries()) {
    await advance(delay - 1);
    assert.equal((await operations('setup')).length, index + 1, `not before ${delay} ms`);
    await advance(1);
    await settled(index + 2);
  }
  const sent = await operations('setup');
  assert.deepEqual(sent[0], { operation: 'setup' });
  for (const retry of sent.slice(1)) assert.deepEqual(retry, { operation: 'setup', automatic: true });
  await advance(60000);
  assert.equal((await operations('setup')).length, 7);
  assert.ok(await page.evaluate(() => document.querySelector('.alert') !== null), 'the error stays on screen');
});

test('the approval poll doubles from 250 ms to 2 s and fires at once on focus', async () => {
  await openWelcome({ clock: true });
  await emit(SETUP);
  await waitFor(() => enabled('onboarding-setup'), 'the setup view');
  await reply({ ...SETUP, setupState: 'approvalRequired', error: 'approvalRequired' });
  const base = (await operations('status')).length;
  await page.click('[data-action="onboarding-setup"]');
  await waitFor(() => enabled('onboarding-setup'), 'the approval reply');
  const polls = async () => (await operations('status')).length - base;
  let count = 0;
  for (const delay of [250, 500, 1000, 2000, 2000]) {
    await advance(delay - 1);
    assert.equal(await polls(), count, `not before ${delay} ms`);
    await advance(1);
    count += 1;
    await waitFor(async () => (await polls()) === count, `poll ${count} after ${delay} ms`);
  }
  // Focus replaces the pending 2 s timer with an immediate poll.
  await s.control('POST', '/__test/window', { op: 'focus', label: 'main' });
  await s.control('POST', '/__test/window', { op: 'focus', label: 'welcome' });
  await sleep(150);
  await advance(1);
  await waitFor(async () => (await polls()) === count + 1, 'the focus poll');
  // Approval given: the status says ready, the driver sends setup again and the poll stops.
  await s.control('POST', '/__test/host/reply', { command: 'host_request', value: next({ ...SETUP, error: 'approvalRequired' }) });
  await advance(2000);
  await waitFor(async () => (await operations('setup')).length === 2, 'setup after approval');
  assert.deepEqual((await operations('setup'))[1], { operation: 'setup', automatic: true });
  const settledPolls = await polls();
  await advance(10000);
  assert.equal(await polls(), settledPolls, 'the poll stopped');
});

test('after opening billing, access is re-checked every 15 s for 10 minutes; focus still re-checks later', async () => {
  await openWelcome({ clock: true });
  await emit({ ...ACCOUNT, phase: 'access', access: 'expired' });
  await waitFor(() => enabled('openBilling'), 'the access view');
  // Half a step off the timer's beat, so no tick can fall on the window's end.
  await advance(7500);
  await page.click('[data-action="openBilling"]');
  await waitFor(async () => (await operations('openBilling')).length === 1 && (await enabled('openBilling')), 'billing opened');
  // The clock stands still between steps, so each 15 s step holds exactly one tick of the timer; the
  // fortieth falls inside the ten minutes, later ones outside.
  for (let step = 1; step <= 44; step += 1) {
    await advance(15000);
    const due = Math.min(step, 40);
    await waitFor(async () => (await operations('admit')).length === due, `${due} re-checks after ${step * 15} s`).catch(async (e) => {
      throw new Error(`${e.message}: ${(await operations('admit')).length} sent`);
    });
    await waitFor(() => enabled('openBilling'), 'the admit reply');
  }
  await sleep(300);
  assert.equal((await operations('admit')).length, 40);
  // Eleven minutes later, a focus re-checks once more.
  await s.control('POST', '/__test/window', { op: 'focus', label: 'main' });
  await s.control('POST', '/__test/window', { op: 'focus', label: 'welcome' });
  await waitFor(async () => (await operations('admit')).length === 41, 'the focus re-check');
  await waitFor(() => enabled('openBilling'), 'the admit reply');
  // With a promo draft, focus does not re-check.
  await page.fill('#promo', 'CODE');
  await s.control('POST', '/__test/window', { op: 'focus', label: 'main' });
  await s.control('POST', '/__test/window', { op: 'focus', label: 'welcome' });
  await sleep(300);
  assert.equal((await operations('admit')).length, 41);
});
