// Text lookup: the language's table with the Windows overlay laid over it, and {word} placeholders.
import {
  MAIN_TEXTS,
  MAIN_WINDOWS_TEXTS,
  ONBOARDING_TEXTS,
  ONBOARDING_WINDOWS_TEXTS,
  RESTART_TEXTS,
  SUPPORT_TEXTS,
} from './text-tables.js';

export const textLanguage = (language) => (language === 'ru' ? 'ru' : 'en');

// Replaces each {word} with the value given under that name, or with nothing.
export function fill(template, values = {}) {
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name) =>
    values[name] === undefined || values[name] === null ? '' : String(values[name]),
  );
}

function lookup(tables, overlays, language, platform, key, values) {
  const lang = textLanguage(language);
  const overlay = platform === 'windows' ? overlays[lang] : undefined;
  const template = overlay && key in overlay ? overlay[key] : tables[lang][key];
  if (template === undefined) throw new Error(`no text "${key}"`);
  return fill(template, values);
}

export const mainText = (language, platform, key, values) =>
  lookup(MAIN_TEXTS, MAIN_WINDOWS_TEXTS, language, platform, key, values);
export const onboardingText = (language, platform, key, values) =>
  lookup(ONBOARDING_TEXTS, ONBOARDING_WINDOWS_TEXTS, language, platform, key, values);
export const restartText = (language, key, values) => lookup(RESTART_TEXTS, { en: {}, ru: {} }, language, '', key, values);
export const supportText = (language, key, values) => lookup(SUPPORT_TEXTS, { en: {}, ru: {} }, language, '', key, values);

// Texts written directly into a view, in both languages.
export const INLINE_TEXTS = {
  repairTitle: { en: 'Repair Ovrim VPN', ru: 'Восстановите Ovrim VPN' },
  getInstaller: { en: 'Get the installer', ru: 'Скачать установщик' },
  busyTitle: { en: 'Ovrim is finishing the previous step', ru: 'Ovrim завершает предыдущий шаг' },
  connectingHint: { en: 'This usually takes a few seconds.', ru: 'Обычно это занимает несколько секунд.' },
  failureTitle: { en: 'Ovrim curled up', ru: 'Ovrim свернулся' },
  tryAgain: { en: 'Try again', ru: 'Попробовать снова' },
  support: { en: 'Support', ru: 'Поддержка' },
  needHand: { en: 'Need a hand?', ru: 'Помочь разобраться?' },
};
export const inlineText = (language, key) => INLINE_TEXTS[key][textLanguage(language)];
