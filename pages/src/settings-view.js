// The settings window: a title, six tabs kept in local storage, the selected tab's form, the
// confirmation sheet and the restart dialog of the app-add flow.
import { accessBarPercent, daysLeft, daysLeftText, escapeHtml as e, formatDate } from './format.js';
import { closePromoField, ICONS, openPromoField, promoHtml, redeemPromoField } from './main-view.js';
import {
  appNameOf, initialTab, isSettingsTab, listedDevices, needsMoreDevices, restartDialogMode, siteDisplayOrder,
  usedDevices, whenText,
} from './settings-logic.js';
import {
  HANDOFF_KEY, agentsTabHtml, integrationRequest, pickUpStoredHandoff, requestSupport, supportAction, supportInput,
  supportTabHtml, takeHandoff,
} from './support-tab.js';
import { effectiveRouting, isBusy, isSignedIn, routingLocked } from './store.js';
import { restartText, supportText } from './texts.js';

export const SITE_FIELD_MAX = 2048;

const local = {
  tab: 'general',
  promoOpen: false,
  confirmation: null,
  info: null,
  routingSection: 'sites',
  siteDraft: '',
  siteOrder: [],
  adding: false,
  noticeDismissed: false,
  dialog: null,
  sheetOpened: false,
};

const TAB_ICONS = {
  general: ICONS.gear,
  routing: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 15V9L3 4m5 5 5-5M3 4V7M3 4h3m7 0v3m0-3h-3" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  account: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="5.5" r="2.8" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M2.5 14.5c.8-3 3-4.3 5.5-4.3s4.7 1.3 5.5 4.3" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  updates: ICONS.refresh,
  agents: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><rect x="2.5" y="5" width="11" height="8.5" rx="2" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M8 2v3" stroke="currentColor" stroke-width="1.5"/><circle cx="6" cy="9" r="1" fill="currentColor"/><circle cx="10" cy="9" r="1" fill="currentColor"/></svg>',
  support: '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M2.5 3.5h11v7h-6l-3 3v-3h-2z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/></svg>',
};
const PLUS = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 3v10M3 8h10" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';
const LAPTOP = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="3.5" width="10" height="7" rx="1" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M1.5 13h13" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>';
const BIN = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 9h5.8l.6-9" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/></svg>';
const INFO = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M8 7v4M8 5v.01" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

const tabLabel = (page, tab) =>
  tab === 'agents' || tab === 'support' ? supportText(page.state.language, tab === 'agents' ? 'tabAgents' : 'tabSupport') : page.t(tab);

const lockedAttr = (page) => (routingLocked(page.store) ? ' disabled' : '');
const switchesAttr = (page) => (isBusy(page.store) ? ' disabled' : '');

function row(key, label, content) {
  return `<div class="form-row" data-key="row-${key}"><div class="row-label">${label}</div><div class="row-content">${content}</div></div>`;
}

function switchHtml(page, name, on, text, hint, disabledAttr) {
  return (
    `<div class="switch-line"><button type="button" class="switch" role="switch" aria-checked="${on}" data-action="switch" data-setting="${name}" data-focus="switch-${name}"${disabledAttr}>` +
    `<span class="switch-knob" aria-hidden="true"></span><span class="switch-text">${e(text)}</span></button>` +
    (hint ? `<p class="hint">${e(hint)}</p>` : '') +
    `</div>`
  );
}

function segmentedHtml(page, setting, current, choices) {
  const buttons = choices
    .map(
      ([value, text]) =>
        `<button type="button" role="radio" class="segment${value === current ? ' selected' : ''}" aria-checked="${value === current}" data-action="segment" data-setting="${setting}" data-value="${value}" data-focus="segment-${setting}-${value}"${switchesAttr(page)}>${e(text)}</button>`,
    )
    .join('');
  return `<div class="segmented" role="radiogroup">${buttons}</div>`;
}

const noteHtml = (page, key, text, action, buttonText) =>
  `<div class="note" data-key="${key}"><p>${e(text)}</p><button type="button" class="text" data-action="${action}" data-focus="${key}"${page.disabledFor(action)}>${e(buttonText)}</button></div>`;

