'use strict';
// The binding's cost against the cheapest call of the same export, and 200
// concurrent requests with the event loop's longest stall.
//
// Per call: the binding's function (arguments checked, result code mapped,
// JSON parsed with exact integers) against two baselines: the same export
// called through koffi, an FFI package from npm (a caller-owned buffer, the
// NUL-ended text decoded, JSON.parse for JSON exports: what a host written
// with an FFI package does), and a raw call through the addon itself (one
// text in, this thread's buffer, a string back), the least any caller pays.
// Five interleaved repetitions; the fastest of each, since noise on a shared
// machine only ever adds time.
//
// Concurrent: 200 bridge/ping requests started at once on a local session,
// each timed from its call to its answer; the longest gap between two runs
// of the event loop while they were out (monitorEventLoopDelay, 1 ms
// resolution, and a 1 ms interval timer). Seven rounds after a warm-up.
//
//   TROVANEL_LIBRARY=build-release/libtrovanel_native.so \
//   TROVANEL_BRIDGE=build-release/programs/trovanel-bridge node node/bench/binding_overhead.js
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const t = require('..');
const native = require('../lib/native');

const raw = native.loadLibrary();

const LINE = '{"id":"r1","ok":true,"result":{"size":12,"kind":"file"}}';
const ROOT = '/srv//app/./src/pkg';

function rawRoot(s) {
  const r = raw.rawNormalizeRoot(s);
  if (typeof r !== 'string') throw new Error('unexpected result');
  return r;
}
function rawResult(s) {
  const r = raw.rawResultObject(s);
  if (typeof r !== 'string') throw new Error('unexpected result');
  return JSON.parse(r);
}

// koffi is a development dependency (npm install in node/); without it the
// FFI column is left out.
function ffiCalls() {
  let koffi;
  try {
    koffi = require('koffi');
  } catch {
    return null;
  }
  const lib = koffi.load(native.libraryPath());
  const buf = Buffer.alloc(1 << 16);
  const text = (rc) => {
    if (rc !== 0) throw new Error(`unexpected result ${rc}`);
    return buf.toString('utf8', 0, buf.indexOf(0));
  };
  const root = lib.func('int32_t trovanel_workspace_normalize_remote_root(const char *, uint8_t *, size_t)');
  const result = lib.func('int32_t trovanel_bridge_result_object(const char *, uint8_t *, size_t)');
  return {
    root: (s) => text(root(s, buf, buf.length)),
    result: (s) => JSON.parse(text(result(s, buf, buf.length))),
  };
}
const ffi = ffiCalls();

const CASES = [
  ['workspaceNormalizeRemoteRoot', (s) => t.workspaceNormalizeRemoteRoot(s), rawRoot, ffi && ffi.root, ROOT],
  ['bridgeResultObject', (s) => t.bridgeResultObject(s), rawResult, ffi && ffi.result, LINE],
];

function perCall(fn, arg, calls) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) fn(arg);
  return Number(process.hrtime.bigint() - start) / calls;
}

function overhead(calls) {
  console.log(`per call, fastest of 5 interleaved runs of ${calls} calls:`);
  for (const [name, binding, bare, viaFfi, arg] of CASES) {
    if (viaFfi && JSON.stringify(viaFfi(arg)) !== JSON.stringify(binding(arg))) {
      throw new Error(`${name}: the FFI call gives another result`);
    }
    const fns = [binding, bare, viaFfi].filter(Boolean);
    for (const fn of fns) perCall(fn, arg, calls / 10);
    const best = fns.map(() => Infinity);
    for (let i = 0; i < 5; i++) {
      fns.forEach((fn, k) => {
        best[k] = Math.min(best[k], perCall(fn, arg, calls));
      });
    }
    const [b, r, f] = best;
    let line = `  ${name.padEnd(30)} binding ${b.toFixed(0).padStart(5)} ns`;
    if (f !== undefined) line += `  ffi (koffi) ${f.toFixed(0).padStart(5)} ns  ratio ${(b / f).toFixed(2)}x (goal <= 1.5x)`;
    line += `  raw addon ${r.toFixed(0).padStart(5)} ns  ratio ${(b / r).toFixed(2)}x`;
    console.log(line);
  }
  if (!ffi) console.log('  (koffi is not installed: npm install in node/ adds the FFI baseline)');
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function concurrent(session, count) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  let last = performance.now();
  let gap = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  }, 1);
  h.enable();
  const start = performance.now();
  const times = await Promise.all(Array.from({ length: count }, async () => {
    const t0 = performance.now();
    const a = await session.request('bridge/ping');
    if (!a.ok) throw new Error('ping failed');
    return performance.now() - t0;
  }));
  const wall = performance.now() - start;
  h.disable();
  clearInterval(timer);
  times.sort((a, b) => a - b);
  // The interval timer's own gap includes its 1 ms period.
  return { p50: pct(times, 50), p99: pct(times, 99), wall, stall: Math.max(h.max / 1e6, gap - 1) };
}

// The stall while one hydration of `files` placeholders runs: the whole
// call is on the pool, so the loop only sees the report arrive.
async function hydration(session, files) {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-bench-'));
  try {
    const remote = path.join(dir, 'remote');
    for (let i = 0; i < files; i++) {
      const sub = path.join(remote, `pkg${i % 20}`);
      fs.mkdirSync(sub, { recursive: true });
      fs.writeFileSync(path.join(sub, `m${i}.py`), `x = ${i}\n`.repeat(40));
    }
    const names = Array.from({ length: files }, (_, i) => `m${i}.py`);
    const rounds = [];
    for (let r = 0; r < 3; r++) {
      const mirror = path.join(dir, `mirror${r}`);
      const m = await session.call('mirror', { remote_root: remote, local_root: mirror });
      if (m.file_placeholders_created !== files) throw new Error('mirror incomplete');
      const h = monitorEventLoopDelay({ resolution: 1 });
      h.enable();
      const start = performance.now();
      const report = await session.hydrate(mirror, remote, names, { maxWorkers: 4 });
      const wall = performance.now() - start;
      h.disable();
      if (report.hydrated.length !== files) throw new Error('hydration incomplete');
      rounds.push({ wall, stall: h.max / 1e6 });
    }
    const worst = Math.max(...rounds.map((r) => r.stall));
    const wall = rounds.map((r) => r.wall).sort((a, b) => a - b)[1];
    console.log(`hydration of ${files} files (4 workers), 3 rounds: ${wall.toFixed(1)} ms (median), ` +
      `longest event-loop stall ${worst.toFixed(2)} ms (worst round)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const calls = Number(process.argv[2] || 200000);
  overhead(calls);
  const session = await t.Session.open({ key: 'local' });
  try {
    await concurrent(session, 200);
    const rounds = [];
    for (let i = 0; i < 7; i++) rounds.push(await concurrent(session, 200));
    const med = (k) => rounds.map((r) => r[k]).sort((a, b) => a - b)[3];
    const worst = Math.max(...rounds.map((r) => r.stall));
    console.log(`200 concurrent bridge/ping requests, 7 rounds (median of rounds; pool of ${raw.poolSize()} threads):`);
    console.log(`  p50 ${med('p50').toFixed(2)} ms  p99 ${med('p99').toFixed(2)} ms  all 200 in ${med('wall').toFixed(2)} ms`);
    console.log(`  longest event-loop stall ${med('stall').toFixed(2)} ms (median round), ${worst.toFixed(2)} ms (worst round); goal < 5 ms`);
    await hydration(session, 573);
  } finally {
    await session.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
