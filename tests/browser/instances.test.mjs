#!/usr/bin/env node
// Passkeys across two tamrix-service instances on one real PostgreSQL, behind Debian's nginx:
//
//   node instances.test.mjs --service PATH/tamrix-service --tamrix PATH/tamrix \
//                           --postgres PATH/tamrix-test-postgres
//
// Both instances share the public URL (the passkeys' origin and relying party). A header the
// browser adds (X-Tamrix-Instance: a or b) makes nginx send a call to one instance; terminals
// go round robin. Each enrollment's calls are split as a round-robin balancer may split them:
// alice's page and passkey go to A and the options call between them to B; bob's the other way
// round. Right after enrolling, with no pause: alice sees her request's page on A and approves
// it through B, which has not read her passkey yet; bob sees his page on A, which has not read
// him yet, and approves there. Each terminal gets its variables; each assertion posted again to
// the other instance changes nothing; the audit has one approval each.
// Exits 0 when all of it behaves, 1 on a failure, 77 when a peer (Chromium, playwright-core,
// PostgreSQL, nginx) is missing, except with CI=true, where that fails.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { approveWithPasskey, arg, checker, enroll, freePort, loadChromium, person, run, skip } from './harness.mjs';

const NGINX = '/usr/sbin/nginx';
const serviceBin = arg('--service');
const tamrixBin = arg('--tamrix');
const postgresBin = arg('--postgres');
const chromium = await loadChromium();
if (!existsSync(NGINX)) skip(`${NGINX} is missing (Debian's nginx-light)`);

const { check, failures } = checker();
const work = mkdtempSync(path.join(tmpdir(), 'tamrix-instances-'));
const running = [];
const contexts = [];
// Started last, stopped last: the instances hold connections to it.
let postgres = null;

async function runToEnd(bin, args, env = {}) {
  const p = run(bin, args, env);
  running.push(p);
  const status = await p.exitWithin(30000);
  return { code: status ? status.code : null, out: p.out, err: p.err };
}

// The database of the test's own PostgreSQL: its URL and the password file that opens it.
async function startPostgres() {
  // It keeps the server while its input is open, so it ends with this test however that ends.
  postgres = run(postgresBin, [], {}, 'pipe');
  const m = await Promise.race([
    postgres.waitFor('out', /^(uri (\S+) passfile (\S+)|unavailable (.*))$/m, 180000, 'PostgreSQL to start'),
    postgres.exited.then(() => null),
  ]);
  if (m && m[4]) skip(`no PostgreSQL here: ${m[4]}`);
  if (!m || !m[2]) throw new Error(`PostgreSQL did not start:\n${postgres.err}`);
  return { uri: m[2], env: { PGPASSFILE: m[3] } };
}

// Instance `name` on the database; its port once it listens.
async function startInstance(name, db, base, bundles) {
  const p = run(serviceBin, [
    '--listen', '127.0.0.1:0', '--database', db.uri, '--public-url', base, '--trusted-proxy', '127.0.0.1',
    '--interval', '1', '--expires', '120', ...bundles,
  ], db.env);
  p.name = name;
  running.push(p);
  const m = await p.waitFor('err', /listening on http:\/\/127\.0\.0\.1:(\d+)/, 60000, `instance ${name} to listen`);
  return { process: p, port: Number(m[1]) };
}

// nginx on the public URL's port: a call with X-Tamrix-Instance goes to that instance, any other
// round robin; every answer says which instance gave it.
async function startBalancer(port, a, b) {
  const d = path.join(work, 'nginx');
  mkdirSync(path.join(d, 'logs'), { recursive: true });
  const conf = `${process.getuid() === 0 ? 'user root;\n' : ''}worker_processes 1;
pid ${d}/nginx.pid;
error_log ${d}/logs/error.log info;
events { worker_connections 256; }
http {
  access_log ${d}/logs/access.log;
  client_body_temp_path ${d}/body;
  proxy_temp_path ${d}/proxy;
  fastcgi_temp_path ${d}/fastcgi;
  uwsgi_temp_path ${d}/uwsgi;
  scgi_temp_path ${d}/scgi;
  map $http_x_tamrix_instance $instance { default both; a a; b b; }
  upstream both { server 127.0.0.1:${a}; server 127.0.0.1:${b}; }
  upstream a { server 127.0.0.1:${a}; }
  upstream b { server 127.0.0.1:${b}; }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://$instance;
      proxy_next_upstream error timeout;
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_read_timeout 90s;
      add_header X-Tamrix-Upstream $upstream_addr always;
    }
  }
}
`;
  writeFileSync(path.join(d, 'nginx.conf'), conf);
  const nginx = run(NGINX, ['-p', d, '-c', path.join(d, 'nginx.conf'), '-g', 'daemon off;']);
  running.push(nginx);
  // nginx prints nothing when it is up: its first answer says so.
  for (let i = 0; i < 100; ++i) {
    if (nginx.child.exitCode !== null) break;
    try {
      await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(2000) });
      return nginx;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  throw new Error(`nginx did not answer:\n${nginx.err}`);
}

