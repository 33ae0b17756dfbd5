'use strict';
// Failure paths of the promise bridge, each in a child process: developer errors and failed
// Node-API calls end the process with one exact level-3 line; the answers Node-API gives while an
// environment is torn down (napi_closing, napi_pending_exception, napi_cannot_run_js) end nothing.
// Node-API failures are made by QuorinPromiseFault.node, the test module with the bridge's calls
// linked through fault wrappers (QUORIN_PROMISE_FAULT="<function>:<status>"); that build also
// refuses, as Node does, a thread-safe function without a resource name.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, loggedLines } = require('./lib/harness');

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

const napiLine = (site, message) =>
  `(${site}) - napi_status: ${NAPI_GENERIC_FAILURE}, ${message} (failed assertion: false)`;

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
    {
      call: { method: 'resolveObject', args: [{ a: 1 }], fault: 'napi_resolve_deferred' },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_resolve_deferred failed'),
    },
    {
      call: { method: 'rejectWith', args: ['no'], fault: 'napi_reject_deferred' },
      line: napiLine('Promise:133', '[Promise::napiThreadsafeFunctionCallJs] napi_reject_deferred failed'),
    },
  ];
  for (const { call, line } of cases) {
    const fault = call.fault && `${call.fault}:${NAPI_GENERIC_FAILURE}`;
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
