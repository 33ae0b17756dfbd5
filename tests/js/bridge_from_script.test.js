'use strict';
// Conversions from script: the argument readers and the recursive conversion, as the test module's
// describe* methods see their arguments (alternatives tagged: d() double, s() UTF-8 bytes in hex,
// b() bool, [..] JSArray, {..} JSObject, null), the argument failures they raise, script code
// that throws while an argument is read, and the bounds on depth, cycles and expansion.

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  loadAddon, runChild, runInWorker, loggedLines, hex, assertArgumentFailure: assertFailure,
} = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');

const nestedObject = (levels) => {
  let value = {};
  for (let i = 1; i < levels; i++) value = { d: value };
  return value;
};
const nestedArray = (levels) => {
  let value = [];
  for (let i = 1; i < levels; i++) value = [value];
  return value;
};

const checkLine = (line, message, condition) => `(NapiConversions:${line}) - ${message} (failed assertion: ${condition})`;
const statusLine = (line, status, message) => checkLine(line, `napi_status: ${status}, ${message}`, 'false');
const depthLine = checkLine(701,
  '[nativeJsValueFromNapiValue] Unable to convert args: the value nests deeper than 128 levels.',
  'depth <= kMaxNestingDepth');
const cycleLine = checkLine(703,
  '[nativeJsValueFromNapiValue] Unable to convert args: the value contains itself.',
  'depth <= kMaxNestingDepth');
const valuesLine = checkLine(705,
  '[nativeJsValueFromNapiValue] Unable to convert args: they expand to more than 1000000 values.',
  'valueCount <= kMaxExpandedValues');
const textLine = checkLine(707,
  '[nativeJsValueFromNapiValue] Unable to convert args: they hold more than 67108864 bytes of text.',
  'textBytes <= kMaxExpandedTextBytes');
const bigintLine = checkLine(726,
  '[nativeJsValueFromNapiValue] BigInt is not supported within JSArray or JSObject.',
  'valueType != napi_bigint');
const notObjectLine = checkLine(790,
  '[convertFromNapiValue<JSObject>] Unable to convert args to JSObject: null, undefined or an array was given.',
  'std::holds_alternative<JSObject>(value)');

// An argument failure of the bridge test module (see the harness).
const assertArgumentFailure = (method, args, message) => assertFailure(bridge, method, args, message);

test('readers: what the native side receives', () => {
  const sym = Symbol('s');
  const cases = [
    ['describeString', '', 's()'],
    ['describeString', 'dsn', `s(${hex('dsn')})`],
    ['describeString', '\u00e9', 's(c3a9)'],
    ['describeString', 'a\0b', 's(610062)'],
    ['describeString', '\ud800', 's(efbfbd)'],
    ['describeBool', true, 'b(true)'],
    ['describeBool', false, 'b(false)'],
    ['describeDouble', 42, 'd(42)'],
    ['describeDouble', 4.5, 'd(4.5)'],
    ['describeDouble', -0, 'd(-0)'],
    ['describeDouble', Infinity, 'd(inf)'],
    ['describeDouble', NaN, 'd(nan)'],
    ['describeValue', null, 'null'],
    ['describeValue', undefined, 'null'],
    ['describeArray', [], '[]'],
    ['describeArray', [1, undefined, null], '[d(1),null,null]'],
    ['describeArray', [1, , 3], '[d(1),null,d(3)]'], // eslint-disable-line no-sparse-arrays
    ['describeArray', new Array(3), '[null,null,null]'],
    ['describeArray', [true, 'x', [2], { k: 1 }], `[b(true),s(${hex('x')}),[d(2)],{k:d(1)}]`],
    ['describeObject', {}, '{}'],
    ['describeObject', { b: 1, a: null, c: undefined }, '{a:null,b:d(1)}'],
    ['describeObject', { 10: 1, 9: 2 }, '{10:d(1),9:d(2)}'],
    ['describeObject', { 'é': 1, e: 2, E: 3 }, '{E:d(3),e:d(2),é:d(1)}'],
    ['describeObject', { f() {}, g: Object.assign(() => 1, { p: 2 }) }, '{f:{},g:{p:d(2)}}'],
    ['describeObject', { s: sym, [sym]: 1, e: bridge.probeExternal() }, '{e:{},s:{}}'],
    ['describeObject', { d: new Date(0), m: new Map([[1, 2]]), t: new Uint8Array([7]) }, '{d:{},m:{},t:{0:d(7)}}'],
    ['describeObject', Object.defineProperty({ v: 1 }, 'hidden', { value: 2, enumerable: false }), '{v:d(1)}'],
    ['describeObject', { list: [{ a: [null] }], n: { m: {} } }, '{list:[{a:[null]}],n:{m:{}}}'],
  ];
  for (const [method, value, expected] of cases) {
    assert.equal(bridge[method](value), expected, `${method}(${String(value)})`);
  }
  assert.equal(bridge.describePair('k', { v: 'x' }), `s(${hex('k')}) {v:s(${hex('x')})}`);
});

