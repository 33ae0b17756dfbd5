'use strict';
// The runner behind run-suite.sh: takes the JavaScript tests that CTest knows for a build (their
// files, environment and working folder) and runs each file, unchanged, under each runtime:
// Node.js 22 with `node --test`, Bun with `bun test` (which runs node:test files). Files run in
// parallel, a few at a time. Prints each file's result and a closing line, and writes the summary.
//
//   node run-suite.js <build folder> <runtime cache> [runtime...]

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [build, cache, ...only] = process.argv.slice(2);
const versions = require('./versions.json');
const known = require('./known-differences.json');

const runtimes = Object.entries(versions)
  .filter(([name]) => only.length === 0 || only.includes(name))
  .map(([name, r]) => ({ name, version: r.version, binary: path.join(cache, r.binary) }));

function ctestJsTests() {
  const shown = spawnSync('ctest', ['--test-dir', build, '-L', '^js$', '--show-only=json-v1'],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (shown.status !== 0) throw new Error(`ctest --show-only failed: ${shown.stderr}`);
  return JSON.parse(shown.stdout).tests.map((t) => {
    const prop = (name) => (t.properties || []).find((p) => p.name === name)?.value;
    const env = {};
    for (const entry of prop('ENVIRONMENT') || []) {
      const at = entry.indexOf('=');
      env[entry.slice(0, at)] = entry.slice(at + 1);
    }
    return { name: t.name, file: t.command[t.command.length - 1], env, cwd: prop('WORKING_DIRECTORY') || build };
  });
}

// The command that runs one test file under a runtime, and how to read its counts.
function commandFor(runtime, file) {
  if (runtime.name === 'bun') {
    // bun test has a 5 s default per test; node:test has none.
    return { args: [runtime.binary, 'test', '--timeout', '600000', file], counts: /^\s*(\d+) pass\s*$[\s\S]*^\s*(\d+) fail\s*$/m };
  }
  return { args: [runtime.binary, '--test', '--test-reporter=tap', file], counts: /^# pass (\d+)\s*$[\s\S]*^# fail (\d+)\s*$/m };
}

function runOne(runtime, test) {
  const { args, counts } = commandFor(runtime, test.file);
  return new Promise((resolve) => {
    const child = spawn(args[0], args.slice(1), {
      cwd: test.cwd,
      env: { ...process.env, ...test.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 15 * 60 * 1000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const m = counts.exec(output);
      resolve({ status, signal, passed: m ? Number(m[1]) : 0, failed: m ? Number(m[2]) : 0, output });
    });
  });
}

async function main() {
  const tests = ctestJsTests();
  if (tests.length === 0) throw new Error('the build has no JavaScript tests');
  const logDir = path.join(cache, 'logs');
  fs.mkdirSync(logDir, { recursive: true });
  const jobs = [];
  for (const runtime of runtimes) {
    if (!fs.existsSync(runtime.binary)) throw new Error(`${runtime.name} is not installed at ${runtime.binary}`);
    for (const test of tests) jobs.push({ runtime, test });
  }
  const results = [];
  let next = 0;
  const width = Math.max(2, Math.min(8, os.cpus().length >> 1));
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) {
      const job = jobs[next++];
      const result = await runOne(job.runtime, job.test);
      const log = path.join(logDir, `${job.runtime.name}.${job.test.name}.log`);
      fs.writeFileSync(log, result.output);
      results.push({ ...job, ...result, log });
    }
  }));

  let unexpected = 0;
  const lines = [];
  for (const runtime of runtimes) {
    let files = 0, passed = 0, failed = 0, excused = 0;
    for (const r of results.filter((x) => x.runtime === runtime)) {
      files++;
      passed += r.passed;
      failed += r.failed;
      const ok = r.status === 0 && r.failed === 0;
      const difference = known.find((k) => k.runtime === runtime.name && k.test === r.test.name);
      let verdict = ok ? 'passed' : 'FAILED';
      if (!ok && difference) {
        verdict = `failed as known (${difference.reason})`;
        excused++;
      } else if (!ok) {
        unexpected++;
      } else if (difference) {
        verdict = 'passed (listed as a known difference: the entry can go)';
      }
      console.log(`${runtime.name} ${r.test.name}: ${verdict}; ${r.passed} passed, ${r.failed} failed${ok ? '' : `; log ${r.log}`}`);
    }
    lines.push(`${runtime.name} ${runtime.version}: ${files} files, ${passed} tests passed, ${failed} failed` +
      (excused ? ` (${excused} files with known differences)` : ''));
  }
  const summary = lines.join('; ');
  fs.writeFileSync(path.join(cache, 'summary.txt'), summary + '\n');
  console.log(summary);
  const excusedFile = (r) => known.some((k) => k.runtime === r.runtime.name && k.test === r.test.name);
  const total = results.reduce((a, r) => a + r.passed, 0);
  const failedUnexcused = results.filter((r) => !excusedFile(r)).reduce((a, r) => a + r.failed, 0);
  const failedExcused = results.filter(excusedFile).reduce((a, r) => a + r.failed, 0);
  if (failedExcused > 0) console.log(`known differences: ${failedExcused} tests in listed files`);
  console.log(`runtimes: ${total} passed, ${failedUnexcused} failed`);
  process.exitCode = unexpected === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
