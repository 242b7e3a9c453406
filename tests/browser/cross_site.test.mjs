// End-to-end test of what keeps others out of the CGI host: a request without
// the administrator's name and password gets 401 and runs nothing, and a page
// of another origin that a logged-in administrator opens (an auto-submitting
// new-server form and an <img> of startall) changes nothing either, while the
// administrator's own form still creates an instance and startall starts it.
//
//   CGI_BASE_URL=http://127.0.0.1:PORT SERVER_ROOT=/path/to/root \
//   INSTANCE_PORT=PORT ADMIN_NAME=admin ADMIN_PASSWORD=... \
//   TLS_BASE_URL=https://127.0.0.1:PORT TLS_CA=/path/to/cert.pem \
//   node tests/browser/cross_site.test.mjs
//
// SERVER_ROOT is the root the host serves (its TARNIC_ROOT), after coresetup,
// with its instance https-www stopped and set to listen on INSTANCE_PORT.
// TLS_BASE_URL is the same root served over TLS with the certificate TLS_CA.
// The browser answers every 401 of the host with ADMIN_NAME and
// ADMIN_PASSWORD, as one that remembers them does. The other origins are
// pages this test serves on another loopback port. CHROMIUM overrides the
// browser (default /usr/bin/chromium). Exits 0 when every check passed, 1
// with a message naming the failed check otherwise.
// tests/browser/run_cross_site.sh sets all of this up and stops what started.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

import { adminCredentials, answers, freePort, requiredEnv, runChecks, servePages, treeSnapshot } from './harness.mjs';

const TEST = 'cross_site';

const baseUrl = requiredEnv(TEST, 'CGI_BASE_URL').replace(/\/+$/, '');
const serverRoot = requiredEnv(TEST, 'SERVER_ROOT');
const instancePort = Number(requiredEnv(TEST, 'INSTANCE_PORT'));
const credentials = adminCredentials(TEST);
const formUrl = `${baseUrl}/https-admserv/bin/install`;
const startUrl = `${baseUrl}/https-admserv/bin/startall`;
const refusal = 'Request refused';
const tlsBaseUrl = requiredEnv(TEST, 'TLS_BASE_URL').replace(/\/+$/, '');
const tlsCa = fs.readFileSync(requiredEnv(TEST, 'TLS_CA'));

// Sends one request the way a tool does (no browser headers but `extra`) and
// resolves to {status, body}. `auth` is "name:password" or undefined. An https
// URL is checked against the certificate TLS_CA.
function request(url, { method = 'GET', auth, body = '', extra = {} } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/x-www-form-urlencoded',
                      'Content-Length': Buffer.byteLength(body), ...extra };
    const client = url.startsWith('https:') ? https : http;
    const req = client.request(url, { method, auth, headers, agent: false, ca: tlsCa }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString() }));
      response.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

function newServerForm(id, port) {
  return new URLSearchParams({
    servname: 'evil.example.com', servport: String(port), servid: id, servuser: 'nobody',
    dns: 'off', docroot: path.join(serverRoot, 'docs'),
  }).toString();
}