test('argument failures of the readers', () => {
  const cases = [
    ['describeString', [null], statusLine(53, 'A string was expected',
      '[convertFromNapiValue<std::string>] Unable to get string length from args')],
    ['describeString', [undefined], statusLine(53, 'A string was expected',
      '[convertFromNapiValue<std::string>] Unable to get string length from args')],
    ['describeBool', [null], statusLine(99, 'A boolean was expected',
      '[convertFromNapiValue] Unable to convert from napi value to bool')],
    ['describeDouble', [undefined], statusLine(263, 'A number was expected',
      '[convertFromNapiValue] Unable to convert from napi value to double')],
    ['describeArray', [null], statusLine(477, 'An array was expected',
      '[convertFromNapiValueToVector] Unable to get napi array length.')],
    ['describeObject', [null], notObjectLine],
    ['describeObject', [undefined], notObjectLine],
    ['describeObject', [[1, 2]], notObjectLine],
    ['describeObject', [{ a: 1n }], bigintLine],
    ['describeObject', [{ a: [1, { b: [2n] }] }], bigintLine],
    ['describeArray', [[1, 2n]], bigintLine],
    ['describeTwoObjects', [{}, { deep: { x: 1n } }], bigintLine],
    ['describePair', ['fine', null], notObjectLine],
  ];
  for (const [method, args, message] of cases) {
    assertArgumentFailure(method, args, message);
  }
  // The method works normally afterwards.
  assert.equal(bridge.describeObject({ a: 1 }), '{a:d(1)}');
});

test('script code that throws while an argument is read reaches the caller unchanged', () => {
  const thrown = new TypeError('thrown by script');
  const arrayWithGetter = [1, 2];
  Object.defineProperty(arrayWithGetter, 1, { get() { throw thrown; } });
  const revocable = Proxy.revocable({}, {});
  revocable.revoke();
  const cases = [
    ['getter', 'describeObject', { get a() { throw thrown; } }],
    ['nested getter', 'describeObject', { x: [{ get a() { throw thrown; } }] }],
    ['ownKeys trap', 'describeObject', new Proxy({}, { ownKeys() { throw thrown; } })],
    ['get trap', 'describeObject', new Proxy({ a: 1 }, { get() { throw thrown; } })],
    ['array element getter', 'describeArray', arrayWithGetter],
  ];
  for (const [name, method, value] of cases) {
    const before = bridge.callCount(method);
    assert.throws(() => bridge[method](value), (error) => error === thrown, name);
    assert.equal(bridge.callCount(method), before, `${name}: ${method} must not run`);
  }
  assert.throws(() => bridge.describeObject({ get a() { throw 42; } }), (error) => error === 42);
  assert.throws(() => bridge.describeObject({ p: revocable.proxy }), TypeError);
  assert.equal(bridge.describeObject({ a: 1 }), '{a:d(1)}');
});

