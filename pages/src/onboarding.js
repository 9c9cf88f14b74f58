// The onboarding driver: once the user has started, it turns the state into the next setup or
// connect without further clicks, retries a setup that found the service unavailable, and waits
// while an administrator approval is outstanding. Pure logic: the page passes the time in.

export const SETUP_RETRY_DELAYS_MS = [250, 500, 750, 1000, 1500, 2000];

const STOP_PHASES = ['signedOut', 'connected', 'disconnecting'];
const SETUP_PHASES = ['setup', 'update'];

export class OnboardingDriver {
  constructor() {
    this.intent = { kind: 'idle', account: null };
    this.waitingApproval = false;
    this.setupAttemptActive = false;
    this.retryCount = 0;
    this.retryAt = null;
  }

  begin(account, setup = false) {
    this.cancel();
    this.intent = { kind: setup ? 'setup' : 'connect', account: account || null };
  }

  waitForApproval(account) {
    const { kind, account: mine } = this.intent;
    if (kind !== 'setup' || (mine && mine !== account)) this.begin(account, true);
    this.waitingApproval = true;
    this.setupAttemptActive = false;
    this.retryAt = null;
  }

  cancel() {
    this.intent = { kind: 'idle', account: null };
    this.waitingApproval = false;
    this.setupAttemptActive = false;
    this.retryCount = 0;
    this.retryAt = null;
  }

  get watchingApproval() {
    return this.intent.kind === 'setup' && this.waitingApproval;
  }

  retryDelay(now) {
    return this.retryAt === null ? null : Math.max(0, this.retryAt - now);
  }

  // The operation to send now ("setup" or "connect"), or null.
  next(state, pending, now) {
    if (this.intent.kind === 'idle' || pending > 0 || state.busy === true) return null;
    const username = state.username || null;
    if (STOP_PHASES.includes(state.phase) || (this.intent.account && username !== this.intent.account)) {
      this.cancel();
      return null;
    }
    if (username) this.intent.account = username;
    const account = this.intent.account;
    const approvalNeeded = state.error === 'approvalRequired' && state.setupState === 'approvalRequired';
    const approvalGiven = state.error === 'approvalRequired' && state.setupState === 'ready';
    if (approvalNeeded) {
      this.setupAttemptActive = false;
      this.waitForApproval(account);
    }
    if (state.remoteUpdateRequired === true || state.access === 'suspended' || state.access === 'paused') {
      this.cancel();
      return null;
    }
    if (state.error === 'serviceUnavailable' && this.intent.kind === 'setup' && SETUP_PHASES.includes(state.phase)) {
      return this.retrySetup(state, account, now);
    }
    if (state.error && state.error !== 'busy' && !approvalNeeded && !approvalGiven) {
      this.cancel();
      return null;
    }
    if (state.error === 'busy' || !account || state.access !== 'active') return null;
    if (this.intent.kind === 'setup' && SETUP_PHASES.includes(state.phase) && state.setupState === 'ready' && !this.setupAttemptActive) {
      this.waitingApproval = false;
      this.retryAt = null;
      this.setupAttemptActive = true;
      return 'setup';
    }
    if (state.phase === 'disconnected' && state.setupComplete === true && state.updateRequired === false) {
      this.cancel();
      return 'connect';
    }
    return null;
  }

  retrySetup(state, account, now) {
    if (!account || state.access !== 'active') {
      this.cancel();
      return null;
    }
    this.setupAttemptActive = false;
    if (this.retryAt === null) {
      const delay = SETUP_RETRY_DELAYS_MS[this.retryCount];
      if (delay === undefined) {
        this.cancel();
        return null;
      }
      this.retryAt = now + delay;
      return null;
    }
    if (now < this.retryAt) return null;
    this.retryAt = null;
    this.retryCount += 1;
    this.setupAttemptActive = true;
    return 'setup';
  }
}

// The step named in the welcome page's view analytics; null while loading.
export function onboardingStep(state) {
  if (state.phase === 'loading') return null;
  if (state.remoteUpdateRequired === true) return 'update';
  switch (state.phase) {
    case 'setup':
    case 'update':
      if (state.setupState === 'rebootRequired') return 'restart_required';
      if (state.setupState === 'unreachable') return 'unavailable';
      if (state.phase === 'update' || state.updateRequired === true) return 'update';
      return 'setup';
    case 'signedOut':
      return 'welcome';
    case 'signingIn':
      return 'sign_in';
    case 'access':
      return 'access';
    case 'connected':
      return 'ready';
    case 'updating':
    case 'restarting':
      return 'update';
    case 'connecting':
    case 'disconnecting':
      return 'connecting';
    case 'disconnected':
      return state.error ? 'connection_failed' : 'connect';
    default:
      return 'unavailable';
  }
}

export const APPROVAL_POLL_FIRST_MS = 250;
export const APPROVAL_POLL_MAX_MS = 2000;
export const ACCESS_RECHECK_MS = 15000;
export const BILLING_WINDOW_MS = 600000;
