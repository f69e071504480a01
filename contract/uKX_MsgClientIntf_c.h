/* uKX_MsgClientIntf_c.h
 *
 * The contract of uKX_MsgClientIntf.h seen from C (C99 or later), for a
 * message-client library written in C, or in any language that calls and is
 * called through C (Rust, Zig, Go with cgo, ...). It describes the same ABI,
 * byte for byte: a library built against this header loads in the test program
 * and in KX_MsgClient_Check in place of one built against the C++ header.
 * uKX_MsgClientIntf.h stays the contract; every sentence of it holds for a C
 * library too. Every rule a library keeps, with its id (P-delivery,
 * P-no-late-call, ...), is listed for authors in any language in
 * docs/contract-promises.md; KX_MsgClient_Check names the same ids.
 * A test compiles both headers into one C++ translation unit and fails the build
 * when they disagree on any size, offset, slot or value.
 *
 * WHAT A C LIBRARY CANNOT DO: THROW
 *   The C++ contract reports failures as C++ exceptions derived from
 *   std::exception. C has none, so a C library never throws; instead:
 *   * A request with bad input (a sender id that the message text cannot carry:
 *     empty, or holding U+001D, CR or LF; an update's file name that is empty or
 *     holds them) is dropped: the call returns and no reply ever comes, as no
 *     reply could carry such an id. Say so on stderr if you like.
 *   * KX_MsgClientIntf must return a client on every call (P-entry-not-null), so a
 *     library that cannot start has no way to refuse: return a client whose
 *     requests are answered with a message saying why (an entry "Status" of
 *     your own, say), or print why and abort().
 *   * Nothing may be thrown through a C library either: a listener never throws
 *     (DoOnMsg must not throw), and the records and strings below have no
 *     operation that can fail behind your back (kxc_str_new and
 *     kxc_str_from_utf8 report a failed allocation by their result).
 *
 * WHAT THAT COSTS AGAINST KX_MsgClient_Check
 *   Two recommended cases SKIP, and never FAIL (unless you run it with
 *   --strict): exceptions.bad-sender-id and exceptions.bad-file-name, which ask
 *   for std::invalid_argument. exceptions.std-exception passes: nothing thrown is
 *   nothing wrongly thrown. Every other case can pass; examples/c-library does.
 *
 * THE ABI, SPELT OUT FOR C
 *   * An interface reference points at an object whose first member points at a
 *     table of function pointers, one per slot, in slot order. Each function
 *     takes the object (the reference itself) first. KXC_CALL is the calling
 *     convention the C++ compiler uses for the contract's members (__stdcall on
 *     32-bit Windows, the default elsewhere).
 *   * The table holds the slots alone. A C++ compiler's table also holds, just
 *     before slot 0, the offset to the object's top and its type information,
 *     which only typeid, dynamic_cast and sanitizers read. No caller of the
 *     contract uses them on a library's references, so a C table leaves them
 *     out (a C++ caller built with -fsanitize=vptr reports its calls into a C
 *     object: build it with -fno-sanitize=vptr).
 *   * A C++ reference parameter is a pointer here: const TKX_String & is
 *     const TKXC_String *, TKX_MsgHeader & is TKXC_MsgHeader *, and so on.
 *   * Your object is a struct whose first member is the interface struct, so a
 *     pointer to it is a pointer to the interface. An object that implements two
 *     unrelated interfaces holds both structs, each with its own table: hand out
 *     the address of the one asked for, and find your object again from it with
 *     KXC_CONTAINER_OF (this is what a C++ compiler's "this adjustment" does).
 *     IKX_MsgLogin extends IKX_Msg, so one table serves both.
 *   * QueryInterface answers an owned reference (AddRef first). AddRef and
 *     Release answer the new count, or -1 for an object that references do not
 *     own. The library's one client lives as long as the process.
 *   * A record that a call fills (TKXC_MsgHeader, TKXC_MsgLoginData) belongs to
 *     the caller and may already hold strings: assign each field with
 *     kxc_str_assign, which releases what was there, as C++ assignment does.
 *   * A string received as a parameter is valid for the call; kxc_str_ref it to
 *     keep it.
 *   * The message classes TKX_Msg and TKX_MsgLogin of the C++ header are C++
 *     classes of the library's side that never cross the boundary by name; a C
 *     library's messages are any objects implementing IKXC_Msg/IKXC_MsgLogin.
 *
 * THREADS
 *   A listener's DoOnMsg may be called on any thread, several at once; the
 *   program calls the client on its UI thread. Strings' reference counts are
 *   changed atomically by both sides (the helpers below do it).
 */

