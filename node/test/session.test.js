'use strict';
// Session against the real bridge (key "local"): answers parsed, ids unique
// across worker threads, exact stamps through a conditional write, blocking
// calls off both the event loop and libuv's pool, many calls queued.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const t = require('..');

function tempDir(tt) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-'));
  tt.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('a session opens, answers parsed, and closes', async () => {
  const session = await t.Session.open({ key: 'local' });
  assert.equal(session.handshake.transport, 'local');
  assert.equal(session.helperRevision, session.handshake.helper_revision);
  const answer = await session.request('bridge/ping');
  assert.equal(answer.ok, true);
  assert.equal(answer.result.pong, true);
  assert.match(answer.id, /^node_\d+_\d+$/);
  const bad = await session.request('no/such/method', {}, { timeoutMs: 5000 });
  assert.equal(bad.ok, false);
  assert.equal(bad.error.code, 'unknown_method');
  await assert.rejects(session.call('no/such/method'), (e) => e instanceof t.ResponseError && e.errorCode === 'unknown_method');
  assert.equal(session.isActive(), true);
  assert.equal(await session[Symbol.asyncDispose](), true);
  assert.equal(session.isActive(), false);
  assert.equal(await session.close(), false, 'a second close does nothing');
  await assert.rejects(session.request('bridge/ping'), t.SessionMissingError);
});

test('open failures reject with SessionOpenError', async () => {
  await assert.rejects(t.Session.open({ key: 'node-missing', bridge: '/nonexistent/bridge', helperRevision: '1' }),
    (e) => e instanceof t.SessionOpenError && e.kind === 'spawn_failed' && /No such file/.test(e.message));
  await assert.rejects(t.Session.open({ key: 'node-no-revision', bridge: '/nonexistent/bridge' }),
    (e) => e instanceof t.SessionOpenError && e.kind === 'spawn_failed');
  await assert.rejects(t.Session.open({ key: 'local', helperRevision: '0.0.0-none' }),
    (e) => e instanceof t.SessionOpenError && e.kind === 'helper_revision_unavailable');
});

test('a stamp read from the bridge is exact enough for the next write\'s expect', async (tt) => {
  const dir = tempDir(tt);
  const file = path.join(dir, 'stamped.txt');
  fs.writeFileSync(file, 'one');
  await using_(await t.Session.open({ key: 'local' }), async (session) => {
    const stat = await session.call('file/stat', { remote_absolute_path: file });
    const { mtime_ns, size_bytes } = stat.metadata;
    assert.equal(typeof mtime_ns, 'bigint');
    assert.equal(BigInt(fs.statSync(file, { bigint: true }).mtimeNs), mtime_ns);
    // What a host taking the stamp from JSON.parse would send.
    const rounded = { mtime_ns: Number(mtime_ns), size_bytes: Number(size_bytes) };
    if (BigInt(rounded.mtime_ns) !== mtime_ns) {
      const refused = await session.request('file/write', { remote_absolute_path: file, body_b64: 'dHdv', expect: rounded });
      assert.equal(refused.ok, false);
      assert.equal(refused.error.code, 'write_conflict');
    }
    const written = await session.request('file/write',
      { remote_absolute_path: file, body_b64: 'dHdv', expect: { mtime_ns, size_bytes } });
    assert.equal(written.ok, true, JSON.stringify(written.error));
    assert.equal(fs.readFileSync(file, 'utf8'), 'two');
  });
});

// `await using` is not in this Node's syntax yet; this is what it does.
async function using_(resource, body) {
  try {
    return await body(resource);
  } finally {
    await resource[Symbol.asyncDispose]();
  }
}

test('hundreds of requests at once queue and all get their own answers', async () => {
  await using_(await t.Session.open({ key: 'local' }), async (session) => {
    const count = 600;
    const answers = await Promise.all(Array.from({ length: count }, (_, i) =>
      session.request('file/stat', { remote_absolute_path: i % 2 ? '/' : '/nonexistent-' + i })));
    assert.equal(new Set(answers.map((a) => a.id)).size, count);
    answers.forEach((a, i) => assert.equal(a.ok, i % 2 === 1, `answer ${i}`));
  });
});

