// The settings window against the scripted host: tabs kept in local storage and switched from the
// main page, the support hand-off between windows (on the browser context's fake clock), the
// app-add flow through every restart dialog mode, and the support and agents tabs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, waitFor } from './support/session.mjs';
import { mainText, restartText, supportText } from '../../pages/src/texts.js';

let s;
let main;
let settings;
let revision = 5000;
let windows;
const analytics = [];
const held = [];

const BASE = {
  platform: 'windows', language: 'en', appVersion: '1.2.3', username: 'tester', access: 'active', phase: 'disconnected',
  countryRouting: true, routingPending: false, sites: [], apps: [],
};
let current = { ...BASE };
const t = (key, values) => mainText('en', 'windows', key, values);
const r = (key, values) => restartText('en', key, values);
const st = (key, values) => supportText('en', key, values);
const ACCESS_DRAFT = 'Здравствуйте! Не получается активировать доступ к Ovrimу. Помогите, пожалуйста.\n\nOvrim VPN 1.2.3, Windows.';
const UPDATE_DRAFT = 'Здравствуйте! Не получается обновить Ovrim VPN. Помогите, пожалуйста.\n\nOvrim VPN 1.2.3, Windows.';

const snapshot = (state) => {
  current = { ...BASE, ...state };
  return { ...current, revision: (revision += 1) };
};
const emit = (state) => s.control('POST', '/__test/emit', { event: 'vpn-state', payload: snapshot(state) });
const reply = (command, value) => s.control('POST', '/__test/host/reply', { command, value });
const fail = (command, error) => s.control('POST', '/__test/host/reply', { command, error });
const calls = async (command) => (await s.control('GET', '/__test/host/calls')).filter((c) => c.command === command);
const operations = async (label) =>
  (await calls('host_request')).filter((c) => !label || c.label === label).map((c) => c.args.action).filter((a) => !a.operation.startsWith('analytics'));

const q = (page, selector) => page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
const selectedTab = (page) => page.evaluate(() => document.querySelector('.tab[aria-selected="true"]')?.getAttribute('data-tab') ?? null);
const draft = (page) => page.evaluate(() => document.getElementById('support-draft')?.value ?? null);

// A page of one window with UI analytics answered here (their host_request fallback would take
// replies a test queued) and commands named in `hold` kept waiting until the test answers them.
async function openWindow(label) {
  const page = await s.context.newPage();
  await page.setViewportSize({ width: 620, height: 640 });
  await page.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'track_analytics') {
      analytics.push({ label, ...body.args.action });
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"value":null}' });
    }
    const hold = held.find((h) => h.label === label && h.match(body));
    if (hold) {
      held.splice(held.indexOf(hold), 1);
      hold.resolve({ body, answer: (json) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(json) }) });
      return undefined;
    }
    return route.fallback();
  });
  const before = (await calls('host_request')).length;
  await reply('host_request', snapshot(current));
  const response = await page.goto(windows.find((w) => w.label === label).url);
  assert.equal(response.status(), 200);
  await waitFor(async () => (await calls('host_request')).slice(before).some((c) => c.label === label && c.args.action.operation === 'status'), `${label} status`);
  await sync(page);
  return page;
}

// The page's event stream opens on its own time: flip the language until both flips arrived.
async function sync(page) {
  await waitFor(async () => {
    await emit({ ...current, language: 'ru' });
    return page.evaluate(() => document.documentElement.lang === 'ru');
  }, 'the event stream');
  await emit({ ...current, language: 'en' });
  await waitFor(() => page.evaluate(() => document.documentElement.lang === 'en'), 'english again');
}

// Keeps the next matching command of a window waiting; resolves to { body, answer(json) }.
const hold = (label, match) => new Promise((resolve) => held.push({ label, match, resolve }));

before(async () => {
  s = await openSession({ pageArgs: ['--compiled-pages'] });
  // One fake clock for the whole context: both windows read the same time, and the test moves it.
  await s.context.clock.install({ time: Date.now() });
  await s.control('POST', '/__test/host/snapshot', { snapshot: { phase: 'signedOut', language: 'en', platform: 'windows' } });
  windows = await s.control('GET', '/__test/windows');
  main = await openWindow('main');
});

after(async () => {
  if (s) await s.close();
});

