// The C view of the contract (uKX_MsgClientIntf_c.h) agrees with the C++
// contract (uKX_MsgClientIntf.h): both headers in one translation unit.
//
// What is constant is checked while compiling, so that a change to one header
// that the other lacks stops the build: the size and every field offset of each
// record, the kinds' values, the result codes, the interface ids, the calling
// convention, and for every slot of every interface that the C view's function
// pointer has the parameters of the C++ member of the same name.
//
// Which slot a C++ member occupies is no constant, so it is checked by running
// this program, which the build does right after linking it (and ctest again):
// each slot is called through the C view's table on a C++ object, and each C++
// member is called on a C object whose table was filled by slot name; the
// member of the same name must run, with the same arguments, in both
// directions. The recording classes below override every member of the C++
// interfaces, so a member added there stops the build until its case, and with
// it its C slot, is added here.
//
// The string helpers of the C view must also agree with TKX_String: UTF-8 both
// ways, references shared across the two.
//
// Written in C++11, so that every compiler and standard the contract serves can
// build it.

// The C view declares the entry function for a library in C; here the C++
// declaration is the one in force and the C one is compared with it.
#define KX_MsgClientIntf KX_MsgClientIntf_SeenFromC
#include "uKX_MsgClientIntf_c.h"
#undef KX_MsgClientIntf
#include "uKX_MsgClientIntf.h"

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Records, strings, kinds, results, ids

#define KX_SAME_SIZE(c, cpp) static_assert(sizeof(c) == sizeof(cpp), #c " and " #cpp " differ in size")
#define KX_SAME_FIELD(c, cpp, field)                                                                                   \
    static_assert(offsetof(c, field) == offsetof(cpp, field),                                                          \
                  #c "::" #field " and " #cpp "::" #field " differ in place")

KX_SAME_SIZE(TKXC_Result, TKX_Result);
// An equal size would still accept two fields that traded places, so every record is also compared
// field by field.
KX_SAME_SIZE(TKXC_GUID, TKX_GUID);
KX_SAME_FIELD(TKXC_GUID, TKX_GUID, D1);
KX_SAME_FIELD(TKXC_GUID, TKX_GUID, D2);
KX_SAME_FIELD(TKXC_GUID, TKX_GUID, D3);
KX_SAME_FIELD(TKXC_GUID, TKX_GUID, D4);

KX_SAME_SIZE(TKXC_StrRec, TKX_StrRec);
KX_SAME_FIELD(TKXC_StrRec, TKX_StrRec, RefCount);
KX_SAME_FIELD(TKXC_StrRec, TKX_StrRec, Length);
// The running checks build a TKXC_String around the record pointer of a TKX_String, and pass the
// address of one string type where the other is expected. Both need the string to be one value of
// the same size.
KX_SAME_SIZE(TKXC_String, TKX_String);
// Strings() casts character pointers between the two unit types, so a length counted in units must
// mean the same number of bytes on both sides.
KX_SAME_SIZE(uint16_t, char16_t);

// The slots pass a header by address and the other side reads it as its own type; Strings() even
// has the C helper assign Body inside a C++ header. A shifted field would make that write hit
// another string.
KX_SAME_SIZE(TKXC_MsgHeader, TKX_MsgHeader);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, FromServiceID);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, FromClientID);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, ToClientIDs);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, ToServiceID);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, SenderID);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, TimeStamps);
KX_SAME_FIELD(TKXC_MsgHeader, TKX_MsgHeader, Body);

KX_SAME_SIZE(TKXC_MsgLoginData, TKX_MsgLoginData);
KX_SAME_FIELD(TKXC_MsgLoginData, TKX_MsgLoginData, Database);
KX_SAME_FIELD(TKXC_MsgLoginData, TKX_MsgLoginData, Username);
KX_SAME_FIELD(TKXC_MsgLoginData, TKX_MsgLoginData, Password);

KX_SAME_SIZE(TKXC_MsgClientType, TKX_MsgClientType);
// Size alone would let a signed byte pass for an unsigned one, and a value from 128 up would then
// read as negative on one side. The C++ side goes through underlying_type because is_unsigned is
// false for an enum.
static_assert(std::is_unsigned<TKXC_MsgClientType>::value
                  == std::is_unsigned<std::underlying_type<TKX_MsgClientType>::type>::value,
              "TKXC_MsgClientType and TKX_MsgClientType differ in sign");
#define KX_SAME_KIND(name) static_assert(int(KXC_##name) == int(name), "KXC_" #name " and " #name " differ")
KX_SAME_KIND(msgNone);
KX_SAME_KIND(msgBroker);
KX_SAME_KIND(msgClientList);
KX_SAME_KIND(msgServiceList);
KX_SAME_KIND(msgLogin);
KX_SAME_KIND(msgUpdate);

static_assert(KXC_S_OK == KX_S_OK, "KXC_S_OK and KX_S_OK differ");
static_assert(KXC_E_NOINTERFACE == KX_E_NOINTERFACE, "KXC_E_NOINTERFACE and KX_E_NOINTERFACE differ");

