// What every browser test starts with: its two binaries from the command line, and
// playwright-core with Debian's Chromium, or exit 77 (skipped) when either is missing.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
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

/// playwright-core's chromium, once both it and the browser are known to be there.
export async function loadChromium() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    console.log('SKIP: playwright-core is not installed (scripts/bootstrap runs npm ci)');
    process.exit(SKIP);
  }
  if (!existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is missing (scripts/bootstrap installs chromium)`);
    process.exit(SKIP);
  }
  return chromium;
}

// A child process whose output is collected; every wait on it is bounded.
export function run(bin, args, env = {}) {
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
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
