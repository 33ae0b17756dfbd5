'use strict';
// Starting and closing the native SDK: the options it receives, the module's debug lines, the
// SDK's own lines through the installed log callback, the failures, and the close at teardown.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runInWorker, moduleLines } = require('./lib/harness');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const kelm = loadAddon('kelm_control');

// The journal of one start with the options handle options#1. debug: the debug setter and the
// logger follow the paths; keyLines: the setters of the script's options, in the SDK's order.
function startJournal({ debug = false, keyLines = [], result = 0 } = {}) {
  return [
    'ostrel_options_new() -> options#1',
    'ostrel_options_set_database_path(options#1, "/data/.ostrel-native")',
    'ostrel_options_set_handler_path(options#1, "/pkg/lib/aarch64/crashpad_handler.so")',
    ...(debug
      ? ['ostrel_options_set_debug(options#1, 1)', 'ostrel_options_set_logger(options#1, callback, NULL)']
      : []),
    ...keyLines.map((line) => line.replace('(', '(options#1, ')),
    'ostrel_options_set_require_user_consent(options#1, 0)',
    'ostrel_options_set_symbolize_stacktraces(options#1, 1)',
    'ostrel_options_set_traces_sample_rate(options#1, 1)',
    'ostrel_options_set_max_spans(options#1, 5)',
    `ostrel_init(options#1) -> ${result}`,
  ];
}

const STARTED_LINE = [0, '[Ostrel-native] started, database "/data/.ostrel-native"'];

// Back to a module that does not debug and has not started the SDK, with an empty journal.
async function fresh() {
  sdk.reset();
  await rnostrel.initNativeSdk({ debug: false });
  await rnostrel.closeNativeSdk();
  sdk.reset();
  kelm.clearLines();
}

test.beforeEach(fresh);

test.afterEach(() => {
  const counts = sdk.counts();
  assert.equal(counts.options, 0, 'every options handle went to ostrel_init');
  assert.equal(counts.values, 0);
});

test('an empty options object starts the SDK with the fixed paths and settings only', async () => {
  assert.equal(await rnostrel.initNativeSdk({}), true);
  assert.deepEqual(sdk.journal(), startJournal());
  assert.equal(sdk.running(), true);
  assert.deepEqual(sdk.options(), {
    database_path: '/data/.ostrel-native',
    handler_path: '/pkg/lib/aarch64/crashpad_handler.so',
    require_user_consent: 0,
    symbolize_stacktraces: 1,
    traces_sample_rate: 1,
    max_spans: 5,
    logger: false,
  });
  assert.deepEqual(moduleLines(), []);
});

test('every option reaches its setter, in the SDK order, whatever the script order', async () => {
  const options = {
    shutdownTimeout: 2000,
    enableAutoSessionTracking: false,
    dist: '42',
    release: 'app@1.2.3',
    environment: 'production',
    maxBreadcrumbs: 100,
    dsn: 'https://key@ostrel.example/7',
    unknownKey: 'ignored',
    undefinedKey: undefined,
  };
  assert.equal(await rnostrel.initNativeSdk(options), true);
  assert.deepEqual(
    sdk.journal(),
    startJournal({
      keyLines: [
        'ostrel_options_set_dsn("https://key@ostrel.example/7")',
        'ostrel_options_set_max_breadcrumbs(100)',
        'ostrel_options_set_environment("production")',
        'ostrel_options_set_release("app@1.2.3")',
        'ostrel_options_set_dist("42")',
        'ostrel_options_set_auto_session_tracking(0)',
        'ostrel_options_set_shutdown_timeout(2000)',
      ],
    }),
  );
  assert.deepEqual(moduleLines(), []);
});

test('counts accept whole script numbers from 0 to 2^53', async () => {
  const cases = [
    [{ maxBreadcrumbs: 0 }, 'ostrel_options_set_max_breadcrumbs(0)'],
    [{ maxBreadcrumbs: -0 }, 'ostrel_options_set_max_breadcrumbs(0)'],
    [{ maxBreadcrumbs: 2 ** 53 }, 'ostrel_options_set_max_breadcrumbs(9007199254740992)'],
    [{ shutdownTimeout: 0 }, 'ostrel_options_set_shutdown_timeout(0)'],
    [{ shutdownTimeout: 2 ** 31 }, 'ostrel_options_set_shutdown_timeout(2147483648)'],
    [{ enableAutoSessionTracking: true }, 'ostrel_options_set_auto_session_tracking(1)'],
  ];
  for (const [options, line] of cases) {
    sdk.reset();
    assert.equal(await rnostrel.initNativeSdk(options), true, line);
    assert.deepEqual(sdk.journal(), startJournal({ keyLines: [line] }), line);
  }
});

