'use strict';
// Seeded randomness for the tests: one generator and one seed variable for every suite, so that a
// failure reproduces from the seed its message names.
//
//   const { testSeed, mulberry32 } = require('./lib/random');
//   const SEED = testSeed(20261226);  // TARSEL_TEST_SEED when set, else the suite's own default
//   const random = mulberry32(SEED);  // () => a number in [0, 1), the same sequence for a seed
//
// Code that runs in a worker or a child process requires this file by its absolute path
// (require.resolve('./lib/random') in the test file).

// The suite's seed: TARSEL_TEST_SEED (a whole number from 0 to 2^32 - 1) when it is set, else
// fallback.
function testSeed(fallback) {
  const text = process.env.TARSEL_TEST_SEED;
  if (text === undefined || text === '') return fallback;
  const seed = Number(text);
  if (!Number.isInteger(seed) || seed < 0 || seed > 0xffffffff) {
    throw new Error(`TARSEL_TEST_SEED must be a whole number from 0 to 4294967295, not ${JSON.stringify(text)}`);
  }
  return seed;
}

// mulberry32: a small 32-bit generator with a good spread.
function mulberry32(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { testSeed, mulberry32 };
