// End-to-end test of the administration console in a headless Chromium, on a
// running CGI host: every page it reaches answers with everything it refers
// to, an administrator creates, starts, visits, stops, snapshots, changes,
// restores and removes an instance without a terminal, sees the problems of
// the configuration test, the error log and the administration server, the
// overview follows a server started elsewhere without a reload, pages of
// other origins change nothing, and each page is photographed at a laptop
// and a phone width.
//
//   CGI_BASE_URL=http://127.0.0.1:PORT SERVER_ROOT=/path/to/root \
//   ADMIN_NAME=admin ADMIN_PASSWORD=... SCREENSHOT_DIR=docs \
//     node tests/browser/console.test.mjs
//
// SERVER_ROOT is the root the host serves (its TARNIC_ROOT), after coresetup,
// with its instance https-www stopped. SCREENSHOT_DIR receives the PNGs
// console-PAGE-{wide,narrow}.png. CHROMIUM overrides the browser (default
// /usr/bin/chromium). Exits 0 when every check passed, 1 with a message
// naming the failed check otherwise. tests/browser/run_console.sh sets all of
// this up and stops what started.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { adminCredentials, answers, freePort, pageText, requiredEnv, runChecks, servePages, treeSnapshot } from './harness.mjs';

const TEST = 'console';

const baseUrl = requiredEnv(TEST, 'CGI_BASE_URL').replace(/\/+$/, '');
const serverRoot = requiredEnv(TEST, 'SERVER_ROOT');
const screenshotDir = requiredEnv(TEST, 'SCREENSHOT_DIR');
const consoleUrl = `${baseUrl}/https-admserv/bin/index`;
const installUrl = `${baseUrl}/https-admserv/bin/install`;
const hostOrigin = new URL(baseUrl).origin;
const newId = 'console';
const newDir = path.join(serverRoot, `https-${newId}`);
const tesselConf = path.join(newDir, 'config', 'tessel.conf');
const serverXml = (dir) => path.join(dir, 'config', 'server.xml');
const sizes = { wide: { width: 1280, height: 800 }, narrow: { width: 390, height: 844 } };

async function open(page, url) {
  const response = await page.goto(url);
  assert.ok(response, `no response for ${url}`);
  assert.equal(response.status(), 200, `GET ${url}`);
  return response;
}

// Clicks `locator`, which leaves the page (a link, a form's button), and
// waits for the next page to load; returns the main document's response.
async function follow(page, locator) {
  assert.equal(await locator.count(), 1, `one ${locator}`);
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    locator.click(),
  ]);
  assert.ok(response, `no response after clicking ${locator}`);
  assert.equal(response.status(), 200, `${response.url()} after clicking ${locator}`);
  return response;
}

// The card of an instance on the overview, and its state as shown.
async function shownState(page, id) {
  const badge = page.locator(`section.card#https-${id} .state`);
  assert.equal(await badge.count(), 1, `one state of https-${id}`);
  return (await badge.innerText()).trim();
}

function actionButton(page, scope, action) {
  return page.locator(`${scope} form:has(input[name="action"][value="${action}"]) button`);
}

// Takes the page at both sizes; fails when the narrow one scrolls sideways.
async function photograph(page, name) {
  for (const [label, size] of Object.entries(sizes)) {
    await page.setViewportSize(size);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (label === 'narrow') assert.ok(overflow <= 0, `${name} is ${overflow}px wider than ${size.width}px`);
    await page.screenshot({ path: path.join(screenshotDir, `console-${name}-${label}.png`) });
  }
  await page.setViewportSize(sizes.wide);
}

let instancePort = 0;
let siteUrl = '';
let originalConf = '';
let snapshotTag = 0;

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

