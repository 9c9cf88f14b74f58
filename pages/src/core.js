// What the three pages share: the bridge to the host, the store and its revision rule, the action
// runner, rendering by morphing with focus kept, fitting requests, the keyboard, error display,
// run-journal reports and UI analytics to the host.
import { ProductAnalytics } from './analytics.js';
import { errorText, CONNECTION_FAILURES } from './errors.js';
import { escapeHtml } from './format.js';
import { morph } from './morph.js';
import { reviewContext, reviewHtml } from './setup-review.js';
import { PageStore, browserLanguage, isAcceptable, isBusy, statesDiffer } from './store.js';
import { mainText, inlineText } from './texts.js';

// Actions a pending action does not hold back.
export const ALWAYS_ALLOWED = new Set(['disconnect', 'cancelSignIn', 'reopenSignIn', 'dismissRoutingNotice', 'restartComputer']);
// Action buttons that stay enabled while busy.
export const BUSY_EXEMPT = new Set([
  'disconnect', 'cancelSignIn', 'reopenSignIn', 'quit', 'cancel-confirm', 'onboarding-later', 'onboarding-controls',
  'open-settings', 'open-promo', 'cancel-promo', 'dismiss-error', 'open-support', 'cancel-setup',
]);
export const MAX_REPORTS_PER_HEARTBEAT = 20;
export const HEARTBEAT_MS = 60000;

export const surfaceFromLabel = (label) => (['main', 'settings', 'welcome'].includes(label) ? label : 'main');

export class Page {
  constructor({ bridge, window: win, view }) {
    this.bridge = bridge;
    this.window = win;
    this.document = win.document;
    this.surface = surfaceFromLabel(bridge?.label?.());
    this.store = new PageStore(browserLanguage(win.navigator.languages));
    this.view = view;
    this.dismissed = null;
    this.review = null;
    this.reviewFocus = null;
    this.fit = { sent: null, key: null, inFlight: false, wanted: null, wantedKey: null, grow: null };
    this.fontsReady = false;
    this.reports = 0;
    this.lastTitle = null;
    this.lastView = null;
    this.productAnalytics = new ProductAnalytics({ window: win });
    this.store.render = () => this.render();
    this.store.beforeAction = () => {
      this.dismissed = null;
    };
    this.store.receive = (next, previous) => this.receive(next, previous);
  }

  get state() {
    return this.store.state;
  }

  get platform() {
    if (this.state.platform) return this.state.platform;
    return /Windows/.test(this.window.navigator.userAgent) ? 'windows' : 'other';
  }

  t(key, values) {
    return mainText(this.state.language, this.platform, key, values);
  }

  inline(key) {
    return inlineText(this.state.language, key);
  }

  errorMessage(code) {
    return errorText(code, this.state.language, this.platform);
  }

  // Commands whose result nobody awaits; failures are ignored.
  send(command, args) {
    return this.bridge.invoke(command, args).catch(() => undefined);
  }

  // The revision rule: whole snapshots, known phases, strictly newer revisions only.
  applySnapshot(snapshot) {
    if (!isAcceptable(snapshot, this.state)) return false;
    const previous = this.state;
    this.store.state = snapshot;
    if (snapshot.phase !== previous.phase) {
      this.capture('desktop state changed', {
        phase: snapshot.phase, surface: this.surface, outcome: snapshot.error ? 'failure' : 'success', platform: this.platform,
      });
    }
    this.store.receive(snapshot, previous);
    return true;
  }

  receive(next, previous) {
    if (this.dismissed) {
      if (next.error === this.dismissed.code && next.phase === this.dismissed.phase) delete next.error;
      else this.dismissed = null;
    }
    const becameSignedOut = next.phase === 'signedOut' && previous.phase !== 'signedOut';
    const accessRenewed =
      next.access === 'active' &&
      ((previous.access !== undefined && previous.access !== 'active') ||
        (previous.phase !== 'loading' && previous.grantExpiresAt !== next.grantExpiresAt));
    if (becameSignedOut || accessRenewed) this.view.closePromo?.(this);
    if (statesDiffer(next, previous)) this.render();
    else this.view.refreshCounters?.(this);
  }

  async runAction(operation, args = {}) {
    if (this.store.pending > 0 && !ALWAYS_ALLOWED.has(operation)) return undefined;
    const remembered = this.state.revision;
    this.store.beforeAction();
    this.store.pending += 1;
    delete this.state.error;
    this.render();
    let ok = false;
    try {
      const reply = await this.bridge.invoke('host_request', { action: { operation, ...args } });
      if (!reply || typeof reply.phase !== 'string') {
        this.state.error = reply && typeof reply.error === 'string' ? reply.error : 'invalid_response';
      } else {
        this.applySnapshot(reply);
        ok = !reply.error;
      }
    } catch (failure) {
      if (this.state.revision === remembered) this.state.error = typeof failure === 'string' ? failure : 'serviceUnavailable';
    }
    this.capture('desktop action completed', { operation, outcome: ok ? 'success' : 'failure', platform: this.platform });
    this.store.pending -= 1;
    this.render();
    return ok;
  }

