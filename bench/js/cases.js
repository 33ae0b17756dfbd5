'use strict';
// The implementations and the cases of the dispatch and scaling benchmarks, shared by the timing
// suite (suite.js) and the allocation count (alloc.js).

const fs = require('node:fs');
const path = require('node:path');

const fx = require('./fixtures');

// --addons <dir> --json <file> [--smoke]
function parseArgs(argv) {
  const args = { smoke: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--smoke') {
      args.smoke = true;
    } else if (arg.startsWith('--')) {
      args[arg.slice(2)] = argv[++i];
    }
  }
  if (!args.addons || !args.json) {
    throw new Error(`usage: ${path.basename(process.argv[1])} --addons <dir> --json <file> [--smoke]`);
  }
  return args;
}

function load(dir, name) {
  const file = path.resolve(dir, `${name}.node`);
  return fs.existsSync(file) ? require(file) : null;
}

// The implementations of each target kind, raw first (it calibrates the iteration count).
function implementations(dir) {
  // The raw baseline first: it silences the stand-in logger before the modules register.
  const raw = load(dir, 'bench_raw');
  raw?.quietLogger();
  const napi = load(dir, 'bench_napi');
  const bench = load(dir, 'QuorinBench');
  const promise = load(dir, 'QuorinPromiseTest');
  const module = load(dir, 'TarselRNOstrel');
  if (!raw || !napi || !bench || !promise) {
    throw new Error(`the benchmark addons are missing from ${dir}: build the target bench`);
  }
  return {
    raw,
    hasModule: module !== null,
    targets: {
      // Without the module (not built yet) its methods come from the bench module, which has the
      // same signatures and bodies for the methods that do no SDK work.
      module: { raw: raw.module, bridge: module ?? bench, 'addon-api': napi.module },
      bare: { raw: raw.bare, bridge: bench, 'addon-api': napi.bare },
      pool: { raw: raw.bare, bridge: promise, 'addon-api': napi.bare },
    },
  };
}

function dispatchCases(resetSdk) {
  const sdk = { before: resetSdk, sdk: true };
  return [
    {
      id: 'void',
      label: 'void call, no arguments (enableNativeFramesTracking)',
      on: 'module',
      kind: 'sync',
      expr: 'm.enableNativeFramesTracking()',
    },
    {
      id: 'setTag',
      label: 'setTag("environment", "production")',
      on: 'module',
      kind: 'sync',
      expr: 'm.setTag(a0, a1)',
      args: ['environment', 'production'],
      ...sdk,
    },
    {
      id: 'setTag.bare',
      label: 'setTag("environment", "production"), no SDK work',
      on: 'bare',
      kind: 'sync',
      expr: 'm.setTag(a0, a1)',
      args: ['environment', 'production'],
    },
    {
      id: 'addBreadcrumb',
      label: 'addBreadcrumb(6-key breadcrumb)',
      on: 'module',
      kind: 'sync',
      expr: 'm.addBreadcrumb(a0)',
      args: [fx.breadcrumb()],
    },
    {
      id: 'setContext5',
      label: 'setContext("device", 5-key object)',
      on: 'module',
      kind: 'sync',
      expr: 'm.setContext(a0, a1)',
      args: ['device', fx.context5()],
      ...sdk,
    },
    {
      id: 'setContext5.bare',
      label: 'setContext("device", 5-key object), no SDK work',
      on: 'bare',
      kind: 'sync',
      expr: 'm.setContext(a0, a1)',
      args: ['device', fx.context5()],
    },
    {
      id: 'setContext200',
      label: 'setContext("app", 200 keys nested 3 deep)',
      on: 'module',
      kind: 'sync',
      expr: 'm.setContext(a0, a1)',
      args: ['app', fx.context200()],
      ...sdk,
    },
    {
      id: 'setContext200.bare',
      label: 'setContext("app", 200 keys nested 3 deep), no SDK work',
      on: 'bare',
      kind: 'sync',
      expr: 'm.setContext(a0, a1)',
      args: ['app', fx.context200()],
    },
    {
      id: 'startProfiling',
      label: 'startProfiling() (JSObject result)',
      on: 'module',
      kind: 'sync',
      expr: 'm.startProfiling()',
    },
    {
      id: 'fetchNativeSdkInfo',
      label: 'await fetchNativeSdkInfo(), one at a time',
      on: 'module',
      kind: 'async',
      expr: 'm.fetchNativeSdkInfo()',
    },
    {
      id: 'fetchNativeSdkInfo.x1000',
      label: 'await fetchNativeSdkInfo(), 1,000 in flight (per batch)',
      on: 'module',
      kind: 'batch',
      batch: 1000,
      expr: 'm.fetchNativeSdkInfo()',
    },
    {
      id: 'settleOnThread',
      label: 'await a promise resolved on another native thread',
      on: 'pool',
      kind: 'async',
      expr: 'm.settleOnPool(1, false)',
      pool: true,
    },
  ];
}

const KEY_SIZES = [10, 100, 1000, 10000];
const DEPTHS = [1, 2, 4, 8, 16, 32, 64, 128];
const ENVELOPE_SIZES = [1 << 10, 16 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20];

function scalingCases(resetSdk) {
  const cases = [];
  for (const keys of KEY_SIZES) {
    cases.push({
      series: 'keys.fromScript',
      size: keys,
      on: 'module',
      kind: 'sync',
      expr: 'm.addBreadcrumb(a0)',
      args: [fx.objectOfKeys(keys)],
    });
  }
  for (const depth of DEPTHS) {
    cases.push({
      series: 'depth.fromScript',
      size: depth,
      on: 'module',
      kind: 'sync',
      expr: 'm.addBreadcrumb(a0)',
      args: [fx.objectOfDepth(depth)],
    });
  }
  for (const keys of KEY_SIZES) {
    cases.push({
      series: 'keys.roundTrip',
      size: keys,
      on: 'bare',
      kind: 'sync',
      expr: 'm.echoObject(a0)',
      args: [fx.objectOfKeys(keys)],
    });
  }
  for (const depth of DEPTHS) {
    cases.push({
      series: 'depth.roundTrip',
      size: depth,
      on: 'bare',
      kind: 'sync',
      expr: 'm.echoObject(a0)',
      args: [fx.objectOfDepth(depth)],
    });
  }
  for (const bytes of ENVELOPE_SIZES) {
    const envelope = fx.envelopeText(bytes);
    const big = bytes >= 4 << 20;
    cases.push({
      series: 'envelope.bare',
      size: envelope.bytes,
      on: 'bare',
      kind: 'async',
      expr: 'm.captureEnvelope(a0, a1)',
      args: [envelope.text, {}],
      rounds: big ? 7 : undefined,
    });
    cases.push({
      series: 'envelope.module',
      size: envelope.bytes,
      on: 'module',
      kind: 'async',
      expr: 'm.captureEnvelope(a0, a1)',
      args: [envelope.text, {}],
      before: resetSdk,
      sdk: true,
      rounds: big ? 7 : undefined,
    });
  }
  return cases;
}

module.exports = {
  parseArgs,
  implementations, dispatchCases, scalingCases, KEY_SIZES, DEPTHS, ENVELOPE_SIZES };