test('a mistyped option throws before any SDK call and leaves no options handle', async () => {
  const wholeNumber = (key) => `${key} must be a whole number from 0 to 9007199254740992`;
  const cases = [
    [{ dsn: 5 }, 'bad_variant_access'],
    [{ dsn: null }, 'bad_variant_access'],
    [{ environment: true }, 'bad_variant_access'],
    [{ release: {} }, 'bad_variant_access'],
    [{ dist: ['1'] }, 'bad_variant_access'],
    [{ enableAutoSessionTracking: 'true' }, 'bad_variant_access'],
    [{ enableAutoSessionTracking: null }, 'bad_variant_access'],
    // A valid key before the mistyped one does not reach the SDK either.
    [{ dsn: 'https://key@ostrel.example/7', release: 1 }, 'bad_variant_access'],
    [{ maxBreadcrumbs: -1 }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: 1.5 }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: NaN }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: Infinity }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: 2 ** 53 + 2 }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: '10' }, wholeNumber('maxBreadcrumbs')],
    [{ maxBreadcrumbs: null }, wholeNumber('maxBreadcrumbs')],
    [{ shutdownTimeout: -Infinity }, wholeNumber('shutdownTimeout')],
    [{ shutdownTimeout: 0.25 }, wholeNumber('shutdownTimeout')],
    [{ shutdownTimeout: true }, wholeNumber('shutdownTimeout')],
  ];
  for (const [options, message] of cases) {
    kelm.clearLines();
    assert.throws(() => rnostrel.initNativeSdk(options), { message }, JSON.stringify(options));
    assert.deepEqual(sdk.journal(), [], JSON.stringify(options));
    assert.equal(sdk.counts().options, 0);
    assert.deepEqual(moduleLines(), [
      [3, 'Turbo Module native method threw an exception. Throwing JS error.'],
    ]);
  }
  assert.equal(sdk.running(), false);
});

test('a mistyped debug option throws at once and keeps the debug switch', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  for (const debug of ['yes', 1, null, {}]) {
    sdk.reset();
    kelm.clearLines();
    assert.throws(() => rnostrel.initNativeSdk({ debug }), { message: 'bad_variant_access' });
    assert.deepEqual(sdk.journal(), []);
  }
  // Still debugging: closing logs its line.
  kelm.clearLines();
  await rnostrel.closeNativeSdk();
  assert.deepEqual(moduleLines(), [[0, '[TarselRNOstrel] closeNativeSdk']]);
});

test('a mistyped option after debug true logs the start line and keeps debugging', async () => {
  assert.throws(() => rnostrel.initNativeSdk({ debug: true, dsn: 7 }), { message: 'bad_variant_access' });
  assert.deepEqual(moduleLines(), [
    [0, '[TarselRNOstrel] initNativeSdk'],
    [3, 'Turbo Module native method threw an exception. Throwing JS error.'],
  ]);
  assert.deepEqual(sdk.journal(), []);
  kelm.clearLines();
  await rnostrel.closeNativeSdk();
  assert.deepEqual(moduleLines(), [[0, '[TarselRNOstrel] closeNativeSdk']]);
});

test('debug true logs the start, installs the logger and forwards the SDK lines', async () => {
  assert.equal(await rnostrel.initNativeSdk({ debug: true, dsn: 'https://k@h/1' }), true);
  assert.deepEqual(
    sdk.journal(),
    startJournal({ debug: true, keyLines: ['ostrel_options_set_dsn("https://k@h/1")'] }),
  );
  assert.equal(sdk.options().logger, true);
  assert.equal(sdk.options().debug, 1);
  assert.deepEqual(moduleLines(), [
    [0, '[TarselRNOstrel] initNativeSdk'],
    STARTED_LINE,
    [0, '[TarselRNOstrel] initNativeSdk done'],
  ]);
});

