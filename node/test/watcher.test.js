'use strict';
// The local watcher, polled on the binding's thread: events, async
// iteration, close, and a start that fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const t = require('..');

function tempDir(tt) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-'));
  tt.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Waits for a batch naming want, writing until one comes (a first write can
// land before the watch of a new folder is in place) or the deadline passes.
async function changeNaming(next, want, write, deadlineMs = 20000) {
  const deadline = Date.now() + deadlineMs;
  write();
  while (Date.now() < deadline) {
    const paths = await next(500);
    if (paths.includes(want)) return paths;
    if (paths.length === 0) write();
  }
  assert.fail(`no change naming ${want} within ${deadlineMs} ms`);
}

test('changes arrive as events and through async iteration', async (tt) => {
  const dir = tempDir(tt);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.mkdirSync(path.join(dir, '.hidden'));
  const watcher = await t.Watcher.open(dir, { intervalMs: 20 });
  try {
    const file = path.join(dir, 'src', 'a.py');
    const seen = [];
    watcher.on('change', (paths) => seen.push(...paths));
    const paths = await changeNaming((ms) => watcher.wait({ timeoutMs: ms }), file,
      () => fs.writeFileSync(file, 'x = 1\n'));
    assert.ok(paths.every((p) => path.isAbsolute(p)));
    assert.ok(seen.includes(file), 'the emitter saw what wait() saw');

    const iterator = watcher[Symbol.asyncIterator]();
    const other = path.join(dir, 'b.py');
    const next = (ms) => Promise.race([iterator.next().then((r) => r.value),
      new Promise((resolve) => setTimeout(() => resolve([]), ms))]);
    fs.writeFileSync(path.join(dir, '.hidden', 'ignored'), 'x');
    const batch = await changeNaming(next, other, () => fs.writeFileSync(other, 'y'));
    assert.ok(!batch.some((p) => p.includes('.hidden')), 'hidden paths are left out');
  } finally {
    await watcher.close();
  }
  assert.equal(watcher.closed, true);
});

test('close ends iteration and stops events; asyncDispose closes', async (tt) => {
  const dir = tempDir(tt);
  const watcher = await t.Watcher.open(dir, { intervalMs: 10 });
  const iteration = (async () => {
    const got = [];
    for await (const paths of watcher) got.push(paths);
    return got;
  })();
  await new Promise((resolve) => setTimeout(resolve, 30));
  const closed = once(watcher, 'close');
  await watcher[Symbol.asyncDispose]();
  await closed;
  assert.ok(Array.isArray(await iteration));
  let late = 0;
  watcher.on('change', () => { late += 1; });
  fs.writeFileSync(path.join(dir, 'after-close'), 'x');
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(late, 0);
  assert.deepEqual(await watcher.wait({ timeoutMs: 10 }), []);
  assert.throws(() => t.localWatcherDrain(watcher.handle), t.UnknownHandleError, 'the watch itself is stopped');
});

test('a watch that cannot start rejects with WatcherStartError', async (tt) => {
  const dir = tempDir(tt);
  fs.writeFileSync(path.join(dir, 'plain'), '');
  for (const root of [path.join(dir, 'missing'), path.join(dir, 'plain')]) {
    await assert.rejects(t.Watcher.open(root), (e) => e instanceof t.WatcherStartError && e.message.includes(root));
  }
  assert.equal(await t.localWatcherStart(path.join(dir, 'missing')), 0);
});

test('an open watcher keeps the process alive until it is closed', async (tt) => {
  const { execFile } = require('node:child_process');
  // A folder of its own: the whole temporary folder can hold enough files
  // on a busy machine for the watch's first scan alone to pass the timeout.
  const dir = tempDir(tt);
  const script = `
    const t = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    t.Watcher.open(${JSON.stringify(dir)}).then((w) => {
      setTimeout(() => { console.log('closing'); w.close(); }, 300);
    });`;
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { timeout: 20000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
  assert.equal(out.trim(), 'closing', 'the process exits after close, not before and not never');
});
