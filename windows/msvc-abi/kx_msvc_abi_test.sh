#!/usr/bin/env bash
# The contract for the MSVC ABI, header-only: clang with an *-windows-msvc
# target compiles both views (C99; C++11 and C++20) with the layout facts of
# windows/kx_windows_header.*, and lays out the interfaces' tables as MSVC
# does, for 32-bit and 64-bit Windows; every member must sit in its slot.
# MSVC's own headers are not at hand, so the few standard declarations the
# headers use come from this folder; nothing is linked or run.
#   kx_msvc_abi_test.sh <contract folder> <windows folder>
set -uo pipefail
contract=$1 windows=$2 here="$(cd "$(dirname "$0")" && pwd)"
command -v clang++ >/dev/null || { echo "FAIL: clang is not installed (scripts/install-deps)" >&2; exit 1; }
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
expected='IInterface::QueryInterface 0
IInterface::AddRef 1
IInterface::Release 2
IKX_MsgListener::DoOnMsg 3
IKX_Msg::Header 3
IKX_MsgLogin::Data 4
IKX_MsgClient::RegisterListener 3
IKX_MsgClient::UnRegisterListener 4
IKX_MsgClient::DoRequestLogin 5
IKX_MsgClient::DoRequestUpdate 6
IKX_MsgClient::DoRequestClientList 7
IKX_MsgClient::DoRequestServiceList 8
IKX_MsgClient::GetMsgType 9
IKX_MsgClient::GetLoginData 10'
common=(-ffreestanding -nostdinc++ -isystem "$here" -I"$contract" -Wall -Wextra -Werror)
for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
    clang --target=$target "${common[@]}" -std=c99 -x c -fsyntax-only "$windows/kx_windows_header.c" ||
        fail "$target: the C view does not build as C99 or breaks a layout fact"
    for standard in c++11 c++20; do
        clang++ --target=$target "${common[@]}" -std=$standard -fsyntax-only "$windows/kx_windows_header.cpp" ||
            fail "$target $standard: the headers do not build or break a layout fact"
    done
    layout=$(clang++ --target=$target "${common[@]}" -std=c++11 -S -emit-llvm -o /dev/null \
        -Xclang -fdump-vtable-layouts "$here/kx_msvc_vtables.cpp" 2>&1) ||
        { fail "$target: the tables could not be laid out: $layout"; continue; }
    # "VFTable indices for 'X'" sections: "  <slot> | <type> X::Member(...)".
    slots=$(printf '%s\n' "$layout" | awk '
        /^VFTable indices for/ { on = 1; next }
        /^$/ { on = 0 }
        on && /\|/ { slot = $1; sub(/\(.*/, ""); n = split($0, w, " "); print w[n], slot }' | sort -u)
    diff <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$slots") >/dev/null ||
        fail "$target: the MSVC ABI puts members in other slots:$(printf '\n%s' "$slots")"
    [ $failed = 0 ] && echo "PASS: $target: C99, C++11 and C++20 build with the layout facts; 14 members in their slots"
done
exit $failed
