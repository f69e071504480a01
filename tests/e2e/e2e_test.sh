#!/usr/bin/env bash
# End to end: starts the built program under Xvfb, clicks "Multi-Login" in its
# test window, waits for ten "done" lines, closes the main window and checks how
# the program ends.
#   e2e_test.sh <program> <folder of the test library> <stand-in library> clean|leak|noclient|traced[-status]
# noclient: the library's entry function returns no client; the program reports
# it in message boxes and goes on. traced: a clean run under strace, as a
# library author debugging their library runs it. A mode ending in -status runs
# the program with --leak-exit-status=42: a leaking run then ends with 42, any
# other with 0. No run leaves a file behind in the temporary folder.
set -uo pipefail
program=$1 driver_dir=$2 standin=$3 mode=$4
args=()
if [[ "$mode" == *-status ]]; then
    mode=${mode%-status}
    args=(--leak-exit-status=42)
fi
want=0
[ "$mode" = leak ] && [ ${#args[@]} -gt 0 ] && want=42
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../../scripts/xvfb.sh"

work="$(mktemp -d)"
report="$work/report"
fail() { echo "FAIL: $*" >&2; echo "--- program's stderr:" >&2; cat "$work/stderr" >&2 2>/dev/null; exit 1; }
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; kx_stop_xvfb; rm -rf "$work"; }
trap cleanup EXIT

kx_start_xvfb || fail "no X server"
mkdir "$work/tmp"
extra=()
tracer=()
[ "$mode" = leak ] && extra=(KX_E2E_LEAK=1)
[ "$mode" = noclient ] && extra=(KX_E2E_NO_CLIENT=1)
[ "$mode" = traced ] && tracer=(strace -f -qq -o /dev/null)
env TMPDIR="$work/tmp" LD_LIBRARY_PATH="$driver_dir" KX_E2E_LIBRARY="$standin" KX_E2E_REPORT="$report" "${extra[@]}" \
    "${tracer[@]}" "$program" "${args[@]}" 2>"$work/stderr" &
pid=$!

win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Testform \{' | head -n 1)
[ -n "$win" ] || fail "no test window appeared"
# "Multi-Login" sits at 40,80 and is 75 by 25 in the test window.
xdotool mousemove --window "$win" 77 92 click 1

if [ "$mode" = noclient ]; then
    for _ in $(seq 300); do
        [ "$(grep -c 'KX_MsgClientIntf returned no client' "$report.boxes" 2>/dev/null)" -ge 2 ] && break
        sleep 0.1
    done
    [ "$(grep -c 'KX_MsgClientIntf returned no client' "$report.boxes" 2>/dev/null)" -ge 2 ] ||
        fail "expected the error at start and on Multi-Login: $(cat "$report.boxes" 2>/dev/null)"
fi

done_lines=0
[ "$mode" = noclient ] || for _ in $(seq 300); do
    done_lines=$(grep -c '^{[0-9A-F-]*}=done$' "$report" 2>/dev/null || true)
    [ "${done_lines:-0}" -ge 10 ] && break
    sleep 0.1
done
[ "$mode" = noclient ] || [ "${done_lines:-0}" -eq 10 ] || fail "expected 10 done lines, saw ${done_lines:-0}: $(cat "$report" 2>/dev/null)"

touch "$report.close"
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end when its main window was closed"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq "$want" ] || fail "exit code $rc, not $want"
left="$(ls -A "$work/tmp")"
[ -z "$left" ] || fail "the program left files in the temporary folder: $left"

case "$mode" in
traced)
    grep -q "skipped the memory leak check: the program runs under a tracer (strace" "$work/stderr" ||
        fail "no word of the skipped leak check"
    [ -e "$report.leaks" ] && fail "a traced run showed a memory report: $(cat "$report.leaks")"
    ;;
clean | noclient)
    grep -q "Unexpected Memory Leak" "$work/stderr" && fail "a clean run reported a leak"
    [ -e "$report.leaks" ] && fail "a clean run showed a memory report: $(cat "$report.leaks")"
    ;;
leak)
    [ -e "$report.leaks" ] || fail "no memory report was shown"
    grep -q "^Unexpected Memory Leak" "$report.leaks" || fail "the report has the wrong heading: $(cat "$report.leaks")"
    grep -q "4242 byte(s) in 1 block(s)" "$report.leaks" || fail "the leaked block is not listed: $(cat "$report.leaks")"
    ;;
esac
echo "PASS: $mode run${args[*]:+ with ${args[*]}}, exit code $rc"
