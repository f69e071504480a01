#!/usr/bin/env bash
# The ZIP for library authors holds what its README promises, and its stand-in
# is the one the tests ran:
#   kx_windows_package_test.sh <cpack> <build dir> <work dir>
set -uo pipefail
cpack=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack did not make the ZIP" >&2
    exit 1
}
zip=$(ls "$work"/KX_MsgClient_SDK-*.zip 2>/dev/null | head -1)
[ -n "$zip" ] || { echo "FAIL: no KX_MsgClient_SDK-*.zip in $work" >&2; exit 1; }
(cd "$work" && cmake -E tar xf "$zip") || { echo "FAIL: the ZIP does not unpack" >&2; exit 1; }
top="$work/$(basename "$zip" .zip)"
missing=()
for f in README-Windows.md bin/KX_MsgClient.dll bin/KX_MsgClient_Check.exe bin/kx_windows_driver.exe bin/libstdc++-6.dll \
    bin/libwinpthread-1.dll lib/KX_MsgClient.lib lib/KX_MsgClient.def include/uKX_MsgClientIntf.h \
    include/uKX_MsgClientIntf_c.h examples/c-library/kx_c_library.c examples/c-library/KX_MsgClient.dll; do
    [ -f "$top/$f" ] || missing+=("$f")
done
[ ${#missing[@]} -eq 0 ] || { echo "FAIL: $(basename "$zip") lacks: ${missing[*]}" >&2; exit 1; }
cmp -s "$top/bin/KX_MsgClient.dll" "$build/bin/KX_MsgClient.dll" ||
    { echo "FAIL: the ZIP's KX_MsgClient.dll is not the one built and tested" >&2; exit 1; }
cmp -s "$top/bin/KX_MsgClient_Check.exe" "$build/bin/KX_MsgClient_Check.exe" ||
    { echo "FAIL: the ZIP's KX_MsgClient_Check.exe is not the one built and tested" >&2; exit 1; }
echo "PASS: $(basename "$zip") holds the headers, the stand-in and its import library, the checker, the driver," \
    "the run-time and the C example"
