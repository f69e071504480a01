# Shared by the security tests and bench/run: the shipped server configuration
# (natsclient/kx-nats-server.conf) with TLS and accounts on a free loopback
# port, a CA and certificates made for the run, passwords and their bcrypt
# hashes, credentials files for service, alice, bob and a wrong password.
#   source nats_harness.sh; kx_harness_init; cd "$KX_WORK"
#   conf=... nats_lib=... KX_BIN=...; source nats_secure_setup.sh
# Then: secure_server NAME CERT, secure_service URL [options],
# as_user CREDS CA URL command...
# The shipped configuration is safe only on a server that one request cannot
# stop; scripts/install-nats-server installs one.
server_version=$(nats-server --version | sed -E 's/.*v([0-9.]+).*/\1/')
dpkg --compare-versions "$server_version" ge 2.9.15 ||
    kx_fail "nats-server $server_version is older than 2.9.15, which the shipped configuration needs: run scripts/install-nats-server"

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

# Passwords, and beside the configuration the file of their bcrypt hashes that
# it includes, made as its comments say (at the lowest cost, for speed).
secret() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
declare -A password=([service]=$(secret) [alice]=$(secret) [bob]=$(secret))
umask 077
for who in service alice bob; do
    hash=$(printf '%s\n' "${password[$who]}" | htpasswd -niBC 4 "$who" | cut -d: -f2)
    [[ "$hash" == '$2'* ]] || kx_fail "htpasswd made no bcrypt hash"
    printf '%s_HASH: "%s"\n' "${who^^}" "$hash"
done >"$KX_WORK/kx-nats-password-hashes.conf"
umask 022
credentials() { # credentials NAME USER PASSWORD
    printf 'user=%s\npassword=%s\n' "$2" "$3" >"$1.creds"
    chmod 600 "$1.creds"
}
credentials service service "${password[service]}"
credentials alice alice "${password[alice]}"
credentials bob bob "${password[bob]}"
credentials wrong alice "not-${password[alice]}"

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
# user_env CREDS CA URL: sets KX_USER_ENV to what as_user gives its command,
# as env's arguments. For a command started in the background whose own pid
# is needed (to stop or pause it): env "${KX_USER_ENV[@]}" command... & sets
# $! to the command's pid, where as_user ... & would set it to a subshell's.
user_env() {
    KX_USER_ENV=(LD_LIBRARY_PATH="$nats_lib" KX_MSGCLIENT_SERVERS="$3"
        KX_MSGCLIENT_CREDENTIALS_FILE="$KX_WORK/$1.creds" KX_MSGCLIENT_TLS_CA="$KX_WORK/$2.pem")
}
as_user() { # as_user CREDS CA URL command...
    user_env "$1" "$2" "$3"
    shift 3
    env "${KX_USER_ENV[@]}" "$@"
}
secure_service() { # secure_service URL [options]
    local url=$1
    shift
    "$KX_BIN/KX_MsgService" --servers "$url" --credentials-file "$KX_WORK/service.creds" --tls-ca "$KX_WORK/ca.pem" \
        --id svc "$@" >"$KX_WORK/service-svc.log" 2>&1 &
    KX_PID_svc=$!
    KX_PIDS+=("$KX_PID_svc")
    for _ in $(seq 100); do
        grep -q "answering on" "$KX_WORK/service-svc.log" && return 0
        kill -0 "$KX_PID_svc" 2>/dev/null || kx_fail "the service did not start: $(cat "$KX_WORK/service-svc.log")"
        sleep 0.05
    done
}