async function invite(name, bundles, db, base) {
  const r = await runToEnd(serviceBin, ['approver', 'invite', name, '--bundles', bundles, '--database', db.uri, '--public-url', base], db.env);
  check(r.code === 0, `approver invite ${name} ends with status 0 (got ${r.code}: ${r.err.trim()})`);
  const m = /^(http\S*\/enroll\/\S+)$/m.exec(r.out);
  return m ? m[1] : `${base}/enroll/missing`;
}

// Sends every call of `who`'s page to instance `name` from now on.
const through = (who, name) => who.page.setExtraHTTPHeaders({ 'X-Tamrix-Instance': name });

// The instance (its port) that answered the last call of `page` matching `test`.
function answeredBy(page, test) {
  let port = null;
  page.on('response', (r) => {
    if (test(r)) port = Number(/:(\d+)$/.exec(r.headers()['x-tamrix-upstream'] ?? '')?.[1] ?? 0);
  });
  return () => port;
}

// One terminal's request through the balancer: its process and its approval link.
async function openRequest(bundle) {
  const get = run(tamrixBin, ['get', '--api-base', base, '--bundle', bundle, '--format', 'fish']);
  running.push(get);
  const url = (await get.waitFor('out', /^🔗 (\S+)$/m, 20000, `the approval link of ${bundle}`))[1];
  return { get, url };
}

let base = '';

// Sends `who`'s enrollment calls to the instances named: the page and the passkey to `page`,
// the options call between them to `options`.
async function splitEnrollment(who, page, options) {
  await who.page.route('**/enroll/**', (route) => {
    const r = route.request();
    const to = r.method() === 'POST' && r.url().endsWith('/options') ? options : page;
    return route.continue({ headers: { ...r.headers(), 'x-tamrix-instance': to } });
  });
}

