// The welcome page: the per-phase onboarding views, the language switch and the completion card,
// plus what keeps onboarding moving without clicks: the driver run after each render, its retry
// timer, the approval poll and the access re-check while the user pays in the browser.
import { escapeHtml as e, formatDate } from './format.js';
import { buttonHtml, conflictsHtml, heroHtml, promoHtml, textOf } from './main-view.js';
import {
  ACCESS_RECHECK_MS, APPROVAL_POLL_FIRST_MS, APPROVAL_POLL_MAX_MS, BILLING_WINDOW_MS, OnboardingDriver, onboardingStep,
} from './onboarding.js';
import pictures from './pictures.js';
import { isBusy } from './store.js';
import { onboardingText } from './texts.js';
import { contextualSupport, welcomeModel } from './welcome-model.js';

const LANGUAGES = [
  ['ru', 'Русский'],
  ['en', 'English'],
];

const local = {
  driver: new OnboardingDriver(),
  billingUntil: 0,
  driveQueued: false,
  retryTimer: null,
  poll: { timer: null, running: false, delay: APPROVAL_POLL_FIRST_MS },
  focused: null,
};

const o = (page, key, values) => onboardingText(page.state.language, page.platform, key, values);

function supportTopic(state) {
  if (state.remoteUpdateRequired === true || ['update', 'updating', 'restarting'].includes(state.phase)) return 'update';
  if (state.phase === 'setup') return 'setup';
  if (state.phase === 'access') return 'access';
  if (state.phase === 'signedOut' || state.phase === 'signingIn') return 'signin';
  return 'connection';
}

function yesWord(page) {
  const language = page.state.systemLanguage || page.state.language;
  return onboardingText(language, page.platform, 'yes');
}

function detailHtml(page, model) {
  const s = page.state;
  const parts = model.detail.map((part) => {
    if (part === 'alert') return s.error ? page.alertHtml() : '';
    if (part === 'account') {
      return (
        `<div class="row account-row" data-key="account"><span class="account-name">${e(s.username)}</span>` +
        `<button type="button" class="text" data-action="switch-account" data-focus="switch-account"${page.disabledFor('switchAccount')}>${e(o(page, 'switchAccount'))}</button></div>`
      );
    }
    if (part === 'promo') return promoHtml(page, false);
    if (part === 'fieldError') return s.error ? `<p class="field-error" role="alert" data-key="field-error">${e(page.errorMessage(s.error))}</p>` : '';
    if (part === 'checks') {
      const steps = ['checkVPN', 'checkDNS', 'checkNetwork'].map((k) => `<li>${e(o(page, k))}</li>`).join('');
      return `<details class="checks" data-key="checks"><summary>${e(o(page, 'moreChecks'))}</summary><ol>${steps}</ol>${conflictsHtml(page)}</details>`;
    }
    if (part.kind === 'status') return `<p class="status" role="status" data-key="status">${e(textOf(page, part.text))}</p>`;
    if (part.kind === 'guide') return `<div class="guide" data-key="guide">${part.texts.map((t) => `<p class="hint">${e(textOf(page, t))}</p>`).join('')}</div>`;
    return '';
  });
  const body = (model.body || [])
    .map((b) => (b.kind === 'button' ? buttonHtml(page, b) : b.kind === 'conflicts' ? conflictsHtml(page) : ''))
    .join('');
  const inner = parts.join('') + body;
  return inner ? `<div class="detail" tabindex="-1" data-key="detail" data-focus="detail">${inner}</div>` : '';
}

function languageSwitch(page) {
  const current = page.state.language === 'ru' ? 'ru' : 'en';
  const buttons = LANGUAGES.map(
    ([code, name]) =>
      `<button type="button" class="segment" data-action="language" data-language="${code}" data-focus="language-${code}" aria-pressed="${code === current}"${page.disabledFor('settings')}>${name}</button>`,
  ).join('');
  return `<div class="language-switch" role="group" aria-label="${e(o(page, 'language'))}" data-key="language">${buttons}</div>`;
}

function supportHtml(page) {
  const contextual = contextualSupport(page.state);
  const text = contextual ? page.inline('needHand') : page.inline('support');
  return `<footer class="welcome-footer" data-key="footer"><button type="button" class="link" data-action="open-support" data-contextual="${contextual}" data-focus="support">${e(text)}</button></footer>`;
}

function titleHtml(text) {
  return text.split('\n').map(e).join('<br>');
}

// The tray glyph: the mascot's outline with an eye, drawn inline.
const TRAY_GLYPH =
  '<svg class="tray-glyph" viewBox="0 0 48 48" aria-hidden="true"><path d="M10 34c0-12 6-22 14-22s14 10 14 22c0 3-2 5-5 5H15c-3 0-5-2-5-5z" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linejoin="round"/><circle cx="29" cy="24" r="3" fill="currentColor"/></svg>';

