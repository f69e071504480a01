// Windows that open, send bursts, close and go away while other threads keep
// the library busy: replies reach every registered window on the library's
// delivery thread, or in "sync" delivery on the very threads that sent the
// requests, many at once. On Qt's offscreen platform, against the stand-in
// library. Also run under ASan+UBSan and TSan, which see what the asserts can't.

#include "KX_StandIn.h"
#include "uKX_ForwardingClient.h"
#include "uKX_WidgetTestSupport.h"
#include "uKX_Msg_Application.h"
#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Mainform.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Testform.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

const int IdleTimeoutMs = 60000;

// Stands between the windows made with its options and the library, and notes
// every window destroyed while it was still registered, every message for a
// window that has been destroyed, and every call the library makes to a
// listener after UnRegisterListener has returned for it (which the library
// promises never to do, Release included). A window it watches is registered
// through one of its own listeners, which outlive the windows: even a window
// that never left the library cannot be reached once gone.
class TWatchingClient final : public QObject, public TKX_ForwardingClient<TKX_NotOwned>
{
public:
    TWatchingClient()
        : TKX_ForwardingClient(KX_GetMsgClient())
        , FUiThread(std::this_thread::get_id())
    { }
    ~TWatchingClient() override
    {
        for (const auto &watched : FAll) {
            if (watched->FRegistered)
                Inner().UnRegisterListener(watched->AsIInterface());
        }
    }

    TTestformLogic::TOptions Options()
    {
        TTestformLogic::TOptions options;
        options.ClientSource = [this] { return TKX_Ptr<IKX_MsgClient>(this); };
        return options;
    }
    int CallsAfterDestroyed() const { return FCallsAfterDestroyed; }
    int CallsAfterUnregistered() const { return FCallsAfterUnregistered; }
    int DestroyedWhileRegistered() const { return FDestroyedWhileRegistered; }
    int Destroyed() const { return FDestroyed; }

    // The next message for a watched window that comes on a library thread is
    // handed to the window and then held until the window starts to leave the
    // library: its delivery is still in flight while UnRegisterListener runs.
    void HoldNextDelivery() { FHoldNext = true; }
    bool IsHolding() const { return FHolding; }

    void KX_CALL RegisterListener(IInterface *aListener) override
    {
        TKX_Ptr<IInterface> ref(aListener);
        const auto listener = ref.Query<IKX_MsgListener>();
        const auto component = ref.Query<IInterfaceComponentReference>();
        if (!listener || !component)
            throw std::invalid_argument("not a test window's listener");
        auto watched = std::make_unique<TWatched>(*this, listener.Get());
        Inner().RegisterListener(watched->AsIInterface());
        watched->FRegistered = true;
        TWatched *w = watched.get();
        auto *window = static_cast<QObject *>(component->GetComponent());
        connect(window, &QObject::destroyed, this, [this, w] {
            w->FGone = true;
            ++FDestroyed;
            if (w->FRegistered)
                ++FDestroyedWhileRegistered;
        });
        // A destroyed window's listener may come back at the same address.
        FCurrent[aListener] = w;
        FAll.push_back(std::move(watched));
    }
    void KX_CALL UnRegisterListener(IInterface *aListener) override
    {
        const auto it = FCurrent.find(aListener);
        if (it == FCurrent.end())
            return;
        TWatched *w = it->second;
        FCurrent.erase(it);
        w->SetState(w->FLeaving);
        Inner().UnRegisterListener(w->AsIInterface());
        w->FRegistered = false;
        w->SetState(w->FLeft);
    }

private:
    struct TWatched;

    // The references of a watched listener answer -1, as the window's own do,
    // and note a call that comes after the listener has left the library. A
    // reference the library asks for is counted through AddRef.
    class TWatchedRefs
    {
    public:
        explicit TWatchedRefs(TWatched &aWatched)
            : FWatched(aWatched)
        { }
        static constexpr bool DeletesAtZero() noexcept { return false; }
        int32_t AddRef() noexcept;
        int32_t Release() noexcept;

