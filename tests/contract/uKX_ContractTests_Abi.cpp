// The vtable slot order, seen as a library in C or another compiler sees it.
//
// The C views below are written from the slot numbers documented in the
// contract, not from the C++ declarations: under the Itanium C++ ABI the first
// word of an interface object points at its slot 0, and every slot is a plain
// function taking the object first. Calling each slot through the C view and
// checking which C++ method ran makes any reordering of the header fail here.

#include "uKX_MsgClientIntf.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Reference parameters of the C++ methods appear here as plain pointers, since the ABI passes a
// reference as an address. The recorders compare those addresses later, so aIID has to arrive as
// the very address that was passed in.
struct TC_IInterface
{
    TKX_Result (*QueryInterface)(void *aSelf, const TKX_GUID *aIID, void **aObj); // slot 0
    int32_t (*AddRef)(void *aSelf);                                               // slot 1
    int32_t (*Release)(void *aSelf);                                              // slot 2
};

struct TC_IKX_MsgListener
{
    TC_IInterface Root;
    void (*DoOnMsg)(void *aSelf, const TKX_String *aMsgText); // slot 3
};

struct TC_IKX_Msg
{
    TC_IInterface Root;
    void (*Header)(void *aSelf, TKX_MsgHeader *aResult); // slot 3
};

struct TC_IKX_MsgLogin
{
    // Msg covers four words, Root's three and Header, so Data lands at index 4, which is byte 32
    // with 8-byte pointers. A slot added to TC_IKX_Msg would move Data as well.
    TC_IKX_Msg Msg;
    void (*Data)(void *aSelf, TKX_MsgLoginData *aResult); // slot 4
};

struct TC_IKX_MsgClient
{
    TC_IInterface Root;
    void (*RegisterListener)(void *aSelf, void *aListener);                                         // slot 3
    void (*UnRegisterListener)(void *aSelf, void *aListener);                                       // slot 4
    void (*DoRequestLogin)(void *aSelf, const TKX_String *aSenderID);                               // slot 5
    void (*DoRequestUpdate)(void *aSelf, const TKX_String *aFileName, const TKX_String *aSenderID); // slot 6
    void (*DoRequestClientList)(void *aSelf, const TKX_String *aSenderID);                          // slot 7
    void (*DoRequestServiceList)(void *aSelf, const TKX_String *aSenderID);                         // slot 8
    // The enum result is declared as uint8_t here, so this line depends on the C++ enum being
    // returned as one unsigned byte.
    uint8_t (*GetMsgType)(void *aSelf, const TKX_String *aMsgText, TKX_MsgHeader *aHeader);         // slot 9
    void (*GetLoginData)(void *aSelf, void *aMsg, TKX_MsgLoginData *aResult);                       // slot 10
};

// The size counts words: three root slots plus Header and Data give 5, and three plus the client's
// eight give 11. An entry dropped from a view, or one added by mistake, stops the build before any
// slot is called.
static_assert(sizeof(TC_IKX_MsgLogin) == 5 * sizeof(void *), "C view of IKX_MsgLogin has 5 slots");
static_assert(sizeof(TC_IKX_MsgClient) == 11 * sizeof(void *), "C view of IKX_MsgClient has 11 slots");

// Gives the method table of an interface object as a TView. aObject must be the interface pointer
// itself, because the conversion to void pointer drops the type and no later step could find the
// interface part inside a larger object.
template <class TView> const TView *Slots(const void *aObject)
{
    const TView *table = nullptr;
    // Copying the first word avoids reading the C++ object through a pointer to an unrelated type,
    // which the aliasing rules would not allow.
    memcpy(&table, aObject, sizeof(table));
    return table;
}

// What a recording implementation saw: the method and the addresses of its arguments.
struct TCall
{
    std::string Method;
    const void *First = nullptr;
    const void *Second = nullptr;

    // Equality covers the method name and both addresses, not what the addresses point at, so a
    // copied argument counts as a mismatch.
    friend bool operator==(const TCall &, const TCall &) = default;
    // GoogleTest finds this by argument-dependent lookup and prints it when an expectation fails,
    // in place of a raw byte dump.
    friend void PrintTo(const TCall &aCall, std::ostream *aOut)
    {
        *aOut << aCall.Method << "(" << aCall.First << ", " << aCall.Second << ")";
    }
};

