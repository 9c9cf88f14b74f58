// The main popover: header, routing notice, hero, error alert, session facts, routes, access and
// update cards, footer.
import { CONNECTION_FAILURES } from './errors.js';
import { accessBarPercent, daysLeft, daysLeftText, escapeHtml as e, formatDate, formatDuration, formatSize } from './format.js';
import { heroFor, heroShowsError } from './hero.js';
import { effectiveRouting, isBusy, isSignedIn, routingLocked } from './store.js';
import { requestSupport } from './support-tab.js';
import { onboardingText } from './texts.js';
import pictures from './pictures.js';

const SESSION_PHASES = ['connected', 'connecting', 'disconnecting', 'disconnected'];
const CONFLICT_CODES = ['conflictingNetwork', 'dnsUnavailable', 'routingFailed'];
export const ICONS = {
  power: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 1v7M4.5 3.5a5.5 5.5 0 1 0 7 0" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>',
  cross: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>',
  refresh: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>',
  gear: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="2.5" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" stroke="currentColor" stroke-width="1.5"/></svg>',
};

const local = { promoOpen: false, noticeDismissed: false, counterTimer: null };

// A text named by key, an inline or onboarding text, or an error's message.
export function textOf(page, spec) {
  if (spec === null || spec === undefined) return '';
  if (typeof spec === 'string') return page.t(spec);
  if (spec.inline) return page.inline(spec.inline);
  if (spec.onboarding) return onboardingText(page.state.language, page.platform, spec.onboarding, spec.values);
  if (spec.error) return page.errorMessage(spec.error);
  if (spec.key) return page.t(spec.key) + (spec.suffix || '');
  return '';
}

export function buttonHtml(page, b) {
  const disabled = b.disabled ? ' disabled' : page.disabledFor(b.action);
  const icon = b.icon ? ICONS[b.icon] : '';
  const key = b.protection ? 'protection' : `hero-${b.action}`;
  return `<button type="button" class="btn ${b.style}" data-action="${b.action}" data-key="${key}" data-focus="${key}"${disabled}>${icon}<span>${e(textOf(page, b.text))}</span></button>`;
}

export function promoHtml(page, withHead) {
  const head = withHead
    ? `<div class="promo-head"><label for="promo">${e(page.t('promoCode'))}</label><button type="button" class="text" data-action="cancel-promo" data-focus="cancel-promo">${e(page.t('cancel'))}</button></div>`
    : `<label class="sr-only" for="promo">${e(page.t('promoCode'))}</label>`;
  return (
    `<div class="promo" data-key="promo">${head}<div class="promo-row"><input id="promo" data-focus="promo" autocomplete="off" spellcheck="false" ` +
    `placeholder="${e(page.t('promoCode'))}" value="${e(page.store.promo)}">` +
    `<button type="button" class="btn primary" data-action="redeemPromo" data-focus="activate"${page.disabledFor('redeemPromo')}>${e(page.t('activate'))}</button></div></div>`
  );
}

export function conflictsHtml(page) {
  const s = page.state;
  const list = Array.isArray(s.networkConflicts) ? s.networkConflicts : [];
  if (!CONFLICT_CODES.includes(s.error) || s.phase !== 'disconnected' || list.length === 0) return '';
  const o = (key) => onboardingText(s.language, page.platform, key);
  const items = list
    .map(
      (c, i) =>
        `<li data-key="conflict-${i}"><strong>${e(c.name)}</strong><span>${e(c.process)} · PID ${e(c.pid)}</span>` +
        `<span class="muted">${e(o(c.evidence === 'dnsListener' ? 'dnsListener' : 'runningApp'))}</span></li>`,
    )
    .join('');
  return `<div class="conflicts" data-key="conflicts"><h3>${e(o('detectedApps'))}</h3><ul>${items}</ul><p class="muted">${e(o('causeUnconfirmed'))}</p></div>`;
}

