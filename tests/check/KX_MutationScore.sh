#!/usr/bin/env bash
# Judges KX_MsgClient_Check as mutation testing judges a test suite.
#   KX_MutationScore.sh <KX_MsgClient_Check> <mutants.resolved>
# Each row: kind|name|library|environment|rule|case|options (see mutants.txt).
# A mutant is killed when the checker, run on the case named for it, ends with
# exit status 1 and a FAIL of that case citing its rule; a correct library
# passes when the checker, run on every case, ends with 0 and no FAIL. Every promise (P-) and recommendation (R-) that --list
# names must have a mutant. Prints every row and the score; fails below 100 %.
set -uo pipefail
checker=$1 table=$2
[ -x "$checker" ] || { echo "no checker at $checker" >&2; exit 2; }
[ -r "$table" ] || { echo "no table at $table" >&2; exit 2; }
failed=0

# The rules --list names, and a mutant for each.
rules=$("$checker" --list | sed -n 's/^\([PR]-[a-z0-9-]*\)  .*/\1/p')
[ -n "$rules" ] || { echo "FAILED: --list names no rule" >&2; exit 1; }
for rule in $rules; do
    if ! awk -F'|' -v r="$rule" '$1 == "mutant" && $5 == r { found = 1 } END { exit !found }' "$table"; then
        echo "FAILED: $rule has no mutant in tests/check/mutants.txt"
        failed=1
    fi
done
while IFS='|' read -r kind name library environment rule case options; do
    if [ "$kind" = mutant ] && ! grep -qx -- "$rule" <<<"$rules"; then
        echo "FAILED: mutant $name names $rule, which --list does not"
        failed=1
    fi
done <"$table"

mutants=0 killed=0 correct=0 passed=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
while IFS='|' read -r kind name library environment rule case options; do
    [ -n "$kind" ] || continue
    read -r -a extra <<<"$options"
    [ "$kind" = mutant ] && extra+=("$case")
    start=$(date +%s.%N)
    # Bounded: the checker's own limits end every case; this ends the run.
    env ${environment:+"$environment"} timeout 300 "$checker" --library "$library" --timeout 5 "${extra[@]}" \
        >"$out" 2>&1 </dev/null
    status=$?
    seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
    if [ "$kind" = mutant ]; then
        mutants=$((mutants + 1))
        line=$(grep -m1 -- "^FAIL $case " "$out")
        if [ "$status" = 1 ] && [[ "$line" == *"(breaks $rule: "* ]]; then
            killed=$((killed + 1))
            printf 'killed    %-26s %-20s %5s s  %s\n' "$name" "$rule" "$seconds" "${line:0:220}"
        else
            printf 'SURVIVED  %-26s %-20s %5s s  exit %s, no FAIL of %s citing %s\n' "$name" "$rule" "$seconds" \
                "$status" "$case" "$rule"
            sed 's/^/          | /' "$out"
        fi
    else
        correct=$((correct + 1))
        if [ "$status" = 0 ] && ! grep -q '^FAIL ' "$out"; then
            passed=$((passed + 1))
            printf 'passed    %-26s %-20s %5s s  %s\n' "$name" "(correct)" "$seconds" "$(tail -n1 "$out")"
        else
            printf 'REJECTED  %-26s %-20s %5s s  exit %s\n' "$name" "(correct)" "$seconds" "$status"
            sed 's/^/          | /' "$out"
        fi
    fi
done <"$table"

percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f %%", b ? 100 * a / b : 0 }'; }
echo "Mutation score: $killed of $mutants mutants killed ($(percent "$killed" "$mutants")); $passed of $correct correct libraries passed ($(percent "$passed" "$correct"))"
[ "$killed" = "$mutants" ] && [ "$passed" = "$correct" ] && [ "$failed" = 0 ]
