#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks that exactly the app's
# files land there (library with its version names, header, pkg-config file,
# CMake package) and that no test hook ships, then builds app.c against the
# prefix with pkg-config and with find_package and runs both programs.
set -euo pipefail
flags= ldflags=
for arg in "$@"; do
  case "$arg" in
    --build=*) build=${arg#*=} ;;
    --cmake=*) cmake=${arg#*=} ;;
    --generator=*) generator=${arg#*=} ;;
    --cc=*) cc=${arg#*=} ;;
    --flags=*) flags=${arg#*=} ;;
    --ldflags=*) ldflags=${arg#*=} ;;
    --libdir=*) libdir=${arg#*=} ;;
    --includedir=*) includedir=${arg#*=} ;;
    --version=*) version=${arg#*=} ;;
    --archive=*) archive=${arg#*=} ;;
    --config=*) config=${arg#*=} ;;
    *) echo "unknown argument $arg"; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
major=${version%%.*}
fail=0
err() { echo "FAIL: $*"; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# Exactly these files, nothing of the library's insides.
expected=$(sort <<EOF2
$includedir/talvo/app_p2p.h
$libdir/cmake/talvop2p/talvop2pConfig.cmake
$libdir/cmake/talvop2p/talvop2pConfigVersion.cmake
$libdir/cmake/talvop2p/talvop2pTargets-$config.cmake
$libdir/cmake/talvop2p/talvop2pTargets.cmake
$libdir/libtalvop2p.so
$libdir/libtalvop2p.so.$major
$libdir/libtalvop2p.so.$version
$libdir/pkgconfig/talvop2p.pc
EOF2
)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  err "installed files differ from the app's set:"
  diff <(echo "$expected") <(echo "$installed") || true
fi

# Version names: the file carries the full version, the SONAME the major one.
lib=$prefix/$libdir/libtalvop2p.so.$version
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p') || true
[ "$soname" = "libtalvop2p.so.$major" ] || err "SONAME is '$soname', not libtalvop2p.so.$major"
[ "$(readlink "$prefix/$libdir/libtalvop2p.so")" = "libtalvop2p.so.$major" ] || err "libtalvop2p.so does not name libtalvop2p.so.$major"
[ "$(readlink "$prefix/$libdir/libtalvop2p.so.$major")" = "libtalvop2p.so.$version" ] ||
  err "libtalvop2p.so.$major does not name libtalvop2p.so.$version"

# No test hook in what ships, also hidden: the symbol table still names the
# store's other members, so an absent hook is really absent.
for file in "$lib" "$archive"; do
  syms=$(nm -C "$file" 2>/dev/null || true)
  grep -q 'p2p::CaCertsStore::load' <<<"$syms" || err "$(basename "$file") has no symbol table to check"
  if grep -q 'CaCertsStore::addTrusted' <<<"$syms"; then err "$(basename "$file") carries the test hook addTrusted"; fi
done

check_run() {
  local name=$1 bin=$2 out rc=0
  out=$("$bin" 2>&1) || rc=$?
  if [ $rc -ne 0 ]; then
    err "$name: the program failed ($rc): $out"
    return
  fi
  grep -Eq '^user id [0-9a-f]{32}$' <<<"$out" || err "$name: unexpected output: $out"
  echo "$name: $(grep '^user id' <<<"$out")"
}

# 1. pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion talvop2p)" = "$version" ] || err "pkg-config gives version $(pkg-config --modversion talvop2p)"
pc_libdir=$(pkg-config --variable=libdir talvop2p)
# shellcheck disable=SC2046,SC2086
if "$cc" -std=c11 -Wall -Wextra -pedantic -Werror $flags "$here/app.c" -o "$work/app_pc" \
    $(pkg-config --cflags --libs talvop2p) -Wl,-rpath,"$pc_libdir" $ldflags 2>"$work/cc.log"; then
  check_run pkg-config "$work/app_pc"
else
  err "pkg-config build failed: $(cat "$work/cc.log")"
fi

# 2. find_package, as an app's CMake project uses it.
if "$cmake" -S "$here/consumer" -B "$work/consumer" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags $ldflags" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/cmake.log" 2>&1 && "$cmake" --build "$work/consumer" >>"$work/cmake.log" 2>&1; then
  check_run find_package "$work/consumer/app"
else
  err "find_package build failed: $(cat "$work/cmake.log")"
fi

[ $fail -eq 0 ] && echo "PASS: the installed package builds and runs apps"
exit $fail