export function heroHtml(page, hero) {
  const s = page.state;
  let subtitle = textOf(page, hero.subtitle);
  if (hero.subtitle === 'endedOn') subtitle = page.t('endedOn', { date: formatDate(s.grantExpiresAt, s.language) });
  const body = hero.body
    .map((part) => {
      if (part.kind === 'button') return buttonHtml(page, part);
      if (part.kind === 'promo') return promoHtml(page, false);
      if (part.kind === 'hint') return `<p class="hint">${e(page.t(part.text))}</p>`;
      if (part.kind === 'progress') return `<div class="progress" role="progressbar" aria-valuenow="${part.percent}"><span style="width:${part.percent}%"></span></div>`;
      if (part.kind === 'conflicts') return conflictsHtml(page);
      return '';
    })
    .join('');
  let footer = '';
  if (hero.footer === 'failure') {
    footer = `<div class="hero-footer"><button type="button" class="link" data-action="open-support" data-focus="hero-support">${e(page.inline('needHand'))}</button><button type="button" class="text" data-action="dismiss-error" data-focus="hero-dismiss">${e(page.t('dismiss'))}</button></div>`;
  } else if (hero.footer === 'support') {
    footer = `<div class="hero-footer"><button type="button" class="link" data-action="open-support" data-focus="hero-support">${e(page.inline('needHand'))}</button></div>`;
  }
  const picture = pictures[hero.picture];
  return (
    `<section class="hero tone-${hero.tone}" data-key="hero" data-rule="${hero.rule}">` +
    `<img class="mascot${hero.moving ? ' moving' : ''}" src="${picture}" alt="" data-key="pic-${hero.picture}">` +
    `<h1 class="hero-title" data-key="title">${e(textOf(page, hero.title))}</h1>` +
    (subtitle ? `<p class="hero-subtitle" data-key="subtitle">${e(subtitle)}</p>` : '') +
    `<div class="hero-body">${body}</div>${footer}</section>`
  );
}

export function sessionValues(page, nowMs) {
  const s = page.state;
  const connected = s.phase === 'connected';
  const session = connected && Number.isFinite(s.connectedSince) ? formatDuration(nowMs / 1000 - s.connectedSince) : '—';
  const stats = connected && s.statisticsAvailable === true;
  return {
    session,
    download: stats ? formatSize(s.receivedBytes || 0, s.language) : '—',
    upload: stats ? formatSize(s.sentBytes || 0, s.language) : '—',
  };
}

function factsHtml(page) {
  const v = sessionValues(page, Date.now());
  const pair = (key) => `<div class="fact"><dt>${e(page.t(key))}</dt><dd data-counter="${key}">${e(v[key])}</dd></div>`;
  return `<dl class="facts" data-key="facts">${pair('session')}${pair('download')}${pair('upload')}</dl>`;
}

function routesHtml(page) {
  const s = page.state;
  const effective = effectiveRouting(s);
  const connected = s.phase === 'connected';
  const apps = Array.isArray(s.apps) && s.apps.length > 0;
  const location = `<button type="button" class="chip" data-action="open-location" data-focus="location" title="${e(page.t('locationFinland'))}">${e(page.t('locationShort'))}</button>`;
  const vpnLane = `<div class="lane vpn" data-key="lane-vpn"><span>${e(page.t(effective === true ? 'vpnLane' : 'allTraffic'))}</span>${location}</div>`;
  const direct =
    effective === true
      ? `<div class="lane direct" data-key="lane-direct"><span>${e(page.t(apps ? 'countrySitesApps' : 'countrySites'))}</span><span class="tag">${e(page.t('directTag'))}</span></div>`
      : '';
  const applying = effective === null && !s.routingPending ? `<p class="hint" data-key="applying">${e(page.t('routingApplying'))}</p>` : '';
  const pending = s.routingPending
    ? `<div class="note" data-key="pending"><p>${e(page.t('routingPendingHint'))}</p><button type="button" class="text" data-action="retry-routing" data-focus="retry-routing"${routingLocked(page.store) ? ' disabled' : ''}>${e(page.t('retry'))}</button></div>`
    : '';
  return (
    `<section class="card routes" data-key="routes"><h2>${e(page.t('routing'))}</h2>` +
    `<div class="lanes${connected ? '' : ' dimmed'}${direct ? ' fork' : ''}">${vpnLane}${direct}</div>${applying}${pending}` +
    `<button type="button" class="row-link" data-action="open-routing" data-focus="open-routing">${e(page.t('routingSettings'))}</button></section>`
  );
}

function accessHtml(page) {
  const s = page.state;
  const known = Number.isFinite(s.grantExpiresAt);
  const days = known ? daysLeft(s.grantExpiresAt, Date.now()) : 0;
  const head = known ? page.t('accessUntil', { date: formatDate(s.grantExpiresAt, s.language) }) : page.t('accessActive');
  const left = known ? daysLeftText(days, s.language === 'ru' ? 'ru' : 'en') : page.t('noEndDate');
  const bar = known ? `<div class="bar"><span style="width:${accessBarPercent(days)}%"></span></div>` : '';
  const promo = local.promoOpen
    ? promoHtml(page, true)
    : `<div class="row"><button type="button" class="text" data-action="openBilling" data-focus="renew"${page.disabledFor('openBilling')}>${e(page.t('renew'))}</button>` +
      `<button type="button" class="text" data-action="open-promo" data-focus="open-promo">${e(page.t('addPromo'))}</button></div>`;
  return `<section class="card access" data-key="access"><div class="row"><span>${e(head)}</span><span class="muted" data-key="days">${e(left)}</span></div>${bar}${promo}</section>`;
}

