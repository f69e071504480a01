#!/usr/bin/env bash
# One run of KX_MsgClient_Check.exe under Wine, judged as on Linux:
#   kx_windows_check_test.sh <out folder> <exit status> [case=regex...] -- <kx_wine.sh command...> [checker options...]
# The run writes JUnit and HTML into <out folder> (--bench: HTML only). It
# passes when the checker ends with <exit status>; each case=regex names a
# case whose line must match regex (after its id), output=regex a line that
# the output must have; every FAIL line belongs
# to one of those cases, and the JUnit file counts exactly those failures;
# the HTML page names every case that ran. Prints the checker's output.
set -uo pipefail
out=$1 expect_exit=$2
shift 2
pairs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    pairs+=("$1")
    shift
done
shift
mkdir -p "$out"
rm -f "$out"/report.*
bench=0
for arg in "$@"; do [ "$arg" = --bench ] && bench=1; done
reports=(--html "Z:$out/report.html")
[ $bench = 0 ] && reports+=(--junit "Z:$out/report.xml")
"$@" "${reports[@]}" >"$out/output.txt" 2>&1
rc=$?
tr -d '\r' <"$out/output.txt" >"$out/output.lf" && mv "$out/output.lf" "$out/output.txt"
cat "$out/output.txt"
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}
[ "$rc" = "$expect_exit" ] || fail "exit status $rc, expected $expect_exit"
[ -s "$out/report.html" ] || fail "no HTML report"
cases=()
for pair in "${pairs[@]}"; do
    id=${pair%%=*} regex=${pair#*=}
    if [ "$id" = output ]; then
        grep -Eq "$regex" "$out/output.txt" || fail "no line of the output matches: $regex"
        continue
    fi
    cases+=("$id")
    grep -Eq "^[A-Z]+ $id $regex" "$out/output.txt" || fail "no line of $id matches: $regex"
done
fails=0
while read -r word id _; do
    [ "$word" = FAIL ] || continue
    fails=$((fails + 1))
    printf '%s\n' "${cases[@]}" | grep -qx "$id" || fail "unexpected FAIL of $id"
done <"$out/output.txt"
if [ $bench = 0 ]; then
    [ -s "$out/report.xml" ] || fail "no JUnit report"
    grep -q "failures=\"$fails\"" "$out/report.xml" || fail "the JUnit file does not count $fails failure(s)"
    while read -r word id _; do
        case "$word" in PASS | FAIL | SKIP | ERROR) grep -qF "$id" "$out/report.html" || fail "$id is not on the HTML page" ;; esac
    done <"$out/output.txt"
fi
exit $failed
