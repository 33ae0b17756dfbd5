'use strict';
// Failure paths of the promise bridge, each in a child process: developer errors and failed
// Node-API calls end the process with one exact level-3 line; the answers Node-API gives while an
// environment is torn down (napi_closing, napi_pending_exception or napi_cannot_run_js with no
// exception pending) end nothing and write nothing, and a settle value that a throwing setter on
// Object.prototype refuses ends nothing either.
// Node-API failures are made by QuorinPromiseFault.node, the test module with the bridge's calls
// linked through fault wrappers (QUORIN_PROMISE_FAULT="<function>:<status>[:teardown]"); that build also
// refuses, as Node does, a thread-safe function without a resource name.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, loggedLines } = require('./lib/harness');

const NAPI_INVALID_ARG = 1;
const NAPI_GENERIC_FAILURE = 9;
const NAPI_PENDING_EXCEPTION = 10;
const NAPI_CLOSING = 16;
const NAPI_CANNOT_RUN_JS = 23;

// Calls method(...args) of addon in a new process, waits until every settle handle has ended, and
// reports what the call returned, how its promise settled and the promise counters.
function runCall({ addon = 'QuorinPromiseFault', method, args = [], fault }) {
  const snippet = `
    const m = loadAddon(${JSON.stringify(addon)});
    let settled = 'pending';
    const returned = m[${JSON.stringify(method)}](...${JSON.stringify(args)});
    if (returned instanceof Promise) returned.then((value) => (settled = { value }), (reason) => (settled = { reason }));
    const poll = () => {
      m.waitForThreads();
      const s = m.statistics();
      if (s.handlesDestroyed < s.handlesCreated || s.settlementsDelivered + s.settlementsDiscarded < s.settlementsQueued) {
        return setTimeout(poll, 1);
      }
      setTimeout(() => console.log(JSON.stringify({ returned: typeof returned, settled, stats: s })), 5);
    };
    poll();`;
  const child = runChild(snippet, { env: { QUORIN_PROMISE_FAULT: fault } });
  const lines = loggedLines(child.stderr)
    .filter(({ level }) => level === 3)
    .map(({ text }) => text);
  return { ...child, lines };
}

const napiLine = (site, message, status = NAPI_GENERIC_FAILURE) =>
  `(${site}) - napi_status: ${status}, ${message} (failed assertion: false)`;

test('developer errors and failed Node-API calls end the process with their check line', () => {
  const cases = [
    {
      call: { addon: 'QuorinPromiseTest', method: 'moveSettleHandle' },
      line: "(Promise:30) - [Promise::ctor] A settle handle can't be moved (failed assertion: other.tsfn_ == nullptr)",
    },
    {
      call: { addon: 'QuorinPromiseTest', method: 'settleExecutorOnly' },
      line:
        '(Promise:86) - [Promise::settle] Only the Promise handed to an executor can be settled' +
        ' (failed assertion: tsfn_ != nullptr)',
    },
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_create_promise' },
      line: napiLine('NapiConversions:1005', '[convertToNapiValue] napi_create_promise failed.'),
    },
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_add_env_cleanup_hook' },
      line: napiLine('Promise:43', '[Promise::ctor] napi_add_env_cleanup_hook failed'),
    },
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_create_threadsafe_function' },
      line: napiLine('Promise:47', '[Promise::ctor] napi_create_threadsafe_function failed'),
    },
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_call_threadsafe_function' },
      line: napiLine('Promise:103', '[Promise::invokeInternal] napi_call_threadsafe_function failed. Deleting data'),
    },
    {
      // The same failure on a native thread is reported there.
      call: { method: 'settleLater', args: ['reject', 0], fault: 'napi_call_threadsafe_function' },
      line: napiLine('Promise:103', '[Promise::invokeInternal] napi_call_threadsafe_function failed. Deleting data'),
    },
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_release_threadsafe_function' },
      line: napiLine('Promise:77', '[Promise::dtor] napi_release_threadsafe_function failed'),
    },
    // Concluding a deferred on delivery, in a live environment: whatever the status, a settlement
    // never vanishes without its line.
    {
      call: { method: 'resolveBool', args: [true], fault: 'napi_resolve_deferred' },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_resolve_deferred failed'),
    },
    {
      call: { method: 'rejectWith', args: ['no'], fault: 'napi_reject_deferred' },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_reject_deferred failed'),
    },
    {
      call: { method: 'resolveObject', args: [{ a: 1 }], fault: 'napi_resolve_deferred', status: NAPI_INVALID_ARG },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_resolve_deferred failed', NAPI_INVALID_ARG),
    },
    {
      call: { method: 'rejectWith', args: ['no'], fault: 'napi_reject_deferred', status: NAPI_INVALID_ARG },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_reject_deferred failed', NAPI_INVALID_ARG),
    },
  ];
  for (const { call, line } of cases) {
    const fault = call.fault && `${call.fault}:${call.status ?? NAPI_GENERIC_FAILURE}`;
    const child = runCall({ ...call, fault });
    const what = `${call.method} with ${fault ?? 'no fault'}`;
    assert.equal(child.signal, 'SIGABRT', `${what}: ${child.stderr}`);
    assert.deepEqual(child.lines, [line], what);
  }
});