test('tabs: a stored word that is no tab opens general; clicks store the tab; the main page switches an open window', async () => {
  await main.evaluate(() => localStorage.setItem('settings-tab', 'billing'));
  settings = await openWindow('settings');
  assert.equal(await selectedTab(settings), 'general');
  assert.equal(await q(settings, '.settings-head h1'), t('general'));
  // The handwriting font is fetched only once the support card shows.
  const caveat = (page) => page.evaluate(() => [...document.fonts].filter((f) => f.family === 'Caveat').map((f) => f.status));
  assert.ok((await caveat(settings)).every((status) => status === 'unloaded'), JSON.stringify(await caveat(settings)));

  await settings.click('.tab[data-tab="routing"]');
  assert.equal(await selectedTab(settings), 'routing');
  assert.equal(await settings.evaluate(() => localStorage.getItem('settings-tab')), 'routing');
  assert.ok(analytics.some((a) => a.label === 'settings' && a.analyticsAction === 'vpn.tab.select' && a.screen === 'routing' && a.analyticsPlacement === 'settings'));

  const opened = (await calls('open_surface')).length;
  await main.click('[data-action="open-settings"]');
  await waitFor(async () => (await selectedTab(settings)) === 'general', 'general from the gear');
  assert.deepEqual((await calls('open_surface')).slice(opened).map((c) => [c.label, c.args]), [['main', { label: 'settings' }]]);
  await main.click('[data-action="open-routing"]');
  await waitFor(async () => (await selectedTab(settings)) === 'routing', 'routing from the routes card');

  const devicesBefore = (await operations('settings')).filter((a) => a.operation === 'devices').length;
  await reply('host_request', snapshot({ ...current, devices: [{ id: 'd1', name: 'Desk', status: 'active', current: true }], deviceLimit: 3 }));
  await main.click('[data-action="open-account"]');
  await waitFor(async () => (await selectedTab(settings)) === 'account', 'account from the footer');
  await waitFor(async () => (await operations('settings')).filter((a) => a.operation === 'devices').length === devicesBefore + 1, 'devices refresh');
  await waitFor(async () => (await q(settings, '[data-key="device-list"]'))?.includes('Desk'), 'device list');

  // The selected tab survives a reload, and the reload refreshes it again.
  await settings.close();
  await reply('host_request', snapshot(current));
  settings = await openWindow('settings');
  assert.equal(await selectedTab(settings), 'account');
  await waitFor(async () => (await operations('settings')).filter((a) => a.operation === 'devices').length === devicesBefore + 2, 'devices at start');
});

test('support hand-off by storage event: the general link, a contextual topic, and records older than a minute', async () => {
  await main.click('footer [data-action="open-support"]');
  await waitFor(async () => (await selectedTab(settings)) === 'support', 'support tab');
  assert.equal(await draft(settings), null);
  await waitFor(() => settings.evaluate(() => [...document.fonts].some((f) => f.family === 'Caveat' && f.status === 'loaded')), 'the handwriting font');
  assert.ok(analytics.some((a) => a.label === 'main' && a.analyticsAction === 'vpn.support'));

  await emit({ ...current, remoteUpdateRequired: true });
  await waitFor(() => main.evaluate(() => Boolean(document.querySelector('.hero-footer [data-action="open-support"]'))), 'contextual link');
  await main.click('.hero-footer [data-action="open-support"]');
  await waitFor(async () => (await draft(settings)) === UPDATE_DRAFT, 'the update draft');
  await emit({ ...current, remoteUpdateRequired: false });

  // Records written with other times: within 60 s either way lands, beyond it leaves no draft.
  const cases = [[-61000, 'access', null], [-59000, 'access', ACCESS_DRAFT], [61000, 'access', null], [59000, 'access', ACCESS_DRAFT], [0, 'billing', null]];
  for (const [offset, topic, want] of cases) {
    await settings.click('.tab[data-tab="general"]');
    await main.evaluate(([o, tp]) => localStorage.setItem('support-request', JSON.stringify({ topic: tp, at: Date.now() + o })), [offset, topic]);
    await waitFor(async () => (await selectedTab(settings)) === 'support', `support tab for ${offset}`);
    assert.equal(await draft(settings), want, `offset ${offset} ${topic}`);
  }
});

test('support hand-off at start: read once and deleted, landing within 60 s and ignored after 61 s', async () => {
  await settings.close();
  await emit({ ...current, phase: 'access' });
  for (const [wait, want] of [[59000, ACCESS_DRAFT], [61000, null]]) {
    await main.evaluate(() => localStorage.removeItem('support-request'));
    // The alert's contextual link: the access phase with an error the hero does not show.
    await emit({ ...current, phase: 'access', error: 'promo_invalid' });
    await waitFor(() => main.evaluate(() => Boolean(document.querySelector('.alert [data-action="open-support"]'))), 'the alert');
    await main.click('.alert [data-action="open-support"]');
    await waitFor(() => main.evaluate(() => localStorage.getItem('support-request') !== null), 'the stored record');
    await s.context.clock.fastForward(wait);
    settings = await openWindow('settings');
    await waitFor(async () => (await selectedTab(settings)) === 'support', 'support tab');
    await waitFor(async () => (await draft(settings)) === want, `draft after ${wait} ms`);
    assert.equal(await settings.evaluate(() => localStorage.getItem('support-request')), null);
    await settings.close();
  }
  await emit({ ...current, phase: 'disconnected', error: undefined });
  settings = await openWindow('settings');
});

// Runs one add: queues the picker's path, the add's reply and the restart answer, clicks Add app.
async function addApp({ path, answer, answerError, state = {} }) {
  await reply('pick_app', path);
  if (path !== null) {
    const apps = [...current.apps, { path, name: path.split('\\').pop().replace(/\.exe$/i, ''), available: true }];
    await reply('host_request', snapshot({ ...current, ...state, apps }));
    if (answerError) await fail('prepare_app_restart', answerError);
    else await reply('prepare_app_restart', answer);
  }
  await settings.click('[data-action="add-app"]');
}

