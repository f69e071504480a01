#!/usr/bin/env bash
# The project's scripts as commands: --help prints help and starts nothing,
# and what a script starts it stops, also a server that is already gone.
#   scripts_test.sh ROOT PROGRAM
set -uo pipefail
root=$1 program=$2
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

# help <script>: exit status 0 within a few seconds, a text, no stray code.
help() {
    local out status
    out=$(timeout 10 "$root/$1" --help </dev/null 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "$1 --help ended with $status: $out"
    [ -n "$out" ] || fail "$1 --help printed nothing"
    grep -qE '^(set |root=|source )' <<<"$out" && fail "$1 --help printed code: $out"
    grep -q '===\|Reading package lists\|-- Configuring' <<<"$out" && fail "$1 --help started work: $out"
    grep -q -- "$1" <<<"$out" || fail "$1 --help does not name its own usage: $out"
}
help scripts/run
help scripts/test
help scripts/screenshot
help bench/run

# kx_stop_all under set -e, in an exit trap, for a process that has already
# gone: the rest of the trap still runs.
out=$(bash -c '
    set -euo pipefail
    source "$1/tests/nats/nats_harness.sh"
    sleep 30 &
    KX_PIDS+=($!)
    kill $! && wait $! 2>/dev/null || true
    trap "kx_stop_all; echo trap-ended" EXIT
' _ "$root" 2>&1)
grep -q trap-ended <<<"$out" || fail "kx_stop_all ended the exit trap early: $out"

# kx_stop_xvfb stops the Xvfb that kx_start_xvfb started, under set -e too.
xvfb_pid=$(bash -c '
    set -euo pipefail
    source "$1/scripts/xvfb.sh"
    trap kx_stop_xvfb EXIT
    kx_start_xvfb
    echo "$KX_XVFB_PID"
' _ "$root" 2>&1)
[[ "$xvfb_pid" =~ ^[0-9]+$ ]] || fail "Xvfb did not start: $xvfb_pid"
if [[ "$xvfb_pid" =~ ^[0-9]+$ ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    fail "Xvfb $xvfb_pid still runs after its script ended"
    kill "$xvfb_pid"
fi
# scripts/screenshot ends with 0 and leaves no Xvfb of its own behind: an
# Xvfb it left is orphaned (its parent is init) and was not there before.
xvfbs() { pgrep -x Xvfb | sort; }
before=$(xvfbs)
shot=$(mktemp --suffix=.png)
out=$(timeout 60 "$root/scripts/screenshot" "$program" "$shot" </dev/null 2>&1)
status=$?
rm -f "$shot"
[ $status -eq 0 ] || fail "scripts/screenshot ended with $status: $out"
for pid in $(comm -13 <(echo "$before") <(xvfbs)); do
    if [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = 1 ]; then
        fail "scripts/screenshot left Xvfb $pid running"
        kill "$pid"
    fi
done
exit $failed
