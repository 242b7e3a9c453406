// End-to-end test of the new-server form of the administration server: a
// headless Chromium opens /https-admserv/bin/install on a running CGI host,
// checks the first form, creates an instance through it and submits the same
// identifier again.
//
//   CGI_BASE_URL=http://127.0.0.1:PORT SERVER_ROOT=/path/to/root \
//     ADMIN_NAME=admin ADMIN_PASSWORD=... node tests/browser/install_form.test.mjs
//
// SERVER_ROOT is the root the host serves (its TARNIC_ROOT), after
// coresetup; ADMIN_NAME and ADMIN_PASSWORD are the administrator's, which the
// host asks for. CHROMIUM overrides the browser (default /usr/bin/chromium);
// BROWSER_TEST_ID the identifier to create (default "browser"). Exits 0 when
// every check passed, 1 with a message naming the failed check otherwise.
// tests/browser/run_install_form.sh sets all of this up.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { adminCredentials, freePort, pageText, requiredEnv, runChecks, treeSnapshot } from './harness.mjs';

const TEST = 'install_form';

const baseUrl = requiredEnv(TEST, 'CGI_BASE_URL').replace(/\/+$/, '');
const serverRoot = requiredEnv(TEST, 'SERVER_ROOT');
const serverId = process.env.BROWSER_TEST_ID || 'browser';
const formUrl = `${baseUrl}/https-admserv/bin/install`;

// The server name the form offers: the host name, or its part before the
// first dot when a shell-unsafe character follows that dot.
const kShellUnsafe = new Set('/ &;`\'"|*!?~<>^()[]{}$\\');
function expectedServerName(hostName) {
  const unsafe = [...hostName].findIndex((c) => kShellUnsafe.has(c));
  const dot = hostName.indexOf('.');
  if (unsafe < 0 || dot < 0 || unsafe < dot) return hostName;
  return hostName.slice(0, dot);
}

async function openForm(page, query = '') {
  const response = await page.goto(formUrl + query);
  assert.ok(response, `no response for ${formUrl}${query}`);
  assert.equal(response.status(), 200, `GET ${formUrl}${query}`);
  assert.match(response.headers()['content-type'] ?? '', /^text\/html/);
}

async function fieldValue(page, name) {
  const field = page.locator(`input[name="${name}"]`);
  assert.equal(await field.count(), 1, `one input named ${name}`);
  return field.inputValue();
}

async function submitForm(page) {
  const ok = page.locator('input[type="submit"][title="Ok"]');
  assert.equal(await ok.count(), 1, 'one OK button');
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === formUrl && r.request().method() === 'POST'),
    // The result page replaces the form at the same address; wait for its
    // document, not for the form's.
    page.waitForEvent('framenavigated', (frame) => frame === page.mainFrame()),
    ok.click(),
  ]);
  await page.waitForLoadState('load');
  assert.equal(response.status(), 200, 'POST answered');
  return response;
}

async function fillNewServer(page, id, port) {
  await page.fill('input[name="servid"]', id);
  await page.fill('input[name="servuser"]', 'nobody');
  await page.fill('input[name="servport"]', String(port));
}

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

check('the first form offers the defaults', async (page) => {
  await openForm(page);
  assert.equal(await fieldValue(page, 'servname'), expectedServerName(os.hostname()), 'servname');
  assert.equal(await fieldValue(page, 'servport'), '80', 'servport');
  assert.equal(await fieldValue(page, 'servid'), '', 'servid');
  assert.equal(await fieldValue(page, 'servuser'), '', 'servuser');
  assert.equal(await fieldValue(page, 'docroot'), `${serverRoot}/docs`, 'docroot');
  const radios = page.locator('input[type="radio"][name="dns"]');
  assert.equal(await radios.count(), 3, 'three dns buttons');
  for (const [value, checked] of [['on', false], ['nolog', false], ['off', true]]) {
    const radio = page.locator(`input[type="radio"][name="dns"][value="${value}"]`);
    assert.equal(await radio.count(), 1, `one dns button ${value}`);
    assert.equal(await radio.isChecked(), checked, `dns ${value} checked`);
  }
});

for (const { query, label, other, href, icon } of [
  { query: '', label: 'Full docs', other: 'Express mode', href: 'index?0', icon: 'b-open.gif' },
  { query: '?x', label: 'Express mode', other: 'Full docs', href: 'index', icon: 'b-clsd.gif' },
]) {
  check(`the form ${query || 'without a query'} shows "${label}"`, async (page) => {
    await openForm(page, query);
    const text = await pageText(page);
    assert.ok(text.includes(label), `"${label}" shown`);
    assert.ok(!text.includes(other), `"${other}" not shown`);
    assert.equal(await page.locator(`a[href="${href}"] img[src="../icons/${icon}"]`).count(), 2,
                 `two ${icon} links to ${href}`);
  });
}

check('a new identifier creates the instance', async (page) => {
  const instanceDir = path.join(serverRoot, `https-${serverId}`);
  assert.ok(!fs.existsSync(instanceDir), `${instanceDir} exists before the test`);
  const port = await freePort();
  await openForm(page);
  const serverName = await fieldValue(page, 'servname');
  await fillNewServer(page, serverId, port);
  await submitForm(page);
  const text = await pageText(page);
  const sentence = `Created new server ${serverName} (https-${serverId}), listening to port ${port}, ` +
                   `and serving documents from the ${serverRoot}/docs directory.`;
  assert.ok(text.includes(sentence), `success sentence "${sentence}" in:\n${text}`);
  assert.equal(await page.locator(`a[href="/https-${serverId}/bin/index"]`).count(), 1,
               'link to the new server');
  const serverXml = path.join(instanceDir, 'config/server.xml');
  const st = fs.statSync(serverXml, { throwIfNoEntry: false });
  assert.ok(st?.isFile(), `${serverXml} written`);
  // The host runs the program as root, which hands the instance to its user.
  if (process.getuid() === 0) {
    const nobody = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
    assert.equal(st.uid, nobody, `${serverXml} owned by nobody`);
  }
});

check('the same identifier again is refused and changes nothing', async (page) => {
  const before = treeSnapshot(serverRoot);
  await openForm(page);
  await fillNewServer(page, serverId, await freePort());
  await submitForm(page);
  const text = await pageText(page);
  const sentence = 'The given server identifier is already in use. Please pick another.';
  assert.ok(text.includes(sentence), `"${sentence}" in:\n${text}`);
  assert.ok(!text.includes('Created new server'), 'no success sentence');
  assert.equal(treeSnapshot(serverRoot), before, 'server root unchanged');
});

await runChecks(TEST, checks, process.env, { httpCredentials: adminCredentials(TEST) });