function generalTab(page) {
  const st = page.state;
  const busy = switchesAttr(page);
  let startup = switchHtml(page, 'launchAtLogin', st.launchAtLogin === true, page.t('launch'), '', busy);
  startup += switchHtml(page, 'autoConnect', st.autoConnect === true, page.t('reconnect'), page.t('reconnectHint'), busy);
  if (st.loginApprovalRequired === true) startup += noteHtml(page, 'login-approval', page.t('loginApproval'), 'openSystemSettings', page.t('systemSettings'));
  const link = (page_, text) => `<button type="button" class="link" data-action="web-page" data-page="${page_}" data-focus="web-${page_}">${e(text)} ↗</button>`;
  let html = row('startup', e(page.t('startup')), startup);
  html += row('location', e(page.t('locationLabel')), `<p><span class="dot" aria-hidden="true"></span>${e(page.t('locationFinland'))}</p>${link('request-location', page.t('requestLocation'))}`);
  html += row('dedicated', e(page.t('dedicatedIpLabel')), `<p>${e(page.t('dedicatedIpShared'))}</p>${link('request-dedicated-ip', page.t('requestDedicatedIp'))}<p class="hint">${e(page.t('dedicatedIpHint'))}</p>`);
  if (typeof st.killSwitch === 'boolean') {
    let hint = '';
    if (st.protectionActive === true) hint = page.t('killSwitchArmed');
    else if (st.killSwitch && st.phase !== 'connected') hint = page.t('killSwitchReady');
    else if (!st.killSwitch) hint = page.t('killSwitchHint');
    let content = switchHtml(page, 'killSwitch', st.killSwitch, page.t('killSwitchToggle'), hint, busy);
    if (st.killSwitch && st.protectionActive !== true && st.phase === 'connected') {
      content += noteHtml(page, 'kill-reconnect', page.t('killSwitchReconnectNote'), 'reconnect', page.t('killSwitchReconnect'));
    }
    html += row('kill-switch', e(page.t('killSwitch')), content);
  }
  const mode = st.protocolMode ?? 'auto';
  let protocol = segmentedHtml(page, 'protocolMode', mode, [['auto', page.t('protocolAuto')], ['wireguard', page.t('protocolFast')], ['vless', page.t('protocolBypass')]]);
  protocol += `<p class="hint">${e(page.t('protocolHint'))}</p>`;
  const mismatch = st.phase === 'connected' && ((mode === 'vless' && st.activeTransport !== 'vless') || (mode === 'wireguard' && st.activeTransport !== 'wireguard'));
  if (mismatch) protocol += noteHtml(page, 'protocol-reconnect', page.t('protocolReconnectNote'), 'reconnect', page.t('protocolReconnect'));
  html += row('protocol', e(page.t('protocol')), protocol);
  html += row('language', e(page.t('language')), segmentedHtml(page, 'language', st.language === 'ru' ? 'ru' : 'en', [['en', 'English'], ['ru', 'Русский']]));
  return html;
}

