'use strict';
// Load on the Promise bridge: 100,000 promises settled by 16 native threads at once, each
// delivered exactly once with its own value, every settle handle destroyed, nothing discarded.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./lib/harness');

const m = loadAddon('QuorinPromiseTest');

test('100,000 promises settled from 16 native threads are each delivered once', async () => {
  const count = 100000;
  const start = m.statistics();
  m.startPool(16);
  let values;
  try {
    const promises = new Array(count);
    for (let i = 0; i < count; i++) promises[i] = m.settleOnPool(i, false);
    values = await Promise.all(promises);
  } finally {
    m.stopPool();
  }
  const wrong = values.findIndex((value, i) => value !== i);
  assert.equal(wrong, -1, `promise ${wrong} got ${values[wrong]}`);
  // Each handle's last reference is dropped by its pool thread; let every release land.
  m.waitForThreads();
  for (let turn = 0; turn < 12000; turn++) {
    if (m.statistics().handlesDestroyed - start.handlesDestroyed === count) break;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const end = m.statistics();
  const delta = (key) => end[key] - start[key];
  assert.equal(delta('handlesCreated'), count);
  assert.equal(delta('handlesDestroyed'), count);
  assert.equal(delta('settlementsQueued'), count);
  assert.equal(delta('settlementsDelivered'), count);
  assert.equal(delta('settlementsDiscarded'), 0);
  assert.equal(delta('settlementsDropped'), 0);
  assert.equal(delta('settlementsIgnored'), 0);
  console.log(`load: ${count} promises from 16 threads, ${delta('settlementsDelivered')} delivered once`);
});
