'use strict';
// captureEnvelope: base64 text decoded to the envelope's exact bytes, handed to the SDK and
// captured; the debug dump of the received and re-serialised envelope; the decoder against
// Node's own on seeded random input.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, moduleLines, LOG_TAG } = require('./lib/harness');
const { testSeed, mulberry32 } = require('./lib/random');

const rnostrel = loadAddon('TarselRNOstrel');
const sdk = loadAddon('ostrel_control');
const kelm = loadAddon('kelm_control');

function moduleLineBytes() {
  return kelm.lines().filter((line) => line.tag === LOG_TAG).map(({ bytes }) => bytes);
}

async function setDebug(debug) {
  await rnostrel.initNativeSdk({ debug });
  await rnostrel.closeNativeSdk();
  sdk.reset();
  kelm.clearLines();
}

const ENVELOPE = '{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc"}\n{"type":"event"}\n{"message":"hi"}\n';

test.beforeEach(() => setDebug(false));

test.afterEach(() => {
  const counts = sdk.counts();
  assert.equal(counts.envelopes, 0, 'every envelope was captured');
  assert.equal(counts.texts, 0, 'every serialised text was released');
});

test('with debug off the envelope is captured without a line', async () => {
  const text = Buffer.from(ENVELOPE).toString('base64');
  assert.equal(await rnostrel.captureEnvelope(text, { ignored: true }), true);
  assert.deepEqual(sdk.journal(), [
    `ostrel_envelope_deserialize(${JSON.stringify(ENVELOPE)}, ${ENVELOPE.length}) -> envelope#1`,
    'ostrel_capture_envelope(envelope#1)',
  ]);
  assert.deepEqual(sdk.envelopes(), [Buffer.from(ENVELOPE)]);
  assert.deepEqual(moduleLines(), []);
});

test('with debug on the received and re-serialised envelope are dumped', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  sdk.reset();
  kelm.clearLines();
  const captured = rnostrel.captureEnvelope(Buffer.from(ENVELOPE).toString('base64'), {});
  assert.equal(await captured, true);
  assert.deepEqual(sdk.journal(), [
    `ostrel_envelope_deserialize(${JSON.stringify(ENVELOPE)}, ${ENVELOPE.length}) -> envelope#1`,
    'ostrel_envelope_serialize(envelope#1) -> text#1',
    'ostrel_free(text#1)',
    'ostrel_capture_envelope(envelope#1)',
  ]);
  assert.deepEqual(moduleLines(), [
    [0, '[TarselRNOstrel] capturing envelope'],
    [0, '[TarselRNOstrel] received envelope:'],
    [0, ENVELOPE],
    [0, '[TarselRNOstrel] re-serialized envelope:'],
    [0, ENVELOPE],
    [0, '[TarselRNOstrel] captured envelope'],
  ]);
});

test('the dump logs every decoded byte, the re-serialised text up to its first NUL', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  kelm.clearLines();
  const bytes = Buffer.from('head\0tail');
  assert.equal(await rnostrel.captureEnvelope(bytes.toString('base64'), {}), true);
  const logged = moduleLineBytes();
  assert.deepEqual(logged[2], bytes);
  assert.deepEqual(logged[4], Buffer.from('head'));
  assert.deepEqual(sdk.envelopes(), [bytes]);
});

test('text that decodes to no bytes still fulfils, and the null text is not read', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  for (const text of ['', 'QUJDR', 'QUI', '====']) {
    sdk.reset();
    kelm.clearLines();
    assert.equal(await rnostrel.captureEnvelope(text, {}), true, JSON.stringify(text));
    assert.deepEqual(sdk.journal(), [
      'ostrel_envelope_deserialize("", 0) -> NULL',
      'ostrel_envelope_serialize(NULL) -> NULL',
      'ostrel_capture_envelope(NULL)',
    ]);
    assert.deepEqual(moduleLines(), [
      [0, '[TarselRNOstrel] capturing envelope'],
      [0, '[TarselRNOstrel] received envelope:'],
      [0, ''],
      [0, '[TarselRNOstrel] re-serialized envelope:'],
      [0, '(null)'],
      [0, '[TarselRNOstrel] captured envelope'],
    ]);
  }
});

