// Drives the service's page in headless Chromium against the real service
// executable: conversion through the page, error alerts, and Copy.
//
//   npm ci && ZUVKY_EXE=build/src/service/zuvky node --test
//
// The service runs with a fresh TMPDIR (its dictionary folder goes there) on a
// free loopback port; the browser gets a fresh profile.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const serviceExe = path.resolve(repoRoot, process.env.ZUVKY_EXE ?? 'build/src/service/zuvky');
const chromiumExe = '/usr/bin/chromium';
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const listeningLine = 'Now listening on:';
const shuttingDownLine = 'Application is shutting down...';
const startupTimeoutMs = 30_000;
// The first conversion extracts and opens the dictionary.
const firstConversionTimeoutMs = 60_000;
const stopTimeoutMs = 10_000;

let service;
let serviceOutput = '';
let baseUrl;
let context;
const tempDirs = [];

async function freshTempDir(label) {
  const dir = await mkdtemp(path.join(os.tmpdir(), `zuvky-e2e-${label}-`));
  tempDirs.push(dir);
  return dir;
}

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the service and resolves once it logs its listening address.
function startService(port, tempDir) {
  const child = spawn(serviceExe, [], {
    env: { ...process.env, TMPDIR: tempDir, urls: `http://127.0.0.1:${port}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`service did not log "${listeningLine}" in ${startupTimeoutMs} ms:\n${serviceOutput}`));
    }, startupTimeoutMs);
    const collect = (chunk) => {
      serviceOutput += chunk;
      if (serviceOutput.includes(listeningLine)) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.setEncoding('utf8').on('data', collect);
    child.stderr.setEncoding('utf8').on('data', collect);
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${serviceExe}: ${error.message}`));
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`service ended (${code ?? signal}) before listening:\n${serviceOutput}`));
    });
  });
}

function waitForExit(child, timeoutMs) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service still running after ${timeoutMs} ms`)), timeoutMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

async function openPage() {
  const page = await context.newPage();
  await page.goto(`${baseUrl}/`);
  return page;
}

// Answers the page's POSTs to "/convert" with `replies` in turn (the last one
// repeats) and records what each sent. A reply { abort: true } drops the
// connection without an answer.
async function answerConvertWith(page, ...replies) {
  const sent = [];
  await page.route('**/convert', async (route) => {
    const request = route.request();
    sent.push({ body: request.postData(), contentType: await request.headerValue('content-type') });
    const reply = replies[Math.min(sent.length, replies.length) - 1];
    if (reply.abort) {
      await route.abort('connectionreset');
      return;
    }
    await route.fulfill({ status: reply.status ?? 200, contentType: 'application/json; charset=utf-8', body: reply.body ?? '' });
  });
  return sent;
}

before(async () => {
  const port = await freeLoopbackPort();
  baseUrl = `http://127.0.0.1:${port}`;
  service = await startService(port, await freshTempDir('tmp'));
  // Playwright refuses --user-data-dir among the arguments; a persistent
  // context takes the fresh profile folder instead.
  context = await chromium.launchPersistentContext(await freshTempDir('profile'), {
    executablePath: chromiumExe,
    headless: true,
    args: chromiumArgs,
  });
});

after(async () => {
  await context?.close();
  if (service && service.exitCode === null && service.signalCode === null) {
    service.kill('SIGKILL');
    await waitForExit(service, stopTimeoutMs).catch(() => {});
  }
  await Promise.all(tempDirs.map((dir) => rm(dir, { recursive: true, force: true })));
});

test('GET / answers the page as text/html with its byte length, whatever the query', async () => {
  for (const target of ['/', '/?text=%E5%A4%9C']) {
    const response = await fetch(`${baseUrl}${target}`);
    const body = Buffer.from(await response.arrayBuffer());
    assert.equal(response.status, 200, target);
    assert.equal(response.headers.get('content-type'), 'text/html', target);
    assert.equal(Number(response.headers.get('content-length')), body.length, target);
    assert.match(body.toString('latin1'), /^<!DOCTYPE html> .*<\/html>$/, target);
  }
});

