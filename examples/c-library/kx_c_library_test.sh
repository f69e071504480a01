#!/usr/bin/env bash
# The C library is C through and through: clang builds the same source as C99
# too, the ELF needs no C++ run-time (nor any library beyond libc), leaves no C++
# symbol undefined, and exports the entry function alone.
#   kx_c_library_test.sh <libKX_MsgClient.so> <kx_c_library.c> <contract folder>
set -uo pipefail
library=$1 source=$2 contract=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

clang -x c -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -DKX_MSGCLIENT_BUILD -I"$contract" "$source" ||
    fail "clang does not build the library as C99"

needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "NEEDED: $needed"
case " $needed " in
*libstdc++* | *libc++* | *libsupc++*) fail "the library needs a C++ run-time: $needed" ;;
esac
[ "$needed" = "libc.so.6 " ] || fail "the library needs more than libc: $needed"
ldd "$library" >/dev/null || fail "ldd cannot resolve the library's dependencies"

undefined_cxx=$(readelf --dyn-syms -W "$library" | awk '$7 == "UND" && $8 ~ /^(_Z|__cxa|__gxx)/ && $8 !~ /@GLIBC_/ { print $8 }')
[ -z "$undefined_cxx" ] || fail "C++ symbols are undefined in the library: $undefined_cxx"

exported=$(readelf --dyn-syms -W "$library" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' |
    tr '\n' ' ')
[ "$exported" = "KX_MsgClientIntf " ] || fail "the library exports more or less than KX_MsgClientIntf: $exported"
echo "PASS: C99 by gcc and clang, needs only libc, exports KX_MsgClientIntf"
