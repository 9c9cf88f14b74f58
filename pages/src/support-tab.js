// The support link every page carries, the support hand-off between windows, and the settings
// window's support and agents tabs.
import { SUPPORT_CHAT_LINK } from './config.js';
import { escapeHtml as e } from './format.js';
import { qrSvg } from './qr.js';
import { draftFromHandoff, supportTopic } from './settings-logic.js';
import { supportText } from './texts.js';

// Where support is reached: the chat link is a build setting the tray app shares (it opens it for
// `open_support`); the bot's handle is its last path segment.
export const SUPPORT_LINK = SUPPORT_CHAT_LINK;
export const SUPPORT_HANDLE = new URL(SUPPORT_LINK).pathname.replace(/^\/+|\/+$/g, '');
export const COPIED_MS = 2500;
// The host refuses longer drafts; the field stops there.
export const SUPPORT_DRAFT_MAX = 1500;
export const HANDOFF_KEY = 'support-request';

const support = { draft: '', contextual: false, copied: '', error: '', exportState: 'idle', copiedTimer: null };
const agents = { integration: null, pending: false, failure: '' };
let qrMarkup = null;

const s = (page, key, values) => supportText(page.state.language, key, values);
const storage = (page) => {
  try {
    return page.window.localStorage;
  } catch {
    return null;
  }
};

// Takes a hand-off record: a fresh, known one prepares the draft; anything else leaves no draft.
export function takeHandoff(page, record) {
  const before = support.draft;
  const prepared = draftFromHandoff(record, Date.now(), page.state.appVersion);
  support.draft = prepared ? prepared.draft : '';
  support.contextual = prepared ? prepared.contextual : false;
  support.copied = '';
  support.error = '';
  return support.draft !== before;
}

// At start, after the first snapshot: the stored hand-off is read once and deleted.
export function pickUpStoredHandoff(page) {
  const store = storage(page);
  const record = store?.getItem(HANDOFF_KEY);
  if (record === null || record === undefined) return false;
  store.removeItem(HANDOFF_KEY);
  return takeHandoff(page, record);
}

// The support link: hands the topic to the settings window's support tab. `contextual` is the
// "Need a hand?" form beside errors and in setup views.
export function requestSupport(page, contextual) {
  page.interaction('vpn.support');
  const record = { topic: contextual ? supportTopic(page.state) : 'general', at: Date.now() };
  takeHandoff(page, record);
  const store = storage(page);
  try {
    store?.setItem(HANDOFF_KEY, JSON.stringify(record));
    store?.setItem('settings-tab', 'support');
  } catch {
    // Storage refused: the settings window opens without the topic.
  }
  if (page.surface === 'settings') page.view.selectTab(page, 'support', { store: false });
  else page.send('open_surface', { label: 'settings' });
}

const ARROW = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8h9M9 4.5 12.5 8 9 11.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';
const CHECK = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="m3.5 8.5 3 3 6-7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/></svg>';
const HAND_ARROW = '<svg class="hand-arrow" viewBox="0 0 40 24" aria-hidden="true"><path d="M2 4c12 0 22 4 30 14m0 0-1-7m1 7-7-1" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>';

const EXPORT_RESULTS = { saving: 'saving', saved: 'saved', partial: 'partial', failed: 'failed' };

