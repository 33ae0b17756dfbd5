'use strict';
// Promises returned by native methods of the test module "QuorinPromiseTest": the values they
// resolve with, the shape of their rejections, when the outcome arrives, executors that settle
// nothing or throw, second settles, settling from native threads, and the log lines written.
// After each test every settle handle has ended with exactly one delivery and none is left alive.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, loggedLines, kelm } = require('./lib/harness');

const m = loadAddon('QuorinPromiseTest');
kelm.control.setEcho(false);

const DESTROYED = 'Promise destroyed before it was settled. This is a developer error.';
const SECOND_SETTLE =
  '(Promise:88) - [Promise::settle] A Promise can be settled only once. Ignoring this settlement.' +
  ' (failed assertion: !settled_)';
const THREW = 'Turbo Module native method threw an exception. Throwing JS error.';

const bridgeLines = () => kelm.lines();

const outcome = (promise) =>
  promise.then(
    (value) => ({ value }),
    (reason) => ({ reason }),
  );

// Settlements arrive through the event loop; wait for it to turn until done() holds.
async function until(done, what) {
  for (let i = 0; i < 20000; i++) {
    if (done()) return;
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  assert.fail(`gave up waiting for ${what}`);
}

// Every settle handle made since `before` is destroyed, and every record queued for one has been
// delivered (none discarded: the environment lives); each handle had exactly one outcome.
async function assertBalanced(before) {
  m.waitForThreads();
  const delta = () => {
    const now = m.statistics();
    return Object.fromEntries(Object.keys(now).map((key) => [key, now[key] - before[key]]));
  };
  await until(() => {
    const d = delta();
    return d.settlementsQueued === d.settlementsDelivered && d.handlesCreated === d.handlesDestroyed;
  }, 'every settlement to be delivered');
  const d = delta();
  assert.equal(d.settlementsDiscarded, 0);
  assert.equal(d.settlementsDropped, 0);
  assert.equal(d.handlesCreated, d.settlementsQueued + d.orphansConcluded);
}

let before;
test.beforeEach(() => {
  before = m.statistics();
  kelm.clear();
});
test.afterEach(() => assertBalanced(before));

test('a promise resolves with the value its executor gave', async () => {
  const cases = [
    ['resolveBool', [true], true],
    ['resolveBool', [false], false],
    ['resolveLong', [0], 0],
    ['resolveLong', [-5], -5],
    ['resolveLong', [2 ** 40], 2 ** 40],
    ['resolveObject', [{}], {}],
    // Properties arrive in key order, not in the order the object was written in.
    ['resolveObject', [{ version: '0.7.1', name: 'ostrel-native' }], { name: 'ostrel-native', version: '0.7.1' }],
    ['resolveObject', [{ b: [1, { d: null, c: 'x' }], a: true }], { a: true, b: [1, { c: 'x', d: null }] }],
  ];
  for (const [method, args, expected] of cases) {
    const value = await m[method](...args);
    assert.deepEqual(value, expected, `${method}(${JSON.stringify(args)})`);
    if (typeof expected === 'object') {
      assert.deepEqual(Object.keys(value), Object.keys(expected));
      assert.deepEqual(Object.keys(value.b?.[1] ?? {}), Object.keys(expected.b?.[1] ?? {}));
    }
  }
  assert.deepEqual(bridgeLines(), []);
});

test('a rejection is a plain object whose only property is "message"', async () => {
  const cases = [
    [() => m.rejectWith('ostrel_init failed'), 'ostrel_init failed'],
    [() => m.rejectWith(''), ''],
    [() => m.emptyExecutor(), DESTROYED],
    [() => m.returnWithoutSettling(), DESTROYED],
  ];
  for (const [call, message] of cases) {
    const { reason } = await outcome(call());
    assert.ok(reason !== undefined, `${call} resolved`);
    assert.equal(Object.getPrototypeOf(reason), Object.prototype);
    assert.deepEqual(Object.getOwnPropertyNames(reason), ['message']);
    assert.equal(reason.message, message);
  }
  // Dropping an unsettled handle is reported to script only, not logged.
  assert.deepEqual(bridgeLines(), []);
});

test('the outcome arrives only after the call has returned and the event loop has turned', async () => {
  for (const call of [() => m.resolveBool(true), () => m.rejectWith('no'), () => m.emptyExecutor()]) {
    let settled = false;
    const promise = call();
    assert.ok(promise instanceof Promise);
    promise.then(
      () => (settled = true),
      () => (settled = true),
    );
    assert.equal(settled, false, 'settled before the call returned');
    for (let i = 0; i < 20; i++) await null;
    assert.equal(settled, false, 'settled by microtasks alone');
    await outcome(promise);
    assert.equal(settled, true);
  }
});

test('a method that leaves a script exception pending throws it, makes no promise and never runs its executor', () => {
  const start = m.statistics();
  kelm.clear();
  assert.throws(() => m.leaveExceptionPending(), { message: 'pending from native' });
  const end = m.statistics();
  assert.equal(end.executorRuns, start.executorRuns);
  assert.equal(end.handlesCreated, start.handlesCreated);
  assert.deepEqual(bridgeLines(), []);

  // Node itself refuses to make a promise while an exception is pending, so only the build that
  // counts napi_create_promise can tell that the bridge did not even ask for one.
  const child = runChild(`
    const m = loadAddon('QuorinPromiseFault');
    const asked = () => m.statistics().scriptPromisesRequested;
    const before = asked();
    let message;
    try { m.leaveExceptionPending(); } catch (error) { message = error.message; }
    const afterPending = asked();
    m.resolveBool(true).then(() => {
      console.log(JSON.stringify({ message, before, afterPending, afterResolve: asked(), runs: m.statistics().executorRuns }));
    });`);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    message: 'pending from native', before: 0, afterPending: 0, afterResolve: 1, runs: 0,
  });
  assert.deepEqual(loggedLines(child.stderr).filter(({ level }) => level !== 1), []);
});

