'use strict';
// Environments that go away while native threads still hold and settle their promises' handles:
// workers terminated from outside, workers that call process.exit(), and workers that simply end,
// at seeded random moments, a few hundred times. Nothing may crash or touch freed memory (the
// sanitizer build runs this too), no rejection may go unhandled, and every settle handle must end
// with exactly one delivery, discard or drop.
//
// TARSEL_TEST_SEED picks another seed; a failure names the seed and the round that failed.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addonPath: pathOfAddon, loadAddon, kelm, assertHandlesConcluded } = require('./lib/harness');
const { testSeed, mulberry32 } = require('./lib/random');

const addonPath = pathOfAddon('QuorinPromiseTest');
const m = loadAddon('QuorinPromiseTest');
kelm.control.setEcho(false);

const ROUNDS = 300;
const PROMISES_PER_WORKER = 40;
const SEED = testSeed(20261226);

// The worker's script: makes its promises (most settled later by native threads, some at once,
// some by executors that throw), handles every outcome, reports ready, and in "exit" mode leaves
// through process.exit() after the chosen delay.
const WORKER_SOURCE = `
  const { workerData, parentPort } = require('node:worker_threads');
  const { addonPath, seed, count, mode, delayMs } = workerData;
  const m = require(addonPath);
  const random = require(${JSON.stringify(require.resolve('./lib/random'))}).mulberry32(seed);
  const kinds = ['resolveBool', 'resolveLong', 'resolveObject', 'reject', 'drop'];
  for (let i = 0; i < count; i++) {
    const pick = random();
    let promise;
    if (pick < 0.8) {
      promise = m.settleLater(kinds[Math.floor(random() * kinds.length)], Math.floor(random() * 5000));
    } else if (pick < 0.9) {
      promise = m.resolveObject({ i, nested: { text: 'x'.repeat(i) } });
    } else {
      try { m.throwInExecutor(random() < 0.5 ? 'before' : 'afterHandOff'); } catch {}
      continue;
    }
    promise.then(() => {}, () => {});
  }
  parentPort.postMessage('ready');
  if (mode === 'exit') setTimeout(() => process.exit(0), delayMs);
`;

async function runRound(random, round) {
  const modes = ['terminate', 'exit', 'end'];
  const mode = modes[Math.floor(random() * modes.length)];
  const delayMs = Math.floor(random() * 6);
  const seed = Math.floor(random() * 2 ** 31);
  const worker = new Worker(WORKER_SOURCE, {
    eval: true,
    workerData: { addonPath, seed, count: PROMISES_PER_WORKER, mode, delayMs },
  });
  const errors = [];
  worker.on('error', (error) => errors.push(error));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await new Promise((resolve) => worker.once('message', resolve));
  if (mode === 'terminate') {
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    await worker.terminate();
  }
  const exitCode = await exited;
  const where = `seed ${SEED}, round ${round} (${mode}, ${delayMs} ms)`;
  assert.deepEqual(errors, [], `worker error in ${where}`);
  // A terminated worker answers 1, unless it had already ended by itself.
  assert.ok(exitCode === 0 || (mode === 'terminate' && exitCode === 1), `exit code ${exitCode} in ${where}`);
}

test('environments torn down while native threads hold and settle handles', async (t) => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  const before = m.statistics();
  try {
    const random = mulberry32(SEED);
    for (let round = 0; round < ROUNDS; round++) {
      await runRound(random, round);
    }
    // Native threads may still hold handles of environments that are gone.
    m.waitForThreads();
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, [], `seed ${SEED}: unhandled rejections`);

  const after = m.statistics();
  const d = Object.fromEntries(Object.keys(after).map((key) => [key, after[key] - before[key]]));
  t.diagnostic(JSON.stringify(d));
  assertHandlesConcluded(d, `seed ${SEED}`);
});
