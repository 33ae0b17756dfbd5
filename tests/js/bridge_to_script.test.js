'use strict';
// Conversions to script: every alternative of the value model, objects in key order, nested
// values, the scalar results of each type, array building that fails (interposed in the aux
// module) giving undefined without a log line, and results that script can no longer take: a
// throwing setter that a script put on a prototype, and a worker terminated while its call runs.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, loggedLines } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');

test('each alternative of a native value', () => {
  const cases = [
    ['null', null],
    ['true', true],
    ['int8', -1],
    ['uint8', 255],
    ['int16', -32768],
    ['uint16', 65535],
    ['int32', -2147483648],
    ['uint32', 4294967295],
    ['int64', 2 ** 53], // 2^53 + 1 rounds to a double
    ['float', Math.fround(0.1)],
    ['double', 0.1],
    ['string', 'a\0b'],
    ['emptyArray', []],
    ['emptyObject', {}],
    ['valueless', undefined],
  ];
  for (const [kind, expected] of cases) {
    assert.deepStrictEqual(bridge.makeValue(kind), expected, kind);
  }
  assert.notEqual(bridge.makeValue('float'), 0.1);
});

test('objects reach script with their properties in key order, at every level', () => {
  const ordered = bridge.makeObject('ordered');
  assert.deepEqual(Object.keys(ordered), ['B', 'a', 'b']);
  assert.deepStrictEqual(ordered, { B: true, a: 'x', b: 1 });

  const nested = bridge.makeValue('nested');
  assert.deepStrictEqual(nested, {
    count: 3,
    gone: undefined, // a valueless entry: the property is there, undefined
    list: [{ y: [2, 'two'], z: 1 }, null, false, []],
  });
  assert.deepEqual(Object.keys(nested), ['count', 'gone', 'list']);
  assert.deepEqual(Object.keys(nested.list[0]), ['y', 'z']);

  // A key is a terminated name (it ends at a zero byte); a string value keeps its zero bytes.
  const nulKey = bridge.makeObject('nulKey');
  assert.deepEqual(Object.keys(nulKey), ['k']);
  assert.equal(nulKey.k, 'v\0w');
});

test('scalar results of each type', () => {
  const cases = [
    [() => bridge.int32Result(-5), -5],
    [() => bridge.uint32Result(4294967295), 4294967295],
    [() => bridge.int64Result(2 ** 53 + 2), 2 ** 53 + 2],
    [() => bridge.int64Result(-(2 ** 40)), -(2 ** 40)],
    [() => bridge.floatResult(0.1), Math.fround(0.1)],
    [() => bridge.echoDouble(0.1), 0.1],
    [() => bridge.echoBool(false), false],
    [() => bridge.echoString(''), ''],
    [() => bridge.echoString('a\0b\u00e9'), 'a\0b\u00e9'],
  ];
  for (const [call, expected] of cases) {
    assert.deepStrictEqual(call(), expected, String(call));
  }
});

test('round trips keep structure; objects come back in key order', () => {
  const value = { z: [1, 'two', null, [true, { y: {} }]], a: { c: 3, b: 2 } };
  const back = bridge.echoObject(value);
  assert.deepStrictEqual(back, value);
  assert.deepEqual(Object.keys(back), ['a', 'z']);
  assert.deepEqual(Object.keys(back.a), ['b', 'c']);
  assert.deepStrictEqual(bridge.echoArray([1, [2, [3]], { k: 'v' }]), [1, [2, [3]], { k: 'v' }]);
  assert.deepStrictEqual(bridge.echoObject({ u: undefined, n: null }), { n: null });
});

test('an object result is a new object on every call', () => {
  const first = bridge.newObject();
  const second = bridge.newObject();
  assert.deepStrictEqual(first, { error: 'not supported' });
  assert.deepStrictEqual(second, first);
  assert.notEqual(first, second);
});

test('a script array that cannot be built is undefined, without a log line', () => {
  const child = runChild(`
    const aux = loadAddon('QuorinBridgeAux');
    const result = aux.arrays();
    console.log(JSON.stringify(result, (key, value) => (value === undefined ? 'undefined' : value)));
  `, { env: { QUORIN_BRIDGE_FAULT: 'arrays' } });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout,
    '{"broken":"undefined","fine":[1,2],"inner":[1,"undefined"],"refused":"undefined"}\n');
  assert.deepEqual(loggedLines(child.stderr).filter((line) => line.level !== 1), []);
});

