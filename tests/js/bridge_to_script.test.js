'use strict';
// Conversions to script: every alternative of the value model, objects in key order, nested
// values, the scalar results of each type, and array building that fails (interposed in the aux
// module) giving undefined without a log line.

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