// Distinct answers, so a wrong slot also shows in what comes back.
constexpr int32_t KAddRefAnswer = 11;
constexpr int32_t KReleaseAnswer = 22;
constexpr TKX_Result KQueryAnswer = 0x1234;

// Second base of the recording classes, after the interface. The slots are called through the
// interface pointer while the tests hand this part to RunSlots, which reads Calls from it.
class TRecorder
{
public:
    std::vector<TCall> Calls;

protected:
    // Arguments that a method does not have stay null, so AddRef is recorded with two null
    // addresses and its expected TCall can be written as the name alone.
    void Note(const char *aMethod, const void *aFirst = nullptr, const void *aSecond = nullptr)
    {
        Calls.push_back({aMethod, aFirst, aSecond});
    }
};

// A macro rather than code in TRecorder, because an override has to sit in a class derived from
// the interface and TRecorder is not one.
#define KX_RECORD_IINTERFACE                                                                                           \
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

class TRecordingListener final : public IKX_MsgListener, public TRecorder
{
public:
    KX_RECORD_IINTERFACE
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override { Note("DoOnMsg", &aMsgText); }
};

class TRecordingMsg final : public IKX_Msg, public TRecorder
{
public:
    KX_RECORD_IINTERFACE
    void KX_CALL Header(TKX_MsgHeader &aResult) override { Note("Header", &aResult); }
};

class TRecordingMsgLogin final : public IKX_MsgLogin, public TRecorder
{
public:
    KX_RECORD_IINTERFACE
    void KX_CALL Header(TKX_MsgHeader &aResult) override { Note("Header", &aResult); }
    void KX_CALL Data(TKX_MsgLoginData &aResult) override { Note("Data", &aResult); }
};

class TRecordingClient final : public IKX_MsgClient, public TRecorder
{
public:
    KX_RECORD_IINTERFACE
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
        return msgUpdate;
    }
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override
    {
        Note("GetLoginData", aMsg, &aResult);
    }
};

#undef KX_RECORD_IINTERFACE

// One slot call through the C view and the method that must have run for it.
struct TSlotCase
{
    const char *Slot;
    std::function<void()> Call;
    TCall Expected;
};

// Runs the cases one after another against the object that aRecorder belongs to. aCases must call
// slots of that same object, or the recorder stays empty and the count check fails.
void RunSlots(TRecorder &aRecorder, const std::vector<TSlotCase> &aCases)
{
    for (const TSlotCase &c : aCases) {
        SCOPED_TRACE(c.Slot);
        // Calls gathers everything noted, so without this the second case would find two entries
        // and fail the count check.
        aRecorder.Calls.clear();
        c.Call();
        // The assertion leaves RunSlots when it fails, so Calls[0] is not read from an empty
        // vector; the cases after it are then skipped. A mismatch on the next line lets the loop
        // go on.
        ASSERT_EQ(aRecorder.Calls.size(), 1u);
        EXPECT_EQ(aRecorder.Calls[0], c.Expected);
    }
}

// Slots 0..2, the same for every interface; checks their answers too.
template <class TInterface> std::vector<TSlotCase> RootSlots(TInterface *aObject)
{
    void *self = aObject;
    const auto *slots = Slots<TC_IInterface>(self);
    // The cases outlive this function, and they hold the addresses of obj and iid. Static storage
    // keeps both addresses valid, and each TInterface gets its own pair.
    static void *obj = nullptr;
    static const TKX_GUID iid = TInterface::IID();
    return {
        {"0 QueryInterface",
         [=] { EXPECT_EQ(slots->QueryInterface(self, &iid, &obj), KQueryAnswer); },
         {"QueryInterface", &iid, &obj}},
        {"1 AddRef", [=] { EXPECT_EQ(slots->AddRef(self), KAddRefAnswer); }, {"AddRef"}},
        {"2 Release", [=] { EXPECT_EQ(slots->Release(self), KReleaseAnswer); }, {"Release"}},
    };
}

TEST(KX_AbiSlots, ListenerSlotsRunTheirMethods)
{
    TRecordingListener impl;
    IKX_MsgListener *object = &impl;
    const auto *slots = Slots<TC_IKX_MsgListener>(object);
    const TKX_String text(u"MsgType=msgLogin");

    std::vector<TSlotCase> cases = RootSlots(object);
    // The lambda captures by reference, so text and slots must stay in scope until RunSlots has
    // finished, as they do here.
    cases.push_back({"3 DoOnMsg", [&] { slots->DoOnMsg(object, &text); }, {"DoOnMsg", &text}});
    RunSlots(impl, cases);
}

