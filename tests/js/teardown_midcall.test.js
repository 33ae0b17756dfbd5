'use strict';
// Workers terminated in the middle of real work, a few hundred times at seeded random moments:
// while a method reads its object and array arguments (every reading path of the module and of
// the bridge's readers), while results are converted to script, and while settlements of every
// kind are delivered. A terminating environment is nobody's fault: the process lives, no level-3
// line is written, nothing is left alive in the stand-in SDK or among the settle handles, and the
// main thread's module and SDK are untouched.
//
// Each run is a child process, so that an abort is seen as one and its log lines can be read.
// TARSEL_TEST_SEED picks another seed; TARSEL_TEARDOWN_ROUNDS the rounds per run.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, loggedLines, assertHandlesConcluded } = require('./lib/harness');
const { testSeed } = require('./lib/random');

const SEED = testSeed(20261230);
const ROUNDS = Number(process.env.TARSEL_TEARDOWN_ROUNDS ?? 160);
const SET_TAG_COUNT_MISMATCH =
  "The 'MethodArgumentCount' passed to 'addMethod' for 'setTag' does not match its signature.";

// Loop bodies that a worker runs until it is terminated, with `rn` (TarselRNOstrel), `bridge`
// (QuorinBridgeTest) and `promises` (QuorinPromiseTest, or its fault build) in scope. The values
// are big enough that most of the time goes into reading or converting them.
const WORK = {
  setContext: `for (;;) rn.setContext('device', wide);`,
  setUser: `for (;;) rn.setUser(wide, { segment: 's', tags: list });`,
  addBreadcrumb: `for (;;) rn.addBreadcrumb({ message: 'm', data: wide });`,
  initNativeSdk: `for (;;) rn.initNativeSdk({ dsn: 'https://k@h/1', release: 'r', extra: wide });`,
  captureEnvelope: `for (;;) rn.captureEnvelope(envelope, wide);`,
  fetchNativeStackFramesBy: `for (;;) rn.fetchNativeStackFramesBy({ frames: list });`,
  readArray: `for (;;) bridge.describeArray(list);`,
  echoObject: `for (;;) bridge.echoObject(wide);`,
  deliveries: `
    (async () => {
      for (let i = 0; ; i++) {
        await Promise.allSettled([
          promises.resolveObject(wide),
          promises.rejectWith('no'),
          promises.settleLater(['resolveBool', 'resolveLong', 'resolveObject', 'reject', 'drop'][i % 5], i % 300),
          rn.fetchNativeSdkInfo(),
        ]);
      }
    })();`,
};

const WORKER_PRELUDE = `
  const { workerData, parentPort } = require('node:worker_threads');
  const rn = require(workerData.addons + '/TarselRNOstrel.node');
  const bridge = require(workerData.addons + '/QuorinBridgeTest.node');
  const promises = require(workerData.addons + '/' + workerData.promiseAddon + '.node');
  const wide = {};
  for (let i = 0; i < 40; i++) wide['k' + i] = { text: 'v' + i, flag: i % 2 === 0, list: [i, 'x', null] };
  const list = Array.from({ length: 200 }, (_, i) => (i % 3 ? 'e' + i : { n: i }));
  const envelope = Buffer.from('{}\\n{"type":"event","length":2}\\n{}\\n').toString('base64');
  parentPort.postMessage('working');
`;