test('the debug switch follows the last start that gives it', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  // No "debug": the switch stays on.
  sdk.reset();
  kelm.clearLines();
  await rnostrel.initNativeSdk({});
  assert.deepEqual(sdk.journal(), startJournal({ debug: true }));
  assert.deepEqual(moduleLines(), [
    [0, '[TarselRNOstrel] initNativeSdk'],
    STARTED_LINE,
    [0, '[TarselRNOstrel] initNativeSdk done'],
  ]);
  // "debug" false: off, and the logger is not installed.
  sdk.reset();
  kelm.clearLines();
  await rnostrel.initNativeSdk({ debug: false });
  assert.deepEqual(sdk.journal(), startJournal());
  await rnostrel.closeNativeSdk();
  assert.deepEqual(moduleLines(), []);
});

test('a failed start logs at level 3 whatever the switch and rejects with a plain object', async () => {
  for (const debug of [false, true]) {
    sdk.reset();
    kelm.clearLines();
    sdk.setInitResult(-3);
    const started = rnostrel.initNativeSdk({ debug });
    let rejection;
    await started.then(
      () => assert.fail('the start should fail'),
      (reason) => {
        rejection = reason;
      },
    );
    assert.deepEqual(rejection, { message: 'ostrel_init failed' });
    assert.equal(Object.getPrototypeOf(rejection), Object.prototype);
    assert.deepEqual(sdk.journal(), startJournal({ debug, result: -3 }));
    const failure = [3, '[TarselRNOstrel] initNativeSdk failed - ostrel_init failed'];
    assert.deepEqual(moduleLines(), debug ? [[0, '[TarselRNOstrel] initNativeSdk'], failure] : [failure]);
    assert.equal(sdk.running(), false);
  }
});

test('closeNativeSdk closes whether or not the SDK was started', async () => {
  assert.equal(await rnostrel.closeNativeSdk(), true);
  assert.deepEqual(sdk.journal(), ['ostrel_close()']);
  assert.deepEqual(moduleLines(), []);

  await rnostrel.initNativeSdk({ debug: true });
  sdk.reset();
  kelm.clearLines();
  const closing = rnostrel.closeNativeSdk();
  // The line comes from the method itself, the close from its executor, before the promise.
  assert.deepEqual(sdk.journal(), ['ostrel_close()']);
  assert.equal(await closing, true);
  assert.deepEqual(moduleLines(), [[0, '[TarselRNOstrel] closeNativeSdk']]);
});

test('the log callback formats the SDK line, cuts it at 511 bytes and always logs level 0', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  const long = 'abcdefghij'.repeat(60);
  const cases = [
    [[2, 'frames dropped: %d', 3], '[Ostrel-native] frames dropped: 3'],
    [[3, 'upload to %s failed', 'ostrel.example'], '[Ostrel-native] upload to ostrel.example failed'],
    [[1, '%s', long], `[Ostrel-native] ${long.slice(0, 495)}`],
    [[0, '%s', long.slice(0, 495)], `[Ostrel-native] ${long.slice(0, 495)}`],
    [[0, '%s', long.slice(0, 496)], `[Ostrel-native] ${long.slice(0, 495)}`],
    [[0, 'plain text, no conversion'], '[Ostrel-native] plain text, no conversion'],
    // A formatting failure (an invalid wide character) keeps the prefix alone.
    [[0, 'bad %lc here', 0xd800], '[Ostrel-native] '],
  ];
  for (const [args, text] of cases) {
    kelm.clearLines();
    assert.equal(sdk.emitLog(...args), 0);
    assert.deepEqual(moduleLines(), [[0, text]], args[1]);
  }
});

test('the SDK may log from a thread of its own', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  kelm.clearLines();
  assert.equal(sdk.emitLogOnThread(2, 'flushed 3 envelopes'), 0);
  assert.equal(sdk.emitLogOnThread(0, 'x'.repeat(700)), 0);
  assert.deepEqual(moduleLines(), [
    [0, '[Ostrel-native] flushed 3 envelopes'],
    [0, `[Ostrel-native] ${'x'.repeat(495)}`],
  ]);
});

test('a line the logger refuses is lost, and the SDK sees no exception', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  kelm.clearLines();
  kelm.setFault('IS_ENABLED_ERROR', -1);
  try {
    assert.equal(sdk.emitLog(0, 'dropped %d', 1), 0);
    assert.equal(sdk.emitLogOnThread(0, 'dropped too'), 0);
  } finally {
    kelm.setFault('IS_ENABLED_ERROR', 0);
  }
  assert.equal(sdk.emitLog(0, 'kept'), 0);
  assert.deepEqual(moduleLines(), [[0, '[Ostrel-native] kept']]);
});

