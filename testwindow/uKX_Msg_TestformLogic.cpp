#include "uKX_Msg_TestformLogic.h"

#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutexLocker>
#include <QMetaMethod>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <stdexcept>

namespace {

const QString Requested = QStringLiteral("Req.");
const QString Done = QStringLiteral("done");
const QString Waiting = QStringLiteral("...");

qint64 UtcMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString DefaultExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

// ---------------------------------------------------------------------------
// Listener facet

TKX_Result KX_CALL TTestformLogic::TListenerFacet::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    if (aIID == IInterface::IID() || aIID == IKX_MsgListener::IID())
        *aObj = static_cast<IKX_MsgListener *>(this);
    else if (aIID == IInterfaceComponentReference::IID())
        *aObj = static_cast<IInterfaceComponentReference *>(this);
    else
        *aObj = nullptr;
    return *aObj ? KX_S_OK : KX_E_NOINTERFACE;
}

void KX_CALL TTestformLogic::TListenerFacet::DoOnMsg(const TKX_String &aMsgText)
{
    FCalls.fetch_add(1);
    if (TTestformLogic *owner = FOwner.load())
        owner->DoOnMsg(aMsgText);
    FCalls.fetch_sub(1);
}

void *KX_CALL TTestformLogic::TListenerFacet::GetComponent()
{
    TTestformLogic *owner = FOwner.load();
    return owner ? owner->FComponent : nullptr;
}

void TTestformLogic::TListenerFacet::Detach() noexcept
{
    // A call that got in before the owner was cleared still uses it: wait for
    // it. Calls never wait for the UI thread, so this ends.
    FOwner.store(nullptr);
    while (FCalls.load() != 0)
        QThread::yieldCurrentThread();
}

// ---------------------------------------------------------------------------

TTestformLogic::TTestformLogic(ITestformView &aView, QObject *aComponent, TOptions aOptions)
    : FView(aView)
    , FComponent(aComponent ? aComponent : this)
    , FOptions(std::move(aOptions))
    , FUiThread(QThread::currentThread())
    , FFacet(std::make_unique<TListenerFacet>(*this))
{
    if (!FOptions.ClientSource)
        FOptions.ClientSource = [] { return KX_GetMsgClient(); };
    if (!FOptions.NewSenderID)
        FOptions.NewSenderID = &TTestformLogic::NewGuidText;
    if (!FOptions.ExecutablePath)
        FOptions.ExecutablePath = &DefaultExecutablePath;
    FClock.start();
    DoRebuildWatch();
}

TTestformLogic::~TTestformLogic()
{
    // A window that goes without being closed still leaves the library.
    if (!FRegistered)
        return;
    try {
        Client()->UnRegisterListener(AsInterface());
        return;
    } catch (const std::exception &e) {
        qCritical("Test window %s could not leave the library: %s", qPrintable(FSenderID), e.what());
    } catch (...) {
        qCritical("Test window %s could not leave the library", qPrintable(FSenderID));
    }
    // The library keeps the reference and may still call it: the facet stays,
    // cut off from the window, and answers nothing. It is kept reachable, so
    // the end-of-program report does not count it as the program's leak.
    FFacet->Detach();
    static QMutex keptLock;
    static auto *kept = new QList<TListenerFacet *>; // never destroyed: reachable to the end
    QMutexLocker lock(&keptLock);
    kept->append(FFacet.release());
}

IInterface *TTestformLogic::AsInterface() noexcept
{
    return static_cast<IKX_MsgListener *>(FFacet.get());
}

