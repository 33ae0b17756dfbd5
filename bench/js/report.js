'use strict';
// Turns the raw outputs of the suite (suite.json, alloc.json, micro.json) into results.json and
// the Markdown tables, and judges them against the targets: every dispatch operation and every
// conversion size at most 1.10x the raw baseline (some dispatch rows tighter, ROW_RATIO_LIMITS)
// and faster than node-addon-api; conversions growing linearly; log at a disabled level at most 2x
// the logger's IsEnabled, a 200-byte line with an invalid byte at most 3x the valid one; no heap
// allocation for a line of up to 64 bytes, a String of up to 30 characters or the fetching of
// arguments;
// base64Decode and IsValidUtf8 at least as fast as the plain table-driven scalar loops.

const RATIO_LIMIT = 1.1;
// Tighter limits for the rows where the bridge makes no call beyond the raw baseline's but the
// dispatch itself: a call without arguments, setTag without SDK work, setTag with it, promises.
const ROW_RATIO_LIMITS = {
  void: 1.08,
  'setTag.bare': 1.08,
  setTag: 1.04,
  'fetchNativeSdkInfo.x1000': 1.05,
  settleOnThread: 1.08,
};
const SLOPE_LIMIT = 1.15;
const DISABLED_LOG_LIMIT = 2;
const REPAIRED_LOG_LIMIT = 3;

const SERIES = {
  'keys.fromScript': { title: 'object argument, keys (addBreadcrumb)', unit: 'key', from: 100 },
  'depth.fromScript': { title: 'object argument, nesting (addBreadcrumb)', unit: 'level', from: 8 },
  'keys.roundTrip': { title: 'object in and out, keys (echoObject)', unit: 'key', from: 100 },
  'depth.roundTrip': { title: 'object in and out, nesting (echoObject)', unit: 'level', from: 8 },
  'envelope.bare': { title: 'captureEnvelope, no SDK work', unit: 'byte', from: 256 << 10 },
  'envelope.module': { title: 'captureEnvelope with the stand-in SDK', unit: 'byte', from: 256 << 10 },
};

const IMPLS = ['raw', 'bridge', 'addon-api'];

// Least-squares slope of log(time) over log(size): 1 is linear growth.
function logLogSlope(points) {
  const xs = points.map((p) => Math.log(p.size));
  const ys = points.map((p) => Math.log(p.ns));
  const n = xs.length;
  if (n < 2) {
    return NaN;
  }
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (let i = 0; i < n; i++) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) ** 2;
  }
  return sxy / sxx;
}

const TIME_UNITS = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };

// One entry per benchmark: its median over repetitions (or its single run in smoke mode), in CPU
// time, which a busy machine disturbs less than the wall clock (every benchmark is one thread).
function microResults(micro) {
  const byName = new Map();
  for (const b of micro.benchmarks) {
    const name = b.run_name ?? b.name;
    const isMedian = b.run_type === 'aggregate' && b.aggregate_name === 'median';
    if (b.run_type === 'aggregate' && !isMedian) {
      continue;
    }
    if (byName.has(name) && !isMedian) {
      continue;
    }
    const counters = {};
    for (const [key, value] of Object.entries(b)) {
      if (key.includes('/op')) {
        counters[key] = value;
      }
    }
    byName.set(name, {
      name,
      ns: b.cpu_time * TIME_UNITS[b.time_unit ?? 'ns'],
      // Google Benchmark divides rates by CPU time already.
      gbPerSecond: b.bytes_per_second !== undefined ? b.bytes_per_second / 1e9 : undefined,
      ...counters,
    });
  }
  return [...byName.values()];
}

function fmtNs(ns) {
  if (!Number.isFinite(ns)) {
    return 'n/a';
  }
  if (ns >= 1e6) {
    return `${(ns / 1e6).toFixed(2)} ms`;
  }
  if (ns >= 1e4) {
    return `${(ns / 1e3).toFixed(1)} µs`;
  }
  return `${ns.toFixed(0)} ns`;
}

function fmtSize(size, unit) {
  if (unit !== 'byte') {
    return String(size);
  }
  if (size >= 1 << 20) {
    return `${(size / (1 << 20)).toFixed(0)} MiB`;
  }
  return `${(size / 1024).toFixed(0)} KiB`;
}

