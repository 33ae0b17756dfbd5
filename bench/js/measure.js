'use strict';
// Timing of one benchmark case on several implementations, side by side in one process.
//
// Each case is compiled into its own loop function per implementation (new Function), so that
// every loop stays monomorphic and the call expression is inlined into it: what a loop costs
// beyond the native call is the same few instructions for every implementation. Each loop's source
// is made unique: the engine caches compiled functions by their source, and loops that shared one
// would share its type feedback, turning every call site polymorphic. A case is timed
// in rounds; each round takes one sample of every implementation, in an order that rotates from
// round to round, so drift of the machine spreads over all of them alike. Before each sample the
// collector runs (when exposed) and the case's `before` hook runs, both outside the timing.

const AsyncFunction = (async () => {}).constructor;

let loopCount = 0;
const unique = () => `/* loop ${++loopCount} */ `;

const KINDS = {
  // n calls, one after the other.
  sync: (expr) =>
    new Function('m', 'a0', 'a1', 'n', `${unique()}for (let i = 0; i < n; i++) { ${expr}; }`),
  // n calls, each awaited before the next.
  async: (expr) =>
    new AsyncFunction(
      'm',
      'a0',
      'a1',
      'n',
      `${unique()}for (let i = 0; i < n; i++) { await ${expr}; }`,
    ),
  // n batches of `batch` calls in flight at once, each batch awaited as a whole.
  batch: (expr, batch) =>
    new AsyncFunction(
      'm',
      'a0',
      'a1',
      'n',
      `${unique()}const pending = new Array(${batch});
       for (let i = 0; i < n; i++) {
         for (let j = 0; j < ${batch}; j++) { pending[j] = ${expr}; }
         await Promise.all(pending);
       }`,
    ),
};

function nowNs() {
  return process.hrtime.bigint();
}

async function run(loop, target, a0, a1, n) {
  const start = nowNs();
  await loop(target, a0, a1, n);
  return Number(nowNs() - start);
}

function quantile(sorted, q) {
  if (sorted.length === 0) {
    return NaN;
  }
  const pos = (sorted.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

function summarise(samples) {
  const sorted = [...samples].sort((x, y) => x - y);
  return {
    median: quantile(sorted, 0.5),
    p25: quantile(sorted, 0.25),
    p75: quantile(sorted, 0.75),
    min: sorted[0],
    samples: sorted.length,
  };
}

// Times `testCase` ({ kind, expr, batch, args: [a0, a1], before() }) on each implementation
// ({ name: target object }). Returns { name: { median, p25, p75, min, samples } } in ns per loop
// iteration (one call, or one batch), and the iteration count of a sample.
async function timeCase(testCase, targets, settings) {
  const names = Object.keys(targets);
  const [a0, a1] = testCase.args ?? [];
  const loops = {};
  for (const name of names) {
    loops[name] = KINDS[testCase.kind](testCase.expr, testCase.batch);
  }
  const before = testCase.before ?? (() => {});
  const collect = typeof global.gc === 'function' && !settings.smoke ? global.gc : () => {};

  // Check every implementation once, then warm each up for about warmupMs.
  for (const name of names) {
    before(name);
    await run(loops[name], targets[name], a0, a1, 1);
  }
  let n = 1;
  if (!settings.smoke) {
    for (const name of names) {
      const end = Date.now() + settings.warmupMs;
      let k = 1;
      while (Date.now() < end) {
        before(name);
        await run(loops[name], targets[name], a0, a1, k);
        k = Math.min(k * 2, 1 << 16);
      }
    }
    // The iteration count that makes the first implementation's sample last sampleMs; the same
    // count serves all, so every sample of the case does the same work.
    const first = names[0];
    for (;;) {
      before(first);
      const elapsed = await run(loops[first], targets[first], a0, a1, n);
      if (elapsed >= settings.sampleMs * 1e6 || n >= settings.maxIterations) {
        break;
      }
      const factor = elapsed > 0 ? (settings.sampleMs * 1e6) / elapsed : 16;
      n = Math.min(settings.maxIterations, Math.max(n + 1, Math.ceil(n * Math.min(factor * 1.1, 16))));
    }
  }

  const samples = Object.fromEntries(names.map((name) => [name, []]));
  const rounds = settings.smoke ? 1 : testCase.rounds ?? settings.rounds;
  for (let round = 0; round < rounds; round++) {
    for (let k = 0; k < names.length; k++) {
      const name = names[(round + k) % names.length];
      collect();
      before(name);
      const elapsed = await run(loops[name], targets[name], a0, a1, n);
      samples[name].push(elapsed / n);
    }
  }
  const result = {};
  for (const name of names) {
    result[name] = summarise(samples[name]);
  }
  return { iterations: n, rounds, impls: result, samples };
}

// The median over rounds of the ratio of two implementations' samples of the same round: samples
// of one round are taken back to back, so the machine's slower and faster stretches cancel out.
function pairedRatio(samples, name, base) {
  const ratios = samples[name].map((value, round) => value / samples[base][round]);
  return quantile(
    ratios.sort((x, y) => x - y),
    0.5,
  );
}

module.exports = { KINDS, timeCase, pairedRatio, summarise, quantile };