function routingTab(page) {
  const st = page.state;
  const locked = lockedAttr(page);
  let head = '';
  if (st.routingNotice === true && !local.noticeDismissed) {
    head +=
      `<section class="card notice" data-key="notice"><div class="row"><h2>${e(page.t('routingNoticeTitle'))}</h2>` +
      `<button type="button" class="icon-btn" data-action="dismissRoutingNotice" data-focus="notice-close" aria-label="${e(page.t('close'))}">${ICONS.cross}</button></div>` +
      `<p>${e(page.t('routingNoticeBody'))}</p><div class="row"><button type="button" class="text" data-action="dismissRoutingNotice" data-focus="notice-later">${e(page.t('later'))}</button>` +
      `<button type="button" class="btn primary" data-action="restartComputer" data-focus="notice-restart">${e(page.t('restartNow'))}</button></div></section>`;
  }
  if (st.routingPending === true) {
    head += `<div class="note" data-key="pending"><p>${e(page.t('routingPendingHint'))}</p><button type="button" class="text" data-action="retry-routing" data-focus="retry-routing"${locked}>${e(page.t('retry'))}</button></div>`;
  }
  const sites = (local.siteOrder = siteDisplayOrder(local.siteOrder, st.sites));
  const apps = Array.isArray(st.apps) ? st.apps.filter((a) => a && typeof a === 'object') : [];
  const section = (name, key, extra) =>
    `<button type="button" class="section-btn" data-action="section" data-section="${name}" data-focus="section-${name}"${local.routingSection === name ? ' aria-current="true"' : ''}>${e(page.t(key))}${extra}</button>`;
  const side =
    `<nav class="routing-side" aria-label="${e(page.t('routing'))}" data-key="routing-side">` +
    switchHtml(page, 'countryRouting', st.countryRouting === true, page.t('countryRouting'), '', locked) +
    section('country', 'countrySection', '<span class="dot" aria-hidden="true"></span>') +
    section('sites', 'sitesSection', `<span class="count">${sites.length}</span>`) +
    section('apps', 'appsSection', `<span class="count">${apps.length}</span>`) +
    `</nav>`;
  const info = (name, label) =>
    `<button type="button" class="icon-btn" data-action="info" data-info="${name}" data-focus="info-${name}" aria-label="${e(page.t(label))}" aria-expanded="${local.info === name}">${INFO}</button>`;
  const unfolded = (name, text) => (local.info === name ? `<p class="info" data-key="info-${name}">${e(page.t(text))}</p>` : '');
  let body;
  if (local.routingSection === 'country') {
    const effective = effectiveRouting(st);
    const hint = effective === null ? 'routingApplying' : effective ? 'countryRoutingHint' : 'countryRoutingOffHint';
    body = `<h2>${e(page.t('countrySection'))}</h2><p class="hint" data-key="country-hint">${e(page.t(hint))}</p>`;
  } else if (local.routingSection === 'sites') {
    const list = sites.length
      ? `<ul class="list" data-key="site-list">${sites
          .map(
            (site) =>
              `<li data-key="site-${e(site)}"><span class="item-name">${e(site)}</span><button type="button" class="text" data-action="remove-site" data-site="${e(site)}" data-focus="remove-site-${e(site)}" aria-label="${e(`${page.t('remove')} ${site}`)}"${locked}>${e(page.t('remove'))}</button></li>`,
          )
          .join('')}</ul>`
      : `<p class="muted" data-key="no-sites">${e(page.t('noSites'))}</p>`;
    body =
      `<div class="section-head"><h2>${e(page.t('websiteExceptions'))}</h2>${info('sites', 'aboutSites')}</div>${unfolded('sites', 'sitesInfo')}` +
      `<form class="site-form" data-form="direct-site" data-key="site-form"><input name="site" type="text" inputmode="url" maxlength="${SITE_FIELD_MAX}" required autocomplete="off" spellcheck="false" data-focus="site-field" ` +
      `placeholder="${e(page.t('sitePlaceholder'))}" aria-label="${e(page.t('sitePlaceholder'))}" value="${e(local.siteDraft)}"${locked}>` +
      `<button type="submit" class="btn secondary" data-focus="add-site"${locked}>${e(page.t('addSite'))}</button></form>${list}`;
  } else {
    const list = apps.length
      ? `<ul class="list" data-key="app-list">${apps
          .map(
            (app) =>
              `<li data-key="app-${e(app.path)}"><div class="item-text"><span class="item-name">${e(app.name ?? appNameOf(app.path))}</span>` +
              `<span class="muted item-path" title="${e(app.path)}">${e(app.path)}</span>` +
              (app.available === false ? `<span class="tag warn">${e(page.t('appUnavailable'))}</span>` : '') +
              `</div><button type="button" class="text" data-action="remove-app" data-path="${e(app.path)}" data-focus="remove-app-${e(app.path)}" aria-label="${e(`${page.t('remove')} ${app.name ?? app.path}`)}"${locked}>${e(page.t('remove'))}</button></li>`,
          )
          .join('')}</ul>`
      : `<p class="muted" data-key="no-apps">${e(page.t('noApps'))}</p>`;
    // One flow at a time: a click during a flow is ignored, the button stays focusable for the dialog's return.
    const addDisabled = routingLocked(page.store) ? ' disabled' : '';
    body =
      `<div class="section-head"><h2>${e(page.t('appExceptions'))}</h2>${info('apps', 'aboutApps')}` +
      `<button type="button" class="btn secondary" data-action="add-app" data-focus="add-app"${addDisabled}>${PLUS}<span>${e(page.t('addApp'))}</span></button></div>${unfolded('apps', 'appsInfo')}${list}`;
  }
  const inactive = effectiveRouting(st) === false ? ' inactive' : '';
  return `${head}<div class="routing-area${inactive}" data-key="routing-area">${side}<div class="routing-section" data-key="section-${local.routingSection}">${body}</div></div>`;
}

