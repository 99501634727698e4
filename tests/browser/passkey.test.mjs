#!/usr/bin/env node
// Approvers with passkeys, end to end, in a real headless Chromium with a virtual authenticator
// (DevTools protocol: ctap2, internal, resident key, user verification):
//
//   node passkey.test.mjs --service PATH/tamrix-service --tamrix PATH/tamrix
//
// alice (bundle demo) and bob (bundle other) enroll through their invite links; a plain form
// approve is refused with 403; bob's passkey is refused for demo and the request stays open;
// alice approves with hers and tamrix gets the variables; the audit names her.
// Exits 0 when all of it behaves, 1 on a failure, 77 when Chromium or playwright-core is missing.
// Screenshots of the pages (at phone width) go to tests/browser/artifacts/.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  approveWithPasskey, artifacts, arg, checker, enroll, freePort, launchOptions, loadChromium, person as newPerson, run,
} from './harness.mjs';

const serviceBin = arg('--service');
const tamrixBin = arg('--tamrix');
const chromium = await loadChromium();

const { check, failures } = checker();

// A command that must finish by itself: its status and output.
async function runToEnd(bin, args) {
  const p = run(bin, args);
  running.push(p);
  const status = await p.exitWithin(20000);
  return { code: status ? status.code : null, out: p.out, err: p.err };
}

const work = mkdtempSync(path.join(tmpdir(), 'tamrix-passkey-'));
const data = path.join(work, 'data');
const running = [];
const contexts = [];
const person = (name) => newPerson(chromium, work, name, contexts);

async function invite(name, bundles, base) {
  const r = await runToEnd(serviceBin, ['approver', 'invite', name, '--bundles', bundles, '--data', data, '--public-url', base]);
  check(r.code === 0, `approver invite ${name} ends with status 0 (got ${r.code}: ${r.err.trim()})`);
  const m = new RegExp(`^(${base.replace(/[.]/g, '\\.')}\\S*/enroll/\\S+)$`, 'm').exec(r.out);
  check(Boolean(m), `approver invite ${name} prints its link on a line of its own`);
  return m ? m[1] : `${base}/enroll/missing`;
}

