'use strict';
// Load on environment teardown: 200 worker environments created, used and terminated one after
// another, then 200 more 16 at a time, each loading the module, the bridge test module and the
// promise test module, leaving a promise held by a native thread. Afterwards every module object
// but the main thread's is deleted, every settle handle destroyed, the stand-ins' live objects
// are back where they were, and the process's memory has stayed bounded.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { loadAddon } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');
const promises = loadAddon('QuorinPromiseTest');
const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const kelm = loadAddon('kelm_control');

const WORKER = `
  const { parentPort } = require('node:worker_threads');
  const load = require(${JSON.stringify(require.resolve('./lib/harness'))}).loadAddon;
  const bridge = load('QuorinBridgeTest');
  const promises = load('QuorinPromiseTest');
  const rnostrel = load('TarselRNOstrel');
  rnostrel.setTag('worker', 'used');
  rnostrel.setContext('worker', { list: [1, 'two', { three: true }] });
  const echoed = bridge.echoObject({ a: [1, { b: 'c' }] });
  promises.settleLater('resolveObject', 500).catch(() => {});
  promises.settleLater('drop', 0).catch(() => {});
  rnostrel.fetchNativeSdkInfo().then((info) => parentPort.postMessage({ echoed, info }));
`;

function runWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER, { eval: true });
    let message;
    worker.on('message', (m) => {
      message = m;
      worker.terminate();
    });
    worker.on('error', reject);
    worker.on('exit', () => resolve(message));
  });
}

function check(message) {
  assert.deepEqual(message, {
    echoed: { a: [1, { b: 'c' }] },
    info: { name: 'ostrel-native', version: '0.7.1' },
  });
}

test('400 worker environments, one after another and 16 at a time, leave nothing behind', async () => {
  const modulesBefore = bridge.probeCounters();
  const kelmBefore = kelm.stats();
  const promisesBefore = promises.statistics();
  for (let i = 0; i < 20; i++) check(await runWorker());
  const rssWarm = process.memoryUsage().rss;
  for (let i = 20; i < 200; i++) check(await runWorker());
  for (let batch = 0; batch < 200 / 16; batch++) {
    const size = Math.min(16, 200 - batch * 16);
    (await Promise.all(Array.from({ length: size }, runWorker))).forEach(check);
  }
  promises.waitForThreads();
  const rssEnd = process.memoryUsage().rss;

  const modules = bridge.probeCounters();
  assert.equal(modules.created - modulesBefore.created, 400);
  assert.equal(modules.deleted - modulesBefore.deleted, 400, 'every worker deleted its module once');
  const s = promises.statistics();
  assert.equal(s.handlesCreated - promisesBefore.handlesCreated, s.handlesDestroyed - promisesBefore.handlesDestroyed);
  assert.equal(s.threadsRunning, 0);
  const k = kelm.stats();
  assert.equal(k.liveErrors, kelmBefore.liveErrors);
  assert.equal(k.liveArrays, kelmBefore.liveArrays);
  assert.equal(sdk.counts().values, 0, 'every SDK value the module made was handed over');
  // The main thread's module still works.
  assert.deepEqual(await rnostrel.fetchNativeSdkInfo(), { name: 'ostrel-native', version: '0.7.1' });
  const growthMb = (rssEnd - rssWarm) / (1 << 20);
  console.log(`load: 400 worker environments, memory grew ${growthMb.toFixed(1)} MiB after warm-up`);
  // A sanitizer runtime keeps freed memory in quarantine (256 MiB by default) on top.
  const boundMb = 256 + (process.env.TARSEL_SANITIZED ? 512 : 0);
  assert.ok(growthMb < boundMb, `memory grew by ${growthMb.toFixed(1)} MiB over 380 workers`);
});
