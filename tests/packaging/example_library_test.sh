#!/usr/bin/env bash
# A library author's view of the installed package: installs the build into a
# temporary prefix, then
#   1. configures and builds examples/library against it alone (CMake package,
#      KX::Contract) and runs its ctest, where kx_msgclient_add_check runs
#      KX_MsgClient_Check on the example in strict mode;
#   2. builds the same library with g++ and the pkg-config file alone, and runs
#      the checker that the pkg-config file names on it.
#   example_library_test.sh <build folder> <examples/library> <C++ compiler>
set -euo pipefail
build=$1 example=$2 cxx=$3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }

# Only the prefix: no path into the source or build tree of this project.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$example" -B "$work/example" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring the example"; }
cmake --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building the example"; }
ctest --test-dir "$work/example" --output-on-failure || fail "the example's ctest"
grep -q '<testsuite' "$work/example/echo_client-check.xml" || fail "no JUnit file from kx_msgclient_add_check"

# A version the package does not give is refused.
mkdir "$work/too-new"
cat >"$work/too-new/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(TooNew LANGUAGES NONE)
find_package(KX_MsgClient 2.0 CONFIG REQUIRED)
CMAKE
if cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/too-new.log" 2>&1; then
    fail "find_package(KX_MsgClient 2.0) succeeded against version 1"
fi

export PKG_CONFIG_PATH="$prefix/share/pkgconfig"
cmake_version="$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/share/cmake/KX_MsgClient/KX_MsgClientConfigVersion.cmake")"
[ "$(pkg-config --modversion kx-msgclient)" = "$cmake_version" ] ||
    fail "pkg-config gives $(pkg-config --modversion kx-msgclient), the CMake package $cmake_version"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -shared -fPIC -Wl,--no-undefined -DKX_MSGCLIENT_BUILD $(pkg-config --cflags kx-msgclient) \
    "$example/echo_client.cpp" -o "$work/libKX_MsgClient.so" || fail "building with pkg-config"
checker="$(pkg-config --variable=checker kx-msgclient)"
"$checker" --library "$work/libKX_MsgClient.so" entry delivery.login || fail "the checker named by pkg-config"
echo "PASS"