async function scenario() {
  const port = await freePort();
  const base = `http://localhost:${port}`;
  writeFileSync(path.join(work, 'demo.env'), 'PASSKEY_DEMO_TOKEN=tok-5e2a\nPASSKEY_DEMO_URL=https://db.example/x\n');
  writeFileSync(path.join(work, 'other.env'), 'PASSKEY_OTHER=other-9b3c\n');

  const aliceLink = await invite('alice', 'demo', base);
  const bobLink = await invite('bob', 'other', base);

  const svc = run(serviceBin, [
    '--listen', `127.0.0.1:${port}`, '--data', data, '--public-url', base,
    '--interval', '1', '--expires', '120',
    path.join(work, 'demo.env'), path.join(work, 'other.env'),
  ]);
  running.push(svc);
  await svc.waitFor('err', /listening on /, 15000, 'the service to listen');

  const alice = await person('alice');
  const bob = await person('bob');
  await enroll(alice, aliceLink, check);
  await enroll(bob, bobLink, check);

  const list = await runToEnd(serviceBin, ['approver', 'list', '--data', data]);
  check(/^alice\b.*demo/m.test(list.out) && /^bob\b.*other/m.test(list.out), 'approver list shows both approvers and their bundles');

  const get = run(tamrixBin, ['get', '--api-base', base, '--bundle', 'demo', '--format', 'fish']);
  running.push(get);
  const url = (await get.waitFor('out', /^🔗 (\S+)$/m, 15000, 'the approval link'))[1];

  // A plain form approve, with the page's own secret and token: refused while anyone is enrolled.
  const plain = await alice.page.goto(url);
  check(plain.status() === 200, 'alice: the approval page loads');
  check((await alice.page.locator('form button', { hasText: /^Approve$/ }).count()) === 0, 'the page offers no plain Approve form');
  await alice.page.screenshot({ path: path.join(artifacts, 'passkey-approval-page.png'), fullPage: true });
  const [forged] = await Promise.all([
    alice.page.waitForResponse((r) => r.request().method() === 'POST'),
    alice.page.evaluate(() => {
      const form = document.querySelector('form');
      form.querySelector('[name=decision]').value = 'approve';
      form.submit();
    }),
  ]);
  check(forged.status() === 403, `a plain form approve gets 403 (got ${forged.status()})`);
  check((forged.headers()['content-type'] || '').startsWith('text/html') && /approving needs the passkey/i.test(await forged.text()),
    'the 403 is a page that says approving needs a passkey, not raw JSON');

  // bob may approve only "other": the page offers his passkey too, so the service, not the
  // browser, refuses it for demo and says why; the request stays open.
  await bob.page.goto(url);
  check(/Requested by\s+tamrix\/\S+/.test(await bob.page.innerText('dl')), 'the page shows tamrix under Requested by');
  const refused = await approveWithPasskey(bob.page);
  check(!refused.ok && refused.text === 'The approver \u201cbob\u201d may not approve the bundle \u201cdemo\u201d. Nothing was approved.',
    `bob is told the service's reason (${refused.text})`);
  await bob.page.screenshot({ path: path.join(artifacts, 'passkey-refused.png'), fullPage: true });
  check(get.child.exitCode === null, 'the request stays open after the refusal');

  // Without script the page says that passkeys need it.
  const noScript = await chromium.launchPersistentContext(path.join(work, 'profile-noscript'), launchOptions(false));
  contexts.push(noScript);
  const bare = await noScript.newPage();
  await bare.goto(url);
  check((await bare.innerText('body')).includes('Passkeys need JavaScript'), 'without script the page says passkeys need it');
  await bare.screenshot({ path: path.join(artifacts, 'passkey-noscript.png'), fullPage: true });

  await alice.page.goto(url);
  const approved = await approveWithPasskey(alice.page);
  check(approved.ok && approved.heading === 'Approved' && /on their way to the terminal/.test(approved.text),
    `alice approves with her passkey and the heading and text say so (${approved.heading}: ${approved.text})`);
  check(!(await alice.page.locator('[data-passkey-start]').isVisible()), 'the approve button is gone after approval');
  await alice.page.screenshot({ path: path.join(artifacts, 'passkey-approved.png'), fullPage: true });

  const status = await get.exitWithin(30000);
  check(status && status.code === 0, `tamrix get ends with status 0 (got ${JSON.stringify(status)})`);
  check(get.out.includes("set -x PASSKEY_DEMO_TOKEN 'tok-5e2a'\n"), 'tamrix prints the variable');

  const audit = await runToEnd(serviceBin, ['audit', '--data', data]);
  check(audit.code === 0, 'audit ends with status 0');
  check(/approved.*alice|alice.*approved/.test(audit.out), 'the audit names alice as the approver');
  const events = (await runToEnd(serviceBin, ['audit', '--data', data, '--json'])).out
    .split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const has = (what, test) => check(events.some(test), `the audit records ${what}`);
  has('alice\'s approval of demo', (e) => e.event === 'approved' && e.who === 'alice' && e.bundle === 'demo');
  has('the refused form approve', (e) => e.event === 'refused' && e.detail.reason === 'passkey required');
  has('bob refused for demo', (e) => e.event === 'refused' && e.detail.reason === 'approver not allowed' && e.detail.approver === 'bob');
  for (const name of ['alice', 'bob']) has(`${name}'s enrollment`, (e) => e.event === 'enrolled' && e.who === name);
  check(!events.some((e) => e.event === 'approved' && e.who !== 'alice'), 'nobody else approved');
  for (const marker of ['tok-5e2a', 'other-9b3c']) {
    check(!audit.out.includes(marker) && !svc.err.includes(marker), `neither audit nor log holds ${marker}`);
  }
  // The service started before anyone had enrolled.
  check(/anyone with the approval link can approve/.test(svc.err), 'the start-up log says who may approve');
}

const deadline = setTimeout(() => {
  console.log('not ok - the whole test took longer than 150 seconds');
  cleanup().then(() => process.exit(1));
}, 150000);

async function cleanup() {
  for (const p of running) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGTERM');
  await Promise.all(running.map((p) => p.exitWithin(5000)));
  for (const c of contexts) await c.close().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}

try {
  mkdirSync(artifacts, { recursive: true });
  await scenario();
} catch (e) {
  console.log(`not ok - ${e.stack || e}`);
  failures.push(String(e));
} finally {
  await cleanup();
  clearTimeout(deadline);
}
if (failures.length) console.log(`${failures.length} check(s) failed`);
process.exit(failures.length ? 1 : 0);
