'use strict';
// Property-based tests with a seeded generator: random script value trees (nulls, undefined,
// booleans, numbers of every kind, strings with zero bytes, multi-byte characters and lone
// surrogates, sparse arrays, objects with text and number-like keys, functions with properties)
// through the bridge test module's echo methods and through setContext and setUser into the
// stand-in SDK, compared with what each value must become. A failure names its seed and case;
// TARSEL_TEST_SEED and TARSEL_PROPERTY_CASES rerun or widen it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./lib/harness');
const { testSeed, mulberry32 } = require('./lib/random');

const bridge = loadAddon('QuorinBridgeTest');
const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');

const SEED = testSeed(20261226);
const CASES = Number(process.env.TARSEL_PROPERTY_CASES || 400);

function seeded(seed) {
  const next = mulberry32(seed);
  return {
    int: (bound) => Math.floor(next() * bound),
    pick: (items) => items[Math.floor(next() * items.length)],
    chance: (p) => next() < p,
  };
}

const CODE_UNITS = ['a', 'Z', '0', ' ', '\0', '\n', 'é', '€', '\u{1F600}', '\uD800', '\uDFFF', '\uFFFD', '"', '\\'];

function randomString(rng, { noZero = false } = {}) {
  let s = '';
  const length = rng.int(8);
  for (let i = 0; i < length; i++) {
    const unit = rng.pick(CODE_UNITS);
    s += noZero && unit === '\0' ? '_' : unit;
  }
  return s;
}

const NUMBERS = [0, -0, 1, -1, 4.5, 2 ** 53 + 2, -1e308, 5e-324, NaN, Infinity, -Infinity];

// A random value tree; `keys` shapes object keys (the SDK path keeps zero bytes out of keys).
function randomValue(rng, depth, keys) {
  const leaf = ['null', 'undefined', 'bool', 'number', 'string'];
  const kinds = depth > 0 ? [...leaf, 'array', 'object', 'object', 'function'] : leaf;
  switch (rng.pick(kinds)) {
    case 'null': return null;
    case 'undefined': return undefined;
    case 'bool': return rng.chance(0.5);
    case 'number': return rng.chance(0.5) ? rng.pick(NUMBERS) : rng.int(2000) - 1000;
    case 'string': return randomString(rng);
    case 'array': {
      const length = rng.int(5);
      const array = new Array(length);
      for (let i = 0; i < length; i++) if (!rng.chance(0.2)) array[i] = randomValue(rng, depth - 1, keys);
      return array;
    }
    case 'function': {
      const f = function () {};
      if (rng.chance(0.5)) f.prop = randomValue(rng, depth - 1, keys);
      return f;
    }
    default: return randomObject(rng, depth - 1, keys);
  }
}

function randomObject(rng, depth, keys) {
  const object = {};
  const count = rng.int(5);
  for (let i = 0; i < count; i++) {
    const key = rng.chance(0.25) ? String(rng.int(20)) : randomString(rng, { noZero: keys.noZero });
    if (key === '__proto__') continue;
    object[key] = randomValue(rng, depth, keys);
  }
  return object;
}

const wellFormed = (s) => s.toWellFormed();
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The native picture of a script value: every number a double, strings as their UTF-8 (lone
// surrogates become U+FFFD), undefined properties left out, later equal keys replacing earlier
// ones, array holes and undefined elements null, functions objects of their enumerable properties.
function native(value) {
  if (value === null || value === undefined) return { kind: 'null' };
  if (typeof value === 'boolean') return { kind: 'bool', value };
  if (typeof value === 'number') return { kind: 'number', value };
  if (typeof value === 'string') return { kind: 'string', value: wellFormed(value) };
  if (Array.isArray(value)) return { kind: 'array', items: Array.from(value, native) };
  const entries = new Map();
  for (const key in value) {
    if (value[key] === undefined) continue;
    entries.set(wellFormed(key), native(value[key]));
  }
  return { kind: 'object', entries };
}

// Back to script: objects get their properties in byte order of the keys, each key cut at its
// first zero byte (so a cut key may replace another).
function toScript(picture) {
  switch (picture.kind) {
    case 'null': return null;
    case 'array': return picture.items.map(toScript);
    case 'object': {
      const object = {};
      for (const key of [...picture.entries.keys()].sort(byteOrder)) {
        object[key.split('\0')[0]] = toScript(picture.entries.get(key));
      }
      return object;
    }
    default: return picture.value;
  }
}

// What the stand-in SDK's scope holds: objects, lists, strings and booleans; null for null and
// every number. The SDK takes C strings, so a string ends at its first zero byte.
function toSdk(picture) {
  switch (picture.kind) {
    case 'null': case 'number': return null;
    case 'array': return picture.items.map(toSdk);
    case 'object': {
      const object = {};
      for (const [key, child] of picture.entries) object[key] = toSdk(child);
      return object;
    }
    case 'string': return picture.value.split('\0')[0];
    default: return picture.value;
  }
}

const show = (value) => require('node:util').inspect(value, { depth: 10 });

test(`echo: ${CASES} random value trees come back as the conversions make them (seed ${SEED})`, () => {
  const rng = seeded(SEED);
  for (let i = 0; i < CASES; i++) {
    // Inside an array, so that undefined is a value too (it reads as null there).
    const value = [randomValue(rng, 4, { noZero: false })];
    const expected = toScript(native(value));
    const got = bridge.echoArray(value);
    assert.deepStrictEqual(got, expected, `seed ${SEED}, case ${i}: ${show(value)}`);
  }
});

test(`setContext and setUser: ${CASES} random trees reach the SDK as SDK values (seed ${SEED})`, () => {
  const rng = seeded(SEED + 1);
  for (let i = 0; i < CASES; i++) {
    sdk.reset();
    const key = randomString(rng, { noZero: true }) || 'k';
    const context = randomObject(rng, 4, { noZero: true });
    rnostrel.setContext(key, context);
    const scope = sdk.scope();
    assert.deepStrictEqual(scope.contexts, { [wellFormed(key)]: toSdk(native(context)) },
      `seed ${SEED + 1}, case ${i}: setContext(${show(key)}, ${show(context)})`);

    const first = randomObject(rng, 3, { noZero: true });
    const second = randomObject(rng, 3, { noZero: true });
    rnostrel.setUser(first, second);
    const merged = new Map([...native(first).entries, ...native(second).entries]);
    assert.deepStrictEqual(sdk.scope().user, toSdk({ kind: 'object', entries: merged }),
      `seed ${SEED + 1}, case ${i}: setUser(${show(first)}, ${show(second)})`);
    assert.equal(sdk.counts().values, 0, `seed ${SEED + 1}, case ${i}: a value was left to the module`);
  }
});
