#!/usr/bin/env bash
# The broker mode under faults, with real processes on loopback:
#   nats_faults_test.sh <bin> <nats library folder> <program driver> MODE [RUNS]
# failover:      three servers; a service on the first, a program of ten windows
#                on the others. RUNS times (default 20): the service is paused,
#                a burst of 100 logins goes out, the program's server is killed
#                with SIGKILL, the service goes on. Every line turns "done"; the
#                time from the kill to the first reply is printed (p50, p99).
# own-server:    three servers; a service on the first, a program of ten windows
#                sending logins back to back on the others. Its server is killed
#                with SIGKILL twice in the middle: no request may raise an error
#                (libnats reconnects; the library keeps what it could not send),
#                and every line turns "done".
# service-death: two services in one queue group; one is paused while a burst
#                goes out, then killed with SIGKILL: every line turns "done".
# stop-drains:   a paused service holds 200 logins in hand (the server has sent
#                them all) when SIGTERM comes: it answers every one before it
#                ends, and its summary says so, with 0 left unanswered.
# no-service:    no service at all: after the deadline every line still reads
#                "Req." and stderr names the requests and the deadline.
set -uo pipefail
KX_BIN=$1 nats_lib=$2 driver=$3 mode=$4 runs=${5:-20}
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/nats_harness.sh"
kx_harness_init

# The remote ports of PID's established TCP connections to loopback.
peer_ports() {
    local inodes
    inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | sed 's/socket:\[\(.*\)\]/\1/')
    local hex
    for hex in $(awk -v inodes=" $(echo $inodes) " 'NR > 1 && $4 == "01" && index(inodes, " " $10 " ") {
        split($3, r, ":"); print r[2] }' /proc/net/tcp); do
        echo $((16#$hex))
    done
}
wait_line() { # wait_line FILE PATTERN: until FILE holds a line matching PATTERN
    for _ in $(seq 600); do
        grep -qE "$2" "$1" 2>/dev/null && return 0
        kill -0 "$program_pid" 2>/dev/null || kx_fail "the program ended: $(cat "$KX_WORK/program.log")"
        sleep 0.05
    done
    kx_fail "no line /$2/ in $1"
}
start_program() { # start_program URLS [driver options]
    local urls=$1
    shift
    env LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$urls" "$driver" "$@" \
        >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" &
    program_pid=$!
    KX_PIDS+=("$program_pid")
}
finish_program() {
    wait "$program_pid" || kx_fail "the program failed: $(tail -n 5 "$KX_WORK/program.log")"
}
# own_server: b or c, whichever server the program is connected to; empty
# when it is on neither.
own_server() {
    local port
    for port in $(peer_ports "$program_pid"); do
        [ "$port" = "${KX_URL_b##*:}" ] && echo b
        [ "$port" = "${KX_URL_c##*:}" ] && echo c
    done | head -n 1
}
# revive NAME: a killed server comes back on its ports and routes.
revive() {
    local pid_var="KX_PID_$1" url_var="KX_URL_$1" cluster_var="KX_CLUSTER_$1" monitor_var="KX_MONITOR_$1"
    nats-server -a 127.0.0.1 -p "${!url_var##*:}" -n "$1" --cluster "${!cluster_var}" --cluster_name kx \
        --routes "$KX_CLUSTER_a" --no_advertise -m "${!monitor_var##*:}" >"$KX_WORK/nats-$1.log" 2>&1 &
    printf -v "$pid_var" '%s' "$!"
    KX_PIDS+=("$!")
    kx_wait_routes "$1" 2
    # Its routes are up, but the services' subscriptions reach it a moment
    # later: until then it answers a request that no service is there, and
    # the program sends it again only at its next try, seconds later. The
    # next run times a failover to a server that has joined: one that
    # carries a request to the service and its reply back.
    local _
    for _ in $(seq 100); do
        KX_MSGCLIENT_SERVERS="${!url_var}" "$KX_BIN/kx_nats_rogue" request kx.req.login \
            "MsgType=msgLogin"$'\035'"SenderID=probe" --wait 200 2>/dev/null | grep -q '^replies 1$' && return 0
    done
    kx_fail "the revived server $1 carries no request to the service"
}

case "$mode" in
failover)
    # Servers tell clients of no other members: the program knows b and c only,
    # so that the service's server a is never the one killed.
    kx_nats_server a "" --no_advertise
    kx_nats_server b "$KX_CLUSTER_a" --no_advertise
    kx_nats_server c "$KX_CLUSTER_a" --no_advertise
    kx_wait_routes a 2
    kx_service svc "$KX_URL_a"
    mkdir "$KX_WORK/steps"
    start_program "$KX_URL_b,$KX_URL_c" --windows 10 --bursts "$runs" --steps "$KX_WORK/steps" --wait-ms 20000
    times=()
    for run in $(seq "$runs"); do
        kill -STOP "$KX_PID_svc"
        touch "$KX_WORK/steps/go.$run"
        wait_line "$KX_WORK/program.out" "^sent $run\$"
        victim=$(own_server)
        [ -n "$victim" ] || { kill -CONT "$KX_PID_svc"; kx_fail "run $run: the program is on no server"; }
        pid_var="KX_PID_$victim"
        killed_at=$(date +%s%N)
        kill -KILL "${!pid_var}"
        wait "${!pid_var}" 2>/dev/null # reaped here, so that bash prints no "Killed" notice later
        kill -CONT "$KX_PID_svc"
        wait_line "$KX_WORK/program.out" "^done $run "
        first=$(sed -n "s/^done $run first=\([0-9]*\) .*/\1/p" "$KX_WORK/program.out")
        times+=($(((first - killed_at) / 1000000)))
        revive "$victim" # so that the next run can kill either
    done
    finish_program
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
        p50 = t[int((NR + 1) / 2)]; p99 = t[NR - int(NR / 100)]
        printf "failover over %d runs, from the kill to the first reply through another server: p50 %d ms, p99 %d ms, max %d ms (goal: p99 under 2000 ms)\n", NR, p50, p99, t[NR] }'
    ;;