// The page another site would serve: an image that is startall, and a form
// for the new-server program that submits itself once the image is done.
function hostilePage(id, port) {
  const fields = [...new URLSearchParams(newServerForm(id, port))]
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`)
    .join('\n');
  return `<!DOCTYPE html>
<html><head><title>Cute cats</title></head><body>
<img src="${startUrl}" alt="">
<form method="post" action="${formUrl}">
${fields}
</form>
<script>window.addEventListener('load', () => document.forms[0].submit());</script>
</body></html>`;
}

// What went over the wire for each request of `page` from now on, as the
// browser's network layer sees it: the URL, the headers last sent (the
// credentials and Sec-Fetch-Site included, which page events do not show)
// and the status of every answer, also of one the browser then blocks from
// the page (an image that is HTML).
async function watchNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  const requests = new Map();
  const entry = (id) => {
    if (!requests.has(id)) requests.set(id, { url: '', headers: {}, statuses: [] });
    return requests.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => { entry(e.requestId).url = e.request.url; });
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => { entry(e.requestId).headers = e.headers; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).statuses.push(e.statusCode); });
  await cdp.send('Network.enable');
  return {
    // The first request for `url` once it has had an answer.
    async answered(url) {
      for (let waited = 0; waited < 15000; waited += 100) {
        const found = [...requests.values()].find((r) => r.url === url && r.statuses.length > 0);
        if (found) return found;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      throw new Error(`no answer for ${url}: ${JSON.stringify([...requests.values()])}`);
    },
    detach: () => cdp.detach(),
  };
}

function header(headers, name) {
  const key = Object.keys(headers).find((k) => k.toLowerCase() === name);
  return key === undefined ? undefined : headers[key];
}

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

check('without the administrator the host answers 401 and runs nothing', async () => {
  const before = treeSnapshot(serverRoot);
  const wrong = [undefined, `${credentials.username}:wrong`, `nobody:${credentials.password}`,
                 `${credentials.username}:`];
  for (const auth of wrong) {
    for (const [url, method, body] of [[startUrl, 'GET', ''],
                                       [formUrl, 'POST', newServerForm('nobody', 18099)],
                                       [formUrl, 'GET', '']]) {
      const answer = await request(url, { method, auth, body });
      assert.equal(answer.status, 401, `${method} ${url} with ${auth ?? 'no credentials'}`);
    }
  }
  assert.equal(await answers(instancePort), false, `port ${instancePort} answers`);
  assert.equal(treeSnapshot(serverRoot), before, 'server root unchanged');
  const tool = await request(formUrl, { auth: `${credentials.username}:${credentials.password}` });
  assert.equal(tool.status, 200, 'the administrator gets the form');
  assert.ok(tool.body.includes('name="servid"'), `the form in:\n${tool.body}`);
});

// Another port of the host is the same site; another host name, another site.
// Chromium authenticates an image of the same site with the remembered
// credentials, so that one reaches startall and only its refusal stops it; it
// withholds them from an image of another site, which gets 401.
check('over TLS the host asks for the administrator and knows its https address', async () => {
  const before = treeSnapshot(serverRoot);
  const tlsForm = `${tlsBaseUrl}/https-admserv/bin/install`;
  const admin = `${credentials.username}:${credentials.password}`;
  assert.equal((await request(tlsForm)).status, 401, 'no credentials');
  assert.equal((await request(tlsForm, { auth: `${credentials.username}:wrong` })).status, 401,
               'a wrong password');
  const form = await request(tlsForm, { auth: admin });
  assert.equal(form.status, 200, 'the administrator');
  assert.ok(form.body.includes('name="servid"'), `the form in:\n${form.body}`);
  // SERVER_URL is the https address: a page of the plain http host is
  // another origin.
  const posted = await request(tlsForm, { method: 'POST', auth: admin, body: newServerForm('tls', 18098),
                                          extra: { Origin: tlsBaseUrl.replace(/^https:/, 'http:') } });
  assert.ok(posted.body.includes(refusal), `the refusal in:\n${posted.body}`);
  assert.equal(treeSnapshot(serverRoot), before, 'server root unchanged');
});

for (const { hostName, site, imageStatus } of [
  { hostName: '127.0.0.1', site: 'same-site', imageStatus: 200 },
  { hostName: 'localhost', site: 'cross-site', imageStatus: 401 },
]) {
  check(`a page of http://${hostName}:PORT that posts the form and shows startall changes nothing`,
        async (page) => {
    const id = `evil${site.split("-")[0]}`;
    const hostile = await servePages({ '/': hostilePage(id, await freePort()) });
    const network = await watchNetwork(page);
    try {
      const before = treeSnapshot(serverRoot);
      const posted = page.waitForResponse((r) => r.url() === formUrl && r.request().method() === 'POST');
      await page.goto(`http://${hostName}:${hostile.port}/`);
      const formAnswer = await posted;
      await page.waitForURL(formUrl);
      await page.waitForLoadState('load');
      const image = await network.answered(startUrl);

      // The browser marks both as coming from elsewhere, and sends the
      // administrator's credentials with the form, so that only the
      // program's own refusal stops it.
      const form = await network.answered(formUrl);
      for (const [what, sent] of [['image', image.headers], ['form', form.headers]]) {
        assert.equal(header(sent, 'sec-fetch-site'), site, `Sec-Fetch-Site of the ${what}`);
      }
      assert.equal(image.statuses.at(-1), imageStatus, 'the answer to the image');
      assert.match(header(form.headers, 'authorization') ?? '', /^Basic /, 'the form carried credentials');
      assert.deepEqual(form.statuses, [200], 'install answered the form');
      assert.equal(formAnswer.status(), 200, 'install answered the form');
      const text = await page.locator('body').innerText();
      assert.ok(text.includes(refusal) && text.includes('Nothing was changed.'),
                `the refusal in:\n${text}`);
      assert.ok(!fs.existsSync(path.join(serverRoot, `https-${id}`)), `https-${id} made`);
      assert.equal(treeSnapshot(serverRoot), before, 'server root unchanged');
      assert.equal(await answers(instancePort), false, `port ${instancePort} answers`);
    } finally {
      await network.detach();
      await hostile.close();
    }
  });
}

check("the administrator's own form creates an instance and startall starts it", async (page) => {
  const port = await freePort();
  assert.equal((await page.goto(formUrl))?.status(), 200, `GET ${formUrl}`);
  await page.fill('input[name="servid"]', 'own');
  await page.fill('input[name="servuser"]', 'nobody');
  await page.fill('input[name="servport"]', String(port));
  await Promise.all([
    page.waitForResponse((r) => r.url() === formUrl && r.request().method() === 'POST'),
    page.click('input[type="submit"][title="Ok"]'),
  ]);
  await page.waitForLoadState('load');
  const created = await page.locator('body').innerText();
  assert.ok(created.includes('Created new server'), `success in:\n${created}`);
  assert.ok(fs.statSync(path.join(serverRoot, 'https-own/config/server.xml')).isFile(), 'server.xml');

  // A plain GET, as typed into the address bar, starts every server.
  const started = await page.goto(startUrl);
  assert.equal(started?.status(), 200, `GET ${startUrl}`);
  assert.ok(!(await started.text()).includes(refusal), 'startall refused the administrator');
  assert.equal(await answers(port), true, `https-own on port ${port}`);
  assert.equal(await answers(instancePort), true, `https-www on port ${instancePort}`);
});

const browserEnv = { ...process.env };
delete browserEnv.ADMIN_PASSWORD;
await runChecks(TEST, checks, browserEnv, { httpCredentials: credentials });
