'use strict';
// Values a hostile or careless caller can pass to every method of the module: throwing getters,
// Proxy traps that throw (ownKeys, get, getOwnPropertyDescriptor), revoked Proxies, cycles,
// 100,000 levels of nesting (on the main thread and in a worker), an array of length 2^32 - 1,
// BigInt and Symbol at every depth, strings with zero bytes and lone surrogates, objects with a
// polluted prototype. Each call either throws a script error or returns what the method returns;
// the process lives, and the next call works.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runInWorker } = require('./lib/harness');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const bridge = loadAddon('QuorinBridgeTest');

// Every method but "crash", with its parameter count (a test crash is the one documented end).
const METHODS = {
  initNativeSdk: 1, closeNativeSdk: 0, captureEnvelope: 2, setExtra: 2, setTag: 2,
  enableNativeFramesTracking: 0, addBreadcrumb: 1, clearBreadcrumbs: 0, captureScreenshot: 0,
  fetchNativeRelease: 0, fetchNativeSdkInfo: 0, fetchNativeDeviceContexts: 0, fetchNativeAppStart: 0,
  fetchNativeFrames: 0, setUser: 2, setContext: 2, fetchModules: 0, fetchViewHierarchy: 0,
  startProfiling: 0, stopProfiling: 0, fetchNativePackageName: 0, fetchNativeStackFramesBy: 1,
};

const thrower = new Error('hostile getter');

function nested(levels, make) {
  let value = {};
  for (let i = 0; i < levels; i++) value = make(value);
  return value;
}

function hostileValues() {
  const cyclicObject = { a: 1 };
  cyclicObject.self = cyclicObject;
  const cyclicArray = [1];
  cyclicArray.push(cyclicArray);
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();
  const throwingTrap = (trap) => new Proxy({ a: 1 }, { [trap]() { throw thrower; } });
  const sym = Symbol('hostile');
  const fn = function named() {};
  fn.extra = 'on a function';
  return {
    'throwing getter': { get dsn() { throw thrower; } },
    'nested throwing getter': { a: { b: [{ get c() { throw thrower; } }] } },
    'ownKeys trap throws': throwingTrap('ownKeys'),
    'get trap throws': throwingTrap('get'),
    'getOwnPropertyDescriptor trap throws': throwingTrap('getOwnPropertyDescriptor'),
    'has trap throws': throwingTrap('has'),
    'revoked proxy': revoked.proxy,
    'revoked proxy inside': { p: revoked.proxy },
    'cyclic object': cyclicObject,
    'cyclic array': cyclicArray,
    'nested 100,000 objects': nested(100000, (v) => ({ v })),
    'nested 100,000 arrays': nested(100000, (v) => [v]),
    'array of length 2^32 - 1': new Array(2 ** 32 - 1),
    'object holding an array of length 2^32 - 1': { a: new Array(2 ** 32 - 1) },
    bigint: 1n,
    'bigint in an object': { a: 1n },
    'bigint in an array': [1n],
    'bigint deep': { a: { b: [{ c: [2n ** 70n] }] } },
    symbol: sym,
    'symbol in an object': { a: sym },
    'symbol in an array': [sym],
    'symbol deep': { a: [{ b: { c: sym } }] },
    'symbol key': { [sym]: 'hidden', shown: true },
    'string with zero bytes': 'a\0b\0',
    'lone high surrogate': 'x\uD800y',
    'lone low surrogate': '\uDFFF',
    'surrogates as keys': { '\uD800': 1, '\uDBFF': 2, '\u{1F600}': 3 },
    'zero bytes in keys': { 'a\0b': 'x', a: 'y' },
    'null prototype': Object.assign(Object.create(null), { a: 1 }),
    '__proto__ as own key': JSON.parse('{"__proto__": {"polluted": true}, "b": 2}'),
    'function with properties': fn,
    'class instance': new (class Point { constructor() { this.x = 1; } })(),
    date: new Date(0),
    'map and set': { m: new Map([[1, 2]]), s: new Set([1]) },
    'typed array': new Uint8Array([1, 2, 3]),
    'array buffer': new ArrayBuffer(8),
    'external': bridge.probeExternal(),
    'external inside': { e: bridge.probeExternal() },
    'numbers': { nan: NaN, inf: -Infinity, negZero: -0, big: Number.MAX_VALUE },
    undefined,
    null: null,
  };
}