test('a failed re-serialisation logs the fixed text and releases nothing', async () => {
  await rnostrel.initNativeSdk({ debug: true });
  sdk.reset();
  kelm.clearLines();
  sdk.setSerializeFails(true);
  assert.equal(await rnostrel.captureEnvelope('QUJD', {}), true);
  assert.deepEqual(sdk.journal(), [
    'ostrel_envelope_deserialize("ABC", 3) -> envelope#1',
    'ostrel_envelope_serialize(envelope#1) -> NULL',
    'ostrel_capture_envelope(envelope#1)',
  ]);
  assert.deepEqual(moduleLines()[4], [0, '(null)']);
  assert.deepEqual(sdk.envelopes(), [Buffer.from('ABC')]);
});

test('both alphabets, pads and invalid bytes decode by the table', async () => {
  const cases = [
    ['QQ==', [0x41]],
    ['QUI=', [0x41, 0x42]],
    ['QUJD', [0x41, 0x42, 0x43]],
    ['+/+/', [0xfb, 0xff, 0xbf]],
    ['-_-_', [0xfb, 0xff, 0xbf]],
    ['+_-/', [0xfb, 0xff, 0xbf]],
    ['Q=JD', [0x40, 0x02, 0x43]],
    ['Q JDQUJD', [0xff, 0xff, 0x43, 0x41, 0x42, 0x43]],
    ['QU\nD', [0x41, 0xff, 0xff]],
    ['QUJ\u00e9', []], // é is two bytes: the text is five bytes long
    ['QU\u00e9', [0x41, 0xff, 0xff]], // four bytes, the last two invalid
  ];
  for (const [text, bytes] of cases) {
    sdk.reset();
    assert.equal(await rnostrel.captureEnvelope(text, {}), true, text);
    assert.deepEqual(sdk.envelopes(), bytes.length ? [Buffer.from(bytes)] : [], JSON.stringify(text));
  }
});

test('random valid text decodes as Node decodes it, in either alphabet or mixed', async () => {
  const seed = testSeed(0x05e7a11);
  const random = mulberry32(seed);
  const texts = [];
  const expected = [];
  for (let i = 0; i < 300; i++) {
    const length = 1 + Math.floor(random() * 400);
    const bytes = Buffer.alloc(length);
    for (let j = 0; j < length; j++) {
      bytes[j] = Math.floor(random() * 256);
    }
    let text = bytes.toString('base64');
    const style = i % 3;
    text = text.replace(/[+/]/g, (c) => {
      const urlSafe = style === 1 || (style === 2 && random() < 0.5);
      return urlSafe ? (c === '+' ? '-' : '_') : c;
    });
    texts.push(text);
    expected.push(Buffer.from(text, 'base64'));
  }
  for (const text of texts) {
    await rnostrel.captureEnvelope(text, {});
  }
  const captured = sdk.envelopes();
  assert.equal(captured.length, texts.length, `seed ${seed}`);
  for (let i = 0; i < texts.length; i++) {
    assert.deepEqual(captured[i], expected[i], `seed ${seed}, case ${i}: ${texts[i]}`);
  }
});

test('captureEnvelope needs a string and an object', () => {
  const stringName = 'std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >';
  assert.throws(
    () => rnostrel.captureEnvelope(5, {}),
    { message: new RegExp(`unable to invoke a method which accepts types: ${stringName.replace(/[<>:]/g, '\\$&')}, com::tarsel::quorin::turbomodule::JSObject`) },
  );
  assert.throws(() => rnostrel.captureEnvelope('QUJD'), /Native method requests 2 args/);
  assert.throws(() => rnostrel.captureEnvelope('QUJD', null));
  assert.deepEqual(sdk.journal(), []);
});
