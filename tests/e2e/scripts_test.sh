#!/usr/bin/env bash
# The project's scripts as commands: --help prints help and starts nothing,
# and what a script starts it stops, also a server that is already gone.
#   scripts_test.sh ROOT PROGRAM
set -uo pipefail
root=$1 program=$2
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

# help <script>: exit status 0 within a few seconds, a text, no stray code.
help() {
    local out status
    out=$(timeout 10 "$root/$1" --help </dev/null 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "$1 --help ended with $status: $out"
    [ -n "$out" ] || fail "$1 --help printed nothing"
    grep -qE '^(set |root=|source )' <<<"$out" && fail "$1 --help printed code: $out"
    grep -q '===\|Reading package lists\|-- Configuring' <<<"$out" && fail "$1 --help started work: $out"
    grep -q -- "$1" <<<"$out" || fail "$1 --help does not name its own usage: $out"
}
help scripts/run
help scripts/test
help scripts/screenshot
help bench/run
help scripts/install-deps

# scripts/install-deps --run, which scripts/run calls, asks for nothing but what
# running needs, and with that installed it fetches nothing (works offline);
# without --run it installs the test world too. apt-get, npm and dpkg-query
# are stand-ins that log their calls; dpkg-query reports installed exactly
# the packages named in $fake/installed; sudo runs its command as it is, so
# that nothing reaches the real apt-get.
fake=$(mktemp -d)
for tool in apt-get npm; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$fake" >"$fake/$tool"
done
printf '#!/bin/sh\nfor last; do :; done\ngrep -qx "$last" "%s/installed" && echo "install ok installed"\n' "$fake" \
    >"$fake/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
chmod +x "$fake/apt-get" "$fake/npm" "$fake/dpkg-query" "$fake/sudo"
# install-deps runs beside stand-ins of the scripts it calls, which touch the
# system's apt sources and architectures; they log their calls too.
mkdir "$fake/scripts"
cp "$root/scripts/install-deps" "$fake/scripts/"
for script in install-nats-server install-windows-deps; do
    printf '#!/bin/sh\necho "%s" >>"%s/calls"\n' "$script" "$fake" >"$fake/scripts/$script"
    chmod +x "$fake/scripts/$script"
done
for p in build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev xvfb xauth \
    x11-utils xdotool imagemagick fonts-dejavu-core nats-server libnats-dev; do
    echo "$p"
done >"$fake/installed"
installs() { # installs <args>: the packages that install-deps <args> asked apt-get for
    rm -f "$fake/calls"
    PATH="$fake:$PATH" "$fake/scripts/install-deps" "$@" >/dev/null 2>&1 </dev/null
    sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$fake/calls" 2>/dev/null
}
run_installs=$(installs --run)
[ -z "$run_installs" ] || fail "install-deps --run with what running needs installs more: $run_installs"
grep -q '^npm' "$fake/calls" 2>/dev/null && fail "install-deps --run runs npm: $(cat "$fake/calls")"
grep -qx install-nats-server "$fake/calls" 2>/dev/null || fail "install-deps --run does not see to nats-server"
grep -qx install-windows-deps "$fake/calls" 2>/dev/null && fail "install-deps --run installs the Windows tools"
test_installs=$(installs)
for p in openbox lintian chromium rustc; do
    grep -qw "$p" <<<"$test_installs" || fail "install-deps without --run does not install $p: $test_installs"
done
: >"$fake/installed"
run_installs=$(installs --run)
for p in qt6-base-dev xvfb nats-server libnats-dev; do
    grep -qw "$p" <<<"$run_installs" || fail "install-deps --run does not install $p: $run_installs"
done
for p in openbox lintian chromium rustc mmdebstrap gdb; do
    grep -qw "$p" <<<"$run_installs" && fail "install-deps --run installs $p, which only testing needs"
done
rm -rf "$fake"

# kx_stop_all under set -e, in an exit trap, for a process that has already
# gone: the rest of the trap still runs.
out=$(bash -c '
    set -euo pipefail
    source "$1/tests/nats/nats_harness.sh"
    sleep 30 &
    KX_PIDS+=($!)
    kill $! && wait $! 2>/dev/null || true
    trap "kx_stop_all; echo trap-ended" EXIT
' _ "$root" 2>&1)
grep -q trap-ended <<<"$out" || fail "kx_stop_all ended the exit trap early: $out"

# kx_stop_xvfb stops the Xvfb that kx_start_xvfb started, under set -e too.
xvfb_pid=$(bash -c '
    set -euo pipefail
    source "$1/scripts/xvfb.sh"
    trap kx_stop_xvfb EXIT
    kx_start_xvfb
    echo "$KX_XVFB_PID"
' _ "$root" 2>&1)
[[ "$xvfb_pid" =~ ^[0-9]+$ ]] || fail "Xvfb did not start: $xvfb_pid"
if [[ "$xvfb_pid" =~ ^[0-9]+$ ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    fail "Xvfb $xvfb_pid still runs after its script ended"
    kill "$xvfb_pid"
fi
# scripts/screenshot ends with 0 and leaves no Xvfb of its own behind: an
# Xvfb it left is orphaned (its parent is init) and was not there before.
xvfbs() { pgrep -x Xvfb | sort; }
before=$(xvfbs)
shot=$(mktemp --suffix=.png)
out=$(timeout 60 "$root/scripts/screenshot" "$program" "$shot" </dev/null 2>&1)
status=$?
rm -f "$shot"
[ $status -eq 0 ] || fail "scripts/screenshot ended with $status: $out"
for pid in $(comm -13 <(echo "$before") <(xvfbs)); do
    if [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = 1 ]; then
        fail "scripts/screenshot left Xvfb $pid running"
        kill "$pid"
    fi
done
exit $failed
