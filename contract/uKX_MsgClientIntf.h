// uKX_MsgClientIntf.h
//
// The contract between KX_MsgClient_Test and a message-client library
// (libKX_MsgClient.so on Linux, KX_MsgClient.dll on Windows).
//
// This one header is everything a library needs to be built against: build it
// with your own compiler, in C++11 or any later standard, export the one entry
// function KX_MsgClientIntf, and the test program loads your library in place of
// the stand-in that ships with it.
//
// BEFORE YOU BUILD: exceptions cross this boundary, so your library must use the
// same C++ run-time as the program (on Linux: libstdc++, the one g++ and Debian's
// clang++ use by default; on Windows: the same MSVC run-time DLL). A library
// built against another run-time (clang++ -stdlib=libc++, say) loads and works
// until its first throw, and that throw ends the program. Link with
// -Wl,--no-undefined: every symbol this header needs is defined in it.
//
// ABI rules that this header keeps, and that a library must keep too:
//   * Interfaces are C++ classes with only pure virtual functions, single
//     inheritance and no virtual destructor, so that slot n of the vtable is the
//     n-th function declared, counted from the root interface. QueryInterface,
//     AddRef and Release are always slots 0, 1 and 2. Never reorder, insert or
//     remove a function: add a new interface with a new IID instead.
//   * Only fixed-width integers, pointers, plain records and this header's own
//     types cross the boundary. No std:: container, no Qt type and no noexcept
//     or throw() clause is part of any signature or record.
//   * Strings are TKX_String: one pointer to a reference-counted UTF-16 block
//     allocated with the C allocator (malloc/free), so either side may release a
//     string that the other side made.
//   * Records that a call fills (TKX_MsgHeader, TKX_MsgLoginData) are passed by
//     reference; the callee assigns their fields, the caller owns the record.
//   * Interface references are counted. A reference returned from a call (the
//     entry function, QueryInterface) is owned by the caller, who releases it once.
//     TKX_Ptr does that for you.
//   * Interface ids are static constexpr member functions (IKX_MsgListener::IID()),
//     usable in constant expressions in every standard from C++11 on and
//     needing no definition in any translation unit.
//   * Failures are C++ exceptions derived from std::exception, with a message
//     (P-exceptions), which is why both sides must share the C++ run-time (see
//     BEFORE YOU BUILD). A listener never
//     throws into the library. Any operation of the library may throw, the entry
//     function included (for example when the library cannot start). A bad sender
//     id, one that the message text cannot carry (empty, or holding U+001D, CR
//     or LF), or such a file name raises std::invalid_argument (R-bad-input).
//
// Every rule below has an id; docs/contract-promises.md lists them all, for
// authors in any language, and KX_MsgClient_Check names the same ids.
//
// Message text, as a library delivers it to DoOnMsg:
//   Entries separated by U+001D (GROUP SEPARATOR), each "name=value": the name is
//   the text before the first "=", the value the text after it (P-text-format).
//   The entry "SenderID" carries the sender id of the request that the message
//   answers (for a login, the string given to DoRequestLogin) (P-text-sender-id).
//   Names are compared without regard to case; when a name appears twice, the
//   first entry counts. In every message of every kind, no name or value holds
//   U+001D, CR or LF (P-text-no-breaks).
//   "MsgType" names the kind of message, as the name of a TKX_MsgClientType
//   value: a reply to a login says "msgLogin", to an update "msgUpdate"
//   (P-reply-kind). The test window shows a reply in its Login or Update label
//   only when its SenderID is the window's own and its MsgType is one of these.
//   Optional entries that the test program reads when they are present:
//     "Status"      of an update reply: shown in the Update label (UpToDate,
//                   UpdateAvailable, NotFound, ... any word of the library's);
//     "Error"       of an update reply: shown after Status, in parentheses;
//     "TimeStamps"  points in time separated by ";", each ISO 8601 in UTC with up
//                   to nine fractional digits (2026-12-15T12:00:00.123456Z): the
//                   first is when the library took the request, the last when it
//                   handed the reply on; any between mark the hops on the way
//                   (a broker's service receiving and sending, say).
//   A library may add any other entries.
//
// What a library promises to its callers:
//   1. KX_MsgClientIntf returns a usable client on every call, never a null
//      pointer (P-entry-not-null), and every call reaches the same client: a
//      listener registered through the reference of one call receives the
//      messages that answer requests made through the reference of a later
//      call, even when every earlier reference has been released
//      (P-entry-same-client).
//   2. RegisterListener is given a plain IInterface reference. The library reaches
//      the listener by asking that reference for IKX_MsgListener through
//      QueryInterface (P-query-interface).
//   3. A listener reference need not own its object: it may answer -1 to AddRef
//      and Release (P-unowned-listener). The library may hold the reference until
//      UnRegisterListener is called with the same reference; once
//      UnRegisterListener has returned, the library makes no call of that
//      listener: no new DoOnMsg begins, and neither QueryInterface, AddRef nor
//      Release is called on it. A listener that unregisters itself from inside
//      its own DoOnMsg is released before that UnRegisterListener returns, or
//      never (P-no-late-call).
//   4. For each message it receives, the library calls DoOnMsg of every
//      registered listener with the message text; every login and update
//      request is answered by a message. A message may reach every listener, not
//      only the one whose request it answers (P-delivery).
//   5. Request operations report nothing back directly; what comes back comes
//      through DoOnMsg, and may arrive before the request operation has returned
//      (P-before-return).
//   And: a process that has unregistered its listeners and ends with exit()
//   ends cleanly and at once; no exit handler, static destructor or thread of
//   the library crashes, aborts or hangs it (P-exit-clean).