function accountTab(page) {
  const st = page.state;
  if (st.phase === 'signingIn') {
    return row(
      'signed-in',
      e(page.t('signedInAs')),
      `<p>${e(page.t('signingInHint'))}</p><div class="row"><button type="button" class="text" data-action="reopenSignIn" data-focus="reopen-sign-in">${e(page.t('retry'))}</button>` +
        `<button type="button" class="text" data-action="cancelSignIn" data-focus="cancel-sign-in">${e(page.t('cancel'))}</button></div>`,
    );
  }
  if (!isSignedIn(st)) {
    return row(
      'signed-in',
      e(page.t('signedInAs')),
      `<p>${TAB_ICONS.account}<span>${e(page.t('notSignedIn'))}</span></p><button type="button" class="btn primary" data-action="signIn" data-focus="sign-in"${page.disabledFor('signIn')}>${e(page.t('signIn'))}</button>`,
    );
  }
  let html = row(
    'signed-in',
    e(page.t('signedInAs')),
    `<p class="username">${e(st.username)}</p><p class="muted">${e(page.t('authAccount'))}</p><div class="row">` +
      `<button type="button" class="text" data-action="ask" data-confirm="switchAccount" data-focus="ask-switch"${page.disabledFor('ask')}>${e(page.t('changeAccount'))}</button>` +
      `<button type="button" class="text" data-action="ask" data-confirm="signOut" data-focus="ask-sign-out"${page.disabledFor('ask')}>${e(page.t('signOutEllipsis'))}</button></div>`,
  );
  const active = st.access === 'active';
  const known = Number.isFinite(st.grantExpiresAt);
  let access = `<h3>${e(active ? (known ? page.t('until', { date: formatDate(st.grantExpiresAt, st.language, true) }) : page.t('accessActive')) : page.t('noAccess'))}</h3>`;
  if (active) {
    const days = known ? daysLeft(st.grantExpiresAt, Date.now()) : 0;
    access += `<span class="tag" data-key="days">${e(known ? daysLeftText(days, st.language === 'ru' ? 'ru' : 'en') : page.t('noEndDate'))}</span>`;
    if (known) access += `<div class="bar"><span style="width:${accessBarPercent(days)}%"></span></div>`;
  }
  access += local.promoOpen
    ? promoHtml(page, true)
    : `<div class="row"><button type="button" class="text" data-action="openBilling" data-focus="plans"${page.disabledFor('openBilling')}>${e(page.t('plans'))}</button>` +
      `<button type="button" class="text" data-action="open-promo" data-focus="open-promo">${e(page.t('enterPromo'))}</button></div>`;
  html += row('access', e(page.t('access')), access);
  const devices = listedDevices(st.devices);
  const connected = st.phase === 'connected';
  const items = devices
    .map((d) => {
      const revoked = d.status === 'revoked';
      let status;
      if (d.current === true && connected) status = page.t('connectedNow');
      else if (!revoked && d.enforcement === 'pending') status = page.t('waitingGateway');
      else if (Number.isFinite(d.lastHandshakeAt)) status = page.t('lastSeen', { when: whenText(d.lastHandshakeAt, Date.now(), st.language, (k, v) => page.t(k, v)) });
      else status = page.t('notSeen');
      let right;
      if (d.current === true) right = `<span class="tag">${e(page.t('thisDeviceTag'))}</span>`;
      else if (revoked) right = `<span class="tag warn">${e(page.t('removing'))}</span>`;
      else right = `<button type="button" class="text" data-action="ask" data-confirm="device" data-device="${e(d.id)}" data-focus="remove-device-${e(d.id)}"${page.disabledFor('ask-device')}>${e(page.t('remove'))}</button>`;
      return `<li data-key="device-${e(d.id)}">${LAPTOP}<div class="item-text"><span class="item-name">${e(d.name)}</span><span class="muted">${e(status)}</span></div>${right}</li>`;
    })
    .join('');
  let list = devices.length ? `<ul class="list devices" data-key="device-list">${items}</ul>` : `<p class="muted" data-key="no-devices">${e(page.t('noDevices'))}</p>`;
  if (Number.isFinite(st.deviceLimit)) {
    const used = usedDevices(st.devices);
    let hint = page.t('devicesHint', { used, limit: st.deviceLimit });
    if (used >= st.deviceLimit) hint += ` ${page.t('devicesFullHint')}`;
    list += `<p class="hint" data-key="devices-hint">${e(hint)}</p>`;
    if (needsMoreDevices(used, st.deviceLimit)) {
      list += `<button type="button" class="pill" data-action="web-page" data-page="request-devices" data-focus="more-devices">${e(page.t('needMoreDevices'))} ↗</button>`;
    }
  }
  html += row('devices', e(page.t('devices')), list);
  return html;
}

