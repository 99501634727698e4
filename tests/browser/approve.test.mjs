#!/usr/bin/env node
// Approves and denies a real `tamrix get` run in a real headless Chromium, through the local
// approval service:
//
//   node approve.test.mjs --service PATH/tamrix-service --tamrix PATH/tamrix
//
// Exits 0 when both paths behave, 1 on a failure, 77 when Chromium or playwright-core is missing.
// Screenshots of the pages go to tests/browser/artifacts/.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { CHROMIUM, CHROMIUM_ARGS, artifacts, arg, loadChromium, run } from './harness.mjs';

const serviceBin = arg('--service');
const tamrixBin = arg('--tamrix');
const chromium = await loadChromium();

// Values with characters that each rendering treats specially; markers make leaks easy to find.
const VALUES = {
  BROWSER_API_TOKEN: `tok-3f9c "quoted" it's $HOME \\ end`,
  BROWSER_DB_URL: 'postgres://u:pw-7d1e@localhost/db?x=1&y=2',
  BROWSER_NOTE: 'first line-a41b\nsecond line',
  BROWSER_EMPTY: '',
};
const MARKERS = ['tok-3f9c', 'pw-7d1e', 'line-a41b'];

// tamrix's own .env quoting: what the service reads back.
function dotenvLine(name, value) {
  if (!/[\t\n\r "#$']/.test(value)) return `${name}=${value}`;
  const q = value
    .replace(/\\/g, '\\\\')
    .replace(/"/g, '\\"')
    .replace(/\n/g, '\\n')
    .replace(/\r/g, '\\r');
  return `${name}="${q}"`;
}

function fishLine(name, value) {
  if (value === '') return `set -x ${name} ''`;
  return `set -x ${name} '${value.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
}

const failures = [];
function check(ok, what) {
  if (ok) {
    console.log(`ok - ${what}`);
  } else {
    console.log(`not ok - ${what}`);
    failures.push(what);
  }
}

const work = mkdtempSync(path.join(tmpdir(), 'tamrix-browser-'));
const running = [];
let context;

async function startService(extraArgs) {
  const bundle = path.join(work, 'browser.env');
  writeFileSync(bundle, Object.entries(VALUES).map(([k, v]) => dotenvLine(k, v)).join('\n'));
  const svc = run(serviceBin, ['--listen', '127.0.0.1:0', '--interval', '1', '--data', path.join(work, 'data'), ...extraArgs, bundle]);
  running.push(svc);
  const m = await svc.waitFor('err', /listening on (http:\/\/127\.0\.0\.1:\d+)/, 15000, 'the service to listen');
  return { svc, base: m[1] };
}

async function startGet(base) {
  const get = run(tamrixBin, ['get', '--api-base', base, '--format', 'fish']);
  running.push(get);
  const m = await get.waitFor('out', /^🔗 (\S+)$/m, 15000, 'the approval link');
  return { get, url: m[1] };
}

async function openPage(url, shot) {
  const page = await context.newPage();
  const response = await page.goto(url);
  check(response.status() === 200, `${shot}: the approval page loads`);
  const text = await page.innerText('body');
  const html = await page.content();
  for (const name of Object.keys(VALUES)) check(text.includes(name), `${shot}: the page names ${name}`);
  for (const marker of MARKERS) check(!html.includes(marker), `${shot}: the page does not show ${marker}`);
  check(text.includes('fish'), `${shot}: the page shows the format`);
  check(/Key fingerprint\s+[0-9a-f]{4}( [0-9a-f]{4}){3}/.test(text), `${shot}: the page shows a key fingerprint`);
  check(/Requested by\s+tamrix\/\S+/.test(text), `${shot}: the page shows tamrix's user agent under Requested by`);
  check(!/\b[0-9a-f]{16,}\b/.test(text.replace(/Key fingerprint.*$/m, '')), `${shot}: the page shows no hex id`);
  await page.screenshot({ path: path.join(artifacts, `${shot}.png`), fullPage: true });
  return page;
}

async function approvePath() {
  const { svc, base } = await startService(['--expires', '60']);
  const { get, url } = await startGet(base);
  check(url.startsWith(`${base}/a/`) && url.length <= base.length + 30, 'the link points at the approval page, short');
  const page = await openPage(url, 'approval-page');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Approve")')]);
  check((await page.innerText('h1')).includes('Approved'), 'approving shows the approved page');
  await page.screenshot({ path: path.join(artifacts, 'approved-page.png'), fullPage: true });

  const status = await get.exitWithin(20000);
  check(status && status.code === 0, `tamrix get ends with status 0 (got ${JSON.stringify(status)})`);
  const lines = get.out.split('\n');
  for (const [name, value] of Object.entries(VALUES)) {
    const want = fishLine(name, value);
    check(get.out.includes(want + '\n'), `tamrix prints ${want.split('\n')[0]}`);
  }
  check(!lines.some((l) => l.startsWith('export ')), 'tamrix prints fish lines, not sh');
  check(get.err.includes('✓ Approved! Received 4 variable(s)'), 'tamrix reports four variables');
  check(/request \w+ delivered/.test(svc.err), 'the service logs the delivery');
  for (const marker of MARKERS) check(!svc.err.includes(marker), `the service log does not hold ${marker}`);

  // The link is spent: opening it again says what became of it, with no form.
  const again = await context.newPage();
  const r = await again.goto(url);
  check(r.status() === 200 && (await again.innerText('h1')) === 'Delivered',
    `a used link says it was delivered (status ${r.status()})`);
  check((await again.innerText('.lead')).includes('the terminal received its variables at'), 'the delivered page says when');
  check((await again.locator('form').count()) === 0, 'a used link shows no form');
  await again.screenshot({ path: path.join(artifacts, 'spent-link.png'), fullPage: true });

  // Somebody else's guess at it, a link cut short, and a path that is not there: pages, never
  // raw JSON, and the guess learns nothing.
  const forged = url.slice(0, -1) + (url.endsWith('A') ? 'B' : 'A');
  for (const [what, target, heading] of [
    ['a forged link', forged, 'This link is not valid or has expired'],
    ['a truncated link', url.slice(0, -4), 'This link is not valid or has expired'],
    ['an unknown path', `${base}/nothing-here`, 'Not found'],
  ]) {
    const r2 = await again.goto(target);
    check(r2.status() === 404 && (r2.headers()['content-type'] || '').startsWith('text/html'),
      `${what} gets an HTML 404 (${r2.status()} ${r2.headers()['content-type']})`);
    check((await again.innerText('h1')) === heading, `${what} says "${heading}"`);
  }
  await again.screenshot({ path: path.join(artifacts, 'not-found.png'), fullPage: true });

  // The audit keeps what asked.
  const audit = run(serviceBin, ['audit', '--data', path.join(work, 'data'), '--json']);
  running.push(audit);
  await audit.exitWithin(20000);
  const opened = audit.out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((e) => e.event === 'opened');
  check(opened && /^tamrix\/\S+$/.test(opened.detail.user_agent), `the audit records tamrix's user agent (${opened && opened.detail.user_agent})`);
}

async function denyPath() {
  const { base } = await startService(['--expires', '5']);
  const { get, url } = await startGet(base);
  const page = await openPage(url, 'deny-page');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Deny")')]);
  check((await page.innerText('h1')).includes('Denied'), 'denying shows the denied page');
  await page.screenshot({ path: path.join(artifacts, 'denied-page.png'), fullPage: true });
  const status = await get.exitWithin(20000);
  check(status && status.code === 1, `tamrix get ends with status 1 after a denial (got ${JSON.stringify(status)})`);
  check(!get.out.includes('set -x'), 'a denied run prints no variables');
  check(get.err.includes('Error: '), 'a denied run reports an error');
}

const deadline = setTimeout(() => {
  console.log('not ok - the whole test took longer than 120 seconds');
  cleanup().then(() => process.exit(1));
}, 120000);

async function cleanup() {
  for (const p of running) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGTERM');
  await Promise.all(running.map((p) => p.exitWithin(5000)));
  if (context) await context.close().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}

let status = 0;
try {
  mkdirSync(artifacts, { recursive: true });
  // A fresh profile; forms must work without script, so script is off.
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    javaScriptEnabled: false,
    viewport: { width: 900, height: 860 },
    args: CHROMIUM_ARGS,
  });
  await approvePath();
  await denyPath();
} catch (e) {
  console.log(`not ok - ${e.stack || e}`);
  failures.push(String(e));
} finally {
  await cleanup();
  clearTimeout(deadline);
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  status = 1;
}
process.exit(status);