// One return statement and no loop, as C++11 requires of a constexpr function. The eight bytes of
// D4 are therefore written out one by one.
constexpr bool SameGuid(const TKXC_GUID &c, const TKX_GUID &cpp)
{
    return c.D1 == cpp.D1 && c.D2 == cpp.D2 && c.D3 == cpp.D3 && c.D4[0] == cpp.D4[0] && c.D4[1] == cpp.D4[1]
        && c.D4[2] == cpp.D4[2] && c.D4[3] == cpp.D4[3] && c.D4[4] == cpp.D4[4] && c.D4[5] == cpp.D4[5]
        && c.D4[6] == cpp.D4[6] && c.D4[7] == cpp.D4[7];
}
// The id macro of the C view is used as an initialiser, so a constant is made from it before the
// comparison. For IKX_Msg that constant is KCIKX_Msg, whose value is then compared with
// IKX_Msg::IID().
#define KX_SAME_IID(init, cpp)                                                                                         \
    constexpr TKXC_GUID KC##cpp = init;                                                                                \
    static_assert(SameGuid(KC##cpp, cpp::IID()), #init " and " #cpp "::IID() differ")
KX_SAME_IID(KXC_IID_IINTERFACE_INIT, IInterface);
KX_SAME_IID(KXC_IID_IKX_MSGLISTENER_INIT, IKX_MsgListener);
KX_SAME_IID(KXC_IID_IKX_MSG_INIT, IKX_Msg);
KX_SAME_IID(KXC_IID_IKX_MSGLOGIN_INIT, IKX_MsgLogin);
KX_SAME_IID(KXC_IID_IKX_MSGCLIENT_INIT, IKX_MsgClient);

// ---------------------------------------------------------------------------
// Calling convention, export and the entry function

#define KX_TEXT_OF(x) #x
// The extra step makes the preprocessor expand x before # is applied. KX_TEXT_OF(KXC_CALL) on its
// own would give the text "KXC_CALL", not what the macro stands for.
#define KX_EXPANDED_TEXT_OF(x) KX_TEXT_OF(x)
// Compares character by character until a difference or the common end. With "ab" and "a" the
// first characters match, then 'b' meets the terminator and the result is false, so neither text
// is read past its end. It recurses because a C++11 constexpr function may not loop.
constexpr bool SameText(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}
static_assert(SameText(KX_EXPANDED_TEXT_OF(KXC_CALL), KX_EXPANDED_TEXT_OF(KX_CALL)), "KXC_CALL and KX_CALL differ");
static_assert(SameText(KX_EXPANDED_TEXT_OF(KXC_API), KX_EXPANDED_TEXT_OF(KX_API)), "KXC_API and KX_API differ");

static_assert(std::is_same<decltype(&KX_MsgClientIntf_SeenFromC), TKXC_EntryFunction>::value,
              "TKXC_EntryFunction is the type of the C view's entry function");

// ---------------------------------------------------------------------------
// Slots: the C view's function pointer for each C++ member

// The C view's type of a C++ parameter or result.
template <class T> struct TCOf;
// The general TCOf is declared without a body. A C++ member that takes a type missing from this
// list therefore stops the build instead of passing unchecked.
#define KX_C_OF(cpp, c)                                                                                                \
    template <> struct TCOf<cpp>                                                                                       \
    {                                                                                                                  \
        typedef c Type;                                                                                                \
    }
KX_C_OF(void, void);
KX_C_OF(int32_t, int32_t); // TKX_Result too
KX_C_OF(void **, void **);
KX_C_OF(TKX_MsgClientType, TKXC_MsgClientType);
// A C++ reference maps to a C pointer, which is how it is passed at the call. A const in the
// reference has to appear in the C view as well, because the comparison is for identical types.
KX_C_OF(const TKX_GUID &, const TKXC_GUID *);
KX_C_OF(const TKX_String &, const TKXC_String *);
KX_C_OF(TKX_MsgHeader &, TKXC_MsgHeader *);
KX_C_OF(TKX_MsgLoginData &, TKXC_MsgLoginData *);
KX_C_OF(IInterface *, IKXC_Interface *);
KX_C_OF(IKX_MsgLogin *, IKXC_MsgLogin *);
#undef KX_C_OF

// The C function pointer of a member, for an object seen as TSelf.
template <class TSelf, class TMember> struct TSlotOf;
// Matches a pointer to a member function and takes it apart into result and arguments. TClass is
// deduced and then left unused, so a member inherited from a base interface, whose pointer names
// the base, matches too.
template <class TSelf, class TClass, class TResult, class... TArgs>
struct TSlotOf<TSelf, TResult (KX_CALL TClass::*)(TArgs...)>
{
    // The object becomes the first parameter and the rest are mapped one by one. DoRequestUpdate,
    // which takes two const TKX_String references and returns nothing, becomes a function taking
    // an IKXC_MsgClient pointer and two const TKXC_String pointers and returning void.
    typedef typename TCOf<TResult>::Type(KXC_CALL *Type)(TSelf *, typename TCOf<TArgs>::Type...);
};

// This compares types, not places. RegisterListener and UnRegisterListener have the same type, so
// swapping them in the table would pass here; the calls made by CToCpp and CppToC are what notices
// it.
#define KX_SAME_SLOT(c, cpp, name)                                                                                     \
    static_assert(std::is_same<decltype(c##Vtbl::name), TSlotOf<c, decltype(&cpp::name)>::Type>::value,                \
                  #c "Vtbl::" #name " does not take what " #cpp "::" #name " takes")
// The size check compares the interface objects themselves: the C struct that holds the table
// pointer against the C++ interface. A data member added to the interface would fail it. The last
// line has no semicolon, as the caller writes it.
#define KX_SAME_ROOT(c, cpp)                                                                                           \
    KX_SAME_SIZE(c, cpp);                                                                                              \
    KX_SAME_SLOT(c, cpp, QueryInterface);                                                                              \
    KX_SAME_SLOT(c, cpp, AddRef);                                                                                      \
    KX_SAME_SLOT(c, cpp, Release)
// Catches a C slot that has no check by name, since the name checks cannot notice an extra entry.
// The count includes the three root slots, so IKXC_MsgClient has 3 + 8 = 11.
#define KX_SLOT_COUNT(c, count)                                                                                        \
    static_assert(sizeof(c##Vtbl) == (count) * sizeof(void (*)()), #c "Vtbl has " #count " slots")

KX_SAME_ROOT(IKXC_Interface, IInterface);
KX_SLOT_COUNT(IKXC_Interface, 3);

// The root slots are checked anew for each table, because every C table declares its own
// QueryInterface, AddRef and Release with its own object type as the first parameter.
KX_SAME_ROOT(IKXC_MsgListener, IKX_MsgListener);
KX_SAME_SLOT(IKXC_MsgListener, IKX_MsgListener, DoOnMsg);
KX_SLOT_COUNT(IKXC_MsgListener, 4);

KX_SAME_ROOT(IKXC_Msg, IKX_Msg);
KX_SAME_SLOT(IKXC_Msg, IKX_Msg, Header);
KX_SLOT_COUNT(IKXC_Msg, 4);

KX_SAME_ROOT(IKXC_MsgLogin, IKX_MsgLogin);
KX_SAME_SLOT(IKXC_MsgLogin, IKX_MsgLogin, Header);
KX_SAME_SLOT(IKXC_MsgLogin, IKX_MsgLogin, Data);
KX_SLOT_COUNT(IKXC_MsgLogin, 5);
// One table serves IKX_Msg and IKX_MsgLogin: the shared slots sit alike.
static_assert(offsetof(IKXC_MsgLoginVtbl, Header) == offsetof(IKXC_MsgVtbl, Header), "Header sits alike");

KX_SAME_ROOT(IKXC_MsgClient, IKX_MsgClient);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, RegisterListener);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, UnRegisterListener);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, DoRequestLogin);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, DoRequestUpdate);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, DoRequestClientList);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, DoRequestServiceList);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, GetMsgType);
KX_SAME_SLOT(IKXC_MsgClient, IKX_MsgClient, GetLoginData);
KX_SLOT_COUNT(IKXC_MsgClient, 11);

