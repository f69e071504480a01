#!/usr/bin/env bash
# Where the windows land under a real window manager (openbox), judged by the
# frames the window manager reports (_NET_FRAME_EXTENTS), not by what Qt
# believes:
#   a normal start: every frame on the screen, "Dll-Test" uncovered;
#   a start after an error box: the box over the main window, the test window
#     exactly where a normal start puts it;
#   12 clicks on "Dll-Test": the middle of every test window's caption
#     uncovered (they stay above the main window, which may lie under them);
#   a second program beside the first: its frames on the screen, its button
#     uncovered.
#   wm_placement_test.sh <program> <folder of the stand-in library> stock|center-no
# stock: openbox as installed, which centres a new window; center-no: new
# windows at the top left, as many desktops place them.
set -uo pipefail
program=$1 libdir=$2 config=$3
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../../scripts/xvfb.sh"

work="$(mktemp -d)"
pids=()
wm=""
fail() {
    echo "FAIL ($config): $*" >&2
    for f in "$work"/stderr*; do [ -s "$f" ] && { echo "--- $f:" >&2; cat "$f" >&2; }; done
    exit 1
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "$wm" ] && { kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; }
    kx_stop_xvfb
    rm -rf "$work"
}
trap cleanup EXIT

command -v openbox >/dev/null || fail "openbox is not installed (scripts/install-deps installs it)"
kx_start_xvfb || fail "no X server"
read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
case "$config" in
stock) cp /etc/xdg/openbox/rc.xml "$work/rc.xml" ;;
center-no) sed 's|<center>yes</center>|<center>no</center>|' /etc/xdg/openbox/rc.xml >"$work/rc.xml" ;;
*) fail "unknown configuration $config" ;;
esac
grep -q "<center>$([ "$config" = stock ] && echo yes || echo no)</center>" "$work/rc.xml" || fail "no <center> in rc.xml"
openbox --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
wm=$!
# Up to 30 s: on a loaded machine openbox can take a while to own the screen.
for _ in $(seq 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' ||
    fail "openbox did not start: $(kill -0 "$wm" 2>/dev/null && echo "still running" || echo "it ended"); its log: $(cat "$work/openbox.log")"

# frame <window>: "x y w h caption" of the window with its frame.
frame() {
    local x y w h l r t b
    read -r x y w h < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }')
    read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //; s/,//gp')
    [ -n "${b:-}" ] || { echo "no frame"; return; }
    echo "$((x - l)) $((y - t)) $((w + l + r)) $((h + t + b)) $t"
}
# intersects "x y w h" "x y w h"
intersects() {
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, p, " "); split(b, q, " ")
        exit !(p[1] < q[1] + q[3] && q[1] < p[1] + p[3] && p[2] < q[2] + q[4] && q[2] < p[2] + p[4]) }'
}
on_screen() { # on_screen <what> "x y w h ..."
    local x y w h
    read -r x y w h _ <<<"$2"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$screen_w" ] && [ $((y + h)) -le "$screen_h" ] ||
        fail "$1 leaves the screen: frame $2"
}
# The main window's button: 75 by 25, 16 below the client area's top and 539
# from its right edge.
button_of() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /^ *Width:/ { w = $NF } END { print x + w - 539 - 75, y + 16, 75, 25 }'
}
wait_count() { # wait_count <pid> <name pattern> <count>: the windows once <count> are shown
    local ids=""
    for _ in $(seq 200); do
        ids=$(xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null || true)
        [ "$(grep -c . <<<"$ids")" -ge "$3" ] && break
        sleep 0.05
    done
    [ "$(grep -c . <<<"$ids")" -ge "$3" ] || fail "expected $3 windows named $2, saw: $ids"
    # Placed and framed once the frame extents are there.
    for id in $ids; do
        for _ in $(seq 100); do
            [ "$(frame "$id")" != "no frame" ] && break
            sleep 0.05
        done
    done
    echo "$ids"
}
start() { # start <log name> [VAR=value...]: the program's pid in $pid
    local log=$1
    shift
    env "$@" LD_LIBRARY_PATH="$libdir" "$program" >/dev/null 2>"$work/stderr.$log" &
    pid=$!
    pids+=("$pid")
}
stop() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# A normal start: what a start after an error box must match.
start normal
main=$(wait_count "$pid" '^KX_Msg Test$' 1) || exit 1
form=$(wait_count "$pid" '^Testform ' 1) || exit 1
main_frame=$(frame "$main")
normal_frame=$(frame "$form")
on_screen "the main window" "$main_frame"
on_screen "the test window" "$normal_frame"
intersects "$normal_frame" "$(button_of "$main")" && fail "the test window covers Dll-Test: $normal_frame"
echo "normal start: main window $main_frame, test window $normal_frame"
stop "$pid"

