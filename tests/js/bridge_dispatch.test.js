'use strict';
// Method dispatch: argument count and type checks, the order in which arguments are tested and
// converted, extra arguments, native exceptions turned into script errors, pending script
// exceptions, a declared count below the parameter count, a name registered twice, and calls that
// re-enter the same method.

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  loadAddon, runChild, loggedLines, kelm, hex, assertArgumentFailure: assertFailure,
} = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');
kelm.control.setEcho(false);

// The script types that the call asked napi_typeof for, in order (what it threw is dropped).
function typeQueriesOf(call) {
  bridge.probeRecordTypeQueries();
  try {
    call();
  } catch {
    // Only the queries matter here.
  }
  return bridge.probeRecordedTypeQueries();
}

const STRING = 'std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >';
const JSOBJECT = 'com::tarsel::quorin::turbomodule::JSObject';
const JSARRAY = 'com::tarsel::quorin::turbomodule::JSArray';
const NATIVE_JS_VALUE = `std::variant<decltype(nullptr), bool, signed char, unsigned char, short, unsigned short, int, unsigned int, long, float, double, ${STRING}, ${JSARRAY}, ${JSOBJECT}>`;
const THREW = 'Turbo Module native method threw an exception. Throwing JS error.';
const NON_STD = 'Turbo Module native method threw an exception that is not a std::exception.';

const countLine = (n, received) =>
  `(MethodContainer:172) - Native method requests ${n} args (${n} total, 0 runtime), but received only ${received} JavaScript args (failed assertion: providedArgCount >= requiredNativeArgCount)`;
const typeLine = (...types) =>
  `(MethodContainer:357) - unable to invoke a method which accepts types: ${types.join(', ')} (failed assertion: areParamsTypeCompatible(env, args, paramsTuple_, AllNativeParamIndexSequences{}))`;

const assertArgumentFailure = (method, args, message) => assertFailure(bridge, method, args, message);

test('too few arguments', () => {
  const cases = [
    ['describeString', [], countLine(1, 0)],
    ['describeTwoObjects', [{}], countLine(2, 1)],
    ['describePair', [], countLine(2, 0)],
    ['setTag', [], countLine(2, 0)],
    ['setTag', ['key'], countLine(2, 1)],
  ];
  for (const [method, args, message] of cases) {
    assertArgumentFailure(method, args, message);
  }
  // Explicit undefined counts as an argument.
  assert.equal(bridge.describeValue(undefined), 'null');
});

test('arguments of the wrong script type', () => {
  const throwing = { get a() { throw new Error('must not be read'); } };
  const cases = [
    ['describeString', [1], typeLine(STRING)],
    ['describeString', [{}], typeLine(STRING)],
    ['describeBool', [1], typeLine('bool')],
    ['describeDouble', ['1'], typeLine('double')],
    ['describeDouble', [true], typeLine('double')],
    ['describeArray', [{ length: 0 }], typeLine(JSARRAY)],
    ['describeObject', [() => 1], typeLine(JSOBJECT)],
    ['describeObject', [1n], typeLine(JSOBJECT)],
    ['describeObject', ['text'], typeLine(JSOBJECT)],
    ['describeValue', [1], typeLine(NATIVE_JS_VALUE)],
    ['describeValue', [{}], typeLine(NATIVE_JS_VALUE)],
    // Both types are named, the string first; the second argument is not examined.
    ['describePair', [1, throwing], typeLine(STRING, JSOBJECT)],
    ['describePair', ['key', 5], typeLine(STRING, JSOBJECT)],
    ['describeTwoObjects', [{}, Symbol('s')], typeLine(JSOBJECT, JSOBJECT)],
    ['describeTwoObjects', [1, 'x'], typeLine(JSOBJECT, JSOBJECT)],
  ];
  for (const [method, args, message] of cases) {
    assertArgumentFailure(method, args, message);
  }
  // The arguments are tested from the first on, and the first refusal ends the test: the types
  // asked for stop at the refused argument.
  const asked = [
    ['describeString', [1], ['number']],
    ['describePair', [1, throwing], ['number']],
    ['describePair', ['key', 5], ['string', 'number']],
    ['describeTwoObjects', [{}, Symbol('s')], ['object', 'symbol']],
    ['describeTwoObjects', [1, 'x'], ['number']],
  ];
  for (const [method, args, expected] of asked) {
    assert.deepEqual(typeQueriesOf(() => bridge[method](...args)), expected, `${method}(${args.map(String)})`);
  }
});

