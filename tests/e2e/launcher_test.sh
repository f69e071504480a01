#!/usr/bin/env bash
# The desktop entry's launcher: where the loader cannot bind the library, a
# message box says what went wrong and how to find out more; otherwise it
# runs the program and passes its end through.
#   launcher_test.sh <launcher> <program> <folder of a library without KX_MsgClientIntf>
set -uo pipefail
launcher=$1 program=$2 noentry=$3
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../../scripts/xvfb.sh"

work="$(mktemp -d)"
pid=""
fail() { echo "FAIL: $*" >&2; echo "--- launcher's stderr:" >&2; cat "$work/stderr" >&2 2>/dev/null; exit 1; }
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; kx_stop_xvfb; rm -rf "$work"; }
trap cleanup EXIT
kx_start_xvfb || fail "no X server"

# A program moved away from its library: the launcher and the program alone.
mkdir "$work/moved"
cp "$launcher" "$program" "$work/moved/"

# case | how to start | what the box's stderr must say
cases=(
    "no such symbol|env LD_LIBRARY_PATH=$noentry $launcher|undefined symbol: KX_MsgClientIntf"
    "no library|env $work/moved/$(basename "$launcher")|libKX_MsgClient.so: cannot open shared object file"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name command said <<<"$row"
    $command 2>"$work/stderr" &
    pid=$!
    box=$(timeout 30 xdotool search --sync --onlyvisible --name '^KX_MsgClient_Test$' | head -n 1)
    [ -n "$box" ] || fail "$name: no message box"
    grep -qF "$said" "$work/stderr" || fail "$name: the loader's words are missing"
    grep -qF "KX_MsgClient_Check --library" "$work/stderr" || fail "$name: no word of KX_MsgClient_Check"
    xdotool key --window "$box" Return 2>/dev/null
    xdotool windowactivate --sync "$box" key Return 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "$name: the launcher did not end when its box was closed"
    wait "$pid"
    rc=$?
    pid=""
    [ "$rc" -eq 127 ] || fail "$name: exit status $rc, not the loader's 127"
    echo "$name: a box, then exit 127"
done

# A library that binds: the program runs, names it, and ends with the launcher.
"$launcher" 2>"$work/stderr" &
pid=$!
timeout 30 xdotool search --sync --onlyvisible --name '^Testform ' >/dev/null || fail "the program did not start"
grep -q "^KX_MsgClient_Test: library: /.*/libKX_MsgClient.so$" "$work/stderr" || fail "the program did not name its library"
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 143 ] || fail "ended by SIGTERM, the launcher's status is $rc"
xdotool search --onlyvisible --name '^KX_Msg Test$' >/dev/null && fail "the program outlived its launcher"
echo "PASS: launcher"
