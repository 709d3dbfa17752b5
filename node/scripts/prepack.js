'use strict';
// Before `npm pack`: the addon compiled, and the library, the bridge and its
// helper copied into native/, so the tarball installs and runs on another
// machine of this kind with no compiler and no trovanel install. They come
// from $TROVANEL_LIBRARY / $TROVANEL_BRIDGE when set, else from the
// repository's build-release/ (bash scripts/build).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
execFileSync(process.execPath, [path.join(__dirname, 'build-addon.js'), '--force'], { stdio: 'inherit' });

const release = path.join(pkg, '..', 'build-release');
const library = process.env.TROVANEL_LIBRARY || path.join(release, 'libtrovanel_native.so');
const bridge = process.env.TROVANEL_BRIDGE || path.join(release, 'programs', 'trovanel-bridge');
const helper = path.join(path.dirname(bridge), 'trovanel-helper');
const licence = path.join(pkg, '..', 'LICENSE');
if (fs.existsSync(licence)) fs.copyFileSync(licence, path.join(pkg, 'LICENSE'));
const dest = path.join(pkg, 'native');
fs.rmSync(dest, { recursive: true, force: true });
fs.mkdirSync(dest);
for (const [from, name] of [[library, 'libtrovanel_native.so.1'], [bridge, 'trovanel-bridge'], [helper, 'trovanel-helper']]) {
  if (!fs.existsSync(from)) {
    console.error(`trovanel: ${from} not found; build it first (bash scripts/build) or set TROVANEL_LIBRARY/TROVANEL_BRIDGE`);
    process.exit(1);
  }
  const to = path.join(dest, name);
  fs.copyFileSync(fs.realpathSync(from), to);
  fs.chmodSync(to, 0o755);
  // A build with debug information would triple the tarball.
  try {
    execFileSync('strip', ['--strip-debug', to], { stdio: 'ignore' });
  } catch (_) {
    // no strip here: the copy stays as built
  }
}
