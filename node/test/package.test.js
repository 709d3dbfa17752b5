'use strict';
// How the package is found and loaded: the library lookup and its listing,
// the ES module face, the TypeScript types, and a packed tarball installed
// offline into a fresh project, run with nothing of trovanel in its
// environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PKG = path.resolve(__dirname, '..');

function run(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: 240000, maxBuffer: 16 << 20, ...options }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

function withoutTrovanel(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const k of Object.keys(env)) if (k.startsWith('TROVANEL_') && !(k in extra)) delete env[k];
  return env;
}

function tempDir(tt) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-'));
  tt.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('require works without the library; the first call lists every place tried', async () => {
  const script = `
    const t = require(${JSON.stringify(PKG)});
    try { t.workspaceNormalizeRemoteRoot('/a'); console.log('loaded'); }
    catch (e) { console.log(JSON.stringify({ name: e.name, base: e instanceof t.TrovanelError, tried: e.tried, message: e.message })); }`;
  const named = await run(process.execPath, ['-e', script],
    { env: { ...process.env, TROVANEL_LIBRARY: '/nonexistent/libtrovanel_native.so' } });
  const a = JSON.parse(named.stdout);
  assert.equal(a.name, 'LibraryNotFoundError');
  assert.ok(a.base);
  assert.deepEqual(a.tried, ['/nonexistent/libtrovanel_native.so: no such file'], 'a library named explicitly is the only one tried');
  assert.match(a.message, /TROVANEL_LIBRARY/);

  // With nothing named, every place in order, the loader's own search last.
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-'));
  try {
    const at = path.join(copy, 'lib', 'node_modules', 'trovanel');
    fs.mkdirSync(path.dirname(at), { recursive: true });
    fs.cpSync(PKG, at, { recursive: true, filter: (src) => !src.includes(`${path.sep}node_modules${path.sep}`) && !src.endsWith(`${path.sep}native`) });
    const addon = process.env.TROVANEL_NODE_ADDON ? { TROVANEL_NODE_ADDON: process.env.TROVANEL_NODE_ADDON } : {};
    const bare = await run(process.execPath, ['-e', script.replace(JSON.stringify(PKG), JSON.stringify(at))],
      { env: withoutTrovanel(addon) });
    if (bare.stdout.trim() === 'loaded') return;  // a trovanel is installed system-wide here
    const b = JSON.parse(bare.stdout);
    assert.equal(b.name, 'LibraryNotFoundError', bare.stdout + bare.stderr);
    const places = b.tried.map((line) => line.slice(0, line.indexOf(': ')));
    assert.deepEqual(places, [
      path.join(at, 'native', 'libtrovanel_native.so.1'),
      path.join(at, 'native', 'libtrovanel_native.so'),
      path.join(copy, 'lib', 'libtrovanel_native.so.1'),
      path.join(copy, 'lib', 'x86_64-linux-gnu', 'libtrovanel_native.so.1'),
      'libtrovanel_native.so.1',
      'libtrovanel_native.so',
    ]);
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
  }
});

test('import gives the same objects as require', async () => {
  const url = new URL(`file://${path.join(PKG, 'index.mjs')}`).href;
  const script = `
    import t, { Session, bridgeResultObject, TrovanelError } from ${JSON.stringify(url)};
    import { createRequire } from 'node:module';
    const c = createRequire(import.meta.url)(${JSON.stringify(PKG)});
    console.log(Session === c.Session && TrovanelError === c.TrovanelError && t === c,
                JSON.stringify(bridgeResultObject('{"ok":true,"result":{"a":1}}')));`;
  const r = await run(process.execPath, ['--input-type=module', '-e', script]);
  assert.equal(r.stdout.trim(), 'true {"a":1}', r.stderr);
});