    private:
        TWatched &FWatched;
    };

    struct TWatched final : TKX_Implements<TWatchedRefs, IKX_MsgListener>
    {
        TWatched(TWatchingClient &aOwner, IKX_MsgListener *aTarget)
            : TKX_Implements(*this)
            , FOwner(aOwner)
            , FTarget(aTarget)
        { }

        void Released()
        {
            if (FHeld && std::this_thread::get_id() != FOwner.FUiThread) {
                // A library thread releasing the listener whose delivery was
                // held: a library that keeps its promise has UnRegisterListener
                // wait for this, one that doesn't has it return first.
                std::unique_lock<std::mutex> lock(FStateLock);
                FStateChanged.wait_for(lock, std::chrono::seconds(1), [&] { return FLeft.load(); });
            }
            CheckStillRegistered();
        }
        void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
        {
            if (FGone) {
                ++FOwner.FCallsAfterDestroyed;
                return;
            }
            if (!CheckStillRegistered())
                return;
            FTarget->DoOnMsg(aMsgText);
            if (std::this_thread::get_id() != FOwner.FUiThread && FOwner.FHoldNext.exchange(false))
                HoldUntilLeaving();
        }
        void HoldUntilLeaving()
        {
            FHeld = true;
            FOwner.FHolding = true;
            {
                std::unique_lock<std::mutex> lock(FStateLock);
                FStateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FLeaving.load(); });
            }
            // Only widens the window in which UnRegisterListener waits for this
            // delivery; no result depends on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            FOwner.FHolding = false;
        }
        void SetState(std::atomic<bool> &aFlag)
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            aFlag = true;
            FStateChanged.notify_all();
        }
        bool CheckStillRegistered()
        {
            if (!FLeft)
                return true;
            ++FOwner.FCallsAfterUnregistered;
            return false;
        }

        TWatchingClient &FOwner;
        IKX_MsgListener *const FTarget;
        std::atomic<bool> FGone{false};
        std::atomic<bool> FLeaving{false}; // UnRegisterListener has been called for it
        std::atomic<bool> FLeft{false};    // ... and has returned
        std::atomic<bool> FHeld{false};
        std::mutex FStateLock;
        std::condition_variable FStateChanged;
        bool FRegistered = false; // UI thread only
    };

    const std::thread::id FUiThread;
    std::atomic<bool> FHoldNext{false};
    std::atomic<bool> FHolding{false};
    std::vector<std::unique_ptr<TWatched>> FAll;
    std::map<IInterface *, TWatched *> FCurrent;
    std::atomic<int> FCallsAfterDestroyed{0};
    std::atomic<int> FCallsAfterUnregistered{0};
    int FDestroyedWhileRegistered = 0;
    int FDestroyed = 0;
};

int32_t TWatchingClient::TWatchedRefs::AddRef() noexcept
{
    FWatched.CheckStillRegistered();
    return -1;
}

int32_t TWatchingClient::TWatchedRefs::Release() noexcept
{
    FWatched.Released();
    return -1;
}

// Sender ids the background threads ask about: those of windows and of their
// bursts, open or long closed, and ids no window has ever seen.
class TIdPool
{
public:
    void Add(const QString &aID)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FIDs.push_back(KX_ToKX(aID));
    }
    TKX_String Pick(std::mt19937 &aRandom, long aSerial)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FIDs.empty() && aRandom() % 4 != 0)
                return FIDs[aRandom() % FIDs.size()];
        }
        return KX_ToKX(QStringLiteral("{foreign-%1}").arg(aSerial));
    }

private:
    std::mutex FLock;
    std::vector<TKX_String> FIDs;
};

// Background threads that send requests through KX_GetMsgClient(), each as many
// as it has been allowed so far, so that they keep pace with the UI thread.
class TSenders
{
public:
    TSenders(TIdPool &aPool, int aThreads, const QString &aUpdateFile)
        : FPool(aPool)
        , FUpdateFile(KX_ToKX(aUpdateFile))
    {
        for (int i = 0; i < aThreads; ++i)
            FThreads.emplace_back([this, i] { Run(i); });
    }
    ~TSenders() { Stop(); }

