#!/usr/bin/env bash
# Who may connect, and who may say what: the shipped server configuration
# (natsclient/kx-nats-server.conf) with TLS, accounts and bcrypt hashes, against
# the NATS library, KX_MsgService and a rogue client. The CA, certificates,
# passwords and their hashes are made here and removed with the test; no
# secret is committed.
#   nats_security_test.sh <bin> <nats library folder> <program driver> <rogue> <server conf> MODE
# tls:            alice's program, over TLS with her login, is answered.
# wrong-ca:       a server whose certificate comes from another CA is refused.
# wrong-host:     a server whose certificate names another host is refused.
# wrong-password: one clear error naming the server and "authorization".
# relay:          a relay between program and server records every byte of a
#                 session with logins: no password appears in it.
# older-conf:     a configuration that lets only the connection that took a
#                 request answer it (allow_responses): the service says so,
#                 and alice's and bob's requests are all answered.

# Every other mode is an attack by alice, a program user with a valid login,
# on bob, another user of the same broker: one row of the table below, which
# says what must not happen. A row marked "known" shows a fault that is not
# mended yet: the test says why and is skipped (exit 77); mending it means
# writing "mended" in its row.
set -uo pipefail
read -r -d '' attacks <<'EOF'
# MODE            STATE    WHAT MUST NOT HAPPEN
redirect          mended   a reply to alice's request, which names bob's reply subject as its reply subject, reaches bob
forged-reply      mended   a reply that alice publishes into bob's reply subject reaches bob
wildcard-replies  mended   alice subscribes to anything beyond her own replies: others' replies, requests, presence
forged-gone       mended   alice's "gone" for bob's client takes it off the client list
id-flood          mended   client ids that alice invents leave bob's client off the list, or the list unanswered or uncut
oversized         mended   a request larger than the service reads goes unanswered, or without Status=TooLarge
slow-update       mended   update requests that name a big file hold back another user's logins
wildcard-reply    mended   a request whose reply subject holds a wildcard stops the server, with a service or without
EOF
# Why each known row still fails: what is left to mend.
declare -A known_because=()
KX_BIN=$1 nats_lib=$2 driver=$3 rogue=$4 conf=$5 mode=$6
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/nats_harness.sh"
kx_harness_init
cd "$KX_WORK"
source "$here/nats_secure_setup.sh"

row=$(grep -E "^$mode +" <<<"$attacks")
# verdict HELD DETAIL: the row's result, 0 when the promise held.
verdict() {
    local state must
    state=$(awk '{print $2}' <<<"$row")
    must=$(sed -E 's/^[^ ]+ +[^ ]+ +//' <<<"$row")
    if [ "$1" -eq 0 ]; then
        if [ "$state" = known ]; then
            echo "HELD, although marked known: $must did not happen ($2); mark it mended once it holds for good"
            exit 77
        fi
        echo "held: $must did not happen ($2)"
        return 0
    fi
    if [ "$state" = known ]; then
        echo "KNOWN FAULT, skipped: $must happened ($2), because ${known_because[$mode]}"
        exit 77
    fi
    kx_fail "$must happened: $2"
}