test('blocking calls leave libuv\'s pool and the event loop free', async (tt) => {
  const dir = tempDir(tt);
  fs.writeFileSync(path.join(dir, 'f'), 'x');
  await using_(await t.Session.open({ key: 'local' }), async (session) => {
    // Eight requests that the bridge answers under another id: each holds
    // its call for the whole timeout. On libuv's four threads they would
    // hold every fs call behind them.
    let settled = 0;
    const started = Date.now();
    const held = Array.from({ length: 8 }, () => {
      const id = t.nextRequestId();
      return t.brokerRequest('local', id, '{"id":"someone-else","method":"bridge/ping"}', 5000)
        .then((o) => { settled += 1; return o; });
    });
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 1);
    for (let i = 0; i < 8; i++) await fs.promises.readFile(path.join(dir, 'f'));
    await fs.promises.stat(dir);
    const settledWhenFsDone = settled;
    const outcomes = await Promise.all(held);
    const took = Date.now() - started;
    clearInterval(timer);
    // Held long enough that the fs calls end first even on a loaded machine.
    assert.ok(took < 30000, `the held calls ran side by side (${took} ms; one after another is 40 s)`);
    assert.equal(settledWhenFsDone, 0, 'fs calls finished while every held request was still out');
    assert.ok(ticks > 0, 'timers ran meanwhile');
    for (const o of outcomes) assert.equal(o.kind, 'timeout');
    void session;
  });
});

test('request ids stay unique across worker threads sharing a bridge', async () => {
  const session = await t.Session.open({ key: 'local' });
  try {
    const script = `
      const { parentPort } = require('node:worker_threads');
      const t = require(${JSON.stringify(path.resolve(__dirname, '..'))});
      (async () => {
        const s = await t.Session.open({ key: 'local' });
        const answers = await Promise.all(Array.from({ length: 150 }, () => s.request('bridge/ping')));
        parentPort.postMessage(answers.map((a) => [a.id, a.ok]));
      })().catch((e) => parentPort.postMessage(String(e)));`;
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(script, { eval: true });
      w.once('message', resolve);
      w.once('error', reject);
    });
    const mine = Promise.all(Array.from({ length: 150 }, () => session.request('bridge/ping')));
    const [a, b, c] = await Promise.all([run(), run(), mine]);
    assert.ok(Array.isArray(a) && Array.isArray(b), `${a} ${b}`);
    const all = [...a, ...b, ...c.map((x) => [x.id, x.ok])];
    assert.equal(all.length, 450);
    assert.ok(all.every(([, ok]) => ok === true));
    assert.equal(new Set(all.map(([id]) => id)).size, 450);
  } finally {
    await session.close();
  }
});

test('open transaction and hydration through a session', async (tt) => {
  const dir = tempDir(tt);
  const remote = path.join(dir, 'remote');
  const mirror = path.join(dir, 'mirror');
  fs.mkdirSync(path.join(remote, 'pkg'), { recursive: true });
  fs.writeFileSync(path.join(remote, 'pkg', '__init__.py'), 'x = 1\n');
  fs.writeFileSync(path.join(remote, 'pyproject.toml'), '[project]\n');
  fs.writeFileSync(path.join(remote, 'logo.png'), Buffer.from([0x89, 0, 1]));
  await using_(await t.Session.open({ key: 'local' }), async (session) => {
    const report = t.bridgeParseMirrorResult(JSON.stringify(
      await session.request('mirror', { remote_root: remote, local_root: mirror })));
    assert.equal(report.file_placeholders_created, 3);
    const ok = await session.openFile(path.join(remote, 'pyproject.toml'), path.join(dir, 'cache', 'p.toml'));
    assert.equal(ok.outcome, 'OK');
    assert.equal(ok.bytes_written, 10);
    assert.equal(ok.metadata.size_bytes, 10n);
    const binary = await session.openFile(path.join(remote, 'logo.png'), path.join(dir, 'cache', 'l.png'));
    assert.equal(binary.outcome, 'BLOCKED_BINARY_HEURISTIC');
    const missing = await session.openFile(path.join(remote, 'gone'), path.join(dir, 'cache', 'g'));
    assert.equal(missing.outcome, 'REMOTE_NOT_FOUND');
    const hydrated = await session.hydrate(mirror, remote, ['__init__.py', 'pyproject.toml'], { maxWorkers: 2 });
    assert.equal(hydrated.failed, 0);
    assert.equal(hydrated.hydrated.length, 2);
    assert.equal(fs.readFileSync(path.join(mirror, 'pkg', '__init__.py'), 'utf8'), 'x = 1\n');
    assert.equal(typeof hydrated.hydrated[0].metadata.mtime_ns, 'bigint');
  });
});
