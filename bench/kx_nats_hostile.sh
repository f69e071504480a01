#!/usr/bin/env bash
# No user slows another: bob's login round trip through the NATS library, on
# the shipped server configuration (TLS, accounts), quiet and then while
# alice, with a valid login, does one hostile thing at a time. Each load is
# bounded in count and in time, and stopped before the next.
#   kx_nats_hostile.sh BIN NATS_LIB_DIR CONF [ROUNDS [LOADS [REPEAT]]]
# LOADS: the names of the loads to run, comma-separated (default: all).
# REPEAT: how often each load (and the quiet measure) is run afresh (default
# 3): on two cores a flood's effect swings widely from one run to the next.
# Prints per load: bob's p50 (median of the runs, with their least and most)
# and his worst p99, the median p50 as a ratio of the quiet one (goal: at
# most 5) and the p99 (goal: under 250 ms). A round trip that is lost or takes
# over 10 s ends the bench with a failure.
# Beside it, under the same load, the floor: what the broker and this machine
# alone cost bob. In a second measure each of his round trips through the
# library is followed by one through bare libnats, with his login, to a bare
# echo with the service's login (kx_nats_bench --paired, --bare-echo); their
# p50s, and his as a ratio of the floor's in the same run (the median over the
# runs), say how much of his wait is the service's and the library's own. His
# logins taken in turns with the bare ones wait less than back to back, so
# the goal is judged on the first measure.
set -uo pipefail
KX_BIN=$1 nats_lib=$2 conf=$3 rounds=${4:-300} only=${5:-} repeat=${6:-3}
rogue="$KX_BIN/kx_nats_rogue"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tests/nats/nats_harness.sh"
kx_harness_init
cd "$KX_WORK"
source "$here/../tests/nats/nats_secure_setup.sh"

secure_server a server
secure_service "$KX_URL_a"
# The floor's echo, on a subject of the services' export that no service takes.
floor_subject=kx.req.bench-floor
user_env service ca "$KX_URL_a"
env "${KX_USER_ENV[@]}" "$KX_BIN/kx_nats_bench" --bare-echo "$floor_subject" >floor-echo.log 2>&1 &
KX_PIDS+=("$!")
for _ in $(seq 100); do grep -q '^echoing' floor-echo.log && break; sleep 0.05; done
grep -q '^echoing' floor-echo.log || kx_fail "the floor's echo did not start: $(cat floor-echo.log)"
gs=$'\035'
login="MsgType=msgLogin${gs}SenderID=ALICE%n${gs}FromClientID={alice}"

