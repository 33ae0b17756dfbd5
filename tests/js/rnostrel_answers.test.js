'use strict';
// TarselRNOstrel as the host loads it: the method table, the fixed answers, the methods that do
// nothing, and the library's start-up lines.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, loggedLines, moduleLines } = require('./lib/harness');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const kelm = loadAddon('kelm_control');

const METHODS = [
  'initNativeSdk', 'closeNativeSdk', 'captureEnvelope', 'crash', 'setExtra', 'setTag',
  'enableNativeFramesTracking', 'addBreadcrumb', 'clearBreadcrumbs', 'captureScreenshot',
  'fetchNativeRelease', 'fetchNativeSdkInfo', 'fetchNativeDeviceContexts', 'fetchNativeAppStart',
  'fetchNativeFrames', 'setUser', 'setContext', 'fetchModules', 'fetchViewHierarchy',
  'startProfiling', 'stopProfiling', 'fetchNativePackageName', 'fetchNativeStackFramesBy',
];

test.beforeEach(() => {
  sdk.reset();
  kelm.clearLines();
});

test.afterEach(() => {
  // None of these methods touches the SDK.
  assert.deepEqual(sdk.journal(), []);
});

test('the module defines its 23 methods, none enumerable', () => {
  // What the runtime itself puts on a registered module's exports (nothing, in Node.js).
  const runtimeOwn = loadAddon('QuorinRuntimeBaseline');
  const runtimeNames = Object.getOwnPropertyNames(runtimeOwn);
  assert.deepEqual(Object.getOwnPropertyNames(rnostrel).filter((name) => !runtimeNames.includes(name)).sort(),
    [...METHODS].sort());
  assert.deepEqual(Object.keys(rnostrel), Object.keys(runtimeOwn));
  for (const name of METHODS) {
    assert.equal(typeof rnostrel[name], 'function', name);
  }
});

test('the fixed answers fulfil later with numbers and objects in key order', async () => {
  const cases = [
    ['captureScreenshot', [], 0],
    ['fetchNativeDeviceContexts', [], 0],
    ['fetchNativeAppStart', [], 0],
    ['fetchNativeFrames', [], 0],
    ['fetchModules', [], 0],
    ['fetchViewHierarchy', [], 0],
    ['fetchNativePackageName', [], 0],
    ['fetchNativeStackFramesBy', [{ frames: [1, 2] }], 0],
    ['fetchNativeStackFramesBy', [{}], 0],
    ['fetchNativeRelease', [], { build: 0, id: 0, version: 0 }],
    ['fetchNativeSdkInfo', [], { name: 'ostrel-native', version: '0.7.1' }],
    // Methods without parameters ignore whatever they are given.
    ['fetchModules', [1, 'two', null], 0],
  ];
  for (const [name, args, expected] of cases) {
    const result = rnostrel[name](...args);
    assert.ok(result instanceof Promise, name);
    const value = await result;
    assert.deepEqual(value, expected, name);
    if (typeof expected === 'object') {
      assert.deepEqual(Object.keys(value), Object.keys(expected), `${name}: key order`);
    }
  }
  assert.deepEqual(moduleLines(), []);
});

test('startProfiling and stopProfiling answer at once with a new object each time', () => {
  for (const name of ['startProfiling', 'stopProfiling']) {
    const first = rnostrel[name]();
    assert.deepEqual(first, { error: 'not supported' }, name);
    assert.equal(Object.getPrototypeOf(first), Object.prototype, name);
    first.error = 'changed';
    assert.deepEqual(rnostrel[name](), { error: 'not supported' }, name);
  }
});

test('the methods that do nothing return undefined and still check their arguments', () => {
  assert.equal(rnostrel.enableNativeFramesTracking(), undefined);
  assert.equal(rnostrel.clearBreadcrumbs('ignored'), undefined);
  assert.equal(rnostrel.addBreadcrumb({ message: 'tapped', level: 'info' }), undefined);
  assert.deepEqual(moduleLines(), []);

  const countFailure = /Native method requests 1 args \(1 total, 0 runtime\), but received only 0 JavaScript args/;
  for (const name of ['addBreadcrumb', 'fetchNativeStackFramesBy']) {
    kelm.clearLines();
    assert.throws(() => rnostrel[name](), countFailure, name);
    const lines = moduleLines();
    assert.equal(lines.length, 1, name);
    assert.equal(lines[0][0], 3, name);
    assert.match(lines[0][1], countFailure, name);
  }
  // An array or null is no object for a JSObject parameter.
  assert.throws(() => rnostrel.addBreadcrumb([1]));
  assert.throws(() => rnostrel.fetchNativeStackFramesBy(null));
});

test('loading the library logs its entry, the registration and the script thread', () => {
  const child = runChild(`loadAddon('TarselRNOstrel');`);
  assert.equal(child.status, 0, child.stderr);
  const lines = loggedLines(child.stderr);
  assert.deepEqual(lines.slice(0, 2), [
    { level: 1, text: 'AutoLink entry function called for TarselRNOstrel' },
    { level: 1, text: 'Registered TarselRNOstrel' },
  ]);
  assert.equal(lines[2].level, 1);
  assert.match(lines[2].text, /^JS Thread Id: \d+$/);
  assert.equal(lines.length, 3);
});