check('a crawl from the start page reaches nothing broken and nothing outside the host', async (page) => {
  const outside = [];
  const failed = [];
  const onRequest = (request) => {
    if (new URL(request.url()).origin !== hostOrigin) outside.push(request.url());
  };
  const onResponse = (response) => {
    // A redirect counts by where it leads, which answers here too.
    const status = response.status();
    if (status !== 200 && status !== 302) failed.push(`${status} ${response.url()}`);
  };
  page.on('request', onRequest);
  page.on('response', onResponse);
  page.on('requestfailed', (request) => failed.push(`failed ${request.url()}`));
  const queue = [consoleUrl, installUrl];
  const seen = new Set(queue);
  const resources = new Set();
  try {
    while (queue.length > 0) {
      const url = queue.shift();
      await open(page, url);
      await page.waitForLoadState('load');
      const found = await page.evaluate(() => ({
        links: [...document.querySelectorAll('a[href]')].map((a) => a.href),
        images: [...document.querySelectorAll('img')].map((img) => ({ src: img.src, width: img.naturalWidth })),
        sheets: [...document.querySelectorAll('link[href]')].map((l) => l.href),
        styled: getComputedStyle(document.body).backgroundColor,
      }));
      for (const image of found.images) {
        assert.ok(image.width > 0, `broken image ${image.src} on ${url}`);
        resources.add(image.src);
      }
      found.sheets.forEach((sheet) => resources.add(sheet));
      assert.equal(found.styled, 'rgb(244, 246, 249)', `the stylesheet applies to ${url}`);
      for (const link of found.links) {
        const target = new URL(link);
        target.hash = '';
        // The console's own pages only; startall is left alone, a GET of it
        // starts every server.
        if (target.origin !== hostOrigin || !target.pathname.startsWith('/https-admserv/')) continue;
        assert.ok(!target.pathname.endsWith('/startall'), `${url} links to startall`);
        if (!seen.has(target.href)) {
          seen.add(target.href);
          queue.push(target.href);
        }
      }
    }
    for (const resource of resources) {
      const answer = await page.context().request.get(resource);
      assert.equal(answer.status(), 200, `GET ${resource}`);
    }
  } finally {
    page.off('request', onRequest);
    page.off('response', onResponse);
  }
  assert.deepEqual(failed, [], 'every request answered 200');
  assert.deepEqual(outside, [], 'nothing fetched outside the host');
  for (const needed of ['/https-admserv/bin/tutor?index', '/https-admserv/bin/tutor?overview',
                        '/https-admserv/bin/index?id=https-www', '/https-admserv/bin/index?0']) {
    assert.ok(seen.has(`${baseUrl}${needed}`), `the crawl reached ${needed}: ${[...seen].join(' ')}`);
  }
  for (const icon of ['b-open.gif', 'b-clsd.gif']) {
    assert.ok(resources.has(`${baseUrl}/https-admserv/icons/${icon}`), `${icon} shown`);
  }
  assert.ok([...seen].some((u) => u.includes('&diff=')), 'a diff page reached');
  assert.ok([...seen].some((u) => u.includes('&restore=')), 'a restore question reached');
});

check("the form's Help button opens the help of the form", async (page) => {
  await open(page, installUrl);
  await photograph(page, 'new-server');
  const [popup] = await Promise.all([
    page.waitForEvent('popup'),
    page.locator('input[type="button"][title="Get help in new window"]').click(),
  ]);
  // The button opens an empty window and then sends it to the help.
  await popup.waitForURL(`${baseUrl}/https-admserv/bin/tutor?index`);
  await popup.waitForLoadState('load');
  assert.ok((await pageText(popup)).includes('Creating a new server'), 'help of the form');
  await photograph(popup, 'help');
  await popup.close();
});

check('pages of other origins change nothing', async (page) => {
  const id = 'https-www';
  const actions = [
    { action: 'start' }, { action: 'stop' }, { action: 'restart' },
    { action: 'snapshot', comment: 'from elsewhere' }, { action: 'restore', tag: '1', confirm: 'yes' },
    { action: 'remove', confirm: 'yes' }, { action: 'set', port: '1', confirm: 'yes' },
  ];
  const pages = {};
  for (const fields of actions) {
    const inputs = Object.entries({ id, ...fields })
      .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`).join('');
    pages[`/${fields.action}`] = `<!DOCTYPE html><html><head><title>Offer</title></head><body>
<form method="post" action="${consoleUrl}">${inputs}</form>
<script>window.addEventListener('load', () => document.forms[0].submit());</script></body></html>`;
  }
  const other = await servePages(pages);
  const before = treeSnapshot(serverRoot);
  try {
    // Another port of the host is the same site; another host name, another site.
    for (const host of ['127.0.0.1', 'localhost']) {
      for (const { action } of actions) {
        const [response] = await Promise.all([
          page.waitForResponse((r) => r.url() === consoleUrl && r.request().method() === 'POST'),
          page.goto(`http://${host}:${other.port}/${action}`),
        ]);
        await page.waitForLoadState('load');
        const text = await response.text();
        // Chromium may withhold the credentials from another site, and then
        // the host turns the request away before any program runs.
        if (host === 'localhost' && response.status() === 401) continue;
        assert.equal(response.status(), 200, `${action} from ${host}`);
        assert.ok(text.includes('Request refused'), `${action} from ${host} refused:\n${text}`);
      }
    }
  } finally {
    await other.close();
  }
  assert.equal(treeSnapshot(serverRoot), before, 'server root unchanged');
  await open(page, consoleUrl);
  assert.match(await shownState(page, 'www'), /^stopped/);
});

