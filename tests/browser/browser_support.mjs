// What the browser tests share: Debian's chromium with a fresh profile of the run, and a page of
// another site for the cross-origin cases.
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

const chromiumPath = process.env.OVRIM_CHROMIUM || '/usr/bin/chromium';

// A headless browser on a fresh profile folder (Playwright passes it as --user-data-dir), with no
// page open.
export async function launchBrowser(profileDir) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  for (const page of context.pages()) await page.close();
  return context;
}

// A plain page served from another origin; resolves to { server, origin }.
export async function startForeignSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://localhost:${server.address().port}` };
}
