// Opens panel pages in one headless Chromium, takes screenshots and clicks every
// service in turn, checking what each page itself shows and loads.
//
// Usage: node drive_page.mjs <jobs.json> <output folder>
//   jobs.json: {"pages": [{"name": "...", "file": "<page file>",
//                          "services": n, "logos": [true|false per service],
//                          "listener": "http://127.0.0.1:<port>/RIXCNT", "click": true|false,
//                          "heading": "<text of the main heading>"}]}
//   (every field but "name" and "file" is optional.)
// Writes <output folder>/<name>/page.png (and page-hover.png, page-clicked.png
// for service lists) and a log of every check to <output folder>/driver.log.
// Exit 0 when every check held, 1 otherwise.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const {chromium} = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs'));

const [jobsFile, outDir] = process.argv.slice(2);
const jobs = JSON.parse(fs.readFileSync(jobsFile, 'utf8')).pages;
const logLines = [];
const failures = [];
const log = (line) => logLines.push(line);
const check = (ok, what) => {
  log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures.push(what);
};

async function drive(context, job) {
  const shots = path.join(outDir, job.name);
  fs.mkdirSync(shots, {recursive: true});
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const requests = [];
  const scriptErrors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') scriptErrors.push(m.text()); });
  page.on('pageerror', (e) => scriptErrors.push(String(e)));

  await page.goto(pathToFileURL(job.file).href, {waitUntil: 'load'});
  // Logo images settle (loaded, or replaced by the spacer) before the page is judged.
  await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete));

  const seen = await page.evaluate(() => ({
    buttons: document.querySelectorAll('button.svc-open').length,
    logos: Array.from(document.querySelectorAll('.svc-logo'))
        .map((s) => s.classList.contains('has-logo')),
    background: getComputedStyle(document.body).backgroundColor,
    script: typeof window.RixPage === 'object',
    heading: document.querySelector('main h2')?.textContent ?? null,
  }));
  log(`[${job.name}] page: ${JSON.stringify(seen)}`);
  check(seen.background === 'rgb(244, 246, 249)', `[${job.name}] style.css applied`);
  if (job.services !== undefined) {
    check(seen.buttons === job.services, `[${job.name}] ${job.services} service buttons`);
    check(seen.script, `[${job.name}] ajax.js loaded`);
  }
  if (job.heading !== undefined) {
    check(seen.heading === job.heading, `[${job.name}] heading "${job.heading}"`);
  }
  if (job.logos) {
    check(JSON.stringify(seen.logos) === JSON.stringify(job.logos),
          `[${job.name}] logos shown as ${JSON.stringify(job.logos)}`);
  }

  await page.screenshot({path: path.join(shots, 'page.png'), fullPage: true});
  if (seen.buttons > 0) {
    await page.hover('button.svc-open >> nth=0');
    await page.waitForTimeout(300);  // the hover transition, for the picture only
    await page.screenshot({path: path.join(shots, 'page-hover.png'), fullPage: true});
  }

  if (job.click) {
    for (let i = 0; i < seen.buttons; i++) {
      const button = page.locator('button.svc-open').nth(i);
      const name = await button.getAttribute('data-name');
      await button.click();
      // The script reports the listener's answer in the status line.
      await page.waitForFunction((n) => {
        const s = document.getElementById('rix-status').textContent;
        return s === n + ' is starting.' || s.startsWith('The panel did not answer');
      }, name);
      const status = await page.textContent('#rix-status');
      check(status === name + ' is starting.', `[${job.name}] click ${i}: "${status}"`);
      // The button takes clicks again once its request is done.
      await page.waitForFunction((k) =>
        !document.querySelectorAll('button.svc-open')[k].hasAttribute('aria-busy'), i);
    }
    await page.screenshot({path: path.join(shots, 'page-clicked.png'), fullPage: true});
  }

  const foreign = requests.filter((u) => !u.startsWith('file:') &&
                                         !(job.listener && u.startsWith(job.listener + '?')));
  check(foreign.length === 0,
        `[${job.name}] nothing loaded beyond local files and the listener ${JSON.stringify(foreign)}`);
  check(scriptErrors.length === 0, `[${job.name}] no errors ${JSON.stringify(scriptErrors)}`);
  await page.close();
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rix-chromium-'));
let context;
try {
  fs.mkdirSync(outDir, {recursive: true});
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: {width: 600, height: 420},
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    timeout: 120000,
  });
  for (const job of jobs) await drive(context, job);
} catch (e) {
  failures.push(String((e && e.stack) || e));
  log('exception: ' + String((e && e.stack) || e));
} finally {
  if (context) await context.close().catch(() => {});
  fs.rmSync(profile, {recursive: true, force: true});
  fs.writeFileSync(path.join(outDir, 'driver.log'), logLines.join('\n') + '\n');
}
process.exit(failures.length === 0 ? 0 : 1);