test('what Node-API answers during teardown is never fatal: the settlement is let go', () => {
  const pending = 'pending';
  const cases = [
    // The function is closing: the value is freed, and the function is not released again.
    {
      call: { method: 'resolveBool', args: [true], fault: `napi_call_threadsafe_function:${NAPI_CLOSING}` },
      settled: pending,
      counts: { settlementsQueued: 0, settlementsDropped: 1 },
    },
    {
      call: { method: 'settleLater', args: ['resolveObject', 0], fault: `napi_call_threadsafe_function:${NAPI_CLOSING}` },
      settled: pending,
      counts: { settlementsQueued: 0, settlementsDropped: 1 },
    },
    // Script can no longer run where the record is delivered: it is freed unconverted.
    {
      call: { method: 'resolveBool', args: [false], fault: `napi_resolve_deferred:${NAPI_PENDING_EXCEPTION}` },
      settled: pending,
      counts: { settlementsQueued: 1, settlementsDiscarded: 1 },
    },
    {
      call: { method: 'resolveObject', args: [{ a: [1] }], fault: `napi_resolve_deferred:${NAPI_CANNOT_RUN_JS}` },
      settled: pending,
      counts: { settlementsQueued: 1, settlementsDiscarded: 1 },
    },
    {
      call: { method: 'rejectWith', args: ['no'], fault: `napi_reject_deferred:${NAPI_PENDING_EXCEPTION}` },
      settled: pending,
      counts: { settlementsQueued: 1, settlementsDiscarded: 1 },
    },
    // The answer of another runtime to a deferred concluded in a terminating worker, faked only
    // where Node refuses the call at teardown: a live environment delivers as ever (a terminating
    // one is in teardown_midcall.test.js).
    {
      call: { method: 'rejectWith', args: ['no'], fault: `napi_reject_deferred:${NAPI_GENERIC_FAILURE}:teardown` },
      settled: { reason: { message: 'no' } },
      counts: { settlementsQueued: 1, settlementsDelivered: 1 },
    },
    // No promise can be made: the call gives undefined and its executor never runs.
    {
      call: { method: 'returnWithoutSettling', fault: `napi_create_promise:${NAPI_CANNOT_RUN_JS}` },
      returned: 'undefined',
      settled: pending,
      counts: { handlesCreated: 0, executorRuns: 0 },
    },
    // Without a fault the same build works (it has a resource name for every function).
    {
      call: { method: 'resolveObject', args: [{ b: 2, a: 1 }] },
      settled: { value: { a: 1, b: 2 } },
      counts: { settlementsDelivered: 1 },
    },
  ];
  for (const { call, returned = 'object', settled, counts } of cases) {
    const child = runCall(call);
    const what = `${call.method} with ${call.fault ?? 'no fault'}`;
    assert.equal(child.signal, null, `${what}: ${child.stderr}`);
    assert.equal(child.status, 0, `${what}: ${child.stderr}`);
    assert.deepEqual(child.lines, [], what);
    const report = JSON.parse(child.stdout);
    assert.equal(report.returned, returned, what);
    assert.deepEqual(report.settled, settled, what);
    assert.equal(report.stats.handlesDestroyed, report.stats.handlesCreated, what);
    for (const [key, value] of Object.entries(counts)) {
      assert.equal(report.stats[key], value, `${what}: ${key}`);
    }
  }
});

