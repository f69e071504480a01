#!/usr/bin/env bash
# Makes the .deb files of the build with cpack and runs lintian on them: no
# error. Warnings are printed; docs of the packaging say why each stays.
#   lintian_test.sh <build folder>
set -euo pipefail
build=$1
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "FAIL: expected 3 packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $(dpkg-deb -f "$deb" Depends)"
done
rc=0
report="$(lintian --fail-on error "${debs[@]}" 2>&1)" || rc=$?
# lintian's note that it runs as root (CI does) is no finding.
grep -v '^running with root privileges' <<<"$report" || true
[ "$rc" -eq 0 ] || { echo "FAIL: lintian reports an error (exit $rc)" >&2; exit 1; }
echo "PASS"