test('a start without debug installs no logger', async () => {
  await rnostrel.initNativeSdk({});
  assert.equal(sdk.emitLog(0, 'nobody hears this'), -1);
  assert.deepEqual(moduleLines(), []);
});

test('teardown closes a started SDK, and only then', async () => {
  const cases = [
    {
      name: 'started with debug',
      snippet: `await m.initNativeSdk({ debug: true });`,
      closes: true,
      lines: [
        [0, '[TarselRNOstrel] ostrel_close'],
        [0, '[Ostrel-native] closed'],
      ],
    },
    { name: 'started without debug', snippet: `await m.initNativeSdk({});`, closes: true, lines: [] },
    {
      name: 'started, then a failed start',
      snippet: `await m.initNativeSdk({});
        sdk.setInitResult(1);
        await m.initNativeSdk({}).catch(() => {});`,
      closes: true,
      lines: [],
    },
    {
      name: 'started and closed',
      snippet: `await m.initNativeSdk({ debug: true }); await m.closeNativeSdk();`,
      closes: false,
      lines: [],
    },
    {
      // Neither the module's line nor the SDK's can be logged: the SDK is closed all the same.
      name: 'started with debug, logging broken at teardown',
      snippet: `await m.initNativeSdk({ debug: true }); kelm.setFault('IS_ENABLED_ERROR', -1);`,
      closes: true,
      lines: [],
    },
    { name: 'never started', snippet: ``, closes: false, lines: [] },
    {
      name: 'failed start only',
      snippet: `sdk.setInitResult(1); await m.initNativeSdk({ debug: true }).catch(() => {});`,
      closes: false,
      lines: [],
    },
  ];
  for (const { name, snippet, closes, lines } of cases) {
    sdk.reset();
    kelm.clearLines();
    // The snippet's names live in a function of their own, apart from the helpers in scope.
    const worker = await runInWorker(`
      (async () => {
        const m = loadAddon('TarselRNOstrel');
        const sdk = loadAddon('ostrel_control');
        const kelm = loadAddon('kelm_control');
        ${snippet}
        sdk.setInitResult(0);
        report({ journal: sdk.journal().length, lines: kelm.lines().length });
      })();
    `);
    kelm.setFault('IS_ENABLED_ERROR', 0);
    assert.equal(worker.error, undefined, `${name}: ${worker.error}`);
    assert.equal(worker.exitCode, 0, name);
    // The worker's environment is gone: what came after its report is the teardown's.
    const [before] = worker.reports;
    assert.deepEqual(sdk.journal().slice(before.journal), closes ? ['ostrel_close()'] : [], name);
    assert.deepEqual(moduleLines(kelm.lines().slice(before.lines)), lines, name);
    assert.equal(sdk.running(), false, name);
  }
});

test('an environment that ends leaves alone the SDK that another environment still has started', async () => {
  // The SDK is one per process; each environment has its own module. This thread's module starts
  // it first; the workers' modules start it again, and one also closes it, which is its caller's
  // act; ending closes it only for the last module that still has it started.
  const cases = [
    { name: 'a worker that started it ends', snippet: `await m.initNativeSdk({});`, running: true, closes: 0 },
    {
      name: 'a worker that started and closed it ends',
      snippet: `await m.initNativeSdk({}); await m.closeNativeSdk();`,
      running: false,
      closes: 1,
    },
    { name: 'a worker that never started it ends', snippet: ``, running: true, closes: 0 },
  ];
  for (const { name, snippet, running, closes } of cases) {
    sdk.reset();
    assert.equal(await rnostrel.initNativeSdk({}), true);
    const workers = await Promise.all([0, 1].map(() => runInWorker(`
      (async () => {
        const m = loadAddon('TarselRNOstrel');
        ${snippet}
        report('done');
      })();
    `)));
    for (const worker of workers) {
      assert.equal(worker.error, undefined, `${name}: ${worker.error}`);
      assert.equal(worker.exitCode, 0, name);
    }
    const journal = sdk.journal();
    assert.equal(journal.filter((line) => line === 'ostrel_close()').length, closes * workers.length, name);
    assert.equal(sdk.running(), running, name);
    // The last module to have it started closes it when its environment ends.
    await rnostrel.closeNativeSdk();
  }
  const last = await runInWorker(`
    (async () => { await loadAddon('TarselRNOstrel').initNativeSdk({}); report('started'); })();
  `);
  assert.equal(last.exitCode, 0);
  assert.equal(sdk.running(), false, 'the only module that started it has ended');
});
