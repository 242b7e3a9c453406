// End-to-end test of the start page of the administration server: a headless
// Chromium posts a small password form to /https-admserv/bin/startall on a
// running CGI host, first with token passwords that are refused, then with the
// right one, and the instance https-www must start only then and serve its
// documents. The token password must not end up in any page, in any file of
// the server root or in the host's logs.
//
//   CGI_BASE_URL=http://127.0.0.1:PORT SERVER_ROOT=/path/to/root \
//   HOST_STATE_DIR=/path/to/host/state INSTANCE_PORT=PORT \
//   TOKEN_PASSWORD=... ADMIN_NAME=admin ADMIN_PASSWORD=... \
//   node tests/browser/start_page.test.mjs
//
// SERVER_ROOT is the root the host serves (its TARNIC_ROOT), after coresetup,
// with https-www listening on INSTANCE_PORT once started, its security on and
// TOKEN_PASSWORD as the password of the internal token of SERVER_ROOT/alias.
// HOST_STATE_DIR is the host's state directory (its logs). ADMIN_NAME and
// ADMIN_PASSWORD are the administrator's, which the host asks for. CHROMIUM overrides
// the browser (default /usr/bin/chromium). Exits 0 when every check passed, 1
// with a message naming the failed check otherwise.
// tests/browser/run_start_page.sh sets all of this up.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { adminCredentials, answers, pageText, requiredEnv, runChecks } from './harness.mjs';

const TEST = 'start_page';

const baseUrl = requiredEnv(TEST, 'CGI_BASE_URL').replace(/\/+$/, '');
const serverRoot = requiredEnv(TEST, 'SERVER_ROOT');
const hostStateDir = requiredEnv(TEST, 'HOST_STATE_DIR');
const instancePort = Number(requiredEnv(TEST, 'INSTANCE_PORT'));
const tokenPassword = requiredEnv(TEST, 'TOKEN_PASSWORD');
const wrongPassword = `wr0ng pw ${crypto.randomBytes(6).toString('hex')}`;
const startUrl = `${baseUrl}/https-admserv/bin/startall`;
// The password form is served as a page of the host itself (the browser
// takes it from the test, never from the network): startall refuses a form
// that a page of any other origin posts.
const formPageUrl = `${baseUrl}/https-admserv/start-form.html`;
const tokenLabel = 'NSS Certificate DB';

// Every form in which a password could be written down: as typed, as a form
// encodes it, and as a URL component.
function secretForms(secret) {
  const formEncoded = new URLSearchParams({ a: secret }).toString().slice('a='.length);
  return [...new Set([secret, formEncoded, encodeURIComponent(secret)])];
}
const secrets = [tokenPassword, wrongPassword].flatMap(secretForms);

function findSecrets(text) {
  return secrets.filter((secret) => text.includes(secret));
}

function httpGet(port, urlPath) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: urlPath, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('error', reject);
  });
}

// Loads a page of the host with a form posting to startall, holding one password field
// per entry of `passwords` (named "a", "b", ... like the start form's), fills
// them in and submits it. Returns the text of the result page and its whole
// markup.
async function submitStartForm(page, passwords) {
  const fields = passwords
    .map((_, i) => `<input type="password" name="${String.fromCharCode(97 + i)}">`)
    .join('\n');
  const form = `<!DOCTYPE html>
<html><head><title>Start</title></head><body>
<form method="post" action="${startUrl}">
${fields}
<input type="submit" value="Start">
</form>
</body></html>`;
  await page.route(formPageUrl, (route) => route.fulfill({ contentType: 'text/html', body: form }));
  await page.goto(formPageUrl);
  await page.unroute(formPageUrl);
  for (const [i, password] of passwords.entries()) {
    await page.fill(`input[name="${String.fromCharCode(97 + i)}"]`, password);
  }
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === startUrl && r.request().method() === 'POST'),
    page.waitForEvent('framenavigated', (frame) => frame === page.mainFrame()),
    page.click('input[type="submit"]'),
  ]);
  await page.waitForLoadState('load');
  assert.equal(response.status(), 200, 'POST answered');
  assert.match(response.headers()['content-type'] ?? '', /^text\/html/);
  assert.equal(page.url(), startUrl, 'the result page replaced the form');
  return { text: await pageText(page), html: await page.content() };
}

