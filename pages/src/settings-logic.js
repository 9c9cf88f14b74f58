// Pure rules of the settings window: the tab words, the site list's display order, the restart
// dialog's mode and app name, the device list, relative times, and the support hand-off.
import { formatDate, localeOf } from './format.js';

export const SETTINGS_TABS = ['general', 'routing', 'account', 'updates', 'agents', 'support'];
export const isSettingsTab = (value) => SETTINGS_TABS.includes(value);
export const initialTab = (stored) => (isSettingsTab(stored) ? stored : 'general');

// Sites the previous display did not have come first (in snapshot order), then the ones it had that
// are still present, in their previous order: a newly added site shows at the top.
export function siteDisplayOrder(previous, sites) {
  const list = Array.isArray(sites) ? [...new Set(sites.filter((s) => typeof s === 'string'))] : [];
  const present = new Set(list);
  const before = new Set(previous);
  return [...list.filter((s) => !before.has(s)), ...previous.filter((s) => present.has(s))];
}

const DIALOG_MODES = ['running', 'folder', 'manual'];
// The restart dialog's mode from prepare_app_restart's answer and the state after the add.
export function restartDialogMode(answer, state) {
  if (answer === 'running' && state.routingPending === true) return 'pending';
  if (answer === 'running' && state.countryRouting === false) return 'disabled';
  return DIALOG_MODES.includes(answer) ? answer : 'manual';
}

// The last path segment without ".exe" or ".app" (any case), or the whole path.
export function appNameOf(path) {
  const text = String(path ?? '');
  const last = text.split(/[\\/]/).filter(Boolean).pop() ?? '';
  const name = last.replace(/\.(exe|app)$/i, '');
  return name || text;
}

const isRevoked = (d) => d?.status === 'revoked';
// Revoked devices drop out unless their removal still waits for the gateway.
export const listedDevices = (devices) =>
  (Array.isArray(devices) ? devices : []).filter((d) => d && typeof d === 'object' && (!isRevoked(d) || d.enforcement === 'pending'));
export const usedDevices = (devices) => listedDevices(devices).filter((d) => !isRevoked(d)).length;
export const needsMoreDevices = (used, limit) => Number.isFinite(limit) && used >= Math.max(2, limit - 1);

const timeFormats = new Map();
function timeOf(ms, language) {
  const locale = localeOf(language);
  let format = timeFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    timeFormats.set(locale, format);
  }
  return format.format(new Date(ms));
}

// "today" with the time from local midnight on, "yesterday" within the day before, else the date.
// `t` looks up a main text.
export function whenText(unixSeconds, nowMs, language, t) {
  const ms = unixSeconds * 1000;
  const midnight = new Date(nowMs);
  midnight.setHours(0, 0, 0, 0);
  if (ms >= midnight.getTime()) return t('today', { time: timeOf(ms, language) });
  if (ms >= midnight.getTime() - 86400000) return t('yesterday');
  return formatDate(unixSeconds, language);
}

// Support topics and their drafts (Russian whatever the page language: support reads Russian).
export const SUPPORT_TEMPLATES = {
  general: '',
  connection: 'Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.',
  setup: 'Здравствуйте! Не получается настроить Ovrim VPN. Помогите, пожалуйста.',
  access: 'Здравствуйте! Не получается активировать доступ к Ovrimу. Помогите, пожалуйста.',
  signin: 'Здравствуйте! Не получается войти в Ovrim VPN. Помогите, пожалуйста.',
  update: 'Здравствуйте! Не получается обновить Ovrim VPN. Помогите, пожалуйста.',
};
export const HANDOFF_WINDOW_MS = 60000;

export function supportTopic(state) {
  const phase = state.phase;
  if (state.remoteUpdateRequired === true || ['update', 'updating', 'restarting'].includes(phase)) return 'update';
  if (phase === 'setup') return 'setup';
  if (phase === 'access') return 'access';
  if (phase === 'signedOut' || phase === 'signingIn') return 'signin';
  return 'connection';
}

// The draft a hand-off record yields, or null when the record is unknown or not within a minute of
// now (either direction). `record` is the stored JSON text or the parsed object.
export function draftFromHandoff(record, nowMs, appVersion) {
  let value = record;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object' || !Object.hasOwn(SUPPORT_TEMPLATES, value.topic)) return null;
  if (!Number.isFinite(value.at) || Math.abs(nowMs - value.at) > HANDOFF_WINDOW_MS) return null;
  const template = SUPPORT_TEMPLATES[value.topic];
  if (!template) return { draft: '', contextual: false };
  const version = typeof appVersion === 'string' && /^\d+\.\d+\.\d+$/.test(appVersion) ? ` ${appVersion}` : '';
  return { draft: `${template}\n\nOvrim VPN${version}, Windows.`, contextual: true };
}