test('a settle value that a setter on Object.prototype refuses is let go; nothing ends', () => {
  // Each case pollutes one name of its settle value, waits until the record has been handled,
  // removes the setter and calls again; the counters are the test module's. The setter's exception is left to the runtime, which
  // reports it as it reports any exception thrown from a callback (an uncaught exception, or a
  // warning, depending on its policy); the script promise stays pending.
  const child = runChild(`
    const m = loadAddon('QuorinPromiseTest');
    const rnostrel = loadAddon('TarselRNOstrel');
    const uncaught = [];
    process.on('uncaughtException', (error) => uncaught.push(String(error)));
    const cases = [
      ['a', () => m.resolveObject({ b: 2, a: 1 })],
      ['detail', () => m.resolveObject({ nested: { detail: 'x' } })],
      ['message', () => m.rejectWith('refused')],
      ['name', () => rnostrel.fetchNativeSdkInfo()],
    ];
    const turn = () => new Promise((resolve) => setTimeout(resolve, 1));
    const outcome = (promise) => promise.then((value) => ({ value }), (reason) => ({ reason }));
    (async () => {
      const results = [];
      for (const [key, call] of cases) {
        const before = m.statistics();
        let setterCalls = 0;
        Object.defineProperty(Object.prototype, key, {
          set() { setterCalls++; throw new Error('setter of ' + key); },
          configurable: true,
        });
        kelm.clear();
        let settled = 'pending';
        call().then((value) => (settled = { value }), (reason) => (settled = { reason }));
        // The record is handled when its line is written (TarselRNOstrel keeps counters of its own).
    // The polluted names are ones that the logger control's line objects do not use.
        for (let i = 0; i < 20000 && kelm.lines().length === 0; i++) {
          await turn();
        }
        await turn();
        delete Object.prototype[key];
        const now = m.statistics();
        const delta = Object.fromEntries(Object.keys(now).map((k) => [k, now[k] - before[k]]));
        const lines = kelm.lines();
        results.push({ key, settled, setterCalls, lines, delta, after: await outcome(call()) });
      }
      console.log(JSON.stringify({ results, uncaught }));
    })();
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const { results, uncaught } = JSON.parse(child.stdout);
  // Whether the runtime reports the setters' exceptions as uncaught is its policy; nothing else
  // may go uncaught.
  for (const error of uncaught) {
    assert.match(error, /^Error: setter of (a|detail|message|name)$/);
  }
  const after = {
    a: { value: { a: 1, b: 2 } },
    detail: { value: { nested: { detail: 'x' } } },
    message: { reason: { message: 'refused' } },
    name: { value: { name: 'ostrel-native', version: '0.7.1' } },
  };
  const setPropertyLine = new RegExp(
    String.raw`^\(NapiConversions:902\) - napi_status: [^,]+, \[napiValueFromJsonContainer\] ` +
      String.raw`Unable to set property in created napi object\. \(failed assertion: false\)$`);
  assert.equal(results.length, 4);
  for (const { key, settled, setterCalls, lines, delta, after: value } of results) {
    assert.equal(settled, 'pending', key);
    assert.equal(setterCalls, 1, key);
    assert.equal(lines.length, 1, `${key}: ${JSON.stringify(lines)}`);
    assert.equal(lines[0].level, 3, key);
    assert.match(lines[0].text, setPropertyLine, key);
    if (key !== 'name') {
      assert.equal(delta.settlementsQueued, 1, key);
      assert.equal(delta.settlementsDiscarded, 1, key);
      assert.equal(delta.settlementsDelivered, 0, key);
      assert.equal(delta.handlesDestroyed, delta.handlesCreated, key);
    }
    assert.deepStrictEqual(value, after[key], key);
  }
});
