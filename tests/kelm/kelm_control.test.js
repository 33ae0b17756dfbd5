// kelm_control.node against a real client: kelm_log_probe.node logs through the library's log
// function, in another library of the same process, over the one stand-in libkelm.so.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { loadAddon } = require('../js/lib/harness');

const kelm = loadAddon('kelm_control');
const probe = loadAddon('kelm_log_probe');

test.beforeEach(() => {
  kelm.reset();
  kelm.setEcho(false);
});

test('captures each line with its tag, level and exact bytes', () => {
  probe.log(1, 'started');
  probe.log(3, Buffer.from([0x61, 0x00, 0x62]));
  probe.log(0, Buffer.from([0x61, 0x80, 0x62]));
  const lines = kelm.lines();
  assert.strictEqual(lines.length, 3);
  assert.deepStrictEqual(
    lines.map((l) => [l.tag, l.level, l.text]),
    [
      ['QuorinScript.TurboModule', 1, 'started'],
      ['QuorinScript.TurboModule', 3, 'a\u0000b'],
      ['QuorinScript.TurboModule', 0, 'a\ufffdb'],
    ],
  );
  assert.deepStrictEqual([...lines[2].bytes], [0x61, 0xef, 0xbf, 0xbd, 0x62]);
  kelm.clearLines();
  assert.deepStrictEqual(kelm.lines(), []);
});

test('a disabled level writes nothing', () => {
  kelm.setLevelEnabled(0, false);
  probe.log(0, 'hidden');
  probe.log(1, 'shown');
  assert.deepStrictEqual(kelm.lines().map((l) => l.text), ['shown']);
  assert.strictEqual(kelm.stats().isEnabledCalls, 2);
  assert.strictEqual(kelm.stats().writeCalls, 1);
});

test('faults: a failing write is swallowed, a failing level query throws', () => {
  kelm.setFault('WRITE_ERROR', 1);
  probe.log(2, 'lost');
  assert.strictEqual(kelm.lines().length, 0);
  kelm.setFault('IS_ENABLED_ERROR', 1);
  assert.throws(() => probe.log(2, 'x'), /stand-in fault: IsEnabled/);
  assert.throws(() => kelm.setFault('NO_SUCH_FAULT', 1), RangeError);
  assert.throws(() => probe.log(4, 'x'));
  const s = kelm.stats();
  assert.strictEqual(s.liveErrors, 0);
  assert.strictEqual(s.liveArrays, 0);
  assert.strictEqual(s.liveLoggers, 1);  // the module logger's, held until exit
});