function updatesTab(page) {
  const st = page.state;
  const changelog = st.language === 'ru' ? 'changelog-ru' : 'changelog-en';
  let html = row(
    'version',
    e(page.t('version')),
    `<p>${e(page.t('appName'))} ${e(st.appVersion ?? '—')}<span class="dot" aria-hidden="true"></span>` +
      `<button type="button" class="link" data-action="web-page" data-page="${changelog}" data-focus="whats-new">${e(page.t('whatsNew'))} →</button></p>`,
  );
  const offered = st.availableUpdate?.version;
  const progress = st.updateProgress && typeof st.updateProgress === 'object' && (!offered || st.updateProgress.version === offered) ? st.updateProgress : null;
  const version = offered ?? progress?.version;
  const inFlow = st.phase === 'updating' || st.phase === 'restarting';
  const fetching = progress?.phase === 'downloading' || progress?.phase === 'verifying';
  const percent = Number(progress?.percent) || 0;
  let text;
  let muted = '';
  if (progress?.phase === 'ready') text = `${page.t('updateReady', { version })}.`;
  else if (fetching && !inFlow) {
    text = page.t('updateBackgroundDownloading', { version });
    if (progress.phase === 'downloading' && percent > 0) text += ` ${percent}%`;
  } else if (offered) text = `${page.t('updateAvailable', { version: offered })}.`;
  else if (Number.isFinite(st.updateCheckedAt)) {
    text = page.t('upToDate');
    muted = page.t('lastChecked', { when: whenText(st.updateCheckedAt, Date.now(), st.language, (k, v) => page.t(k, v)) });
  } else text = page.t('notChecked');
  const bar = `<div class="progress" role="progressbar" aria-valuenow="${percent}"><span style="width:${Math.max(4, Math.min(100, percent))}%"></span></div>`;
  const button = (key, action, icon = '') =>
    `<button type="button" class="btn secondary" data-action="${action}" data-focus="updates-${action}"${page.disabledFor(action)}>${icon}<span>${e(page.t(key))}</span></button>`;
  const hint = (key) => `<p class="hint">${e(page.t(key))}</p>`;
  let controls;
  if (inFlow && progress) controls = bar + hint('updateFlow');
  else if (progress?.phase === 'ready') controls = button('restartToUpdate', 'update') + hint('updateReadyHint');
  else if (fetching) controls = bar + button('updateNow', 'update') + hint('updateFlow');
  else if (offered) controls = button('updateNow', 'update') + hint('updateFlow');
  else controls = button('checkUpdates', 'checkUpdates', ICONS.refresh);
  html += row('update-status', e(page.t('updateStatus')), `<p data-key="update-text">${e(text)}</p>${muted ? `<p class="muted">${e(muted)}</p>` : ''}${controls}`);
  html += row(
    'this-device',
    e(page.t('thisDevice')),
    `<button type="button" class="btn danger" data-action="ask" data-confirm="uninstall" data-focus="ask-uninstall"${page.disabledFor('ask-uninstall')}>${BIN}<span>${e(page.t('uninstallEllipsis'))}</span></button>`,
  );
  return html;
}

const CONFIRMATIONS = {
  switchAccount: ['confirmSwitchAccount', 'changeAccount', 'primary'],
  signOut: ['confirmSignOut', 'signOut', 'danger'],
  uninstall: ['confirmUninstall', 'uninstall', 'danger'],
};

function sheetHtml(page) {
  const c = local.confirmation;
  if (c === null) return '';
  const [text, button, style] = CONFIRMATIONS[c] ?? ['confirmRemove', 'removeDevice', 'danger'];
  return (
    `<div class="scrim" data-key="sheet"><div class="sheet" role="alertdialog" aria-modal="true" aria-describedby="sheet-text" data-trap="">` +
    `<p id="sheet-text">${e(page.t(text))}</p><div class="row">` +
    `<button type="button" class="btn secondary" data-action="cancel-confirm" data-focus="cancel-confirm">${e(page.t('cancel'))}</button>` +
    `<button type="button" class="btn ${style}" data-action="confirm" data-focus="confirm"${page.disabledFor('confirm')}>${e(page.t(button))}</button></div></div></div>`
  );
}

function dialogHtml(page) {
  const d = local.dialog;
  if (!d) return '';
  const r = (key, values) => restartText(page.state.language, key, values);
  const name = appNameOf(d.path);
  const running = d.mode === 'running' && !d.failed;
  const title = running ? r('title', { name }) : r('saved', { name });
  const description = d.failed ?? d.mode;
  const secondary = d.waiting ? 'stopWaiting' : running ? 'later' : 'close';
  return (
    `<div class="scrim" data-key="restart"><div class="sheet restart-dialog" role="dialog" aria-modal="true" aria-labelledby="restart-title" data-trap="" data-mode="${d.mode}">` +
    `<h2 id="restart-title">${e(title)}</h2><p class="muted item-path" title="${e(d.path)}">${e(d.path)}</p>` +
    `<p data-key="restart-text">${e(r(description))}</p>` +
    (d.waiting ? `<p class="hint" role="status" data-key="restart-waiting">${e(r('waiting'))}</p>` : '') +
    `<div class="row"><button type="button" class="btn secondary" data-action="restart-secondary" data-focus="restart-secondary"${d.secondaryBusy ? ' disabled' : ''}>${e(r(secondary))}</button>` +
    (running ? `<button type="button" class="btn primary" data-action="restart-app" data-focus="restart-app"${d.waiting ? ' disabled' : ''}>${e(r('restart'))}</button>` : '') +
    `</div></div></div>`
  );
}

