#!/usr/bin/env bash
# KX_MsgService as a program, and the NATS library judged by KX_MsgClient_Check:
#   nats_service_test.sh <bin> <nats library folder> cli|check
# cli:   --help; exit 2 for a bad option, a secret on the command line or no
#        server to reach; a summary and exit 0 on SIGINT; one line per request
#        with --verbose; its threads named.
# check: KX_MsgClient_Check passes every case on the NATS library, with a
#        server and a service running.
set -uo pipefail
KX_BIN=$1 nats_lib=$2 mode=$3
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/nats_harness.sh"
kx_harness_init
service="$KX_BIN/KX_MsgService"

expect_exit() { # expect_exit CODE PATTERN command...: runs it, checks exit code and output
    local code=$1 pattern=$2
    shift 2
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    [ "$rc" -eq "$code" ] || kx_fail "$* ended with $rc, not $code: $out"
    grep -qE -e "$pattern" <<<"$out" || kx_fail "$* said \"$out\", expected /$pattern/"
}

case "$mode" in
cli)
    expect_exit 0 "^Usage: KX_MsgService" "$service" --help
    expect_exit 2 "unknown option --frobnicate" "$service" --frobnicate
    expect_exit 2 "--servers needs a value" "$service" --servers
    expect_exit 2 "--workers needs a whole number from 1 to 64" "$service" --workers 0
    # A value given as an option is named by the option, one from the environment by its variable.
    expect_exit 2 "^KX_MsgService: --servers: \"http://x\" is not a nats:// or tls:// URL" "$service" --servers http://x
    expect_exit 2 "^KX_MsgService: KX_MSGCLIENT_SERVERS: \"http://x\" is not" env KX_MSGCLIENT_SERVERS=http://x "$service"
    expect_exit 2 "--password: secrets are not taken from the command line" "$service" --password hunter2
    expect_exit 2 "--servers: a URL holds credentials" "$service" --servers nats://u:hunter2@127.0.0.1:1
    kx_nats_server probe
    port=${KX_URL_probe##*:}
    kx_stop_all
    expect_exit 2 "cannot reach nats://127.0.0.1:$port: " "$service" --servers "nats://127.0.0.1:$port"
    # Said once, without libnats's source location.
    out=$("$service" --servers "nats://127.0.0.1:$port" 2>&1)
    ! grep -qE '\.c:[0-9]+' <<<"$out" || kx_fail "the error names a libnats source location: $out"

    kx_nats_server a
    kx_service svc "$KX_URL_a" --verbose
    env KX_MSGCLIENT_SERVERS="$KX_URL_a" "$KX_BIN/KX_MsgClient_Check" --library "$nats_lib/libKX_MsgClient.so" \
        delivery.login >"$KX_WORK/check.log" 2>&1 || kx_fail "delivery.login failed: $(cat "$KX_WORK/check.log")"
    grep -qE "msgLogin SenderID=[^ ]+ from \{[0-9A-F-]+\} answered in" "$KX_WORK/service-svc.log" ||
        kx_fail "no line per request with --verbose"
    # An operator's top -H tells the threads apart: each kind's workers by the
    # kind's name and number, and the ticker.
    names=$(cat /proc/"$KX_PID_svc"/task/*/comm)
    for name in "Login 1" "Login 2" "Update 1" "ClientList 2" "ServiceList 1" "kx-nats tick"; do
        grep -qxF "$name" <<<"$names" || kx_fail "no thread named \"$name\" among: $(tr '\n' , <<<"$names")"
    done
    kill -INT "$KX_PID_svc"
    wait "$KX_PID_svc"
    rc=$?
    [ "$rc" -eq 0 ] || kx_fail "KX_MsgService ended with $rc on SIGINT"
    grep -qE "stopped by SIGINT; answered [1-9][0-9]* Login, .*; left unanswered at stop 0$" "$KX_WORK/service-svc.log" ||
        kx_fail "no summary line"
    ;;
check)
    kx_nats_server a
    kx_service svc "$KX_URL_a"
    env KX_MSGCLIENT_SERVERS="$KX_URL_a" "$KX_BIN/KX_MsgClient_Check" --library "$nats_lib/libKX_MsgClient.so" \
        >"$KX_WORK/check.log" 2>&1
    rc=$?
    cat "$KX_WORK/check.log"
    [ "$rc" -eq 0 ] || kx_fail "KX_MsgClient_Check failed on the NATS library"
    grep -qE "^[0-9]+ passed, 0 failed, 0 skipped" "$KX_WORK/check.log" || kx_fail "not every case passed"
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
