// Compiled with tsc --strict --noEmit by the tests: a host's use of the
// package must type-check as written, and the unions must narrow.
import * as trovanel from 'trovanel';
import { Session, Watcher, TrovanelError, RequestTimeoutError } from 'trovanel';

async function host(): Promise<bigint> {
  const session = await Session.open({ key: 'local', timeoutMs: 10000 });
  const answer = await session.request<{ metadata: trovanel.Metadata }>('file/stat', { remote_absolute_path: '/etc/hostname' }, { timeoutMs: 5000 });
  let mtime = 0n;
  if (answer.ok) {
    mtime = answer.result.metadata.mtime_ns;
    const size: bigint = answer.result.metadata.size_bytes;
    await session.request('file/write', { remote_absolute_path: '/tmp/x', body_b64: '', expect: { mtime_ns: mtime, size_bytes: size } });
  } else {
    const code: string = answer.error.code;
    void code;
  }
  const opened = await session.openFile('/etc/hostname', '/tmp/cache/hostname', { maxBytes: 1 << 20 });
  switch (opened.outcome) {
    case 'OK': { const n: number = opened.bytes_written; void n; break; }
    case 'BLOCKED_BY_POLICY': { const r: string = opened.unsupported_reason; void r; break; }
    case 'REMOTE_NOT_FOUND':
    case 'TRANSPORT_ERROR': { const d: string = opened.detail; void d; break; }
    case 'BLOCKED_BINARY_HEURISTIC': break;
  }
  const outcome = await trovanel.brokerRequest('local', trovanel.nextRequestId(), '{}', 1000);
  if (outcome.kind === 'response') {
    const ok: boolean = outcome.response.ok;
    void ok;
  } else if (outcome.kind === 'broken_pipe') {
    const e: string = outcome.error;
    void e;
  }
  const open = await trovanel.brokerOpenSession('local', 'trovanel-bridge', '1.0.0-p3', { A: 'b' });
  if (open.kind === 'process_died') { const c: number | null = open.exit_code; void c; }
  try {
    await session.request('bridge/ping');
  } catch (e) {
    if (e instanceof RequestTimeoutError) { const k: string = e.kind; void k; }
    if (e instanceof TrovanelError) { const c: number | null = e.code; void c; }
  }
  await session.close();
  await session[Symbol.asyncDispose]();

  const watcher = await Watcher.open('/tmp');
  watcher.on('change', (paths: string[]) => { void paths; });
  for await (const paths of watcher) { void paths.length; break; }
  await watcher.close();

  const found: string[] = await trovanel.eagerHydrateFindCandidates('/m', ['pyproject.toml']);
  const report = await trovanel.eagerHydrateApply('/m', 'local', '/r', found, { maxWorkers: 4 });
  void report.hydrated[0]?.metadata.mtime_ns;
  await trovanel.fileAtomicWrite('/tmp/x', Buffer.from('hi'));
  const decision: 0 | 1 | 2 | 3 | 4 | 5 = trovanel.fileSaveDecision([mtime, 3n, trovanel.KIND_REGULAR_FILE], null);
  void decision;
  const label: trovanel.PressureLabel = trovanel.queuePressureLabel(true, 1, 0, 10);
  void label;
  const binary: boolean = trovanel.fileIsLikelyBinary(new Uint8Array([0]));
  const valid: boolean = trovanel.bridgeResponseEnvelopeValid('{"ok":true}');
  void binary; void valid;
  const gen: bigint = trovanel.orchBumpConnectGeneration();
  return gen;
}
void host;
