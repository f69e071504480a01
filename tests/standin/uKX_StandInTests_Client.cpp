// The client: one per process, listener registration, and where and when
// replies are delivered.

#include "uKX_StandInTestSupport.h"

#include <gmock/gmock.h>

#include <atomic>

namespace {

using namespace kx_test;
using testing::HasSubstr;

class StandInClient : public TStandInTest
{ };

// Four references are in play: the fixture's, two from KX_MsgClientIntf and one from
// QueryInterface. All four are given back before the client is fetched again.
TEST_F(StandInClient, EveryEntryCallReachesTheSameClientEvenAfterAllReleases)
{
    IKX_MsgClient *first = KX_MsgClientIntf();
    IKX_MsgClient *second = KX_MsgClientIntf();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, &Client());
    void *queried = nullptr;
    ASSERT_EQ(first->QueryInterface(IKX_MsgClient::IID(), &queried), KX_S_OK);
    EXPECT_EQ(queried, static_cast<void *>(first));

    // Registered before the releases, so the reply at the end proves that the client kept its
    // state and was not merely recreated at the same address.
    TTestListener &listener = NewListener();
    first->RegisterListener(&listener);
    static_cast<IKX_MsgClient *>(queried)->Release();
    second->Release();
    EXPECT_GE(first->Release(), 1) << "the library's own reference remains";
    ReleaseClient(); // the fixture's reference too: no caller holds one now

    const TKX_Ptr<IKX_MsgClient> later = KX_GetMsgClient();
    // After the releases, first serves only as an address to compare with.
    EXPECT_EQ(later.Get(), first);
    later->DoRequestLogin(Str("after every release"));
    ASSERT_TRUE(listener.WaitForCount(1));
    EXPECT_EQ(Value(listener.Text(0), "SenderID"), "after every release");
}

// Answers IInterface only.
class TNotAListener final : public TTestObject<IInterface>
{
public:
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        // Once set, the flag stays set, whatever other interfaces are asked for later.
        AskedForListener = AskedForListener || aIID == IKX_MsgListener::IID();
        return TTestObject::QueryInterface(aIID, aObj);
    }

    bool AskedForListener = false;
};

// The exception texts are checked too: for null they must name the method, for the wrong object
// the interface it lacks.
TEST_F(StandInClient, RegisteringNullOrAnObjectWithoutTheListenerInterfaceIsRejected)
{
    EXPECT_THAT(Thrown<std::invalid_argument>([&] { Client().RegisterListener(nullptr); }),
                HasSubstr("RegisterListener"));

    TNotAListener other;
    EXPECT_THAT(Thrown<std::invalid_argument>([&] { Client().RegisterListener(&other); }),
                HasSubstr("IKX_MsgListener"));
    EXPECT_TRUE(other.AskedForListener) << "the library asks through QueryInterface";
    // The counts are compared with each other and not with zero, because a reference may be taken
    // briefly while the object is examined.
    EXPECT_EQ(other.AddRefCalls(), other.ReleaseCalls()) << "nothing of a refused object is kept";
}

class StandInRegistration : public TStandInTest, public testing::WithParamInterface<TTestListener::TRefs>
{ };

// Runs with both reference policies: a listener that answers -1 to AddRef and Release, and one
// that keeps a real count.
TEST_P(StandInRegistration, RegisteringTwiceKeepsOneRegistrationAndReferencesBalance)
{
    TTestListener &listener = NewListener(GetParam());
    Client().RegisterListener(&listener);
    Client().RegisterListener(&listener);
    // How many references are taken is left open; the test asks for at least one here and for a
    // balance after unregistering.
    EXPECT_GT(listener.AddRefCalls(), 0) << "the library holds the reference while registered";

    Client().DoRequestLogin(Str("twice"));
    ExpectIdle();
    // Two registrations would have delivered the single reply twice and given 2.
    EXPECT_EQ(listener.Count(), 1u);

    Client().UnRegisterListener(&listener);
    EXPECT_EQ(listener.AddRefCalls(), listener.ReleaseCalls()) << "AddRef and Release come in pairs";
    // This has force for the Counted policy. Under Window the counter behind RefCount is never
    // touched and keeps its starting value.
    EXPECT_EQ(listener.RefCount(), 1) << "back to the test's own reference";

    Client().DoRequestLogin(Str("gone"));
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 1u) << "one UnRegisterListener removes it";
}

