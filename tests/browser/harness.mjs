// What every browser test starts with: its two binaries from the command line, and
// playwright-core with Debian's Chromium, or exit 77 (skipped) when either is missing.

import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SKIP = 77;
export const CHROMIUM = '/usr/bin/chromium';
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