check('a new server made with the form shows in the overview as stopped', async (page) => {
  instancePort = await freePort();
  await open(page, installUrl);
  await page.fill('input[name="servid"]', newId);
  await page.fill('input[name="servuser"]', 'nobody');
  await page.fill('input[name="servport"]', String(instancePort));
  await follow(page, page.locator('input[type="submit"][title="Ok"]'));
  assert.ok((await pageText(page)).includes(`Created new server`), 'success page');
  await photograph(page, 'created');
  await follow(page, page.getByRole('link', { name: 'Configure your new server...' }));
  assert.equal(page.url(), `${consoleUrl}?id=https-${newId}`, 'the link opens the new server');
  assert.match(await page.locator('h1 .state').innerText(), /stopped/);
  originalConf = fs.readFileSync(tesselConf, 'utf8');
  await open(page, consoleUrl);
  assert.match(await shownState(page, newId), /^stopped/);
  const text = await page.locator(`section.card#https-${newId}`).innerText();
  for (const shown of [String(instancePort), 'nobody', path.join(serverRoot, 'docs')]) {
    assert.ok(text.includes(shown), `the card shows ${shown}:\n${text}`);
  }
  assert.equal(await answers(instancePort), false, 'the new server does not listen yet');
});

check('the administration server has a card without actions, and no token field is asked for', async (page) => {
  await open(page, consoleUrl);
  const admin = page.locator('section.card.admin#https-admserv');
  assert.equal(await admin.count(), 1, 'one card of the administration server');
  const text = await admin.innerText();
  assert.ok(text.includes('The administration server.'), text);
  assert.equal(await admin.locator('form, a').count(), 0, 'nothing to click on it');
  // No server of this root has its security on.
  assert.equal(await page.locator('input[name="a"]').count(), 0, 'no token password field');
});

check('two servers configured on one port are each marked with the other', async (page) => {
  const portOf = (xml) => Number(/<LS [^>]*port="(\d+)"/.exec(xml)[1]);
  const wwwPort = portOf(fs.readFileSync(serverXml(path.join(serverRoot, 'https-www')), 'utf8'));
  const original = fs.readFileSync(serverXml(newDir), 'utf8');
  const clashing = original.replace(/(<LS [^>]*port=")\d+"/, `$1${wwwPort}"`);
  assert.equal(portOf(clashing), wwwPort);
  fs.writeFileSync(serverXml(newDir), clashing);
  try {
    await open(page, consoleUrl);
    for (const [id, other] of [[`https-${newId}`, 'https-www'], ['https-www', `https-${newId}`]]) {
      const problems = await page.locator(`section.card#${id} ul.problems`).innerText();
      assert.ok(problems.includes(`config/server.xml: port ${wwwPort} is also configured by ${other}`), problems);
    }
    await photograph(page, 'problems');
  } finally {
    fs.writeFileSync(serverXml(newDir), original);
  }
  await open(page, consoleUrl);
  assert.equal(await page.locator('ul.problems').count(), 0, await pageText(page));
});

check('start runs the server and its site link shows its home page', async (page) => {
  await open(page, consoleUrl);
  await follow(page, actionButton(page, `section.card#https-${newId}`, 'start'));
  assert.ok((await pageText(page)).includes(`https-${newId}: start done`), await pageText(page));
  assert.match(await page.locator('h1 .state').innerText(), /running \(pid \d+\)/);
  assert.equal(await answers(instancePort), true, 'the server listens');
  await open(page, consoleUrl);
  assert.match(await shownState(page, newId), /^running/);
  await photograph(page, 'overview');
  const link = page.locator(`section.card#https-${newId} a`, { hasText: 'Open site' });
  siteUrl = await link.getAttribute('href');
  assert.equal(siteUrl, `http://127.0.0.1:${instancePort}/`);
  const site = await follow(page, link);
  const home = fs.readFileSync(path.join(serverRoot, 'docs', 'index.html'));
  assert.ok((await site.body()).equals(home), 'the site answers with its index.html');
});

// A socket bound to the port without listening: no list of listeners shows
// it, so the change is accepted, yet the server cannot bind the port.
async function bindWithoutListening(port) {
  const holder = spawn('/usr/bin/python3', ['-c',
    'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); print("bound", flush=True); sys.stdin.read()',
    String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error(`cannot bind port ${port}`)));
  });
  return holder;
}

