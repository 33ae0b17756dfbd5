'use strict';
// Scope data: extras, tags, the user and contexts reach the SDK's scope at once, script values
// converted to SDK value trees (objects, lists, strings and booleans kept; null and numbers null).

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, moduleLines } = require('./lib/harness');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const kelm = loadAddon('kelm_control');

test.beforeEach(() => {
  sdk.reset();
  kelm.clearLines();
});

test.afterEach(() => {
  // Every value the module made was handed to the SDK.
  assert.equal(sdk.counts().values, 0);
});

test('setExtra and setTag put strings on the scope', () => {
  assert.equal(rnostrel.setExtra('screen', 'checkout'), undefined);
  assert.equal(rnostrel.setTag('locale', 'de-CH'), undefined);
  assert.equal(rnostrel.setTag('locale', 'fr-CH'), undefined);
  assert.deepEqual(sdk.journal(), [
    'ostrel_value_new_string("checkout") -> value#1',
    'ostrel_set_extra("screen", value#1 "checkout")',
    'ostrel_set_tag("locale", "de-CH")',
    'ostrel_set_tag("locale", "fr-CH")',
  ]);
  assert.deepEqual(sdk.scope(), {
    tags: { locale: 'fr-CH' },
    extras: { screen: 'checkout' },
    contexts: {},
  });
  assert.deepEqual(moduleLines(), []);
});

test('setUser merges both objects, key by key, the second one set last', () => {
  rnostrel.setUser({ id: '1', age: 33 }, { id: '2', admin: false });
  assert.deepEqual(sdk.journal(), [
    'ostrel_value_new_object() -> value#1',
    'ostrel_value_new_null() -> value#2',
    'ostrel_value_set_by_key(value#1 {}, "age", value#2 null)',
    'ostrel_value_new_string("1") -> value#3',
    'ostrel_value_set_by_key(value#1 {"age":null}, "id", value#3 "1")',
    'ostrel_value_new_bool(0) -> value#4',
    'ostrel_value_set_by_key(value#1 {"age":null,"id":"1"}, "admin", value#4 false)',
    'ostrel_value_new_string("2") -> value#5',
    'ostrel_value_set_by_key(value#1 {"age":null,"id":"1","admin":false}, "id", value#5 "2")',
    'ostrel_set_user(value#1 {"age":null,"id":"2","admin":false})',
  ]);
  assert.deepEqual(sdk.scope().user, { age: null, id: '2', admin: false });
});

test('setUser with two empty objects sets an empty user', () => {
  rnostrel.setUser({}, {});
  assert.deepEqual(sdk.journal(), [
    'ostrel_value_new_object() -> value#1',
    'ostrel_set_user(value#1 {})',
  ]);
  assert.deepEqual(sdk.scope().user, {});
});

test('a context is built parent first, each child complete before it is put in', () => {
  rnostrel.setContext('app', { names: ['a', 'b'], on: true });
  assert.deepEqual(sdk.journal(), [
    'ostrel_value_new_object() -> value#1',
    'ostrel_value_new_list() -> value#2',
    'ostrel_value_new_string("a") -> value#3',
    'ostrel_value_append(value#2 [], value#3 "a")',
    'ostrel_value_new_string("b") -> value#4',
    'ostrel_value_append(value#2 ["a"], value#4 "b")',
    'ostrel_value_set_by_key(value#1 {}, "names", value#2 ["a","b"])',
    'ostrel_value_new_bool(1) -> value#5',
    'ostrel_value_set_by_key(value#1 {"names":["a","b"]}, "on", value#5 true)',
    'ostrel_set_context("app", value#1 {"names":["a","b"],"on":true})',
  ]);
});

test('script values become SDK values by kind', () => {
  const cases = [
    ['string', 'text', 'text'],
    ['empty string', '', ''],
    ['multi-byte string', 'caf\u00e9 \u{1f600}', 'caf\u00e9 \u{1f600}'],
    ['true', true, true],
    ['false', false, false],
    ['null', null, null],
    ['whole number', 42, null],
    ['fraction', 4.5, null],
    ['NaN', NaN, null],
    ['nested strings', [['a', 'b'], ['c']], [['a', 'b'], ['c']]],
    ['array with holes', [1, undefined, null, 'x'], [null, null, null, 'x']],
    ['empty array', [], []],
    ['nested object', { a: { b: { c: false } } }, { a: { b: { c: false } } }],
    ['function', () => 1, {}],
    ['date', new Date(0), {}],
  ];
  for (const [name, value, expected] of cases) {
    sdk.reset();
    rnostrel.setContext('c', { value, dropped: undefined });
    rnostrel.setUser({ value }, {});
    const scope = sdk.scope();
    assert.deepEqual(scope.contexts.c, { value: expected }, name);
    assert.deepEqual(scope.user, { value: expected }, name);
  }
});

test('keys reach the SDK in byte order', () => {
  rnostrel.setContext('order', { b: 1, a: 2, B: 3, 10: 4, 9: 5, '\u00e9': 6 });
  assert.match(
    sdk.journal().at(-1),
    /^ostrel_set_context\("order", value#\d+ \{"10":null,"9":null,"B":null,"a":null,"b":null,"\u00e9":null\}\)$/,
  );
});

test('scope setters with arguments that do not fit call nothing', () => {
  const cases = [
    ['setTag', ['only-key'], /Native method requests 2 args \(2 total, 0 runtime\), but received only 1 JavaScript args/],
    ['setExtra', [], /Native method requests 2 args \(2 total, 0 runtime\), but received only 0 JavaScript args/],
    ['setExtra', ['k', 5], /unable to invoke a method which accepts types: /],
    ['setTag', ['k', null], /./],
    ['setUser', [{}], /Native method requests 2 args/],
    ['setUser', [{}, []], /./],
    ['setUser', [{ n: 1n }, {}], /BigInt is not supported within JSArray or JSObject/],
    ['setContext', ['k', 5], /unable to invoke a method which accepts types: /],
    ['setContext', ['k', null], /./],
  ];
  for (const [name, args, message] of cases) {
    kelm.clearLines();
    assert.throws(() => rnostrel[name](...args), message, `${name}(${args.length} args)`);
    const lines = moduleLines();
    assert.equal(lines.length, 1, name);
    assert.equal(lines[0][0], 3, name);
  }
  assert.deepEqual(sdk.journal(), []);
  assert.equal(sdk.counts().valueNodes, 0);
});

test('extra arguments are ignored', () => {
  rnostrel.setTag('k', 'v', 'extra', 4);
  assert.deepEqual(sdk.journal(), ['ostrel_set_tag("k", "v")']);
});
