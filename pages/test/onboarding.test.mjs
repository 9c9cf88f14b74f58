import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OnboardingDriver, SETUP_RETRY_DELAYS_MS, onboardingStep } from '../src/onboarding.js';
import { welcomeModel, contextualSupport } from '../src/welcome-model.js';

const ready = { username: 'ann', access: 'active', setupComplete: true, updateRequired: false };

test('a connect intent turns a ready disconnected state into one connect, then stops', () => {
  const d = new OnboardingDriver();
  d.begin(null);
  assert.equal(d.next({ phase: 'signingIn' }, 0, 0), null);
  assert.equal(d.intent.kind, 'connect');
  assert.equal(d.next({ phase: 'disconnected', ...ready }, 1, 0), null, 'an action is pending');
  assert.equal(d.next({ phase: 'disconnected', ...ready, busy: true }, 0, 0), null, 'the host is busy');
  assert.equal(d.next({ phase: 'disconnected', ...ready }, 0, 0), 'connect');
  assert.equal(d.intent.kind, 'idle');
  assert.equal(d.next({ phase: 'disconnected', ...ready }, 0, 0), null);
});

test('the driver holds back while setup is incomplete, an update is needed or access is not active', () => {
  const cases = [
    { phase: 'disconnected', ...ready, setupComplete: false },
    { phase: 'disconnected', ...ready, updateRequired: true },
    { phase: 'disconnected', ...ready, access: 'expired' },
    { phase: 'disconnected', ...ready, error: 'busy' },
    { phase: 'access', ...ready },
  ];
  for (const state of cases) {
    const d = new OnboardingDriver();
    d.begin('ann');
    assert.equal(d.next(state, 0, 0), null, JSON.stringify(state));
    assert.equal(d.intent.kind, 'connect', JSON.stringify(state));
  }
});

test('rules that return the driver to idle', () => {
  const cases = [
    ['signed out', { phase: 'signedOut' }],
    ['connected', { phase: 'connected', ...ready }],
    ['disconnecting', { phase: 'disconnecting', ...ready }],
    ['another username', { phase: 'disconnected', ...ready, username: 'bob' }],
    ['remote update', { phase: 'disconnected', ...ready, remoteUpdateRequired: true }],
    ['paused', { phase: 'access', ...ready, access: 'paused' }],
    ['suspended during setup', { phase: 'setup', ...ready, access: 'suspended', setupState: 'ready' }],
    ['another error', { phase: 'setup', ...ready, setupState: 'ready', error: 'cancelled' }],
  ];
  for (const [what, state] of cases) {
    const d = new OnboardingDriver();
    d.begin('ann', true);
    assert.equal(d.next(state, 0, 0), null, what);
    assert.equal(d.intent.kind, 'idle', what);
  }
});

test('a setup intent sends setup once per attempt when the service is ready', () => {
  const d = new OnboardingDriver();
  d.begin('ann', true);
  const state = { phase: 'setup', ...ready, setupComplete: false, setupState: 'ready' };
  assert.equal(d.next(state, 0, 0), 'setup');
  assert.equal(d.next(state, 0, 0), null, 'the attempt is still active');
  // A connect intent never sends setup.
  const c = new OnboardingDriver();
  c.begin('ann');
  assert.equal(c.next(state, 0, 0), null);
});

test('serviceUnavailable after setup: six retries at the fixed delays counted from the failing render, then give up', () => {
  const d = new OnboardingDriver();
  d.begin('ann', true);
  const failed = { phase: 'setup', ...ready, setupComplete: false, setupState: 'ready', error: 'serviceUnavailable' };
  let now = 1000;
  const sent = [];
  for (const delay of SETUP_RETRY_DELAYS_MS) {
    assert.equal(d.next(failed, 0, now), null, 'the failure is seen');
    assert.equal(d.retryDelay(now), delay);
    assert.equal(d.next(failed, 0, now + delay - 1), null, 'one millisecond early');
    assert.equal(d.retryDelay(now + delay - 1), 1);
    now += delay;
    assert.equal(d.next(failed, 0, now), 'setup');
    sent.push(now);
    assert.equal(d.retryDelay(now), null);
  }
  assert.deepEqual(SETUP_RETRY_DELAYS_MS, [250, 500, 750, 1000, 1500, 2000]);
  assert.equal(sent.length, 6);
  assert.equal(d.next(failed, 0, now + 10), null, 'the seventh failure');
  assert.equal(d.intent.kind, 'idle');
  assert.equal(d.next(failed, 0, now + 100000), null);
});

test('serviceUnavailable without an account or active access cancels instead of retrying', () => {
  for (const extra of [{ username: undefined }, { access: 'expired' }]) {
    const d = new OnboardingDriver();
    d.begin(null, true);
    assert.equal(d.next({ phase: 'setup', ...ready, ...extra, error: 'serviceUnavailable' }, 0, 0), null);
    assert.equal(d.intent.kind, 'idle', JSON.stringify(extra));
  }
});

test('approval: waiting while required, setup again once the status says ready', () => {
  const d = new OnboardingDriver();
  d.begin('ann');
  const waiting = { phase: 'setup', ...ready, setupComplete: false, setupState: 'approvalRequired', error: 'approvalRequired' };
  assert.equal(d.next(waiting, 0, 0), null);
  assert.equal(d.intent.kind, 'setup', 'waiting turns a connect intent into setup');
  assert.equal(d.watchingApproval, true);
  const given = { ...waiting, setupState: 'ready' };
  assert.equal(d.next(given, 0, 10), 'setup');
  assert.equal(d.watchingApproval, false);
  // waitForApproval for another account starts over for that account.
  d.waitForApproval('bob');
  assert.deepEqual(d.intent, { kind: 'setup', account: 'bob' });
});

