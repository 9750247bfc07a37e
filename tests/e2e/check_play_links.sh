#!/usr/bin/env bash
# talvo_play must be an app like any other: of our own code it may link only
# libtalvop2p.so and use only the functions the library exports; everything
# else it needs comes from the C runtime (and the sanitizer runtimes).
# usage: check_play_links.sh TALVO_PLAY LIBTALVOP2P_SO VERSION_MAP
set -euo pipefail
play=$1 lib=$2 map=$3
fail=0
err() { echo "FAIL: $*"; fail=1; }

for tool in nm readelf ldd; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done

# The C interface as the version script lists it.
api=$(sed -n '/global:/,/local:/p' "$map" | tr ' ;' '\n\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' |
  grep -vx -e global -e local | sort -u)
[ "$(wc -l <<<"$api")" -eq 26 ] || err "the version map lists $(wc -l <<<"$api") functions, not 26"

# The library exports exactly that interface (plus the linker's own marks).
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
extra=$(comm -23 <(echo "$exported") <(echo "$api") | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
[ -z "$extra" ] || err "libtalvop2p.so exports more than the interface: $(echo $extra)"

# Direct dependencies: ours is only libtalvop2p.so (by its soname), the rest
# is the runtime.
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
soname=${soname:-$(basename "$lib")}
needed=$(readelf -d "$play" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
grep -qxF "$soname" <<<"$needed" || err "talvo_play does not link $soname"
while read -r so; do
  [ "$so" = "$soname" ] && continue
  case "$so" in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libgcc_s.so.* | \
      ld-linux*.so.* | libasan.so.* | libubsan.so.* | libtsan.so.*) ;;
    *) err "talvo_play links $so" ;;
  esac
done <<<"$needed"

# Every library resolves, and libtalvop2p.so is the one beside it in the build.
resolved=$(ldd "$play")
if grep -q 'not found' <<<"$resolved"; then err "unresolved: $(grep 'not found' <<<"$resolved")"; fi
libpath=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3}' <<<"$resolved")
[ "$(realpath "$libpath" 2>/dev/null)" = "$(realpath "$lib")" ] || err "$soname resolves to '$libpath', not $lib"

# Each imported symbol comes from the interface or from a runtime library.
runtime_defs=$(for so in $(awk '/=>/ && $3 != "" {print $3}' <<<"$resolved"); do
  [ "$(realpath "$so")" = "$(realpath "$lib")" ] && continue
  nm -D --defined-only "$so" 2>/dev/null | awk '{print $3}' | sed 's/@.*//'
done | sort -u)
used_api=0
while read -r sym; do
  [ -n "$sym" ] || continue
  if grep -qx "$sym" <<<"$api"; then
    used_api=$((used_api + 1))
  elif ! grep -qx "$sym" <<<"$runtime_defs"; then
    err "talvo_play imports $sym, which neither the interface nor the runtime defines"
  fi
done < <(nm -D --undefined-only "$play" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u)
[ "$used_api" -ge 8 ] || err "talvo_play uses only $used_api functions of the interface"
echo "talvo_play uses $used_api functions of the interface"

[ $fail -eq 0 ] && echo "PASS: talvo_play links only libtalvop2p.so of ours"
exit $fail
