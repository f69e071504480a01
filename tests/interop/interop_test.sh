#!/usr/bin/env bash
# A second implementation of the wire, in Node.js, against ours:
#   interop_test.sh <bin> <nats library folder> client|service|group
# client:  the worked examples of docs/wire-protocol.md add up; the Node
#          client asks KX_MsgService every kind of request and gets every
#          Status; its first request goes out before the service runs.
# service: KX_MsgClient_Check passes on the NATS library answered by the Node
#          service alone (on kx.req.*), and it gives every Status too.
# group:   KX_MsgService (each kind's subject), the Node service on kx.req.*
#          and one on each kind's subject answer in one queue group.
# presence: the Node service keeps a client id its first account's, as
#          KX_MsgService does.
# Needs node and the packages of package.json (scripts/install-deps).
set -uo pipefail
KX_BIN=$1 nats_lib=$2 mode=$3
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../nats/nats_harness.sh"
kx_harness_init

command -v node >/dev/null || kx_fail "node is missing: run scripts/install-deps"
[ -f "$here/node_modules/nats/package.json" ] ||
    kx_fail "the npm packages of $here are missing: run scripts/install-deps (npm ci --prefix $here)"

# node_service NAME URL [options]: the Node service; sets KX_PID_<NAME>.
node_service() {
    local name=$1 url=$2
    shift 2
    kx_start_service "$name" "the Node service" node "$here/kxservice.js" --servers "$url" --id "$name" "$@"
}

# check_node ARGS...: the Node checker; fails the test when it does.
check_node() {
    node "$here/kx_interop_check.js" "$@" >"$KX_WORK/check-$1.log" 2>&1
    local rc=$?
    cat "$KX_WORK/check-$1.log"
    [ "$rc" -eq 0 ] || kx_fail "kx_interop_check.js $1 failed"
}

updates="$KX_WORK/updates"
mkdir -p "$updates"
kx_nats_server a

case "$mode" in
client)
    node "$here/wire_doc_check.js" "$here/../../docs/wire-protocol.md" || kx_fail "the wire document's examples do not add up"
    node "$here/kx_interop_check.js" statuses "$KX_URL_a" svc_cpp "$updates" "$KX_WORK" --late \
        >"$KX_WORK/check-statuses.log" 2>&1 &
    checker=$!
    KX_PIDS+=("$checker")
    for _ in $(seq 100); do
        grep -q "waiting for a service" "$KX_WORK/check-statuses.log" && break
        kill -0 "$checker" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "waiting for a service" "$KX_WORK/check-statuses.log" ||
        kx_fail "the Node client did not send its first request: $(cat "$KX_WORK/check-statuses.log")"
    kx_service svc_cpp "$KX_URL_a" --update-dir "$updates"
    wait "$checker"
    rc=$?
    cat "$KX_WORK/check-statuses.log"
    [ "$rc" -eq 0 ] || kx_fail "the Node client and KX_MsgService disagree"
    ;;
service)
    node_service svc_node "$KX_URL_a" --update-dir "$updates" --wildcard
    env KX_MSGCLIENT_SERVERS="$KX_URL_a" "$KX_BIN/KX_MsgClient_Check" --library "$nats_lib/libKX_MsgClient.so" \
        >"$KX_WORK/kx-check.log" 2>&1
    rc=$?
    cat "$KX_WORK/kx-check.log"
    [ "$rc" -eq 0 ] || kx_fail "KX_MsgClient_Check failed on the NATS library answered by the Node service"
    grep -qE "^[0-9]+ passed, 0 failed, 0 skipped" "$KX_WORK/kx-check.log" || kx_fail "not every case passed"
    check_node statuses "$KX_URL_a" svc_node "$updates" "$KX_WORK" --wildcard
    kill -TERM "$KX_PID_svc_node"
    wait "$KX_PID_svc_node"
    rc=$?
    [ "$rc" -eq 0 ] || kx_fail "the Node service ended with $rc on SIGTERM"
    grep -qE "stopped by SIGTERM; answered [1-9]" "$KX_WORK/service-svc_node.log" || kx_fail "no summary from the Node service"
    ;;
presence)
    check_node presence
    ;;
group)
    kx_service svc_cpp "$KX_URL_a"
    node_service svc_node "$KX_URL_a" --wildcard
    check_node group "$KX_URL_a" svc_cpp svc_node
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
