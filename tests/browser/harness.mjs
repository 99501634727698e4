// What every browser test starts with: its binaries from the command line, and playwright-core
// with Debian's Chromium, or exit 77 (skipped) when a peer is missing; with CI=true a missing
// peer fails the test instead. Then what the passkey tests share: a person's browser with a
// virtual authenticator, the enrollment ceremony and the approval with a passkey.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SKIP = 77;
export const CHROMIUM = '/usr/bin/chromium';
// Headless, and nothing that reaches for the network beyond the page under test.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
export const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = path.join(here, 'artifacts');

/// The value after `name` on the command line, as an absolute path; exits 2 when it is missing.
export function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    const script = path.basename(process.argv[1] ?? 'test.mjs');
    console.error(`usage: node ${script} --service PATH --tamrix PATH (missing ${name})`);
    process.exit(2);
  }
  return path.resolve(process.argv[i + 1]);
}

/// Ends the test as skipped because of `why`, or as failed in CI (CI=true).
export function skip(why) {
  if (process.env.CI === 'true') {
    console.log(`not ok - ${why} (required with CI=true)`);
    process.exit(1);
  }
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

/// playwright-core's chromium, once both it and the browser are known to be there.
export async function loadChromium() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skip('playwright-core is not installed (scripts/bootstrap runs npm ci)');
  }
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (scripts/bootstrap installs chromium)`);
  return chromium;
}

// A child process whose output is collected; every wait on it is bounded. With `stdin` 'pipe'
// its input stays open until child.stdin.end().
export function run(bin, args, env = {}, stdin = 'ignore') {
  const child = spawn(bin, args, { stdio: [stdin, 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const p = { child, out: '', err: '' };
  child.stdout.on('data', (d) => (p.out += d));
  child.stderr.on('data', (d) => (p.err += d));
  p.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  p.waitFor = (stream, regex, ms, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`timed out waiting for ${what}\nstdout:\n${p.out}\nstderr:\n${p.err}`)),
        ms,
      );
      const look = () => {
        const m = regex.exec(p[stream]);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return true;
        }
        return false;
      };
      if (look()) return;
      child[stream === 'out' ? 'stdout' : 'stderr'].on('data', look);
      p.exited.then(() => {
        if (!look()) {
          clearTimeout(timer);
          reject(new Error(`${path.basename(bin)} ended before ${what}\nstdout:\n${p.out}\nstderr:\n${p.err}`));
        }
      });
    });
  p.exitWithin = (ms) =>
    Promise.race([p.exited, new Promise((resolve) => setTimeout(() => resolve(null), ms))]);
  return p;
}

/// ok/not ok lines, and the list of what failed.
export function checker() {
  const failures = [];
  const check = (ok, what) => {
    console.log(`${ok ? 'ok' : 'not ok'} - ${what}`);
    if (!ok) failures.push(what);
  };
  return { check, failures };
}

/// A free port of 127.0.0.1, for a public URL that must be known before the service starts.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const PHONE = { width: 390, height: 844 };

/// Chromium's launch options: headless, at phone width.
export const launchOptions = (javaScriptEnabled = true) => ({
  executablePath: CHROMIUM,
  headless: true,
  javaScriptEnabled,
  viewport: PHONE,
  args: CHROMIUM_ARGS,
});

/// One browser profile per person in `dir`, its page with a virtual authenticator (ctap2,
/// internal, resident key, user verification); the context is added to `contexts`.
export async function person(chromium, dir, name, contexts) {
  const context = await chromium.launchPersistentContext(path.join(dir, `profile-${name}`), launchOptions());
  contexts.push(context);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
    },
  });
  const credentials = async () => (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
  return { name, context, page, credentials };
}

/// The enrollment ceremony on the invite `link`: the page, "Create passkey", its outcome.
/// Screenshots go to artifacts/ when `screenshots` is set.
export async function enroll(who, link, check, screenshots = true) {
  const { page } = who;
  const response = await page.goto(link);
  check(response.status() === 200, `${who.name}: the enrollment page loads`);
  if (screenshots) await page.screenshot({ path: path.join(artifacts, `enroll-${who.name}.png`), fullPage: true });
  await page.getByRole('button', { name: 'Create passkey', exact: true }).click();
  const status = page.locator('[data-passkey-status]');
  await page.locator('.passkey-status.passkey-success, .passkey-status.passkey-problem').waitFor({ timeout: 20000 });
  check((await status.getAttribute('class')).includes('passkey-success'), `${who.name}: the passkey is created (${await status.innerText()})`);
  if (screenshots) await page.screenshot({ path: path.join(artifacts, `enrolled-${who.name}.png`), fullPage: true });
  check((await who.credentials()).length === 1, `${who.name}: the authenticator holds one passkey`);
}

/// Presses "Approve with passkey" and gives the page's answer: a refusal's text in the status
/// line, or the outcome that took the heading's place.
export async function approveWithPasskey(page) {
  await page.getByRole('button', { name: 'Approve with passkey', exact: true }).click();
  const outcome = page.locator('h1', { hasText: /^Approved$/ });
  const problem = page.locator('.passkey-status.passkey-problem');
  await outcome.or(problem).first().waitFor({ timeout: 20000 });
  if (await problem.isVisible()) return { ok: false, text: await problem.innerText() };
  return { ok: true, heading: await page.innerText('h1'), text: await page.innerText('.lead') };
}