// ---------------------------------------------------------------------------
// Running checks

int Failures = 0;

// Counts a failure and goes on, so one run reports every disagreement it meets. Failures is turned
// into the exit code by main.
void Expect(bool aOk, const std::string &aWhat)
{
    if (!aOk) {
        ++Failures;
        fprintf(stderr, "FAIL: %s\n", aWhat.c_str());
    }
}

// What the last call ran: the member or slot and the addresses it was given.
struct TCall
{
    std::string Name;
    const void *First;
    const void *Second;
};
// Shared by the recording members of both directions and overwritten by each Note. It keeps the
// latest call alone, so it has to be checked before the next call is made.
TCall Last;

void Note(const char *aName, const void *aFirst = nullptr, const void *aSecond = nullptr)
{
    Last.Name = aName;
    Last.First = aFirst;
    Last.Second = aSecond;
}

// Each slot answers something of its own, so that a wrong slot also shows in the result.
const TKX_Result KQueryAnswer = 0x51;
const int32_t KAddRefAnswer = 0x52;
const int32_t KReleaseAnswer = 0x53;
const TKX_MsgClientType KMsgTypeAnswer = msgServiceList;

// The object behind a pointer, hidden from the optimiser as a library's object
// is hidden behind the boundary.
template <class T> T *Opaque(void *aObject)
{
    // The volatile pointer has to be written and read back, so the compiler cannot conclude which
    // object it points at. It could otherwise resolve the virtual call itself, without reading the
    // table, and the test would prove nothing about slots.
    void *volatile hidden = aObject;
    // A cast from void pointer moves no address. aObject must therefore already be the address of
    // the interface part.
    return static_cast<T *>(hidden);
}

// One call and the member or slot that must have run for it.
struct TSlotCase
{
    const char *Name;
    // A plain function pointer, so the lambdas given here can capture nothing. Everything they use
    // comes in through the three parameters, with the real types restored by casts inside.
    bool (*Call)(void *aObject, const void *aFirst, const void *aSecond); // true: the answer was the expected one
    const void *First;
    const void *Second;
};

// aObject is the interface pointer as the calling side sees it, already through Opaque. Name has
// to equal the text that the recording member passes to Note, since it is both the expected value
// and part of the message.
void RunCases(const char *aDirection, const char *aInterface, void *aObject, const std::vector<TSlotCase> &aCases)
{
    for (const TSlotCase &c : aCases) {
        // Clears the trace of the case before. If a slot ran nothing that is recorded, the report
        // says it ran (nothing), rather than crediting it with the previous member.
        Last = TCall{"(nothing)", nullptr, nullptr};
        const bool answered = c.Call(aObject, c.First, c.Second);
        const std::string what = std::string(aDirection) + ": " + aInterface + "::" + c.Name;
        Expect(Last.Name == c.Name, what + " ran " + Last.Name);
        // Equal addresses are required, not equal contents. A string passed as a copy, or two
        // arguments in swapped order, would both fail.
        Expect(Last.First == c.First && Last.Second == c.Second, what + " was given other arguments");
        // answered is true at once for members that return nothing, so this line has an effect for
        // QueryInterface, AddRef, Release and GetMsgType.
        Expect(answered, what + " answered something else");
    }
}

