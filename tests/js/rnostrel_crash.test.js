'use strict';
// crash ends the process with a segmentation fault, in the optimised build too, whether or not
// the SDK was started; nothing runs after it, not even the teardown.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, loggedLines } = require('./lib/harness');

// Under AddressSanitizer the fault must reach the process as it is, not as a sanitizer report.
const env = {
  OSTREL_TEST_ECHO: '1',
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'handle_segv=0'].filter(Boolean).join(':'),
};

test('crash ends the process with SIGSEGV', () => {
  const cases = [
    { name: 'SDK never started', snippet: `m.crash();` },
    { name: 'SDK started with debug', snippet: `m.initNativeSdk({ debug: true }).then(() => m.crash());` },
  ];
  for (const { name, snippet } of cases) {
    const child = runChild(
      `{
         const m = loadAddon('TarselRNOstrel');
         ${snippet}
         setTimeout(() => console.log('still running'), 1000);
       }`,
      { env },
    );
    assert.equal(child.signal, 'SIGSEGV', `${name}: ${child.stderr}`);
    assert.equal(child.status, null, name);
    assert.doesNotMatch(child.stdout, /still running/, name);
    // The process ended at the write: the SDK was not closed and no module line came after it.
    assert.doesNotMatch(child.stderr, /ostrel: ostrel_close\(\)/, name);
    assert.deepEqual(
      loggedLines(child.stderr).filter((line) => line.text.includes('ostrel_close')),
      [],
      name,
    );
  }
});
