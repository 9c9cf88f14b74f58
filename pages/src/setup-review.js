// The setup review: before the setup operation raises the Windows administrator prompt, the main page
// says what will happen and waits for Continue. The review is valid only for the state it was
// opened in.
import { escapeHtml as e } from './format.js';
import { textLanguage } from './texts.js';

export const REVIEW_TEXTS = {
  en: {
    titleSetup: 'Allow VPN setup',
    titleRestart: 'Allow service restart',
    whatInstall: 'Ovrim VPN will install its background service, which connects the VPN and manages routes and DNS.',
    whatUpdate: 'Ovrim VPN will update its background service, which connects the VPN and manages routes and DNS.',
    whatRestart: 'Ovrim VPN will restart its background service, which connects the VPN and manages routes and DNS.',
    prompt: 'User Account Control (UAC) will ask to allow tormane.exe. Choose Yes, or enter administrator credentials if Windows asks for them.',
    password: 'Ovrim VPN never receives or stores your administrator password.',
    outcomeInstall: 'When setup finishes, Ovrim connects.',
    outcomeUpdate: 'When the update finishes, Ovrim reconnects.',
    outcomeRestart: 'When the service is back, Ovrim connects.',
    back: 'Back',
    continue: 'Continue',
  },
  ru: {
    titleSetup: 'Разрешите настройку VPN',
    titleRestart: 'Разрешите перезапуск службы',
    whatInstall: 'Ovrim VPN установит фоновую службу, которая подключает VPN и управляет маршрутами и DNS.',
    whatUpdate: 'Ovrim VPN обновит фоновую службу, которая подключает VPN и управляет маршрутами и DNS.',
    whatRestart: 'Ovrim VPN перезапустит фоновую службу, которая подключает VPN и управляет маршрутами и DNS.',
    prompt: 'Контроль учётных записей (UAC) попросит разрешить запуск tormane.exe. Нажмите «Да» или введите данные администратора, если Windows их запросит.',
    password: 'Ovrim VPN никогда не получает и не хранит пароль администратора.',
    outcomeInstall: 'Когда настройка завершится, Ovrim подключится.',
    outcomeUpdate: 'Когда обновление завершится, Ovrim переподключится.',
    outcomeRestart: 'Когда служба снова заработает, Ovrim подключится.',
    back: 'Назад',
    continue: 'Продолжить',
  },
};

export const reviewContext = (state, platform) =>
  JSON.stringify([
    state.phase, state.username ?? null, state.access ?? null, state.helperInstalled ?? null, state.updateRequired ?? null,
    state.phase === 'setup' && state.setupState === 'unreachable', platform,
  ]);

function reviewCase(state) {
  if (state.phase === 'setup' && state.setupState === 'unreachable') return 'Restart';
  return state.phase === 'update' ? 'Update' : 'Install';
}

export function reviewHtml(page) {
  const r = REVIEW_TEXTS[textLanguage(page.state.language)];
  const kind = reviewCase(page.state);
  return (
    `<section class="card-shell review" data-key="review" aria-labelledby="review-title">` +
    `<p class="app-name">${e(page.t('appName'))}</p>` +
    `<h1 id="review-title" class="hero-title" tabindex="-1">${e(kind === 'Restart' ? r.titleRestart : r.titleSetup)}</h1>` +
    `<p>${e(r[`what${kind}`])}</p><p>${e(r.prompt)}</p><p class="muted">${e(r.password)}</p><p>${e(r[`outcome${kind}`])}</p>` +
    `<div class="row"><button type="button" class="btn secondary" data-action="cancel-setup" data-focus="cancel-setup">${e(r.back)}</button>` +
    `<button type="button" class="btn primary" data-action="confirm-setup" data-focus="confirm-setup">${e(r.continue)}</button></div></section>`
  );
}
