#!/usr/bin/env node
'use strict';
// Runs the whole benchmark suite and writes its results:
//
//   node bench/run.js --addons <build>/addons --micro <tarsel_micro_bench>
//                     --alloc-counter <libbench_alloc_counter.so> --out <dir> [--smoke]
//
// (the CMake targets bench and bench-smoke pass these). Into <dir>: results.json (everything,
// machine-readable), results.md (the short tables), scaling.svg (the plot, made by plot.js), and
// the raw outputs of the three parts (suite.json, alloc.json, micro.json). --smoke runs every
// benchmark once with tiny iteration counts: it proves that they run, and its timings mean
// nothing. The exit status is 0 when every part ran, whether or not the targets are met.
// With --report-only --out <dir> it rebuilds results.json, results.md and the plot from the raw
// outputs already in <dir>.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { evaluate } = require('./js/report');
const { writeSvg } = require('./plot');

function parseArgs(argv) {
  const args = { smoke: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--smoke') {
      args.smoke = true;
    } else if (argv[i] === '--report-only') {
      args.reportOnly = true;
    } else if (argv[i].startsWith('--')) {
      args[argv[i].slice(2)] = argv[++i];
    }
  }
  const required = args.reportOnly ? ['out'] : ['addons', 'micro', 'alloc-counter', 'out'];
  for (const name of required) {
    if (!args[name]) {
      throw new Error(`missing --${name}; see the header of ${__filename}`);
    }
  }
  return args;
}

function step(title, command, commandArgs, env = {}) {
  process.stderr.write(`== ${title}\n`);
  const result = spawnSync(command, commandArgs, {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, ...env },
  });
  if (result.error) {
    throw result.error;
  }
  if (result.status !== 0) {
    throw new Error(`${title} failed (status ${result.status}, signal ${result.signal})`);
  }
}

// Google Benchmark writes NaN and inf for the spread of a counter that is always 0.
function readJson(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/:\s*-?(NaN|inf|Infinity)\b/g, ': null');
  return JSON.parse(text);
}

function gitCommit() {
  const result = spawnSync('git', ['rev-parse', '--short', 'HEAD'], {
    cwd: __dirname,
    encoding: 'utf8',
  });
  return result.status === 0 ? result.stdout.trim() : 'unknown';
}

function runParts(args, files) {
  const smoke = args.smoke ? ['--smoke'] : [];
  step('dispatch and scaling (one Node.js process)', process.execPath, [
    '--expose-gc',
    path.join(__dirname, 'js', 'suite.js'),
    '--addons',
    args.addons,
    '--json',
    files.suite,
    ...smoke,
  ]);
  step(
    'heap allocations per call',
    process.execPath,
    [path.join(__dirname, 'js', 'alloc.js'), '--addons', args.addons, '--json', files.alloc, ...smoke],
    { LD_PRELOAD: path.resolve(args['alloc-counter']) },
  );
  const microArgs = args.smoke
    ? ['--benchmark_min_time=0']
    : ['--benchmark_min_time=0.2', '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true'];
  step('C++ micro-benchmarks', args.micro, [
    ...microArgs,
    `--benchmark_out=${files.micro}`,
    '--benchmark_out_format=json',
  ]);
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const out = path.resolve(args.out);
  fs.mkdirSync(out, { recursive: true });
  const files = {
    suite: path.join(out, 'suite.json'),
    alloc: path.join(out, 'alloc.json'),
    micro: path.join(out, 'micro.json'),
  };
  const outputs = {
    json: path.join(out, 'results.json'),
    markdown: path.join(out, 'results.md'),
    svg: path.join(out, 'scaling.svg'),
  };
  const loadBefore = os.loadavg();
  if (!args.reportOnly) {
    // Nothing of an earlier run may pass for this one's.
    for (const file of [...Object.values(outputs), ...Object.values(files)]) {
      fs.rmSync(file, { force: true });
    }
    runParts(args, files);
  }

  const raw = {
    suite: readJson(files.suite),
    alloc: readJson(files.alloc),
    micro: readJson(files.micro),
  };
  const meta = {
    date: new Date().toISOString(),
    commit: gitCommit(),
    smoke: raw.suite.settings.smoke,
    host: {
      cpu: os.cpus()[0]?.model ?? 'unknown',
      cpus: os.cpus().length,
      loadBefore,
      loadAfter: os.loadavg(),
    },
    node: raw.suite.node,
    moduleBuilt: raw.suite.moduleBuilt,
  };
  const { results, markdown } = evaluate(meta, raw);
  fs.writeFileSync(outputs.json, JSON.stringify(results, null, 2));
  fs.writeFileSync(outputs.markdown, markdown);
  writeSvg(results, outputs.svg);
  process.stderr.write(`\n${markdown}\nresults: ${outputs.json}, ${outputs.markdown}, ${outputs.svg}\n`);
}

try {
  main();
} catch (error) {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
}
