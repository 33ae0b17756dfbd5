'use strict';
// The runner behind run-suite.sh: takes the JavaScript tests that CTest knows for a build (their
// files, environment and working folder) and runs each file, unchanged, under each runtime pinned
// for the build's architecture: Node.js 22 with `node --test`, Bun with `bun test` (which runs
// node:test files), and, for a cross-built AArch64 build, the AArch64 Node.js 22 under qemu-user.
// Installs the pinned runtimes of that architecture from npm into the runtime cache first, unless
// they are there already. Files run in parallel, a few at a time. Prints each file's result and a
// closing line, and writes the summary.
//
//   node run-suite.js <build folder> <runtime cache> [runtime...]

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [build, cache, ...only] = process.argv.slice(2);
const root = path.resolve(__dirname, '..', '..');
const versions = require('./versions.json');
const known = require('./known-differences.json');

// ELF e_machine values of the architectures that versions.json pins, by npm's cpu names.
const MACHINES = { 0x3e: 'x64', 0xb7: 'arm64' };

// The architecture that a build's addons were compiled for.
function buildCpu(addonDir) {
  const addon = fs.readdirSync(addonDir).find((f) => f.endsWith('.node'));
  if (!addon) throw new Error(`no addon in ${addonDir}: build first`);
  const header = Buffer.alloc(20);
  const fd = fs.openSync(path.join(addonDir, addon), 'r');
  try {
    fs.readSync(fd, header, 0, header.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const cpu = MACHINES[header.readUInt16LE(18)];
  if (!cpu) throw new Error(`${addon} is built for ELF machine ${header.readUInt16LE(18)}, which no runtime here runs`);
  return cpu;
}

// Every pinned runtime of the build's architecture is installed, so that a later run of another
// one finds the cache complete (npm prunes what its last install did not name).
function install(pinned) {
  const installed = (r) => {
    const p = path.join(cache, 'node_modules', r.package, 'package.json');
    return fs.existsSync(p) && JSON.parse(fs.readFileSync(p, 'utf8')).version === r.version;
  };
  if (pinned.every(installed)) return;
  const specs = pinned.map((r) => `${r.package}@${r.version}`);
  const args = ['install', '--prefix', cache, '--no-save', '--no-audit', '--no-fund', '--no-package-lock', '--ignore-scripts'];
  // npm refuses a package whose "cpu" is not this machine's; an emulated runtime is one.
  if (pinned.some((r) => r.cpu !== process.arch)) args.push('--force');
  console.log(`installing into ${cache}: ${specs.join(' ')}`);
  const done = spawnSync('npm', [...args, ...specs], { stdio: 'inherit' });
  if (done.status !== 0) throw new Error(`npm install failed (${done.status ?? done.signal})`);
}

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

// A runtime built for another architecture runs under its emulator's wrapper (which execs qemu-user);
// the preload makes the children it spawns through process.execPath run there too.
const EMULATED_EXEC_PATH = path.join(__dirname, 'emulated-exec-path.js');

// The command that runs one test file under a runtime, its environment, and how to read its counts.
function commandFor(runtime, test) {
  const env = { ...process.env, ...test.env };
  if (runtime.name === 'bun') {
    // bun test has a 5 s default per test; node:test has none.
    return { args: [runtime.binary, 'test', '--timeout', '600000', test.file], env, counts: /^\s*(\d+) pass\s*$[\s\S]*^\s*(\d+) fail\s*$/m };
  }
  const args = [runtime.binary, '--test', '--test-reporter=tap', test.file];
  const counts = /^# pass (\d+)\s*$[\s\S]*^# fail (\d+)\s*$/m;
  if (!runtime.emulator) return { args, env, counts };
  delete env.TARSEL_QEMU_TARGET;
  env.TARSEL_EMULATOR_EXEC_PATH = runtime.emulator;
  env.NODE_OPTIONS = [env.NODE_OPTIONS, `--require=${JSON.stringify(EMULATED_EXEC_PATH)}`].filter(Boolean).join(' ');
  return { args: [runtime.emulator, ...args], env, counts };
}

function runOne(runtime, test) {
  const { args, env, counts } = commandFor(runtime, test);
  return new Promise((resolve) => {
    const child = spawn(args[0], args.slice(1), {
      cwd: test.cwd,
      env,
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

// The runtimes to run for a build: those pinned for its architecture (the ones named, if any).
function runtimesFor(cpu) {
  const pinned = Object.entries(versions)
    .filter(([, r]) => r.cpu === cpu)
    .map(([name, r]) => ({
      name,
      ...r,
      binary: path.join(cache, r.binary),
      emulator: r.cpu !== process.arch && r.emulator ? path.join(root, r.emulator) : undefined,
    }));
  for (const name of only) {
    if (!versions[name]) throw new Error(`no runtime ${name} in versions.json`);
    if (!pinned.some((r) => r.name === name)) throw new Error(`${name} runs ${versions[name].cpu} code; this build is ${cpu}`);
  }
  for (const r of pinned) {
    if (r.cpu !== process.arch && !r.emulator) throw new Error(`${r.name} is ${r.cpu} code and names no emulator for this ${process.arch} machine`);
  }
  return { pinned, runtimes: pinned.filter((r) => only.length === 0 || only.includes(r.name)) };
}

async function main() {
  const tests = ctestJsTests();
  if (tests.length === 0) throw new Error('the build has no JavaScript tests');
  const { pinned, runtimes } = runtimesFor(buildCpu(tests[0].env.TARSEL_ADDON_DIR));
  if (runtimes.length === 0) throw new Error('versions.json pins no runtime for this build');
  install(pinned);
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