#pragma once

#if defined(_MSVC_LANG) ? _MSVC_LANG < 201103L : __cplusplus < 201103L
#error "uKX_MsgClientIntf.h needs C++11 or later: build with -std=c++11 (or a later standard)"
#else // the rest only where it can build, so that the line above is the only error

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

// clang-format off
#if defined(_MSC_VER)
#  include <intrin.h> // _InterlockedExchangeAdd
#endif

#if defined(_WIN32)
#  define KX_CALL __stdcall
#  if defined(KX_MSGCLIENT_BUILD)
#    define KX_API __declspec(dllexport)
#  else
#    define KX_API __declspec(dllimport)
#  endif
#else
#  define KX_CALL
#  define KX_API __attribute__((visibility("default")))
#endif
// clang-format on

// ---------------------------------------------------------------------------
// Results and identifiers

typedef int32_t TKX_Result;
static const TKX_Result KX_S_OK = 0;
static const TKX_Result KX_E_NOINTERFACE = static_cast<TKX_Result>(0x80004002u);

// A 128-bit interface identifier in the usual GUID layout.
struct TKX_GUID
{
    uint32_t D1;
    uint16_t D2;
    uint16_t D3;
    uint8_t D4[8];
};
static_assert(sizeof(TKX_GUID) == 16, "TKX_GUID is 16 bytes");

inline bool operator==(const TKX_GUID &a, const TKX_GUID &b) noexcept
{
    return memcmp(&a, &b, sizeof(TKX_GUID)) == 0;
}
inline bool operator!=(const TKX_GUID &a, const TKX_GUID &b) noexcept
{
    return !(a == b);
}

// ---------------------------------------------------------------------------
// Strings

// Storage of a non-empty string: this header, then Length UTF-16 code units and
// a terminating zero, in one block from malloc. The last Release frees it.
struct TKX_StrRec
{
    int32_t RefCount; // changed atomically by both sides
    int32_t Length;   // code units, without the terminating zero; always > 0
};
static_assert(sizeof(TKX_StrRec) == 8, "TKX_StrRec is 8 bytes");