test('Send converts the lyrics and shows the missing count', async () => {
  const page = await openPage();
  assert.equal(await page.textContent('#count'), 'N/A');

  await page.fill('#input', '遙か彼方\n夜風');
  await page.click('button:text-is("Send")');
  await page.waitForFunction(() => document.getElementById('count').textContent !== 'N/A', null, {
    timeout: firstConversionTimeoutMs,
  });

  assert.equal(await page.inputValue('#output'), '遙(はる)か彼方(かなた)\n夜風(よかぜ)');
  assert.equal(await page.textContent('#count'), '0');
  await page.close();
});

test('Send posts the trimmed text with every option; a bad answer, a refusal or none is reported and the boxes keep what they showed', async () => {
  const earlier = { body: '{"Code":1,"Text":"夜風(よかぜ)\\n彁()"}' };
  const cases = [
    { name: 'failed line', reply: { body: '{"Code":-1,"Text":""}' }, alert: 'Error: -1' },
    { name: 'JSON null', reply: { body: 'null' }, alert: 'Invalid response from server' },
    { name: 'not JSON', reply: { body: '<html>' }, alert: 'Invalid response from server' },
    { name: 'malformed request', reply: { status: 400 }, alert: 'Error: 400' },
    { name: 'body too large', reply: { status: 413 }, alert: 'Error: 413' },
    { name: 'refused media type', reply: { status: 415 }, alert: 'Error: 415' },
    { name: 'server failure', reply: { status: 500 }, alert: 'Error: 500' },
    { name: 'lost connection', reply: { abort: true }, alert: 'Error: no answer from the server' },
  ];
  for (const c of cases) {
    const page = await openPage();
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    const sent = await answerConvertWith(page, earlier, c.reply);

    await page.fill('#input', '夜風\n彁');
    await page.click('button:text-is("Send")');
    await page.waitForFunction(() => document.getElementById('count').textContent === '1');

    await page.fill('#input', ' \n遙か \n\n夜風\n \n');
    await page.uncheck('#lyric');
    await page.click('button:text-is("Send")');
    await waitUntil(() => dialogs.length > 0, `${c.name}: no alert`);

    assert.deepEqual(dialogs, [c.alert], c.name);
    assert.equal(sent.length, 2, c.name);
    assert.deepEqual(sent[1], {
      body: '{"Prefix":true,"Postfix":true,"Lyric":false,"Text":"遙か \\n\\n夜風"}',
      contentType: 'application/json;charset=UTF-8',
    }, c.name);
    // Read after the alert's handler has run to its end: the page's script is single-threaded.
    assert.equal(await page.inputValue('#output'), '夜風(よかぜ)\n彁()', c.name);
    assert.equal(await page.textContent('#count'), '1', c.name);
    await page.close();
  }
});

test('Copy puts the converted text on the clipboard', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  const page = await openPage();
  await answerConvertWith(page, { body: '{"Code":0,"Text":"夜風(よかぜ)\\n遙(はる)か"}' });
  await page.evaluate(() => navigator.clipboard.writeText('stale'));

  await page.fill('#input', '夜風\n遙か');
  await page.click('button:text-is("Send")');
  await page.waitForFunction(() => document.getElementById('count').textContent === '0');
  await page.click('button:text-is("Copy")');

  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '夜風(よかぜ)\n遙(はる)か');
  await page.close();
});

test('the service stops in order on a terminate signal', async () => {
  service.kill('SIGTERM');
  const { code, signal } = await waitForExit(service, stopTimeoutMs);
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.match(serviceOutput, new RegExp(shuttingDownLine.replace(/\./g, '\\.')));
});

async function waitUntil(condition, message, timeoutMs = 5_000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(message);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
