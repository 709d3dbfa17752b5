'use strict';
// Finds the addon and the library. Requiring the package never fails for a
// missing library: the first call that needs it throws LibraryNotFoundError
// naming every place tried, so a host can still start and explain.
const fs = require('node:fs');
const path = require('node:path');
const { LibraryNotFoundError } = require('./errors');

const PACKAGE_DIR = path.resolve(__dirname, '..');
const LIBRARY_ENV = 'TROVANEL_LIBRARY';
const ADDON_ENV = 'TROVANEL_NODE_ADDON';
const SONAME = 'libtrovanel_native.so.1';
const NAMES = [SONAME, 'libtrovanel_native.so'];

let addon = null;
let library = null;

function addonCandidates() {
  const env = process.env[ADDON_ENV];
  if (env) return [path.resolve(env)];
  return [path.join(PACKAGE_DIR, 'build', 'trovanel.node')];
}

function loadAddon() {
  if (addon) return addon;
  const failures = [];
  for (const place of addonCandidates()) {
    if (!fs.existsSync(place)) {
      failures.push(`${place}: no such file`);
      continue;
    }
    try {
      addon = require(place);
      return addon;
    } catch (e) {
      failures.push(`${place}: ${e.message}`);
    }
  }
  throw new LibraryNotFoundError(
    'the trovanel addon could not be loaded; tried:\n  ' + failures.join('\n  ') +
    `\nBuild it with \`npm run build\` in ${PACKAGE_DIR}, or set ${ADDON_ENV} to its path.`, failures);
}

/** The places tried for the library, in order: $TROVANEL_LIBRARY alone when
 * it is set; else the copy carried in the package (native/), the repository's
 * build-release/ when the package is the repository's node/ folder, the lib/
 * folder of the prefix the package is installed in, then the bare names for
 * the dynamic loader's own search (LD_LIBRARY_PATH, the ld.so cache, the
 * system folders). */
function libraryCandidates() {
  const env = process.env[LIBRARY_ENV];
  if (env) return [env];
  const tried = NAMES.map((n) => path.join(PACKAGE_DIR, 'native', n));
  const repo = path.dirname(PACKAGE_DIR);
  if (fs.existsSync(path.join(repo, 'include', 'trovanel', 'trovanel.h'))) {
    tried.push(path.join(repo, 'build-release', 'libtrovanel_native.so'));
  }
  // PREFIX/lib/node_modules/trovanel beside PREFIX/lib/libtrovanel_native.so.1
  // (a global install), or PROJECT/node_modules/trovanel under a prefix.
  const modules = path.dirname(PACKAGE_DIR);
  if (path.basename(modules) === 'node_modules') {
    const lib = path.dirname(modules);
    if (path.basename(lib) === 'lib') {
      tried.push(path.join(lib, SONAME), path.join(lib, 'x86_64-linux-gnu', SONAME));
    }
  }
  tried.push(...NAMES);
  return tried;
}

function loadLibrary() {
  if (library) return addon;
  const native = loadAddon();
  const already = native.loaded();
  if (already) {
    library = already;
    return native;
  }
  const failures = [];
  const explicit = Boolean(process.env[LIBRARY_ENV]);
  for (const place of libraryCandidates()) {
    if (place.includes('/') && !fs.existsSync(place)) {
      failures.push(`${place}: no such file`);
    } else {
      const r = native.load(place);
      if (typeof r === 'string') {
        library = r;
        return native;
      }
      failures.push(`${place}: ${r.error}`);
    }
    // A library named explicitly that does not load is an error in itself,
    // not a reason to pick up some other copy.
    if (explicit) break;
  }
  throw new LibraryNotFoundError(
    'libtrovanel_native could not be loaded; tried:\n  ' + failures.join('\n  ') +
    `\nSet ${LIBRARY_ENV} to the library's path (for example build-release/libtrovanel_native.so).`, failures);
}

/** The path of the library in use, loading it first. */
function libraryPath() {
  loadLibrary();
  return library;
}

module.exports = { loadAddon, loadLibrary, libraryCandidates, libraryPath, PACKAGE_DIR };