// The child's script: the main thread starts the SDK and sets a tag, then runs the rounds, four
// workers at a time, each terminated a random time after it has started working; at the end it
// checks the main module and reports what the stand-ins hold.
function childScript(promiseAddon, rounds, seed, works) {
  return `
    const { Worker } = require('node:worker_threads');
    const addons = addonDir();
    const rn = loadAddon('TarselRNOstrel');
    // The main thread holds every module that the workers load, for the whole run: a worker that
    // loads one the process holds nowhere else, while other workers' environments with it end,
    // can find its library loaded but its module not registered ("Module did not self-register";
    // seen under ThreadSanitizer).
    loadAddon('QuorinBridgeTest');
    const promises = loadAddon(${JSON.stringify(promiseAddon)});
    const sdk = loadAddon('ostrel_control');
    const works = ${JSON.stringify(works)};
    const prelude = ${JSON.stringify(WORKER_PRELUDE)};
    const random = require(${JSON.stringify(require.resolve('./lib/random'))}).mulberry32(${seed});
    const names = Object.keys(works);
    const round = async (i) => {
      const name = names[i % names.length];
      const delay = Math.floor(random() * 25);
      const worker = new Worker(prelude + works[name], {
        eval: true,
        workerData: { addons, promiseAddon: ${JSON.stringify(promiseAddon)} },
      });
      const errors = [];
      worker.on('error', (error) => errors.push(name + ': ' + error));
      // A worker that ends before it works (its require failed, say) ends the wait as well; its
      // error is in its outcome.
      await new Promise((resolve) => {
        worker.once('message', resolve);
        worker.once('exit', resolve);
      });
      await new Promise((resolve) => setTimeout(resolve, delay));
      const exitCode = await worker.terminate();
      return { name, exitCode, errors };
    };
    (async () => {
      const started = await rn.initNativeSdk({ dsn: 'https://main@host/1' });
      rn.setTag('environment', 'main');
      const outcomes = [];
      for (let i = 0; i < ${rounds}; i += 4) {
        outcomes.push(...(await Promise.all([0, 1, 2, 3].map((k) => round(i + k)))));
      }
      promises.waitForThreads();
      // Deliveries still queued for the main thread run first.
      await new Promise((resolve) => setTimeout(resolve, 20));
      rn.setTag('after', 'yes');
      console.log(JSON.stringify({
        started,
        outcomes,
        info: await rn.fetchNativeSdkInfo(),
        running: sdk.running(),
        tags: sdk.scope().tags,
        counts: sdk.counts(),
        stats: promises.statistics(),
      }));
    })();
  `;
}

function runRounds(t, { promiseAddon = 'QuorinPromiseTest', env = {}, works = WORK, rounds = ROUNDS, seed = SEED }) {
  const child = runChild(childScript(promiseAddon, rounds, seed, works), {
    env: { OSTREL_TEST_ECHO: undefined, ...env },
    timeout: 600000,
  });
  assert.equal(child.signal, null, `seed ${seed}: ${child.stderr.slice(-4000)}`);
  assert.equal(child.status, 0, `seed ${seed}: ${child.stderr.slice(-4000)}`);
  // Nothing at level 3: not one check line, fatal or not. (The bridge test module registers one
  // method with a wrong count on purpose, which every worker's registration reports.)
  const failures = loggedLines(child.stderr)
    .filter(({ level, text }) => level === 3 && text !== SET_TAG_COUNT_MISMATCH);
  assert.deepEqual(failures, [], `seed ${seed}`);
  const report = JSON.parse(child.stdout);
  for (const { name, exitCode, errors } of report.outcomes) {
    assert.deepEqual(errors, [], `seed ${seed}, ${name}`);
    assert.equal(exitCode, 1, `seed ${seed}, ${name}: the worker ended before it was terminated`);
  }
  assert.equal(report.outcomes.length, Math.ceil(rounds / 4) * 4, `seed ${seed}`);
  // The main thread's module and the one SDK of the process go on.
  assert.equal(report.started, true, `seed ${seed}`);
  assert.deepEqual(report.info, { name: 'ostrel-native', version: '0.7.1' }, `seed ${seed}`);
  assert.equal(report.running, true, `seed ${seed}: the SDK that the main thread started was stopped`);
  assert.equal(report.tags.environment, 'main', `seed ${seed}`);
  assert.equal(report.tags.after, 'yes', `seed ${seed}`);
  // Nothing left alive: every SDK value, options object and envelope was taken, every settle
  // handle ended with exactly one outcome.
  assert.deepEqual(
    { options: report.counts.options, values: report.counts.values, envelopes: report.counts.envelopes },
    { options: 0, values: 0, envelopes: 0 },
    `seed ${seed}: left alive in the SDK`);
  const s = report.stats;
  assertHandlesConcluded(s, `seed ${seed}`);
  t.diagnostic(`seed ${seed}: ${report.outcomes.length} workers; promise statistics ${JSON.stringify(s)}`);
  return report;
}

test('workers terminated while their calls read arguments, convert results and deliver settlements', (t) => {
  runRounds(t, {});
});

test('a runtime that refuses to conclude a deferred at teardown with napi_generic_failure', (t) => {
  // Node's refusals of a terminating worker's deliveries turned into the other runtime's answer:
  // the bridge must still see the teardown, and write nothing.
  runRounds(t, {
    promiseAddon: 'QuorinPromiseFault',
    env: { QUORIN_PROMISE_FAULT: 'napi_resolve_deferred:9:teardown,napi_reject_deferred:9:teardown' },
    works: { deliveries: WORK.deliveries },
    rounds: Math.max(8, ROUNDS >> 2),
    seed: SEED + 1,
  });
});
