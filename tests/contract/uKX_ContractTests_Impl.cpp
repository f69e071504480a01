// TKX_Implements and its policies (uKX_MsgClientImpl.h): which sub-object each
// IID gets, what AddRef and Release answer, and who deletes.

#include "uKX_MsgClientImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives one test object with two interface bases through a table of ids, then through a fixed run
// of calls for each reference policy, and last from several threads. The object's destructor adds
// to this counter. Nothing resets it between tests, so those that check deletion compare it with a
// value read earlier. A counted object starts with its creator's reference, so Release answers 0
// only once that one is given back too, and the object must not be used afterwards.
std::atomic<int> GDeleted{0};

// Two unrelated interfaces: two vtables, two sub-objects.
template <class TPolicy> class TTwoFaced final : public TKX_Implements<TPolicy, IKX_MsgListener, IKX_MsgLogin>
{
public:
    void KX_CALL DoOnMsg(const TKX_String &) override { }
    void KX_CALL Header(TKX_MsgHeader &) override { }
    void KX_CALL Data(TKX_MsgLoginData &) override { }

    // A direct conversion to IInterface * would be ambiguous, as both bases carry one. The this->
    // is needed because the base class depends on TPolicy.
    IInterface *Identity() { return this->AsIInterface(); }
    // The cast to the interface comes first, so that the void * holds that sub-object's address
    // and not the start of the whole object.
    void *Listener() { return static_cast<IKX_MsgListener *>(this); }
    void *Login() { return static_cast<IKX_MsgLogin *>(this); }

    ~TTwoFaced() override { ++GDeleted; } // public: the test ends what its policy never deletes
};

// The pointer each IID must get: the listed interface's own sub-object, its
// ancestors' (IKX_Msg through IKX_MsgLogin) the same, IInterface the first one.
struct TQueryCase
{
    const char *Name;
    TKX_GUID IID;
    void *(*Expected)(TTwoFaced<TKX_Counted> &); // null: refused
};

// Functions rather than addresses, because each test makes its own object. The first lambda casts
// so that it returns exactly void *; otherwise it would not convert to the type of Expected.
const TQueryCase KQueryCases[] = {
    {"IInterface", IInterface::IID(), [](TTwoFaced<TKX_Counted> &o) { return static_cast<void *>(o.Identity()); }},
    {"Listener", IKX_MsgListener::IID(), [](TTwoFaced<TKX_Counted> &o) { return o.Listener(); }},
    {"Login", IKX_MsgLogin::IID(), [](TTwoFaced<TKX_Counted> &o) { return o.Login(); }},
    {"MsgThroughLogin", IKX_Msg::IID(), [](TTwoFaced<TKX_Counted> &o) { return o.Login(); }},
    {"Unknown", IKX_MsgClient::IID(), nullptr},
};

class KX_Implements : public testing::TestWithParam<TQueryCase>
{ };