// The check line of a property that could not be set; the status text is the runtime's own.
const SET_PROPERTY_LINE = new RegExp(
  String.raw`^\(NapiConversions:902\) - napi_status: [^,]+, \[napiValueFromJsonContainer\] ` +
    String.raw`Unable to set property in created napi object\. \(failed assertion: false\)$`);

test('a setter on a prototype that throws: the call throws its error and the process lives', () => {
  // Setting a property of a fresh object or array runs a setter of that name on the prototype.
  // Each case pollutes one name, calls, removes the setter and calls again. Array building writes
  // no line of its own.
  const child = runChild(`
    const bridge = loadAddon('QuorinBridgeTest');
    const rnostrel = loadAddon('TarselRNOstrel');
    const cases = [
      ['object', 'a', () => bridge.makeObject('ordered')],
      ['object', 'z', () => bridge.makeValue('nested')],
      ['object', 'inner', () => bridge.echoObject({ outer: { inner: 1 }, later: 2 })],
      ['object', 'error', () => rnostrel.startProfiling()],
      ['array', '0', () => bridge.echoArray([1, 2])],
      ['array', '1', () => bridge.echoObject({ list: [1, 2], more: 'x' })],
    ];
    const results = [];
    for (const [kind, key, call] of cases) {
      const prototype = kind === 'object' ? Object.prototype : Array.prototype;
      const thrown = new Error('setter of ' + key);
      let setterCalls = 0;
      Object.defineProperty(prototype, key, {
        set() { setterCalls++; throw thrown; },
        configurable: true,
      });
      kelm.clear();
      let outcome;
      try {
        outcome = { returned: call() };
      } catch (error) {
        outcome = { threw: error === thrown ? 'the setter error' : String(error) };
      }
      const lines = kelm.lines();
      delete prototype[key];
      results.push({ key, outcome, setterCalls, lines, after: call() });
    }
    console.log(JSON.stringify(results));
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const results = JSON.parse(child.stdout);
  const after = {
    a: { B: true, a: 'x', b: 1 },
    z: { count: 3, list: [{ y: [2, 'two'], z: 1 }, null, false, []] }, // the valueless entry is dropped by JSON
    inner: { later: 2, outer: { inner: 1 } },
    error: { error: 'not supported' },
    0: [1, 2],
    1: { list: [1, 2], more: 'x' },
  };
  for (const { key, outcome, setterCalls, lines, after: value } of results) {
    assert.deepEqual(outcome, { threw: 'the setter error' }, key);
    assert.equal(setterCalls, 1, key);
    if (key === '0' || key === '1') {
      assert.deepEqual(lines, [], key);
    } else {
      assert.equal(lines.length, 1, key);
      assert.equal(lines[0].level, 3, key);
      assert.match(lines[0].text, SET_PROPERTY_LINE, key);
    }
    assert.deepStrictEqual(value, after[key], key);
  }
  assert.equal(results.length, 6);
});

test('a worker terminated while its call runs: the result is dropped, nothing ends', () => {
  // The worker's call waits behind a gate; the worker is terminated, then the gate opens, so the
  // result is converted in an environment that runs no script any more.
  const child = runChild(`
    const { Worker } = require('node:worker_threads');
    const bridge = loadAddon('QuorinBridgeTest');
    const worker = new Worker(
      'const m = require(' + JSON.stringify(addonPath('QuorinBridgeTest')) + ');' +
      'require("node:worker_threads").parentPort.postMessage(String(m.objectBehindGate()));',
      { eval: true });
    const messages = [];
    worker.on('message', (message) => messages.push(message));
    worker.on('error', (error) => messages.push('error: ' + error));
    if (!bridge.waitAtGate(60000)) throw new Error('the worker never reached the gate');
    kelm.clear();
    const exited = worker.terminate();
    bridge.openGate();
    exited.then((exitCode) => {
      const lines = kelm.lines().filter(({ text }) => text.startsWith('(NapiConversions'));
      console.log(JSON.stringify({ exitCode, messages, lines, after: bridge.makeObject('ordered') }));
    });
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  assert.equal(report.exitCode, 1);
  assert.deepEqual(report.messages, []);
  // Teardown is nobody's fault: the value is dropped without a line.
  assert.deepEqual(report.lines, []);
  assert.deepStrictEqual(report.after, { B: true, a: 'x', b: 1 });
});
