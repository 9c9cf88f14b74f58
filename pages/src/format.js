// Escaping and the formatters of the pages: sizes, durations, dates and the days left.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
// Every host or user value passes through this before it is placed into markup.
export const escapeHtml = (value) => String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);

export const localeOf = (language) => (language === 'ru' ? 'ru' : 'en-GB');

const numberFormats = new Map();
// Number formatters are cached per locale and precision.
export function numberFormat(locale, digits) {
  const key = `${locale}:${digits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(key, format);
  }
  return format;
}

const UNITS = { en: ['KB', 'MB', 'GB'], ru: ['КБ', 'МБ', 'ГБ'] };
export function formatSize(bytes, language) {
  const units = UNITS[language === 'ru' ? 'ru' : 'en'];
  let value = Number(bytes) / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${numberFormat(localeOf(language), 1).format(value)} ${units[unit]}`;
}

// Hours not padded, minutes and seconds two digits.
export function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const pad = (n) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

// Day and month name; the account tab adds the year.
export function formatDate(unixSeconds, language, withYear = false) {
  const options = { day: 'numeric', month: 'long', ...(withYear ? { year: 'numeric' } : {}) };
  return new Intl.DateTimeFormat(localeOf(language), options).format(new Date(unixSeconds * 1000));
}

// 0 for the first form ("день"), 1 for the second ("дня"), 2 for the third ("дней").
export function russianPluralForm(n) {
  const hundred = n % 100;
  if (hundred >= 11 && hundred <= 19) return 2;
  const ten = n % 10;
  if (ten === 1) return 0;
  if (ten >= 2 && ten <= 4) return 1;
  return 2;
}

export const daysLeft = (grantExpiresAt, nowMs) => Math.max(0, Math.ceil((grantExpiresAt * 1000 - nowMs) / 86400000));

export function daysLeftText(n, language) {
  if (language === 'ru') return n === 0 ? 'последний день' : `ещё ${n} ${['день', 'дня', 'дней'][russianPluralForm(n)]}`;
  return n === 0 ? 'Ends today' : `${n} ${n === 1 ? 'day' : 'days'} left`;
}

export const accessBarPercent = (days) => Math.max(3, Math.min(100, (days / 30) * 100));