#ifndef UKX_MSGCLIENTINTF_C_H
#define UKX_MSGCLIENTINTF_C_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* clang-format off */
#if defined(_MSC_VER)
#  include <intrin.h> /* _InterlockedExchangeAdd */
#endif

#if defined(_WIN32)
#  define KXC_CALL __stdcall
#  if defined(KX_MSGCLIENT_BUILD)
#    define KXC_API __declspec(dllexport)
#  else
#    define KXC_API __declspec(dllimport)
#  endif
#else
#  define KXC_CALL
#  define KXC_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#  define KXC_INLINE inline
extern "C" {
#else
#  define KXC_INLINE static inline
#endif
/* clang-format on */

/* -------------------------------------------------------------------------
 * Results and identifiers */

typedef int32_t TKXC_Result;
#define KXC_S_OK ((TKXC_Result)0)
#define KXC_E_NOINTERFACE ((TKXC_Result)-0x7FFFBFFE) /* 0x80004002 */

/* A 128-bit interface identifier in the usual GUID layout. */
typedef struct TKXC_GUID
{
    uint32_t D1;
    uint16_t D2;
    uint16_t D3;
    uint8_t D4[8];
} TKXC_GUID;

/* Initialisers of the interface ids, and the ids themselves. IKX_Msg,
 * IKX_MsgLogin and IKX_MsgClient are this project's choice; IInterface and
 * IKX_MsgListener are fixed. */
#define KXC_IID_IINTERFACE_INIT                                                                                        \
    {                                                                                                                  \
        0x00000000u, 0x0000u, 0x0000u,                                                                                 \
        {                                                                                                              \
            0xC0u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x46u                                                     \
        }                                                                                                              \
    }
#define KXC_IID_IKX_MSGLISTENER_INIT                                                                                   \
    {                                                                                                                  \
        0xCA5740D5u, 0xD584u, 0x434Eu,                                                                                 \
        {                                                                                                              \
            0x83u, 0xA8u, 0x88u, 0x65u, 0x71u, 0xDBu, 0x09u, 0x17u                                                     \
        }                                                                                                              \
    }
#define KXC_IID_IKX_MSG_INIT                                                                                           \
    {                                                                                                                  \
        0x81B4AF42u, 0xC68Eu, 0x44DDu,                                                                                 \
        {                                                                                                              \
            0x90u, 0x76u, 0x3Cu, 0xF0u, 0xB8u, 0x4Du, 0xEBu, 0x30u                                                     \
        }                                                                                                              \
    }
#define KXC_IID_IKX_MSGLOGIN_INIT                                                                                      \
    {                                                                                                                  \
        0x9222AF6Du, 0xB2BAu, 0x43FAu,                                                                                 \
        {                                                                                                              \
            0xBAu, 0x2Du, 0x24u, 0xC1u, 0x98u, 0xC4u, 0x50u, 0xF8u                                                     \
        }                                                                                                              \
    }
#define KXC_IID_IKX_MSGCLIENT_INIT                                                                                     \
    {                                                                                                                  \
        0x57F8EA36u, 0xB178u, 0x4BF8u,                                                                                 \
        {                                                                                                              \
            0x9Fu, 0x1Bu, 0xC6u, 0xB8u, 0x0Bu, 0xA4u, 0x17u, 0xBDu                                                     \
        }                                                                                                              \
    }

static const TKXC_GUID KXC_IID_IInterface = KXC_IID_IINTERFACE_INIT;
static const TKXC_GUID KXC_IID_IKX_MsgListener = KXC_IID_IKX_MSGLISTENER_INIT;
static const TKXC_GUID KXC_IID_IKX_Msg = KXC_IID_IKX_MSG_INIT;
static const TKXC_GUID KXC_IID_IKX_MsgLogin = KXC_IID_IKX_MSGLOGIN_INIT;
static const TKXC_GUID KXC_IID_IKX_MsgClient = KXC_IID_IKX_MSGCLIENT_INIT;

KXC_INLINE int kxc_guid_equal(const TKXC_GUID *a, const TKXC_GUID *b)
{
    return memcmp(a, b, sizeof(TKXC_GUID)) == 0;
}

/* The object that holds aMember, from a pointer to that member. */
#define KXC_CONTAINER_OF(aPtr, aType, aMember) ((aType *)(void *)((char *)(aPtr)-offsetof(aType, aMember)))

/* -------------------------------------------------------------------------
 * Strings
 *
 * A string is one pointer to a block from malloc: this header, then Length
 * UTF-16 code units and a terminating zero. The empty string and the absent
 * string are the same value: a null Rec. Strings are immutable and shared; the
 * last release frees the block, whichever side made it. */

typedef struct TKXC_StrRec
{
    int32_t RefCount; /* changed atomically by both sides */
    int32_t Length;   /* code units, without the terminating zero; always > 0 */
} TKXC_StrRec;

typedef struct TKXC_String
{
    TKXC_StrRec *Rec;
} TKXC_String;

KXC_INLINE int32_t kxc_atomic_add(int32_t *aValue, int32_t aDelta)
{
#if defined(_MSC_VER)
    return _InterlockedExchangeAdd((volatile long *)aValue, aDelta) + aDelta;
#else
    return __atomic_add_fetch(aValue, aDelta, __ATOMIC_ACQ_REL);
#endif
}

/* The empty string. */
KXC_INLINE TKXC_String kxc_str_empty(void)
{
    TKXC_String s;
    s.Rec = NULL;
    return s;
}

KXC_INLINE size_t kxc_str_length(TKXC_String aText)
{
    return aText.Rec ? (size_t)aText.Rec->Length : 0;
}

/* The code units, zero-terminated; never null (the empty string reads as ""). */
KXC_INLINE const uint16_t *kxc_str_chars(TKXC_String aText)
{
    static const uint16_t empty = 0;
    return aText.Rec ? (const uint16_t *)(const void *)(aText.Rec + 1) : &empty;
}

/* Makes a string of aLength code units; aChars null gives zeros to fill in
 * through kxc_str_chars (the block is yours until you share it). Returns 0, or
 * -1 when memory or the length ran out; *aResult is then the empty string. */
KXC_INLINE int kxc_str_new(TKXC_String *aResult, const uint16_t *aChars, size_t aLength)
{
    TKXC_StrRec *r;
    aResult->Rec = NULL;
    if (aLength == 0)
        return 0;
    if (aLength > ((size_t)INT32_MAX - sizeof(TKXC_StrRec)) / sizeof(uint16_t) - 1)
        return -1;
    r = (TKXC_StrRec *)malloc(sizeof(TKXC_StrRec) + (aLength + 1) * sizeof(uint16_t));
    if (!r)
        return -1;
    r->RefCount = 1;
    r->Length = (int32_t)aLength;
    if (aChars)
        memcpy(r + 1, aChars, aLength * sizeof(uint16_t));
    else
        memset(r + 1, 0, aLength * sizeof(uint16_t));
    ((uint16_t *)(void *)(r + 1))[aLength] = 0;
    aResult->Rec = r;
    return 0;
}

/* Another reference to the same string. */
KXC_INLINE TKXC_String kxc_str_ref(TKXC_String aText)
{
    if (aText.Rec)
        kxc_atomic_add(&aText.Rec->RefCount, 1);
    return aText;
}

/* Releases *aText's reference; *aText becomes the empty string. */
KXC_INLINE void kxc_str_release(TKXC_String *aText)
{
    TKXC_StrRec *r = aText->Rec;
    aText->Rec = NULL;
    if (r && kxc_atomic_add(&r->RefCount, -1) == 0)
        free(r);
}

/* *aTarget = aValue, as C++ assignment does it: adds a reference to aValue and
 * releases what *aTarget held. For the fields of a record that a call fills. */
KXC_INLINE void kxc_str_assign(TKXC_String *aTarget, TKXC_String aValue)
{
    TKXC_String old = *aTarget;
    *aTarget = kxc_str_ref(aValue);
    kxc_str_release(&old);
}

/* Whether aText holds exactly aLength units aChars. */
KXC_INLINE int kxc_str_equals(TKXC_String aText, const uint16_t *aChars, size_t aLength)
{
    return kxc_str_length(aText) == aLength
        && (aLength == 0 || memcmp(kxc_str_chars(aText), aChars, aLength * sizeof(uint16_t)) == 0);
}

/* Makes a string from UTF-8; malformed sequences become U+FFFD. Returns as
 * kxc_str_new. */
KXC_INLINE int kxc_str_from_utf8(TKXC_String *aResult, const char *aText, size_t aLength)
{
    /* UTF-8 never needs fewer bytes than UTF-16 needs units: aLength units do. */
    const unsigned char *p = (const unsigned char *)aText;
    const unsigned char *end = p + aLength;
    uint16_t *begin;
    uint16_t *out;
    if (kxc_str_new(aResult, NULL, aLength) != 0)
        return -1;
    if (!aResult->Rec)
        return 0;
    begin = out = (uint16_t *)(void *)(aResult->Rec + 1);
    while (p < end) {
        uint32_t cp = *p++;
        uint32_t min = 0;
        int more = 0;
        int ok = 1;
        int i;
        if (cp < 0x80) {
            *out++ = (uint16_t)cp;
            continue;
        }
        if ((cp & 0xE0) == 0xC0) {
            cp &= 0x1F, more = 1, min = 0x80;
        } else if ((cp & 0xF0) == 0xE0) {
            cp &= 0x0F, more = 2, min = 0x800;
        } else if ((cp & 0xF8) == 0xF0) {
            cp &= 0x07, more = 3, min = 0x10000;
        } else {
            *out++ = 0xFFFD;
            continue;
        }
        for (i = 0; i < more; ++i) {
            if (p == end || (*p & 0xC0) != 0x80) {
                ok = 0;
                break;
            }
            cp = (cp << 6) | (uint32_t)(*p++ & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *out++ = 0xFFFD;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            *out++ = (uint16_t)(0xD800 + (cp >> 10));
            *out++ = (uint16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            *out++ = (uint16_t)cp;
        }
    }
    *out = 0;
    aResult->Rec->Length = (int32_t)(out - begin); /* > 0: every byte gives at least one unit */
    return 0;
}

/* Writes aText as UTF-8 (unpaired surrogates become U+FFFD) into aBuffer of
 * aSize bytes, cut to fit and always zero-terminated when aSize > 0. Returns
 * the length of the whole UTF-8 form, without the zero, like snprintf. */
KXC_INLINE size_t kxc_str_to_utf8(TKXC_String aText, char *aBuffer, size_t aSize)
{
    const uint16_t *p = kxc_str_chars(aText);
    const uint16_t *end = p + kxc_str_length(aText);
    size_t n = 0;       /* the whole form's length so far */
    size_t written = 0; /* what fitted: whole characters only */
    while (p < end) {
        unsigned char bytes[4];
        size_t count;
        size_t i;
        uint32_t cp = *p++;
        if (cp >= 0xD800 && cp <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(*p++ - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80) {
            bytes[0] = (unsigned char)cp, count = 1;
        } else if (cp < 0x800) {
            bytes[0] = (unsigned char)(0xC0 | (cp >> 6)), count = 2;
        } else if (cp < 0x10000) {
            bytes[0] = (unsigned char)(0xE0 | (cp >> 12)), count = 3;
        } else {
            bytes[0] = (unsigned char)(0xF0 | (cp >> 18)), count = 4;
        }
        for (i = 1; i < count; ++i)
            bytes[i] = (unsigned char)(0x80 | ((cp >> (6 * (count - 1 - i))) & 0x3F));
        if (written == n && n + count < aSize) {
            memcpy(aBuffer + n, bytes, count);
            written += count;
        }
        n += count;
    }
    if (aSize > 0)
        aBuffer[written] = '\0';
    return n;
}

/* -------------------------------------------------------------------------
 * Kinds of message and records */

/* TKX_MsgClientType: one byte. Its values are named as in the message text's
 * "MsgType" entry ("msgLogin", ...). */
typedef uint8_t TKXC_MsgClientType;
enum {
    KXC_msgNone = 0,
    KXC_msgBroker = 1,
    KXC_msgClientList = 2,
    KXC_msgServiceList = 3,
    KXC_msgLogin = 4,
    KXC_msgUpdate = 5
};

/* The header of a message, as GetMsgType and IKX_Msg's Header give it. */
typedef struct TKXC_MsgHeader
{
    TKXC_String FromServiceID;
    TKXC_String FromClientID;
    TKXC_String ToClientIDs;
    TKXC_String ToServiceID;
    TKXC_String SenderID;
    TKXC_String TimeStamps;
    TKXC_String Body;
} TKXC_MsgHeader;

/* The data of a login message. */
typedef struct TKXC_MsgLoginData
{
    TKXC_String Database;
    TKXC_String Username;
    TKXC_String Password;
} TKXC_MsgLoginData;

/* Releases every string of a record that a call filled for you. */
KXC_INLINE void kxc_msg_header_release(TKXC_MsgHeader *aHeader)
{
    kxc_str_release(&aHeader->FromServiceID);
    kxc_str_release(&aHeader->FromClientID);
    kxc_str_release(&aHeader->ToClientIDs);
    kxc_str_release(&aHeader->ToServiceID);
    kxc_str_release(&aHeader->SenderID);
    kxc_str_release(&aHeader->TimeStamps);
    kxc_str_release(&aHeader->Body);
}

KXC_INLINE void kxc_msg_login_data_release(TKXC_MsgLoginData *aData)
{
    kxc_str_release(&aData->Database);
    kxc_str_release(&aData->Username);
    kxc_str_release(&aData->Password);
}

/* -------------------------------------------------------------------------
 * Interfaces: an object whose first member, Vtbl, points at its table. Slot
 * numbers are given beside each function; what each does is said in
 * uKX_MsgClientIntf.h. */

typedef struct IKXC_Interface IKXC_Interface;
typedef struct IKXC_MsgListener IKXC_MsgListener;
typedef struct IKXC_Msg IKXC_Msg;
typedef struct IKXC_MsgLogin IKXC_MsgLogin;
typedef struct IKXC_MsgClient IKXC_MsgClient;

/* Slots 0..2 of every interface, for an object of type TSelf:
 *   Slot 0, QueryInterface: on success stores an owned reference in *aObj and
 *     returns KXC_S_OK; otherwise stores null and returns KXC_E_NOINTERFACE.
 *   Slot 1, AddRef: answers the new count, or -1.
 *   Slot 2, Release: as AddRef. */
#define KXC_IINTERFACE_SLOTS(TSelf)                                                                                    \
    TKXC_Result(KXC_CALL *QueryInterface)(TSelf * aSelf, const TKXC_GUID *aIID, void **aObj);                          \
    int32_t(KXC_CALL *AddRef)(TSelf * aSelf);                                                                          \
    int32_t(KXC_CALL *Release)(TSelf * aSelf)

typedef struct IKXC_InterfaceVtbl
{
    KXC_IINTERFACE_SLOTS(IKXC_Interface);
} IKXC_InterfaceVtbl;

struct IKXC_Interface
{
    const IKXC_InterfaceVtbl *Vtbl;
};

/* Implemented by the caller. */
typedef struct IKXC_MsgListenerVtbl
{
    KXC_IINTERFACE_SLOTS(IKXC_MsgListener);
    /* Slot 3. Thread: any. Does not throw. */
    void(KXC_CALL *DoOnMsg)(IKXC_MsgListener *aSelf, const TKXC_String *aMsgText);
} IKXC_MsgListenerVtbl;

struct IKXC_MsgListener
{
    const IKXC_MsgListenerVtbl *Vtbl;
};

/* Implemented by the library: a parsed message. */
typedef struct IKXC_MsgVtbl
{
    KXC_IINTERFACE_SLOTS(IKXC_Msg);
    /* Slot 3. */
    void(KXC_CALL *Header)(IKXC_Msg *aSelf, TKXC_MsgHeader *aResult);
} IKXC_MsgVtbl;

struct IKXC_Msg
{
    const IKXC_MsgVtbl *Vtbl;
};

/* Implemented by the library: a parsed login message. It extends IKX_Msg: an
 * IKXC_MsgLogin reference is an IKXC_Msg reference too. */
typedef struct IKXC_MsgLoginVtbl
{
    KXC_IINTERFACE_SLOTS(IKXC_MsgLogin);
    /* Slot 3. */
    void(KXC_CALL *Header)(IKXC_MsgLogin *aSelf, TKXC_MsgHeader *aResult);
    /* Slot 4. */
    void(KXC_CALL *Data)(IKXC_MsgLogin *aSelf, TKXC_MsgLoginData *aResult);
} IKXC_MsgLoginVtbl;

struct IKXC_MsgLogin
{
    const IKXC_MsgLoginVtbl *Vtbl;
};

/* Implemented by the library: the client. */
typedef struct IKXC_MsgClientVtbl
{
    KXC_IINTERFACE_SLOTS(IKXC_MsgClient);
    /* Slot 3. aListener is asked for IKX_MsgListener. */
    void(KXC_CALL *RegisterListener)(IKXC_MsgClient *aSelf, IKXC_Interface *aListener);
    /* Slot 4. Once it returns, no new call of that listener begins. */
    void(KXC_CALL *UnRegisterListener)(IKXC_MsgClient *aSelf, IKXC_Interface *aListener);
    /* Slot 5. */
    void(KXC_CALL *DoRequestLogin)(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID);
    /* Slot 6. */
    void(KXC_CALL *DoRequestUpdate)(IKXC_MsgClient *aSelf, const TKXC_String *aFileName, const TKXC_String *aSenderID);
    /* Slot 7. */
    void(KXC_CALL *DoRequestClientList)(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID);
    /* Slot 8. */
    void(KXC_CALL *DoRequestServiceList)(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID);
    /* Slot 9. Parses a message text into *aHeader and returns its kind. */
    TKXC_MsgClientType(KXC_CALL *GetMsgType)(IKXC_MsgClient *aSelf, const TKXC_String *aMsgText,
                                             TKXC_MsgHeader *aHeader);
    /* Slot 10. Never fills Password from anything logged or sent. */
    void(KXC_CALL *GetLoginData)(IKXC_MsgClient *aSelf, IKXC_MsgLogin *aMsg, TKXC_MsgLoginData *aResult);
} IKXC_MsgClientVtbl;

struct IKXC_MsgClient
{
    const IKXC_MsgClientVtbl *Vtbl;
};

/* -------------------------------------------------------------------------
 * The entry function: the only symbol a program takes from the library.
 * Returns a reference to the process-wide client, owned by the caller; never
 * null. Thread: any. Define it with KXC_API and build with KX_MSGCLIENT_BUILD
 * defined. */

KXC_API IKXC_MsgClient *KXC_CALL KX_MsgClientIntf(void);

typedef IKXC_MsgClient *(KXC_CALL *TKXC_EntryFunction)(void);

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif /* UKX_MSGCLIENTINTF_C_H */
