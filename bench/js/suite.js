'use strict';
// The dispatch and scaling benchmarks, in one Node.js process:
//
//   node --expose-gc suite.js --addons <dir> --json <file> [--smoke] [--only <regex>]
//
// Three implementations of every operation run side by side: "bridge" (the module through the
// bridge; the bench module QuorinBench for the module's methods without SDK work; the promise
// test module for a promise settled on another thread), "raw" (bench_raw.node, plain Node-API
// making the same calls) and "addon-api" (bench_napi.node, node-addon-api). Results are ns per
// call (or per batch) as medians over interleaved rounds.

const fs = require('node:fs');
const buffer = require('node:buffer');

const { timeCase, pairedRatio } = require('./measure');
const fx = require('./fixtures');
const { parseArgs, implementations, dispatchCases, scalingCases } = require('./cases');

// Node's own base64 decoder and UTF-8 check, as a reference for the C++ micro-benchmarks.
function references(settings) {
  const time = (fn, bytes) => {
    const n = settings.smoke ? 1 : 200;
    fn();
    const samples = [];
    for (let round = 0; round < (settings.smoke ? 1 : 9); round++) {
      const start = process.hrtime.bigint();
      for (let i = 0; i < n; i++) {
        fn();
      }
      samples.push(Number(process.hrtime.bigint() - start) / n);
    }
    samples.sort((x, y) => x - y);
    const ns = samples[samples.length >> 1];
    return { ns, gbPerSecond: bytes / ns };
  };
  const decoded = Buffer.alloc(1 << 20);
  for (let i = 0; i < decoded.length; i++) {
    decoded[i] = (i * 2654435761) >>> 24;
  }
  const text = decoded.toString('base64');
  const ascii = Buffer.from('x'.repeat(1 << 20), 'latin1');
  const mixed = Buffer.from('aé€😀b'.repeat(1 << 17)).subarray(0, 1 << 20);
  return {
    nodeBase64Decode1MiB: time(() => Buffer.from(text, 'base64'), text.length),
    nodeIsUtf8Ascii1MiB: time(() => buffer.isUtf8(ascii), ascii.length),
    nodeIsUtf8Mixed1MiB: time(() => buffer.isUtf8(mixed), mixed.length),
  };
}

async function runCases(cases, impls, settings, report) {
  const results = [];
  const only = settings.only ? new RegExp(settings.only) : null;
  for (const testCase of cases) {
    if (only && !only.test(testCase.id ?? `${testCase.series} ${testCase.size}`)) {
      continue;
    }
    if (testCase.sdk && testCase.on === 'module' && !impls.hasModule) {
      continue;  // the bench module standing in for the module does no SDK work
    }
    const targets = impls.targets[testCase.on];
    if (testCase.pool) {
      for (const target of Object.values(targets)) {
        target.startPool(1);
      }
    }
    const timed = await timeCase(testCase, targets, settings);
    if (testCase.pool) {
      for (const target of Object.values(targets)) {
        target.stopPool();
      }
    }
    const { before, args, ...rest } = testCase;
    const { samples, ...summary } = timed;
    const entry = {
      ...rest,
      bridgeTarget:
        testCase.on === 'module' && !impls.hasModule
          ? 'QuorinBench (module not built)'
          : { module: 'TarselRNOstrel', bare: 'QuorinBench', pool: 'QuorinPromiseTest' }[testCase.on],
      ...summary,
      samples,
    };
    entry.ratioToRaw = pairedRatio(timed.samples, 'bridge', 'raw');
    entry.ratioToAddonApi = pairedRatio(timed.samples, 'bridge', 'addon-api');
    results.push(entry);
    report(entry);
  }
  return results;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const settings = args.smoke
    ? { smoke: true, rounds: 1, warmupMs: 0, sampleMs: 0, maxIterations: 1 }
    : { smoke: false, rounds: 21, warmupMs: 150, sampleMs: 15, maxIterations: 1 << 20 };
  settings.only = args.only;
  const impls = implementations(args.addons);
  const resetSdk = () => impls.raw.resetSdk();
  const report = (entry) => {
    const name = entry.id ?? `${entry.series} ${entry.size}`;
    const r = entry.impls;
    process.stderr.write(
      `  ${name.padEnd(34)} raw ${r.raw.median.toFixed(0).padStart(10)} ns  bridge ` +
        `${r.bridge.median.toFixed(0).padStart(10)} ns  addon-api ` +
        `${r['addon-api'].median.toFixed(0).padStart(10)} ns  bridge/raw ` +
        `${entry.ratioToRaw.toFixed(3)}\n`,
    );
  };

  process.stderr.write('dispatch\n');
  const dispatch = await runCases(dispatchCases(resetSdk), impls, settings, report);
  process.stderr.write('scaling\n');
  const scalingSettings = args.smoke ? settings : { ...settings, rounds: 9, sampleMs: 20 };
  const scaling = await runCases(scalingCases(resetSdk), impls, scalingSettings, report);
  resetSdk();

  const result = {
    node: process.version,
    v8: process.versions.v8,
    moduleBuilt: impls.hasModule,
    settings,
    fixtures: {
      breadcrumbKeys: fx.countKeys(fx.breadcrumb()),
      context5Keys: fx.countKeys(fx.context5()),
      context200Keys: fx.countKeys(fx.context200()),
    },
    dispatch,
    scaling,
    references: references(settings),
  };
  fs.writeFileSync(args.json, JSON.stringify(result, null, 2));
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