test('a throwing getter still writes the check line, and the process goes on', () => {
  // The status of the failed napi_get_property differs between runtimes: ask this one.
  const status = bridge.probeGetPropertyStatusText({ get a() { throw new Error('probe'); } }, 'a');
  assert.equal(typeof status, 'string');
  const child = runChild(`
    const bridge = loadAddon('QuorinBridgeTest');
    try { bridge.describeObject({ get a() { throw new Error('from getter'); } }); }
    catch (error) { console.log(error.message); }
    console.log(bridge.describeObject({ a: 1 }));
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'from getter\n{a:d(1)}\n');
  const failures = loggedLines(child.stderr).filter((line) => line.level === 3 && line.text.startsWith('(NapiConversions'));
  assert.deepEqual(failures.map((line) => line.text), [statusLine(761, status,
    '[nativeJsValueFromNapiValue] Unable to get property from property names array from args.')]);
});

test('nesting: 128 levels are read, the 129th is an argument failure', () => {
  assert.equal(bridge.measureObject(nestedObject(128)).values, 128);
  assert.equal(bridge.measureObject({ a: nestedArray(127) }).values, 128);
  assertArgumentFailure('describeObject', [nestedObject(129)], depthLine);
  assertArgumentFailure('describeObject', [{ a: nestedArray(128) }], depthLine);
  assertArgumentFailure('describeArray', [nestedArray(129)], depthLine);
  assertArgumentFailure('describeObject', [nestedObject(100000)], depthLine);
});

test('a value that contains itself is an argument failure', () => {
  const object = { a: 1 };
  object.self = object;
  const array = [1];
  array.push({ back: array });
  const longCycle = nestedObject(60);
  let last = longCycle;
  while (last.d) last = last.d;
  last.d = longCycle;
  assertArgumentFailure('describeObject', [object], cycleLine);
  assertArgumentFailure('describeArray', [array], cycleLine);
  assertArgumentFailure('describeObject', [longCycle], cycleLine);
});

test('expansion: values and text are bounded per argument', () => {
  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  const endless = () => new Proxy({}, {
    ownKeys: () => ['a'],
    getOwnPropertyDescriptor: () => ({ enumerable: true, configurable: true, value: 1 }),
    get: () => endless(),
  });
  const wordy = new Proxy({}, {
    ownKeys: () => Array.from({ length: 100 }, (_, i) => `k${i}`),
    getOwnPropertyDescriptor: () => ({ enumerable: true, configurable: true, value: 1 }),
    get: () => 'x'.repeat(1 << 20),
  });
  assertArgumentFailure('describeArray', [sparse], valuesLine);
  assertArgumentFailure('describeObject', [{ s: sparse }], valuesLine);
  assertArgumentFailure('describeObject', [endless()], depthLine);
  assertArgumentFailure('describeObject', [wordy], textLine);

  // The figures themselves: the object, its array and 999998 elements are 1000000 values; a key of
  // one byte and a string of 2^26 - 1 bytes are 2^26 bytes of text.
  assert.deepEqual(bridge.measureObject({ a: new Array(999998).fill(0) }), { textBytes: 1, values: 1000000 });
  assertArgumentFailure('measureObject', [{ a: new Array(999999).fill(0) }], valuesLine);
  assert.deepEqual(bridge.measureObject({ s: 'x'.repeat(2 ** 26 - 1) }), { textBytes: 2 ** 26, values: 2 });
  assertArgumentFailure('measureObject', [{ s: 'x'.repeat(2 ** 26) }], textLine);
  // A plain string parameter is not an expansion: it is read whole.
  assert.equal(bridge.echoString('y'.repeat(2 ** 26 + 1)).length, 2 ** 26 + 1);
});

test('deep and cyclic values in a worker thread with a small stack', async () => {
  const { reports, exitCode, error } = await runInWorker(`
    const bridge = loadAddon('QuorinBridgeTest');
    let deep = {};
    for (let i = 0; i < 100000; i++) deep = { d: deep };
    const cyclic = {};
    cyclic.c = [cyclic];
    for (const value of [deep, cyclic]) {
      try { bridge.describeObject(value); report('no error'); } catch (e) { report(e.message); }
    }
    report(bridge.describeObject({ fine: true }));
  `, { resourceLimits: { stackSizeMb: 1 } });
  assert.equal(error, undefined);
  assert.equal(exitCode, 0);
  assert.deepEqual(reports, [depthLine, cycleLine, '{fine:b(true)}']);
});