test('a second settle never reaches the promise and writes one level-3 line', async () => {
  const cases = [
    ['resolve', 'resolve', { value: 1 }],
    ['resolve', 'reject', { value: 1 }],
    ['reject', 'resolve', { reason: { message: 'first' } }],
    ['reject', 'reject', { reason: { message: 'first' } }],
  ];
  for (const [first, second, expected] of cases) {
    kelm.clear();
    assert.deepEqual(await outcome(m.settleTwice(first, second)), expected, `${first}, ${second}`);
    assert.deepEqual(bridgeLines(), [{ level: 3, text: SECOND_SETTLE }]);
  }
});

test('a handle kept by a native thread settles from there, and its last reference drops there', async () => {
  const cases = [
    ['resolveBool', { value: true }],
    ['resolveLong', { value: -7 }],
    ['resolveObject', { value: { name: 'ostrel-native', version: '0.7.1' } }],
    ['reject', { reason: { message: 'settled later' } }],
    ['drop', { reason: { message: DESTROYED } }],
  ];
  const start = m.statistics();
  // Each thread waits for the gate, opened only once every call has returned: the script thread has
  // let go of every handle by then, whatever the threads' speed.
  let promises;
  try {
    promises = cases.map(([kind]) => outcome(m.settleAfterGate(kind)));
    assert.equal(m.statistics().settlementsQueued, start.settlementsQueued, 'settled before the gate opened');
  } finally {
    m.openGate();
  }
  const results = await Promise.all(promises);
  cases.forEach(([kind, expected], i) => assert.deepEqual(results[i], expected, kind));
  m.waitForThreads();
  const end = m.statistics();
  assert.equal(end.lastReferencesDroppedOffScriptThread - start.lastReferencesDroppedOffScriptThread, cases.length);
});

test('many promises settled concurrently by several threads each get their own value once', async () => {
  const count = 3000;
  const start = m.statistics();
  m.startPool(6);
  try {
    const promises = [];
    let races = 0;
    for (let i = 0; i < count; i++) {
      // Every third handle is queued twice, so two pool threads race to resolve it.
      const race = i % 3 === 0;
      races += race ? 1 : 0;
      promises.push(m.settleOnPool(i, race));
    }
    const values = await Promise.all(promises);
    assert.ok(values.every((value, i) => value === i), 'a promise got another promise\'s value');
    await until(() => m.statistics().settlementsIgnored - start.settlementsIgnored === races, 'every race to end');
    const end = m.statistics();
    assert.equal(end.settlementsDelivered - start.settlementsDelivered, count);
    assert.equal(bridgeLines().filter((line) => line.level === 3 && line.text === SECOND_SETTLE).length, races);
  } finally {
    m.stopPool();
  }
});

test('an executor that throws makes the call throw, and its orphaned promise is concluded silently', () => {
  // In a child without an unhandled-rejection handler: Node ends such a process on one.
  const snippet = `
    const m = loadAddon('QuorinPromiseTest');
    const modes = ['before', 'afterResolve', 'afterReject', 'afterGatedHandOff'];
    const errors = modes.map((mode) => {
      try { m.throwInExecutor(mode); return 'returned'; } catch (e) { return e instanceof Error ? e.message : 'not an Error'; }
    });
    // Only now may the handed-off thread reject: its call has thrown.
    m.openGate();
    const poll = () => {
      m.waitForThreads();
      const s = m.statistics();
      if (s.handlesDestroyed < s.handlesCreated || s.settlementsDelivered < s.settlementsQueued) return setTimeout(poll, 1);
      // One more turn of the loop, for any rejection to be reported.
      setTimeout(() => console.log(JSON.stringify({ errors, stats: s })), 10);
    };
    poll();`;
  const child = runChild(snippet);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /nhandled/);
  const { errors, stats } = JSON.parse(child.stdout);
  assert.deepEqual(errors, ['before', 'afterResolve', 'afterReject', 'afterGatedHandOff'].map((mode) => `executor failed: ${mode}`));
  assert.equal(stats.handlesCreated, 4);
  assert.equal(stats.handlesDestroyed, 4);
  // Concluded on the spot where nothing was queued yet; the queued ones delivered.
  assert.equal(stats.orphansConcluded, 2);
  assert.equal(stats.settlementsDelivered, 2);
  // The handed-off thread's reject, its first settle, finds its promise concluded: it is dropped
  // without the report that a second settle gets.
  assert.equal(stats.settlementsIgnored, 0);
  assert.deepEqual(
    loggedLines(child.stderr).filter(({ level }) => level === 3).map(({ text }) => text),
    [THREW, THREW, THREW, THREW],
  );
});