TEST(KX_AbiSlots, MsgSlotsRunTheirMethods)
{
    TRecordingMsg impl;
    IKX_Msg *object = &impl;
    const auto *slots = Slots<TC_IKX_Msg>(object);
    TKX_MsgHeader header;

    std::vector<TSlotCase> cases = RootSlots(object);
    cases.push_back({"3 Header", [&] { slots->Header(object, &header); }, {"Header", &header}});
    RunSlots(impl, cases);
}

TEST(KX_AbiSlots, MsgLoginSlotsRunTheirMethods)
{
    TRecordingMsgLogin impl;
    IKX_MsgLogin *object = &impl;
    const auto *slots = Slots<TC_IKX_MsgLogin>(object);
    TKX_MsgHeader header;
    TKX_MsgLoginData data;

    std::vector<TSlotCase> cases = RootSlots(object);
    // Header is reached through the nested Msg view but is called on the IKX_MsgLogin object, so
    // this case fails if Header is not at slot 3 of the derived table too.
    cases.push_back({"3 Header", [&] { slots->Msg.Header(object, &header); }, {"Header", &header}});
    cases.push_back({"4 Data", [&] { slots->Data(object, &data); }, {"Data", &data}});
    RunSlots(impl, cases);
}

TEST(KX_AbiSlots, ClientSlotsRunTheirMethods)
{
    TRecordingClient impl;
    IKX_MsgClient *object = &impl;
    const auto *slots = Slots<TC_IKX_MsgClient>(object);
    TRecordingListener listener;
    // The slot takes a void pointer, so the conversion to IInterface is made once here. The value
    // passed and the value expected are then the same address.
    IInterface *listenerRef = &listener;
    TRecordingMsgLogin login;
    IKX_MsgLogin *loginRef = &login;
    // DoRequestUpdate takes two strings. file and sender are separate objects, so swapped
    // arguments show up as swapped addresses.
    const TKX_String file(u"/opt/kx/app.bin");
    const TKX_String sender(u"tester");
    TKX_MsgHeader header;
    TKX_MsgLoginData data;

    std::vector<TSlotCase> cases = RootSlots(object);
    cases.push_back({"3 RegisterListener",
                     [&] { slots->RegisterListener(object, listenerRef); },
                     {"RegisterListener", listenerRef}});
    cases.push_back({"4 UnRegisterListener",
                     [&] { slots->UnRegisterListener(object, listenerRef); },
                     {"UnRegisterListener", listenerRef}});
    cases.push_back({"5 DoRequestLogin", [&] { slots->DoRequestLogin(object, &sender); }, {"DoRequestLogin", &sender}});
    cases.push_back({"6 DoRequestUpdate",
                     [&] { slots->DoRequestUpdate(object, &file, &sender); },
                     {"DoRequestUpdate", &file, &sender}});
    cases.push_back({"7 DoRequestClientList",
                     [&] { slots->DoRequestClientList(object, &sender); },
                     {"DoRequestClientList", &sender}});
    cases.push_back({"8 DoRequestServiceList",
                     [&] { slots->DoRequestServiceList(object, &sender); },
                     {"DoRequestServiceList", &sender}});
    cases.push_back({"9 GetMsgType",
                     [&] { EXPECT_EQ(slots->GetMsgType(object, &sender, &header), uint8_t{msgUpdate}); },
                     {"GetMsgType", &sender, &header}});
    cases.push_back(
        {"10 GetLoginData", [&] { slots->GetLoginData(object, loginRef, &data); }, {"GetLoginData", loginRef, &data}});
    RunSlots(impl, cases);
}

// Values that travel as numbers between the two sides.
static_assert(msgNone == 0 && msgBroker == 1 && msgClientList == 2 && msgServiceList == 3 && msgLogin == 4
                  && msgUpdate == 5,
              "message kinds keep their numbers");
// 0x80004002 is above the largest int32_t, so the cast turns it into the negative value
// -2147467262 before the comparison.
static_assert(KX_S_OK == 0 && KX_E_NOINTERFACE == static_cast<TKX_Result>(0x80004002u), "result codes");

} // namespace
