/* kx_windows_header.c - the C view of the contract built for Windows as C99,
 * warnings as errors, with its layout facts checked while compiling (C99 has
 * no static_assert: a false fact gives an array of size -1). */
#include "uKX_MsgClientIntf_c.h"

#include <stddef.h>

#if !defined(_WIN32)
#error "built for Windows only"
#endif

#define KXC_FACT(name, fact) typedef char kxc_fact_##name[(fact) ? 1 : -1]

KXC_FACT(guid_16_bytes, sizeof(TKXC_GUID) == 16);
KXC_FACT(strrec_8_bytes, sizeof(TKXC_StrRec) == 8);
KXC_FACT(string_one_pointer, sizeof(TKXC_String) == sizeof(void *));
KXC_FACT(kind_one_byte, sizeof(TKXC_MsgClientType) == 1);
KXC_FACT(header_seven_pointers, sizeof(TKXC_MsgHeader) == 7 * sizeof(void *));
KXC_FACT(header_body_last, offsetof(TKXC_MsgHeader, Body) == 6 * sizeof(void *));
KXC_FACT(login_three_pointers, sizeof(TKXC_MsgLoginData) == 3 * sizeof(void *));
KXC_FACT(client_slots, sizeof(IKXC_MsgClientVtbl) == 11 * sizeof(void *));
KXC_FACT(listener_slots, sizeof(IKXC_MsgListenerVtbl) == 4 * sizeof(void *));
KXC_FACT(login_slots, sizeof(IKXC_MsgLoginVtbl) == 5 * sizeof(void *));
KXC_FACT(wchar_utf16, sizeof(wchar_t) == sizeof(uint16_t));
#if defined(_M_IX86) || defined(__i386__)
KXC_FACT(i686_pointers, sizeof(void *) == 4);
#else
KXC_FACT(x86_64_pointers, sizeof(void *) == 8);
#endif

/* The entry function through the C view's pointer type: the calling
 * conventions of the two agree, or this does not compile. */
TKXC_EntryFunction kxc_windows_entry(void);
TKXC_EntryFunction kxc_windows_entry(void)
{
    return &KX_MsgClientIntf;
}
