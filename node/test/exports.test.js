'use strict';
// The pure exports through the binding: results shaped (text, JSON, codes
// as errors), 64-bit integers exact both ways, and the error hierarchy.
const test = require('node:test');
const assert = require('node:assert/strict');
const t = require('..');

const LINE = '{"id":"r1","ok":true,"result":{"b":1,"a":2}}';

test('pure exports give their texts, parsed where they are JSON', () => {
  const cases = [
    [() => t.bridgeResultObject(LINE), { a: 2, b: 1 }],
    [() => t.bridgeResponseStatus('{"ok":false,"error":{"code":"x"}}'), { error_code: 'x', is_error: true }],
    [() => t.bridgeParseResponsePacket('{"id":"q","ok":true}'), { id: 'q', payload: { id: 'q', ok: true } }],
    [() => t.bridgeErrorCode('{"error":{"code":"  timeout "}}'), 'timeout'],
    [() => t.bridgeErrorCode('not json'), null],
    [() => t.bridgeErrorMessage('{}', 'fallback'), 'fallback'],
    [() => t.bridgePayloadMethodLabel('{"method":"channel/dispatch","params":{"body":{"method":"file/read"}}}'), 'file/read'],
    [() => t.bridgeResponseEnvelopeValid('{"ok":true}'), true],
    [() => t.bridgeResponseEnvelopeValid('{"ok":1}'), false],
    [() => JSON.parse(t.bridgeBuildEofErrorEnvelope('r9', 'gone')).error.code, 'bridge_stdout_eof'],
    [() => t.workspaceNormalizeRemoteRoot('/srv//app/./src'), '/srv/app/src'],
    [() => t.workspaceCacheKey('host', '/srv/app').length, 16],
    [() => t.workspaceCacheKey('host', '/srv/app', null) !== t.workspaceCacheKey('host', '/srv/app', ''), true],
    [() => t.fileMapLocalToRemote('/srv/app', '/m', '/m/src/a.py'), '/srv/app/src/a.py'],
    [() => t.fileMapLocalToRemote('/srv/app', '/m', '/elsewhere/a.py'), null],
    [() => t.fileMapRemoteToLocal('/srv/app', '/srv/app/src/a.py', '/m', 16), '/m/src/a.py'],
    [() => t.fileMapExternalRemoteToLocal('/usr/lib/x.py', '/m', 16), '/m/__extern/usr/lib/x.py'],
    [() => t.fileIsExternalCachePath('/m', '/m/__extern/usr'), true],
    [() => t.fileIsLikelyBinary(Buffer.from([65, 0, 66])), true],
    [() => t.fileIsLikelyBinary('plain text'), false],
    [() => t.fileIsLikelyBinary(new Uint16Array([0x4141])), false],
    [() => t.fileOpenGuardReason(t.KIND_DIRECTORY, 1, 10, true), 2],
    [() => t.fileOpenGuardReason(0, 2n ** 63n, 2n ** 62n, true), 1],
    [() => t.fileSaveDecision([1766284800123456789n, 12, 0], [1766284800123456789n, 12, 0]), 0],
    [() => t.fileSaveDecision([1766284800123456789n, 12, 0], [1766284800123456788n, 12, 0]), 5],
    [() => t.fileSaveDecision(null, [1, 2, 0]), 1],
    [() => t.fileReloadRecommendation(true, [1, 2, 0], [1, 3, 0]), 1],
    [() => t.fileReloadRecommendation(false, [1, 2, 0], [1, 3, 0]), 2],
    [() => t.settingsNormalizePipeline(['pyright_check', ' ruff_lint ']), ['pyright_check', 'ruff_lint']],
    [() => t.settingsNormalizePipeline('not json at all'), ['ruff_lint', 'pyright_check']],
    [() => t.settingsNormalizeCodeServer([{ id: 'p', type: 'lsp_stdio', argv: ['pyright'] }])[0].server_type, 'lsp_stdio'],
    [() => t.settingsNormalizeExtensions('[]'), []],
    [() => t.settingsMergeExtensionCatalog([{ id: 'a', x: 1 }], []), [{ id: 'a', x: 1 }]],
    [() => t.toolParseRuffDiagnostics([{ code: 'F401', message: 'unused', filename: 'a.py', location: { row: 3, column: 1 } }])[0].range.start, { line: 3, character: 0 }],
    [() => t.queuePressureLabel(false, 0, 1, 10), 'dropped'],
    [() => t.queueTailLabelsJson(['a', '', 'c'], 2), ['', 'c']],
    [() => t.interpreterDeriveVenvName('/home/u/.venvs/proj/bin/python'), t.interpreterDeriveVenvName(Buffer.from('/home/u/.venvs/proj/bin/python'))],
  ];
  for (const [call, expected] of cases) assert.deepEqual(call(), expected, String(call));
});

