'use strict';
// Registration through the loader addon: the log lines of a load, the method properties on
// exports, a module without methods, one module object per environment (main thread and
// workers) deleted by that environment's finaliser, and the fatal checks of registration.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, runInWorker, loggedLines, stderrLine } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');
// What the runtime itself puts on a registered module's exports (nothing, in Node.js).
const runtimeOwn = loadAddon('QuorinRuntimeBaseline');
const runtimeKeys = Object.keys(runtimeOwn);
const runtimeNames = Object.getOwnPropertyNames(runtimeOwn);

const MISMATCH = "The 'MethodArgumentCount' passed to 'addMethod' for 'setTag' does not match its signature.";
const METHODS = [
  'callCount', 'describeArray', 'describeBool', 'describeDouble', 'describeObject', 'describePair',
  'describeString', 'describeTwoObjects', 'describeValue', 'dup', 'echoArray', 'echoBool',
  'echoDouble', 'echoObject', 'echoString', 'echoValue', 'floatResult', 'int32Result',
  'int64Result', 'lastTag', 'makeObject', 'makeValue', 'measureObject', 'newObject', 'noop',
  'objectBehindGate', 'openGate', 'pendingErrorWithResult', 'setTag', 'throwAfterPendingError',
  'throwNonStd', 'throwStd', 'throwStdFromObjectMethod', 'uint32Result', 'waitAtGate',
];

test('a load writes its lines in order', () => {
  const child = runChild(`console.log(loadAddon('QuorinBridgeTest').probeThreadId());`);
  assert.equal(child.status, 0, child.stderr);
  const threadId = child.stdout.trim();
  assert.match(threadId, /^[0-9]+$/);
  assert.deepEqual(loggedLines(child.stderr), [
    { level: 1, text: 'AutoLink entry function called for QuorinBridgeTest' },
    { level: 3, text: MISMATCH },
    { level: 1, text: 'Registered QuorinBridgeTest' },
    { level: 1, text: `JS Thread Id: ${threadId}` },
    { level: 1, text: 'QuorinBridgeTest module deleted' }, // the main environment's teardown
  ]);
});

test('methods are non-enumerable, non-writable, non-configurable properties', () => {
  assert.deepEqual(Object.keys(bridge), runtimeKeys);
  const names = Object.getOwnPropertyNames(bridge)
    .filter((name) => !name.startsWith('probe') && !runtimeNames.includes(name));
  assert.deepEqual(names.sort(), METHODS);
  for (const name of METHODS) {
    const descriptor = Object.getOwnPropertyDescriptor(bridge, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.enumerable, false, name);
    assert.equal(descriptor.configurable, false, name);
  }
  const noop = bridge.noop;
  assert.throws(() => { bridge.noop = () => 'replaced'; }, TypeError);
  assert.equal(bridge.noop, noop);
  // A method keeps working when called unbound.
  assert.equal(noop(), undefined);
});

test('a module without methods still registers and logs', () => {
  const child = runChild(`
    const aux = loadAddon('QuorinBridgeAux');
    console.log(JSON.stringify(Object.getOwnPropertyNames(aux).filter((name) =>
      !Object.getOwnPropertyNames(loadAddon('QuorinRuntimeBaseline')).includes(name))));
    console.log(loadAddon('QuorinBridgeTest').probeThreadId());
  `, { env: { QUORIN_BRIDGE_FAULT: undefined } });
  assert.equal(child.status, 0, child.stderr);
  const [names, threadId] = child.stdout.trim().split('\n');
  assert.equal(names, '[]');
  assert.deepEqual(loggedLines(child.stderr).slice(0, 3), [
    { level: 1, text: 'AutoLink entry function called for QuorinBridgeAux' },
    { level: 1, text: 'Registered QuorinBridgeAux' },
    { level: 1, text: `JS Thread Id: ${threadId}` },
  ]);
});

test('each environment has its own module object, deleted with that environment', async () => {
  const before = bridge.probeCounters();
  bridge.setTag('thread', 'main');
  const worker = `
    const bridge = loadAddon('QuorinBridgeTest');
    report(bridge.lastTag());
    bridge.setTag('thread', 'worker');
    report(bridge.lastTag());
    report(bridge.probeThreadId());
  `;
  const results = await Promise.all([runInWorker(worker), runInWorker(worker)]);
  for (const { reports, exitCode, error } of results) {
    assert.equal(error, undefined);
    assert.equal(exitCode, 0);
    assert.deepStrictEqual(reports.slice(0, 2), [{ key: '', value: '' }, { key: 'thread', value: 'worker' }]);
    assert.notEqual(reports[2], bridge.probeThreadId());
  }
  assert.deepStrictEqual(bridge.lastTag(), { key: 'thread', value: 'main' });
  assert.deepStrictEqual(bridge.probeCounters(), {
    created: before.created + 2,
    deleted: before.deleted + 2,
  });
});

test('a worker registration logs its own thread id, and the library entry runs once', () => {
  const child = runChild(`
    console.log(loadAddon('QuorinBridgeTest').probeThreadId());
    runInWorker("report(loadAddon('QuorinBridgeTest').probeThreadId());")
      .then(({ reports }) => console.log(reports[0]));
  `);
  assert.equal(child.status, 0, child.stderr);
  const [mainId, workerId] = child.stdout.trim().split('\n');
  const lines = loggedLines(child.stderr).map((line) => line.text);
  assert.equal(lines.filter((text) => text.startsWith('AutoLink entry')).length, 1);
  assert.deepEqual(lines.filter((text) => text.startsWith('JS Thread Id: ')),
    [`JS Thread Id: ${mainId}`, `JS Thread Id: ${workerId}`]);
  assert.equal(lines.filter((text) => text === 'Registered QuorinBridgeTest').length, 2);
  assert.equal(lines.filter((text) => text === 'QuorinBridgeTest module deleted').length, 2);
});

test('fatal checks of registration end the process with their line', () => {
  const cases = [
    ['a null environment',
      `loadAddon('QuorinBridgeTest').probeRegisterNullEnv();`, {},
      '(QuorinTurboModule:16) - Unable to set env since argument is nullptr (failed assertion: env != nullptr)'],
    ['defining the properties fails, with the runtime\'s text',
      `loadAddon('QuorinBridgeAux');`, { QUORIN_BRIDGE_FAULT: 'define_properties_text' },
      '(QuorinTurboModule:280) - napi_status: Invalid argument, Unable to define properties in registerQuorinTurboModule (failed assertion: false)'],
    ['defining the properties fails, the error record disagreeing',
      `loadAddon('QuorinBridgeAux');`, { QUORIN_BRIDGE_FAULT: 'define_properties_number' },
      '(QuorinTurboModule:280) - napi_status: 1, Unable to define properties in registerQuorinTurboModule (failed assertion: false)'],
  ];
  for (const [name, snippet, env, line] of cases) {
    const child = runChild(`${snippet}\nconsole.log('still alive');`, { env });
    assert.equal(child.signal, 'SIGABRT', name);
    assert.equal(child.stdout, '', name);
    const logged = loggedLines(child.stderr);
    assert.deepEqual(logged[logged.length - 1], { level: 3, text: line }, name);
    assert.ok(child.stderr.includes(`${stderrLine(3, line)}\n`), name);
  }
});
