import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAIN_TEXTS, MAIN_WINDOWS_TEXTS, ONBOARDING_TEXTS, ONBOARDING_WINDOWS_TEXTS, RESTART_TEXTS, SUPPORT_TEXTS,
} from '../src/text-tables.js';
import { fill, mainText, onboardingText, restartText, INLINE_TEXTS } from '../src/texts.js';

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
const TABLES = {
  main: MAIN_TEXTS, mainWindows: MAIN_WINDOWS_TEXTS, onboarding: ONBOARDING_TEXTS,
  onboardingWindows: ONBOARDING_WINDOWS_TEXTS, restart: RESTART_TEXTS, support: SUPPORT_TEXTS,
};

test('every table has the same keys in English and Russian, non-empty, with the same placeholders', () => {
  for (const [name, table] of Object.entries(TABLES)) {
    assert.deepEqual(Object.keys(table.ru).sort(), Object.keys(table.en).sort(), name);
    for (const key of Object.keys(table.en)) {
      assert.ok(table.en[key].length > 0 && table.ru[key].length > 0, `${name}.${key}`);
      assert.deepEqual(placeholders(table.ru[key]), placeholders(table.en[key]), `${name}.${key}`);
    }
  }
  for (const key of Object.keys(INLINE_TEXTS)) assert.ok(INLINE_TEXTS[key].en && INLINE_TEXTS[key].ru, key);
});

test('the Windows overlays only replace keys the base tables have', () => {
  for (const [overlay, base] of [[MAIN_WINDOWS_TEXTS, MAIN_TEXTS], [ONBOARDING_WINDOWS_TEXTS, ONBOARDING_TEXTS]]) {
    for (const lang of ['en', 'ru']) {
      for (const key of Object.keys(overlay[lang])) assert.ok(key in base[lang], key);
    }
  }
  assert.deepEqual(Object.keys(ONBOARDING_WINDOWS_TEXTS.en).sort(), ['checkVPN', 'detectedApps', 'dnsUnavailable', 'networkConflict']);
});

test('table sizes: main, onboarding and restart dialog', () => {
  assert.equal(Object.keys(MAIN_TEXTS.en).length, 173);
  assert.equal(Object.keys(ONBOARDING_TEXTS.en).length, 40);
  assert.equal(Object.keys(RESTART_TEXTS.en).length, 13);
});

test('lookup applies the Windows overlay and picks the language', () => {
  const cases = [
    ['en', 'windows', 'setupPermission', 'Review setup before the Windows prompt.'],
    ['ru', 'windows', 'approval', 'Подтвердите установку в окне Windows.'],
    ['en', 'linux', 'setupPermission', 'Review setup before the system prompt.'],
    ['ru', 'windows', 'connected', 'Ovrim на связи'],
    ['ru-RU', 'windows', 'connected', 'Ovrim is on'],
    [undefined, 'windows', 'disconnected', 'Ovrim is resting'],
  ];
  for (const [lang, platform, key, want] of cases) assert.equal(mainText(lang, platform, key), want, `${lang} ${key}`);
  assert.equal(onboardingText('en', 'windows', 'detectedApps'), 'Other apps to check');
  assert.equal(onboardingText('en', 'other', 'detectedApps'), 'Apps that may interfere');
  assert.throws(() => mainText('en', 'windows', 'noSuchKey'));
});

test('placeholders: filled by name, missing values give nothing', () => {
  assert.equal(mainText('en', 'windows', 'devicesHint', { used: 2, limit: 3 }), '2 of 3 devices.');
  assert.equal(mainText('ru', 'windows', 'endedOn', { date: '5 мая' }), '5 мая');
  assert.equal(mainText('en', 'windows', 'endedOn', { date: '5 May' }), 'On 5 May');
  assert.equal(mainText('en', 'windows', 'updateAvailable'), 'Ovrim VPN  is available');
  assert.equal(fill('{a}-{b}-{a}', { a: 0, b: null }), '0--0');
  assert.equal(fill('{not a word}', {}), '{not a word}');
  assert.equal(restartText('ru', 'title', { name: 'Zed' }), 'Перезапустить Zed?');
  assert.equal(onboardingText('ru', 'windows', 'windowsPermission', { yes: 'Да' }), 'Нажмите «Да» в запросе Windows, чтобы настроить VPN.');
});