// Arguments, by address.
TKX_GUID GIid;
void *GObj;
TKX_String GText;
// GFile and GText are separate objects so that DoRequestUpdate can tell its first argument from
// its second.
TKX_String GFile;
TKX_MsgHeader GHeader;
TKX_MsgLoginData GData;
// Single bytes whose addresses are passed as a listener pointer and as a login message pointer. No
// recording member may call through such a pointer, as there is no table behind it.
char GListener;
char GLogin;

// ---------------------------------------------------------------------------
// From C to C++: each slot of the C view's table, called on a C++ object.

#define KX_RECORD_ROOT                                                                                                 \
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override                                      \
    {                                                                                                                  \
        Note("QueryInterface", &aIID, aObj);                                                                           \
        return KQueryAnswer;                                                                                           \
    }                                                                                                                  \
    int32_t KX_CALL AddRef() override                                                                                  \
    {                                                                                                                  \
        Note("AddRef");                                                                                                \
        return KAddRefAnswer;                                                                                          \
    }                                                                                                                  \
    int32_t KX_CALL Release() override                                                                                 \
    {                                                                                                                  \
        Note("Release");                                                                                               \
        return KReleaseAnswer;                                                                                         \
    }

class TCppListener final : public IKX_MsgListener
{
public:
    KX_RECORD_ROOT
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override { Note("DoOnMsg", &aMsgText); }
};

class TCppMsg final : public IKX_Msg
{
public:
    KX_RECORD_ROOT
    void KX_CALL Header(TKX_MsgHeader &aResult) override { Note("Header", &aResult); }
};

class TCppMsgLogin final : public IKX_MsgLogin
{
public:
    KX_RECORD_ROOT
    void KX_CALL Header(TKX_MsgHeader &aResult) override { Note("Header", &aResult); }
    void KX_CALL Data(TKX_MsgLoginData &aResult) override { Note("Data", &aResult); }
};

class TCppClient final : public IKX_MsgClient
{
public:
    KX_RECORD_ROOT
    void KX_CALL RegisterListener(IInterface *aListener) override { Note("RegisterListener", aListener); }
    void KX_CALL UnRegisterListener(IInterface *aListener) override { Note("UnRegisterListener", aListener); }
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override { Note("DoRequestLogin", &aSenderID); }
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override
    {
        Note("DoRequestUpdate", &aFileName, &aSenderID);
    }
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override { Note("DoRequestClientList", &aSenderID); }
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override
    {
        Note("DoRequestServiceList", &aSenderID);
    }
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override
    {
        Note("GetMsgType", &aMsgText, &aHeader);
        return KMsgTypeAnswer;
    }
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override
    {
        Note("GetLoginData", aMsg, &aResult);
    }
};

#undef KX_RECORD_ROOT

// Slots 0..2 through the C view of TSelf.
template <class TSelf> void AddRootCases(std::vector<TSlotCase> &aCases)
{
    // The lambdas depend on TSelf, so for each interface the call goes through that interface's
    // own table type and not through the one of IKXC_Interface.
    aCases.push_back({"QueryInterface",
                      [](void *o, const void *a, const void *b) {
                          TSelf *self = static_cast<TSelf *>(o);
                          return self->Vtbl->QueryInterface(self, static_cast<const TKXC_GUID *>(a),
                                                            static_cast<void **>(const_cast<void *>(b)))
                              == KQueryAnswer;
                      },
                      &GIid, &GObj});
    aCases.push_back({"AddRef",
                      [](void *o, const void *, const void *) {
                          TSelf *self = static_cast<TSelf *>(o);
                          return self->Vtbl->AddRef(self) == KAddRefAnswer;
                      },
                      nullptr, nullptr});
    aCases.push_back({"Release",
                      [](void *o, const void *, const void *) {
                          TSelf *self = static_cast<TSelf *>(o);
                          return self->Vtbl->Release(self) == KReleaseAnswer;
                      },
                      nullptr, nullptr});
}

// A slot of TSelf's table taking the given C arguments and answering nothing.
#define KX_C_CASE(TSelf, name, call, first, second)                                                                    \
    {                                                                                                                  \
#name,                                                                                                         \
            [](void *o, const void *a, const void *b) {                                                                \
                TSelf *self = static_cast<TSelf *>(o);                                                                 \
                (void)a, (void)b;                                                                                      \
                call;                                                                                                  \
                return true;                                                                                           \
            },                                                                                                         \
            first, second       \
    }
#define KX_STR(p) static_cast<const TKXC_String *>(p)

