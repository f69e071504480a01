#!/usr/bin/env bash
# Shared by the broker tests: starts nats-server processes and services on
# loopback, on ports the servers choose themselves, and stops everything it
# started when the test ends, also when it fails.
#   source nats_harness.sh; kx_nats_server a; kx_service "$KX_URL_a"
# Needs KX_BIN (the folder of KX_MsgService) and KX_WORK (a fresh folder).

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/nats.sh"

KX_PIDS=()

kx_fail() {
    echo "FAIL: $*" >&2
    for log in "$KX_WORK"/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# Stops every process started, also those already gone, and always succeeds:
# it runs in exit traps, where a failing command under set -e would end the
# trap before the rest of the cleaning up.
kx_stop_all() {
    local pid
    for pid in "${KX_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${KX_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    KX_PIDS=()
    return 0
}

kx_harness_init() {
    KX_WORK="$(mktemp -d)"
    trap 'kx_stop_all; rm -rf "$KX_WORK"' EXIT
    trap 'exit 1' INT TERM
}

# kx_nats_server NAME [ROUTE_URL] [more nats-server options]: a server on a free
# loopback port; sets KX_URL_<NAME>, KX_CLUSTER_<NAME>, KX_MONITOR_<NAME> (its
# HTTP monitoring) and KX_PID_<NAME>.
kx_nats_server() {
    local name=$1 route=${2:-}
    shift 2 2>/dev/null || shift
    local dir="$KX_WORK/ports-$name"
    mkdir -p "$dir"
    local options=(--cluster nats://127.0.0.1:-1 --cluster_name kx -m -1)
    [ -n "$route" ] && options+=(--routes "$route")
    kx_start_nats_server "$dir" -n "$name" "${options[@]}" "$@" 2>"$KX_WORK/nats-$name.start" ||
        kx_fail "nats-server $name did not start: $(cat "$KX_WORK/nats-$name.start")"
    KX_PIDS+=("$KX_NATS_PID")
    ln -sf "$dir/nats-server.log" "$KX_WORK/nats-$name.log"
    local pid=$KX_NATS_PID url=$KX_NATS_URL cluster_url=$KX_NATS_CLUSTER_URL monitor_url=$KX_NATS_MONITOR_URL
    printf -v "KX_URL_$name" '%s' "$url"
    printf -v "KX_CLUSTER_$name" '%s' "$cluster_url"
    printf -v "KX_MONITOR_$name" '%s' "$monitor_url"
    printf -v "KX_PID_$name" '%s' "$pid"
}

# kx_wait_routes NAME PEERS: until server NAME has its routes to PEERS other
# servers, each with its whole pool of connections (nats-server 2.10 opens
# several to each peer and gives each account one of them: a server that has
# only some takes clients, but drops the messages of an account whose route
# is not there yet). Reads its HTTP monitoring; fails after 10 s.
kx_wait_routes() {
    local monitor_var="KX_MONITOR_$1" pool peers _
    pool=$(kx_nats_monitor "${!monitor_var}" /varz | sed -nE 's/.*"pool_size": *(-?[0-9]+).*/\1/p' | head -n 1) || true
    [ "${pool:-0}" -ge 1 ] || pool=1
    for _ in $(seq 200); do
        # Each route is one record from its "rid"; those of one account only
        # (the system account's) are not part of the pool.
        peers=$(kx_nats_monitor "${!monitor_var}" /routez | awk -v pool="$pool" '
            function close_route() { if (id != "" && !own) n[id]++; id = ""; own = 0 }
            /"rid":/ { close_route() }
            /"remote_id":/ { id = $2 }
            /"account":/ { own = 1 }
            END { close_route(); for (r in n) full += n[r] >= pool; print full + 0 }') || true
        [ "$peers" -ge "$2" ] && return 0
        sleep 0.05
    done
    kx_fail "nats-server $1 has the routes of fewer than $2 servers (pool of $pool each)"
}

# kx_start_service NAME WHAT COMMAND...: a service that says "answering on"
# once it answers, its output in service-NAME.log; sets KX_PID_<NAME>.
kx_start_service() {
    local name=$1 what=$2
    shift 2
    "$@" >"$KX_WORK/service-$name.log" 2>&1 &
    local pid=$!
    KX_PIDS+=("$pid")
    printf -v "KX_PID_$name" '%s' "$pid"
    for _ in $(seq 100); do
        grep -q "answering on" "$KX_WORK/service-$name.log" && return 0
        kill -0 "$pid" 2>/dev/null || kx_fail "$what $name did not start"
        sleep 0.05
    done
    kx_fail "$what $name did not say it answers"
}

# kx_service NAME URLS [options]: KX_MsgService; sets KX_PID_<NAME>.
kx_service() {
    local name=$1 urls=$2
    shift 2
    kx_start_service "$name" KX_MsgService "$KX_BIN/KX_MsgService" --servers "$urls" --id "$name" "$@"
}