QString TTestformLogic::NewGuidText()
{
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

TKX_Ptr<IKX_MsgClient> TTestformLogic::Client() const
{
    TKX_Ptr<IKX_MsgClient> client = FOptions.ClientSource();
    if (!client)
        throw std::runtime_error("KX_MsgClientIntf returned no client: the message-client library "
                                 "could not provide one, so the request was not sent.");
    return client;
}

// ---------------------------------------------------------------------------
// Handlers

void TTestformLogic::FormCreate(QObject *)
{
    FSenderID = FOptions.NewSenderID();
    FView.SetCaption(FView.Caption() + u' ' + FSenderID);
    Client()->RegisterListener(AsInterface());
    FRegistered = true;
}

void TTestformLogic::FormClose(QObject *, TCloseAction &Action)
{
    Client()->UnRegisterListener(AsInterface());
    FRegistered = false;
    Action = TCloseAction::caFree;
}

void TTestformLogic::btnLoginClick(QObject *)
{
    FView.SetLoginLabel(Waiting);
    FStartLogin = KX_NowOle();
    TKX_Ptr<IKX_MsgClient> client = Client();
    DoStartRequest(FLoginRequest);
    client->DoRequestLogin(KX_ToKX(FSenderID));
}

void TTestformLogic::btnMultiLoginClick(QObject *)
{
    MemoClear();
    for (int i = 1; i <= 10; ++i) {
        const QString senderID = FOptions.NewSenderID();
        // The line exists before the request goes out, so a reply that arrives
        // while the request is still being sent finds it.
        MemoSetValue(senderID, Requested);
        Client()->DoRequestLogin(KX_ToKX(senderID));
    }
}

void TTestformLogic::btnUpdateClick(QObject *)
{
    FView.SetUpdateLabel(Waiting);
    FStartUpdate = KX_NowOle();
    TKX_Ptr<IKX_MsgClient> client = Client();
    const QString path = FOptions.ExecutablePath();
    DoStartRequest(FUpdateRequest);
    client->DoRequestUpdate(KX_ToKX(path), KX_ToKX(FSenderID));
}

void TTestformLogic::Memo1Change(QObject *)
{
    if (!FWritingMemo)
        DoRebuildWatch();
}

void TTestformLogic::DoStartRequest(TRequest &aRequest)
{
    QMutexLocker lock(&FLock);
    aRequest.Pending = true;
    ++aRequest.Count;
    aRequest.Label.reset();
    aRequest.SentUtcUs = UtcMicros();
    aRequest.StartNs = FClock.nsecsElapsed();
}

// ---------------------------------------------------------------------------
// Messages

void TTestformLogic::DoOnMsg(const TKX_String &aMsgText) noexcept
{
    // Called by the library, on any thread; nothing may escape into it.
    try {
        const QStringView text = KX_View(aMsgText);
        const QStringView senderID = KX_MsgValue(text, u"SenderID");
        const bool onUiThread = QThread::currentThread() == FUiThread;

        if (KX_SameText(senderID, FSenderID))
            DoOnOwnMsg(text, onUiThread);

        if (onUiThread) {
            DoMarkDone(senderID);
            return;
        }
        const QString key = KX_FoldKey(senderID);
        QMutexLocker lock(&FLock);
        if (!FWatch.contains(key))
            return;
        // Several messages for one line before the UI thread gets to it are one
        // update: the queue stays as small as the memo however hard it floods.
        FPendingDone.insert(key, senderID.toString());
        DoPostApply();
    } catch (const std::exception &e) {
        qWarning("Test window %s dropped a message: %s", qPrintable(FSenderID), e.what());
    } catch (...) {
        qWarning("Test window %s dropped a message", qPrintable(FSenderID));
    }
}

void TTestformLogic::DoOnOwnMsg(QStringView aText, bool aOnUiThread)
{
    const QStringView kind = KX_MsgValue(aText, u"MsgType");
    TRequest *request = nullptr;
    if (KX_SameText(kind, u"msgLogin"))
        request = &FLoginRequest;
    else if (KX_SameText(kind, u"msgUpdate"))
        request = &FUpdateRequest;
    if (!request)
        return; // cannot tell which request it answers
    const QString stamps = KX_MsgValue(aText, u"TimeStamps").toString();
    const QList<qint64> points = KX_ParseTimeStamps(stamps);
    const qint64 nowNs = FClock.nsecsElapsed();

    QMutexLocker lock(&FLock);
    if (!request->Pending)
        return;
    // A reply the library took before this request was sent answers an earlier
    // one. Without stamps only the first request of its kind is certain.
    const bool answersPending = points.isEmpty() ? request->Count == 1 : points.front() >= request->SentUtcUs;
    if (!answersPending)
        return;
    request->Pending = false;
    QString label = QStringLiteral("Reply after %1 ms").arg(double(nowNs - request->StartNs) / 1e6, 0, 'f', 3);
    if (const std::optional<double> inLibrary = DoCalcTimeStamps(stamps))
        label += QStringLiteral(" (%1 ms in library)").arg(*inLibrary, 0, 'f', 3);

    if (!aOnUiThread) {
        request->Label = label;
        DoPostApply();
        return;
    }
    lock.unlock();
    if (request == &FLoginRequest)
        FView.SetLoginLabel(label);
    else
        FView.SetUpdateLabel(label);
}

std::optional<double> TTestformLogic::DoCalcTimeStamps(const QString &aTimeStamps) const
{
    const QList<qint64> points = KX_ParseTimeStamps(aTimeStamps);
    if (points.size() < 2)
        return std::nullopt;
    return double(points.back() - points.front()) / 1000.0;
}

void TTestformLogic::DoPostApply()
{
    if (FApplyPosted)
        return;
    FApplyPosted = true;
    // Never waits for the UI thread. A queued call of a slot, not of a functor:
    // if the window is destroyed first, Qt drops the call with it, and no
    // captured data crosses threads outside the locks that tools can see.
    static const QMetaMethod apply =
        staticMetaObject.method(staticMetaObject.indexOfSlot("DoApplyPending()"));
    apply.invoke(this, Qt::QueuedConnection);
}

void TTestformLogic::DoApplyPending()
{
    QHash<QString, QString> done;
    std::optional<QString> loginLabel, updateLabel;
    {
        QMutexLocker lock(&FLock);
        FApplyPosted = false;
        done.swap(FPendingDone);
        loginLabel.swap(FLoginRequest.Label);
        updateLabel.swap(FUpdateRequest.Label);
    }
    // Runs from the event loop: nothing may escape, and one failed write must not
    // cost the others.
    auto guarded = [this](auto &&aWrite) {
        try {
            aWrite();
        } catch (const std::exception &e) {
            qWarning("Test window %s dropped a message: %s", qPrintable(FSenderID), e.what());
        } catch (...) {
            qWarning("Test window %s dropped a message", qPrintable(FSenderID));
        }
    };
    if (loginLabel)
        guarded([&] { FView.SetLoginLabel(*loginLabel); });
    if (updateLabel)
        guarded([&] { FView.SetUpdateLabel(*updateLabel); });
    for (const QString &senderID : std::as_const(done))
        guarded([&] { DoMarkDone(senderID); });
}

// ---------------------------------------------------------------------------
// Memo

qsizetype TTestformLogic::MemoIndexOfName(QStringView aName) const
{
    const qsizetype n = aName.size();
    const qsizetype count = FView.MemoLineCount();
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = FView.MemoLine(i);
        // The line's name is aName only if its first "=" stands right after it;
        // most lines fail the cheap test at position n.
        if (line.size() <= n || line[n] != u'=')
            continue;
        const QStringView name = QStringView(line).first(n);
        if (KX_SameText(name, aName) && !name.contains(u'='))
            return i;
    }
    return -1;
}