namespace kx_detail {
inline int32_t AtomicAdd(int32_t *aValue, int32_t aDelta) noexcept
{
#if defined(_MSC_VER)
    return _InterlockedExchangeAdd(reinterpret_cast<volatile long *>(aValue), aDelta) + aDelta;
#else
    return __atomic_add_fetch(aValue, aDelta, __ATOMIC_ACQ_REL);
#endif
}
inline char16_t *Chars(TKX_StrRec *aRec) noexcept
{
    return reinterpret_cast<char16_t *>(aRec + 1);
}
} // namespace kx_detail

// A reference-counted, immutable UTF-16 string that is exactly one pointer wide.
// The empty string and the absent string are the same value: a null pointer.
class TKX_String
{
public:
    TKX_String() noexcept
        : FRec(nullptr)
    { }
    TKX_String(const char16_t *aChars, size_t aLength)
        : FRec(Alloc(aChars, aLength))
    { }
    TKX_String(const char16_t *aZeroTerminated)
        : FRec(Alloc(aZeroTerminated, aZeroTerminated ? std::char_traits<char16_t>::length(aZeroTerminated) : 0))
    { }
    TKX_String(const std::u16string &aText)
        : FRec(Alloc(aText.data(), aText.size()))
    { }

    TKX_String(const TKX_String &aOther) noexcept
        : FRec(aOther.FRec)
    {
        AddRef(FRec);
    }
    TKX_String(TKX_String &&aOther) noexcept
        : FRec(aOther.FRec)
    {
        aOther.FRec = nullptr;
    }
    TKX_String &operator=(const TKX_String &aOther) noexcept
    {
        TKX_StrRec *old = FRec;
        FRec = aOther.FRec;
        AddRef(FRec);
        Release(old);
        return *this;
    }
    TKX_String &operator=(TKX_String &&aOther) noexcept
    {
        if (this != &aOther) {
            Release(FRec);
            FRec = aOther.FRec;
            aOther.FRec = nullptr;
        }
        return *this;
    }
    ~TKX_String() { Release(FRec); }

    // Builds a string from UTF-8; malformed sequences become U+FFFD.
    static TKX_String FromUtf8(const char *aText, size_t aLength);
    static TKX_String FromUtf8(const char *aZeroTerminated)
    {
        return FromUtf8(aZeroTerminated, aZeroTerminated ? strlen(aZeroTerminated) : 0);
    }
    static TKX_String FromUtf8(const std::string &aText) { return FromUtf8(aText.data(), aText.size()); }

    // Takes over one reference to aRec without adding one.
    static TKX_String Adopt(TKX_StrRec *aRec) noexcept
    {
        TKX_String s;
        s.FRec = aRec;
        return s;
    }
    // Hands over this value's reference; the string becomes empty.
    TKX_StrRec *Detach() noexcept
    {
        TKX_StrRec *r = FRec;
        FRec = nullptr;
        return r;
    }
    TKX_StrRec *Rec() const noexcept { return FRec; }

    size_t Length() const noexcept { return FRec ? static_cast<size_t>(FRec->Length) : 0; }
    bool IsEmpty() const noexcept { return FRec == nullptr; }
    // Never null: the empty string reads as u"".
    const char16_t *Data() const noexcept { return FRec ? kx_detail::Chars(FRec) : u""; }

    bool Equals(const char16_t *aChars, size_t aLength) const noexcept
    {
        return Length() == aLength && (aLength == 0 || memcmp(Data(), aChars, aLength * sizeof(char16_t)) == 0);
    }
    friend bool operator==(const TKX_String &a, const TKX_String &b) noexcept
    {
        return a.FRec == b.FRec || a.Equals(b.Data(), b.Length());
    }
    friend bool operator!=(const TKX_String &a, const TKX_String &b) noexcept { return !(a == b); }

