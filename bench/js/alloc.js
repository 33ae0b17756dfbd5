'use strict';
// Heap allocations per call of each dispatch operation, on the script thread, for the three
// implementations. Run with the counter library preloaded:
//
//   LD_PRELOAD=<libbench_alloc_counter.so> node alloc.js --addons <dir> --json <file> [--smoke]
//
// The counter counts only the calling thread's allocations, so the runtime's own threads do not
// disturb it; what the script engine itself allocates during a call shows up in the raw
// baseline's count as well, and the bridge's own allocations are the difference.

const fs = require('node:fs');

const { KINDS } = require('./measure');
const { parseArgs, implementations, dispatchCases } = require('./cases');

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const impls = implementations(args.addons);
  const count = () => impls.raw.allocCount();
  if (count() < 0) {
    throw new Error('the allocation counter is not preloaded (LD_PRELOAD)');
  }
  const calls = args.smoke ? 4 : 2000;
  const results = [];
  for (const testCase of dispatchCases(() => impls.raw.resetSdk())) {
    const targets = impls.targets[testCase.on];
    const [a0, a1] = testCase.args ?? [];
    const perImpl = {};
    for (const [name, target] of Object.entries(targets)) {
      if (testCase.pool) {
        target.startPool(1);
      }
      const loop = KINDS[testCase.kind](testCase.expr, testCase.batch);
      testCase.before?.(name);
      await loop(target, a0, a1, Math.min(calls, 200));
      testCase.before?.(name);
      const before = count();
      await loop(target, a0, a1, calls);
      const after = count();
      const perLoop = (after - before) / calls;
      perImpl[name] = testCase.kind === 'batch' ? perLoop / testCase.batch : perLoop;
      if (testCase.pool) {
        target.stopPool();
      }
    }
    results.push({
      id: testCase.id,
      label: testCase.label,
      perCall: testCase.kind === 'batch' ? 'promise' : 'call',
      impls: perImpl,
    });
  }
  impls.raw.resetSdk();
  fs.writeFileSync(args.json, JSON.stringify({ calls, results }, null, 2));
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