TEST_P(KX_Implements, QueryInterfaceHandsOutTheRightSubObjectWithAReference)
{
    auto *object = new TTwoFaced<TKX_Counted>;
    const TQueryCase &c = GetParam();
    // Not null at the start, so the first refusal passes only if QueryInterface itself writes
    // null.
    void *obj = reinterpret_cast<void *>(1);
    // Asked through each face, the answer is the same.
    for (IInterface *face : {static_cast<IInterface *>(static_cast<IKX_MsgListener *>(object)),
                             static_cast<IInterface *>(static_cast<IKX_MsgLogin *>(object))}) {
        const TKX_Result result = face->QueryInterface(c.IID, &obj);
        if (c.Expected) {
            EXPECT_EQ(result, KX_S_OK);
            EXPECT_EQ(obj, c.Expected(*object));
            // A cast from void * adjusts nothing, so this relies on IInterface lying at the start
            // of the sub-object handed out.
            static_cast<IInterface *>(obj)->Release();
        } else {
            EXPECT_EQ(result, KX_E_NOINTERFACE);
            EXPECT_EQ(obj, nullptr);
        }
    }
    // The creator's reference and this one make 2; a reference left behind by each of the two
    // queries would make it 4.
    EXPECT_EQ(object->AddRef(), 2) << "every reference a query gave was released";
    object->Release();
    EXPECT_EQ(object->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ids, KX_Implements, testing::ValuesIn(KQueryCases),
                         [](const testing::TestParamInfo<TQueryCase> &aInfo) { return aInfo.param.Name; });

TEST(KX_ImplementsRefs, NullOutPointerIsRefusedWithoutAReference)
{
    auto *object = new TTwoFaced<TKX_Counted>;
    // The id is a supported one, so only the null pointer can cause the refusal.
    EXPECT_EQ(object->QueryInterface(IInterface::IID(), nullptr), KX_E_NOINTERFACE);
    EXPECT_EQ(object->Release(), 0) << "no reference was added";
}

// What AddRef, AddRef, Release, Release and the creator's Release answer under
// each policy, and whether that last Release deleted the object.
struct TOutcome
{
    std::vector<int32_t> Answers;
    bool Deleted;
};

template <class TPolicy> TOutcome Exercise()
{
    auto *object = new TTwoFaced<TPolicy>;
    IInterface *identity = object->Identity();
    const int deletedBefore = GDeleted;
    TOutcome out;
    out.Answers.push_back(identity->AddRef());
    out.Answers.push_back(identity->AddRef());
    out.Answers.push_back(identity->Release());
    out.Answers.push_back(identity->Release());
    out.Answers.push_back(identity->Release());
    out.Deleted = GDeleted != deletedBefore;
    // Under a policy that never deletes, the object is still alive and would leak; under
    // TKX_Counted a delete here would be a second one.
    if (!out.Deleted)
        delete object;
    return out;
}

struct TPolicyCase
{
    const char *Name;
    // A plain function pointer lets policies, which are types, sit in a table of values.
    TOutcome (*Run)();
    std::vector<int32_t> Answers;
    bool Deleted;
};

class KX_ImplementsPolicy : public testing::TestWithParam<TPolicyCase>
{ };

TEST_P(KX_ImplementsPolicy, AnswersAndDeletion)
{
    const TPolicyCase &c = GetParam();
    const TOutcome outcome = c.Run();
    EXPECT_EQ(outcome.Answers, c.Answers);
    EXPECT_EQ(outcome.Deleted, c.Deleted);
}

INSTANTIATE_TEST_SUITE_P(Policies, KX_ImplementsPolicy,
                         testing::Values(TPolicyCase{"Counted", Exercise<TKX_Counted>, {2, 3, 2, 1, 0}, true},
                                         TPolicyCase{"ProcessWide", Exercise<TKX_ProcessWide>, {2, 3, 2, 1, 0}, false},
                                         TPolicyCase{"NotOwned", Exercise<TKX_NotOwned>, {-1, -1, -1, -1, -1}, false}),
                         [](const testing::TestParamInfo<TPolicyCase> &aInfo) { return aInfo.param.Name; });

TEST(KX_ImplementsRefs, CountedIsDeletedOnceWhenManyThreadsReleaseAtOnce)
{
    constexpr int KThreads = 4;
    constexpr int KRefs = 10000;
    auto *object = new TTwoFaced<TKX_Counted>;
    IKX_MsgListener *listener = object;
    // All 40000 references are taken before any thread starts. With the creator's own the count is
    // 40001, so the threads' releases bring it down to 1 and never to 0.
    for (int i = 0; i < KThreads * KRefs; ++i)
        listener->AddRef();
    const int deletedBefore = GDeleted;
    std::vector<std::thread> threads;
    for (int t = 0; t < KThreads; ++t) {
        threads.emplace_back([listener] {
            for (int i = 0; i < KRefs; ++i)
                listener->Release();
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(GDeleted, deletedBefore);
    EXPECT_EQ(listener->Release(), 0);
    EXPECT_EQ(GDeleted, deletedBefore + 1);
}

} // namespace
