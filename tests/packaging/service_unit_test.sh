#!/usr/bin/env bash
# systemd-analyze verify on kx-msgservice.service, with ExecStart pointing at
# the built KX_MsgService, and its exposure (systemd-analyze security) at 2.0
# or below: "OK" or better.
#   service_unit_test.sh <packaging folder> <KX_MsgService>
set -euo pipefail
packaging=$1 service=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

unit="$work/kx-msgservice.service"
sed "s#^ExecStart=/usr/bin/KX_MsgService #ExecStart=$service #" "$packaging/kx-msgservice.service" >"$unit"
grep -q "^ExecStart=$service " "$unit" || { echo "FAIL: no ExecStart=/usr/bin/KX_MsgService line" >&2; exit 1; }

# verify prints its findings and exits 0 even for some; any output is a finding.
out="$(systemd-analyze verify "$unit" 2>&1)" || { echo "$out" >&2; echo "FAIL: systemd-analyze verify" >&2; exit 1; }
[ -z "$out" ] || { echo "$out" >&2; echo "FAIL: systemd-analyze verify has findings" >&2; exit 1; }

if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1; then
    cat "$work/security" >&2
    echo "FAIL: exposure above 2.0" >&2
    exit 1
fi
tail -n 1 "$work/security"

# The settings file names only variables that KX_MsgService or the unit reads,
# and no secret.
bad="$(grep -Ev '^(#.*|)$|^(KX_MSGCLIENT_(SERVERS|CREDENTIALS_FILE|TLS_CA|TLS_CERT|TLS_KEY|DEADLINE_MS|PENDING_LIMIT)|KX_MSGSERVICE_(UPDATE_DIR|OPTIONS))=' \
    "$packaging/kx-msgservice.conf" || true)"
[ -z "$bad" ] || { echo "FAIL: unknown settings: $bad" >&2; exit 1; }
if grep -Eiq '^[^#]*(password|token)=' "$packaging/kx-msgservice.conf"; then
    echo "FAIL: a secret in the settings file" >&2
    exit 1
fi
echo "PASS"