    void Allow(long aRequestsEach)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FBudget += aRequestsEach;
        FWake.notify_all();
    }
    // Ends the threads once they have sent what they were allowed.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
            FWake.notify_all();
        }
        for (std::thread &t : FThreads) {
            if (t.joinable())
                t.join();
        }
    }
    long Sent() const { return FSent; }
    int Failures() const { return FFailures; }

private:
    void Run(int aIndex)
    {
        std::mt19937 random(unsigned(aIndex) + 1);
        for (long n = 0;; ++n) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                FWake.wait(lock, [&] { return FStop || n < FBudget; });
                if (n >= FBudget)
                    return;
            }
            const TKX_String id = FPool.Pick(random, aIndex * 1000000L + n);
            try {
                const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
                if (n % 8 == 7)
                    client->DoRequestUpdate(FUpdateFile, id);
                else
                    client->DoRequestLogin(id);
                ++FSent;
            } catch (const std::exception &e) {
                qWarning("a background request failed: %s", e.what());
                ++FFailures;
            }
        }
    }

    TIdPool &FPool;
    const TKX_String FUpdateFile;
    std::mutex FLock;
    std::condition_variable FWake;
    long FBudget = 0;
    bool FStop = false;
    std::atomic<long> FSent{0};
    std::atomic<int> FFailures{0};
    std::vector<std::thread> FThreads;
};

void Publish(TIdPool &aPool, TTestform *aForm)
{
    aPool.Add(aForm->Logic().SenderID());
    for (const QString &line : MemoLines(aForm))
        aPool.Add(line.section(u'=', 0, 0));
}

} // namespace

class TestConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void windowLeavesWhileItsReplyIsDelivered_data();
    void windowLeavesWhileItsReplyIsDelivered();
    void windowsComeAndGoUnderLoad_data();
    void windowsComeAndGoUnderLoad();
};