function contactCard(page) {
  if (qrMarkup === null) qrMarkup = qrSvg(SUPPORT_LINK, { size: 148, label: s(page, 'qrLabel', { link: SUPPORT_LINK }) });
  const copiedHandle = support.copied === 'support-copy-handle';
  const handleLabel = copiedHandle ? `${CHECK}<span>${e(s(page, 'copied'))}</span>` : `<span>${e(s(page, 'copyHandle'))}</span>`;
  const draft = support.contextual
    ? `<label class="field-label" for="support-draft">${e(s(page, 'messageLabel'))}</label>` +
      `<textarea id="support-draft" data-focus="support-draft" maxlength="${SUPPORT_DRAFT_MAX}" rows="4">${e(support.draft)}</textarea>` +
      `<button type="button" class="text" data-action="support-copy-draft" data-focus="support-copy-draft"><span aria-live="polite">${e(s(page, support.copied === 'support-copy-draft' ? 'copied' : 'copyMessage'))}</span></button>`
    : '';
  const error = support.error ? `<p class="support-error" role="alert" data-key="support-error">${e(support.error)}</p>` : '';
  return (
    `<section class="card contact" data-key="contact"><div class="contact-qr"><p class="hand-note">${e(s(page, 'handNote'))}${HAND_ARROW}</p>${qrMarkup}</div>` +
    `<h2 class="contact-title">${e(s(page, 'talkTitle'))}<br>${e(s(page, 'talkPlace'))}</h2>` +
    `<button type="button" class="btn primary" data-action="support-telegram" data-focus="support-telegram"><span>${e(s(page, 'openTelegram'))}</span>${ARROW}</button>` +
    `<button type="button" class="btn secondary handle" data-action="support-copy-handle" data-focus="support-copy-handle" aria-label="${e(s(page, copiedHandle ? 'copied' : 'copyHandle'))}">` +
    `<span class="handle-text">@${e(SUPPORT_HANDLE)}</span><span class="copy-state" aria-live="polite">${handleLabel}</span></button>` +
    `${draft}${error}</section>`
  );
}

function diagnosticsCard(page) {
  const state = support.exportState;
  const button = state === 'saving' ? 'diagSaving' : state === 'failed' ? 'diagRetry' : 'diagSave';
  const result = EXPORT_RESULTS[state];
  const area = result
    ? `<div class="export-result" data-key="export-${result}" role="${result === 'failed' ? 'alert' : 'status'}"><strong>${e(s(page, `${result}Title`))}</strong><p class="muted">${e(s(page, `${result}Text`))}</p></div>`
    : '';
  const telegram =
    state === 'saved' || state === 'partial'
      ? `<button type="button" class="btn secondary" data-action="support-telegram" data-focus="export-telegram"><span>${e(s(page, 'openTelegram'))}</span>${ARROW}</button>`
      : '';
  return (
    `<section class="card diagnostics" data-key="diagnostics"><h2>${e(s(page, 'diagTitle'))}</h2><p class="muted">${e(s(page, 'diagText'))}</p>` +
    `<button type="button" class="btn secondary" data-action="support-save" data-focus="support-save"${state === 'saving' ? ' disabled aria-disabled="true"' : ''}>${e(s(page, button))}</button>` +
    `${area}${telegram}</section>`
  );
}

function requestCard(page) {
  return (
    `<section class="card request" data-key="request"><h2>${e(s(page, 'requestTitle'))}</h2><p class="muted">${e(s(page, 'requestText'))}</p>` +
    `<button type="button" class="text" data-action="web-page" data-page="request-feature" data-focus="request-feature">${e(s(page, 'requestButton'))}</button></section>`
  );
}

export const supportTabHtml = (page) => contactCard(page) + diagnosticsCard(page) + requestCard(page);

const SKILL_NAMES = { codex: 'Codex', claude: 'Claude' };

function integrationButton(page, target, operation, key) {
  const disabled = agents.pending ? ' disabled' : '';
  return `<button type="button" class="btn secondary small" data-action="integration" data-target="${e(target)}" data-operation="${operation}" data-focus="integration-${e(target)}-${operation}"${disabled}>${e(s(page, key))}</button>`;
}

function skillLine(page, skill) {
  const status = skill?.status;
  let note = '';
  let buttons;
  if (status === 'installed' || status === 'update_available') note = s(page, 'installed');
  if (status === 'external' || status === 'external_or_modified') {
    note = s(page, 'external');
    buttons = '';
  } else if (status === 'update_available') {
    buttons = integrationButton(page, skill.target, 'install', 'update') + integrationButton(page, skill.target, 'remove', 'remove');
  } else if (status === 'installed') {
    buttons = integrationButton(page, skill.target, 'remove', 'remove');
  } else {
    buttons = integrationButton(page, skill.target, 'install', 'install');
  }
  const name = SKILL_NAMES[skill?.target] ?? String(skill?.target ?? '');
  return (
    `<li class="skill" data-key="skill-${e(skill?.target)}"><div class="skill-head"><strong>${e(name)}</strong>` +
    (note ? `<span class="muted skill-note">${e(note)}</span>` : '') +
    `</div><div class="skill-buttons">${buttons}</div></li>`
  );
}

