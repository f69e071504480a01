/* Declares only what the contract headers use, so that clang checks their */
/* layout for the MSVC ABI without MSVC's own headers (kx_msvc_abi_test.sh). */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *__cdecl malloc(size_t);
void __cdecl free(void *);
#ifdef __cplusplus
}
#endif