    std::u16string ToU16() const { return std::u16string(Data(), Length()); }
    // UTF-8 form; unpaired surrogates become U+FFFD.
    std::string ToUtf8() const;

private:
    static TKX_StrRec *Alloc(const char16_t *aChars, size_t aLength)
    {
        if (aLength == 0)
            return nullptr;
        if (aLength > (static_cast<size_t>(INT32_MAX) - sizeof(TKX_StrRec)) / sizeof(char16_t) - 1)
            throw std::bad_alloc();
        auto *r = static_cast<TKX_StrRec *>(malloc(sizeof(TKX_StrRec) + (aLength + 1) * sizeof(char16_t)));
        if (!r)
            throw std::bad_alloc();
        r->RefCount = 1;
        r->Length = static_cast<int32_t>(aLength);
        if (aChars)
            memcpy(kx_detail::Chars(r), aChars, aLength * sizeof(char16_t));
        else
            memset(kx_detail::Chars(r), 0, aLength * sizeof(char16_t));
        kx_detail::Chars(r)[aLength] = 0;
        return r;
    }
    static void AddRef(TKX_StrRec *aRec) noexcept
    {
        if (aRec)
            kx_detail::AtomicAdd(&aRec->RefCount, 1);
    }
    static void Release(TKX_StrRec *aRec) noexcept
    {
        if (aRec && kx_detail::AtomicAdd(&aRec->RefCount, -1) == 0)
            free(aRec);
    }

    TKX_StrRec *FRec;
};
static_assert(sizeof(TKX_String) == sizeof(void *), "TKX_String is one pointer");

inline TKX_String TKX_String::FromUtf8(const char *aText, size_t aLength)
{
    // Decoded straight into the string's block: UTF-8 never needs fewer bytes
    // than UTF-16 needs code units, so aLength units are always enough.
    TKX_String s;
    s.FRec = Alloc(nullptr, aLength);
    if (!s.FRec)
        return s;
    char16_t *const begin = kx_detail::Chars(s.FRec);
    char16_t *out = begin;
    const auto *p = reinterpret_cast<const unsigned char *>(aText);
    const unsigned char *end = p + aLength;
    while (p < end) {
        uint32_t cp = *p++;
        if (cp < 0x80) {
            *out++ = static_cast<char16_t>(cp);
            continue;
        }
        int more = 0;
        uint32_t min = 0;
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
        bool ok = true;
        for (int i = 0; i < more; ++i) {
            if (p == end || (*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *out++ = 0xFFFD;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
    }
    *out = 0;
    s.FRec->Length = static_cast<int32_t>(out - begin); // > 0: every byte gives at least one unit
    return s;
}

inline std::string TKX_String::ToUtf8() const
{
    std::string out;
    const char16_t *p = Data();
    const char16_t *end = p + Length();
    out.reserve(Length());
    while (p < end) {
        uint32_t cp = *p++;
        if (cp >= 0xD800 && cp <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*p++ - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Kinds of message and records

enum TKX_MsgClientType : uint8_t {
    msgNone = 0,
    msgBroker = 1,
    msgClientList = 2,
    msgServiceList = 3,
    msgLogin = 4,
    msgUpdate = 5,
};
static_assert(sizeof(TKX_MsgClientType) == 1, "TKX_MsgClientType is one byte");

// The header of a message, as GetMsgType and IKX_Msg::Header give it.
struct TKX_MsgHeader
{
    TKX_String FromServiceID;
    TKX_String FromClientID;
    TKX_String ToClientIDs;
    TKX_String ToServiceID;
    TKX_String SenderID;
    TKX_String TimeStamps;
    TKX_String Body;
};

// The data of a login message.
struct TKX_MsgLoginData
{
    TKX_String Database;
    TKX_String Username;
    TKX_String Password;
};

#define KX_PIN_FIELD(rec, field, index)                                                                                \
    static_assert(offsetof(rec, field) == (index) * sizeof(void *), #rec "::" #field " is field " #index)
KX_PIN_FIELD(TKX_MsgHeader, FromServiceID, 0);
KX_PIN_FIELD(TKX_MsgHeader, FromClientID, 1);
KX_PIN_FIELD(TKX_MsgHeader, ToClientIDs, 2);
KX_PIN_FIELD(TKX_MsgHeader, ToServiceID, 3);
KX_PIN_FIELD(TKX_MsgHeader, SenderID, 4);
KX_PIN_FIELD(TKX_MsgHeader, TimeStamps, 5);
KX_PIN_FIELD(TKX_MsgHeader, Body, 6);
static_assert(sizeof(TKX_MsgHeader) == 7 * sizeof(void *), "TKX_MsgHeader has seven strings");
KX_PIN_FIELD(TKX_MsgLoginData, Database, 0);
KX_PIN_FIELD(TKX_MsgLoginData, Username, 1);
KX_PIN_FIELD(TKX_MsgLoginData, Password, 2);
static_assert(sizeof(TKX_MsgLoginData) == 3 * sizeof(void *), "TKX_MsgLoginData has three strings");
#undef KX_PIN_FIELD

// ---------------------------------------------------------------------------
// Interfaces. Slot numbers are given beside each function.

// The root of every interface.
struct IInterface
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    }

    // Slot 0. On success stores an owned reference in *aObj and returns KX_S_OK;
    // otherwise stores null and returns KX_E_NOINTERFACE.
    virtual TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) = 0;
    // Slot 1. Returns the new count, or -1 for an object whose life is not
    // governed by references.
    virtual int32_t KX_CALL AddRef() = 0;
    // Slot 2. As AddRef.
    virtual int32_t KX_CALL Release() = 0;

protected:
    ~IInterface() = default; // objects end through Release, never through delete
};

// Implemented by the caller: receives the messages of the library.
struct IKX_MsgListener : IInterface
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0xCA5740D5, 0xD584, 0x434E, {0x83, 0xA8, 0x88, 0x65, 0x71, 0xDB, 0x09, 0x17}};
    }

    // Slot 3. One message text (format at the top of this header), valid for
    // the call; keep a copy (a TKX_String copy adds a reference) to keep it.
    // Thread: any thread the library chooses, including the thread that is
    // inside a request call, and several threads at once. Must not throw.
    virtual void KX_CALL DoOnMsg(const TKX_String &aMsgText) = 0;

protected:
    ~IKX_MsgListener() = default;
};

// Implemented by the library: a parsed message.
struct IKX_Msg : IInterface
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0x81B4AF42, 0xC68E, 0x44DD, {0x90, 0x76, 0x3C, 0xF0, 0xB8, 0x4D, 0xEB, 0x30}};
    }

    // Slot 3. Thread: any.
    virtual void KX_CALL Header(TKX_MsgHeader &aResult) = 0;