void TTestformLogic::DoMarkDone(QStringView aSenderID)
{
    const qsizetype index = MemoIndexOfName(aSenderID);
    if (index >= 0)
        DoSetValueAt(index, aSenderID, Done);
}

void TTestformLogic::MemoSetValue(const QString &aName, const QString &aValue)
{
    DoSetValueAt(MemoIndexOfName(aName), aName, aValue);
}

void TTestformLogic::DoSetValueAt(qsizetype aIndex, QStringView aName, const QString &aValue)
{
    // Rewriting a line with what it already says changes nothing but costs the
    // window a relayout: a flood of repeated replies would keep it busy.
    if (aIndex >= 0) {
        const QString current = FView.MemoLine(aIndex);
        if (current.size() == aName.size() + 1 + aValue.size() && current.startsWith(aName)
            && current[aName.size()] == u'=' && current.endsWith(aValue))
            return;
    }
    QString line;
    line.reserve(aName.size() + 1 + aValue.size());
    line.append(aName).append(u'=').append(aValue);
    FWritingMemo = true;
    auto restore = qScopeGuard([this] { FWritingMemo = false; });
    if (aIndex >= 0) {
        FView.MemoReplaceLine(aIndex, line); // same name: the watch set stays
        return;
    }
    QString key = KX_FoldKey(aName);
    {
        QMutexLocker lock(&FLock);
        FWatch.insert(std::move(key));
    }
    FView.MemoAppendLine(line);
}

void TTestformLogic::MemoClear()
{
    {
        QMutexLocker lock(&FLock);
        FWatch.clear();
        FPendingDone.clear();
    }
    FWritingMemo = true;
    auto restore = qScopeGuard([this] { FWritingMemo = false; });
    FView.MemoClear();
}

void TTestformLogic::DoRebuildWatch()
{
    QSet<QString> watch;
    const qsizetype count = FView.MemoLineCount();
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = FView.MemoLine(i);
        QStringView name;
        if (KX_LineName(line, name))
            watch.insert(KX_FoldKey(name));
    }
    QMutexLocker lock(&FLock);
    FWatch.swap(watch);
}