function completionHtml(page) {
  return (
    `<div class="card-shell completion" data-key="complete">${TRAY_GLYPH}` +
    `<h1 class="welcome-title" id="welcome-title" tabindex="-1" data-key="title">${titleHtml(o(page, 'connected'))}</h1>` +
    `<p class="welcome-subtitle" data-key="text">${e(o(page, 'connectedWindows'))}</p><p class="hint" data-key="help">${e(o(page, 'hiddenWindows'))}</p>` +
    `<button type="button" class="btn primary" data-action="onboarding-controls" data-focus="controls">${e(o(page, 'openControls'))}</button></div>`
  );
}

export function welcomeHtml(page) {
  const s = page.state;
  const model = welcomeModel(s, isBusy(page.store), yesWord(page));
  if (model.mode === 'complete') return completionHtml(page);
  let middle;
  if (model.mode === 'hero') {
    middle = heroHtml(page, model.hero);
  } else {
    const subtitle =
      model.subtitle === 'endedOn' ? page.t('endedOn', { date: formatDate(s.grantExpiresAt, s.language) }) : textOf(page, model.subtitle);
    const picture = pictures[model.picture];
    middle =
      `<section class="welcome-view" data-key="view" data-rule="${e(model.rule)}">` +
      `<img class="mascot${model.large ? ' large' : ''}${model.moving ? ' moving' : ''}" src="${picture}" alt="" data-key="pic-${model.picture}">` +
      `<h1 class="welcome-title" id="welcome-title" tabindex="-1" data-key="title">${titleHtml(textOf(page, model.title))}</h1>` +
      (subtitle ? `<p class="welcome-subtitle" data-key="subtitle">${e(subtitle)}</p>` : '') +
      detailHtml(page, model) +
      `<div class="welcome-actions" data-key="actions">${model.primary ? buttonHtml(page, model.primary) : ''}${model.secondary ? buttonHtml(page, model.secondary) : ''}</div>` +
      `</section>`;
  }
  return (
    `<div class="card-shell welcome" data-key="welcome"><div class="drag-region" data-key="drag"></div>` +
    `${languageSwitch(page)}${middle}${supportHtml(page)}</div>`
  );
}

const isComplete = (page) => page.state.phase === 'connected' && page.state.remoteUpdateRequired !== true;

// Driving: after each render, at most once per microtask.
function rendered(page) {
  const root = page.document.documentElement;
  if (isComplete(page)) root.setAttribute('data-completion', 'true');
  else root.removeAttribute('data-completion');
  // The focused element left the document: the title takes the focus, without scrolling.
  const active = page.document.activeElement;
  if (local.focused && !local.focused.isConnected && (!active || active === page.document.body)) {
    page.document.getElementById('welcome-title')?.focus({ preventScroll: true });
  }
  local.focused = page.document.activeElement;
  if (local.driveQueued) return;
  local.driveQueued = true;
  queueMicrotask(() => {
    local.driveQueued = false;
    drive(page);
  });
}

function drive(page) {
  const win = page.window;
  const operation = local.driver.next(page.state, page.store.pending, Date.now());
  if (operation) page.runAction(operation, { automatic: true });
  const delay = local.driver.retryDelay(Date.now());
  if (delay === null) {
    if (local.retryTimer !== null) win.clearTimeout(local.retryTimer);
    local.retryTimer = null;
  } else if (local.retryTimer === null) {
    local.retryTimer = win.setTimeout(() => {
      local.retryTimer = null;
      page.render();
    }, delay);
  }
  updatePoll(page);
}

const pollActive = (page) =>
  Boolean(page.bridge?.inHost?.()) && local.driver.watchingApproval && page.state.setupState === 'approvalRequired';

function schedulePoll(page, ms) {
  const { poll } = local;
  poll.timer = page.window.setTimeout(async () => {
    poll.timer = null;
    poll.running = true;
    try {
      page.applySnapshot(await page.bridge.invoke('host_request', { action: { operation: 'status' } }));
    } catch {
      // A failed poll is ignored; the next one follows.
    }
    poll.running = false;
    if (pollActive(page)) {
      poll.delay = Math.min(poll.delay * 2, APPROVAL_POLL_MAX_MS);
      schedulePoll(page, poll.delay);
    } else {
      updatePoll(page);
    }
  }, ms);
}

function updatePoll(page) {
  const { poll } = local;
  if (!pollActive(page)) {
    if (poll.timer !== null) page.window.clearTimeout(poll.timer);
    poll.timer = null;
    poll.delay = APPROVAL_POLL_FIRST_MS;
    return;
  }
  if (poll.timer === null && !poll.running) schedulePoll(page, poll.delay);
}

function pollNow(page) {
  const { poll } = local;
  if (!pollActive(page) || poll.running) return;
  if (poll.timer !== null) page.window.clearTimeout(poll.timer);
  schedulePoll(page, 0);
}

// Admit while the user may have paid, unless they are typing a promo code.
function recheckAccess(page) {
  const s = page.state;
  const promoFocused = page.document.activeElement?.id === 'promo';
  if (promoFocused || page.store.promo.trim() !== '') return;
  if (page.document.visibilityState !== 'visible' || s.phase !== 'access' || !s.username) return;
  if (isBusy(page.store)) return;
  page.runAction('admit');
}

