import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appNameOf, draftFromHandoff, initialTab, listedDevices, needsMoreDevices, restartDialogMode, siteDisplayOrder,
  supportTopic, usedDevices, whenText,
} from '../src/settings-logic.js';
import { mainText } from '../src/texts.js';

test('the stored tab word: only the six tabs are taken', () => {
  const cases = [['routing', 'routing'], ['support', 'support'], ['billing', 'general'], [null, 'general'], ['', 'general'], ['Agents', 'general']];
  for (const [stored, want] of cases) assert.equal(initialTab(stored), want, String(stored));
});

test('site display order: new sites first in snapshot order, then the kept ones in their old order', () => {
  const cases = [
    [[], ['a', 'b'], ['a', 'b']],
    [['a', 'b'], ['a', 'b', 'c'], ['c', 'a', 'b']],
    [['c', 'a', 'b'], ['a', 'b', 'c', 'd', 'e'], ['d', 'e', 'c', 'a', 'b']],
    [['c', 'a', 'b'], ['b', 'c'], ['c', 'b']],
    [['a'], undefined, []],
    [['a', 'b'], ['b', 'a'], ['a', 'b']],
    [[], ['x', 'x', 7, 'y'], ['x', 'y']],
  ];
  for (const [previous, sites, want] of cases) assert.deepEqual(siteDisplayOrder(previous, sites), want, JSON.stringify([previous, sites]));
});

test('restart dialog mode from the answer and the state after the add', () => {
  const cases = [
    ['running', {}, 'running'],
    ['running', { routingPending: true, countryRouting: false }, 'pending'],
    ['running', { countryRouting: false }, 'disabled'],
    ['folder', { routingPending: true, countryRouting: false }, 'folder'],
    ['manual', {}, 'manual'],
    ['something', {}, 'manual'],
    [null, {}, 'manual'],
  ];
  for (const [answer, state, want] of cases) assert.equal(restartDialogMode(answer, state), want, JSON.stringify([answer, state]));
});

test('the app name is the last path segment without .exe or .app', () => {
  const cases = [
    ['C:\\Program Files\\Tool\\Tool.EXE', 'Tool'],
    ['C:\\Games\\Steam', 'Steam'],
    ['/Applications/Mail.app', 'Mail'],
    ['C:\\Apps\\archive.exe.bak', 'archive.exe.bak'],
    ['C:\\Apps\\.exe', 'C:\\Apps\\.exe'],
    ['plain', 'plain'],
  ];
  for (const [path, want] of cases) assert.equal(appNameOf(path), want, path);
});

test('devices: revoked ones are listed only while their removal is pending and never count as used', () => {
  const devices = [
    { id: '1', status: 'active', current: true },
    { id: '2', status: 'revoked', enforcement: 'applied' },
    { id: '3', status: 'revoked', enforcement: 'pending' },
    { id: '4', status: 'active', enforcement: 'pending' },
  ];
  assert.deepEqual(listedDevices(devices).map((d) => d.id), ['1', '3', '4']);
  assert.equal(usedDevices(devices), 2);
  const pill = [[2, 3, true], [1, 3, false], [1, 2, false], [2, 2, true], [4, 5, true], [3, 5, false], [0, undefined, false]];
  for (const [used, limit, want] of pill) assert.equal(needsMoreDevices(used, limit), want, `${used}/${limit}`);
});

test('relative times: today with the time, yesterday, else the date', () => {
  const now = new Date(2026, 2, 10, 15, 30).getTime();
  const t = (key, values) => mainText('en', 'windows', key, values);
  const at = (...parts) => new Date(...parts).getTime() / 1000;
  assert.equal(whenText(at(2026, 2, 10, 9, 5), now, 'en', t), 'today, 09:05');
  assert.equal(whenText(at(2026, 2, 10, 0, 0), now, 'en', t), 'today, 00:00');
  assert.equal(whenText(at(2026, 2, 9, 23, 59), now, 'en', t), 'yesterday');
  assert.equal(whenText(at(2026, 2, 9, 0, 0), now, 'en', t), 'yesterday');
  assert.equal(whenText(at(2026, 2, 8, 23, 59), now, 'en', t), '8 March');
  const ru = (key, values) => mainText('ru', 'windows', key, values);
  assert.equal(whenText(at(2026, 2, 10, 18, 45), now, 'ru', ru), 'сегодня в 18:45');
});

test('support topic of a state', () => {
  const cases = [
    [{ phase: 'connected', remoteUpdateRequired: true }, 'update'],
    [{ phase: 'restarting' }, 'update'],
    [{ phase: 'update' }, 'update'],
    [{ phase: 'setup' }, 'setup'],
    [{ phase: 'access' }, 'access'],
    [{ phase: 'signingIn' }, 'signin'],
    [{ phase: 'signedOut' }, 'signin'],
    [{ phase: 'disconnected' }, 'connection'],
  ];
  for (const [state, want] of cases) assert.equal(supportTopic(state), want, JSON.stringify(state));
});

test('hand-off records: a known topic within a minute either way yields the Russian draft', () => {
  const now = 1_800_000_000_000;
  const access = 'Здравствуйте! Не получается активировать доступ к Ovrimу. Помогите, пожалуйста.\n\nOvrim VPN 1.4.2, Windows.';
  const cases = [
    [{ topic: 'access', at: now - 60000 }, '1.4.2', { draft: access, contextual: true }],
    [{ topic: 'access', at: now + 59000 }, '1.4.2', { draft: access, contextual: true }],
    [{ topic: 'access', at: now - 61000 }, '1.4.2', null],
    [{ topic: 'access', at: now + 61000 }, '1.4.2', null],
    [{ topic: 'general', at: now }, '1.4.2', { draft: '', contextual: false }],
    [{ topic: 'connection', at: now }, '1.4.2-beta', { draft: 'Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.\n\nOvrim VPN, Windows.', contextual: true }],
    [{ topic: 'setup', at: now }, undefined, { draft: 'Здравствуйте! Не получается настроить Ovrim VPN. Помогите, пожалуйста.\n\nOvrim VPN, Windows.', contextual: true }],
    [{ topic: 'toString', at: now }, '1.4.2', null],
    [{ topic: 'update', at: String(now) }, '1.4.2', null],
    ['{not json', '1.4.2', null],
    [null, '1.4.2', null],
  ];
  for (const [record, version, want] of cases) {
    const stored = record === null || typeof record === 'string' ? record : JSON.stringify(record);
    assert.deepEqual(draftFromHandoff(stored, now, version), want, JSON.stringify(record));
  }
});