# After an error box at start.
for fault in KX_MSGCLIENT_DELIVERY=bogus KX_MSGCLIENT_DELAY_MS=abc; do
    start box "$fault"
    main=$(wait_count "$pid" '^KX_Msg Test$' 1) || exit 1
    box=$(wait_count "$pid" '^KX_MsgClient_Test$' 1) || exit 1
    box_frame=$(frame "$box")
    read -r bx by bw bh _ <<<"$box_frame"
    intersects "$((bx + bw / 2)) $((by + bh / 2)) 1 1" "$(frame "$main")" ||
        fail "$fault: the box at $box_frame is not over the main window at $(frame "$main")"
    xdotool windowactivate --sync "$box" key --clearmodifiers Return
    form=$(wait_count "$pid" '^Testform ' 1) || exit 1
    [ "$(frame "$form")" = "$normal_frame" ] ||
        fail "$fault: after the box the test window is at $(frame "$form"), after a normal start at $normal_frame"
    echo "$fault: box $box_frame, then the test window where a normal start puts it"
    stop "$pid"
done

# 12 clicks: the middle half of every test window's caption stays uncovered,
# and the button too.
start clicks
main=$(wait_count "$pid" '^KX_Msg Test$' 1) || exit 1
wait_count "$pid" '^Testform ' 1 >/dev/null || exit 1
read -r mx my _ < <(xwininfo -id "$main" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }')
read -r bx by _ < <(button_of "$main")
for i in $(seq 2 13); do
    xdotool mousemove $((bx + 37)) $((by + 12)) click 1
    wait_count "$pid" '^Testform ' "$i" >/dev/null || exit 1
done
sleep 0.3 # the last raise requests
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g')
declare -A frames
for id in $stacking; do frames[$id]=$(frame "$id"); done
button=$(button_of "$main")
covered=()
above=()
for id in $(tr ' ' '\n' <<<"$stacking" | tac); do # top to bottom
    name=$(xdotool getwindowname "$id" 2>/dev/null)
    read -r x y w h t <<<"${frames[$id]}"
    caption="$((x + w / 4)) $y $((w / 2)) $t"
    if [[ "$name" == Testform* ]]; then
        for other in "${above[@]}"; do
            intersects "$caption" "${frames[$other]}" && { covered+=("$name at ${frames[$id]}"); break; }
        done
        intersects "${frames[$id]}" "$button" && fail "a test window covers Dll-Test: ${frames[$id]}"
    fi
    above+=("$id")
done
[ "${#covered[@]}" -eq 0 ] || fail "after 12 clicks ${#covered[@]} caption(s) are covered: $(printf '\n  %s' "${covered[@]}")"
echo "12 clicks: 13 test windows, every caption readable"

# A second program beside the first.
start second
pid2=$pid
main2=$(wait_count "$pid2" '^KX_Msg Test$' 1) || exit 1
form2=$(wait_count "$pid2" '^Testform ' 1) || exit 1
on_screen "the second main window" "$(frame "$main2")"
on_screen "the second test window" "$(frame "$form2")"
intersects "$(frame "$form2")" "$(button_of "$main2")" && fail "the second test window covers its Dll-Test"
echo "second program: main window $(frame "$main2"), test window $(frame "$form2")"
echo "PASS: placement under openbox ($config)"
