/* Declares only what the contract headers use, so that clang checks their */
/* layout for the MSVC ABI without MSVC's own headers (kx_msvc_abi_test.sh). */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *__cdecl memcpy(void *, const void *, size_t);
void *__cdecl memset(void *, int, size_t);
int __cdecl memcmp(const void *, const void *, size_t);
size_t __cdecl strlen(const char *);
#ifdef __cplusplus
}
#endif