test('integers past 2^53 come back as exact bigints, and go out exact', () => {
  const line = '{"ok":true,"result":{"metadata":{"kind":"regular_file","mode":420,' +
    '"mtime_ns":1766284800123456789,"size_bytes":12},"other":9007199254740993,"small":7,"neg":-9223372036854775808,"f":2.5}}';
  const result = t.bridgeResultObject(line);
  assert.equal(result.metadata.mtime_ns, 1766284800123456789n);
  assert.equal(result.metadata.size_bytes, 12n, 'size_bytes is a bigint whatever its value');
  assert.equal(result.other, 9007199254740993n);
  assert.equal(result.neg, -9223372036854775808n);
  assert.equal(result.small, 7);
  assert.equal(result.f, 2.5);
  // Back out: the same digits, where JSON.stringify would throw or round.
  const text = t.stringifyJson({ expect: result.metadata });
  assert.match(text, /"mtime_ns":1766284800123456789[,}]/);
  assert.deepEqual(t.parseJson(text).expect, result.metadata);
  assert.equal(t.parseJson('123456789012345678901234567890'), 123456789012345678901234567890n);
  assert.equal(t.parseJson('"\\ud83d\\ude00\\u00e9"'), '😀é');
  const token = t.orchBumpConnectGeneration();
  assert.equal(typeof token, 'bigint');
  assert.equal(t.orchIsConnectTokenStale(token), false);
  assert.equal(t.orchIsConnectTokenStale(token + 1n), true);
});

test('result codes become errors of one hierarchy, with code and meaning', () => {
  const cases = [
    [() => t.bridgeResultObject('not json'), t.StatusError, 1],
    [() => t.bridgeResultObject('[1]'), t.StatusError, 2],
    [() => t.bridgeResultObject('{"ok":true}'), t.StatusError, 3],
    [() => t.bridgeExtractHandshake('{"ok":true}'), t.StatusError, 2],
    [() => t.bridgeResultObject(null), t.NullArgumentError, -1],
    [() => t.bridgeResultObject(Buffer.from([0x7b, 0xff, 0x7d])), t.InvalidUtf8Error, -2],
    [() => t.fileMapRemoteToLocal('/srv/app', '/etc/passwd', '/m', 16), t.UnmappablePathError, -3],
    [() => t.fileOpenGuardReason(7, 1, 1, true), t.NullArgumentError, -1],
    [() => t.localWatcherDrain(987654321), t.UnknownHandleError, -1],
  ];
  for (const [call, Cls, code] of cases) {
    assert.throws(call, (e) => e instanceof Cls && e instanceof t.TrovanelError && e.code === code &&
      typeof e.meaning === 'string' && e.meaning.length > 0, String(call));
  }
  assert.throws(() => t.workspaceCacheKey('a', '/b', 5), TypeError);
  assert.throws(() => t.orchIsConnectTokenStale(-1), RangeError);
  assert.throws(() => t.orchIsConnectTokenStale(2 ** 60), RangeError, 'an unsafe number is refused, not rounded');
});

