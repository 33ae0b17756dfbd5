'use strict';
// The script values the benchmark passes: what the SDK's JavaScript half typically sends, and the
// objects and envelopes of the scaling series. Built once, before any timing; deterministic.

// A typical breadcrumb: six keys, one of them a small nested object.
function breadcrumb() {
  return {
    type: 'default',
    category: 'ui.click',
    message: 'Pressed the checkout button',
    level: 'info',
    timestamp: 1718900000.123,
    data: { screen: 'Cart', x: 120 },
  };
}

// A device context of five keys.
function context5() {
  return {
    name: 'Handset',
    model: 'Model 15',
    family: 'Phone',
    arch: 'arm64',
    simulator: false,
  };
}

function leaf(i) {
  switch (i % 3) {
    case 0:
      return `value-${i}`;
    case 1:
      return i * 1.5;
    default:
      return i % 2 === 0;
  }
}

// 200 keys over three levels of objects: 8 keys, each an object of 4 keys, each an object of 5
// leaves (8 + 32 + 160).
function context200() {
  const top = {};
  let n = 0;
  for (let a = 0; a < 8; a++) {
    const middle = {};
    for (let b = 0; b < 4; b++) {
      const inner = {};
      for (let c = 0; c < 5; c++) {
        inner[`leaf${c}`] = leaf(n++);
      }
      middle[`group${b}`] = inner;
    }
    top[`section${a}`] = middle;
  }
  return top;
}

function countKeys(value) {
  if (value === null || typeof value !== 'object') {
    return 0;
  }
  return Object.keys(value).reduce((sum, key) => sum + 1 + countKeys(value[key]), 0);
}

// A flat object of n keys with string, number and boolean values in turn.
function objectOfKeys(n) {
  const object = {};
  const width = String(n).length;
  for (let i = 0; i < n; i++) {
    object[`key${String(i).padStart(width, '0')}`] = leaf(i);
  }
  return object;
}

// depth objects, each holding its level and the next one.
function objectOfDepth(depth) {
  let object = { level: depth };
  for (let level = depth - 1; level >= 1; level--) {
    object = { level, next: object };
  }
  return object;
}

// The base64 text of an envelope of `size` bytes: a header line, an item header line and an
// attachment payload filling the rest.
function envelopeText(size) {
  const header = '{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","sdk":{"name":"ostrel-native"}}\n';
  const itemHeader = (length) => `{"type":"attachment","length":${length}}\n`;
  let payload = size - header.length - itemHeader(size).length;
  payload = Math.max(payload, 0);
  const bytes = Buffer.alloc(header.length + itemHeader(payload).length + payload);
  let offset = bytes.write(header, 0, 'latin1');
  offset += bytes.write(itemHeader(payload), offset, 'latin1');
  for (let i = 0; offset < bytes.length; i++, offset++) {
    bytes[offset] = 0x20 + ((i * 31) % 95);
  }
  return { text: bytes.toString('base64'), bytes: bytes.length };
}

module.exports = {
  breadcrumb,
  context5,
  context200,
  countKeys,
  objectOfKeys,
  objectOfDepth,
  envelopeText,
};