void CToCpp()
{
    {
        TCppListener object;
        std::vector<TSlotCase> cases;
        AddRootCases<IKXC_MsgListener>(cases);
        // The call expression is pasted into the lambda, where it can use self, a and b. Commas in
        // it are fine, because they stand inside its parentheses and do not split the macro
        // arguments.
        cases.push_back(KX_C_CASE(IKXC_MsgListener, DoOnMsg, self->Vtbl->DoOnMsg(self, KX_STR(a)), &GText, nullptr));
        // The address is converted to the C++ interface first and to void pointer after that.
        // Passing &object directly would give the address of the whole class, which need not be
        // where the interface part lies.
        RunCases("C to C++", "IKX_MsgListener", Opaque<IKXC_MsgListener>(static_cast<IKX_MsgListener *>(&object)),
                 cases);
    }
    {
        TCppMsg object;
        std::vector<TSlotCase> cases;
        AddRootCases<IKXC_Msg>(cases);
        cases.push_back(KX_C_CASE(IKXC_Msg, Header,
                                  self->Vtbl->Header(self, static_cast<TKXC_MsgHeader *>(const_cast<void *>(a))),
                                  &GHeader, nullptr));
        RunCases("C to C++", "IKX_Msg", Opaque<IKXC_Msg>(static_cast<IKX_Msg *>(&object)), cases);
    }
    {
        TCppMsgLogin object;
        std::vector<TSlotCase> cases;
        AddRootCases<IKXC_MsgLogin>(cases);
        cases.push_back(KX_C_CASE(IKXC_MsgLogin, Header,
                                  self->Vtbl->Header(self, static_cast<TKXC_MsgHeader *>(const_cast<void *>(a))),
                                  &GHeader, nullptr));
        cases.push_back(KX_C_CASE(IKXC_MsgLogin, Data,
                                  self->Vtbl->Data(self, static_cast<TKXC_MsgLoginData *>(const_cast<void *>(a))),
                                  &GData, nullptr));
        RunCases("C to C++", "IKX_MsgLogin", Opaque<IKXC_MsgLogin>(static_cast<IKX_MsgLogin *>(&object)), cases);
        // The same object through IKX_Msg's table: the shared slots are the same.
        std::vector<TSlotCase> asMsg;
        AddRootCases<IKXC_Msg>(asMsg);
        asMsg.push_back(KX_C_CASE(IKXC_Msg, Header,
                                  self->Vtbl->Header(self, static_cast<TKXC_MsgHeader *>(const_cast<void *>(a))),
                                  &GHeader, nullptr));
        RunCases("C to C++", "IKX_MsgLogin as IKX_Msg", Opaque<IKXC_Msg>(static_cast<IKX_Msg *>(&object)), asMsg);
    }
    {
        TCppClient object;
        std::vector<TSlotCase> cases;
        AddRootCases<IKXC_MsgClient>(cases);
        cases.push_back(
            KX_C_CASE(IKXC_MsgClient, RegisterListener,
                      self->Vtbl->RegisterListener(self, static_cast<IKXC_Interface *>(const_cast<void *>(a))),
                      &GListener, nullptr));
        cases.push_back(
            KX_C_CASE(IKXC_MsgClient, UnRegisterListener,
                      self->Vtbl->UnRegisterListener(self, static_cast<IKXC_Interface *>(const_cast<void *>(a))),
                      &GListener, nullptr));
        cases.push_back(
            KX_C_CASE(IKXC_MsgClient, DoRequestLogin, self->Vtbl->DoRequestLogin(self, KX_STR(a)), &GText, nullptr));
        cases.push_back(KX_C_CASE(IKXC_MsgClient, DoRequestUpdate,
                                  self->Vtbl->DoRequestUpdate(self, KX_STR(a), KX_STR(b)), &GFile, &GText));
        cases.push_back(KX_C_CASE(IKXC_MsgClient, DoRequestClientList, self->Vtbl->DoRequestClientList(self, KX_STR(a)),
                                  &GText, nullptr));
        cases.push_back(KX_C_CASE(IKXC_MsgClient, DoRequestServiceList,
                                  self->Vtbl->DoRequestServiceList(self, KX_STR(a)), &GText, nullptr));
        // Written by hand because KX_C_CASE always reports true, and this slot has an answer to
        // compare.
        cases.push_back({"GetMsgType",
                         [](void *o, const void *a, const void *b) {
                             IKXC_MsgClient *self = static_cast<IKXC_MsgClient *>(o);
                             return self->Vtbl->GetMsgType(self, KX_STR(a),
                                                           static_cast<TKXC_MsgHeader *>(const_cast<void *>(b)))
                                 == KMsgTypeAnswer;
                         },
                         &GText, &GHeader});
        cases.push_back(KX_C_CASE(IKXC_MsgClient, GetLoginData,
                                  self->Vtbl->GetLoginData(self, static_cast<IKXC_MsgLogin *>(const_cast<void *>(a)),
                                                           static_cast<TKXC_MsgLoginData *>(const_cast<void *>(b))),
                                  &GLogin, &GData));
        RunCases("C to C++", "IKX_MsgClient", Opaque<IKXC_MsgClient>(static_cast<IKX_MsgClient *>(&object)), cases);
    }
}

// ---------------------------------------------------------------------------
// From C++ to C: each C++ member, called on a C object whose table was filled
// by slot name, as a library in C fills it.

