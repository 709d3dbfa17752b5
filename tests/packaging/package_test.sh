#!/usr/bin/env bash
# The install and the Debian package, checked as a host author meets them.
#   package_test.sh install|pkg-config|find-package|deb BUILD_DIR WORK_DIR VERSION
# install puts the build into WORK_DIR/prefix; the consumer checks build and
# run tests/packaging/consumer against it; deb builds and inspects the .deb.
set -euo pipefail
mode=$1 build=$2 work=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
cc=${CC:-cc}
fail() { echo "FAIL: $*" >&2; exit 1; }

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
  "$out/consumer" "$version" | grep -qx "trovanel $version: /srv/app/src" || fail "consumer output"
}

case $mode in
install)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in lib/libtrovanel_native.so.$version include/trovanel/trovanel.h \
           lib/pkgconfig/trovanel.pc lib/cmake/trovanel/trovanelConfig.cmake \
           lib/cmake/trovanel/trovanelConfigVersion.cmake; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  [ "$(readlink "$prefix/lib/libtrovanel_native.so.1")" = "libtrovanel_native.so.$version" ] \
    || fail "libtrovanel_native.so.1 does not point at .so.$version"
  [ "$(readlink "$prefix/lib/libtrovanel_native.so")" = "libtrovanel_native.so.1" ] \
    || fail "libtrovanel_native.so does not point at .so.1"
  readelf -d "$prefix/lib/libtrovanel_native.so.$version" | grep -q 'SONAME.*\[libtrovanel_native\.so\.1\]' \
    || fail "SONAME is not libtrovanel_native.so.1"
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
  "$work/find-package/consumer" "$version" | grep -qx "trovanel $version: /srv/app/src" \
    || fail "consumer output"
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
  for d in libc6 libstdc++6 libgcc-s1; do
    [[ ", $depends," == *", $d "* ]] || fail "Depends lacks $d: $depends"
  done
  # Every file and link the package holds, nothing more.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6 ($7 == "->" ? " -> " $8 : "")}' | sort \
    > "$work/deb/contents"
  sort > "$work/deb/expected" <<LIST
./usr/include/trovanel/trovanel.h
./usr/lib/cmake/trovanel/trovanelConfig.cmake
./usr/lib/cmake/trovanel/trovanelConfigVersion.cmake
./usr/lib/cmake/trovanel/trovanelTargets-$(tr '[:upper:]' '[:lower:]' <<<"${BUILD_TYPE:-relwithdebinfo}").cmake
./usr/lib/cmake/trovanel/trovanelTargets.cmake
./usr/lib/libtrovanel_native.so -> libtrovanel_native.so.1
./usr/lib/libtrovanel_native.so.1 -> libtrovanel_native.so.$version
./usr/lib/libtrovanel_native.so.$version
./usr/lib/pkgconfig/trovanel.pc
LIST
  diff -u "$work/deb/expected" "$work/deb/contents" || fail "package contents differ"
  dpkg-deb -e "$deb" "$work/deb/control"
  grep -qx "libtrovanel_native 1 trovanel (>= $version)" "$work/deb/control/shlibs" \
    || fail "shlibs: $(cat "$work/deb/control/shlibs")"
  grep -q ldconfig "$work/deb/control/postinst" || fail "postinst does not run ldconfig"
  # The unpacked tree serves a host through its own pkg-config file.
  dpkg-deb -x "$deb" "$work/deb/root"
  pkg_config_consumer "$work/deb/root/usr/lib/pkgconfig" "$work/deb/consumer"
  ;;
*) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
