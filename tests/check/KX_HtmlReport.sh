#!/usr/bin/env bash
# The HTML report in a real browser: KX_MsgClient_Check writes a page for a
# faulty library and one for --bench; headless Chromium renders each, and the
# test checks that no console message came (the page has no script, so any is
# an error such as a blocked fetch) and that the rendered page carries every
# verdict the tool printed. The screenshots are left in OUTDIR.
#
#   KX_HtmlReport.sh TOOL FAULTY_LIBRARY HEALTHY_LIBRARY OUTDIR
set -uo pipefail
tool=$1 faulty=$2 healthy=$3 out=$4
mkdir -p "$out"
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

"$tool" --library "$faulty" --html "$out/report.html" >"$out/report.txt"
[ $? -eq 1 ] || fail "the faulty library's run did not end with exit status 1"
"$tool" --library "$healthy" --bench --bench-count 500 --html "$out/bench.html" >"$out/bench.txt" ||
    fail "the --bench run failed"

browse() { # browse <page> <what to do: --dump-dom or --screenshot=...>
    local profile
    profile=$(mktemp -d)
    timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" --enable-logging=stderr --v=0 --window-size=1100,1500 \
        "$2" "file://$out/$1.html" 2>>"$out/$1.log"
    local status=$?
    rm -rf "$profile"
    return $status
}

for page in report bench; do
    : >"$out/$page.log"
    browse "$page" --dump-dom >"$out/$page.dom" || fail "Chromium could not render $page.html"
    browse "$page" --screenshot="$out/$page.png" >/dev/null || fail "no screenshot of $page.html"
    if grep -E ':CONSOLE' "$out/$page.log" >&2; then
        fail "$page.html logged to the console"
    fi
    grep -q '<svg\|<details' "$out/$page.dom" || fail "$page.html rendered nothing"
done

# Every verdict line of the run is a case on the page, with the same verdict.
while read -r status id _; do
    case "$status" in PASS | FAIL | SKIP | ERROR) ;; *) continue ;; esac
    grep -q "id=\"$id\"><summary><span class=\"badge $status\">$status</span>" "$out/report.dom" ||
        fail "the page does not show $status for $id"
done <"$out/report.txt"
summary=$(tail -n 1 "$out/report.txt")
failures=$(echo "$summary" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')
grep -q "$failures failed" "$out/report.dom" || fail "the page's summary does not say $failures failed"
# Failures first.
first=$(grep -o 'class="badge [A-Z]*"' "$out/report.dom" | head -n 1)
[ "$first" = 'class="badge FAIL"' ] || fail "the first case on the page is not a failure ($first)"
for figure in "1 listener" "10 listeners (last)" "p99" "Spread: each run" 'id="judgement"'; do
    grep -q "$figure" "$out/bench.dom" || fail "the benchmark page has no \"$figure\""
done
# The judgement on the page is the tool's last line, word for word.
judgement=$(tail -n 1 "$out/bench.txt" | sed 's/&/\&amp;/g')
grep -qF "$judgement" "$out/bench.dom" || fail "the benchmark page does not say \"$judgement\""
exit $failed
