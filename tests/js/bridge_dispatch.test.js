'use strict';
// Method dispatch: argument count and type checks, extra arguments, native exceptions turned into
// script errors, pending script exceptions, a declared count below the parameter count, a name
// registered twice, and calls that re-enter the same method.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, runChild, loggedLines } = require('./lib/harness');

const bridge = loadAddon('QuorinBridgeTest');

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

function assertArgumentFailure(method, args, message) {
  const before = bridge.callCount(method);
  assert.throws(() => bridge[method](...args), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, message);
    assert.equal(error.code, undefined);
    return true;
  }, `${method}(${args.map(String).join(', ')})`);
  assert.equal(bridge.callCount(method), before, `${method} must not run`);
}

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
  ];
  for (const [method, args, message] of cases) {
    assertArgumentFailure(method, args, message);
  }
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
  // The member raised a script error and returned an object: the object is dropped.
  const before = bridge.callCount('pendingErrorWithResult');
  assert.throws(() => bridge.pendingErrorWithResult('pending'), { message: 'pending' });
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
  const hex = (text) => Buffer.from(text).toString('hex');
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
    // A 2^29 - 24 character string of 'é' is 512 MiB in the runtime and 1 GiB as UTF-8.
    const snippet = (body) => `
      const bridge = loadAddon('QuorinBridgeTest');
      const huge = '\\u00e9'.repeat(2 ** 29 - 24);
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
