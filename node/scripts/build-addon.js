'use strict';
// Compiles the addon with the system's C++ compiler against the headers of
// the Node that runs this script. Nothing is downloaded: node-gyp would
// fetch a header tarball, and an install has to work offline. Skipped when
// the addon is already there (a packed tarball carries it), unless --force;
// --out PATH puts it elsewhere (the benchmarks' build).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const at = process.argv.indexOf('--out');
const out = at > 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : path.join(pkg, 'build', 'trovanel.node');
const force = process.argv.includes('--force');

if (!force && fs.existsSync(out)) process.exit(0);

const includeDirs = [
  process.env.TROVANEL_NODE_INCLUDE,
  path.join(path.dirname(process.execPath), '..', 'include', 'node'),
  '/usr/include/node',
  '/usr/local/include/node',
].filter(Boolean);
const include = includeDirs.find((d) => fs.existsSync(path.join(d, 'node_api.h')));
if (!include) {
  console.error(`trovanel: no node_api.h in ${includeDirs.join(', ')}; install Node's headers ` +
    '(Debian: libnode-dev) or set TROVANEL_NODE_INCLUDE');
  process.exit(1);
}
const cxx = process.env.CXX || 'g++';
fs.mkdirSync(path.dirname(out), { recursive: true });
const tmp = `${out}.${process.pid}.tmp`;
try {
  execFileSync(cxx, ['-std=c++20', '-O2', '-Wall', '-Wextra', '-fPIC', '-shared', '-fvisibility=hidden',
    `-I${include}`, path.join(pkg, 'src', 'addon.cc'), '-o', tmp, '-pthread', '-ldl'], { stdio: 'inherit' });
  fs.renameSync(tmp, out);
} catch (e) {
  fs.rmSync(tmp, { force: true });
  console.error(`trovanel: compiling the addon with ${cxx} failed: ${e.message}`);
  process.exit(1);
}