function updateHtml(page) {
  const s = page.state;
  const offered = s.availableUpdate?.version;
  if (!offered || s.remoteUpdateRequired || s.phase === 'updating' || s.phase === 'restarting') return '';
  const progress = s.updateProgress && s.updateProgress.version === offered ? s.updateProgress : null;
  let text;
  if (progress?.phase === 'ready') text = page.t('updateReady', { version: offered });
  else if (progress?.phase === 'downloading' || progress?.phase === 'verifying') {
    text = page.t('updateBackgroundDownloading', { version: offered });
    if (progress.phase === 'downloading' && Number(progress.percent) > 0) text += ` ${progress.percent}%`;
  } else text = page.t('updateAvailable', { version: offered });
  const button = progress?.phase === 'ready' ? 'restartToUpdate' : 'updateNow';
  return `<section class="card update" data-key="update"><p>${e(text)}</p><button type="button" class="btn secondary" data-action="update" data-focus="update-card"${page.disabledFor('update')}>${e(page.t(button))}</button></section>`;
}

function noticeHtml(page) {
  if (page.state.routingNotice !== true || local.noticeDismissed) return '';
  return (
    `<section class="card notice" data-key="notice"><div class="row"><h2>${e(page.t('routingNoticeTitle'))}</h2>` +
    `<button type="button" class="icon-btn" data-action="dismissRoutingNotice" data-focus="notice-close" aria-label="${e(page.t('close'))}">${ICONS.cross}</button></div>` +
    `<p>${e(page.t('routingNoticeBody'))}</p><div class="row"><button type="button" class="text" data-action="dismissRoutingNotice" data-focus="notice-later">${e(page.t('later'))}</button>` +
    `<button type="button" class="btn primary" data-action="restartComputer" data-focus="notice-restart">${e(page.t('restartNow'))}</button></div></section>`
  );
}

function footerHtml(page) {
  const s = page.state;
  const account = isSignedIn(s)
    ? `<button type="button" class="text account" data-action="open-account" data-focus="account" aria-label="${e(`${page.t('account')}: ${s.username}`)}">${e(s.username)}</button>`
    : '';
  return (
    `<footer class="footer" data-key="footer">${account}<button type="button" class="text" data-action="open-support" data-focus="support">${e(page.inline('support'))}</button>` +
    `<button type="button" class="text" data-action="quit" data-focus="quit">${ICONS.power}<span>${e(page.t('quit'))}</span></button></footer>`
  );
}

export function mainHtml(page) {
  const s = page.state;
  const hero = heroFor(s, isBusy(page.store));
  const failure = typeof s.error === 'string' && CONNECTION_FAILURES.has(s.error);
  const alert = s.error && !heroShowsError(s, hero) && !failure ? page.alertHtml() : '';
  const session = SESSION_PHASES.includes(s.phase) && !failure;
  return (
    `<div class="card-shell" data-key="popover"><header class="header" data-key="header"><img class="app-icon" src="${pictures['app-icon']}" alt="">` +
    `<span class="app-name">${e(page.t('appName'))}</span><button type="button" class="icon-btn" data-action="open-settings" data-focus="gear" aria-label="${e(page.t('settings'))}">${ICONS.gear}</button></header>` +
    noticeHtml(page) +
    heroHtml(page, hero) +
    alert +
    (session ? factsHtml(page) + routesHtml(page) : '') +
    (session && isSignedIn(s) && s.access === 'active' ? accessHtml(page) : '') +
    updateHtml(page) +
    footerHtml(page) +
    `</div>`
  );
}

export function mainViewKey(page) {
  const s = page.state;
  let key;
  if (s.remoteUpdateRequired) key = 'required-update';
  else if (s.phase === 'updating' || s.phase === 'restarting') key = 'updating';
  else if (typeof s.error === 'string' && CONNECTION_FAILURES.has(s.error)) key = 'error';
  else if (SESSION_PHASES.includes(s.phase)) key = 'session';
  else key = s.phase;
  if (s.protectionActive && !['connected', 'connecting', 'disconnecting'].includes(s.phase)) key += ':restore';
  return key;
}

function refreshCounters(page) {
  const values = sessionValues(page, Date.now());
  for (const node of page.document.querySelectorAll('[data-counter]')) {
    const value = values[node.getAttribute('data-counter')];
    if (node.textContent !== value) node.textContent = value;
  }
}

