# Sourced by whatever starts a nats-server of its own (scripts/run, the package
# test, the broker tests): one server on loopback, on a port it picks itself.
#   kx_start_nats_server DIR [nats-server options...]
# starts it with its ports file and log (nats-server.log) in DIR, waits up to
# 10 s for the ports file and sets KX_NATS_PID, KX_NATS_URL and, when started
# with --cluster, KX_NATS_CLUSTER_URL, with -m, KX_NATS_MONITOR_URL (its HTTP
# monitoring, for kx_nats_monitor). When it does not start it prints the
# log, ends the server and returns 1. The caller stops it (kill, wait) when it
# ends, also when it fails.
kx_start_nats_server() {
    local dir=$1
    shift
    KX_NATS_URL="" KX_NATS_CLUSTER_URL="" KX_NATS_MONITOR_URL=""
    nats-server -a 127.0.0.1 -p -1 --ports_file_dir "$dir" "$@" >"$dir/nats-server.log" 2>&1 &
    KX_NATS_PID=$!
    local ports="" _
    for _ in $(seq 200); do
        ports=$(cat "$dir"/nats-server_"$KX_NATS_PID".ports 2>/dev/null || true)
        [[ $ports == *'"nats":['* ]] && break
        kill -0 "$KX_NATS_PID" 2>/dev/null || break
        sleep 0.05
    done
    if [[ $ports != *'"nats":['* ]]; then
        echo "nats-server did not start:" >&2
        cat "$dir/nats-server.log" >&2
        kill "$KX_NATS_PID" 2>/dev/null || true
        wait "$KX_NATS_PID" 2>/dev/null || true
        return 1
    fi
    KX_NATS_URL=$(sed -nE 's/.*"nats":\["([^"]+)".*/\1/p' <<<"$ports")
    KX_NATS_CLUSTER_URL=$(sed -nE 's/.*"cluster":\["([^"]+)".*/\1/p' <<<"$ports")
    KX_NATS_MONITOR_URL=$(sed -nE 's/.*"monitoring":\["([^"]+)".*/\1/p' <<<"$ports")
}

# kx_nats_monitor URL PATH: the JSON a server's HTTP monitoring (http://HOST:PORT)
# answers on PATH (/varz, /routez...), fetched with bash alone; fails when none.
kx_nats_monitor() {
    local hostport=${1#http://} reply fd
    { exec {fd}<>"/dev/tcp/${hostport%:*}/${hostport##*:}"; } 2>/dev/null || return 1
    printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$2" "$hostport" >&"$fd"
    reply=$(timeout 5 cat <&"$fd")
    exec {fd}>&-
    [[ $reply == *'{'* ]] || return 1
    printf '%s\n' "${reply#*$'\r\n\r\n'}"
}