void TestConcurrency::cleanup()
{
    // The client is process-wide: the next test starts from the defaults.
    QVERIFY(KX_ResetStandIn(IdleTimeoutMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestConcurrency::windowLeavesWhileItsReplyIsDelivered_data()
{
    QTest::addColumn<bool>("closed"); // closed by the user, or destroyed without a close
    QTest::newRow("closed") << true;
    QTest::newRow("destroyed") << false;
}

void TestConcurrency::windowLeavesWhileItsReplyIsDelivered()
{
    QFETCH(bool, closed);
    TReports reports;
    TWatchingClient watcher;
    TMainform main;
    QPointer<TTestform> form = new TTestform(&main, watcher.Options());
    form->show();
    watcher.HoldNextDelivery();
    Click(form, "btnLogin");
    QTRY_VERIFY(watcher.IsHolding());

    // Leaving waits for the delivery in flight; once it has returned, the
    // library must not touch the window's listener again.
    if (closed) {
        QVERIFY(form->close());
        QTRY_VERIFY(form.isNull());
    } else {
        delete form.data();
    }
    QVERIFY(KX_StandInWaitIdle(IdleTimeoutMs));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(watcher.Destroyed(), 1);
    QCOMPARE(watcher.DestroyedWhileRegistered(), 0);
    QCOMPARE(watcher.CallsAfterDestroyed(), 0);
    QCOMPARE(watcher.CallsAfterUnregistered(), 0);
    QCOMPARE(reports.Messages, QStringList());
}

void TestConcurrency::windowsComeAndGoUnderLoad_data()
{
    QTest::addColumn<QString>("delivery");
    QTest::addColumn<QString>("delayMs");
    QTest::newRow("delivery thread") << "thread"
                                     << "0";
    QTest::newRow("delivery thread, delayed") << "thread"
                                              << "3";
    QTest::newRow("sync: on the senders' threads") << "sync"
                                                   << "0";
}

void TestConcurrency::windowsComeAndGoUnderLoad()
{
    QFETCH(QString, delivery);
    QFETCH(QString, delayMs);
    QVERIFY(KX_SetOption(OptDelivery, qPrintable(delivery)));
    QVERIFY(KX_SetOption(OptDelayMs, qPrintable(delayMs)));

    const int Rounds = 50;
    const int Senders = 3;
    const long RequestsPerSlice = 30; // twice a round, for each sender
    std::mt19937 random(7);
    // The library hashes the file an update asks about: a small one keeps the
    // senders' updates cheap.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString updateFile = dir.filePath(QStringLiteral("KX_MsgClient_Test"));
    {
        QFile file(updateFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("program");
    }
    TReports reports;
    TIdPool pool;
    TWatchingClient watcher; // outlives the windows it watches
    auto main = std::make_unique<TMainform>();
    main->show(); // opens the first test window
    QTRY_COMPARE(Testforms(main.get()).size(), 1);
    auto senders = std::make_unique<TSenders>(pool, Senders, updateFile);
    int opened = 1, closed = 0, destroyed = 0;

    for (int round = 0; round < Rounds; ++round) {
        senders->Allow(RequestsPerSlice);

        // Half the windows come from the main window as the user gets them, the
        // others through the watching client.
        TTestform *form = nullptr;
        if (round % 2 == 0) {
            const QList<TTestform *> before = Testforms(main.get());
            Click(main.get(), "Button1");
            for (TTestform *f : Testforms(main.get())) {
                if (!before.contains(f))
                    form = f;
            }
        } else {
            form = new TTestform(main.get(), watcher.Options());
            form->show();
        }
        QVERIFY(form);
        QVERIFY(form->Logic().IsRegistered());
        ++opened;
        Click(form, "btnMultiLogin");
        Publish(pool, form);

        QList<TTestform *> forms = Testforms(main.get());
        QCOMPARE(forms.size(), opened - closed - destroyed); // the closed ones are gone
        // An open window starts over: the replies to its last burst come late.
        TTestform *again = forms[int(random() % forms.size())];
        Click(again, "btnMultiLogin");
        if (round % 3 == 0)
            Click(again, "btnLogin");
        Publish(pool, again);
        // Windows go while replies to them are still on their way: closed by the
        // user, or destroyed without a close.
        senders->Allow(RequestsPerSlice);
        if (forms.size() > 5) {
            TTestform *victim = forms[int(random() % forms.size())];
            if (round % 3 == 1) {
                delete victim;
                ++destroyed;
            } else {
                QVERIFY(victim->close());
                ++closed;
            }
        }
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    senders->Stop();
    QCOMPARE(senders->Failures(), 0);
    QCOMPARE(senders->Sent(), Senders * 2 * Rounds * RequestsPerSlice);
    QVERIFY(KX_StandInWaitIdle(IdleTimeoutMs));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QList<TTestform *> open = Testforms(main.get());
    QCOMPARE(open.size(), opened - closed - destroyed);
    for (TTestform *f : open) {
        QVERIFY(f->isVisible());
        QVERIFY(f->Logic().IsRegistered());
        QVERIFY2(BurstProblem(f, QStringLiteral("done")).isEmpty(),
                 qPrintable(BurstProblem(f, QStringLiteral("done"))));
    }

    // The program ends while the library is still busy: the main window takes
    // every test window with it.
    senders = std::make_unique<TSenders>(pool, Senders, updateFile);
    senders->Allow(RequestsPerSlice);
    main.reset();
    senders->Stop();
    QVERIFY(KX_StandInWaitIdle(IdleTimeoutMs));
    QCoreApplication::sendPostedEvents();

    QCOMPARE(watcher.Destroyed(), Rounds / 2);
    QCOMPARE(watcher.DestroyedWhileRegistered(), 0);
    QCOMPARE(watcher.CallsAfterDestroyed(), 0);
    QCOMPARE(watcher.CallsAfterUnregistered(), 0);
    QCOMPARE(senders->Failures(), 0);
    QCOMPARE(reports.Messages, QStringList());
}

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    TestConcurrency test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_concurrency.moc"
