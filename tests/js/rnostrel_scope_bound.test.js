'use strict';
// Scope data at the bound of one argument: a context of exactly 1,000,000 values, counted as the
// bridge counts them, reaches the SDK's scope whole; one value more is an argument failure and the
// SDK sees nothing of it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, kelm } = require('./lib/harness');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');

const BOUND = 1000000;
const VALUES_LINE = '(NapiConversions:705) - [nativeJsValueFromNapiValue] Unable to convert args: ' +
  'they expand to more than 1000000 values. (failed assertion: valueCount <= kMaxExpandedValues)';

// The values the bridge reads from a script value: each one counts, objects and arrays included,
// and so does an array's undefined element; a property whose value is undefined is not read.
function countValues(value) {
  if (value === null || typeof value !== 'object') return 1;
  let count = 1;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) count += countValues(value[i]);
  } else {
    for (const key of Object.keys(value)) {
      if (value[key] !== undefined) count += countValues(value[key]);
    }
  }
  return count;
}

// 4 containers, 6 list elements, 100,000 rows of 8 values (the row, its four members, three list
// elements) and one wide object of 199,990 members: 1,000,000 values, plus extra. Keys are set in
// byte order, as the bridge hands them to the SDK, so the scope's JSON has them in this order.
function boundContext(extra) {
  const rows = [];
  for (let i = 0; i < 100000; i++) {
    rows.push({ id: `r${i}`, n: i, on: i % 3 === 0, tags: ['a', undefined, 'c'], gone: undefined });
  }
  const wide = {};
  for (let i = 0; i < 199990; i++) wide[`k${String(i).padStart(6, '0')}`] = i % 2 === 0 ? 'even' : null;
  return { pad: new Array(6 + extra).fill(false), rows, wide };
}

// As the SDK holds it: numbers and undefined elements null, undefined properties left out.
const sdkJson = (value) => JSON.stringify(value, (key, v) => (typeof v === 'number' ? null : v));

test.beforeEach(() => {
  sdk.reset();
  kelm.clear();
});

test.after(() => sdk.reset());

test('a context of exactly 1,000,000 values reaches the SDK whole', () => {
  const context = boundContext(0);
  assert.equal(countValues(context), BOUND);
  const expected = sdkJson(context);

  assert.equal(rnostrel.setContext('big', context), undefined);
  assert.deepEqual(kelm.lines(), []);
  assert.deepEqual(sdk.counts(), { options: 0, values: 0, valueNodes: BOUND, envelopes: 0, texts: 0 });
  // One line makes each value, one puts each but the root in its parent, one sets the context.
  assert.equal(sdk.journalLength(), 2 * BOUND);
  assert.deepEqual(sdk.journal(-1), [
    `ostrel_set_context("big", value#1 <object values=${BOUND} bytes=${expected.length}>)`,
  ]);
  const held = JSON.stringify(sdk.scope().contexts.big);
  if (held !== expected) {
    let at = 0;
    while (held[at] === expected[at]) at++;
    assert.fail(`the scope differs at offset ${at}: ${held.slice(at, at + 80)} ` +
      `where ${expected.slice(at, at + 80)} was expected`);
  }
});

test('one value more is refused with the bridge\'s check line and reaches nothing', () => {
  const context = boundContext(1);
  assert.equal(countValues(context), BOUND + 1);
  assert.throws(() => rnostrel.setContext('big', context), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, VALUES_LINE);
    return true;
  });
  assert.deepEqual(kelm.lines(), [{ level: 3, text: VALUES_LINE }]);
  assert.equal(sdk.journalLength(), 0);
  assert.deepEqual(sdk.counts(), { options: 0, values: 0, valueNodes: 0, envelopes: 0, texts: 0 });
  // The module goes on.
  rnostrel.setContext('small', { on: true });
  assert.deepEqual(sdk.scope().contexts, { small: { on: true } });
});