expect_error() { # expect_error CREDS CA URL TEXT
    as_user "$1" "$2" "$3" "$driver" --expect-error "$4" >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" ||
        kx_fail "$(cat "$KX_WORK/program.out" "$KX_WORK/program.log")"
    grep -F "$3" "$KX_WORK/program.out" >/dev/null || kx_fail "the error names no server: $(cat "$KX_WORK/program.out")"
    cat "$KX_WORK/program.out"
}
# Bob's program, which must never see FORGED: one burst at once, the second
# when steps/go.2 appears. Sets bob (its pid) and bob_id, bob_subject.
start_bob() {
    mkdir -p steps
    touch steps/go.1
    as_user bob ca "$KX_URL_a" "$driver" --bursts 2 --steps "$KX_WORK/steps" --reject-text FORGED \
        >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" &
    bob=$!
    KX_PIDS+=("$bob")
    for _ in $(seq 200); do
        grep -q "^done 1 " program.out && break
        sleep 0.05
    done
    bob_id=$(sed -n 's/^client //p' program.out)
    [ -n "$bob_id" ] || kx_fail "bob's program named no client id: $(cat program.log)"
    # Bob's requests carry tokens counted up in hex from 1: aim at his first.
    bob_subject="kx.reply.bob.$(tr -cd 'A-Za-z0-9' <<<"$bob_id").1"
}
finish_bob() {
    touch steps/go.2
    wait "$bob" || kx_fail "bob's program: $(cat program.log)"
}
rogue_as() { # rogue_as USER ARGS...: the rogue with USER's login
    local who=$1
    shift
    as_user "$who" ca "$KX_URL_a" "$rogue" "$@"
}
gs=$'\035'
# A client list as USER sees it: the reply's text, or nothing.
client_list() {
    rogue_as "$1" request kx.req.clientlist "MsgType=msgClientList${gs}SenderID=LIST${gs}FromClientID={rogue}" \
        --wait 2000 | sed -n 's/^reply //p'
}
# until_listed USER ID: asks for client lists for up to 4 s (more than a
# presence interval) until one names ID; 0 when one did.
until_listed() {
    local until=$((SECONDS + 4))
    while [ "$SECONDS" -lt "$until" ]; do
        client_list "$1" | grep -qF "$2" && return 0
        sleep 0.3
    done
    return 1
}