const TAB_BODIES = { general: generalTab, routing: routingTab, account: accountTab, updates: updatesTab, agents: agentsTabHtml, support: supportTabHtml };

export function settingsHtml(page) {
  const st = page.state;
  const tabs = ['general', 'routing', 'account', 'updates', 'agents', 'support']
    .map((tab) => {
      const badge = tab === 'updates' && (st.availableUpdate || st.remoteUpdateRequired === true) ? '<span class="badge" aria-hidden="true"></span>' : '';
      return (
        `<button type="button" class="tab" role="tab" aria-selected="${tab === local.tab}" data-action="tab" data-tab="${tab}" data-focus="tab-${tab}">` +
        `${TAB_ICONS[tab]}<span>${e(tabLabel(page, tab))}</span>${badge}</button>`
      );
    })
    .join('');
  const alert = local.tab !== 'support' && st.error ? `<div class="alert-row" data-key="alert-row">${page.alertHtml()}</div>` : '';
  return (
    `<div class="card-shell settings" data-key="settings"><header class="settings-head drag" data-key="head"><h1>${e(tabLabel(page, local.tab))}</h1></header>` +
    `<nav class="tabs drag" role="tablist" data-key="tabs">${tabs}</nav>${alert}` +
    `<div class="tab-body" data-key="tab-${local.tab}">${TAB_BODIES[local.tab](page)}</div>` +
    sheetHtml(page) +
    dialogHtml(page) +
    `</div>`
  );
}

function storeTab(page, tab) {
  try {
    page.window.localStorage.setItem('settings-tab', tab);
  } catch {
    // Storage refused: the tab still changes in this window.
  }
}

// Selects a tab: stores it (unless it came from storage), closes the promo field, renders and
// refreshes what the tab shows.
function selectTab(page, tab, { store = true } = {}) {
  const changed = tab !== local.tab;
  local.tab = tab;
  if (store) storeTab(page, tab);
  local.promoOpen = false;
  page.render();
  if (changed) refreshTab(page);
}

function refreshTab(page) {
  if (local.tab === 'agents') integrationRequest(page, 'cli', 'status');
  else if (local.tab === 'account' && isSignedIn(page.state)) page.runAction('devices');
}

const closePromo = (page) => closePromoField(page, local);


async function reconnect(page) {
  if (await page.runAction('disconnect')) await page.runAction('connect');
}

function openSheet(page, confirmation) {
  local.confirmation = confirmation;
  page.render();
  page.document.querySelector('[data-action="cancel-confirm"]')?.focus();
}

function closeSheet(page) {
  local.confirmation = null;
  page.render();
}

function confirm(page) {
  const c = local.confirmation;
  local.confirmation = null;
  if (c === null) return undefined;
  if (CONFIRMATIONS[c]) {
    closePromo(page);
    page.render();
    return page.runAction(c);
  }
  page.render();
  return page.runAction('revoke', { deviceID: c });
}

async function addSite(page, form) {
  const field = form.querySelector('input[name="site"]');
  const text = field ? field.value : '';
  local.siteDraft = text;
  if (routingLocked(page.store) || !text.trim()) return;
  if ((await page.runAction('siteAdd', { siteURL: text })) && local.siteDraft === text) {
    local.siteDraft = '';
    page.render();
  }
}

// The restart dialog: resolves when it closes; the flow then releases what the host prepared.
function showDialog(page, path, mode) {
  return new Promise((resolve) => {
    local.dialog = { path, mode, waiting: false, failed: null, secondaryBusy: false, close: resolve };
    page.render();
    page.document.querySelector('[data-action="restart-secondary"]')?.focus();
  });
}

function closeDialog(page) {
  const d = local.dialog;
  if (!d) return;
  local.dialog = null;
  page.render();
  page.document.querySelector('[data-action="add-app"]')?.focus();
  d.close();
}