function stopOnboarding() {
  local.driver.cancel();
  local.billingUntil = 0;
}

function closePromo(page) {
  page.store.promo = '';
}

function openSupport(page, contextual) {
  page.interaction('vpn.support');
  const topic = contextual ? supportTopic(page.state) : 'general';
  try {
    page.window.localStorage.setItem('support-request', JSON.stringify({ topic, at: Date.now() }));
    page.window.localStorage.setItem('settings-tab', 'support');
  } catch {
    // Storage refused: the settings window opens without the topic.
  }
  page.send('open_surface', { label: 'settings' });
}

async function redeem(page) {
  const code = page.store.promo.trim().toUpperCase();
  if (!code) return;
  local.driver.begin(page.state.username);
  if (await page.runAction('redeemPromo', { promoCode: code })) {
    closePromo(page);
    page.render();
  }
}

function signIn(page) {
  page.interaction('vpn.sign_in');
  local.driver.begin(page.state.username);
  const promo = page.store.promo.trim();
  return page.runAction('signIn', promo ? { promoCode: promo } : {});
}

function setupFromButton(page) {
  const s = page.state;
  if (!['setup', 'update'].includes(s.phase) || s.remoteUpdateRequired === true || isBusy(page.store)) return undefined;
  page.interaction('vpn.onboarding.continue');
  local.driver.begin(s.username, true);
  return page.runAction('setup');
}

const ACTIONS = {
  signIn,
  redeemPromo: redeem,
  'onboarding-setup': setupFromButton,
  reopenSignIn: (page) => page.runAction('reopenSignIn'),
  cancelSignIn: (page) => {
    local.driver.cancel();
    return page.runAction('cancelSignIn');
  },
  'switch-account': (page) => {
    page.interaction('vpn.sign_in');
    stopOnboarding();
    closePromo(page);
    page.render();
    return page.runAction('switchAccount');
  },
  openBilling: (page) => {
    page.interaction('vpn.plan');
    local.billingUntil = Date.now() + BILLING_WINDOW_MS;
    local.driver.begin(page.state.username);
    return page.runAction('openBilling');
  },
  'onboarding-check-access': (page) => {
    page.interaction('vpn.onboarding.check_access');
    local.driver.begin(page.state.username);
    return page.runAction('admit');
  },
  admit: (page) => page.runAction('admit'),
  connect: (page) => {
    page.interaction('vpn.connection.connect');
    return page.runAction('connect');
  },
  disconnect: (page) => {
    page.interaction('vpn.connection.disconnect');
    local.driver.cancel();
    return page.runAction('disconnect');
  },
  update: (page) => {
    page.interaction('vpn.update');
    return page.runAction('update');
  },
  'onboarding-later': (page) => {
    stopOnboarding();
    return page.send('dismiss_onboarding');
  },
  'onboarding-controls': (page) => {
    stopOnboarding();
    return page.send('open_surface', { label: 'main' });
  },
  'dismiss-error': (page) => page.dismissError(),
};

function onClick(page, target) {
  const action = target.getAttribute('data-action');
  if (action === 'language') {
    const language = target.getAttribute('data-language');
    if (language !== page.state.language) page.runAction('settings', { language });
    return;
  }
  if (action === 'open-support') {
    openSupport(page, target.getAttribute('data-contextual') === 'true');
    return;
  }
  ACTIONS[action]?.(page);
}

function onEscape(page) {
  if (page.state.phase === 'signingIn') {
    ACTIONS.cancelSignIn(page);
    return;
  }
  stopOnboarding();
  page.send('dismiss_onboarding');
}

function install(page) {
  const doc = page.document;
  const win = page.window;
  doc.addEventListener('click', (event) => {
    const target = event.target.closest?.('[data-action]');
    if (target && !target.disabled) onClick(page, target);
  });
  doc.addEventListener('input', (event) => {
    if (event.target.id === 'promo') page.store.promo = event.target.value;
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') onEscape(page);
    else if (event.key === 'Enter' && event.target.id === 'promo' && page.store.promo.trim()) {
      event.preventDefault();
      if (page.state.phase === 'signedOut') signIn(page);
      else redeem(page);
    }
  });
  win.addEventListener('focus', () => {
    recheckAccess(page);
    pollNow(page);
  });
  win.setInterval(() => {
    if (Date.now() < local.billingUntil) recheckAccess(page);
  }, ACCESS_RECHECK_MS);
  if (page.bridge?.inHost?.()) page.bridge.listen('onboarding-dismissed', () => stopOnboarding());
}

export const welcomeView = {
  html: welcomeHtml,
  viewKey: (page) => (isComplete(page) ? 'complete' : 'welcome'),
  screen: () => 'onboarding',
  step: (page) => onboardingStep(page.state),
  install,
  rendered,
  closePromo,
};
