#!/usr/bin/env bash
# The install and the Debian package, checked as a host author meets them.
#   package_test.sh install|pkg-config|find-package|deb BUILD_DIR WORK_DIR VERSION
# install puts the build into WORK_DIR/prefix; the consumer checks build and
# run tests/packaging/consumer against it (with the installed bridge); deb
# builds and inspects the .deb, then uses its unpacked tree from C and Python.
set -euo pipefail
mode=$1 build=$2 work=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
cc=${CC:-cc}
fail() { echo "FAIL: $*" >&2; exit 1; }
# The digest beside helper $1 still names it (its size and modification
# time), so the bridge takes its hash from there instead of hashing it.
digest_names_helper() {
  local sha crc size sec
  read -r sha crc size sec < "$1.digest" || fail "no digest beside $1"
  [ "$size $sec" = "$(stat -c '%s %Y' "$1")" ] \
    || fail "the digest beside $1 names another file: $(cat "$1.digest") against $(stat -c '%s %Y' "$1")"
  [ "$sha" = "$(sha256sum < "$1" | cut -c1-64)" ] || fail "the digest beside $1 has another hash"
}

revision_of() {  # bridge: the helper revision it carries
  "$1" --version | sed -n 's/.* helper-revision \([^ ]*\)$/\1/p'
}

run_consumer() {  # executable, bridge
  local out
  out=$("$1" "$version" "$2" "$(revision_of "$2")") || fail "$1 failed"
  [ "$out" = "$(printf 'bridge: pong\ntrovanel %s: /srv/app/src' "$version")" ] \
    || fail "consumer output: $out"
}

check_man_page() {  # the compressed page, the bridge it describes
  local page=$1 bridge=$2 text option
  [ -f "$page" ] || fail "no manual page $page"
  # Renders without a warning, and is the page of this bridge: its version,
  # its revision, every option and variable its --help names.
  zcat "$page" | groff -man -Tutf8 -ww -z 2>"$work/man-warnings" || fail "groff fails on $page"
  [ ! -s "$work/man-warnings" ] || fail "$page: $(cat "$work/man-warnings")"
  text=$(zcat "$page" | MANWIDTH=200 man -l - 2>/dev/null) || fail "man cannot show $page"
  [[ $text == *"trovanel $version"* ]] || fail "$page is not the page of version $version"
  [[ $text == *"--helper-revision $(revision_of "$bridge")"* ]] \
    || fail "$page does not show the revision $(revision_of "$bridge")"
  for option in $("$bridge" --help | grep -oE -- '--[a-z-]+|TROVANEL_[A-Z_]+' | sort -u); do
    [[ $text == *"$option"* ]] || fail "$page does not describe $option"
  done
}

needs_installed_soname() {  # executable, library dir
  readelf -d "$1" | grep -q 'NEEDED.*\[libtrovanel_native\.so\.1\]' \
    || fail "$1 does not need libtrovanel_native.so.1"
  local resolved
  resolved=$(ldd "$1" | awk '/libtrovanel_native/ {print $3}')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$2/libtrovanel_native.so.$version")" ] \
    || fail "$1 loads '$resolved', not the library in $2"
}

pkg_config_consumer() {  # pkgconfig dir, output dir
  local pc=$1 out=$2 flags libdir
  mkdir -p "$out"
  [ "$(PKG_CONFIG_PATH=$pc pkg-config --modversion trovanel)" = "$version" ] \
    || fail "pkg-config --modversion is not $version"
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs trovanel)
  libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir trovanel)
  # shellcheck disable=SC2086
  "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -o "$out/consumer" \
    "$here/consumer/consumer.c" $flags -Wl,-rpath,"$libdir"
  needs_installed_soname "$out/consumer" "$libdir"
  run_consumer "$out/consumer" "$(PKG_CONFIG_PATH=$pc pkg-config --variable=bridge trovanel)"
}

case $mode in
install)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in lib/libtrovanel_native.so.$version include/trovanel/trovanel.h bin/trovanel-bridge \
           libexec/trovanel/trovanel-helper libexec/trovanel/trovanel-helper.gz \
           libexec/trovanel/trovanel-helper.digest lib/python3/dist-packages/trovanel/__init__.py \
           share/doc/trovanel/protocol.md share/doc/trovanel/CHANGELOG.md \
           share/doc/trovanel/copyright share/man/man1/trovanel-bridge.1.gz \
           lib/pkgconfig/trovanel.pc lib/cmake/trovanel/trovanelConfig.cmake \
           lib/cmake/trovanel/trovanelConfigVersion.cmake; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  check_man_page "$prefix/share/man/man1/trovanel-bridge.1.gz" "$prefix/bin/trovanel-bridge"
  digest_names_helper "$prefix/libexec/trovanel/trovanel-helper"
  cmp -s "$here/../../LICENSE" "$prefix/share/doc/trovanel/copyright" \
    || fail "share/doc/trovanel/copyright is not the LICENSE"
  grep -q "^## $version " "$prefix/share/doc/trovanel/CHANGELOG.md" \
    || fail "the changelog has no entry for $version"
  [ "$(readlink "$prefix/lib/libtrovanel_native.so.1")" = "libtrovanel_native.so.$version" ] \
    || fail "libtrovanel_native.so.1 does not point at .so.$version"
  [ "$(readlink "$prefix/lib/libtrovanel_native.so")" = "libtrovanel_native.so.1" ] \
    || fail "libtrovanel_native.so does not point at .so.1"
  readelf -d "$prefix/lib/libtrovanel_native.so.$version" | grep -q 'SONAME.*\[libtrovanel_native\.so\.1\]' \
    || fail "SONAME is not libtrovanel_native.so.1"
  # The installed binding finds the library of its own prefix unaided.
  where=$(cd / && env -u TROVANEL_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 \
          PYTHONPATH="$prefix/lib/python3/dist-packages" \
          python3 -c 'import trovanel; print(trovanel.exports._lib._name)') \
    || fail "the installed Python binding does not load"
  [ "$where" = "$prefix/lib/libtrovanel_native.so.1" ] || fail "the binding loaded $where"
  ;;
