// A shell harness with test controls and a Chromium context against it, for browser test files.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export async function waitFor(predicate, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function startHarness(harnessPath, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(harnessPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('harness did not start')), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.on('exit', (code) => reject(new Error(`harness ended with ${code}`)));
  });
}

// Starts the harness with `pageArgs` (--pages DIR or --compiled-pages) and the given frame kind.
export async function openSession({ pageArgs, frame = 'gutter', extraArgs = [] }) {
  const harnessPath = process.env.OVRIM_SHELL_HARNESS;
  assert.ok(harnessPath, 'OVRIM_SHELL_HARNESS names the harness program');
  const temp = mkdtempSync(join(tmpdir(), 'ovrim-browser-'));
  const s = { temp };
  s.harness = await startHarness(harnessPath, [
    '--runtime-dir', join(temp, 'run'), ...pageArgs, '--frame', frame, '--test-controls', ...extraArgs,
  ]);
  s.session = JSON.parse(readFileSync(join(temp, 'run', 'session.json'), 'utf8'));
  s.base = `http://127.0.0.1:${s.session.port}`;
  s.control = async (method, path, body) => {
    const response = await fetch(`${s.base}${path}`, {
      method,
      headers: { 'X-Ovrim-Test-Secret': s.session.secret, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    assert.equal(response.status, 200, `${method} ${path}: ${text}`);
    return JSON.parse(text);
  };
  // A fresh profile folder of this run (Playwright passes it as --user-data-dir).
  s.context = await chromium.launchPersistentContext(join(temp, 'profile'), {
    executablePath: process.env.OVRIM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  for (const page of s.context.pages()) await page.close();
  s.close = async () => {
    await s.context.close().catch(() => {});
    if (s.harness.exitCode === null) {
      const ended = new Promise((r) => s.harness.once('exit', r));
      s.harness.kill('SIGTERM');
      await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
      if (s.harness.exitCode === null) s.harness.kill('SIGKILL');
    }
    rmSync(temp, { recursive: true, force: true });
  };
  return s;
}