const dialog = () =>
  settings.evaluate(() => {
    const d = document.querySelector('.restart-dialog');
    if (!d) return null;
    return {
      mode: d.getAttribute('data-mode'),
      title: d.querySelector('h2').textContent,
      text: d.querySelector('[data-key="restart-text"]').textContent,
      waiting: d.querySelector('[data-key="restart-waiting"]')?.textContent ?? null,
      buttons: [...d.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
      focus: document.activeElement?.getAttribute('data-action'),
    };
  });

const finishes = async () => (await calls('finish_app_restart')).map((c) => c.args.restart);

test('adding apps: every restart dialog mode, and the flows that end without a dialog', async () => {
  await settings.click('.tab[data-tab="routing"]');
  await settings.click('[data-action="section"][data-section="apps"]');
  await waitFor(async () => (await q(settings, '[data-key="no-apps"]')) === t('noApps'), 'empty app list');
  const cases = [
    { path: 'C:\\Apps\\Chat.exe', answer: 'running', mode: 'running', title: r('title', { name: 'Chat' }), buttons: [r('later'), r('restart')] },
    { path: 'C:\\Games', answer: 'folder', mode: 'folder', title: r('saved', { name: 'Games' }), buttons: [r('close')] },
    { path: 'C:\\Apps\\Mail.exe', answer: 'manual', mode: 'manual', title: r('saved', { name: 'Mail' }), buttons: [r('close')] },
    { path: 'C:\\Apps\\Notes.exe', answerError: 'forbidden', mode: 'manual', title: r('saved', { name: 'Notes' }), buttons: [r('close')] },
    { path: 'C:\\Apps\\Bank.exe', answer: 'running', state: { routingPending: true }, mode: 'pending', title: r('saved', { name: 'Bank' }), buttons: [r('close')] },
    { path: 'C:\\Apps\\Shop.exe', answer: 'running', state: { routingPending: false, countryRouting: false }, mode: 'disabled', title: r('saved', { name: 'Shop' }), buttons: [r('close')] },
  ];
  for (const c of cases) {
    const before = (await finishes()).length;
    await addApp(c);
    const shown = await waitFor(dialog, `dialog for ${c.path}`);
    assert.deepEqual(
      { ...shown, buttons: shown.buttons.map(([text]) => text) },
      { mode: c.mode, title: c.title, text: r(c.mode), waiting: null, buttons: c.buttons, focus: 'restart-secondary' },
      c.path,
    );
    assert.equal((await finishes()).length, before, 'nothing released while the dialog is open');
    await settings.click('[data-action="restart-secondary"]');
    await waitFor(async () => (await dialog()) === null, 'dialog closed');
    assert.equal(await settings.evaluate(() => document.activeElement?.getAttribute('data-action')), 'add-app');
    await waitFor(async () => (await finishes()).length === before + 1, 'release after the dialog');
    assert.deepEqual((await finishes()).at(-1), false);
    const added = (await operations('settings')).filter((a) => a.operation === 'appAdd').at(-1);
    assert.deepEqual(added, { operation: 'appAdd', appPath: c.path });
    const prepared = (await calls('prepare_app_restart')).at(-1).args;
    assert.deepEqual(prepared, { addedPaths: [c.path] });
  }
  assert.deepEqual((await calls('pick_app')).at(-1).args, { language: 'en' });
  await emit({ ...current, countryRouting: true, routingPending: false });

  // "closed": no dialog, and what was prepared is released.
  let before = (await finishes()).length;
  await addApp({ path: 'C:\\Apps\\Idle.exe', answer: 'closed' });
  await waitFor(async () => (await finishes()).length === before + 1, 'release after closed');
  assert.equal(await dialog(), null);

  // A cancelled pick adds nothing; an add that changes no app asks nothing more.
  const adds = (await operations('settings')).filter((a) => a.operation === 'appAdd').length;
  const prepares = (await calls('prepare_app_restart')).length;
  before = (await calls('pick_app')).length;
  await addApp({ path: null });
  await waitFor(async () => (await calls('pick_app')).length === before + 1, 'the pick');
  await reply('pick_app', 'C:\\Apps\\Chat.exe');
  await reply('host_request', snapshot(current));
  await settings.click('[data-action="add-app"]');
  await waitFor(async () => (await operations('settings')).filter((a) => a.operation === 'appAdd').length === adds + 1, 'the add');
  assert.equal((await calls('prepare_app_restart')).length, prepares);
  assert.equal(await dialog(), null);
  // The list shows each app with its path and a remove button.
  const rows = await settings.evaluate(() => [...document.querySelectorAll('[data-key="app-list"] li .item-path')].map((n) => n.textContent));
  assert.deepEqual(rows, [...cases.map((c) => c.path), 'C:\\Apps\\Idle.exe']);
});

test('the restart dialog: waiting, stop waiting refused then accepted, reopen failure, success, other failures', async () => {
  const running = async (path) => {
    await addApp({ path, answer: 'running' });
    await waitFor(async () => (await dialog())?.mode === 'running', 'running dialog');
  };

  await running('C:\\Apps\\Editor.exe');
  const restart = hold('settings', (b) => b.cmd === 'finish_app_restart' && b.args.restart === true);
  await settings.click('[data-action="restart-app"]');
  const pending = await restart;
  let shown = await dialog();
  assert.deepEqual(shown.buttons, [[r('stopWaiting'), false], [r('restart'), true]]);
  assert.equal(shown.waiting, r('waiting'));
  assert.equal(shown.focus, 'restart-secondary');
  // Stop waiting refused: the button comes back and the dialog stays.
  await fail('finish_app_restart', 'busy');
  await settings.click('[data-action="restart-secondary"]');
  await waitFor(async () => (await dialog())?.buttons[0][1] === false && (await finishes()).at(-1) === false, 'refused stop');
  assert.ok(await dialog());
  // The restart fails to reopen the app.
  await pending.answer({ ok: false, error: 'reopenFailed' });
  shown = await waitFor(async () => ((await dialog())?.waiting === null ? dialog() : null), 'failure view');
  assert.deepEqual(shown, { mode: 'running', title: r('saved', { name: 'Editor' }), text: r('opening'), waiting: null, buttons: [[r('close'), false]], focus: shown.focus });
  let before = (await finishes()).length;
  await settings.click('[data-action="restart-secondary"]');
  await waitFor(async () => (await dialog()) === null && (await finishes()).length === before + 1, 'closed and released');

  // Another failure text reads the manual description.
  await running('C:\\Apps\\Player.exe');
  await fail('finish_app_restart', 'restartCloseTimeout');
  await settings.click('[data-action="restart-app"]');
  await waitFor(async () => (await dialog())?.text === r('manual'), 'manual after a failure');
  await settings.keyboard.press('Escape');
  await waitFor(async () => (await dialog()) === null, 'Escape closes');

  // A successful restart closes the dialog; the release still follows.
  await running('C:\\Apps\\Viewer.exe');
  before = (await finishes()).length;
  await reply('finish_app_restart', null);
  await settings.click('[data-action="restart-app"]');
  await waitFor(async () => (await dialog()) === null, 'success closes');
  await waitFor(async () => (await finishes()).length === before + 2, 'restart then release');
  assert.deepEqual((await finishes()).slice(-2), [true, false]);

  // Escape while waiting stops waiting; accepted, it closes the dialog.
  await running('C:\\Apps\\Paint.exe');
  const again = hold('settings', (b) => b.cmd === 'finish_app_restart' && b.args.restart === true);
  await settings.click('[data-action="restart-app"]');
  const late = await again;
  await reply('finish_app_restart', null);
  await settings.keyboard.press('Escape');
  await waitFor(async () => (await dialog()) === null, 'Escape while waiting');
  await late.answer({ ok: false, error: 'reopenFailed' });
  assert.equal(await dialog(), null);
});

test('sites: the display order keeps new sites on top; add clears the field; locked phases add nothing', async () => {
  await settings.click('[data-action="section"][data-section="sites"]');
  await emit({ ...current, sites: ['a.example', 'b.example'] });
  const list = () => settings.evaluate(() => [...document.querySelectorAll('[data-key="site-list"] .item-name')].map((n) => n.textContent));
  await waitFor(async () => (await list()).length === 2, 'two sites');
  await reply('host_request', snapshot({ ...current, sites: ['a.example', 'b.example', 'c.example'] }));
  await settings.fill('input[name="site"]', 'https://c.example/page');
  await settings.press('input[name="site"]', 'Enter');
  await waitFor(async () => (await list()).join() === 'c.example,a.example,b.example', 'c on top');
  assert.equal(await settings.inputValue('input[name="site"]'), '');
  assert.deepEqual((await operations('settings')).at(-1), { operation: 'siteAdd', siteURL: 'https://c.example/page' });

  // A failed add keeps the text.
  await fail('host_request', 'too_many_domains');
  await settings.fill('input[name="site"]', 'd.example');
  await settings.press('input[name="site"]', 'Enter');
  await waitFor(() => settings.evaluate(() => Boolean(document.querySelector('.alert'))), 'the alert');
  assert.equal(await settings.inputValue('input[name="site"]'), 'd.example');

  await emit({ ...current, phase: 'connecting' });
  await waitFor(() => settings.evaluate(() => document.querySelector('input[name="site"]').disabled), 'locked');
  const count = (await operations('settings')).length;
  await settings.evaluate(() => document.querySelector('form[data-form="direct-site"]').requestSubmit());
  await new Promise((res) => setTimeout(res, 200));
  assert.equal((await operations('settings')).length, count);
  await emit({ ...current, phase: 'disconnected' });

  await waitFor(() => settings.evaluate(() => !document.querySelector('input[name="site"]').disabled), 'unlocked');
  await reply('host_request', snapshot({ ...current, sites: ['a.example', 'b.example'] }));
  await settings.click('[data-action="remove-site"][data-site="c.example"]');
  await waitFor(async () => (await list()).join() === 'a.example,b.example', 'removed');
  assert.deepEqual((await operations('settings')).at(-1), { operation: 'siteRemove', siteURL: 'c.example' });
  assert.equal(await settings.getAttribute('input[name="site"]', 'maxlength'), '2048');
  const label = await settings.evaluate(() => document.querySelector('[data-action="remove-site"]').getAttribute('aria-label'));
  assert.equal(label, `${t('remove')} a.example`);
});

test('support tab: copy actions with the 2.5 s marker, open_support with the untrimmed draft, and diagnostics states', async () => {
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await main.evaluate(() => localStorage.setItem('support-request', JSON.stringify({ topic: 'access', at: Date.now() })));
  await waitFor(async () => (await draft(settings)) === ACCESS_DRAFT, 'draft');
  assert.match(await settings.evaluate(() => document.querySelector('svg.qr').getAttribute('aria-label')), /https:\/\/t\.me\//);

  const now = await settings.evaluate(() => Date.now());
  await s.context.clock.pauseAt(now + 1000);
  await settings.click('[data-action="support-copy-handle"]');
  await waitFor(async () => (await q(settings, '.copy-state'))?.includes(st('copied')), 'copied');
  assert.match(await settings.evaluate(() => navigator.clipboard.readText()), /^@\w+$/);
  assert.ok(analytics.some((a) => a.analyticsAction === 'vpn.support.copy_username'));
  await s.context.clock.runFor(2499);
  assert.ok((await q(settings, '.copy-state')).includes(st('copied')));
  await s.context.clock.runFor(1);
  await waitFor(async () => (await q(settings, '.copy-state')) === st('copyHandle'), 'marker gone');
  await s.context.clock.resume();

  assert.equal(await settings.getAttribute('#support-draft', 'maxlength'), '1500');
  await settings.fill('#support-draft', '  my words  ');
  await settings.click('[data-action="support-copy-draft"]');
  await waitFor(async () => (await q(settings, '[data-action="support-copy-draft"]')) === st('copied'), 'message copied');
  assert.equal(await settings.evaluate(() => navigator.clipboard.readText()), '  my words  ');

  await reply('open_support', null);
  await settings.click('.contact [data-action="support-telegram"]');
  await waitFor(async () => (await calls('open_support')).length === 1, 'open_support');
  assert.deepEqual((await calls('open_support'))[0].args, { draft: '  my words  ' });
  await fail('open_support', 'too_long');
  await settings.click('.contact [data-action="support-telegram"]');
  await waitFor(async () => (await q(settings, '.support-error')) === st('failure', { handle: '@ovrimvpn_support_bot' }), 'error line');

  const exportView = () =>
    settings.evaluate(() => ({
      button: document.querySelector('[data-action="support-save"]').textContent,
      disabled: document.querySelector('[data-action="support-save"]').disabled,
      result: document.querySelector('.export-result strong')?.textContent ?? null,
      role: document.querySelector('.export-result')?.getAttribute('role') ?? null,
      telegram: Boolean(document.querySelector('.diagnostics [data-action="support-telegram"]')),
    }));
  const saving = hold('settings', (b) => b.cmd === 'save_diagnostics');
  await settings.click('[data-action="support-save"]');
  const save = await saving;
  assert.deepEqual(save.body.args, { language: 'en' });
  assert.deepEqual(await exportView(), { button: st('diagSaving'), disabled: true, result: st('savingTitle'), role: 'status', telegram: false });
  await save.answer({ ok: true, value: { status: 'saved' } });
  await waitFor(async () => (await exportView()).result === st('savedTitle'), 'saved');
  assert.deepEqual(await exportView(), { button: st('diagSave'), disabled: false, result: st('savedTitle'), role: 'status', telegram: true });
  const steps = [
    [{ value: { status: 'cancelled' } }, { button: st('diagSave'), disabled: false, result: st('savedTitle'), role: 'status', telegram: true }],
    [{ error: 'export_failed' }, { button: st('diagRetry'), disabled: false, result: st('failedTitle'), role: 'alert', telegram: false }],
    [{ value: { status: 'cancelled' } }, { button: st('diagRetry'), disabled: false, result: st('failedTitle'), role: 'alert', telegram: false }],
    [{ value: { status: 'partial' } }, { button: st('diagSave'), disabled: false, result: st('partialTitle'), role: 'status', telegram: true }],
    [{ value: { status: 'failed' } }, { button: st('diagRetry'), disabled: false, result: st('failedTitle'), role: 'alert', telegram: false }],
  ];
  for (const [answer, want] of steps) {
    const n = (await calls('save_diagnostics')).length;
    if (answer.error) await fail('save_diagnostics', answer.error);
    else await reply('save_diagnostics', answer.value);
    await settings.click('[data-action="support-save"]');
    await waitFor(async () => (await calls('save_diagnostics')).length === n + 1 && !(await exportView()).disabled, 'answer');
    assert.deepEqual(await exportView(), want, JSON.stringify(answer));
  }
  await settings.click('[data-page="request-feature"]');
  await waitFor(async () => (await calls('open_web_page')).some((c) => c.args.page === 'request-feature'), 'request page');
});

test('agents tab: status on opening, buttons by skill status, one request at a time, failures keep the view', async () => {
  const view = {
    executable: 'C:\\Users\\me\\AppData\\Local\\Ovrim\\ovrim.exe', cliInstalled: true,
    skills: [{ target: 'codex', status: 'update_available', path: 'a' }, { target: 'claude', status: 'external_or_modified', path: 'b' }],
  };
  const opening = hold('settings', (b) => b.cmd === 'agent_integration');
  await settings.click('.tab[data-tab="agents"]');
  const status = await opening;
  assert.deepEqual(status.body.args, { target: 'cli', operation: 'status' });
  assert.equal(await q(settings, '[data-key="cli-path"]'), st('loading'));
  await status.answer({ ok: true, value: view });
  const shown = () =>
    settings.evaluate(() => ({
      cli: document.querySelector('[data-key="cli-path"]').textContent,
      buttons: [...document.querySelectorAll('[data-action="integration"]')].map((b) => [b.getAttribute('data-target'), b.getAttribute('data-operation'), b.textContent, b.disabled]),
      notes: [...document.querySelectorAll('.skill')].map((n) => n.textContent),
      failure: document.querySelector('[data-key="integration-failure"]')?.textContent ?? null,
    }));
  await waitFor(async () => (await shown()).cli === view.executable, 'the view');
  let got = await shown();
  assert.deepEqual(got.buttons, [
    ['cli', 'remove', st('remove'), false], ['codex', 'install', st('update'), false], ['codex', 'remove', st('remove'), false],
  ]);
  assert.deepEqual(got.notes, [`Codex${st('installed')}${st('update')}${st('remove')}`, `Claude${st('external')}`]);

  const update = hold('settings', (b) => b.cmd === 'agent_integration');
  await settings.click('[data-action="integration"][data-target="codex"][data-operation="install"]');
  const request = await update;
  assert.deepEqual(request.body.args, { target: 'codex', operation: 'install' });
  got = await shown();
  assert.ok(got.buttons.every((b) => b[3] === true), 'all disabled while pending');
  const before = (await calls('agent_integration')).length;
  await settings.evaluate(() => document.querySelector('[data-action="integration"][data-target="cli"]').click());
  await request.answer({ ok: false, error: 'skill_conflict' });
  await waitFor(async () => (await shown()).failure === st('integrationFailure'), 'failure line');
  got = await shown();
  assert.equal(got.cli, view.executable);
  assert.equal((await calls('agent_integration')).length, before);

  await reply('agent_integration', { ...view, cliInstalled: false, skills: [{ target: 'codex', status: 'missing' }, { target: 'claude', status: 'installed' }] });
  await settings.click('[data-action="integration"][data-target="cli"]');
  await waitFor(async () => (await shown()).buttons[0][1] === 'install', 'cli installable');
  got = await shown();
  assert.equal(got.failure, null);
  assert.deepEqual(got.buttons.map((b) => b.slice(0, 3)), [['cli', 'install', st('install')], ['codex', 'install', st('install')], ['claude', 'remove', st('remove')]]);
});

test('confirmations: the sheet focuses cancel, keeps Tab inside, closes on Escape, and sends the chosen operation', async () => {
  await emit({ ...current, devices: [{ id: 'd1', name: 'Desk', status: 'active', current: true }, { id: 'd2', name: '<b>Old</b>', status: 'active' }], deviceLimit: 3 });
  await settings.click('.tab[data-tab="account"]');
  await waitFor(async () => (await q(settings, '[data-key="device-list"]'))?.includes('<b>Old</b>'), 'devices as text');
  assert.equal(await q(settings, '.pill'), `${t('needMoreDevices')} ↗`);
  await settings.click('[data-action="ask"][data-device="d2"]');
  assert.equal(await q(settings, '#sheet-text'), t('confirmRemove'));
  assert.equal(await settings.evaluate(() => document.activeElement.getAttribute('data-action')), 'cancel-confirm');
  await settings.keyboard.press('Tab');
  await settings.keyboard.press('Tab');
  assert.equal(await settings.evaluate(() => document.activeElement.getAttribute('data-action')), 'cancel-confirm');
  await settings.keyboard.press('Escape');
  assert.equal(await settings.evaluate(() => Boolean(document.querySelector('.sheet'))), false);
  await reply('host_request', snapshot(current));
  await settings.click('[data-action="ask"][data-device="d2"]');
  await settings.click('[data-action="confirm"]');
  await waitFor(async () => (await operations('settings')).at(-1)?.operation === 'revoke', 'revoke');
  assert.deepEqual((await operations('settings')).at(-1), { operation: 'revoke', deviceID: 'd2' });
  await reply('host_request', snapshot(current));
  await settings.click('[data-action="ask"][data-confirm="signOut"]');
  assert.equal(await q(settings, '#sheet-text'), t('confirmSignOut'));
  await settings.click('[data-action="confirm"]');
  await waitFor(async () => (await operations('settings')).at(-1)?.operation === 'signOut', 'sign out');
});

test('general tab: rows in order, switches send the negation, choices only when changed, notes and reconnect', async () => {
  await emit({ ...current, killSwitch: false, launchAtLogin: false, autoConnect: true, protocolMode: 'auto', loginApprovalRequired: true });
  await settings.click('.tab[data-tab="general"]');
  const rows = await settings.evaluate(() => [...document.querySelectorAll('.tab-body > .form-row')].map((n) => n.getAttribute('data-key')));
  assert.deepEqual(rows, ['row-startup', 'row-location', 'row-dedicated', 'row-kill-switch', 'row-protocol', 'row-language']);
  const hints = () => settings.evaluate(() => document.querySelector('[data-key="row-kill-switch"] .hint')?.textContent ?? null);
  assert.equal(await hints(), t('killSwitchHint'));
  assert.equal(await q(settings, '[data-key="login-approval"] p'), t('loginApproval'));

  const sent = async () => (await operations('settings')).at(-1);
  await reply('host_request', snapshot({ ...current, launchAtLogin: true }));
  await settings.click('[data-action="switch"][data-setting="launchAtLogin"]');
  await waitFor(async () => (await sent()).launchAtLogin === true, 'launch switch');
  assert.deepEqual(await sent(), { operation: 'settings', launchAtLogin: true });
  await waitFor(() => settings.evaluate(() => document.querySelector('[data-setting="launchAtLogin"]').getAttribute('aria-checked') === 'true'), 'shown on');
  await reply('host_request', snapshot({ ...current, autoConnect: false }));
  await settings.click('[data-action="switch"][data-setting="autoConnect"]');
  await waitFor(async () => (await sent()).autoConnect === false, 'reconnect switch');
  const count = (await operations('settings')).length;
  await settings.click('[data-action="segment"][data-value="auto"]');
  await settings.click('[data-action="segment"][data-value="en"]');
  await new Promise((res) => setTimeout(res, 150));
  assert.equal((await operations('settings')).length, count, 'choices equal to the current value send nothing');
  await reply('host_request', snapshot({ ...current, protocolMode: 'vless' }));
  await settings.click('[data-action="segment"][data-value="vless"]');
  await waitFor(async () => (await sent()).protocolMode === 'vless', 'protocol choice');
  await reply('host_request', snapshot(current));
  await settings.click('[data-action="openSystemSettings"]');
  await waitFor(async () => (await sent()).operation === 'openSystemSettings', 'startup apps');

  // Kill switch hints and the two reconnect notes.
  const notes = () => settings.evaluate(() => [...document.querySelectorAll('.note')].map((n) => n.getAttribute('data-key')));
  await emit({ ...current, phase: 'connected', killSwitch: true, protectionActive: false, protocolMode: 'vless', activeTransport: 'wireguard' });
  await waitFor(async () => (await notes()).length === 3, 'notes');
  assert.deepEqual(await notes(), ['login-approval', 'kill-reconnect', 'protocol-reconnect']);
  assert.equal(await hints(), null);
  await emit({ ...current, phase: 'disconnected', protectionActive: false });
  await waitFor(async () => (await hints()) === t('killSwitchReady'), 'ready hint');
  await emit({ ...current, protectionActive: true });
  await waitFor(async () => (await hints()) === t('killSwitchArmed'), 'armed hint');

  await emit({ ...current, phase: 'connected', protectionActive: false, activeTransport: 'vless' });
  await waitFor(async () => (await notes()).includes('kill-reconnect'), 'kill note');
  const hold1 = hold('settings', (b) => b.cmd === 'host_request' && b.args.action.operation === 'disconnect');
  await settings.click('[data-key="kill-reconnect"] button');
  const disconnect = await hold1;
  assert.equal((await operations('settings')).some((a) => a.operation === 'connect'), false, 'connect waits for disconnect');
  await reply('host_request', snapshot({ ...current, phase: 'connected' }));
  await disconnect.answer({ ok: true, value: snapshot({ ...current, phase: 'disconnected' }) });
  await waitFor(async () => (await sent()).operation === 'connect', 'connect after disconnect');

  // Russian texts once the state says so.
  await emit({ ...current, language: 'ru' });
  await waitFor(async () => (await q(settings, '.settings-head h1')) === mainText('ru', 'windows', 'general'), 'russian title');
  assert.equal(await q(settings, '[data-setting="killSwitch"] .switch-text'), mainText('ru', 'windows', 'killSwitchToggle'));
  assert.equal(await q(settings, '.tab[data-tab="agents"] span'), supportText('ru', 'tabAgents'));
  await emit({ ...current, language: 'en' });
});

test('routing master switch: analytics with the new state, then the change unless routing edits are locked', async () => {
  await settings.click('.tab[data-tab="routing"]');
  await emit({ ...current, phase: 'disconnected', countryRouting: true });
  await reply('host_request', snapshot({ ...current, countryRouting: false }));
  await settings.click('[data-action="switch"][data-setting="countryRouting"]');
  await waitFor(async () => (await operations('settings')).at(-1)?.operation === 'countryRouting', 'routing change');
  assert.deepEqual((await operations('settings')).at(-1), { operation: 'countryRouting', countryRouting: false });
  assert.ok(analytics.some((a) => a.analyticsAction === 'vpn.routing.toggle' && a.analyticsState === 'off'));
  await waitFor(() => settings.evaluate(() => document.querySelector('.routing-area').classList.contains('inactive')), 'dimmed while off');
  await settings.click('[data-action="section"][data-section="country"]');
  assert.equal(await q(settings, '[data-key="country-hint"]'), t('countryRoutingOffHint'));
  await emit({ ...current, phase: 'connected', countryRouting: true, appliedCountryRouting: null, routingPending: true });
  await waitFor(async () => (await q(settings, '[data-key="country-hint"]')) === t('routingApplying'), 'applying');
  assert.equal(await q(settings, '[data-key="pending"] p'), t('routingPendingHint'));
  await emit({ ...current, phase: 'connecting', routingPending: false });
  await waitFor(() => settings.evaluate(() => document.querySelector('[data-setting="countryRouting"]').disabled), 'locked switch');
  await emit({ ...current, phase: 'disconnected' });
});

test('updates tab: status text and controls by offer and progress, the badge and the changelog', async () => {
  await settings.click('.tab[data-tab="updates"]');
  const view = () =>
    settings.evaluate(() => ({
      text: document.querySelector('[data-key="update-text"]').textContent,
      bar: document.querySelector('[data-key="row-update-status"] .progress span')?.style.width ?? null,
      buttons: [...document.querySelectorAll('[data-key="row-update-status"] button')].map((b) => b.textContent),
      hint: document.querySelector('[data-key="row-update-status"] .hint')?.textContent ?? null,
      badge: Boolean(document.querySelector('.tab[data-tab="updates"] .badge')),
    }));
  const offer = { availableUpdate: { version: '2.0.0' } };
  const cases = [
    [{}, { text: t('notChecked'), bar: null, buttons: [t('checkUpdates')], hint: null, badge: false }],
    [offer, { text: `${t('updateAvailable', { version: '2.0.0' })}.`, bar: null, buttons: [t('updateNow')], hint: t('updateFlow'), badge: true }],
    [{ ...offer, updateProgress: { phase: 'downloading', version: '2.0.0', percent: 40 } }, { text: `${t('updateBackgroundDownloading', { version: '2.0.0' })} 40%`, bar: '40%', buttons: [t('updateNow')], hint: t('updateFlow'), badge: true }],
    [{ ...offer, updateProgress: { phase: 'downloading', version: '1.9.0', percent: 40 } }, { text: `${t('updateAvailable', { version: '2.0.0' })}.`, bar: null, buttons: [t('updateNow')], hint: t('updateFlow'), badge: true }],
    [{ ...offer, updateProgress: { phase: 'ready', version: '2.0.0' } }, { text: `${t('updateReady', { version: '2.0.0' })}.`, bar: null, buttons: [t('restartToUpdate')], hint: t('updateReadyHint'), badge: true }],
    [{ phase: 'updating', updateProgress: { phase: 'downloading', version: '2.0.0', percent: 1 } }, { text: t('notChecked'), bar: '4%', buttons: [], hint: t('updateFlow'), badge: false }],
    [{ remoteUpdateRequired: true }, { text: t('notChecked'), bar: null, buttons: [t('checkUpdates')], hint: null, badge: true }],
  ];
  for (const [state, want] of cases) {
    await emit({ ...BASE, ...state });
    await waitFor(async () => JSON.stringify(await view()) === JSON.stringify(want), JSON.stringify(state)).catch(async () => assert.deepEqual(await view(), want, JSON.stringify(state)));
  }
  await emit({ ...BASE, updateCheckedAt: Math.floor((await settings.evaluate(() => Date.now())) / 1000) - 60 });
  await waitFor(async () => (await view()).text === t('upToDate'), 'up to date');
  assert.match(await q(settings, '[data-key="row-update-status"] .muted'), /^Checked today, \d\d:\d\d$/);
  await settings.click('[data-page="changelog-en"]');
  await waitFor(async () => (await calls('open_web_page')).some((c) => c.args.page === 'changelog-en'), 'changelog');
  await reply('host_request', snapshot(current));
  await settings.click('[data-action="checkUpdates"]');
  await waitFor(async () => (await operations('settings')).at(-1)?.operation === 'checkUpdates', 'check');
});

test('no script errors or unhandled rejections were reported by either window', async () => {
  const reports = (await calls('diagnostic_ui_event')).filter((c) => c.args.event !== 'uiReady' && c.args.event !== 'heartbeat');
  assert.deepEqual(reports.map((c) => [c.label, c.args]), []);
});
