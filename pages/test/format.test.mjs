import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accessBarPercent, daysLeft, daysLeftText, escapeHtml, formatDuration, formatSize, russianPluralForm,
} from '../src/format.js';

test('five-character escaping', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('&')">`), '&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(42), '42');
});

test('the Russian plural rule', () => {
  const cases = [[1, 0], [21, 0], [101, 0], [2, 1], [4, 1], [22, 1], [5, 2], [11, 2], [12, 2], [14, 2], [19, 2], [111, 2], [112, 2], [0, 2], [25, 2]];
  for (const [n, form] of cases) assert.equal(russianPluralForm(n), form, String(n));
});

test('days left in both languages', () => {
  const cases = [
    [0, 'en', 'Ends today'], [1, 'en', '1 day left'], [2, 'en', '2 days left'], [40, 'en', '40 days left'],
    [0, 'ru', 'последний день'], [1, 'ru', 'ещё 1 день'], [3, 'ru', 'ещё 3 дня'], [11, 'ru', 'ещё 11 дней'], [21, 'ru', 'ещё 21 день'],
  ];
  for (const [n, lang, want] of cases) assert.equal(daysLeftText(n, lang), want);
  const now = Date.UTC(2026, 0, 1);
  assert.equal(daysLeft(now / 1000 + 1, now), 1);
  assert.equal(daysLeft(now / 1000 + 86400, now), 1);
  assert.equal(daysLeft(now / 1000 + 86401, now), 2);
  assert.equal(daysLeft(now / 1000 - 5 * 86400, now), 0);
  assert.equal(accessBarPercent(40), 100);
  assert.equal(accessBarPercent(0), 3);
  assert.equal(accessBarPercent(15), 50);
});

test('sizes: KB, MB, GB with one fraction digit in the locale format', () => {
  const cases = [
    [0, 'en', '0.0 KB'], [1536, 'en', '1.5 KB'], [1024 * 1024, 'en', '1.0 MB'], [1023 * 1024, 'en', '1,023.0 KB'],
    [5 * 1024 ** 3, 'en', '5.0 GB'], [3 * 1024 ** 4, 'en', '3,072.0 GB'], [1536, 'ru', '1,5 КБ'], [0, 'ru', '0,0 КБ'],
  ];
  for (const [bytes, lang, want] of cases) assert.equal(formatSize(bytes, lang).replace(/\u00a0/g, ' '), want);
});

test('session time: hours not padded, minutes and seconds two digits', () => {
  assert.equal(formatDuration(0), '0:00:00');
  assert.equal(formatDuration(3725.9), '1:02:05');
  assert.equal(formatDuration(36000 + 59), '10:00:59');
  assert.equal(formatDuration(-5), '0:00:00');
});