test('an atomic write runs off the event loop and reports a failure as WriteFailedError', async (tt) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovanel-node-'));
  tt.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const target = path.join(dir, 'a', 'b.txt');
  const pending = t.fileAtomicWrite(target, Buffer.from('hello'));
  assert.ok(pending instanceof Promise);
  await pending;
  assert.equal(fs.readFileSync(target, 'utf8'), 'hello');
  fs.writeFileSync(path.join(dir, 'file'), '');
  await assert.rejects(t.fileAtomicWrite(path.join(dir, 'file', 'below'), 'x'),
    (e) => e instanceof t.WriteFailedError && e.code === -2147483648);
  for (const name of ['p1', 'p2']) fs.writeFileSync(path.join(dir, 'a', name), '');
  const found = await t.eagerHydrateFindCandidates(dir, ['p1', 'p2', 'b.txt']);
  assert.deepEqual(found.sort(), [path.join(dir, 'a', 'p1'), path.join(dir, 'a', 'p2')]);
});

// Numbers as JSON.parse gives them, for comparing the exact reader with it.
function rounded(v) {
  if (typeof v === 'bigint') return Number(v);
  if (Array.isArray(v)) return v.map(rounded);
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) Object.defineProperty(o, k, { value: rounded(v[k]), enumerable: true, writable: true, configurable: true });
    return o;
  }
  return v;
}

test('the exact JSON reader accepts and reads what JSON.parse does', () => {
  const cases = [
    '0', '-0', '1e400', '-1.5e-3', '[]', '{}', ' \t\n\r[1 , 2]\n', '"\\/\\b\\f\\n\\r\\t\\"\\\\"',
    '{"a":1,"a":2}', '{"__proto__":{"x":1}}', '"\\ud83d\\ude00"', '[[[[[]]]]]', '1.0', '9007199254740993',
    '', ' ', '01', '1.', '.5', '+1', '1e', '[1,]', '{"a":1,}', '{a:1}', "'x'", '"\t"', '"\\x"', '"\\u12"',
    'nul', 'true false', '[1 2]', '{"a" 1}', '"abc', '\u00a0 1', '-', '--1', '1e+', 'NaN', 'Infinity',
  ];
  // Mutations of a realistic answer, from a fixed seed.
  const base = '{"id":"r1","ok":true,"result":{"entries":[{"kind":"regular_file","mtime_ns":1766284800123456789,' +
    '"name":"a \\"b\\" \\u00e9","size_bytes":12}],"f":-1.25e+2,"n":null,"t":[true,false]}}';
  let seed = 12345;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const alphabet = '{}[]":,.-+eE0123456789 tnfrual\\/\n';
  for (let i = 0; i < 3000; i++) {
    let s = base;
    for (let k = 1 + rand(3); k > 0; k--) {
      const at = rand(s.length);
      const op = rand(3);
      const ch = alphabet[rand(alphabet.length)];
      s = op === 0 ? s.slice(0, at) + s.slice(at + 1) : op === 1 ? s.slice(0, at) + ch + s.slice(at) : s.slice(0, at) + ch + s.slice(at + 1);
    }
    cases.push(s);
  }
  let accepted = 0;
  for (const s of cases) {
    let want;
    let wantOk = true;
    try { want = JSON.parse(s); } catch (_) { wantOk = false; }
    let got;
    let gotOk = true;
    try { got = t.parseJson(s); } catch (_) { gotOk = false; }
    assert.equal(gotOk, wantOk, `accepts ${JSON.stringify(s)}`);
    if (wantOk) {
      accepted += 1;
      assert.deepStrictEqual(rounded(got), want, `reads ${JSON.stringify(s)}`);
    }
  }
  assert.ok(accepted > 100, `the mutations kept some valid texts (${accepted})`);
  assert.equal(Object.getPrototypeOf(t.parseJson('{"__proto__":{"x":1}}')), Object.prototype);
  assert.equal(t.parseJson('"\\ud800"'), '\ufffd', 'a lone surrogate has no UTF-8 form');
  assert.throws(() => t.parseJson('['.repeat(600) + ']'.repeat(600)), /not a JSON text/, 'nesting is bounded');
});