async function restartApp(page) {
  const d = local.dialog;
  if (!d || d.waiting || d.mode !== 'running' || d.failed) return;
  d.waiting = true;
  page.render();
  page.document.querySelector('[data-action="restart-secondary"]')?.focus();
  try {
    await page.bridge.invoke('finish_app_restart', { restart: true });
    if (local.dialog === d) closeDialog(page);
  } catch (error) {
    if (local.dialog !== d) return;
    d.waiting = false;
    d.secondaryBusy = false;
    d.failed = error === 'reopenFailed' ? 'opening' : 'manual';
    page.render();
  }
}

async function dialogSecondary(page) {
  const d = local.dialog;
  if (!d || d.secondaryBusy) return;
  if (!d.waiting) {
    closeDialog(page);
    return;
  }
  d.secondaryBusy = true;
  page.render();
  try {
    await page.bridge.invoke('finish_app_restart', { restart: false });
    if (local.dialog === d) closeDialog(page);
  } catch {
    d.secondaryBusy = false;
    page.render();
  }
}

// Adding an application: pick, add, ask whether it runs, and offer the restart.
async function addApp(page) {
  if (local.adding || routingLocked(page.store) || !page.bridge?.inHost?.()) return;
  local.adding = true;
  let prepared = false;
  try {
    const chosen = await page.bridge.invoke('pick_app', { language: page.state.language === 'ru' ? 'ru' : 'en' });
    if (typeof chosen !== 'string' || !chosen || routingLocked(page.store)) return;
    const known = new Set((page.state.apps ?? []).map((a) => a?.path));
    await page.runAction('appAdd', { appPath: chosen });
    const addedPaths = (Array.isArray(page.state.apps) ? page.state.apps : []).map((a) => a?.path).filter((p) => typeof p === 'string' && !known.has(p));
    if (addedPaths.length === 0) return;
    prepared = true;
    let answer;
    try {
      answer = await page.bridge.invoke('prepare_app_restart', { addedPaths });
    } catch {
      answer = 'manual';
    }
    if (answer === 'closed') return;
    await showDialog(page, chosen, restartDialogMode(answer, page.state));
  } catch {
    // Any failure of the flow's commands ends it silently.
  } finally {
    if (prepared) page.send('finish_app_restart', { restart: false });
    local.adding = false;
    page.render();
  }
}

// Request links of features that do not exist yet, by the feature word product analytics uses.
const PAINTED_DOORS = { 'request-location': 'location', 'request-dedicated-ip': 'dedicated_ip', 'request-devices': 'more_devices', 'request-feature': 'other' };

// Page-side product analytics: the module attaches itself to the page as `productAnalytics` with a
// capture(name, properties) call; until it does, these events go nowhere.
function productEvent(page, name, properties) {
  page.productAnalytics?.capture?.(name, { surface: page.surface, platform: page.platform, ...properties });
}

function openWebPage(page, name) {
  if (name.startsWith('changelog-')) productEvent(page, 'changelog clicked', { operation: 'changelog' });
  else if (PAINTED_DOORS[name]) productEvent(page, 'painted door opened', { feature: PAINTED_DOORS[name] });
  return page.send('open_web_page', { page: name });
}

const ANALYTICS = { connect: 'vpn.connection.connect', disconnect: 'vpn.connection.disconnect', update: 'vpn.update', openBilling: 'vpn.plan', signIn: 'vpn.sign_in' };
const HOST_ACTIONS = new Set(['signIn', 'reopenSignIn', 'cancelSignIn', 'openBilling', 'openSystemSettings', 'checkUpdates', 'update', 'restartComputer']);

