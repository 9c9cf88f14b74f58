// The tray app in a real Chromium: `quillet` serves its windows through the loopback shell, a page
// of its own main window drives the page commands, and a page of another site reaches none of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startForeignSite } from './browser_support.mjs';

const quilletPath = process.env.OVRIM_QUILLET;

let temp;
let app;
let appExit;
let context;
let main;
let windows;
let evilServer;
let evilOrigin;

const kCommands = [
  ['host_request', { action: 5 }],
  ['track_analytics', { action: { operation: 'analyticsView' } }],
  ['save_diagnostics', { language: 'en' }],
  ['diagnostic_ui_event', { event: 'uiReady' }],
  ['open_surface', { label: 'settings' }],
  ['open_support', { draft: 'hello' }],
  ['open_web_page', { page: 'changelog-en' }],
  ['fit_window', { height: 100 }],
  ['agent_integration', { target: 'codex', operation: 'install' }],
  ['pick_app', { language: 'en' }],
  ['prepare_app_restart', { addedPaths: [] }],
  ['finish_app_restart', { restart: false }],
  ['dismiss_popover', {}],
  ['dismiss_onboarding', {}],
  ['quit_app', {}],
];

function startApp() {
  return new Promise((resolve, reject) => {
    const child = spawn(quilletPath, ['--background'], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { PATH: process.env.PATH, XDG_RUNTIME_DIR: join(temp, 'run'), HOME: join(temp, 'home') },
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('quillet did not start')), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('serving its pages on')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    appExit = new Promise((r) => child.once('exit', (code) => r(code)));
  });
}

before(async () => {
  assert.ok(quilletPath, 'OVRIM_QUILLET names the quillet program');
  temp = mkdtempSync(join(tmpdir(), 'ovrim-tray-'));
  mkdirSync(join(temp, 'run'));
  chmodSync(join(temp, 'run'), 0o700);
  mkdirSync(join(temp, 'home'));
  app = await startApp();
  windows = JSON.parse(readFileSync(join(temp, 'run', 'ovrimvpn', 'windows.json'), 'utf8'));
  context = await launchBrowser(join(temp, 'profile'));
  main = await context.newPage();
  assert.equal((await main.goto(windows.main)).status(), 200);
  ({ server: evilServer, origin: evilOrigin } = await startForeignSite());
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (evilServer) evilServer.close();
  if (app && app.exitCode === null && app.signalCode === null) {
    app.kill('SIGKILL');
    await Promise.race([appExit, new Promise((r) => setTimeout(r, 5000))]);
  }
  if (temp) rmSync(temp, { recursive: true, force: true });
});

const invoke = (page, command, args) =>
  page.evaluate(
    ([c, a]) => window.__OVRIM_SHELL__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: String(e) })),
    [command, args],
  );

test('a page of another site reaches no command, quit_app included', async () => {
  const token = await main.evaluate(() => Object.values(sessionStorage).find((v) => /^[0-9a-f]{64}$/.test(v)) || '');
  const origin = new URL(windows.main).origin;
  const evil = await context.newPage();
  await evil.goto(`${evilOrigin}/`);
  const outcomes = await evil.evaluate(async ([base, t, commands]) => Promise.all(commands.map(async ([c, a]) => {
    try {
      const r = await fetch(`${base}/__shell/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ovrim-Token': t },
        body: JSON.stringify({ cmd: c, args: a }),
      });
      return `status ${r.status}`;
    } catch (e) {
      return 'blocked';
    }
  })), [origin, token, kCommands]);
  assert.deepEqual(outcomes, kCommands.map(() => 'blocked'));
  await evil.close();
  assert.equal(app.exitCode, null, 'the app still runs');
});

test('the main window drives the dispatcher with its argument kinds and label rules', async () => {
  assert.deepEqual(await invoke(main, 'dismiss_popover', {}), { ok: null });
  assert.deepEqual(await invoke(main, 'diagnostic_ui_event', { event: 'heartbeat' }), { ok: null });
  assert.deepEqual(await invoke(main, 'diagnostic_ui_event', { event: 'crash' }), { error: 'invalid_request' });
  assert.deepEqual(await invoke(main, 'open_web_page', { page: 'CHANGELOG-EN' }), { error: 'invalid_page' });
  assert.deepEqual(await invoke(main, 'pick_app', { language: 'en' }), { error: 'forbidden' });
  assert.deepEqual(await invoke(main, 'dismiss_onboarding', {}), { error: 'forbidden' });
  assert.deepEqual(await invoke(main, 'open_support', { draft: 5 }), { error: 'invalid_arguments' });
  assert.deepEqual(await invoke(main, 'open_support', { draft: '😀'.repeat(1501) }), { error: 'message_too_long' });
  assert.deepEqual(await invoke(main, 'Quit_app', {}), { error: 'not_found' });
});

test('quit_app from the main window ends the app with 0 through the quit sequence', async () => {
  assert.deepEqual(await invoke(main, 'quit_app', {}), { ok: null });
  const code = await Promise.race([appExit, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
  assert.equal(code, 0);
});