template <class TSelf> TKXC_Result KXC_CALL CQueryInterface(TSelf *, const TKXC_GUID *aIID, void **aObj)
{
    Note("QueryInterface", aIID, aObj);
    return KQueryAnswer;
}
// A template on the object type, so each table gets a function whose type is exactly the one of
// its slot and no cast is needed. A cast would hide a difference in the parameters.
template <class TSelf> int32_t KXC_CALL CAddRef(TSelf *)
{
    Note("AddRef");
    return KAddRefAnswer;
}
template <class TSelf> int32_t KXC_CALL CRelease(TSelf *)
{
    Note("Release");
    return KReleaseAnswer;
}
template <class TSelf> void KXC_CALL CHeader(TSelf *, TKXC_MsgHeader *aResult)
{
    Note("Header", aResult);
}
void KXC_CALL CData(IKXC_MsgLogin *, TKXC_MsgLoginData *aResult)
{
    Note("Data", aResult);
}
void KXC_CALL CDoOnMsg(IKXC_MsgListener *, const TKXC_String *aMsgText)
{
    Note("DoOnMsg", aMsgText);
}
void KXC_CALL CRegisterListener(IKXC_MsgClient *, IKXC_Interface *aListener)
{
    Note("RegisterListener", aListener);
}
void KXC_CALL CUnRegisterListener(IKXC_MsgClient *, IKXC_Interface *aListener)
{
    Note("UnRegisterListener", aListener);
}
void KXC_CALL CDoRequestLogin(IKXC_MsgClient *, const TKXC_String *aSenderID)
{
    Note("DoRequestLogin", aSenderID);
}
void KXC_CALL CDoRequestUpdate(IKXC_MsgClient *, const TKXC_String *aFileName, const TKXC_String *aSenderID)
{
    Note("DoRequestUpdate", aFileName, aSenderID);
}
void KXC_CALL CDoRequestClientList(IKXC_MsgClient *, const TKXC_String *aSenderID)
{
    Note("DoRequestClientList", aSenderID);
}
void KXC_CALL CDoRequestServiceList(IKXC_MsgClient *, const TKXC_String *aSenderID)
{
    Note("DoRequestServiceList", aSenderID);
}
TKXC_MsgClientType KXC_CALL CGetMsgType(IKXC_MsgClient *, const TKXC_String *aMsgText, TKXC_MsgHeader *aHeader)
{
    Note("GetMsgType", aMsgText, aHeader);
    return KXC_msgServiceList;
}
void KXC_CALL CGetLoginData(IKXC_MsgClient *, IKXC_MsgLogin *aMsg, TKXC_MsgLoginData *aResult)
{
    Note("GetLoginData", aMsg, aResult);
}

// Slots 0..2 called through C++ interface I.
template <class I> void AddCppRootCases(std::vector<TSlotCase> &aCases)
{
    // Here the compiler picks the slot: the member is called by name on I, and the index it uses
    // comes from the C++ declaration. A C table in another order would run a function of another
    // name.
    aCases.push_back({"QueryInterface",
                      [](void *o, const void *a, const void *b) {
                          return static_cast<I *>(o)->QueryInterface(*static_cast<const TKX_GUID *>(a),
                                                                     static_cast<void **>(const_cast<void *>(b)))
                              == KQueryAnswer;
                      },
                      &GIid, &GObj});
    aCases.push_back(
        {"AddRef", [](void *o, const void *, const void *) { return static_cast<I *>(o)->AddRef() == KAddRefAnswer; },
         nullptr, nullptr});
    aCases.push_back(
        {"Release",
         [](void *o, const void *, const void *) { return static_cast<I *>(o)->Release() == KReleaseAnswer; }, nullptr,
         nullptr});
}

// The counterpart of KX_C_CASE for a C++ caller: call uses self as a pointer to I, and a and b
// have to be turned into references or pointers of C++ types. It also reports true, so members
// with an answer are written by hand.
#define KX_CPP_CASE(I, name, call, first, second)                                                                      \
    {                                                                                                                  \
#name,                                                                                                         \
            [](void *o, const void *a, const void *b) {                                                                \
                I *self = static_cast<I *>(o);                                                                         \
                (void)a, (void)b;                                                                                      \
                call;                                                                                                  \
                return true;                                                                                           \
            },                                                                                                         \
            first, second       \
    }
#define KX_CPP_STR(p) (*static_cast<const TKX_String *>(p))

