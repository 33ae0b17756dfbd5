'use strict';
// Teardown on every exit path while promises are pending, queued, or held by native threads:
// natural exit, process.exit(), an uncaught exception, a worker that ends by itself and a worker
// that is terminated. Each path runs in a child process: it must end as the path says (never by a
// signal), print no assertion or sanitizer report, and delete each environment's module object
// exactly once.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, loggedLines } = require('./lib/harness');

const DELETED = 'QuorinBridgeTest module deleted';

// Loads both modules in an environment and leaves work in every state: held by native threads
// (settled later or dropped unsettled), queued on a pool, and pending in script.
const LEAVE_WORK = `
  const bridge = loadAddon('QuorinBridgeTest');
  const promises = loadAddon('QuorinPromiseTest');
  const rnostrel = loadAddon('TarselRNOstrel');
  bridge.setTag('env', 'here');
  rnostrel.setTag('env', 'here');
  for (let i = 0; i < 50; i++) {
    for (const kind of ['resolveBool', 'resolveObject', 'reject', 'drop']) {
      promises.settleLater(kind, (i % 5) * 2000).catch(() => {});
    }
  }
  promises.startPool(4);
  for (let i = 0; i < 500; i++) promises.settleOnPool(i, i % 7 === 0).catch(() => {});
  rnostrel.fetchNativeSdkInfo();
  rnostrel.captureEnvelope('', {});
`;

// The main thread loads the promise test module first, as a host keeps the library loaded: the
// module's own threads (which outlive a worker by design) must not outlive its code, which a
// runtime unloads with the last environment that loaded it.
const inWorker = (body, end) => `
  loadAddon('QuorinPromiseTest');
  const { Worker } = require('node:worker_threads');
  const w = new Worker(${JSON.stringify(`const { loadAddon } = require(${JSON.stringify(require.resolve('./lib/harness'))});`)} + ${JSON.stringify(body)}, { eval: true });
  w.on('error', (e) => console.log('worker error: ' + e.message));
  w.on('exit', (code) => {
    console.log('worker exit ' + code);
    ${end}
  });
`;

const paths = [
  { name: 'natural exit', snippet: `${LEAVE_WORK} promises.stopPool();`, status: 0, deleted: 1 },
  { name: 'process.exit()', snippet: `${LEAVE_WORK} process.exit(7);`, status: 7 },
  { name: 'an uncaught exception', snippet: `${LEAVE_WORK} setImmediate(() => { throw new Error('uncaught in test'); });`, status: 1 },
  {
    name: 'a worker that ends by itself',
    snippet: inWorker(`${LEAVE_WORK} promises.stopPool();`, `loadAddon('QuorinPromiseTest').waitForThreads();`),
    status: 0,
    deleted: 1,
    stdout: 'worker exit 0\n',
  },
  {
    name: 'a terminated worker',
    snippet: inWorker(`${LEAVE_WORK} setInterval(() => {}, 1000); require('node:worker_threads').parentPort.postMessage('busy');`,
      `loadAddon('QuorinPromiseTest').waitForThreads();`).replace(
      "w.on('exit'", "w.on('message', () => w.terminate()); w.on('exit'"),
    status: 0,
    deleted: 1,
    stdout: 'worker exit 1\n',
  },
  {
    name: 'a worker that calls process.exit()',
    snippet: inWorker(`${LEAVE_WORK} process.exit(3);`, `loadAddon('QuorinPromiseTest').waitForThreads();`),
    status: 0,
    deleted: 1,
    stdout: 'worker exit 3\n',
  },
];

for (const path of paths) {
  test(`teardown: ${path.name}`, () => {
    const child = runChild(path.snippet);
    assert.equal(child.signal, null, `${path.name} ended by a signal\n${child.stderr}`);
    assert.equal(child.status, path.status, child.stderr);
    assert.doesNotMatch(child.stderr, /Assertion `|AddressSanitizer|ThreadSanitizer|runtime error:|Segmentation fault/);
    if (path.stdout !== undefined) assert.equal(child.stdout, path.stdout);
    const deletions = loggedLines(child.stderr).filter((line) => line.text === DELETED).length;
    // Never twice; where the runtime tears the environment down, exactly once.
    assert.ok(deletions <= 1, `the module was deleted ${deletions} times`);
    if (path.deleted !== undefined) assert.equal(deletions, path.deleted, child.stderr);
  });
}

test('the SDK\'s threads logging while the app exits', async () => {
  // Sixteen threads of the SDK's own log through the module's callback, and the process exits
  // in the middle of that, 200 times: the module logger's release at exit must wait for the
  // calls in flight (the stand-in aborts on a Write to a released logger), and each process
  // ends by its own exit code.
  const REPEATS = Number(process.env.TARSEL_EXIT_LOG_REPEATS ?? 200);
  const snippet = `
    kelm.control.setEcho(false);
    const rnostrel = loadAddon('TarselRNOstrel');
    const sdk = loadAddon('ostrel_control');
    rnostrel.initNativeSdk({ debug: true }).then(() => {
      sdk.startLogThreads(16, 'x'.repeat(400));
      setTimeout(() => process.exit(0), 30);
    });
  `;
  const { spawn } = require('node:child_process');
  const { addonDir } = require('./lib/harness');
  const prelude = `const { ${['loadAddon', 'kelm'].join(', ')} } = require(${JSON.stringify(require.resolve('./lib/harness'))});\n`;
  const runOnce = () => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', prelude + snippet], {
      env: { ...process.env, TARSEL_ADDON_DIR: addonDir() },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
  const failures = [];
  let next = 0;
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < REPEATS) {
      next++;
      const { status, signal, stderr } = await runOnce();
      if (status !== 0 || signal !== null) failures.push(`status ${status}, signal ${signal}: ${stderr.slice(-2000)}`);
    }
  }));
  assert.deepEqual(failures, [], `${failures.length} of ${REPEATS} runs failed`);
});
