// Forges clicks on the panel's prepared page in headless Chromium: the first
// service's command is altered by script before its button is clicked, and the
// altered request is also opened as a navigation. Records what the listener
// answered to each.
//
// Usage: node forge_click.mjs <page file> <listener "http://127.0.0.1:<port>/RIXCNT"> <result.json>
// result.json: {"click": {"status": n, "url": "..."}, "navigation": {"status": n, "body": "..."},
//               "original": {"cmd": "..."}, "error": "..." (only on failure)}
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const {chromium} = await import(
    path.join(here, '..', 'browser', 'node_modules', 'playwright-core', 'index.mjs'));

const [pageFile, listener, resultFile] = process.argv.slice(2);
const result = {};
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rix-forge-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    timeout: 120000,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  await page.goto(pathToFileURL(pageFile).href, {waitUntil: 'load'});

  // The page's own link, its command altered; the block stays the original one.
  result.original = {
    cmd: await page.evaluate(() => {
      const button = document.querySelector('button.svc-open');
      const cmd = button.getAttribute('data-cmd');
      button.setAttribute('data-cmd', cmd + ' --forged');
      return cmd;
    }),
  };
  const answered = page.waitForResponse((r) => r.url().startsWith(listener + '?'));
  await page.click('button.svc-open >> nth=0');
  const response = await answered;
  result.click = {status: response.status(), url: response.url()};

  // The same forged request opened as a page: the listener's reply is readable.
  const navigation = await page.goto(result.click.url, {waitUntil: 'load'});
  result.navigation = {status: navigation.status(), body: await navigation.text()};
} catch (e) {
  result.error = String((e && e.stack) || e);
} finally {
  if (context) await context.close().catch(() => {});
  fs.rmSync(profile, {recursive: true, force: true});
  fs.writeFileSync(resultFile, JSON.stringify(result, null, 1) + '\n');
}
process.exit(result.error ? 1 : 0);