  // Buttons of an action are disabled while busy unless the action is exempt.
  disabledFor(action) {
    return isBusy(this.store) && !BUSY_EXEMPT.has(action) ? ' disabled' : '';
  }

  alertHtml() {
    const code = this.state.error;
    return (
      `<div class="alert" role="alert" data-key="alert"><span class="alert-icon" aria-hidden="true">!</span>` +
      `<p class="alert-text">${escapeHtml(this.errorMessage(code))}</p>` +
      `<button type="button" class="link" data-action="open-support" data-focus="alert-support">${escapeHtml(this.inline('needHand'))}</button>` +
      `<button type="button" class="text" data-action="dismiss-error" data-focus="alert-dismiss">${escapeHtml(this.t('dismiss'))}</button></div>`
    );
  }

  dismissError() {
    this.dismissed = { code: this.state.error, phase: this.state.phase };
    delete this.state.error;
    this.render();
  }

  // Setup review: a click on "setup" opens it instead of sending; Continue sends when still valid.
  openReview(operation) {
    if (isBusy(this.store)) return;
    this.review = { operation, context: reviewContext(this.state, this.platform) };
    this.reviewFocus = 'opened';
    this.render();
  }

  closeReview() {
    this.review = null;
    this.reviewFocus = 'closed';
    this.render();
  }

  confirmReview() {
    const review = this.review;
    const valid = review && review.context === reviewContext(this.state, this.platform) && !isBusy(this.store);
    this.review = null;
    if (valid) return this.runAction(review.operation);
    this.render();
    return undefined;
  }

  render() {
    const root = this.document.documentElement;
    const app = this.document.getElementById('app');
    const focused = this.document.activeElement;
    const focusKey = focused?.getAttribute?.('data-focus') ?? null;
    const selection =
      focused && typeof focused.selectionStart === 'number' ? [focused.selectionStart, focused.selectionEnd] : null;
    if (this.review && (isBusy(this.store) || this.review.context !== reviewContext(this.state, this.platform))) {
      this.review = null;
    }
    morph(app, this.review ? reviewHtml(this) : this.view.html(this));
    root.lang = this.state.language === 'ru' ? 'ru' : 'en';
    root.setAttribute('data-platform', this.platform);
    const reviewFocus = this.reviewFocus;
    this.reviewFocus = null;
    if (reviewFocus === 'opened') {
      app.querySelector('#review-title')?.focus();
    } else if (reviewFocus === 'closed') {
      app.querySelector('[data-action="setup"]')?.focus();
    } else if (focusKey && this.document.activeElement !== focused) {
      const again = app.querySelector(`[data-focus="${CSS.escape(focusKey)}"]`);
      if (again) {
        again.focus({ preventScroll: true });
        if (selection && typeof again.setSelectionRange === 'function') again.setSelectionRange(...selection);
      }
    }
    this.afterRender();
    this.view.rendered?.(this);
  }

  afterRender() {
    if (!this.bridge?.inHost?.() || !this.fontsReady || this.state.phase === 'loading') return;
    const title = this.surface === 'settings' ? `Ovrim VPN — ${this.t('settings')}` : 'Ovrim VPN';
    if (title !== this.lastTitle) {
      this.lastTitle = title;
      this.bridge.setTitle(title).catch(() => {
        this.lastTitle = null;
      });
    }
    this.requestFit();
    this.sendView();
  }

  // Measures and asks the host for the height; one request in flight, the latest height follows.
  requestFit() {
    if (this.document.visibilityState !== 'visible' && (this.surface === 'main' || this.fit.sent !== null)) return;
    const root = this.document.documentElement;
    const app = this.document.getElementById('app');
    const key = this.view.viewKey(this);
    const width = this.window.innerWidth;
    root.setAttribute('data-measuring', '');
    app.style.minHeight = '';
    let height = Math.ceil(app.getBoundingClientRect().height);
    root.removeAttribute('data-measuring');
    if (this.surface !== 'main') {
      // Grow-only per view: the largest height since the view key or the width last changed.
      const grow = this.fit.grow;
      if (!grow || grow.key !== key || grow.width !== width) this.fit.grow = { key, width, height };
      else this.fit.grow.height = Math.max(grow.height, height);
      height = this.fit.grow.height;
      app.style.minHeight = `${height}px`;
    }
    this.fit.wanted = height;
    this.fit.wantedKey = key;
    this.flushFit();
  }

