import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserLanguage, defaultState, effectiveRouting, isAcceptable, isSignedIn, PHASES, statesDiffer } from '../src/store.js';

test('language from the browser list before the first snapshot', () => {
  const cases = [[['ru-RU', 'en'], 'ru'], [['de-DE', 'en_US'], 'en'], [['uk', 'RU_by'], 'ru'], [['de'], 'en'], [[], 'en'], [undefined, 'en']];
  for (const [list, want] of cases) assert.equal(browserLanguage(list), want, JSON.stringify(list));
});

test('defaults before the first snapshot', () => {
  const s = defaultState('ru');
  assert.equal(s.phase, 'loading');
  assert.equal(s.revision, 0);
  assert.equal(s.autoConnect, true);
  assert.equal(s.countryRouting, true);
  assert.equal(s.appliedCountryRouting, null);
  assert.deepEqual(s.devices, []);
  assert.equal(PHASES.length, 13);
});

test('the revision rule: known phases and strictly greater safe integers only', () => {
  const current = { revision: 8, phase: 'connected' };
  const cases = [
    [{ revision: 9, phase: 'connected' }, true],
    [{ revision: 7, phase: 'connected' }, false],
    [{ revision: 8, phase: 'disconnected' }, false],
    [{ revision: 9, phase: 'starting' }, false],
    [{ revision: 9 }, false],
    [{ revision: 9.5, phase: 'connected' }, false],
    [{ revision: '9', phase: 'connected' }, false],
    [{ revision: 2 ** 53, phase: 'connected' }, false],
    [{ revision: Number.MAX_SAFE_INTEGER, phase: 'uninstalled' }, true],
    [null, false],
    ['connected', false],
  ];
  for (const [snapshot, want] of cases) assert.equal(isAcceptable(snapshot, current), want, JSON.stringify(snapshot));
});

test('the change test ignores revision, byte counters and undefined keys', () => {
  const base = { revision: 1, phase: 'connected', receivedBytes: 1, sentBytes: 2, sites: ['a.ru'], apps: [{ path: 'x', available: true }] };
  const cases = [
    [{ ...base, revision: 5, receivedBytes: 900, sentBytes: 70 }, false],
    [{ ...base, error: undefined }, false],
    [{ ...base, sites: ['a.ru', 'b.ru'] }, true],
    [{ ...base, sites: ['b.ru'] }, true],
    [{ ...base, apps: [{ path: 'x', available: false }] }, true],
    [{ ...base, apps: [{ path: 'x', available: true, name: 'X' }] }, true],
    [{ ...base, error: 'busy' }, true],
    [{ ...base, appliedCountryRouting: null }, true],
    [{ ...base, sites: { 0: 'a.ru' } }, true],
  ];
  for (const [other, want] of cases) {
    assert.equal(statesDiffer(base, other), want, JSON.stringify(other));
    assert.equal(statesDiffer(other, base), want, JSON.stringify(other));
  }
});

test('signed in and the effective split routing', () => {
  assert.equal(isSignedIn({ username: 'a', phase: 'connected' }), true);
  assert.equal(isSignedIn({ username: 'a', phase: 'signingIn' }), false);
  assert.equal(isSignedIn({ phase: 'connected' }), false);
  assert.equal(effectiveRouting({ phase: 'connected', countryRouting: true, appliedCountryRouting: null }), null);
  assert.equal(effectiveRouting({ phase: 'connected', countryRouting: true }), null);
  assert.equal(effectiveRouting({ phase: 'connected', countryRouting: true, appliedCountryRouting: false }), false);
  assert.equal(effectiveRouting({ phase: 'disconnected', countryRouting: true, appliedCountryRouting: false }), true);
});