protected:
    ~IKX_Msg() = default;
};

// Implemented by the library: a parsed login message.
struct IKX_MsgLogin : IKX_Msg
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0x9222AF6D, 0xB2BA, 0x43FA, {0xBA, 0x2D, 0x24, 0xC1, 0x98, 0xC4, 0x50, 0xF8}};
    }

    // Slot 4. Thread: any.
    virtual void KX_CALL Data(TKX_MsgLoginData &aResult) = 0;

protected:
    ~IKX_MsgLogin() = default;
};

// Implemented by the library: the client. The test program calls every
// operation on its UI thread; a library should accept calls on any thread
// (R-any-thread).
struct IKX_MsgClient : IInterface
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0x57F8EA36, 0xB178, 0x4BF8, {0x9F, 0x1B, 0xC6, 0xB8, 0x0B, 0xA4, 0x17, 0xBD}};
    }

    // Slot 3. Adds a listener: aListener is asked for IKX_MsgListener.
    virtual void KX_CALL RegisterListener(IInterface *aListener) = 0;
    // Slot 4. Removes the listener registered with the same reference. Required:
    // once it returns, the library makes no call of that listener, Release
    // included (P-no-late-call).
    // Recommended, but no caller may rely on them (the test program does not):
    //   * a delivery to that listener still running on another thread is waited
    //     for before it returns (R-unregister-waits);
    //   * it may be called from inside DoOnMsg, also for the listener being
    //     called, without deadlock (R-unregister-inside).
    // A library that does both should say that two listeners unregistering each
    // other from inside DoOnMsg on two threads at once wait for each other.
    virtual void KX_CALL UnRegisterListener(IInterface *aListener) = 0;
    // Slot 5. Asks for a login under aSenderID. A bad sender id (see the ABI
    // rules) raises std::invalid_argument.
    virtual void KX_CALL DoRequestLogin(const TKX_String &aSenderID) = 0;
    // Slot 6. Asks for an update of the file aFileName (a full path of any
    // length). A bad sender id or file name raises std::invalid_argument.
    virtual void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) = 0;
    // Slot 7.
    virtual void KX_CALL DoRequestClientList(const TKX_String &aSenderID) = 0;
    // Slot 8.
    virtual void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) = 0;
    // Slot 9. Parses a message text into aHeader and returns its kind
    // (R-get-msg-type).
    virtual TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) = 0;
    // Slot 10. The data of a login message. Implementations never fill Password
    // from anything they log or send.
    virtual void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) = 0;