INSTANTIATE_TEST_SUITE_P(Listeners, StandInRegistration,
                         testing::Values(TTestListener::TRefs::Window, TTestListener::TRefs::Counted),
                         [](const auto &aInfo) {
                             return aInfo.param == TTestListener::TRefs::Window ? "AnswersMinusOne" : "Counted";
                         });

// Answers IKX_MsgListener with another object, as a tear-off does.
class TTearOffOwner final : public TTestObject<IInterface>
{
public:
    // Holds a plain reference, so the listener must outlive this object.
    explicit TTearOffOwner(TTestListener &aListener)
        : FListener(aListener)
    { }
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        // The listener itself answers, so the reference this yields is counted on the listener and
        // not on the owner.
        if (aIID == IKX_MsgListener::IID())
            return FListener.QueryInterface(aIID, aObj);
        return TTestObject::QueryInterface(aIID, aObj);
    }

private:
    TTestListener &FListener;
};

// Two objects are involved: the owner passed to RegisterListener and the listener it returns when
// queried. Unregistering must go by the first one.
TEST_F(StandInClient, UnRegisterMatchesTheRegisteredReferenceNotTheListenerItLeadsTo)
{
    TTestListener &listener = NewListener();
    // A local that dies before TearDown, which does not know it; it therefore has to be
    // unregistered inside the test.
    TTearOffOwner owner(listener);
    Client().RegisterListener(&owner);

    Client().UnRegisterListener(&listener); // not the reference that was registered
    Client().DoRequestLogin(Str("still there"));
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 1u);

    Client().UnRegisterListener(&owner);
    Client().DoRequestLogin(Str("gone"));
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 1u);
    // Both objects must balance: the owner for being registered, the listener for being obtained
    // through it.
    EXPECT_EQ(owner.AddRefCalls(), owner.ReleaseCalls());
    EXPECT_EQ(listener.AddRefCalls(), listener.ReleaseCalls());
}

TEST_F(StandInClient, UnRegisteringAnUnknownOrNullReferenceDoesNothing)
{
    TTestListener &registered = RegisteredListener();
    TTestListener &stranger = NewListener();
    EXPECT_NO_THROW(Client().UnRegisterListener(&stranger));
    EXPECT_NO_THROW(Client().UnRegisterListener(nullptr));
    // Neither counter goes down, so a sum of 0 means that no AddRef or Release reached the
    // stranger at all.
    EXPECT_EQ(stranger.AddRefCalls() + stranger.ReleaseCalls(), 0);

    Client().DoRequestLogin(Str("still registered"));
    ExpectIdle();
    EXPECT_EQ(registered.Count(), 1u);
}