export function agentsTabHtml(page) {
  const view = agents.integration;
  const known = view && typeof view === 'object';
  const executable = known && typeof view.executable === 'string' ? view.executable : null;
  const cli =
    `<div class="form-row" data-key="row-cli"><div class="row-label">${e(s(page, 'cli'))}</div><div class="row-content">` +
    `<code class="code-box" data-key="cli-path">${e(executable ?? s(page, 'loading'))}</code>` +
    (known ? integrationButton(page, 'cli', view.cliInstalled ? 'remove' : 'install', view.cliInstalled ? 'remove' : 'install') : '') +
    `</div></div>`;
  const skills = known && Array.isArray(view.skills) ? view.skills : null;
  const skillRow =
    `<div class="form-row" data-key="row-skill"><div class="row-label">${e(s(page, 'skill'))}</div><div class="row-content">` +
    `<p class="muted">${e(s(page, 'skillIntro'))}</p>` +
    (skills ? `<ul class="skills">${skills.map((k) => skillLine(page, k)).join('')}</ul>` : `<p class="muted" data-key="skills-loading">${e(s(page, 'loading'))}</p>`) +
    `</div></div>`;
  const failure = agents.failure ? `<p class="support-error" role="alert" data-key="integration-failure">${e(agents.failure)}</p>` : '';
  return cli + skillRow + failure;
}

// One integration request at a time; the result replaces the whole integration view.
export async function integrationRequest(page, target, operation) {
  if (agents.pending) return;
  agents.pending = true;
  agents.failure = '';
  page.render();
  try {
    const view = await page.bridge.invoke('agent_integration', { target, operation });
    if (view && typeof view === 'object') agents.integration = view;
  } catch {
    agents.failure = s(page, 'integrationFailure');
  }
  agents.pending = false;
  page.render();
}

async function copyText(page, text) {
  try {
    await page.window.navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The clipboard interface refused: the document's copy command is the fallback.
  }
  const doc = page.document;
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'sr-only';
  doc.body.append(area);
  let ok = false;
  try {
    area.select();
    ok = doc.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

const failureText = (page) => s(page, 'failure', { handle: `@${SUPPORT_HANDLE}` });

async function copyAction(page, which, text) {
  if (!(await copyText(page, text))) {
    support.error = failureText(page);
    page.render();
    return;
  }
  support.error = '';
  support.copied = which;
  page.window.clearTimeout(support.copiedTimer);
  support.copiedTimer = page.window.setTimeout(() => {
    support.copied = '';
    page.render();
  }, COPIED_MS);
  page.render();
}

async function openTelegram(page) {
  page.interaction('vpn.support.telegram');
  support.error = '';
  page.render();
  try {
    await page.bridge.invoke('open_support', { draft: support.draft });
  } catch {
    support.error = failureText(page);
    page.render();
  }
}

async function saveDiagnostics(page) {
  if (support.exportState === 'saving') return;
  const previous = support.exportState;
  support.exportState = 'saving';
  page.render();
  try {
    const result = await page.bridge.invoke('save_diagnostics', { language: page.state.language === 'ru' ? 'ru' : 'en' });
    const status = result?.status;
    if (status === 'cancelled') support.exportState = previous;
    else support.exportState = status === 'saved' || status === 'partial' ? status : 'failed';
  } catch {
    support.exportState = 'failed';
  }
  page.render();
}

// Clicks of the two tabs; true when the action was theirs.
export function supportAction(page, action, target) {
  switch (action) {
    case 'support-telegram':
      openTelegram(page);
      return true;
    case 'support-copy-handle':
      page.interaction('vpn.support.copy_username');
      copyAction(page, action, `@${SUPPORT_HANDLE}`);
      return true;
    case 'support-copy-draft':
      copyAction(page, action, support.draft);
      return true;
    case 'support-save':
      saveDiagnostics(page);
      return true;
    case 'integration':
      integrationRequest(page, target.getAttribute('data-target'), target.getAttribute('data-operation'));
      return true;
    default:
      return false;
  }
}

export function supportInput(event) {
  if (event.target.id !== 'support-draft') return false;
  support.draft = event.target.value;
  return true;
}