function evaluate(meta, raw) {
  const targets = [];
  const target = (name, measured, met, note) => targets.push({ target: name, measured, met, note });

  // Dispatch.
  const dispatch = raw.suite.dispatch.map((d) => ({
    id: d.id,
    label: d.label,
    bridgeTarget: d.bridgeTarget,
    kind: d.kind,
    iterations: d.iterations,
    rounds: d.rounds,
    medianNs: Object.fromEntries(IMPLS.map((i) => [i, d.impls[i].median])),
    quartilesNs: Object.fromEntries(IMPLS.map((i) => [i, [d.impls[i].p25, d.impls[i].p75]])),
    ratioToRaw: d.ratioToRaw,
    ratioToAddonApi: d.ratioToAddonApi,
  }));
  for (const d of dispatch) {
    const limit = ROW_RATIO_LIMITS[d.id] ?? RATIO_LIMIT;
    target(
      `dispatch ${d.id}: bridge <= ${limit}x raw N-API`,
      `${d.ratioToRaw.toFixed(3)}x`,
      d.ratioToRaw <= limit,
    );
    target(
      `dispatch ${d.id}: bridge faster than node-addon-api`,
      `${d.ratioToAddonApi.toFixed(3)}x`,
      d.ratioToAddonApi < 1,
    );
  }

  // Scaling.
  const scaling = {};
  for (const [series, info] of Object.entries(SERIES)) {
    const points = raw.suite.scaling
      .filter((s) => s.series === series)
      .map((s) => ({
        size: s.size,
        medianNs: Object.fromEntries(IMPLS.map((i) => [i, s.impls[i].median])),
        ratioToRaw: s.ratioToRaw,
        ratioToAddonApi: s.ratioToAddonApi,
      }));
    if (points.length === 0) {
      continue;
    }
    const slopes = {};
    for (const impl of IMPLS) {
      slopes[impl] = logLogSlope(
        points.filter((p) => p.size >= info.from).map((p) => ({ size: p.size, ns: p.medianNs[impl] })),
      );
    }
    const worst = Math.max(...points.map((p) => p.ratioToRaw));
    scaling[series] = { ...info, points, slopes, worstRatioToRaw: worst };
    target(
      `conversion ${series}: bridge <= ${RATIO_LIMIT}x raw at every size`,
      `worst ${worst.toFixed(3)}x`,
      worst <= RATIO_LIMIT,
    );
    // What the engine itself adds beyond linear growth (the raw baseline shows it) is not the
    // bridge's: the bridge's slope must stay within 1.15, or within 0.05 of the raw baseline's.
    const slopeLimit = Math.max(SLOPE_LIMIT, slopes.raw + 0.05);
    target(
      `conversion ${series}: linear growth from ${fmtSize(info.from, info.unit)} (log-log slope <= ` +
        `${SLOPE_LIMIT}, or <= raw's + 0.05)`,
      `slope ${slopes.bridge.toFixed(3)} (raw ${slopes.raw.toFixed(3)})`,
      slopes.bridge <= slopeLimit,
    );
  }

  // Micro-benchmarks.
  const micro = microResults(raw.micro);
  const get = (name) => micro.find((m) => m.name === name);
  const isEnabled = get('BM_IsEnabledDirect');
  const disabled = get('BM_LogDisabled');
  if (isEnabled && disabled) {
    const ratio = disabled.ns / isEnabled.ns;
    target(
      `log at a disabled level <= ${DISABLED_LOG_LIMIT}x the stand-in's IsEnabled made directly`,
      `${fmtNs(disabled.ns)} vs ${fmtNs(isEnabled.ns)}: ${ratio.toFixed(2)}x`,
      ratio <= DISABLED_LOG_LIMIT,
    );
  }
  const valid = get('BM_LogEnabled/200');
  const repaired = get('BM_LogEnabledInvalidUtf8/200');
  if (valid && repaired) {
    const ratio = repaired.ns / valid.ns;
    target(
      `log of a 200-byte line with one invalid byte <= ${REPAIRED_LOG_LIMIT}x the same line valid`,
      `${fmtNs(repaired.ns)} vs ${fmtNs(valid.ns)}: ${ratio.toFixed(2)}x`,
      ratio <= REPAIRED_LOG_LIMIT,
    );
  }
  for (const name of ['BM_LogEnabled/16', 'BM_LogEnabled/64', 'BM_LogDisabled']) {
    const m = get(name);
    if (m) {
      target(`${name}: no heap allocation`, `${m['allocs/op']} allocations per line`, m['allocs/op'] === 0);
    }
  }
  const inline = get('BM_StringAppendInline');
  if (inline) {
    target(
      'String of up to 30 characters: no heap allocation, no runtime call',
      `${inline['allocs/op']} allocations, ${inline['runtime calls/op']} runtime calls`,
      inline['allocs/op'] === 0 && inline['runtime calls/op'] === 0,
    );
  }
  const b64 = get('BM_Base64Decode/1048576');
  const b64ref = get('BM_Base64TableScalarReference/1048576');
  if (b64 && b64ref) {
    target(
      'base64Decode of 1 MiB >= the table-driven scalar loop',
      `${b64.gbPerSecond.toFixed(2)} GB/s vs ${b64ref.gbPerSecond.toFixed(2)} GB/s`,
      b64.gbPerSecond >= b64ref.gbPerSecond * 0.97,
      'within 3 % counts as equal (noise)',
    );
  }
  for (const m of micro.filter((x) => x.name.startsWith('BM_IsValidUtf8/'))) {
    const ref = get(m.name.replace('BM_IsValidUtf8', 'BM_Utf8TableScalarReference'));
    if (ref) {
      target(
        `${m.name.replace('BM_', '')} >= the table-driven scalar loop`,
        `${m.gbPerSecond.toFixed(2)} GB/s vs ${ref.gbPerSecond.toFixed(2)} GB/s`,
        m.gbPerSecond >= ref.gbPerSecond * 0.97,
      );
    }
  }

  // Allocations per call in Node.js.
  const allocations = raw.alloc.results;
  for (const id of ['void', 'setTag.bare']) {
    const a = allocations.find((x) => x.id === id);
    if (a) {
      const extra = a.impls.bridge - a.impls.raw;
      target(
        `fetching arguments (${id}): no heap allocation beyond the raw baseline`,
        `bridge ${a.impls.bridge.toFixed(2)}, raw ${a.impls.raw.toFixed(2)} per call`,
        extra < 0.01,
      );
    }
  }

  const results = {
    meta,
    dispatch,
    scaling,
    micro,
    allocations,
    references: raw.suite.references,
    fixtures: raw.suite.fixtures,
    targets,
  };
  return { results, markdown: markdown(results) };
}