async function changePort(page, port) {
  await open(page, `${consoleUrl}?id=https-${newId}`);
  await page.fill('#set-port', String(port));
  await follow(page, page.getByRole('button', { name: 'Review changes' }));
  const diff = await page.locator('pre.diff').innerText();
  assert.match(diff, new RegExp(`^\\+  <LS id="ls1" port="${port}"`, 'm'), diff);
  await follow(page, page.getByRole('button', { name: 'Apply' }));
  return pageText(page);
}

check('Edit settings moves the running server to a new port, and rolls back a port it cannot bind', async (page) => {
  const moved = await freePort();
  const applied = await changePort(page, moved);
  assert.ok(applied.includes(`https-${newId}: port=${moved} applied`), applied);
  assert.equal(await answers(moved), true, 'the new port answers');
  assert.equal(await answers(instancePort), false, 'the old port is closed');
  instancePort = moved;

  const held = await freePort();
  const holder = await bindWithoutListening(held);
  try {
    const text = await changePort(page, held);
    assert.ok(text.includes(`https-${newId}: port=${held} rolled back`), text);
    assert.ok(text.includes(`serves again on port ${moved}`), text);
    await photograph(page, 'rolled-back');
  } finally {
    holder.kill();
  }
  assert.equal(await answers(moved), true, 'the old configuration serves again');
  assert.match(fs.readFileSync(serverXml(newDir), 'utf8'), new RegExp(`port="${moved}"`));
});

check('stop ends the server', async (page) => {
  await open(page, `${consoleUrl}?id=https-${newId}`);
  await follow(page, actionButton(page, 'main', 'stop'));
  assert.ok((await pageText(page)).includes(`https-${newId}: stop done`), await pageText(page));
  assert.match(await page.locator('h1 .state').innerText(), /stopped/);
  assert.equal(await answers(instancePort), false, 'the port is closed');
});

check('the overview follows a server started elsewhere without being reloaded', async (page) => {
  await open(page, consoleUrl);
  assert.match(await shownState(page, newId), /^stopped/);
  await page.evaluate(() => { window.notReloaded = true; });
  execFileSync(path.join(newDir, 'start'), [], { stdio: 'ignore' });
  try {
    const badge = page.locator(`section.card#https-${newId} .state`);
    await badge.filter({ hasText: /^running/ }).waitFor({ timeout: 20000 });
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was not reloaded');
    // The actions follow the state.
    assert.equal(await actionButton(page, `section.card#https-${newId}`, 'stop').count(), 1);
    assert.equal(await actionButton(page, `section.card#https-${newId}`, 'start').count(), 0);
  } finally {
    execFileSync(path.join(newDir, 'stop'), [], { stdio: 'ignore' });
  }
});

check("the Logs tab shows the end of the server's error log with its times, newest last", async (page) => {
  await open(page, `${consoleUrl}?id=https-${newId}`);
  await follow(page, page.locator('nav.tabs a', { hasText: 'Logs' }));
  const rows = page.locator('table.log tbody tr');
  assert.ok(await rows.count() > 0, 'lines shown');
  const lines = fs.readFileSync(path.join(newDir, 'logs', 'errors'), 'utf8').trimEnd().split('\n');
  const [, time, message] = /^\[([^\]]+)\] (.*)$/.exec(lines.at(-1));
  const last = rows.last();
  assert.equal((await last.locator('td.time').innerText()).trim(), time);
  assert.equal((await last.locator('td').nth(1).innerText()).trim(), message);
  assert.match(time, /^\d{2}\/\w{3}\/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}$/);
  assert.equal(await rows.count(), Math.min(lines.length, 100));
  await photograph(page, 'logs');
});