test('arguments are converted from the first on; a failed conversion stops the later ones', () => {
  const read = [];
  const recording = (name) => ({ get v() { read.push(name); return name; } });
  const failing = (name, error) => ({ get v() { read.push(name); throw error; } });
  const both = `{v:s(${hex('first')})} {v:s(${hex('second')})}`;
  assert.equal(bridge.describeTwoObjects(recording('first'), recording('second')), both);
  assert.deepEqual(read, ['first', 'second']);

  const refused = new Error('refused by a getter');
  const cases = [
    ['first fails', [failing('first', refused), recording('second')], ['first']],
    ['second fails', [recording('first'), failing('second', refused)], ['first', 'second']],
  ];
  for (const [name, args, expected] of cases) {
    read.length = 0;
    const before = bridge.callCount('describeTwoObjects');
    assert.throws(() => bridge.describeTwoObjects(...args), (error) => error === refused, name);
    assert.deepEqual(read, expected, name);
    assert.equal(bridge.callCount('describeTwoObjects'), before, `${name}: the member must not run`);
  }
  read.length = 0;
  assert.equal(bridge.describeTwoObjects(recording('first'), recording('second')), both);
  assert.deepEqual(read, ['first', 'second']);
});

test('extra arguments are ignored; methods without parameters take anything', () => {
  assert.equal(bridge.describeString('a', 1n, Symbol('s'), { get x() { throw new Error(); } }), 's(61)');
  const before = bridge.callCount('noop');
  assert.equal(bridge.noop(), undefined);
  assert.equal(bridge.noop(1n, Symbol('s'), () => 1, null), undefined);
  assert.equal(bridge.callCount('noop'), before + 2);
});

test('a native exception becomes a script error with its text and no code', () => {
  const cases = [
    [() => bridge.throwStd('boom'), 'boom', 'throwStd'],
    [() => bridge.throwStd(''), '', 'throwStd'],
    [() => bridge.throwStdFromObjectMethod('from an object method'), 'from an object method'],
    [() => bridge.throwNonStd(), NON_STD, 'throwNonStd'],
  ];
  for (const [call, message, counted] of cases) {
    const before = counted ? bridge.callCount(counted) : 0;
    assert.throws(call, (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, message);
      assert.equal(error.code, undefined);
      return true;
    });
    if (counted) assert.equal(bridge.callCount(counted), before + 1);
  }
  assert.equal(bridge.describeString('still works'), `s(${Buffer.from('still works').toString('hex')})`);
});

test('a script exception pending after the member function is what the caller gets', () => {
  // The member raised a script error and then threw natively: the first error wins.
  assert.throws(() => bridge.throwAfterPendingError('raised first'), { message: 'raised first' });
  // The member raised a script error and returned an object (one with a property, whose
  // conversion could not run with the exception pending): the object is dropped unconverted,
  // and nothing is logged.
  const before = bridge.callCount('pendingErrorWithResult');
  kelm.clear();
  assert.throws(() => bridge.pendingErrorWithResult('pending'), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'pending');
    return true;
  });
  assert.deepEqual(kelm.lines(), []);
  assert.equal(bridge.callCount('pendingErrorWithResult'), before + 1);
  assert.deepStrictEqual(bridge.newObject(), { error: 'not supported' });
});

