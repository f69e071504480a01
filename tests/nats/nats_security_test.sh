#!/usr/bin/env bash
# Who may connect, and who may say what: the shipped server configuration
# (natsclient/kx-nats-server.conf) with TLS, users and permissions, against the
# NATS library, KX_MsgService and a rogue client. The CA and certificates are
# made here, with openssl, and removed with the test; no secret is committed.
#   nats_security_test.sh <bin> <nats library folder> <program driver> <rogue> <server conf> MODE
# tls:            alice's program, over TLS with her login, is answered.
# wrong-ca:       a server whose certificate comes from another CA is refused.
# wrong-host:     a server whose certificate names another host is refused.
# wrong-password: one clear error naming the server and "authorization".
# forged-reply:   alice, with her valid login, publishes a reply into bob's
#                 subject: the server refuses it, and bob's windows never see it.
# relay:          a relay between program and server records every byte of a
#                 session with logins: no password appears in it.
set -uo pipefail
KX_BIN=$1 nats_lib=$2 driver=$3 rogue=$4 conf=$5 mode=$6
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/nats_harness.sh"
kx_harness_init
cd "$KX_WORK"

certificate() { # certificate NAME CA SAN
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "/CN=$1" 2>/dev/null
    printf 'subjectAltName=%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 1 \
        -extfile "$1.ext" 2>/dev/null || kx_fail "openssl could not sign $1"
    chmod 600 "$1.key"
}
for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$ca.key" -out "$ca.pem" \
        -days 1 -subj "/CN=KX test $ca" 2>/dev/null || kx_fail "openssl could not make $ca"
done
certificate server ca "DNS:localhost,IP:127.0.0.1"
certificate elsewhere ca "DNS:otherhost"

# nats-server reads a variable's value as a value of its configuration: one
# that begins with a digit is taken for a number. Letters first.
secret() { printf 'kx%s' "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"; }
export KX_NATS_SERVICE_PASSWORD KX_NATS_ALICE_PASSWORD KX_NATS_BOB_PASSWORD
KX_NATS_SERVICE_PASSWORD=$(secret) KX_NATS_ALICE_PASSWORD=$(secret) KX_NATS_BOB_PASSWORD=$(secret)
credentials() { # credentials NAME USER PASSWORD
    printf 'user=%s\npassword=%s\n' "$2" "$3" >"$1.creds"
    chmod 600 "$1.creds"
}
credentials service service "$KX_NATS_SERVICE_PASSWORD"
credentials alice alice "$KX_NATS_ALICE_PASSWORD"
credentials bob bob "$KX_NATS_BOB_PASSWORD"
credentials wrong alice "not-$KX_NATS_ALICE_PASSWORD"

# The shipped configuration, but on a free loopback port: its own listen line
# wins over the command line's.
sed 's/^listen: .*/listen: "127.0.0.1:-1"/' "$conf" >"$KX_WORK/server.conf"
grep -q '^listen: "127.0.0.1:-1"$' "$KX_WORK/server.conf" || kx_fail "no listen line in $conf"
secure_server() { # secure_server NAME CERT
    KX_NATS_TLS_CERT="$KX_WORK/$2.pem" KX_NATS_TLS_KEY="$KX_WORK/$2.key" \
        kx_nats_server "$1" "" -c "$KX_WORK/server.conf"
    local url_var="KX_URL_$1"
    printf -v "KX_URL_$1" 'tls://localhost:%s' "${!url_var##*:}"
}
as_user() { # as_USER CREDS CA URL command...
    local creds=$1 ca=$2 url=$3
    shift 3
    env LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$url" KX_MSGCLIENT_CREDENTIALS_FILE="$KX_WORK/$creds.creds" \
        KX_MSGCLIENT_TLS_CA="$KX_WORK/$ca.pem" "$@"
}
secure_service() { # secure_service URL
    "$KX_BIN/KX_MsgService" --servers "$1" --credentials-file "$KX_WORK/service.creds" --tls-ca "$KX_WORK/ca.pem" \
        --id svc >"$KX_WORK/service-svc.log" 2>&1 &
    KX_PID_svc=$!
    KX_PIDS+=("$KX_PID_svc")
    for _ in $(seq 100); do
        grep -q "answering on" "$KX_WORK/service-svc.log" && return 0
        kill -0 "$KX_PID_svc" 2>/dev/null || kx_fail "the service did not start: $(cat "$KX_WORK/service-svc.log")"
        sleep 0.05
    done
}
expect_error() { # expect_error CREDS CA URL TEXT
    as_user "$1" "$2" "$3" "$driver" --expect-error "$4" >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" ||
        kx_fail "$(cat "$KX_WORK/program.out" "$KX_WORK/program.log")"
    grep -F "$3" "$KX_WORK/program.out" >/dev/null || kx_fail "the error names no server: $(cat "$KX_WORK/program.out")"
    cat "$KX_WORK/program.out"
}

