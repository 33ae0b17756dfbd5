'use strict';
// Shared helpers of the JavaScript tests: loading the built addons, running a snippet in a child
// process or in a worker thread, the log lines that the stand-in logger writes, and the checks
// that several suites make (an argument failure, the settle handles' outcomes).
//
//   const { loadAddon, runChild, runInWorker, loggedLines, moduleLines, kelm } = require('./lib/harness');
//
// Addons come from TARSEL_ADDON_DIR (set by CTest for every JavaScript test). `kelm` reads the
// lines that the stand-in logger captured in this process (through kelm_control.node) and sets its
// fault knobs; a child process's lines are read from its standard error with loggedLines().
// Seeded randomness is in ./random.js.

const assert = require('node:assert/strict');
const path = require('node:path');
const { inspect } = require('node:util');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const LOG_TAG = 'QuorinScript.TurboModule';

function addonDir() {
  const dir = process.env.TARSEL_ADDON_DIR;
  if (!dir) {
    throw new Error('TARSEL_ADDON_DIR is not set: run the tests through ctest');
  }
  return dir;
}

// The path of <name>.node in the addon folder.
function addonPath(name) {
  return path.join(addonDir(), `${name}.node`);
}

// require() of <name>.node from the addon folder (cached like any module).
function loadAddon(name) {
  return require(addonPath(name));
}

// Runs snippet as the script of a new Node process with this file's exports in scope
// (loadAddon, addonPath, ...); the snippet runs in a block, so it may declare the same names.
// Returns { status, signal, stdout, stderr }; a child that ends by a signal has status null. env
// adds to (or, with undefined, removes from) the environment; virtualMemoryKb limits the child's
// address space (ulimit -v).
function runChild(snippet, { env = {}, timeout = 120000, nodeArgs = [], virtualMemoryKb } = {}) {
  const prelude =
    `const { ${Object.keys(module.exports).join(', ')} } = ` +
    `require(${JSON.stringify(__filename)});\n`;
  const childEnv = { ...process.env };
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) {
      delete childEnv[key];
    } else {
      childEnv[key] = value;
    }
  }
  let command = process.execPath;
  // The snippet runs in a block of its own, so its names may shadow the helpers'.
  let args = [...nodeArgs, '-e', `${prelude}{\n${snippet}\n}\n`];
  if (virtualMemoryKb !== undefined) {
    args = ['-c', `ulimit -v ${Math.floor(virtualMemoryKb)} && exec "$0" "$@"`, command, ...args];
    command = '/bin/sh';
  }
  const result = spawnSync(command, args, {
    env: childEnv,
    encoding: 'utf8',
    timeout,
    maxBuffer: 64 << 20,
  });
  if (result.error) {
    throw result.error;
  }
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

// Runs snippet in a worker thread with this file's exports in scope (in a block, as above). The
// snippet reports through `report(value)` (any structured-cloneable value). Resolves to
// { reports, exitCode, error }.
function runInWorker(snippet, { resourceLimits } = {}) {
  const prelude =
    `const { ${Object.keys(module.exports).join(', ')} } = ` +
    `require(${JSON.stringify(__filename)});\n` +
    `const report = (value) => require('node:worker_threads').parentPort.postMessage(value);\n`;
  return new Promise((resolve) => {
    const reports = [];
    let error;
    const worker = new Worker(`${prelude}{\n${snippet}\n}\n`, { eval: true, resourceLimits });
    worker.on('message', (value) => reports.push(value));
    worker.on('error', (e) => {
      error = e;
    });
    worker.on('exit', (exitCode) => resolve({ reports, exitCode, error }));
  });
}

// The lines that the stand-in logger wrote to a child's standard error for the bridge's tag, as
// { level, text }, in order. Other output (sanitizer notes, Node's own) is skipped.
function loggedLines(stderr) {
  const prefix = `kelm ${LOG_TAG} L`;
  const lines = [];
  for (const line of stderr.split('\n')) {
    if (line.startsWith(prefix) && line[prefix.length + 1] === ':') {
      lines.push({ level: Number(line[prefix.length]), text: line.slice(prefix.length + 3) });
    }
  }
  return lines;
}

// The exact stderr line of a log line at a level.
function stderrLine(level, text) {
  return `kelm ${LOG_TAG} L${level}: ${text}`;
}

let kelmControl;

// The stand-in logger of this process, loaded on first use.
const kelm = {
  get control() {
    if (!kelmControl) kelmControl = loadAddon('kelm_control');
    return kelmControl;
  },
  // Captured lines of a tag (the bridge's by default) since the last clear, as { level, text }.
  lines(tag = LOG_TAG) {
    return kelm.control.lines()
      .filter((line) => line.tag === tag)
      .map(({ level, text }) => ({ level, text }));
  },
  clear() {
    kelm.control.clearLines();
  },
  // A fault knob by its name after KELM_FAULT_ (e.g. 'IS_ENABLED_ERROR'); times: 0 off, -1 always.
  setFault(name, times) {
    kelm.control.setFault(name, times);
  },
  reset() {
    kelm.control.reset();
  },
};

// The bridge's lines as [level, text] pairs, oldest first: of every line that the stand-in logger
// captured since the last clear, or of `lines` (as kelm_control's lines() gives them).
function moduleLines(lines = kelm.control.lines()) {
  return lines.filter((line) => line.tag === LOG_TAG).map(({ level, text }) => [level, text]);
}

// The UTF-8 bytes of text in hex, as the test modules' describe methods show a string.
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

// A call of module[method](...args) that fails on its arguments: it throws an Error with no code
// whose message is the check line `message`, and the member function does not run (module counts
// its runs: callCount(method)).
function assertArgumentFailure(module, method, args, message) {
  // Described only on failure, and safely: the arguments may be huge, cyclic or hostile.
  const call = () => {
    try {
      return `${method}(${args.map((arg) => inspect(arg, { depth: 0 })).join(', ')})`;
    } catch {
      return `${method}(${args.length} arguments)`;
    }
  };
  const before = module.callCount(method);
  let threw = false;
  let error;
  try {
    module[method](...args);
  } catch (thrown) {
    threw = true;
    error = thrown;
  }
  if (!threw) assert.fail(`${call()} did not throw`);
  assert.ok(error instanceof Error, `${call()} threw ${inspect(error)}`);
  assert.equal(error.message, message, call());
  assert.equal(error.code, undefined, call());
  assert.equal(module.callCount(method), before, `${call()}: ${method} must not run`);
}

// The promise test module's statistics (or their change over a test) once every native thread is
// done: each settle handle was destroyed and ended with exactly one outcome (queued, dropped
// unsettled, or concluded as an orphan), and each queued settlement was delivered or discarded.
// `where` names the case (and its seed) in every message.
function assertHandlesConcluded(stats, where) {
  assert.equal(stats.threadsRunning, 0, `${where}: native threads still running`);
  assert.equal(stats.handlesDestroyed, stats.handlesCreated, `${where}: a settle handle was leaked`);
  assert.equal(stats.settlementsDelivered + stats.settlementsDiscarded, stats.settlementsQueued,
    `${where}: a queued settlement was neither delivered nor discarded`);
  assert.equal(stats.settlementsQueued + stats.settlementsDropped + stats.orphansConcluded, stats.handlesCreated,
    `${where}: a settle handle did not end with exactly one outcome`);
}

module.exports = {
  LOG_TAG,
  addonDir,
  addonPath,
  loadAddon,
  runChild,
  runInWorker,
  loggedLines,
  stderrLine,
  kelm,
  moduleLines,
  hex,
  assertArgumentFailure,
  assertHandlesConcluded,
};
