#!/usr/bin/env bash
# Runs a Windows program under Wine, for the tests of the Windows build:
#   kx_wine.sh <x86_64|i686> <wine prefix> <program.exe> [arguments...]
#   kx_wine.sh <x86_64|i686> <wine prefix> --probe
# --probe starts Wine once (making the prefix on first use) and tells plainly
# why it cannot start, if it cannot: exit 3 when the machine's kernel runs no
# 32-bit programs at all, 2 for any other reason. Wine never opens a window or
# a dialog here (no display, no Mono or Gecko installer), and each run is
# bounded by KX_WINE_TIMEOUT seconds (default 240).
set -uo pipefail
arch=$1 prefix=$2
shift 2
case "$arch" in
x86_64) loader=/usr/lib/wine/wine64 ;;
i686) loader=/usr/lib/wine/wine ;;
*)
    echo "kx_wine.sh: unknown target $arch (x86_64 or i686)" >&2
    exit 2
    ;;
esac
if [ ! -x "$loader" ]; then
    echo "Wine cannot start: $loader is missing (scripts/install-windows-deps installs Wine)" >&2
    exit 2
fi
mkdir -p "$prefix" && prefix=$(cd "$prefix" && pwd) # Wine takes an absolute path only
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
[ "$arch" = i686 ] && export WINEARCH=win32
unset DISPLAY WAYLAND_DISPLAY

if [ "${1:-}" = --probe ]; then
    if [ "$arch" = i686 ] && [ -e /lib/ld-linux.so.2 ] && ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        echo "Wine ($arch) cannot start: this machine's kernel does not run 32-bit programs" \
            "(/lib/ld-linux.so.2 gives Exec format error), so no 32-bit Windows program can run here." >&2
        exit 3
    fi
    out=$(timeout "${KX_WINE_TIMEOUT:-240}" "$loader" cmd.exe /c echo kx-wine-ok 2>&1)
    rc=$?
    if [[ $out == *kx-wine-ok* ]]; then
        echo "Wine ($arch) starts: $("$loader" --version 2>/dev/null), prefix $prefix"
        exit 0
    fi
    echo "Wine ($arch) cannot start (exit $rc):" >&2
    printf '%s\n' "$out" | tail -20 >&2
    exit 2
fi
# The program's output goes through a file: the Wine session's own processes,
# which the first program of a session starts and which stay until the last
# one ends, would otherwise hold the caller's pipe open, and a test run
# alone would seem to last as long as every Wine program beside it.
log=$(mktemp) || exit 2
trap 'rm -f "$log"' EXIT
timeout "${KX_WINE_TIMEOUT:-240}" "$loader" "$@" >"$log" 2>&1 </dev/null
rc=$?
cat "$log"
exit $rc