test('the onboarding step of each state', () => {
  const cases = [
    [{ phase: 'loading' }, null],
    [{ phase: 'connected', remoteUpdateRequired: true }, 'update'],
    [{ phase: 'setup', setupState: 'rebootRequired' }, 'restart_required'],
    [{ phase: 'update', setupState: 'unreachable' }, 'unavailable'],
    [{ phase: 'update' }, 'update'],
    [{ phase: 'setup', updateRequired: true }, 'update'],
    [{ phase: 'setup' }, 'setup'],
    [{ phase: 'signedOut' }, 'welcome'],
    [{ phase: 'signingIn' }, 'sign_in'],
    [{ phase: 'access' }, 'access'],
    [{ phase: 'connected' }, 'ready'],
    [{ phase: 'restarting' }, 'update'],
    [{ phase: 'disconnecting' }, 'connecting'],
    [{ phase: 'disconnected', error: 'busy' }, 'connection_failed'],
    [{ phase: 'disconnected' }, 'connect'],
    [{ phase: 'uninstalled' }, 'unavailable'],
  ];
  for (const [state, step] of cases) assert.equal(onboardingStep(state), step, JSON.stringify(state));
});

const buttons = (m) => [m.primary?.action ?? null, m.secondary?.action ?? null];

test('welcome views: titles, details and buttons per phase', () => {
  const cases = [
    [{ phase: 'signedOut' }, { onboarding: 'start' }, ['alert'], ['signIn', null]],
    [{ phase: 'signingIn' }, { onboarding: 'browser' }, ['alert', 'status'], ['reopenSignIn', 'cancelSignIn']],
    [{ phase: 'access', access: 'none' }, { onboarding: 'access' }, ['account', 'promo', 'fieldError'], ['openBilling', 'onboarding-check-access']],
    [{ phase: 'access', access: 'expired' }, 'accessEnded', ['account', 'promo', 'fieldError'], ['openBilling', 'onboarding-check-access']],
    [{ phase: 'setup', setupState: 'ready' }, { onboarding: 'permission' }, ['alert', 'guide'], ['onboarding-setup', 'onboarding-later']],
    [{ phase: 'setup', setupState: 'ready', error: 'cancelled' }, { onboarding: 'permission' }, ['status', 'guide'], ['onboarding-setup', 'onboarding-later']],
    [{ phase: 'setup', setupState: 'unreachable' }, 'serviceUnreachable', ['alert'], ['onboarding-setup', 'onboarding-later']],
    [{ phase: 'update' }, 'serviceUpdate', ['alert', 'guide'], ['onboarding-setup', 'onboarding-later']],
    [{ phase: 'setup', setupState: 'rebootRequired' }, { onboarding: 'permission' }, ['alert'], [null, 'admit']],
    [{ phase: 'connecting' }, 'connecting', ['alert'], [null, 'disconnect']],
    [{ phase: 'updating' }, 'updating', ['alert'], [null, null]],
    [{ phase: 'disconnected', error: 'conflictingNetwork' }, { onboarding: 'networkConflict' }, ['checks'], ['connect', null]],
    [{ phase: 'disconnected', error: 'installationCorrupt' }, { onboarding: 'installationCorrupt' }, [], ['connect', null]],
    [{ phase: 'disconnected', error: 'capacity' }, { inline: 'failureTitle' }, [], ['connect', null]],
    [{ phase: 'disconnected' }, 'disconnected', ['alert'], [null, null]],
  ];
  for (const [state, title, detail, actions] of cases) {
    const m = welcomeModel(state, false, 'Yes');
    const what = JSON.stringify(state);
    assert.equal(m.mode, 'welcome', what);
    assert.deepEqual(m.title, title, what);
    assert.deepEqual(m.detail.map((d) => (typeof d === 'string' ? d : d.kind)), detail, what);
    assert.deepEqual(buttons(m), actions, what);
  }
});

test('welcome views: the prompt word, the repair and remote-update heroes and the completion card', () => {
  assert.deepEqual(welcomeModel({ phase: 'setup', setupState: 'ready' }, false, 'Да').subtitle, { onboarding: 'windowsPermission', values: { yes: 'Да' } });
  assert.equal(welcomeModel({ phase: 'access', access: 'expired', grantExpiresAt: 1700000000 }, false).subtitle, 'endedOn');
  assert.deepEqual(welcomeModel({ phase: 'access', access: 'expired' }, false).subtitle, { onboarding: 'accessLead' });
  assert.equal(welcomeModel({ phase: 'access', access: 'paused' }, false).rule, 'accessPaused');
  assert.equal(welcomeModel({ phase: 'setup', updateProgress: { error: 'updateRepairRequired' } }, false).hero.rule, 'repair');
  assert.equal(welcomeModel({ phase: 'connected', remoteUpdateRequired: true }, false).hero.rule, 'remoteUpdate');
  assert.equal(welcomeModel({ phase: 'connected' }, false).mode, 'complete');
  assert.deepEqual(welcomeModel({ phase: 'disconnected' }, true).detail, [], 'the busy hero shows its own message');
  assert.equal(contextualSupport({ phase: 'disconnected' }), false);
  assert.equal(contextualSupport({ phase: 'disconnected', error: 'capacity' }), true);
  assert.equal(contextualSupport({ phase: 'signingIn' }), true);
});