// Waits with a bound, so that a broken library fails the test instead of hanging it.
class TGate
{
public:
    // The gate never closes again, so a Wait that starts after Open returns at once.
    void Open()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    // Returns false when the time runs out with the gate still closed.
    bool Wait(std::chrono::milliseconds aTimeout = KWait)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, aTimeout, [this] { return FOpen; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FOpen;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
};

// The hook parks the delivery thread inside DoOnMsg, while a second thread unregisters that same
// listener. The call has to stay blocked until the hook is let go.
TEST_F(StandInClient, UnRegisterWaitsForADeliveryInFlightOnTheDeliveryThread)
{
    TTestListener &blocked = RegisteredListener();
    TGate entered;
    TGate release;
    std::atomic<bool> finished{false};
    blocked.OnMsg([&](const TKX_String &) {
        entered.Open();
        release.Wait();
        // The last act of the hook, so a true value means that it has run to its end.
        finished = true;
    });

    Client().DoRequestLogin(Str("in flight"));
    ASSERT_TRUE(entered.Wait());

    TGate returned;
    std::atomic<bool> finishedWhenReturned{false};
    std::thread unregister([&] {
        Client().UnRegisterListener(&blocked);
        // Sampled directly after the call returns and kept in its own variable; reading finished
        // later in the main thread could hide a return that came too early.
        finishedWhenReturned = finished.load();
        returned.Open();
    });
    // A correct library cannot return now; a broken one gets a moment to show it.
    EXPECT_FALSE(returned.Wait(std::chrono::milliseconds(200))) << "UnRegisterListener returned during DoOnMsg";
    // Until now the hook was held, so unregister could only have returned too early; from here on
    // it must return.
    release.Open();
    EXPECT_TRUE(returned.Wait());
    unregister.join();
    EXPECT_TRUE(finishedWhenReturned) << "UnRegisterListener returned before the DoOnMsg in flight had ended";

    // Taken once the listener is out, so any increase comes from a call made after unregistering.
    const size_t count = blocked.Count();
    Client().DoRequestLogin(Str("after"));
    ExpectIdle();
    EXPECT_EQ(blocked.Count(), count) << "called after UnRegisterListener had returned";
    EXPECT_EQ(blocked.AddRefCalls(), blocked.ReleaseCalls());
}

// The parameter is the very value given to KX_MSGCLIENT_DELIVERY, and each test runs once per
// mode.
class StandInDelivery : public TStandInTest, public testing::WithParamInterface<std::string>
{
protected:
    bool Sync() const { return GetParam() == "sync"; }
    void SetUp() override
    {
        // The base must run first: it resets the options and would otherwise undo the mode set
        // below.
        TStandInTest::SetUp();
        SetOption("KX_MSGCLIENT_DELIVERY", GetParam().c_str());
    }
};

TEST_P(StandInDelivery, RepliesComeOnTheDeliveryThreadOrInsideTheCall)
{
    TTestListener &listener = RegisteredListener();
    size_t expected = 0;
    for (const TRequest &request : Requests()) {
        request.Call(Client(), Str("where"));
        ++expected;
        // Only sync mode promises a count at this point. On the delivery thread the reply may or
        // may not have arrived yet, so that case is checked after the wait below.
        if (Sync()) {
            EXPECT_EQ(listener.Count(), expected) << request.Name << " had not delivered before returning";
        }
    }
    ASSERT_TRUE(listener.WaitForCount(expected));
    const std::vector<std::thread::id> threads = listener.Threads();
    for (const std::thread::id &id : threads) {
        if (Sync()) {
            EXPECT_EQ(id, std::this_thread::get_id());
        } else {
            EXPECT_NE(id, std::this_thread::get_id());
        }
        // Comparing with the first id shows that the replies share one thread, which the
        // inequality above alone would not.
        EXPECT_EQ(id, threads.front()) << "one delivery thread";
    }
}

TEST_P(StandInDelivery, EveryListenerGetsEveryReplyInRegistrationOrder)
{
    // Guards order, which the hooks may fill from the delivery thread. The test reads it without
    // the lock, but only once ExpectIdle has seen the library idle.
    std::mutex lock;
    std::vector<int> order;
    std::vector<TTestListener *> listeners;
    for (int i = 0; i < 3; ++i) {
        TTestListener &listener = RegisteredListener();
        // i is captured by value because the loop variable is gone by the time the hook runs.
        listener.OnMsg([&, i](const TKX_String &) {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(i);
        });
        listeners.push_back(&listener);
    }
    for (const TRequest &request : Requests())
        request.Call(Client(), Str("all"));
    ExpectIdle();

    std::vector<int> expected;
    // One run of 0, 1, 2 per request: with four requests that makes 0,1,2,0,1,2 and so on, twelve
    // entries. A message must thus reach all three listeners before the next one starts.
    for (size_t i = 0; i < Requests().size(); ++i)
        expected.insert(expected.end(), {0, 1, 2});
    EXPECT_EQ(order, expected);
    for (size_t message = 0; message < Requests().size(); ++message) {
        // The n-th text must answer the n-th request, so this also checks that replies keep the
        // order of the requests.
        EXPECT_EQ(Value(listeners[0]->Text(message), "MsgType"), Requests()[message].MsgType);
        for (const TTestListener *listener : listeners) {
            EXPECT_EQ(listener->Text(message), listeners[0]->Text(message)) << "one text per message for all";
        }
    }
}

// The faulty listener is registered first, so the second one gets a message only if delivery goes
// on past the exception. In sync mode the requests must not pass the exception on to their caller
// either.
TEST_P(StandInDelivery, AListenerThatThrowsDoesNotStopDelivery)
{
    TTestListener &faulty = RegisteredListener();
    faulty.OnMsg([](const TKX_String &) { throw std::runtime_error("listener fault (expected by the test)"); });
    TTestListener &next = RegisteredListener();

    EXPECT_NO_THROW(Client().DoRequestLogin(Str("one")));
    EXPECT_NO_THROW(Client().DoRequestClientList(Str("two")));
    ExpectIdle();
    // DoOnMsg notes the message before it runs the hook, so the calls that throw are counted too.
    // Two here also means that a throwing listener stays registered.
    EXPECT_EQ(faulty.Count(), 2u);
    EXPECT_EQ(next.Count(), 2u);
}

// Which listener gets unregistered, seen from the one whose DoOnMsg makes the call.
enum class TWho { Itself, AnEarlierListener, ALaterListener };

const char *Name(TWho aWho)
{
    return aWho == TWho::Itself ? "Itself" : aWho == TWho::AnEarlierListener ? "AnEarlierListener" : "ALaterListener";
}

void PrintTo(TWho aWho, std::ostream *aOut)
{
    *aOut << Name(aWho);
}

class StandInUnRegisterInside : public TStandInTest, public testing::WithParamInterface<std::tuple<std::string, TWho>>
{ };

TEST_P(StandInUnRegisterInside, UnRegisteringFromInsideDoOnMsgNeitherBlocksNorCallsAgain)
{
    const auto &[delivery, who] = GetParam();
    SetOption("KX_MSGCLIENT_DELIVERY", delivery.c_str());
    // The order of these three registrations is the order of delivery, which gives the names their
    // meaning.
    TTestListener &earlier = RegisteredListener();
    // Counted, so that RefCount shows a real count when the actor unregisters itself. The other
    // two are Window listeners, whose counter does not move.
    TTestListener &actor = RegisteredListener(TTestListener::TRefs::Counted);
    TTestListener &later = RegisteredListener();
    TTestListener &target = who == TWho::Itself ? actor : who == TWho::AnEarlierListener ? earlier : later;

    // Fetched up front, so that the hook, which may run on the delivery thread, does not touch the
    // fixture's own reference.
    IKX_MsgClient &client = Client();
    std::atomic<bool> unregistered{false};
    std::atomic<int32_t> targetRefsOnReturn{0};
    // When the target is another listener, the hook runs again for the second message and
    // unregisters a target that is already gone, which must do nothing.
    actor.OnMsg([&](const TKX_String &) {
        client.UnRegisterListener(&target);
        targetRefsOnReturn = target.RefCount();
        unregistered = true;
    });

    client.DoRequestLogin(Str("first"));
    ExpectIdle();
    // Checked first, because the reference count below is meaningless if the hook never got past
    // UnRegisterListener.
    ASSERT_TRUE(unregistered);
    // Let go before UnRegisterListener returned, also of the listener whose
    // DoOnMsg still runs: a Release after that could reach a freed listener.
    EXPECT_EQ(targetRefsOnReturn, 1) << "the library still held the listener when UnRegisterListener returned";
    EXPECT_EQ(earlier.Count(), 1u);
    EXPECT_EQ(actor.Count(), 1u);
    // The earlier listener has had its message before the actor runs, so removing it still leaves
    // 1. The later one is removed before its turn and gets none.
    EXPECT_EQ(later.Count(), who == TWho::ALaterListener ? 0u : 1u) << "unregistered before its turn: skipped";

    // 0 for the later listener and 1 for the other two targets; the second request must not change
    // it.
    const size_t targetCount = target.Count();
    client.DoRequestLogin(Str("second"));
    ExpectIdle();
    EXPECT_EQ(target.Count(), targetCount);
    EXPECT_EQ(target.AddRefCalls(), target.ReleaseCalls());
    EXPECT_EQ(target.RefCount(), 1);
    for (const TTestListener *other : {&earlier, &actor, &later}) {
        // The two listeners left in place must get both messages, so removing one during a
        // delivery must not disturb the rest.
        if (other != &target) {
            EXPECT_EQ(other->Count(), 2u);
        }
    }
}

// The parameter doubles as the test's name, so a new mode needs a value that gtest accepts there:
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, StandInDelivery, testing::Values("thread", "sync"),
                         [](const auto &aInfo) { return aInfo.param; });

// Two modes times three targets give six cases, with names such as thread_Itself or
// sync_ALaterListener.
INSTANTIATE_TEST_SUITE_P(Modes, StandInUnRegisterInside,
                         testing::Combine(testing::Values("thread", "sync"),
                                          testing::Values(TWho::Itself, TWho::AnEarlierListener, TWho::ALaterListener)),
                         [](const auto &aInfo) {
                             return std::get<0>(aInfo.param) + "_" + Name(std::get<1>(aInfo.param));
                         });

} // namespace
