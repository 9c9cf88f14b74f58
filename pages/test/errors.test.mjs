import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ERROR_ALIASES, ERROR_CATALOGUE, WINDOWS_ERROR_TEXTS } from '../src/error-tables.js';
import { errorText, CONNECTION_FAILURES } from '../src/errors.js';

const C = ERROR_CATALOGUE;

test('the catalogue: 68 codes, both languages, the aliases and Windows texts name catalogue codes', () => {
  assert.equal(Object.keys(C).length, 68);
  for (const [code, texts] of Object.entries(C)) assert.ok(texts.en && texts.ru, code);
  assert.equal(Object.keys(ERROR_ALIASES).length, 8);
  for (const target of Object.values(ERROR_ALIASES)) assert.ok(target in C, target);
  for (const code of Object.keys(WINDOWS_ERROR_TEXTS)) assert.ok(code in C, code);
  assert.match(C.setupSignatureInvalid.en, /https:\/\//);
});

test('lookup order: Windows text, catalogue, alias, unknown_error', () => {
  const cases = [
    ['routingFailed', 'en', 'windows', WINDOWS_ERROR_TEXTS.routingFailed.en],
    ['routingFailed', 'en', 'linux', C.routingFailed.en],
    ['dnsUnavailable', 'ru-RU', 'windows', WINDOWS_ERROR_TEXTS.dnsUnavailable.ru],
    ['busy', 'ru', 'windows', C.busy.ru],
    ['busy', 'ru-RU', 'windows', C.busy.ru],
    ['busy', 'en', 'windows', C.busy.en],
    ['busy', 'de', 'windows', C.busy.en],
    ['busy', undefined, 'windows', C.busy.en],
    ['invalidCallback', 'en', 'windows', C.login_failed.en],
    ['sessionExpired', 'ru', 'windows', C.signInRequired.ru],
    ['rateLimit', 'en', 'windows', C.rate_limited.en],
    ['adapterUnavailable', 'en', 'windows', C.unknown_error.en],
    ['', 'ru', 'windows', C.unknown_error.ru],
    // Names every object carries must not be taken for codes.
    ['constructor', 'en', 'windows', C.unknown_error.en],
    ['__proto__', 'en', 'windows', C.unknown_error.en],
    ['toString', 'ru', 'windows', C.unknown_error.ru],
  ];
  for (const [code, lang, platform, want] of cases) assert.equal(errorText(code, lang, platform), want, `${code} ${lang}`);
});

test('connection failures include codes the catalogue lacks', () => {
  assert.ok(CONNECTION_FAILURES.has('adapterUnavailable'));
  assert.ok(!('adapterUnavailable' in C));
  assert.ok(!CONNECTION_FAILURES.has('promo_invalid'));
  assert.equal(CONNECTION_FAILURES.size, 31);
});