case "$mode" in
tls)
    secure_server a server
    secure_service "$KX_URL_a"
    as_user alice ca "$KX_URL_a" "$driver" >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" ||
        kx_fail "alice's burst: $(cat "$KX_WORK/program.log")"
    ! grep -q "Plaintext passwords" "$KX_WORK/nats-a.log" || kx_fail "the server warns of passwords in the clear"
    ! grep -q "WARNING: nats-server" "$KX_WORK/service-svc.log" || kx_fail "$(grep WARNING service-svc.log)"
    # Each account's replies leave on a connection of their own, whose thread
    # an operator's top -H names.
    ! grep -q "refused a reply" "$KX_WORK/service-svc.log" || kx_fail "$(grep refused service-svc.log)"
    grep -qxF "replies 1" /proc/"$KX_PID_svc"/task/*/comm || kx_fail "no thread of the service named \"replies 1\""
    # Presence reaches the services through the accounts: lists name bob.
    start_bob
    until_listed alice "$bob_id" || kx_fail "no client list names bob's program: $(client_list alice)"
    finish_bob
    ;;
older-conf)
    sed -i 's/^\( *\)publish: { allow: \["kx.presence.service", "_R_.>"\] }$/\1publish: { allow: ["kx.presence.service"] }\
\1allow_responses: { max: 1 }/' server.conf
    grep -q '^ *allow_responses: { max: 1 }$' server.conf || kx_fail "no service publish permission to replace"
    secure_server a server
    secure_service "$KX_URL_a"
    as_user alice ca "$KX_URL_a" "$driver" >"$KX_WORK/program.out" 2>"$KX_WORK/program.log" ||
        kx_fail "alice's burst: $(cat "$KX_WORK/program.log")"
    start_bob
    finish_bob
    grep -q "refused a reply" "$KX_WORK/service-svc.log" || kx_fail "the service did not say why it answers on one connection"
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
    for who in alice service; do
        if grep -qaF "${password[$who]}" to-server.bin to-client.bin; then
            kx_fail "a password crossed the wire"
        fi
    done
    echo "the relay recorded $bytes bytes; no password among them"
    ;;
redirect)
    # Alice asks the service to answer into bob's reply subject; it answers,
    # but the server sends the answer back to alice's account.
    secure_server a server
    secure_service "$KX_URL_a" --verbose
    start_bob
    for kind in login update; do
        rogue_as alice publish "kx.req.$kind" \
            "MsgType=msg${kind^}${gs}SenderID=FORGED${gs}FromClientID=$bob_id${gs}File=/bin/sh${gs}FileStatus=NotFound" \
            --reply "$bob_subject" >rogue.out 2>&1 || kx_fail "$(cat rogue.out)"
    done
    for _ in $(seq 100); do
        [ "$(grep -c 'SenderID=FORGED.*answered' service-svc.log)" -ge 2 ] && break
        sleep 0.05
    done
    answered=$(grep -c 'SenderID=FORGED.*answered' service-svc.log)
    [ "$answered" -ge 2 ] || kx_fail "the service answered $answered of alice's 2 requests: the row shows nothing"
    touch steps/go.2
    wait "$bob"
    verdict $? "the service answered both requests; bob's program: $(tail -n 1 program.log)"
    ;;
forged-reply)
    secure_server a server
    secure_service "$KX_URL_a"
    start_bob
    rogue_as alice publish "$bob_subject" "MsgType=msgLogin${gs}SenderID=FORGED${gs}Body=FORGED" >rogue.out 2>&1 ||
        kx_fail "$(cat rogue.out)"
    grep -q "^refused: .*Permissions Violation" rogue.out || kx_fail "the forged reply was not refused: $(cat rogue.out)"
    touch steps/go.2
    wait "$bob"
    verdict $? "the server refused the publish; bob's program: $(tail -n 1 program.log)"
    ;;
wildcard-replies)
    secure_server a server
    rogue_as alice subscribe '>' 'kx.reply.>' 'kx.reply.*.*' 'kx.reply.bob.>' '_R_.>' 'kx.req.*' 'kx.presence.>' \
        'kx.presence.client.*' >rogue.out 2>&1 || kx_fail "$(cat rogue.out)"
    cat rogue.out
    ! grep -q '^subscribed' rogue.out
    verdict $? "$(grep -c '^refused' rogue.out) subscriptions refused"
    ;;
forged-gone)
    secure_server a server
    secure_service "$KX_URL_a"
    start_bob
    until_listed alice "$bob_id" || verdict 1 "bob's client was never listed, even before the attack"
    rogue_as alice publish kx.presence.client "FromClientID=$bob_id${gs}State=gone" --count 50 --every 100 \
        >rogue.out 2>&1 &
    KX_PIDS+=("$!")
    listed=0
    for _ in 1 2 3; do
        sleep 1
        client_list alice | grep -qF "$bob_id" && listed=$((listed + 1))
    done
    finish_bob
    [ "$listed" -eq 3 ]
    verdict $? "bob's client was on $listed of 3 lists taken while alice said it was gone"
    ;;
id-flood)
    secure_server a server
    secure_service "$KX_URL_a"
    start_bob
    # Enough invented ids for a list past the configuration's max_payload.
    rogue_as alice publish kx.presence.client "FromClientID={00000000-0000-0000-0000-%n}${gs}State=alive" \
        --count 3000 >rogue.out 2>&1 || kx_fail "$(cat rogue.out)"
    until_listed bob "$bob_id"
    held=$?
    list=$(client_list alice)
    finish_bob
    # The list past max_payload is cut, and says so with the full count.
    [[ "$list" == *"|Status=Truncated|"* ]] && [[ "$list" =~ \|Total=([0-9]+) ]] &&
        [ "${BASH_REMATCH[1]}" -gt 3000 ] || held=1
    verdict $held "3000 invented ids; a list: $(head -c 120 <<<"$list")...$(tail -c 80 <<<"$list")"
    ;;
oversized)
    # A request well under max_payload whose reply, which holds the path
    # twice, is not; and far above what the service reads.
    secure_server a server
    secure_service "$KX_URL_a"
    path="/$(head -c 40000 /dev/zero | tr '\0' 'x')"
    rogue_as alice request kx.req.update \
        "MsgType=msgUpdate${gs}SenderID=BIG${gs}FromClientID={rogue}${gs}File=$path${gs}FileStatus=NotFound" \
        --wait 3000 >rogue.out 2>&1 || kx_fail "$(cat rogue.out)"
    grep -q '^sent 1' rogue.out || kx_fail "the request was not sent: $(cat rogue.out)"
    grep -q '^reply .*|SenderID=BIG|.*|Status=TooLarge|' rogue.out
    verdict $? "$(tail -n 1 rogue.out) within 3 s: $(grep -o 'Status=[A-Za-z]*|Error=[^|]*' rogue.out)"
    ;;
slow-update)
    # Alice's update requests name a big file of the update folder, fresh, so
    # that the service hashes it (a second or more here); bob's logins, sent
    # after them, must all be answered before the first update.
    mkdir updates
    truncate -s 256M updates/big.bin
    secure_server a server
    secure_service "$KX_URL_a" --verbose --update-dir "$KX_WORK/updates"
    facts="Size=1${gs}Modified=2020-01-01T00:00:00.000000Z${gs}SHA256=$(printf '0%.0s' $(seq 64))"
    rogue_as alice request kx.req.update \
        "MsgType=msgUpdate${gs}SenderID=UPDATE%n${gs}FromClientID={alice}${gs}File=/opt/big.bin${gs}$facts" \
        --count 4 --wait 60000 >alice.out 2>&1 &
    KX_PIDS+=("$!")
    for _ in $(seq 100); do
        grep -q '^sent' alice.out && break
        sleep 0.05
    done
    sleep 0.2
    rogue_as bob request kx.req.login "MsgType=msgLogin${gs}SenderID=LOGIN%n${gs}FromClientID={bob}" \
        --count 10 --wait 60000 >bob.out 2>&1 || kx_fail "$(cat bob.out)"
    grep -q '^replies 10' bob.out || kx_fail "bob's logins: $(tail -n 1 bob.out)"
    first_update=$(grep -n 'SenderID=UPDATE.*answered' service-svc.log | head -n 1 | cut -d: -f1)
    last_login=$(grep -n 'SenderID=LOGIN.*answered' service-svc.log | tail -n 1 | cut -d: -f1)
    [ -z "$first_update" ] || [ "$last_login" -lt "$first_update" ]
    verdict $? "bob's last login answered on line $last_login of the service's log, the first update on line ${first_update:-none}"
    ;;
wildcard-reply)
    # The reply comes back to alice's account through the service import;
    # nats-server before 2.9.15 recurses on it until its stack overflows, a
    # second or two later. Without a service, the server's own no-responders
    # status takes the same path.
    secure_server a server
    secure_service "$KX_URL_a" --verbose
    server_alive() { # server_alive STAGE: the server still runs, and says it
        kill -0 "$KX_PID_a" 2>/dev/null && ! grep -q "stack overflow" nats-a.log ||
            verdict 1 "nats-server $server_version ended $1: $(grep -m1 -E 'fatal|overflow' nats-a.log)"
    }
    wildcards=('kx.reply.bob.>' 'kx.reply.>' 'a.>' 'x.y.z.*' '>' '*')
    for stage in "with a service" "without a service"; do
        for reply in "${wildcards[@]}"; do
            rogue_as alice publish kx.req.login "MsgType=msgLogin${gs}SenderID=WILD${gs}FromClientID={rogue}" \
                --reply "$reply" >rogue.out 2>&1 || { server_alive "$stage"; kx_fail "$(cat rogue.out)"; }
        done
        sleep 3
        server_alive "$stage"
        if [ "$stage" = "with a service" ]; then
            answered=$(grep -c 'SenderID=WILD.*answered' service-svc.log)
            [ "$answered" -ge 1 ] || kx_fail "the service answered none of the requests: the row shows nothing"
            rogue_as bob request kx.req.login "MsgType=msgLogin${gs}SenderID=AFTER${gs}FromClientID={bob}" \
                --wait 3000 >bob.out 2>&1
            grep -q '^replies 1' bob.out || kx_fail "bob's login after the attack: $(cat bob.out)"
            kill "$KX_PID_svc"
            wait "$KX_PID_svc" 2>/dev/null
        fi
    done
    verdict 0 "${#wildcards[@]} reply subjects with wildcards, with a service and without; nats-server $server_version still runs"
    ;;
*)
    kx_fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