  flushFit() {
    const { wanted, wantedKey } = this.fit;
    if (this.fit.inFlight || (wanted === this.fit.sent && wantedKey === this.fit.key)) return;
    this.fit.inFlight = true;
    this.fit.sent = wanted;
    this.fit.key = wantedKey;
    this.bridge.invoke('fit_window', { height: wanted }).then(
      () => {
        this.fit.inFlight = false;
        this.flushFit();
      },
      () => {
        this.fit.inFlight = false;
        this.fit.sent = null;
      },
    );
  }

  analytics(action) {
    this.bridge.invoke('track_analytics', { action }).catch(() => this.send('host_request', { action }));
  }

  sendView() {
    if (!this.bridge?.inHost?.() || this.state.phase === 'loading') return;
    if (!this.document.hasFocus() || this.document.visibilityState !== 'visible') return;
    const screen = this.view.screen(this);
    // The welcome page also names its onboarding step.
    const step = this.view.step ? this.view.step(this) : undefined;
    const pair = JSON.stringify([screen, step ?? null]);
    if (pair === this.lastView) return;
    this.lastView = pair;
    const extra = step === undefined ? {} : { onboardingStep: step };
    this.analytics({ operation: 'analyticsView', screen, ...extra, analyticsActive: true });
  }

  // Page-side product analytics (only the page's own module sends them, and only inside the host).
  capture(name, properties) {
    this.productAnalytics.capture(name, properties);
  }

  interaction(analyticsAction, extra = {}) {
    const placement = { main: 'connection', welcome: 'onboarding', settings: 'settings' }[this.surface];
    this.analytics({ operation: 'analyticsInteraction', analyticsAction, analyticsPlacement: placement, ...extra });
  }

  report(event, extra = {}) {
    if (event !== 'uiReady' && event !== 'heartbeat') {
      if (this.reports >= MAX_REPORTS_PER_HEARTBEAT) return;
      this.reports += 1;
    }
    this.send('diagnostic_ui_event', { event, ...extra });
  }

  installReports() {
    const win = this.window;
    win.addEventListener(
      'error',
      (e) => {
        if (e instanceof ErrorEvent) {
          const asset = String(e.filename || '').split(/[?#]/)[0].split('/').pop();
          this.report('jsError', { asset, line: e.lineno, column: e.colno });
        } else if (e.target && e.target !== win) {
          this.report('resourceError');
        }
      },
      true,
    );
    win.addEventListener('unhandledrejection', () => this.report('unhandledRejection'));
    win.requestAnimationFrame(() => this.report('uiReady'));
    win.setInterval(() => {
      this.reports = 0;
      this.report('heartbeat');
    }, HEARTBEAT_MS);
  }

  async start() {
    const root = this.document.documentElement;
    const inHost = Boolean(this.bridge?.inHost?.());
    if (inHost) {
      this.installReports();
      this.productAnalytics.start({ enabled: true });
    }
    root.setAttribute('data-surface', this.surface);
    if (inHost) {
      root.setAttribute('data-native', '');
      if (typeof this.window.__OVRIM_FRAME__ === 'string') root.setAttribute('data-frame', this.window.__OVRIM_FRAME__);
    }
    this.view.install?.(this);
    this.document.fonts.ready.then(() => {
      this.fontsReady = true;
      this.afterRender();
    });
    this.window.addEventListener('focus', () => this.sendView());
    this.window.addEventListener('blur', () => {
      this.lastView = null;
      this.analytics({ operation: 'analyticsView', analyticsActive: false });
    });
    this.document.addEventListener('visibilitychange', () => {
      if (this.document.visibilityState === 'visible') this.afterRender();
      this.view.visibilityChanged?.(this);
    });
    this.render();
    if (!inHost) return;
    this.bridge.listen('vpn-state', (snapshot) => this.applySnapshot(snapshot));
    const before = this.state.revision;
    try {
      const reply = await this.bridge.invoke('host_request', { action: { operation: 'status' } });
      this.applySnapshot(reply);
      // The settings page picks up a support hand-off and refreshes its open tab here.
      const changed = this.view.afterStatus?.(this) === true;
      if (this.state.revision === before || changed) this.render();
    } catch {
      this.state.phase = 'signedOut';
      this.state.error = 'serviceUnavailable';
      this.render();
    }
  }
}

export const isConnectionFailureCode = (code) => CONNECTION_FAILURES.has(code);