async function scenario() {
  const db = await startPostgres();
  const port = await freePort();
  base = `http://localhost:${port}`;
  const alphaEnv = path.join(work, 'alpha.env');
  const betaEnv = path.join(work, 'beta.env');
  writeFileSync(alphaEnv, 'ALPHA_TOKEN=alpha-71d4\n');
  writeFileSync(betaEnv, 'BETA_TOKEN=beta-0c9e\n');
  const aliceLink = await invite('alice', 'alpha', db, base);
  const bobLink = await invite('bob', 'beta', db, base);

  const a = await startInstance('A', db, base, [alphaEnv, betaEnv]);
  const b = await startInstance('B', db, base, [alphaEnv, betaEnv]);
  await startBalancer(port, a.port, b.port);
  const instance = { a: a.port, b: b.port };
  const nameOf = (p) => (p === a.port ? 'A' : p === b.port ? 'B' : `port ${p}`);

  // Enrollment split over both instances; the approval, at once, through the one that did not
  // store the passkey.
  const cases = [
    { who: 'alice', link: aliceLink, bundle: 'alpha', enrollOn: 'a', optionsOn: 'b', pageOn: 'a', approveOn: 'b', replayOn: 'a', line: "set -x ALPHA_TOKEN 'alpha-71d4'\n" },
    { who: 'bob', link: bobLink, bundle: 'beta', enrollOn: 'b', optionsOn: 'a', pageOn: 'a', approveOn: 'a', replayOn: 'b', line: "set -x BETA_TOKEN 'beta-0c9e'\n" },
  ];
  const replays = [];
  for (const c of cases) {
    const who = await person(chromium, work, c.who, contexts);
    const pageBy = answeredBy(who.page, (r) => r.request().resourceType() === 'document');
    const postBy = answeredBy(who.page, (r) => r.request().method() === 'POST');
    const optionsBy = answeredBy(who.page, (r) => r.request().method() === 'POST' && r.url().endsWith('/options'));
    await splitEnrollment(who, c.enrollOn, c.optionsOn);
    await enroll(who, c.link, check, false);
    await who.page.unroute('**/enroll/**');
    check(pageBy() === instance[c.enrollOn] && optionsBy() === instance[c.optionsOn] && postBy() === instance[c.enrollOn],
      `${c.who}: enrolled with the page and the passkey through ${nameOf(instance[c.enrollOn])} and the options through ${nameOf(instance[c.optionsOn])} ` +
      `(page by ${nameOf(pageBy())}, options by ${nameOf(optionsBy())}, passkey by ${nameOf(postBy())})`);

    await through(who, c.pageOn);
    const { get, url } = await openRequest(c.bundle);
    const response = await who.page.goto(url);
    // The page's cookies, kept for the replay below (the approval clears them).
    const cookies = (await who.context.cookies(url)).map((k) => `${k.name}=${k.value}`).join('; ');
    check(response.status() === 200 && pageBy() === instance[c.pageOn],
      `${c.who}: the approval page is shown by ${nameOf(instance[c.pageOn])} (status ${response.status()}, by ${nameOf(pageBy())})`);
    check(await who.page.locator('[data-passkey-start]').count() === 1 &&
      !(await who.page.content()).includes('No enrolled approver may approve'),
    `${c.who}: the page on ${nameOf(instance[c.pageOn])} offers the passkey at once`);
    await through(who, c.approveOn);
    const posted = new Promise((resolve) => {
      who.page.on('request', (r) => {
        if (r.method() === 'POST') resolve({ url: r.url(), body: r.postData(), headers: r.headers() });
      });
    });
    const approved = await approveWithPasskey(who.page);
    check(approved.ok && approved.heading === 'Approved',
      `${c.who}: approved with the passkey through ${nameOf(postBy())} (${approved.heading ?? ''}: ${approved.text})`);
    check(postBy() === instance[c.approveOn], `${c.who}: the passkey's answer went to ${nameOf(instance[c.approveOn])}`);
    const status = await get.exitWithin(30000);
    check(status && status.code === 0 && get.out.includes(c.line),
      `${c.who}: the terminal gets the variable (status ${JSON.stringify(status)})`);
    replays.push({ who: c.who, on: c.replayOn, post: await posted, cookies });
  }

  // The same assertion posted again, to the other instance: nothing more happens.
  for (const r of replays) {
    const again = await fetch(r.post.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: base, Cookie: r.cookies, 'X-Tamrix-Instance': r.on },
      body: r.post.body,
      signal: AbortSignal.timeout(20000),
    });
    check(again.status === 409 || again.status === 404,
      `${r.who}: the assertion replayed on ${r.on.toUpperCase()} is refused (${again.status}: ${(await again.text()).slice(0, 120)})`);
  }

  const events = (await runToEnd(serviceBin, ['audit', '--database', db.uri, '--json'], db.env)).out
    .split('\n').filter(Boolean).map((line) => JSON.parse(line));
  for (const c of cases) {
    const approvals = events.filter((e) => e.event === 'approved' && e.bundle === c.bundle);
    check(approvals.length === 1 && approvals[0].who === c.who, `the audit has one approval of ${c.bundle}, by ${c.who}`);
    check(events.some((e) => e.event === 'enrolled' && e.who === c.who), `the audit records ${c.who}'s enrollment`);
  }
}

const deadline = setTimeout(() => {
  console.log('not ok - the whole test took longer than 200 seconds');
  cleanup().then(() => process.exit(1));
}, 200000);

async function cleanup() {
  for (const c of contexts) await c.close().catch(() => {});
  for (const p of running) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGTERM');
  await Promise.all(running.map((p) => p.exitWithin(10000)));
  if (postgres && postgres.child.exitCode === null) {
    postgres.child.stdin.end();
    if (!(await postgres.exitWithin(60000))) postgres.child.kill('SIGKILL');
  }
  rmSync(work, { recursive: true, force: true });
}

try {
  await scenario();
} catch (e) {
  console.log(`not ok - ${e.stack || e}`);
  failures.push(String(e));
  for (const p of running.filter((x) => x.name)) console.log(`instance ${p.name} log:\n${p.err}`);
} finally {
  await cleanup();
  clearTimeout(deadline);
}
if (failures.length) console.log(`${failures.length} check(s) failed`);
process.exit(failures.length ? 1 : 0);
