#!/usr/bin/env bash
# What the Windows DLLs export and import, read from their PE headers:
#   kx_windows_exports.sh <objdump> <stand-in DLL> <C library DLL> <driver.exe>
# Both DLLs export KX_MsgClientIntf alone, by its plain name (no @0 on i686);
# the C library needs nothing but Windows' own DLLs (no C++ run-time, no
# winpthread); the driver takes KX_MsgClientIntf from KX_MsgClient.dll.
set -uo pipefail
objdump=$1 standin=$2 clib=$3 driver=$4
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
exports() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR > 1 { print $3 }'; }
imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

for dll in "$standin" "$clib"; do
    got=$(exports "$dll" | tr '\n' ' ')
    [ "$got" = "KX_MsgClientIntf " ] || fail "$(basename "$(dirname "$dll")")/$(basename "$dll") exports '$got', not KX_MsgClientIntf alone"
done
extra=$(imports "$clib" | grep -viE '^(kernel32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$' | tr '\n' ' ')
[ -z "$extra" ] || fail "the C library needs more than Windows' own DLLs: $extra"
"$objdump" -p "$driver" | awk '/DLL Name: KX_MsgClient.dll/ { on = 1; next } /DLL Name:/ { on = 0 } on' |
    grep 'KX_MsgClientIntf$' >/dev/null || fail "the driver does not take KX_MsgClientIntf from KX_MsgClient.dll"
[ $failed = 0 ] && echo "PASS: both DLLs export KX_MsgClientIntf alone; the C library needs only Windows' DLLs;" \
    "the driver binds KX_MsgClient.dll at load time"
exit $failed
