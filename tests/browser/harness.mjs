// What the browser tests share: their settings from the environment, and a
// run of named checks in one headless Chromium (the system's, never a
// downloaded one) with a fresh profile that is removed afterwards.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The administrator's name and password for the CGI host, which asks for them
// on every request (HTTP Basic), from ADMIN_NAME and ADMIN_PASSWORD; the
// browser answers the host's challenge with them.
export function adminCredentials(test) {
  return { username: requiredEnv(test, 'ADMIN_NAME'), password: requiredEnv(test, 'ADMIN_PASSWORD') };
}

// The value of an environment variable the runner must set; exits with
// status 2 naming it otherwise.
export function requiredEnv(test, name) {
  const value = process.env[name];
  if (!value) {
    console.error(`${test}: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

// Runs each {name, body(page)} of `checks` in turn, reports each as ok or
// FAILED, and ends the process: status 0 when all passed, 1 otherwise.
// `browserEnv` is the environment of the browser's processes; `contextOptions`
// go to the browser context as they are (httpCredentials, for one).
export async function runChecks(test, checks, browserEnv = process.env, contextOptions = {}) {
  let failed = 0;
  try {
    const { chromium } = await import('playwright-core');
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), `${test}-profile-`));
    let context;
    try {
      context = await chromium.launchPersistentContext(profile, {
        ...contextOptions,
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        env: browserEnv,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      });
      const page = context.pages()[0] ?? (await context.newPage());
      for (const { name, body } of checks) {
        try {
          await body(page);
          console.log(`ok: ${name}`);
        } catch (err) {
          failed++;
          console.error(`FAILED: ${name}\n  ${String(err?.message ?? err).replace(/\n/g, '\n  ')}`);
        }
      }
    } finally {
      await context?.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  } catch (err) {
    console.error(`${test}: ${err?.stack ?? err}`);
    process.exit(1);
  }
  if (failed) {
    console.error(`${test}: ${failed} of ${checks.length} checks failed`);
    process.exit(1);
  }
  console.log(`${test}: all ${checks.length} checks passed`);
  process.exit(0);
}

// Every path below `root` with its type, mode, size and modification time, as
// one comparable text: equal texts mean nothing below `root` changed.
export function treeSnapshot(root) {
  const rows = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      rows.push(`${path.relative(root, full)} ${st.mode.toString(8)} ${st.size} ${st.mtimeMs}`);
      if (st.isDirectory()) walk(full);
    }
  };
  walk(root);
  return rows.join('\n');
}

// Whether something accepts connections on 127.0.0.1:port.
export function answers(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', (err) => (err.code === 'ECONNREFUSED' ? resolve(false) : reject(err)));
  });
}

// Serves `pages` ({'/path': html}) on a free port of 127.0.0.1 until close()
// is called; what another site would show the administrator's browser.
export async function servePages(pages) {
  const server = http.createServer((req, res) => {
    const body = pages[new URL(req.url, 'http://x').pathname];
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'text/html' });
    res.end(body ?? 'not here');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }) };
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Text of the page as a reader sees it (runs of blanks collapsed).
export async function pageText(page) {
  return (await page.locator('body').innerText()).replace(/[ \t]+/g, ' ');
}