protected:
    ~IKX_MsgClient() = default;
};

// ---------------------------------------------------------------------------
// Owning smart pointer for interface references.

template <class T> class TKX_Ptr
{
public:
    TKX_Ptr() noexcept = default;
    // Shares a reference: adds one.
    explicit TKX_Ptr(T *aRef) noexcept
        : FRef(aRef)
    {
        if (FRef)
            FRef->AddRef();
    }
    // Takes over a reference that the caller owns, such as the result of
    // KX_MsgClientIntf or QueryInterface.
    static TKX_Ptr Adopt(T *aRef) noexcept
    {
        TKX_Ptr p;
        p.FRef = aRef;
        return p;
    }
    TKX_Ptr(const TKX_Ptr &aOther) noexcept
        : TKX_Ptr(aOther.FRef)
    { }
    TKX_Ptr(TKX_Ptr &&aOther) noexcept
        : FRef(aOther.FRef)
    {
        aOther.FRef = nullptr;
    }
    TKX_Ptr &operator=(TKX_Ptr aOther) noexcept
    {
        T *old = FRef;
        FRef = aOther.FRef;
        aOther.FRef = old;
        return *this;
    }
    ~TKX_Ptr() { Reset(); }

    void Reset() noexcept
    {
        if (T *r = FRef) {
            FRef = nullptr;
            r->Release();
        }
    }
    T *Get() const noexcept { return FRef; }
    T *operator->() const noexcept { return FRef; }
    explicit operator bool() const noexcept { return FRef != nullptr; }

    // The same object seen through another interface, or empty.
    template <class U> TKX_Ptr<U> Query() const noexcept
    {
        void *obj = nullptr;
        if (FRef && FRef->QueryInterface(U::IID(), &obj) == KX_S_OK)
            return TKX_Ptr<U>::Adopt(static_cast<U *>(obj));
        return TKX_Ptr<U>();
    }

private:
    T *FRef = nullptr;
};

// ---------------------------------------------------------------------------
// Message classes of the library's side. Declared here, implemented by the
// library; callers reach them only through IKX_Msg and IKX_MsgLogin. A new
// message holds one reference, which its creator adopts; the last Release
// deletes it.

// Single inheritance here too: TKX_Msg derives from IKX_MsgLogin, so that
// TKX_MsgLogin has exactly one IKX_Msg base and one vtable. A plain TKX_Msg is
// no login message: it answers QueryInterface for IInterface and IKX_Msg only,
// so its Data slot is never reached through a reference it gives out.
class TKX_Msg : public IKX_MsgLogin
{
public:
    explicit TKX_Msg(const TKX_MsgHeader &aHeader);
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;
    int32_t KX_CALL AddRef() override;
    int32_t KX_CALL Release() override;

protected:
    virtual ~TKX_Msg();

private:
    void KX_CALL Header(TKX_MsgHeader &aResult) override;
    void KX_CALL Data(TKX_MsgLoginData &aResult) override; // an empty record