// Every parameter position of every method gets the value; the other positions get a plain
// argument of the right kind.
function callEverything(values) {
  const outcomes = { threw: 0, returned: 0 };
  const plain = ['text', {}];
  for (const [name, value] of Object.entries(values)) {
    for (const [method, count] of Object.entries(METHODS)) {
      for (let position = 0; position < Math.max(count, 1); position++) {
        const args = Array.from({ length: count }, (_, i) => (i === position ? value : plain[i % 2]));
        if (count === 0) args.push(value);
        let result;
        try {
          result = rnostrel[method](...args);
          outcomes.returned++;
        } catch (error) {
          outcomes.threw++;
          continue;
        }
        if (result instanceof Promise) result.catch(() => {});
      }
    }
    // The next call works.
    rnostrel.setTag('after', name);
    if (sdk.scope().tags.after !== name.toWellFormed()) throw new Error(`setTag after ${name} did not work`);
  }
  return outcomes;
}

test.afterEach(() => {
  rnostrel.closeNativeSdk();
  sdk.reset();
});

test('every method survives every hostile value on the main thread', async () => {
  const outcomes = callEverything(hostileValues());
  assert.ok(outcomes.threw > 0 && outcomes.returned > 0);
  assert.deepEqual(await rnostrel.fetchNativeSdkInfo(), { name: 'ostrel-native', version: '0.7.1' });
  console.log(`hostile: ${Object.keys(hostileValues()).length} values, ` +
    `${outcomes.threw + outcomes.returned} calls (${outcomes.threw} script errors)`);
});

test('a polluted Object.prototype is read like any inherited enumerable property', () => {
  Object.prototype.polluted = 'from the prototype';
  try {
    callEverything({ plain: { a: 1 } });
    rnostrel.setContext('ctx', { a: true });
    // napi_get_property_names lists inherited enumerable properties too.
    assert.deepEqual(sdk.scope().contexts.ctx, { a: true, polluted: 'from the prototype' });
  } finally {
    delete Object.prototype.polluted;
  }
  rnostrel.setContext('ctx', { a: true });
  assert.deepEqual(sdk.scope().contexts.ctx, { a: true });
});

test('the documented values: zero bytes, lone surrogates and hidden keys', () => {
  rnostrel.setTag('nul', 'a\0b');
  rnostrel.setTag('lone', 'x\uD800y');
  rnostrel.setContext('keys', { [Symbol('s')]: 1, shown: true, gone: undefined });
  const scope = sdk.scope();
  assert.equal(scope.tags.nul, 'a', 'the SDK takes C strings: the text ends at its zero byte');
  assert.equal(scope.tags.lone, 'x\uFFFDy');
  assert.deepEqual(scope.contexts.keys, { shown: true });
});

test('deep nesting and hostile values in a worker with a small stack', async () => {
  const { reports, exitCode, error } = await runInWorker(`
    const rnostrel = loadAddon('TarselRNOstrel');
    let deep = {};
    for (let i = 0; i < 100000; i++) deep = { v: deep };
    const errors = [];
    for (const value of [deep, [deep], { a: [deep] }]) {
      try { rnostrel.setContext('deep', value); errors.push('returned'); }
      catch (e) { errors.push(e instanceof Error ? 'Error' : typeof e); }
    }
    const revoked = Proxy.revocable({}, {}); revoked.revoke();
    try { rnostrel.setUser({ p: revoked.proxy }, {}); errors.push('returned'); }
    catch (e) { errors.push(e instanceof TypeError ? 'TypeError' : String(e)); }
    rnostrel.setTag('worker', 'alive');
    report(errors);
  `, { resourceLimits: { stackSizeMb: 1 } });
  assert.equal(error, undefined);
  assert.equal(exitCode, 0);
  assert.deepEqual(reports, [['Error', 'Error', 'Error', 'TypeError']]);
  assert.equal(sdk.scope().tags.worker, 'alive');
});