// The promo field of a view whose own state (`view`) says whether it is open; the main popover and
// the settings window's account tab share it.
export function openPromoField(page, view) {
  view.promoOpen = true;
  page.render();
  page.document.getElementById('promo')?.focus();
}

export function closePromoField(page, view) {
  view.promoOpen = false;
  page.store.promo = '';
}

export async function redeemPromoField(page, view) {
  const code = page.store.promo.trim().toUpperCase();
  if (!code) return;
  if (await page.runAction('redeemPromo', { promoCode: code })) {
    closePromoField(page, view);
    page.render();
  }
}

const closePromo = (page) => closePromoField(page, local);

function openSettings(page, tab) {
  try {
    page.window.localStorage.setItem('settings-tab', tab);
  } catch {
    // Storage refused: the settings window opens on its own tab.
  }
  page.send('open_surface', { label: 'settings' });
}

const ANALYTICS = { connect: 'vpn.connection.connect', disconnect: 'vpn.connection.disconnect', update: 'vpn.update', openBilling: 'vpn.plan', signIn: 'vpn.sign_in' };
const HOST_ACTIONS = new Set(['connect', 'disconnect', 'signIn', 'cancelSignIn', 'admit', 'openBilling', 'update', 'restartComputer']);


function onAction(page, action, target) {
  if (ANALYTICS[action]) page.interaction(ANALYTICS[action]);
  if (action === 'signIn') {
    const promo = page.store.promo.trim();
    return page.runAction('signIn', promo ? { promoCode: promo } : {});
  }
  if (HOST_ACTIONS.has(action)) {
    if (action === 'restartComputer') {
      local.noticeDismissed = true;
      page.render();
    }
    return page.runAction(action);
  }
  switch (action) {
    case 'setup':
      return page.openReview('setup');
    case 'cancel-setup':
      return page.closeReview();
    case 'confirm-setup':
      return page.confirmReview();
    case 'dismissRoutingNotice':
      local.noticeDismissed = true;
      page.render();
      return page.runAction(action);
    case 'redeemPromo':
      return redeemPromoField(page, local);
    case 'retry-routing':
      return page.runAction('countryRouting', { countryRouting: page.state.countryRouting === true });
    case 'dismiss-error':
      return page.dismissError();
    case 'open-promo':
      return openPromoField(page, local);
    case 'cancel-promo':
      closePromo(page);
      return page.render();
    case 'open-settings':
      return openSettings(page, 'general');
    case 'open-location':
      page.capture('painted door opened', { feature: 'location', surface: page.surface, platform: page.platform, operation: 'popover_location' });
      return openSettings(page, 'general');
    case 'open-routing':
      return openSettings(page, 'routing');
    case 'open-account':
      return openSettings(page, 'account');
    case 'open-support':
      return requestSupport(page, target?.getAttribute('data-focus') !== 'support');
    case 'quit':
      return page.send('quit_app');
    default:
      return undefined;
  }
}

function install(page) {
  const doc = page.document;
  doc.addEventListener('click', (event) => {
    const target = event.target.closest?.('[data-action]');
    if (!target || target.disabled) return;
    onAction(page, target.getAttribute('data-action'), target);
  });
  doc.addEventListener('input', (event) => {
    if (event.target.id === 'promo') page.store.promo = event.target.value;
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      if (page.review) page.closeReview();
      else if (local.promoOpen || page.store.promo) {
        closePromo(page);
        page.render();
      } else {
        page.send('dismiss_popover');
      }
    } else if (event.key === 'Enter' && event.target.id === 'promo' && page.store.promo.trim()) {
      event.preventDefault();
      if (page.state.phase === 'signedOut') onAction(page, 'signIn');
      else redeemPromoField(page, local);
    }
  });
  doc.addEventListener('pointerdown', (event) => {
    if (page.window.__OVRIM_FRAME__ !== 'gutter') return;
    if (event.target.closest?.('.card-shell')) return;
    if (local.promoOpen) {
      closePromo(page);
      page.render();
    }
    page.send('dismiss_popover');
  });
  local.counterTimer = page.window.setInterval(() => {
    if (doc.visibilityState === 'visible' && page.state.phase === 'connected') refreshCounters(page);
  }, 1000);
}

function visibilityChanged(page) {
  if (page.document.visibilityState === 'visible') refreshCounters(page);
  else if (local.promoOpen) {
    closePromo(page);
    page.render();
  }
}

export const mainView = {
  html: mainHtml,
  viewKey: mainViewKey,
  screen: () => 'connection',
  install,
  refreshCounters,
  closePromo,
  visibilityChanged,
};
