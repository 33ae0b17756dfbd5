'use strict';
// Which script values fit which native parameter types: the whole table, asked of the bridge's
// isTypeCompatible through the test module's probe, for one value of every script kind.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');

const values = {
  undefined: undefined,
  null: null,
  boolean: true,
  number: 42,
  string: 'text',
  symbol: Symbol('s'),
  object: { a: 1 },
  array: [1, 2],
  arraybuffer: new ArrayBuffer(4),
  function: () => 1,
  external: bridge.probeExternal(),
  bigint: 1n,
};
const kinds = Object.keys(values);

const arrayTypes = [
  'vector<int>', 'vector<long>', 'vector<float>', 'vector<double>', 'vector<bool>',
  'vector<string>', 'vector<ArrayBuffer>', 'vector<JSObject>', 'vector<proxy::JSObject>',
  'vector<Callback>', 'vector<Error>', 'vector<JsonContainer>', 'JSArray', 'proxy::JSArray',
  'vector<BigInt>',
];
const numberTypes = ['int', 'long', 'unsigned int', 'double', 'float'];
// int64_t is long on this platform; the others have no row of their own.
const otherTypes = [
  'int8_t', 'uint8_t', 'int16_t', 'long long', 'unsigned long', 'NativeJsValue', 'Error',
  'KeyIterator',
];

// The script kinds each native type accepts, beyond undefined and null (which every type accepts).
const accepted = {
  Callback: ['function'],
  JsonContainer: kinds,
  JSObject: ['object', 'array', 'arraybuffer'],
  'proxy::JSObject': ['object', 'array', 'arraybuffer'],
  ArrayBuffer: ['arraybuffer'],
  ...Object.fromEntries(arrayTypes.map((type) => [type, ['array']])),
  ...Object.fromEntries(numberTypes.map((type) => [type, ['number']])),
  int64_t: ['number'],
  BigInt: ['bigint'],
  bool: ['boolean'],
  string: ['string'],
  ...Object.fromEntries(otherTypes.map((type) => [type, []])),
};

test('the probe knows exactly the types of this table', () => {
  assert.deepEqual(bridge.probeTypeNames().sort(), Object.keys(accepted).sort());
});

for (const [type, kindsAccepted] of Object.entries(accepted)) {
  test(`isTypeCompatible for ${type}`, () => {
    const expected = new Set(['undefined', 'null', ...kindsAccepted]);
    for (const kind of kinds) {
      assert.equal(bridge.probeTypeCompatible(type, values[kind]), expected.has(kind),
        `${kind} given for ${type}`);
    }
  });
}

test('objects of other shapes', () => {
  const cases = [
    // [native type, value, expected]
    ['JSObject', new Date(0), true],
    ['JSObject', new Map(), true],
    ['JSObject', new Uint8Array(2), true],
    ['JSObject', new Proxy({}, {}), true],
    ['vector<int>', ['a', {}, null], true],
    ['vector<int>', { length: 2, 0: 1, 1: 2 }, false],
    ['vector<int>', new Uint8Array(2), false],
    ['ArrayBuffer', new Uint8Array(2), false],
    ['ArrayBuffer', new SharedArrayBuffer(2), false],
    ['double', '1', false],
    ['int', true, false],
    ['string', 1, false],
  ];
  for (const [type, value, expected] of cases) {
    assert.equal(bridge.probeTypeCompatible(type, value), expected, `${type} given ${String(value)}`);
  }
});
