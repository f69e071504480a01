// KX_StandIn.h
//
// What the stand-in libKX_MsgClient.so offers beyond the contract: the options
// that make it misbehave on purpose, and three hooks for tests. A program that
// should also run against a real library uses only uKX_MsgClientIntf.h.
//
// Options, read from the environment when the client is first created
// (KX_StandInSetOption changes them later with the same parser). Words are
// matched without regard to case and surrounding blanks are ignored; an empty
// value means the default.
//
//   KX_MSGCLIENT_DELIVERY   thread (default) | sync
//       thread: replies come on the library's own delivery thread, after the
//       request call has returned. sync: replies come on the caller's thread,
//       inside the request call.
//   KX_MSGCLIENT_DELAY_MS   whole number 0..600000 (default 0)
//       Delay before a reply is delivered. thread: the reply falls due that much
//       later and the request returns at once. sync: the request call waits that
//       long, then delivers.
//   KX_MSGCLIENT_THROW      comma-separated operation names (default: none)
//       RegisterListener, UnRegisterListener, DoRequestLogin, DoRequestUpdate,
//       DoRequestClientList, DoRequestServiceList, GetMsgType, GetLoginData.
//       Each named operation throws std::runtime_error
//       "KX_MsgClient stand-in: <Operation> failed (KX_MSGCLIENT_THROW)" at
//       entry, before doing anything.
//   KX_MSGCLIENT_REPLIES    normal (default) | drop | duplicate
//       drop: requests get no reply at all. duplicate: every reply is delivered
//       twice.
//   KX_MSGCLIENT_UPDATE_DIR folder (default: none)
//       The update source. DoRequestUpdate compares the requested file with the
//       file of the same name in this folder: a different SHA-256 answers
//       Status=UpdateAvailable; no such file answers UpToDate, no folder
//       NoUpdateSource, and a folder named here that is not there Unreadable.
//
// An invalid value (unknown word, not a number, out of range, unknown operation
// name) is never ignored: KX_MsgClientIntf then throws std::invalid_argument
// naming the variable, the value and what is allowed, on every call, and writes
// that line once to stderr. A valid KX_StandInSetOption of the same variable
// clears the error.

#pragma once

#include "uKX_MsgClientIntf.h"

// The hooks are exported on Linux only: KX_MsgClient.dll exports the entry
// function alone, as a real library does (KX_StandIn.def).
#if defined(_WIN32)
#define KX_STANDIN_HOOK
#else
#define KX_STANDIN_HOOK KX_API
#endif

extern "C" {

// Sets the option whose environment variable is aName to aValue (null or empty:
// the default). Returns 0, or -1 with an error naming the variable in aError
// (truncated to aErrorSize bytes including the terminating zero; aError may be
// null). A rejected value leaves the option as it was.
KX_STANDIN_HOOK int32_t KX_CALL KX_StandInSetOption(const char *aName, const char *aValue, char *aError,
                                                    int32_t aErrorSize);

// Returns 1 once no reply is queued or being delivered, 0 when aTimeoutMs ran out
// first. A reply waiting out KX_MSGCLIENT_DELAY_MS counts as queued, and so does
// the delivery a DoOnMsg runs in: do not wait from inside one.
KX_STANDIN_HOOK int32_t KX_CALL KX_StandInWaitIdle(int32_t aTimeoutMs);

// Parses aText as GetMsgType does and returns a new message owned by the caller:
// one that also answers IKX_MsgLogin when the text is a login message. Null
// only when memory ran out.
KX_STANDIN_HOOK IKX_Msg *KX_CALL KX_StandInParseMsg(const TKX_String *aText);

} // extern "C"