// Each object here is a C struct with a table pointer and no C++ class behind it. It may be used
// for virtual calls, but not for dynamic_cast or typeid, which read words in front of the table
// that a C table does not have.
void CppToC()
{
    {
        // The table starts without values, so every slot must be assigned before a case calls it.
        // Assigning by slot name leaves the order to the C header, which is what is under test.
        IKXC_MsgListenerVtbl table;
        table.QueryInterface = CQueryInterface<IKXC_MsgListener>;
        table.AddRef = CAddRef<IKXC_MsgListener>;
        table.Release = CRelease<IKXC_MsgListener>;
        table.DoOnMsg = CDoOnMsg;
        // The object keeps a pointer to table and not a copy, so table has to live as long as the
        // calls are made.
        IKXC_MsgListener object = {&table};
        std::vector<TSlotCase> cases;
        AddCppRootCases<IKX_MsgListener>(cases);
        cases.push_back(KX_CPP_CASE(IKX_MsgListener, DoOnMsg, self->DoOnMsg(KX_CPP_STR(a)), &GText, nullptr));
        RunCases("C++ to C", "IKX_MsgListener", Opaque<IKX_MsgListener>(&object), cases);
    }
    {
        IKXC_MsgVtbl table;
        table.QueryInterface = CQueryInterface<IKXC_Msg>;
        table.AddRef = CAddRef<IKXC_Msg>;
        table.Release = CRelease<IKXC_Msg>;
        table.Header = CHeader<IKXC_Msg>;
        IKXC_Msg object = {&table};
        std::vector<TSlotCase> cases;
        AddCppRootCases<IKX_Msg>(cases);
        cases.push_back(KX_CPP_CASE(IKX_Msg, Header, self->Header(*static_cast<TKX_MsgHeader *>(const_cast<void *>(a))),
                                    &GHeader, nullptr));
        RunCases("C++ to C", "IKX_Msg", Opaque<IKX_Msg>(&object), cases);
    }
    {
        IKXC_MsgLoginVtbl table;
        table.QueryInterface = CQueryInterface<IKXC_MsgLogin>;
        table.AddRef = CAddRef<IKXC_MsgLogin>;
        table.Release = CRelease<IKXC_MsgLogin>;
        table.Header = CHeader<IKXC_MsgLogin>;
        table.Data = CData;
        IKXC_MsgLogin object = {&table};
        std::vector<TSlotCase> cases;
        AddCppRootCases<IKX_MsgLogin>(cases);
        cases.push_back(KX_CPP_CASE(IKX_MsgLogin, Header,
                                    self->Header(*static_cast<TKX_MsgHeader *>(const_cast<void *>(a))), &GHeader,
                                    nullptr));
        cases.push_back(KX_CPP_CASE(
            IKX_MsgLogin, Data, self->Data(*static_cast<TKX_MsgLoginData *>(const_cast<void *>(a))), &GData, nullptr));
        RunCases("C++ to C", "IKX_MsgLogin", Opaque<IKX_MsgLogin>(&object), cases);
    }
    {
        IKXC_MsgClientVtbl table;
        table.QueryInterface = CQueryInterface<IKXC_MsgClient>;
        table.AddRef = CAddRef<IKXC_MsgClient>;
        table.Release = CRelease<IKXC_MsgClient>;
        table.RegisterListener = CRegisterListener;
        table.UnRegisterListener = CUnRegisterListener;
        table.DoRequestLogin = CDoRequestLogin;
        table.DoRequestUpdate = CDoRequestUpdate;
        table.DoRequestClientList = CDoRequestClientList;
        table.DoRequestServiceList = CDoRequestServiceList;
        table.GetMsgType = CGetMsgType;
        table.GetLoginData = CGetLoginData;
        IKXC_MsgClient object = {&table};
        std::vector<TSlotCase> cases;
        AddCppRootCases<IKX_MsgClient>(cases);
        cases.push_back(KX_CPP_CASE(IKX_MsgClient, RegisterListener,
                                    self->RegisterListener(static_cast<IInterface *>(const_cast<void *>(a))),
                                    &GListener, nullptr));
        cases.push_back(KX_CPP_CASE(IKX_MsgClient, UnRegisterListener,
                                    self->UnRegisterListener(static_cast<IInterface *>(const_cast<void *>(a))),
                                    &GListener, nullptr));
        cases.push_back(
            KX_CPP_CASE(IKX_MsgClient, DoRequestLogin, self->DoRequestLogin(KX_CPP_STR(a)), &GText, nullptr));
        cases.push_back(KX_CPP_CASE(IKX_MsgClient, DoRequestUpdate, self->DoRequestUpdate(KX_CPP_STR(a), KX_CPP_STR(b)),
                                    &GFile, &GText));
        cases.push_back(
            KX_CPP_CASE(IKX_MsgClient, DoRequestClientList, self->DoRequestClientList(KX_CPP_STR(a)), &GText, nullptr));
        cases.push_back(KX_CPP_CASE(IKX_MsgClient, DoRequestServiceList, self->DoRequestServiceList(KX_CPP_STR(a)),
                                    &GText, nullptr));
        cases.push_back({"GetMsgType",
                         [](void *o, const void *a, const void *b) {
                             return static_cast<IKX_MsgClient *>(o)->GetMsgType(
                                        KX_CPP_STR(a), *static_cast<TKX_MsgHeader *>(const_cast<void *>(b)))
                                 == KMsgTypeAnswer;
                         },
                         &GText, &GHeader});
        cases.push_back(KX_CPP_CASE(IKX_MsgClient, GetLoginData,
                                    self->GetLoginData(static_cast<IKX_MsgLogin *>(const_cast<void *>(a)),
                                                       *static_cast<TKX_MsgLoginData *>(const_cast<void *>(b))),
                                    &GLogin, &GData));
        RunCases("C++ to C", "IKX_MsgClient", Opaque<IKX_MsgClient>(&object), cases);
    }
}

// ---------------------------------------------------------------------------
// Strings made on one side and read, shared and freed on the other