test('a declared count below the parameter count still reads every parameter', () => {
  bridge.setTag('release', 'v1');
  assert.deepStrictEqual(bridge.lastTag(), { key: 'release', value: 'v1' });
  assertArgumentFailure('setTag', ['only-key'], countLine(2, 1));
  assertArgumentFailure('setTag', ['key', 2], typeLine(STRING, STRING));
  assert.deepStrictEqual(bridge.lastTag(), { key: 'release', value: 'v1' });
});

test('a name registered twice is bound to the later method', () => {
  assert.equal(bridge.dup(), 'second');
});

test('a call that re-enters the method while its arguments are read', () => {
  const inner = bridge.describeObject({ inner: 1 });
  const outer = bridge.describeObject({
    get a() {
      return bridge.describeObject({ inner: 1 });
    },
    get b() {
      try {
        bridge.describeObject(null);
      } catch (error) {
        return 'caught';
      }
      return 'not thrown';
    },
  });
  assert.equal(outer, `{a:s(${hex(inner)}),b:s(${hex('caught')})}`);
});

test('the log lines of failed calls', () => {
  const child = runChild(`
    const bridge = loadAddon('QuorinBridgeTest');
    const attempts = [
      () => bridge.setTag('key'),
      () => bridge.describeString(1),
      () => bridge.throwStd('boom'),
      () => bridge.throwNonStd(),
      () => bridge.throwAfterPendingError('first'),
    ];
    for (const attempt of attempts) {
      try { attempt(); } catch (error) { console.log(error.message); }
    }
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(child.stdout.split('\n'), [countLine(2, 1), typeLine(STRING), 'boom', NON_STD, 'first', '']);
  const lines = loggedLines(child.stderr).filter((line) => line.level !== 1);
  assert.deepEqual(lines, [
    { level: 3, text: "The 'MethodArgumentCount' passed to 'addMethod' for 'setTag' does not match its signature." },
    { level: 3, text: countLine(2, 1) },
    { level: 3, text: typeLine(STRING) },
    { level: 3, text: THREW },
    { level: 3, text: THREW },
    { level: 3, text: THREW },
    { level: 0, text: "Turbo Module native method threw an exception that couldn't be translated to a JS error. This could be because because there was already a pending exception." },
  ]);
});

test('an argument too large for memory is a script error, not a crash',
  { skip: process.env.TARSEL_SANITIZED ? 'the sanitizer runtime reserves the address space' : false }, (t) => {
    // A 2^29 - 24 character string of 'é' is 512 MiB in the runtime and 1 GiB as UTF-8. repeat()
    // gives a rope, which the first read would flatten into a new 512 MiB; a regular expression
    // flattens it here, so that the address space measured below already holds it.
    const snippet = (body) => `
      const bridge = loadAddon('QuorinBridgeTest');
      const huge = '\\u00e9'.repeat(2 ** 29 - 24);
      /^/.test(huge);
      const vmSize = () => Number(/VmSize:\\s+(\\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
      ${body}`;
    const probe = runChild(snippet('console.log(vmSize());'));
    assert.equal(probe.status, 0, probe.stderr);
    // Room for everything but the copy of the string.
    const limit = Number(probe.stdout) + 640 * 1024;
    // Some runtimes serve allocations from address space reserved at start-up, which the limit
    // does not reach: ask this one whether a 1 GiB allocation is still refused under it.
    const bound = runChild(snippet(`
      try { Buffer.alloc(2 ** 30); console.log('allocated'); } catch { console.log('refused'); }
    `), { virtualMemoryKb: limit });
    if (bound.stdout.trim() !== 'refused') {
      t.skip('this runtime\'s allocations are not bound by the address-space limit');
      return;
    }
    const child = runChild(snippet(`
      try { bridge.callCount(huge); console.log('read'); } catch (error) { console.log(error.message); }
      console.log(bridge.callCount('noop'));
    `), { virtualMemoryKb: limit });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, 'std::bad_alloc\n0\n');
  });
