#!/usr/bin/env node
'use strict';
// Draws the scaling results as one SVG: a log-log panel per series (time per call over size) with
// the three implementations and a dashed slope-1 line through the bridge's largest point, so that
// linear growth shows as lines parallel to it.
//
//   node bench/plot.js <results.json> <out.svg>

const fs = require('node:fs');

const PANEL_W = 330;
const PANEL_H = 250;
const MARGIN = { left: 64, right: 16, top: 34, bottom: 44 };
const COLUMNS = 3;
const ORDER = [
  'keys.fromScript',
  'depth.fromScript',
  'envelope.bare',
  'keys.roundTrip',
  'depth.roundTrip',
  'envelope.module',
];
// Drawn in this order: the bridge last, on top.
const STYLE = {
  raw: { color: '#555555', label: 'raw N-API', width: 1.4 },
  'addon-api': { color: '#d9822b', label: 'node-addon-api', width: 1.4 },
  bridge: { color: '#1f5fbf', label: 'bridge', width: 2 },
};

function escape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function fmtTime(ns) {
  if (ns >= 1e6) {
    return `${ns / 1e6} ms`;
  }
  if (ns >= 1e3) {
    return `${ns / 1e3} µs`;
  }
  return `${ns} ns`;
}

function fmtSize(size, unit) {
  if (unit === 'byte') {
    if (size >= 1 << 20) {
      return `${size / (1 << 20)} MiB`;
    }
    return size >= 1024 ? `${size / 1024} KiB` : `${size} B`;
  }
  return String(size);
}

function panel(series, x0, y0) {
  const out = [];
  const w = PANEL_W - MARGIN.left - MARGIN.right;
  const h = PANEL_H - MARGIN.top - MARGIN.bottom;
  const points = series.points;
  const sizes = points.map((p) => p.size);
  const times = points.flatMap((p) => Object.values(p.medianNs)).filter((t) => t > 0);
  const lx0 = Math.log10(Math.min(...sizes));
  const lx1 = Math.log10(Math.max(...sizes));
  const ly0 = Math.floor(Math.log10(Math.min(...times)));
  const ly1 = Math.ceil(Math.log10(Math.max(...times)));
  const sx = (size) => x0 + MARGIN.left + ((Math.log10(size) - lx0) / (lx1 - lx0 || 1)) * w;
  const sy = (ns) => y0 + MARGIN.top + h - ((Math.log10(ns) - ly0) / (ly1 - ly0 || 1)) * h;

  out.push(
    `<text x="${x0 + PANEL_W / 2}" y="${y0 + 18}" text-anchor="middle" font-size="12" ` +
      `font-weight="bold">${escape(series.title)}</text>`,
  );
  out.push(
    `<rect x="${x0 + MARGIN.left}" y="${y0 + MARGIN.top}" width="${w}" height="${h}" ` +
      'fill="none" stroke="#999"/>',
  );
  for (let e = ly0; e <= ly1; e++) {
    const y = sy(10 ** e);
    out.push(
      `<line x1="${x0 + MARGIN.left}" y1="${y}" x2="${x0 + MARGIN.left + w}" y2="${y}" stroke="#eee"/>`,
    );
    out.push(
      `<text x="${x0 + MARGIN.left - 4}" y="${y + 4}" text-anchor="end" font-size="10">` +
        `${escape(fmtTime(10 ** e))}</text>`,
    );
  }
  for (const size of sizes) {
    const x = sx(size);
    out.push(
      `<line x1="${x}" y1="${y0 + MARGIN.top + h}" x2="${x}" y2="${y0 + MARGIN.top + h + 4}" stroke="#999"/>`,
    );
    out.push(
      `<text x="${x}" y="${y0 + MARGIN.top + h + 16}" text-anchor="middle" font-size="9">` +
        `${escape(fmtSize(size, series.unit))}</text>`,
    );
  }
  out.push(
    `<text x="${x0 + MARGIN.left + w / 2}" y="${y0 + PANEL_H - 8}" text-anchor="middle" ` +
      `font-size="10">${escape(series.unit === 'byte' ? 'envelope bytes' : `${series.unit}s`)}, ` +
      `bridge slope ${series.slopes.bridge.toFixed(2)}</text>`,
  );

  // Slope 1 through the bridge's largest point.
  const last = points[points.length - 1];
  const first = points[0];
  const refStart = last.medianNs.bridge * (first.size / last.size);
  if (refStart > 0) {
    const clampLow = Math.max(refStart, 10 ** ly0);
    const startSize = last.size * (clampLow / last.medianNs.bridge);
    out.push(
      `<line x1="${sx(startSize)}" y1="${sy(clampLow)}" x2="${sx(last.size)}" ` +
        `y2="${sy(last.medianNs.bridge)}" stroke="#1f5fbf" stroke-dasharray="4 3" stroke-width="1"/>`,
    );
  }
  for (const [impl, style] of Object.entries(STYLE)) {
    const path = points
      .map((p, i) => `${i === 0 ? 'M' : 'L'}${sx(p.size).toFixed(1)},${sy(p.medianNs[impl]).toFixed(1)}`)
      .join(' ');
    out.push(`<path d="${path}" fill="none" stroke="${style.color}" stroke-width="${style.width}"/>`);
    for (const p of points) {
      out.push(
        `<circle cx="${sx(p.size).toFixed(1)}" cy="${sy(p.medianNs[impl]).toFixed(1)}" r="2.4" ` +
          `fill="${style.color}"/>`,
      );
    }
  }
  return out.join('\n');
}

function writeSvg(results, file) {
  const series = ORDER.filter((name) => results.scaling[name]).map((name) => results.scaling[name]);
  const rows = Math.ceil(series.length / COLUMNS);
  const width = PANEL_W * COLUMNS;
  const height = PANEL_H * rows + 40;
  const parts = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" ` +
      `viewBox="0 0 ${width} ${height}" font-family="sans-serif">`,
    `<rect width="${width}" height="${height}" fill="white"/>`,
  ];
  let lx = 16;
  for (const style of Object.values(STYLE)) {
    parts.push(`<rect x="${lx}" y="12" width="14" height="4" fill="${style.color}"/>`);
    parts.push(`<text x="${lx + 18}" y="18" font-size="11">${escape(style.label)}</text>`);
    lx += 130;
  }
  parts.push(
    `<line x1="${lx}" y1="14" x2="${lx + 14}" y2="14" stroke="#1f5fbf" stroke-dasharray="4 3"/>`,
    `<text x="${lx + 18}" y="18" font-size="11">linear growth</text>`,
    `<text x="${width - 16}" y="18" font-size="10" text-anchor="end">` +
      `${escape(results.meta.date)}${results.meta.smoke ? ' (smoke run)' : ''}</text>`,
  );
  series.forEach((s, i) => {
    parts.push(panel(s, (i % COLUMNS) * PANEL_W, 30 + Math.floor(i / COLUMNS) * PANEL_H));
  });
  parts.push('</svg>');
  fs.writeFileSync(file, `${parts.join('\n')}\n`);
}

if (require.main === module) {
  const [input, output] = process.argv.slice(2);
  if (!input || !output) {
    process.stderr.write('usage: plot.js <results.json> <out.svg>\n');
    process.exit(2);
  }
  writeSvg(JSON.parse(fs.readFileSync(input, 'utf8')), output);
}

module.exports = { writeSvg };