check('a snapshot, a change on disk, its diff and a confirmed restore', async (page) => {
  await open(page, `${consoleUrl}?id=https-${newId}`);
  await page.fill('input[name="comment"]', 'before the edit');
  await follow(page, page.locator('form.snapshot button'));
  // The settings check before left a tag holding the live files: the
  // comment then goes to it rather than to a new one.
  const taken = await pageText(page);
  assert.ok(taken.includes('Snapshot taken') || taken.includes('the comment was added to it'), taken);
  const newest = page.locator('table.tags tbody tr').first();
  assert.ok((await newest.innerText()).includes('before the edit'), await newest.innerText());
  snapshotTag = Number((await newest.locator('td').first().innerText()).trim());
  assert.ok(snapshotTag >= 1, `tag number ${snapshotTag}`);
  await photograph(page, 'instance');

  const edited = originalConf.replace(/^ServerName .*$/m, 'ServerName edited.example.com');
  assert.notEqual(edited, originalConf, 'tessel.conf has a ServerName line');
  fs.writeFileSync(tesselConf, edited);
  await open(page, `${consoleUrl}?id=https-${newId}`);
  assert.equal((await page.locator('.mark.changed').innerText()).trim(), `Changed since tag ${snapshotTag} (diff)`);

  await follow(page, page.locator('table.tags tbody tr').first().getByRole('link', { name: 'Diff with live' }));
  const diff = await page.locator('pre.diff').innerText();
  assert.match(diff, /^\+ServerName edited\.example\.com$/m, diff);
  assert.match(diff, /^-ServerName (?!edited).*$/m, diff);
  await photograph(page, 'diff');

  await follow(page, page.getByRole('link', { name: 'Restore this tag…' }));
  assert.ok((await pageText(page)).includes(`Restore tag ${snapshotTag} of https-${newId}?`));
  assert.equal(fs.readFileSync(tesselConf, 'utf8'), edited, 'asking restores nothing');
  await photograph(page, 'restore');
  await follow(page, page.getByRole('button', { name: `Restore tag ${snapshotTag}` }));
  assert.ok((await pageText(page)).includes(`Tag ${snapshotTag} restored`), await pageText(page));
  assert.equal(fs.readFileSync(tesselConf, 'utf8'), originalConf, 'the bytes of tessel.conf are back');
  // The edited files were kept as a tag of their own.
  assert.ok((await page.locator('table.tags tbody tr').first().innerText())
    .includes(`before restoring tag ${snapshotTag}`));
});

check("the overview's Start all starts every server through the start page", async (page) => {
  await open(page, consoleUrl);
  await follow(page, page.locator('section.startall button'));
  assert.equal(page.url(), `${baseUrl}/https-admserv/bin/startall`);
  assert.ok((await pageText(page)).includes('All servers started successfully.'), await pageText(page));
  await photograph(page, 'start');
  await open(page, consoleUrl);
  for (const id of ['www', newId]) assert.match(await shownState(page, id), /^running/);
  assert.equal(await answers(instancePort), true, 'the new server listens again');
});

check('remove waits for a stop, then takes the server out and keeps its configuration', async (page) => {
  await open(page, `${consoleUrl}?id=https-${newId}`);
  await follow(page, page.getByRole('link', { name: 'Remove…' }));
  assert.ok((await pageText(page)).includes(`https-${newId} is running. Stop it first.`), await pageText(page));
  assert.equal(await actionButton(page, 'main', 'remove').count(), 0, 'no remove while it runs');
  await follow(page, actionButton(page, 'main', 'stop'));
  await follow(page, page.getByRole('link', { name: 'Remove…' }));
  assert.ok((await page.locator('main ul').innerText()).includes(newDir), 'the page says what goes');
  await photograph(page, 'remove');
  assert.ok(fs.existsSync(newDir), 'asking removes nothing');
  await follow(page, page.getByRole('button', { name: `Remove https-${newId}` }));
  const text = await pageText(page);
  assert.ok(text.includes(`https-${newId} removed`), text);
  const kept = new RegExp(`configuration kept in (\\S+/setup/removed/https-${newId}-\\S+\\.tar)`).exec(text);
  assert.ok(kept, text);
  assert.ok(fs.statSync(kept[1]).size > 0, 'the archive is there');
  assert.equal(fs.existsSync(newDir), false, 'the instance is gone');
  assert.equal(await page.locator(`section.card#https-${newId}`).count(), 0, 'the overview no longer shows it');
  assert.equal(await answers(instancePort), false, 'its port is closed');
});

runChecks(TEST, checks, process.env, { httpCredentials: adminCredentials(TEST) });
