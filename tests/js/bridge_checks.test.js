'use strict';
// The bridge's checks as the logger sees them: an argument failure writes its check line at
// level 3 and throws it; and every check still does what it says when the log function itself
// fails (its level query reports an error, so log() throws).

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, kelm } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');

const STRING_LINE = '(NapiConversions:53) - napi_status: A string was expected, [convertFromNapiValue<std::string>] Unable to get string length from args (failed assertion: false)';
const COUNT_LINE = '(MethodContainer:172) - Native method requests 1 args (1 total, 0 runtime), but received only 0 JavaScript args (failed assertion: providedArgCount >= requiredNativeArgCount)';
const THREW = 'Turbo Module native method threw an exception. Throwing JS error.';

test.afterEach(() => kelm.reset());

test('an argument failure writes the line it throws, once, at level 3', () => {
  const cases = [
    [() => bridge.describeString(null), STRING_LINE],
    [() => bridge.describeString(), COUNT_LINE],
  ];
  for (const [call, line] of cases) {
    kelm.clear();
    assert.throws(call, { message: line });
    assert.deepEqual(kelm.lines(), [{ level: 3, text: line }]);
  }
  kelm.clear();
  assert.throws(() => bridge.throwStd('not logged'), { message: 'not logged' });
  assert.deepEqual(kelm.lines(), [{ level: 3, text: THREW }]);
});

test('when logging fails, calls still fail the way they should', () => {
  kelm.setFault('IS_ENABLED_ERROR', -1);
  const thrown = new RangeError('from a getter');
  // A name no other code sets, so that the setter meets only this call's result.
  const throughSetter = () => {
    Object.defineProperty(Object.prototype, 'quorinChecksSetter', {
      set() { throw thrown; },
      configurable: true,
    });
    try {
      return bridge.echoObject({ quorinChecksSetter: 1 });
    } finally {
      delete Object.prototype.quorinChecksSetter;
    }
  };
  const cases = [
    [() => bridge.describeString(null), { message: STRING_LINE }],
    [() => bridge.describeString(), { message: COUNT_LINE }],
    [() => bridge.describeObject({ get a() { throw thrown; } }), (error) => error === thrown],
    [throughSetter, (error) => error === thrown],
    [() => bridge.throwStd('native'), { message: 'native' }],
    [() => bridge.throwNonStd(), { message: 'Turbo Module native method threw an exception that is not a std::exception.' }],
    [() => bridge.throwAfterPendingError('first'), { message: 'first' }],
  ];
  for (const [call, expected] of cases) {
    assert.throws(call, expected);
  }
  assert.equal(bridge.describeString('ok'), 's(6f6b)');
  assert.deepEqual(kelm.lines(), []);
});

test('when logging fails, a fatal check still ends the process', () => {
  const child = runChild(`
    const bridge = loadAddon('QuorinBridgeTest');
    kelm.setFault('IS_ENABLED_ERROR', -1);
    bridge.probeRegisterNullEnv();
    console.log('still alive');
  `);
  assert.equal(child.signal, 'SIGABRT');
  assert.equal(child.stdout, '');
});
