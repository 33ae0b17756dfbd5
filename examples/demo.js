'use strict';
// The demo: what the crash-reporting SDK's JavaScript half does on an app start, run against the
// native module in plain Node.js. Node plays the host (it loads TarselRNOstrel.node, which calls
// the library's entry); the platform logger and the native SDK are this build's stand-ins, whose
// control addons show what they received.
//
//   TARSEL_ADDON_DIR=<build>/addons node examples/demo.js
//
// Exits with 1 when the module does not answer as it should.

const assert = require('node:assert/strict');
const path = require('node:path');

const addonDir = process.env.TARSEL_ADDON_DIR;
if (!addonDir) {
  console.error('TARSEL_ADDON_DIR is not set: run the demo with `cmake --workflow --preset demo`');
  process.exit(2);
}
const load = (name) => require(path.join(addonDir, `${name}.node`));

// The stand-ins first, so that the log lines of the start-up are captured but not echoed.
const logger = load('kelm_control');
const sdk = load('ostrel_control');
logger.setEcho(false);

// The items of an envelope as an SDK reads them: the envelope's header line, then for each item a
// header line and exactly `length` bytes of payload, each followed by a line break. Throws when a
// length does not frame its payload, as a real SDK would then read into the next item or past
// the end.
function envelopeItems(bytes) {
  const items = [];
  let at = bytes.indexOf(0x0a) + 1;
  if (at === 0) throw new Error('the envelope has no header line');
  while (at < bytes.length) {
    const headerEnd = bytes.indexOf(0x0a, at);
    if (headerEnd < 0) throw new Error(`item ${items.length} has no header line`);
    const header = JSON.parse(bytes.subarray(at, headerEnd).toString());
    const start = headerEnd + 1;
    const end = start + header.length;
    if (!Number.isInteger(header.length) || end > bytes.length || (end < bytes.length && bytes[end] !== 0x0a)) {
      throw new Error(`item ${items.length}: length ${header.length} does not frame its payload`);
    }
    items.push({ header, payload: JSON.parse(bytes.subarray(start, end).toString()) });
    at = end + 1;
  }
  return items;
}

const heading = (text) => console.log(`\n== ${text}`);
const show = (label, value) => console.log(`  ${label.padEnd(28)} ${JSON.stringify(value)}`);

async function main() {
  heading('the host loads the library');
  const ostrel = load('TarselRNOstrel');
  console.log(`  TarselRNOstrel has ${Object.getOwnPropertyNames(ostrel).length} methods`);

  heading('the app starts the SDK');
  const options = {
    dsn: 'https://public@ostrel.example/42',
    release: 'com.example.shop@2.4.0+118',
    environment: 'production',
    dist: '118',
    debug: true,
    enableAutoSessionTracking: true,
    maxBreadcrumbs: 100,
    shutdownTimeout: 2000,
  };
  show('initNativeSdk(options)', options);
  assert.equal(await ostrel.initNativeSdk(options), true);
  console.log('  -> started');

  heading('scope data');
  // The user comes in two objects, which the module merges into the one user of the scope: the
  // first object's keys, then the second's, so a key in both keeps the second object's value.
  ostrel.setUser({ id: '4711', email: 'ann@example.com' }, { ip_address: '{{auto}}' });
  ostrel.setTag('locale', 'en-GB');
  ostrel.setTag('screen', 'checkout');
  ostrel.setExtra('cartItems', '3');
  // Numbers in scope data reach the SDK as null (the module makes null and every number the SDK's
  // null), so app_build shows up as null in the scope below; a number that must survive goes as
  // a string.
  ostrel.setContext('app', { app_name: 'Shop', app_build: 118, in_foreground: true, permissions: ['camera'] });
  console.log('  user, two tags, an extra and the "app" context set');

  heading('the SDK logs from a thread of its own');
  sdk.emitLogOnThread(1, 'session 1 started');
  console.log('  one line sent');

  heading('an event is captured as an envelope');
  // An item's length counts the bytes of its payload in UTF-8, not the characters of the string
  // (the dash is one character and three bytes).
  const payload = JSON.stringify({ message: 'checkout failed \u2013 card declined', level: 'error' });
  const envelope =
    '{"event_id":"5c4fd4e1a7f94c2e9b1f0d3c6a8b7e21","sdk":{"name":"ostrel.javascript","version":"0.7.1"}}\n' +
    `${JSON.stringify({ type: 'event', length: Buffer.byteLength(payload, 'utf8') })}\n` +
    `${payload}\n`;
  const base64 = Buffer.from(envelope).toString('base64');
  show('captureEnvelope(base64)', `${base64.slice(0, 40)}...`);
  assert.equal(await ostrel.captureEnvelope(base64, {}), true);

  heading('native answers');
  const sdkInfo = await ostrel.fetchNativeSdkInfo();
  show('fetchNativeSdkInfo()', sdkInfo);
  assert.deepEqual(sdkInfo, { name: 'ostrel-native', version: '0.7.1' });
  const release = await ostrel.fetchNativeRelease();
  show('fetchNativeRelease()', release);
  assert.deepEqual(release, { build: 0, id: 0, version: 0 });
  for (const name of [
    'fetchNativeDeviceContexts', 'fetchNativeAppStart', 'fetchNativeFrames', 'fetchModules',
    'fetchViewHierarchy', 'fetchNativePackageName', 'captureScreenshot',
  ]) {
    const answer = await ostrel[name]();
    show(`${name}()`, answer);
    assert.equal(answer, 0);
  }
  show('fetchNativeStackFramesBy()', await ostrel.fetchNativeStackFramesBy({ addresses: [] }));
  show('startProfiling()', ostrel.startProfiling());
  assert.deepEqual(ostrel.stopProfiling(), { error: 'not supported' });

  heading('the app closes the SDK');
  assert.equal(await ostrel.closeNativeSdk(), true);
  console.log('  -> closed');

  heading('lines the platform logger received');
  const levels = ['debug', 'info', 'warning', 'error'];
  for (const line of logger.lines()) {
    const text = line.text.replace(/\n$/, '').split('\n').join('\n' + ' '.repeat(36));
    console.log(`  ${line.tag} ${levels[line.level].padEnd(7)} ${text}`);
  }

  heading('what the stand-in SDK holds');
  show('running', sdk.running());
  const scope = sdk.scope();
  show('user', scope.user);
  show('tags', scope.tags);
  show('extras', scope.extras);
  show('contexts', scope.contexts);
  const captured = sdk.envelopes();
  console.log(`  captured envelopes           ${captured.length}`);
  for (const bytes of captured) {
    for (const line of bytes.toString().trimEnd().split('\n')) {
      console.log(`    ${line}`);
    }
  }
  assert.deepEqual(captured, [Buffer.from(envelope)]);
  const items = envelopeItems(captured[0]);
  console.log(`  items, each framed by its length: ${items.map((item) => item.header.type).join(', ')}`);
  assert.deepEqual(items.map((item) => item.payload), [JSON.parse(payload)]);
  show('live SDK objects', sdk.counts());
  // Everything the module made went to the SDK: no handle is left over.
  const { options: openOptions, values, envelopes, texts } = sdk.counts();
  assert.deepEqual({ openOptions, values, envelopes, texts }, { openOptions: 0, values: 0, envelopes: 0, texts: 0 });

  heading('every SDK call, in order');
  for (const line of sdk.journal()) {
    console.log(`  ${line}`);
  }
  console.log('\ndemo finished');
}

main().catch((error) => {
  console.error(`demo failed: ${error.stack || error}`);
  process.exit(1);
});