const successSummary = 'The server https-www has started up.';
const resultPages = [];

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

for (const { label, passwords, heading, detail } of [
  {
    label: 'no password',
    passwords: [],
    heading: 'Password missing',
    detail: `Please provide password for ${tokenLabel}`,
  },
  {
    label: 'a wrong password',
    passwords: [wrongPassword],
    heading: 'Password did not match',
    detail: `Please check password for ${tokenLabel}`,
  },
]) {
  check(`${label} is refused and starts nothing`, async (page) => {
    assert.equal(await answers(instancePort), false, `port ${instancePort} answers before the start`);
    const result = await submitStartForm(page, passwords);
    resultPages.push(result);
    for (const sentence of [heading, detail]) {
      assert.ok(result.text.includes(sentence), `"${sentence}" in:\n${result.text}`);
    }
    assert.ok(!result.text.includes(successSummary), 'no success summary');
    assert.equal(await answers(instancePort), false, `port ${instancePort} answers after "${heading}"`);
  });
}

check("the overview asks for the token password, as https-www's security is on", async (page) => {
  await page.goto(`${baseUrl}/https-admserv/bin/index`);
  assert.equal(await page.locator('section.startall input[type="password"][name="a"]').count(), 1);
});

check('the right password starts https-www', async (page) => {
  const result = await submitStartForm(page, [tokenPassword]);
  resultPages.push(result);
  for (const sentence of [successSummary, 'The server has started up.']) {
    assert.ok(result.text.includes(sentence), `"${sentence}" in:\n${result.text}`);
  }
  for (const complaint of ['Password missing', 'Password did not match']) {
    assert.ok(!result.text.includes(complaint), `"${complaint}" in:\n${result.text}`);
  }
});

check('https-www serves its document root', async (page) => {
  const index = fs.readFileSync(path.join(serverRoot, 'docs/index.html'));
  const fetched = await httpGet(instancePort, '/');
  assert.equal(fetched.status, 200, `GET / on port ${instancePort}`);
  assert.ok(fetched.body.equals(index), `GET / returns docs/index.html, got:\n${fetched.body}`);
  const response = await page.goto(`http://127.0.0.1:${instancePort}/`);
  assert.ok(response, 'the browser got an answer');
  assert.equal(response.status(), 200, 'the browser GET /');
  assert.ok((await response.body()).equals(index), 'the browser got docs/index.html');
});

check('no token password in a page, the server root or the host logs', async () => {
  assert.ok(resultPages.length > 0, 'result pages to search');
  for (const { html } of resultPages) {
    assert.deepEqual(findSecrets(html), [], `a password in the page:\n${html}`);
  }
  for (const dir of [serverRoot, hostStateDir]) {
    assert.ok(fs.statSync(dir).isDirectory(), `${dir} is a directory`);
  }
  // grep exits 1 when no file matched, 0 with the files that did, 2 on error.
  let matches = '';
  try {
    matches = execFileSync('grep', ['-rlF', ...secrets.flatMap((s) => ['-e', s]), serverRoot, hostStateDir],
                           { encoding: 'utf8' });
  } catch (err) {
    if (err.status !== 1) throw err;
  }
  assert.equal(matches, '', 'files holding a password');
  assert.ok(fs.statSync(path.join(hostStateDir, 'error.log')).isFile(), 'the host keeps error.log');
});

// The browser has no business with the password: keep it out of the
// environment of its processes.
const browserEnv = { ...process.env };
delete browserEnv.TOKEN_PASSWORD;
delete browserEnv.ADMIN_PASSWORD;
await runChecks(TEST, checks, browserEnv, { httpCredentials: adminCredentials(TEST) });