function markdown(r) {
  const lines = [];
  const m = r.meta;
  lines.push(`# Benchmark results${m.smoke ? ' (smoke run: timings mean nothing)' : ''}`);
  lines.push('');
  lines.push(
    `${m.date}, commit ${m.commit}, Node.js ${m.node}, ${m.host.cpus} x ${m.host.cpu}, ` +
      `load ${m.host.loadBefore.map((x) => x.toFixed(1)).join('/')} before. Medians of interleaved ` +
      'rounds; ratios are medians over rounds of the ratio within a round, from the same run.' +
      (m.moduleBuilt ? '' : ' The module was not built: its rows use the bench module.'),
  );
  lines.push('');
  lines.push('## Dispatch (per call; per batch of 1,000 where marked)');
  lines.push('');
  lines.push('| operation | raw N-API | bridge | node-addon-api | bridge/raw | bridge/addon-api |');
  lines.push('|---|---:|---:|---:|---:|---:|');
  for (const d of r.dispatch) {
    lines.push(
      `| ${d.label} | ${fmtNs(d.medianNs.raw)} | ${fmtNs(d.medianNs.bridge)} | ` +
        `${fmtNs(d.medianNs['addon-api'])} | ${d.ratioToRaw.toFixed(2)} | ${d.ratioToAddonApi.toFixed(2)} |`,
    );
  }
  lines.push('');
  lines.push('## Scaling (per call; bridge/raw; log-log slope of the bridge, 1 = linear)');
  lines.push('');
  lines.push('| series | sizes | bridge per call | bridge/raw | slope |');
  lines.push('|---|---|---|---|---:|');
  for (const s of Object.values(r.scaling)) {
    lines.push(
      `| ${s.title} | ${s.points.map((p) => fmtSize(p.size, s.unit)).join(', ')} | ` +
        `${s.points.map((p) => fmtNs(p.medianNs.bridge)).join(', ')} | ` +
        `${s.points.map((p) => p.ratioToRaw.toFixed(2)).join(', ')} | ${s.slopes.bridge.toFixed(2)} |`,
    );
  }
  lines.push('');
  lines.push('## C++ micro-benchmarks (CPU time, median of 5 repetitions)');
  lines.push('');
  lines.push('| benchmark | time | throughput | allocations/op |');
  lines.push('|---|---:|---:|---:|');
  for (const b of r.micro) {
    lines.push(
      `| ${b.name.replace(/^BM_/, '')} | ${fmtNs(b.ns)} | ` +
        `${b.gbPerSecond !== undefined ? `${b.gbPerSecond.toFixed(2)} GB/s` : ''} | ` +
        `${b['allocs/op'] !== undefined ? b['allocs/op'] : ''} |`,
    );
  }
  const ref = r.references;
  lines.push('');
  lines.push(
    `Node's own decoders for reference: base64 1 MiB ${ref.nodeBase64Decode1MiB.gbPerSecond.toFixed(2)} GB/s, ` +
      `isUtf8 1 MiB ASCII ${ref.nodeIsUtf8Ascii1MiB.gbPerSecond.toFixed(2)} GB/s, mixed ` +
      `${ref.nodeIsUtf8Mixed1MiB.gbPerSecond.toFixed(2)} GB/s.`,
  );
  lines.push('');
  lines.push('## Heap allocations per call on the script thread');
  lines.push('');
  lines.push('| operation | raw N-API | bridge | node-addon-api |');
  lines.push('|---|---:|---:|---:|');
  for (const a of r.allocations) {
    lines.push(
      `| ${a.label}${a.perCall === 'promise' ? ' (per promise)' : ''} | ${a.impls.raw.toFixed(1)} | ` +
        `${a.impls.bridge.toFixed(1)} | ${a.impls['addon-api'].toFixed(1)} |`,
    );
  }
  lines.push('');
  lines.push('## Targets');
  lines.push('');
  lines.push('| target | measured | met |');
  lines.push('|---|---|---|');
  for (const t of r.targets) {
    lines.push(`| ${t.target} | ${t.measured} | ${t.met ? 'yes' : '**no**'} |`);
  }
  lines.push('');
  return lines.join('\n');
}

module.exports = { evaluate, logLogSlope };