case "$mode" in
tls)
    secure_server a server
    secure_service "$KX_URL_a"
    as_user alice ca "$KX_URL_a" "$driver" >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" ||
        kx_fail "alice's burst: $(cat "$KX_WORK/program.log")"
    ;;
wrong-ca)
    secure_server a server
    expect_error alice other-ca "$KX_URL_a" "certificate"
    ;;
wrong-host)
    secure_server a elsewhere
    expect_error alice ca "$KX_URL_a" "hostname mismatch"
    ;;
wrong-password)
    secure_server a server
    expect_error wrong ca "$KX_URL_a" "authorization"
    violations=$(grep -c "Authorization Violation" "$KX_WORK/nats-a.log")
    # One when the client is made, one for the request: no storm of retries.
    [ "$violations" -le 2 ] || kx_fail "$violations attempts with a wrong password"
    ;;
forged-reply)
    secure_server a server
    secure_service "$KX_URL_a"
    mkdir steps
    touch steps/go.1
    as_user bob ca "$KX_URL_a" "$driver" --bursts 2 --steps "$KX_WORK/steps" --reject-text FORGED \
        >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" &
    bob=$!
    KX_PIDS+=("$bob")
    for _ in $(seq 200); do
        grep -q "^client " program.out && break
        sleep 0.05
    done
    id=$(sed -n 's/^client //p' program.out)
    [ -n "$id" ] || kx_fail "bob's program named no client id: $(cat program.log)"
    subject="kx.reply.bob.$(tr -cd 'A-Za-z0-9' <<<"$id")"
    line=$(printf 'MsgType=msgLogin\035SenderID=FORGED\035Body=FORGED')
    as_user alice ca "$KX_URL_a" "$rogue" "$subject" "$line" >rogue.out 2>&1 || kx_fail "$(cat rogue.out)"
    grep -q "^refused: .*Permissions Violation" rogue.out || kx_fail "the forged reply was not refused: $(cat rogue.out)"
    touch steps/go.2
    wait "$bob" || kx_fail "bob's program: $(cat program.log)"
    ;;
relay)
    secure_server a server
    secure_service "$KX_URL_a"
    kx_nats_server probe
    relay_port=${KX_URL_probe##*:}
    kill "$KX_PID_probe"
    wait "$KX_PID_probe" 2>/dev/null
    socat -r "$KX_WORK/to-server.bin" -R "$KX_WORK/to-client.bin" \
        "TCP-LISTEN:$relay_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:${KX_URL_a##*:}" &
    KX_PIDS+=("$!")
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break
        sleep 0.05
    done
    as_user alice ca "tls://localhost:$relay_port" "$driver" --bursts 2 >"$KX_WORK/program.out" \
        2>"$KX_WORK/program.log" || kx_fail "alice through the relay: $(cat "$KX_WORK/program.log")"
    bytes=$(cat to-server.bin to-client.bin | wc -c)
    [ "$bytes" -gt 2000 ] || kx_fail "the relay recorded only $bytes bytes"
    for password in "$KX_NATS_ALICE_PASSWORD" "$KX_NATS_SERVICE_PASSWORD"; do
        if grep -qaF "$password" to-server.bin to-client.bin; then
            kx_fail "a password crossed the wire"
        fi
    done
    echo "the relay recorded $bytes bytes; no password among them"
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