test('every export is there, named after the C function', () => {
  const header = fs.readFileSync(path.join(PKG, '..', 'include', 'trovanel', 'trovanel.h'), 'utf8');
  const names = [...header.matchAll(/^TROVANEL_API \w+ (trovanel_\w+)\(/gm)].map((m) => m[1]);
  assert.equal(names.length, 50);
  const t = require('..');
  const dts = fs.readFileSync(path.join(PKG, 'index.d.ts'), 'utf8');
  const esm = fs.readFileSync(path.join(PKG, 'index.mjs'), 'utf8');
  for (const c of names) {
    const js = c.slice('trovanel_'.length).replace(/_([a-z])/g, (_, ch) => ch.toUpperCase());
    assert.equal(typeof t[js], 'function', js);
    assert.match(dts, new RegExp(`export function ${js}\\(`), `${js} typed`);
    assert.match(esm, new RegExp(`\\b${js}\\b`), `${js} in index.mjs`);
  }
});

const tsc = [path.join(PKG, 'node_modules', '.bin', 'tsc')].find((p) => fs.existsSync(p));
test('the types compile under tsc --strict', { skip: tsc ? false : 'no tsc: npm install in node/' }, async () => {
  const r = await run(tsc, ['-p', path.join(__dirname, 'types', 'tsconfig.json')]);
  assert.equal(r.code, 0, r.stdout + r.stderr);
});

const library = process.env.TROVANEL_LIBRARY;
const bridge = process.env.TROVANEL_BRIDGE;
const npm = (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, 'npm')));
test('a packed tarball installs offline and runs with its own library and bridge',
  { skip: !npm ? 'no npm' : library && bridge ? false : 'needs TROVANEL_LIBRARY and TROVANEL_BRIDGE' }, async (tt) => {
    const dir = tempDir(tt);
    // Packed from a copy, so the test writes nothing into the source tree.
    const src = path.join(dir, 'src');
    fs.cpSync(PKG, src, { recursive: true, filter: (s) => !/[/\\](node_modules|build|native)$/.test(s) });
    fs.copyFileSync(path.join(PKG, '..', 'LICENSE'), path.join(src, 'LICENSE'));
    const npmEnv = { ...process.env, npm_config_cache: path.join(dir, 'npm-cache'), npm_config_update_notifier: 'false' };
    const packed = await run('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: src, env: npmEnv });
    assert.equal(packed.code, 0, packed.stderr);
    const tarball = path.join(dir, packed.stdout.trim().split('\n').pop());
    const project = path.join(dir, 'project');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"host","version":"0.0.0","private":true}');
    const installed = await run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball],
      { cwd: project, env: withoutTrovanel({ npm_config_cache: npmEnv.npm_config_cache }) });
    assert.equal(installed.code, 0, installed.stdout + installed.stderr);
    const script = `
      const t = require('trovanel');
      (async () => {
        const s = await t.Session.open({ key: 'local' });
        const a = await s.request('bridge/ping');
        await s.close();
        console.log(JSON.stringify({ lib: t.libraryPath(), bridge: s.bridge, ok: a.ok }));
      })().catch((e) => { console.error(e); process.exit(1); });`;
    const r = await run(process.execPath, ['-e', script], { cwd: project, env: withoutTrovanel() });
    assert.equal(r.code, 0, r.stderr);
    const seen = JSON.parse(r.stdout);
    const home = path.join(project, 'node_modules', 'trovanel', 'native');
    assert.equal(seen.ok, true);
    assert.equal(path.dirname(seen.lib), home);
    assert.equal(seen.bridge, path.join(home, 'trovanel-bridge'));
  });

test('the JavaScript snippets of both READMEs run as shown',
  { skip: library && bridge ? false : 'needs TROVANEL_LIBRARY and TROVANEL_BRIDGE' }, async (tt) => {
    const dir = tempDir(tt);
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(PKG, path.join(dir, 'node_modules', 'trovanel'));
    for (const readme of [path.join(PKG, '..', 'README.md'), path.join(PKG, 'README.md')]) {
      const snippets = [...fs.readFileSync(readme, 'utf8').matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
      assert.ok(snippets.length > 0, readme);
      for (const [i, code] of snippets.entries()) {
        const file = path.join(dir, `snippet-${path.basename(path.dirname(readme))}-${i}.mjs`);
        fs.writeFileSync(file, code);
        const r = await run(process.execPath, [file], { cwd: dir });
        assert.equal(r.code, 0, `${readme} snippet ${i}:\n${code}\n${r.stderr}`);
      }
    }
  });