function onAction(page, action, target) {
  if (ANALYTICS[action]) page.interaction(ANALYTICS[action]);
  if (supportAction(page, action, target)) return undefined;
  if (HOST_ACTIONS.has(action)) {
    if (action === 'restartComputer') {
      local.noticeDismissed = true;
      page.render();
    }
    return page.runAction(action);
  }
  const st = page.state;
  switch (action) {
    case 'tab': {
      const tab = target.getAttribute('data-tab');
      if (tab !== local.tab) page.interaction('vpn.tab.select', { screen: tab });
      return selectTab(page, tab);
    }
    case 'switch': {
      const setting = target.getAttribute('data-setting');
      const shown = target.getAttribute('aria-checked') === 'true';
      if (setting === 'countryRouting') {
        page.interaction('vpn.routing.toggle', { analyticsState: shown ? 'off' : 'on' });
        if (routingLocked(page.store)) return undefined;
        return page.runAction('countryRouting', { countryRouting: !shown });
      }
      return page.runAction('settings', { [setting]: !shown });
    }
    case 'segment': {
      const setting = target.getAttribute('data-setting');
      const value = target.getAttribute('data-value');
      const current = setting === 'language' ? (st.language === 'ru' ? 'ru' : 'en') : (st.protocolMode ?? 'auto');
      return value === current ? undefined : page.runAction('settings', { [setting]: value });
    }
    case 'reconnect':
      return reconnect(page);
    case 'web-page':
      return openWebPage(page, target.getAttribute('data-page'));
    case 'dismissRoutingNotice':
      local.noticeDismissed = true;
      page.render();
      return page.runAction(action);
    case 'retry-routing':
      return page.runAction('countryRouting', { countryRouting: st.countryRouting === true });
    case 'section':
      local.routingSection = target.getAttribute('data-section');
      local.info = null;
      return page.render();
    case 'info': {
      const name = target.getAttribute('data-info');
      local.info = local.info === name ? null : name;
      return page.render();
    }
    case 'remove-site':
      return page.runAction('siteRemove', { siteURL: target.getAttribute('data-site') });
    case 'remove-app':
      return page.runAction('appRemove', { appPath: target.getAttribute('data-path') });
    case 'add-app':
      return addApp(page);
    case 'restart-app':
      return restartApp(page);
    case 'restart-secondary':
      return dialogSecondary(page);
    case 'ask': {
      const kind = target.getAttribute('data-confirm');
      return openSheet(page, kind === 'device' ? target.getAttribute('data-device') : kind);
    }
    case 'cancel-confirm':
      return closeSheet(page);
    case 'confirm':
      return confirm(page);
    case 'open-promo':
      return openPromoField(page, local);
    case 'cancel-promo':
      closePromo(page);
      return page.render();
    case 'redeemPromo':
      return redeemPromoField(page, local);
    case 'dismiss-error':
      return page.dismissError();
    case 'open-support':
      return requestSupport(page, true);
    default:
      return undefined;
  }
}

// Tab and Shift+Tab stay inside an open sheet or dialog.
function trapTab(page, event) {
  const trap = page.document.querySelector('[data-trap]');
  if (!trap) return;
  const items = [...trap.querySelectorAll('button:not([disabled]), textarea, input')];
  if (items.length === 0) return;
  const index = items.indexOf(page.document.activeElement);
  const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : index === items.length - 1 || index < 0 ? 0 : index + 1;
  event.preventDefault();
  items[next].focus();
}

function install(page) {
  const doc = page.document;
  const win = page.window;
  let stored = null;
  try {
    stored = win.localStorage.getItem('settings-tab');
  } catch {
    stored = null;
  }
  local.tab = initialTab(stored);
  doc.addEventListener('click', (event) => {
    const target = event.target.closest?.('[data-action]');
    if (!target || target.disabled) return;
    onAction(page, target.getAttribute('data-action'), target);
  });
  doc.addEventListener('submit', (event) => {
    const form = event.target;
    if (form?.getAttribute?.('data-form') !== 'direct-site') return;
    event.preventDefault();
    addSite(page, form);
  });
  doc.addEventListener('input', (event) => {
    if (event.target.id === 'promo') page.store.promo = event.target.value;
    else if (event.target.name === 'site') local.siteDraft = event.target.value;
    else supportInput(event);
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Tab' && (local.confirmation !== null || local.dialog)) trapTab(page, event);
    else if (event.key === 'Escape') {
      if (local.dialog) dialogSecondary(page);
      else if (local.confirmation !== null) closeSheet(page);
      else if (local.promoOpen) {
        closePromo(page);
        page.render();
      }
    } else if (event.key === 'Enter' && event.target.id === 'promo' && page.store.promo.trim()) {
      event.preventDefault();
      if (page.state.phase === 'signedOut') onAction(page, 'signIn');
      else redeemPromoField(page, local);
    }
  });
  win.addEventListener('storage', (event) => {
    if (event.key === 'settings-tab' && isSettingsTab(event.newValue)) selectTab(page, event.newValue, { store: false });
    else if (event.key === HANDOFF_KEY && event.newValue !== null) {
      takeHandoff(page, event.newValue);
      if (local.tab === 'support') page.render();
      else selectTab(page, 'support', { store: false });
    }
  });
}

// After the first status reply: the stored hand-off, then the open tab's refresh. True when the
// support draft changed.
function afterStatus(page) {
  const changed = pickUpStoredHandoff(page);
  refreshTab(page);
  return changed;
}

export const settingsView = {
  html: settingsHtml,
  viewKey: () => local.tab,
  screen: () => local.tab,
  install,
  closePromo,
  afterStatus,
  selectTab,
};