pkg-config)
  pkg_config_consumer "$prefix/lib/pkgconfig" "$work/pkg-config"
  ;;
find-package)
  rm -rf "$work/find-package" "$work/find-package-2"
  cmake -S "$here/consumer" -B "$work/find-package" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/find-package" >/dev/null
  needs_installed_soname "$work/find-package/consumer" "$prefix/lib"
  bridge=$(cat "$work/find-package/bridge_path")
  [ "$bridge" = "$prefix/bin/trovanel-bridge" ] || fail "TROVANEL_BRIDGE is $bridge"
  run_consumer "$work/find-package/consumer" "$bridge"
  # The version file refuses another major version.
  next_major=$(( ${version%%.*} + 1 ))
  if cmake -S "$here/consumer" -B "$work/find-package-2" -DCMAKE_C_COMPILER="$cc" \
       -DCMAKE_PREFIX_PATH="$prefix" -DTROVANEL_WANT="$next_major.0" >/dev/null 2>&1; then
    fail "find_package(trovanel $next_major.0) accepted version $version"
  fi
  ;;
deb)
  rm -rf "$work/deb"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
  deb=$work/deb/trovanel_${version}_amd64.deb
  [ -f "$deb" ] || fail "no $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = trovanel ] || fail "Package field"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture field"
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$(dpkg-deb -f "$deb" Recommends)" = openssh-client ] || fail "Recommends field"
  for d in libc6 libstdc++6 libgcc-s1 libssl3; do
    [[ ", $depends," == *", $d "* ]] || fail "Depends lacks $d: $depends"
  done
  # Every file and link the package holds, nothing more.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6 ($7 == "->" ? " -> " $8 : "")}' | sort \
    > "$work/deb/contents"
  sort > "$work/deb/expected" <<LIST
./usr/bin/trovanel-bridge
./usr/include/trovanel/trovanel.h
./usr/libexec/trovanel/trovanel-helper
./usr/libexec/trovanel/trovanel-helper.gz
./usr/libexec/trovanel/trovanel-helper.digest
$(cd "$here/../../docs" && ls ./*.md | sed 's|^\./|./usr/share/doc/trovanel/|')
./usr/share/doc/trovanel/CHANGELOG.md
./usr/share/doc/trovanel/copyright
./usr/share/man/man1/trovanel-bridge.1.gz
./usr/lib/cmake/trovanel/trovanelConfig.cmake
./usr/lib/cmake/trovanel/trovanelConfigVersion.cmake
./usr/lib/cmake/trovanel/trovanelTargets-$(tr '[:upper:]' '[:lower:]' <<<"${BUILD_TYPE:-relwithdebinfo}").cmake
./usr/lib/cmake/trovanel/trovanelTargets.cmake
./usr/lib/libtrovanel_native.so -> libtrovanel_native.so.1
./usr/lib/libtrovanel_native.so.1 -> libtrovanel_native.so.$version
./usr/lib/libtrovanel_native.so.$version
./usr/lib/pkgconfig/trovanel.pc
$(cd "$here/../../python" && find trovanel -name '*.py' -o -name py.typed | sed 's|^|./usr/lib/python3/dist-packages/|')
LIST
  diff -u "$work/deb/expected" "$work/deb/contents" || fail "package contents differ"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/trovanel/copyright \
    | cmp -s - "$here/../../LICENSE" || fail "the package's copyright file is not the LICENSE"
  dpkg-deb -e "$deb" "$work/deb/control"
  grep -qx "libtrovanel_native 1 trovanel (>= $version)" "$work/deb/control/shlibs" \
    || fail "shlibs: $(cat "$work/deb/control/shlibs")"
  grep -q ldconfig "$work/deb/control/postinst" || fail "postinst does not run ldconfig"
  dpkg-deb -x "$deb" "$work/deb/root"
  digest_names_helper "$work/deb/root/usr/libexec/trovanel/trovanel-helper"
  check_man_page "$work/deb/root/usr/share/man/man1/trovanel-bridge.1.gz" \
    "$work/deb/root/usr/bin/trovanel-bridge"
  # The unpacked tree serves a host through its own pkg-config file.
  pkg_config_consumer "$work/deb/root/usr/lib/pkgconfig" "$work/deb/consumer"
  # The binding from the package finds the library through the loader's path.
  got=$(cd / && LD_LIBRARY_PATH=$work/deb/root/usr/lib PYTHONDONTWRITEBYTECODE=1 \
        PYTHONPATH=$work/deb/root/usr/lib/python3/dist-packages \
        python3 -c 'import trovanel; print(trovanel.workspace_normalize_remote_root("/a//b"))') \
    || fail "the packaged Python binding does not load"
  [ "$got" = /a/b ] || fail "the packaged Python binding answered $got"
  ;;
*) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