    int32_t FRefCount;
    TKX_MsgHeader FHeader;
};

class TKX_MsgLogin : public TKX_Msg
{
public:
    explicit TKX_MsgLogin(const TKX_MsgHeader &aHeader);
    // Adds IKX_MsgLogin; IInterface and IKX_Msg answer the same pointer.
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;

protected:
    ~TKX_MsgLogin() override;

private:
    void KX_CALL Data(TKX_MsgLoginData &aResult) override;

    TKX_MsgLoginData FData;
};

// ---------------------------------------------------------------------------
// Windows: what a library built by another compiler must match.
//
// MinGW-w64 (gcc, clang), MSVC, clang-cl and any compiler that builds COM
// objects can build a library against this header. Each must keep:
//   * Calling convention: __stdcall (KX_CALL) for every member and for the
//     entry function on 32-bit Windows; 64-bit Windows has one convention and
//     KX_CALL changes nothing there. The object is the first argument, as in COM.
//   * Interfaces: COM-style objects. The first pointer of an object points at
//     its table, one function pointer per slot in slot order; single
//     inheritance and no virtual destructor, so that every one of these
//     compilers lays out the table alike (the ABI rules at the top).
//   * Packing: the default (8); no #pragma pack in force around this header.
//     Records hold pointers only; TKX_GUID is 16 bytes aligned to 4, as GUID.
//   * Strings: TKX_String is one pointer, UTF-16 code units (wchar_t is UTF-16
//     on Windows too). A block comes from malloc and goes back through free of
//     the C run-time that both sides share: the programs, the stand-in and the
//     checker built here with MinGW-w64 use msvcrt.dll; a library built against
//     another C run-time (MSVC's ucrtbase.dll) has another heap, and a string
//     released across the two corrupts both. The same holds for the C++
//     run-time (BEFORE YOU BUILD): build with the compiler the program uses.
//   * TKX_MsgClientType: one byte (uint8_t); a C enum is int-wide, so the C
//     view declares it as uint8_t.
//   * The export: the DLL is KX_MsgClient.dll and exports KX_MsgClientIntf
//     under that plain name, also on 32-bit Windows, where __stdcall decorates
//     it (KX_MsgClientIntf@0 from MinGW-w64, _KX_MsgClientIntf@0 from MSVC):
//     export it through a .def file holding "EXPORTS KX_MsgClientIntf" (MSVC:
//     /DEF; MinGW-w64: the .def and -Wl,--kill-at). Programs bind it by that
//     name, through an import library made from the same .def.
// The facts below hold for both Windows targets; a compiler that breaks one
// stops here.
#if defined(_WIN32)
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "a Windows target has 4- or 8-byte pointers");
static_assert(alignof(TKX_GUID) == 4, "TKX_GUID is aligned as GUID");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");
static_assert(alignof(TKX_MsgHeader) == alignof(void *), "records are aligned as pointers: default packing");
static_assert(alignof(TKX_StrRec) == 4, "TKX_StrRec is two 32-bit fields");
static_assert(sizeof(TKX_MsgHeader) == 7 * sizeof(void *) && sizeof(TKX_MsgLoginData) == 3 * sizeof(void *),
              "records hold pointers only");
static_assert(sizeof(IInterface) == sizeof(void *), "an interface is one table pointer");
#endif

// ---------------------------------------------------------------------------
// The entry function: the only symbol a program takes from the library.

// Returns a reference to the process-wide client, owned by the caller.
// Thread: any. Never returns null (promise 1); throws when the library cannot
// provide a client.
extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientIntf(void);

// The client as an owning pointer, released when it goes out of scope.
inline TKX_Ptr<IKX_MsgClient> KX_GetMsgClient()
{
    return TKX_Ptr<IKX_MsgClient>::Adopt(KX_MsgClientIntf());
}

#endif // C++11 or later
