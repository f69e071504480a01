#!/usr/bin/env bash
# Programs on a broker, end to end with real processes on loopback:
#   nats_programs_test.sh <bin> <nats library folder> <program driver> two|cluster|late-server|flood|hostile|drops
# two:         two programs on one server: each burst turns all lines "done",
#              and each program's client list names both.
# cluster:     three servers joined by routes; the service on the first, one
#              program on each of the others; every login is answered across
#              the cluster and each client list names both programs.
# late-server: no server when the program starts: the first request fails with
#              an error naming the server; once a server and a service run, the
#              same program works on without a restart.
# flood:       100,000 reply texts published straight to a program's reply
#              subject reach its ten windows: none lost, every line it names "done".
# hostile:     a rogue publisher on that subject sends binary data, invalid
#              UTF-8, payloads of the server's maximum size, texts without
#              SenderID or with CR LF, as fast as it can: every message reaches
#              the listeners by the library's rule, the lines named turn "done".
# e2e:         the real program under Xvfb on the NATS library, a service
#              answering: a Multi-Login click turns ten lines "done", and the
#              program ends cleanly, with no memory report (KX_E2E_DRIVER_DIR:
#              the folder of the end-to-end test's library).
# drops:       the listeners are held while 20,000 replies pile up past a
#              pending limit of 1,000: what libnats drops, the library counts on
#              stderr, to the message.
# exit-hashing: a program asks for the update check of a 3 GiB (sparse) file
#              and ends while its library hashes it: it must end within 3 s,
#              not after the whole file.
set -uo pipefail
KX_BIN=$1 nats_lib=$2 driver=$3 mode=$4
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/nats_harness.sh"
kx_harness_init

program() { # program NAME URLS [driver options]
    local name=$1 urls=$2
    shift 2
    env LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$urls" KX_MSGCLIENT_DEADLINE_MS=20000 \
        "$driver" "$@" >"$KX_WORK/program-$name.out" 2>"$KX_WORK/program-$name.log" &
    KX_PIDS+=("$!")
    eval "KX_PID_$name=$!"
}
finish() { # finish NAME: waits for the program and checks its exit code
    local pid_var="KX_PID_$1"
    wait "${!pid_var}" || kx_fail "program $1 failed: $(cat "$KX_WORK/program-$1.log")"
}
clients_of() { sed -n 's/^clients //p' "$KX_WORK/program-$1.out"; }
id_of() { sed -n 's/^client //p' "$KX_WORK/program-$1.out"; }

case "$mode" in
two)
    kx_nats_server a
    kx_service svc "$KX_URL_a"
    program one "$KX_URL_a" --expect-clients 2
    program two "$KX_URL_a" --expect-clients 2
    finish one
    finish two
    ;;
cluster)
    kx_nats_server a
    kx_nats_server b "$KX_CLUSTER_a"
    kx_nats_server c "$KX_CLUSTER_a"
    kx_wait_routes a 2
    kx_wait_routes b 2
    kx_service svc "$KX_URL_a"
    program one "$KX_URL_b" --windows 3 --expect-clients 2
    program two "$KX_URL_c" --windows 3 --expect-clients 2
    finish one
    finish two
    ;;
late-server)
    # A free port: a server picks it, then goes.
    kx_nats_server probe
    port=${KX_URL_probe##*:}
    kx_stop_all
    program late "nats://127.0.0.1:$port" --unreachable-first
    for _ in $(seq 100); do
        grep -q '^unreachable: ' "$KX_WORK/program-late.out" && break
        sleep 0.1
    done
    grep -q "^unreachable: .*nats://127.0.0.1:$port" "$KX_WORK/program-late.out" ||
        kx_fail "no error naming the server: $(cat "$KX_WORK/program-late.out" "$KX_WORK/program-late.log")"
    nats-server -a 127.0.0.1 -p "$port" >"$KX_WORK/nats-late.log" 2>&1 &
    KX_PIDS+=("$!")
    for _ in $(seq 100); do
        grep -q "Server is ready" "$KX_WORK/nats-late.log" && break
        sleep 0.05
    done
    kx_service svc "nats://127.0.0.1:$port"
    finish late
    ;;
e2e)
    kx_nats_server a
    kx_service svc "$KX_URL_a"
    KX_MSGCLIENT_SERVERS="$KX_URL_a" "$here/../e2e/e2e_test.sh" "$KX_BIN/KX_MsgClient_Test" "$KX_E2E_DRIVER_DIR" \
        "$nats_lib/libKX_MsgClient.so" clean || kx_fail "the program on the NATS library"
    ;;
exit-hashing)
    kx_nats_server a
    truncate -s 3G "$KX_WORK/big.bin"
    env LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$KX_URL_a" "$driver" --update-then-exit "$KX_WORK/big.bin" \
        >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" &
    pid=$!
    KX_PIDS+=("$pid")
    for _ in $(seq 200); do
        grep -q '^asked' "$KX_WORK/program.out" && break
        sleep 0.05
    done
    grep -q '^asked' "$KX_WORK/program.out" || kx_fail "the program never asked: $(cat "$KX_WORK/program.log")"
    asked=$SECONDS
    for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kx_fail "the program was still hashing 3 s after its end began"
    wait "$pid" || kx_fail "the program ended badly: $(cat "$KX_WORK/program.log")"
    echo "ended within $((SECONDS - asked)) s of its last request"
    echo "PASS: $mode"
    exit 0
    ;;
flood | hostile | drops)
    kx_nats_server a
    options=(--messages 100000) limit=1000000
    [ "$mode" = hostile ] && options=(--messages 20000 --hostile)
    [ "$mode" = drops ] && options=(--messages 20000 --hold) limit=1000
    env LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$KX_URL_a" KX_MSGCLIENT_DEADLINE_MS=600000 \
        KX_MSGCLIENT_PENDING_LIMIT=$limit "$KX_BIN/kx_nats_flood" --url "$KX_URL_a" "${options[@]}" \
        >"$KX_WORK/flood.out" 2>"$KX_WORK/flood.log" || kx_fail "$mode: $(cat "$KX_WORK/flood.out" "$KX_WORK/flood.log")"
    cat "$KX_WORK/flood.out"
    if [ "$mode" = drops ]; then
        lost=$(sed -n 's/^messages that reached no listener: \([0-9]*\).*/\1/p' "$KX_WORK/flood.out")
        reported=$(sed -n 's/.*: \([0-9]*\) replies dropped: the listeners fell more than 1000 messages (KX_MSGCLIENT_PENDING_LIMIT).*/\1/p' \
            "$KX_WORK/flood.log" | awk '{ n += $1 } END { print n + 0 }')
        [ "${lost:-0}" -gt 0 ] && [ "$reported" = "$lost" ] ||
            kx_fail "$lost messages lost, $reported reported: $(cat "$KX_WORK/flood.log")"
    fi
    echo "PASS: $mode"
    exit 0
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac

if [ "$mode" = two ] || [ "$mode" = cluster ]; then
    for name in one two; do
        list=",$(clients_of $name),"
        for other in one two; do
            id=$(id_of $other)
            [ -n "$id" ] && [[ "$list" == *",$id,"* ]] || kx_fail "the client list of $name ($list) lacks $other ($id)"
        done
    done
fi
kill -TERM "$KX_PID_svc"
wait "$KX_PID_svc"
rc=$?
[ "$rc" -eq 0 ] || kx_fail "KX_MsgService ended with $rc on SIGTERM"
grep -q "stopped by SIGTERM; answered [0-9]* Login" "$KX_WORK/service-svc.log" || kx_fail "no summary line"
echo "PASS: $mode"