own-server)
    kx_nats_server a "" --no_advertise
    kx_nats_server b "$KX_CLUSTER_a" --no_advertise
    kx_nats_server c "$KX_CLUSTER_a" --no_advertise
    kx_wait_routes a 2
    kx_service svc "$KX_URL_a"
    start_program "$KX_URL_b,$KX_URL_c" --windows 10 --bursts "$((runs * 20))" --wait-ms 20000
    for kill in 1 2; do
        sleep 0.4
        victim=$(own_server)
        [ -n "$victim" ] || break # the program is through already
        pid_var="KX_PID_$victim"
        kill -KILL "${!pid_var}"
        wait "${!pid_var}" 2>/dev/null # reaped here, so that bash prints no "Killed" notice later
        revive "$victim"
    done
    finish_program
    ! grep -q "cannot send" "$KX_WORK/program.log" || kx_fail "a request raised an error: $(grep "cannot send" "$KX_WORK/program.log" | head -3)"
    ;;
service-death)
    kx_nats_server a
    kx_service one "$KX_URL_a"
    kx_service two "$KX_URL_a"
    mkdir "$KX_WORK/steps"
    start_program "$KX_URL_a" --windows 10 --bursts 1 --steps "$KX_WORK/steps" --wait-ms 20000
    # Paused, service one still takes its share of the burst, and then dies with it.
    kill -STOP "$KX_PID_one"
    touch "$KX_WORK/steps/go.1"
    wait_line "$KX_WORK/program.out" "^sent 1\$"
    sleep 0.2
    kill -KILL "$KX_PID_one"
    wait "$KX_PID_one" 2>/dev/null
    wait_line "$KX_WORK/program.out" "^done 1 "
    finish_program
    kill -TERM "$KX_PID_two"
    wait "$KX_PID_two"
    grep -qE "answered [1-9][0-9]* Login" "$KX_WORK/service-two.log" || kx_fail "service two answered nothing"
    ;;
stop-drains)
    kx_nats_server a
    kx_service one "$KX_URL_a"
    kill -STOP "$KX_PID_one"
    gs=$'\x1d'
    KX_MSGCLIENT_SERVERS="$KX_URL_a" "$KX_BIN/kx_nats_rogue" request kx.req.login \
        "Protocol=1${gs}MsgType=msgLogin${gs}SenderID={S%n}${gs}FromClientID={rogue}${gs}TimeStamps=2024-01-01T00:00:00.000000Z" \
        --count 200 --wait 30000 >"$KX_WORK/rogue.out" 2>&1 &
    rogue_pid=$!
    KX_PIDS+=("$rogue_pid")
    # Once flushed, the server has handed every request to the paused service's
    # connection: they are in its hands, whichever of its threads runs first.
    for _ in $(seq 200); do grep -q "^sent 200\$" "$KX_WORK/rogue.out" && break; sleep 0.05; done
    grep -q "^sent 200\$" "$KX_WORK/rogue.out" || kx_fail "the requests did not go out: $(cat "$KX_WORK/rogue.out")"
    kill -TERM "$KX_PID_one"
    kill -CONT "$KX_PID_one"
    wait "$KX_PID_one" || kx_fail "the service did not end with 0"
    wait "$rogue_pid"
    grep -q "^replies 200\$" "$KX_WORK/rogue.out" ||
        kx_fail "not every request in hand was answered: $(grep "^replies" "$KX_WORK/rogue.out")"
    grep -qE "stopped by SIGTERM; answered 200 Login, .*; left unanswered at stop 0\$" "$KX_WORK/service-one.log" ||
        kx_fail "the summary does not say 200 answered, 0 left: $(tail -n 1 "$KX_WORK/service-one.log")"
    ;;
no-service)
    kx_nats_server a
    KX_MSGCLIENT_DEADLINE_MS=700 start_program "$KX_URL_a" --windows 1 --expect-no-reply
    finish_program
    grep -qE '^KX_MsgClient \(NATS\): no reply to DoRequestLogin\("\{[0-9A-F-]+\}"\) within 700 ms \(KX_MSGCLIENT_DEADLINE_MS\): no service answered \(the broker had no service subscribed\)$' \
        "$KX_WORK/program.log" || kx_fail "no note of the request and its deadline: $(cat "$KX_WORK/program.log")"
    [ "$(grep -c "no reply to DoRequestLogin" "$KX_WORK/program.log")" -eq 10 ] ||
        kx_fail "not one line for each of the 10 requests: $(cat "$KX_WORK/program.log")"
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
