// kx_windows_header.cpp - both views of the contract in one translation unit,
// built for Windows in each standard the C++ header serves: its layout facts
// (the header's Windows block) and the C view's agreement are checked while
// compiling. The agreement at run time is uKX_ContractTests_CView.cpp.
#define KX_MsgClientIntf KX_MsgClientIntf_SeenFromC
#include "uKX_MsgClientIntf_c.h"
#undef KX_MsgClientIntf
#include "uKX_MsgClientIntf.h"

#include <stddef.h>

#include <type_traits>

#if !defined(_WIN32)
#error "built for Windows only"
#endif

// The entry function's calling convention is part of its type.
static_assert(sizeof(&KX_MsgClientIntf) == sizeof(void *), "the entry function is one pointer");
#if defined(_M_IX86) || defined(__i386__)
static_assert(sizeof(void *) == 4, "i686: 4-byte pointers");
typedef IKX_MsgClient *(__stdcall *TStdcallEntry)();
static_assert(std::is_same<decltype(&KX_MsgClientIntf), TStdcallEntry>::value, "i686: the entry is __stdcall");
#else
static_assert(sizeof(void *) == 8, "x86_64: 8-byte pointers");
#endif
static_assert(sizeof(TKXC_MsgHeader) == sizeof(TKX_MsgHeader), "both views agree on the header record");
static_assert(offsetof(TKXC_MsgHeader, Body) == 6 * sizeof(void *), "Body is the seventh pointer");
static_assert(sizeof(TKXC_MsgClientType) == sizeof(TKX_MsgClientType), "both views' kind is one byte");