void Strings()
{
    // UTF-8 in, as TKX_String::FromUtf8 reads it: plain, beyond the BMP, and malformed.
    const std::vector<std::string> samples = {
        "",
        "SenderID={0000A1B2-C4EC-4B1D-8000-000000000001}",
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
        "cut \xE2\x82",
        "overlong \xC0\xAF, surrogate \xED\xA0\x80, too high \xF4\x90\x80\x80, stray \x80\xFF",
    };
    // The expected values are not written down: each sample is read by both implementations and
    // the results are compared. The check shows that they agree, not which reading is right.
    for (const std::string &utf8 : samples) {
        const TKX_String cpp = TKX_String::FromUtf8(utf8);
        TKXC_String c;
        Expect(kxc_str_from_utf8(&c, utf8.data(), utf8.size()) == 0, "kxc_str_from_utf8 failed");
        Expect(kxc_str_equals(c, reinterpret_cast<const uint16_t *>(cpp.Data()), cpp.Length()),
               "kxc_str_from_utf8 and TKX_String::FromUtf8 read \"" + utf8 + "\" differently");
        // Handed to C++, which releases it last.
        const TKX_String adopted = TKX_String::Adopt(reinterpret_cast<TKX_StrRec *>(kxc_str_ref(c).Rec));
        // C gives up its reference before the comparison. adopted holds the one taken by
        // kxc_str_ref, so the characters are still there when they are read.
        kxc_str_release(&c);
        Expect(adopted == cpp, "a string made in C reads differently in C++");
        // UTF-8 out, whole and cut to every size.
        const std::string whole = cpp.ToUtf8();
        // A borrowed view: it takes no reference, so it must not be released, and it is valid
        // while cpp lives.
        TKXC_String view = {reinterpret_cast<TKXC_StrRec *>(cpp.Rec())};
        // Runs from no room at all to one byte more than the text, which is the first size that
        // also holds the terminator. For an empty text these are the sizes 0 and 1.
        for (size_t size = 0; size <= whole.size() + 1; ++size) {
            // One byte more than the helper is told about. A terminator written one place too far
            // would land in it, and got would then be size bytes long and fail the check below.
            std::vector<char> buffer(size + 1, '#');
            const size_t length = kxc_str_to_utf8(view, buffer.data(), size);
            // The result is the full length even when the text is cut, so a caller can learn the
            // room it needs from a call with size 0 and add one for the terminator.
            Expect(length == whole.size(), "kxc_str_to_utf8 counts another length than TKX_String::ToUtf8");
            if (size == 0) {
                Expect(buffer[0] == '#', "kxc_str_to_utf8 wrote into an empty buffer");
                continue;
            }
            const std::string got(buffer.data());
            Expect(got.size() < size && whole.compare(0, got.size(), got) == 0,
                   "kxc_str_to_utf8 into " + std::to_string(size) + " bytes is no zero-terminated start of \"" + whole
                       + "\"");
            // There is room for size - 1 bytes and a UTF-8 character has at most four, so at most
            // three bytes may stay unused. With a 15-byte text whose last character takes four
            // bytes and size 15, 11 bytes are written and 11 + 4 > 14 holds; 10 bytes would give
            // 14 > 14 and fail.
            Expect(got.size() + 4 > size - 1 || got == whole, "kxc_str_to_utf8 cut more than one character");
        }
    }
    // Unpaired surrogates out, as ToUtf8 writes them.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    // The length is passed because the array has no terminator.
    const TKX_String loneCpp(lone, 4);
    TKXC_String loneC = {reinterpret_cast<TKXC_StrRec *>(loneCpp.Rec())};
    // Four UTF-16 units take at most three bytes each, so 12 bytes and the terminator fit.
    char buffer[32];
    kxc_str_to_utf8(loneC, buffer, sizeof buffer);
    Expect(buffer == loneCpp.ToUtf8(), "kxc_str_to_utf8 and ToUtf8 write lone surrogates differently");

    // A field of a record that C fills, as C++ assignment fills it: the old value is released.
    TKX_MsgHeader header;
    header.Body = TKX_String(u"old");
    const TKX_String old = header.Body; // two references
    TKXC_String fresh;
    kxc_str_new(&fresh, reinterpret_cast<const uint16_t *>(u"new"), 3);
    // Opaque gives the C++ header as a C record, which the offset checks above allow. The field
    // takes a reference of its own, so the new string has two owners, fresh and the field, until
    // the release on the next line.
    kxc_str_assign(&Opaque<TKXC_MsgHeader>(&header)->Body, fresh);
    kxc_str_release(&fresh);
    // RefCount is read right after fresh was released. A count of 2 would mean that kxc_str_assign
    // took one reference too many.
    Expect(header.Body == TKX_String(u"new") && header.Body.Rec()->RefCount == 1,
           "kxc_str_assign did not leave the field the one owner of the new value");
    // old and the field shared one record with a count of 2; the field's release leaves 1, held by
    // old.
    Expect(old.Rec()->RefCount == 1, "kxc_str_assign did not release the field's old value");

    // Reading element 0 asks that an empty string still gives a readable terminator and not a null
    // pointer.
    TKXC_String empty = kxc_str_empty();
    Expect(kxc_str_length(empty) == 0 && kxc_str_chars(empty)[0] == 0, "the empty string reads as \"\"");
    kxc_str_release(&empty);
}

} // namespace

int main()
{
    // Filled in here, before the first case. The cases use the addresses of GText and GFile, which
    // the assignment does not change.
    GText = TKX_String(u"MsgType=msgLogin");
    GFile = TKX_String(u"/opt/kx/app.bin");
    CToCpp();
    CppToC();
    Strings();
    // The exit code is 1 for any number of failures. The count itself would not do, since a system
    // may keep just the low 8 bits and 256 failures would read as 0.
    if (Failures) {
        fprintf(stderr, "uKX_MsgClientIntf_c.h and uKX_MsgClientIntf.h disagree: %d failure(s)\n", Failures);
        return 1;
    }
    printf("uKX_MsgClientIntf_c.h agrees with uKX_MsgClientIntf.h: every slot in both directions, strings\n");
    return 0;
}