# bob_bench [OPTIONS]: bob's round trips through the library.
bob_bench() {
    as_user bob ca "$KX_URL_a" timeout 120 "$KX_BIN/kx_nats_bench" --library "$nats_lib/libKX_MsgClient.so" \
        --program-url "$KX_URL_a" --service-url "$KX_URL_a" --library-only --round-trip-only --count "$rounds" "$@"
}
# bob_round_trip: "p50 p99 paired-p50 floor-p50" in microseconds, or fails:
# his round trips back to back, then in turns with the bare pair's.
bob_round_trip() {
    local out paired
    out=$(bob_bench 2>&1) || { echo "LOST $(tail -n 1 <<<"$out")"; return; }
    paired=$(bob_bench --paired "$floor_subject" 2>&1) || { echo "LOST $(tail -n 1 <<<"$paired")"; return; }
    echo "$(sed -nE 's/^library_round_trip_us .* p50 ([0-9.]+) .* p99 ([0-9.]+) .*/\1 \2/p' <<<"$out") $(
        sed -nE 's/^library_round_trip_us .* p50 ([0-9.]+) .*/\1/p' <<<"$paired") $(
        sed -nE 's/^floor_round_trip_us .* p50 ([0-9.]+) .*/\1/p' <<<"$paired")"
}
# median NUMBERS...: "median least most".
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}'; }
# load NAME COMMAND...: REPEAT times, runs COMMAND in the background (each
# load is bounded by a count and a time of its own), measures bob, stops
# COMMAND; then prints the figures.
quiet_p50=""
quiet_floor=""
lost=0
load() {
    local name=$1
    shift
    [ -z "$only" ] || [ "$name" = quiet ] || [[ ",$only," == *",$name,"* ]] || return 0
    local run p50s=() p99s=() paireds=() floors=() ratios=() state="" early=0
    for ((run = 1; run <= repeat; run++)); do
        load_once "$@" || { state=$once; break; }
        local p50 p99 paired floor
        read -r p50 p99 paired floor <<<"$once"
        p50s+=("$p50")
        p99s+=("$p99")
        paireds+=("$paired")
        floors+=("$floor")
        ratios+=("$(awk -v a="$paired" -v f="$floor" 'BEGIN { printf "%.3f", a / f }')")
        [ -z "$once_ended" ] || early=$((early + 1))
    done
    kill -0 "$KX_PID_a" 2>/dev/null || kx_fail "the server ended under $name"
    if [ -n "$state" ]; then
        [ -z "$once_ended" ] || state+=" (alice's load had ended: $once_ended)"
        echo "hostile $name: bob's round trips FAILED: $state"
        lost=1
        return
    fi
    local p50 least most p99 paired floor ratio
    read -r p50 least most < <(median "${p50s[@]}")
    read -r paired _ < <(median "${paireds[@]}")
    read -r floor _ < <(median "${floors[@]}")
    read -r ratio _ < <(median "${ratios[@]}")
    p99=$(printf '%s\n' "${p99s[@]}" | sort -g | tail -n 1)
    [ -z "$quiet_p50" ] && quiet_p50=$p50 && quiet_floor=$floor
    awk -v n="$name" -v a="$p50" -v lo="$least" -v hi="$most" -v b="$p99" -v q="$quiet_p50" -v r="$repeat" \
        -v pa="$paired" -v f="$floor" -v qf="$quiet_floor" -v fr="$ratio" 'BEGIN {
        printf "hostile %-14s bob p50 %7.0f us (%d runs: %.0f to %.0f), p99 %7.0f us at worst; p50 %.1fx quiet (goal: at most 5), p99 %s 250 ms\n",
            n, a, r, lo, hi, b, a / q, (b < 250000 ? "under" : "OVER")
        printf "        %-14s in turns with a bare pair: bob p50 %7.0f us, floor p50 %7.0f us (%.1fx its quiet); bob %.1fx the floor\n", "", pa, f, f / qf, fr }'
    [ "$early" -eq 0 ] || echo "    alice's load ended before bob was done in $early of $repeat runs: $once_ended"
}
# load_once COMMAND...: sets once to "p50 p99" of bob's round trips while
# COMMAND runs (none: quiet), and once_ended to how COMMAND ended when it
# ended before bob was done; fails, with why in once, when they were lost.
load_once() {
    once_ended=""
    local pid=""
    if [ $# -gt 0 ]; then
        # A process group of its own, so that stopping it stops all it started.
        set -m
        "$@" >load.log 2>&1 &
        pid=$!
        set +m
        KX_PIDS+=("$pid")
        sleep 1
    fi
    local measured
    measured=$(bob_round_trip)
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && once_ended=$(tail -c 200 load.log)
    if [ -n "$pid" ]; then
        kill -TERM -- "-$pid" 2>/dev/null
        kill -CONT -- "-$pid" 2>/dev/null # a stopped reader takes its TERM only when it runs
        wait "$pid" 2>/dev/null
        # What the load left in the server's and the service's queues drains
        # before the next one: each is measured on its own.
        sleep 5
    fi
    once=${measured#LOST }
    [[ "$measured" != LOST* ]] || return 1
}
# alice ARGS...: her rogue, with her login.
alice() { as_user alice ca "$KX_URL_a" "$rogue" "$@"; }
# wrong_logins: CONNECTs for the service's name with a wrong password, four at a time.
wrong_logins() {
    local until=$((SECONDS + 50)) i
    for i in 1 2 3 4; do
        (for _ in $(seq 2000); do
            [ "$SECONDS" -lt "$until" ] || break
            as_user wrong ca "$KX_URL_a" "$rogue" publish x y >/dev/null 2>&1
        done) &
    done
    wait
}
# stalled: a connection of alice's that subscribes to her replies and stops
# reading, and her requests whose replies go there.
stalled() {
    user_env alice ca "$KX_URL_a"
    env "${KX_USER_ENV[@]}" "$rogue" subscribe 'kx.reply.alice.stall.>' --listen 60000 >stall.out 2>&1 &
    local reader=$!
    for _ in $(seq 100); do grep -q '^subscribed' stall.out && break; sleep 0.05; done
    kill -STOP "$reader"
    alice publish kx.req.clientlist "MsgType=msgClientList${gs}SenderID=S%n${gs}FromClientID={alice}" \
        --reply kx.reply.alice.stall.1 --count 200000
    kill -CONT "$reader"
    kill "$reader"
}
# many_ids COUNT: alice keeps COUNT invented client ids alive, for 40 s at most.
many_ids() {
    for _ in $(seq 40); do
        alice publish kx.presence.client "FromClientID={00000000-0000-0000-0000-%n}${gs}State=alive" --count "$1" \
            >/dev/null 2>&1
        sleep 1
    done
}
# with_ids COUNT COMMAND...: COMMAND while alice keeps COUNT ids alive.
with_ids() {
    local count=$1
    shift
    many_ids "$count" &
    local ids=$!
    sleep 1
    "$@"
    kill "$ids" 2>/dev/null
    wait "$ids" 2>/dev/null
}

load quiet
load refused alice publish kx.req.login "MsgType=msgClientList${gs}SenderID=R%n" --reply kx.reply.alice.x.1 \
    --count 400000
load flood alice publish kx.req.login "$login" --reply kx.reply.alice.x.1 --count 1000000
load flood-16k alice publish kx.req.login "$login${gs}File=/$(head -c 16000 /dev/zero | tr '\0' x)" \
    --reply kx.reply.alice.x.1 --count 200000
load stalled stalled
load stalled-lists with_ids 1600 stalled
load wrong-login wrong_logins
load lists-10k with_ids 10000 alice publish kx.req.clientlist \
    "MsgType=msgClientList${gs}SenderID=L%n${gs}FromClientID={alice}" --reply kx.reply.alice.x.1 --count 20000
kill -TERM "$KX_PID_svc"
wait "$KX_PID_svc" 2>/dev/null
echo "service: $(grep -E 'stopped by' service-svc.log | sed 's/.*stopped by SIGTERM; //')"
exit "$lost"
