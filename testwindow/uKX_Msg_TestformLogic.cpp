#include "uKX_Msg_TestformLogic.h"

#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Runtime.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

const QString Requested = QStringLiteral("Req.");
const QString Done = QStringLiteral("done");
const QString Waiting = QStringLiteral("...");
// A burst's line whose request raised an exception: it was not sent, and no
// reply is on its way.
const QString Failed = QStringLiteral("failed");

// A label's text whole: the window shows what fits and gives the rest on
// demand. Only a text no one could read is cut, in its middle, where a cut
// hides the least (the start names the kind, the end the reason).
constexpr qsizetype MaxLabelPart = 2000;

QString Bounded(QString aText)
{
    if (aText.size() > MaxLabelPart)
        aText = aText.left(MaxLabelPart / 2) + QChar(0x2026) + aText.right(MaxLabelPart / 2 - 1);
    return aText;
}

// The label of a request that raised an exception instead of being sent, so
// that it does not read as a reply still on its way. Only inside a catch block.
QString FailedLabel()
{
    const QString text = Bounded(KX_CurrentExceptionText().simplified());
    return text.isEmpty() ? QStringLiteral("Request failed") : QStringLiteral("Request failed: ") + text;
}

// What an update reply says of the file: its "Status", and its "Error" when
// there is one, before the round trip.
QString UpdateResult(const TKX_OwnReply &aReply)
{
    if (aReply.Status.isEmpty())
        return {};
    const QString error = Bounded(aReply.Error.simplified());
    return aReply.Status + (error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(error)) + QStringLiteral(", ");
}

qint64 UtcNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// aNs at the resolution aResolutionNs: seconds for stamps in whole seconds, else
// milliseconds with as many decimals as the stamps carry, at most three.
QString Duration(qint64 aNs, qint64 aResolutionNs)
{
    if (aResolutionNs >= 1000000000)
        return QStringLiteral("%1 s").arg(aNs / 1000000000);
    int decimals = 3;
    for (qint64 r = aResolutionNs; r >= 10000 && decimals > 0; r /= 10)
        --decimals;
    return QStringLiteral("%1 ms").arg(double(aNs) / 1e6, 0, 'f', decimals);
}

QString DefaultExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

TTestformLogic::TTestformLogic(ITestformView &aView, QObject *aComponent, TOptions aOptions)
    : FView(aView)
    , FOptions(std::move(aOptions))
    , FInbox(*this, aComponent)
    , FMemo(aView, FInbox)
{
    if (!FOptions.ClientSource)
        FOptions.ClientSource = [] { return KX_GetMsgClient(); };
    if (!FOptions.NewSenderID)
        FOptions.NewSenderID = &TTestformLogic::NewGuidText;
    if (!FOptions.ExecutablePath)
        FOptions.ExecutablePath = &DefaultExecutablePath;
}

TTestformLogic::~TTestformLogic()
{
    // A window that goes without being closed still leaves the library. The
    // inbox then cuts the listener off, whatever the library did.
    if (!FRegistered)
        return;
    const QByteArray what = QStringLiteral("Test window %1 could not leave the library").arg(FSenderID).toUtf8();
    KX_LogAndGoOn(what.constData(), [this] { Client()->UnRegisterListener(AsInterface()); });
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
    FInbox.SetOwnID(FSenderID);
    FView.SetCaption(FView.Caption() + u' ' + FSenderID);
    Client()->RegisterListener(AsInterface());
    FRegistered = true;
}

void TTestformLogic::FormClose(QObject *, TCloseAction &Action)
{
    // A window that never joined the library (its creation failed there) has
    // nothing to leave, and asking the library again would keep it open.
    if (FRegistered)
        Client()->UnRegisterListener(AsInterface());
    FRegistered = false;
    Action = TCloseAction::caFree;
}

void TTestformLogic::btnLoginClick(QObject *)
{
    FView.SetLoginLabel(Waiting);
    FStartLogin = KX_NowOle();
    try {
        TKX_Ptr<IKX_MsgClient> client = Client();
        DoStartRequest(FLoginRequest);
        client->DoRequestLogin(KX_ToKX(FSenderID));
    } catch (...) {
        FLoginRequest.Pending = false;
        FView.SetLoginLabel(FailedLabel());
        throw;
    }
}

void TTestformLogic::btnMultiLoginClick(QObject *)
{
    FMemo.Clear();
    for (int i = 1; i <= 10; ++i) {
        const QString senderID = FOptions.NewSenderID();
        // The line exists before the request goes out, so a reply that arrives
        // while the request is still being sent finds it.
        FMemo.SetValue(senderID, Requested);
        try {
            Client()->DoRequestLogin(KX_ToKX(senderID));
        } catch (...) {
            // The burst ends here; its line says that this request was not sent.
            FMemo.SetValue(senderID, Failed);
            throw;
        }
    }
}

void TTestformLogic::btnUpdateClick(QObject *)
{
    FView.SetUpdateLabel(Waiting);
    FStartUpdate = KX_NowOle();
    try {
        TKX_Ptr<IKX_MsgClient> client = Client();
        const QString path = FOptions.ExecutablePath();
        DoStartRequest(FUpdateRequest);
        client->DoRequestUpdate(KX_ToKX(path), KX_ToKX(FSenderID));
    } catch (...) {
        FUpdateRequest.Pending = false;
        FView.SetUpdateLabel(FailedLabel());
        throw;
    }
}

void TTestformLogic::Memo1Change(QObject *)
{
    FMemo.Reread();
}

void TTestformLogic::Memo1Change(QObject *, qsizetype aFirst, qsizetype aEnd)
{
    FMemo.LinesChanged(aFirst, aEnd);
}

void TTestformLogic::DoStartRequest(TRequest &aRequest)
{
    aRequest.EarlierOpen = aRequest.EarlierOpen || aRequest.Pending;
    aRequest.Pending = true;
    aRequest.SentUtcNs = UtcNanos();
    aRequest.StartNs = KX_MonotonicNs();
}

// ---------------------------------------------------------------------------
// Messages

void TTestformLogic::InboxMemoReply(QStringView aSenderID)
{
    QString line;
    const qsizetype index = FMemo.IndexOfName(aSenderID, &line);
    if (index >= 0)
        FMemo.SetValueAt(index, line, aSenderID, Done);
}

void TTestformLogic::InboxOwnReply(const TKX_OwnReply &aReply)
{
    TRequest *const request = aReply.Kind == msgLogin ? &FLoginRequest : &FUpdateRequest;
    if (!request->Pending)
        return; // nothing waits
    const TStamps stamps = DoCalcTimeStamps(aReply.TimeStamps);
    // The library took the request somewhere in [taken, taken + resolution):
    // a reply surely taken before this request was sent answers an earlier
    // one. One taken in the same tick as the sending may answer this one.
    // Without stamps, only a request with no earlier one still open is certain.
    bool answersPending = !request->EarlierOpen;
    if (!stamps.Points.isEmpty()) {
        const TKX_TimeStamp &taken = stamps.Points.front();
        answersPending = taken.Ns + taken.ResolutionNs > request->SentUtcNs;
    }
    if (!answersPending)
        return;
    request->Pending = false;
    QString roundTrip = QStringLiteral("after %1 ms").arg(double(aReply.ArrivedNs - request->StartNs) / 1e6, 0, 'f', 3);
    if (!stamps.InLibrary.isEmpty())
        roundTrip += QStringLiteral(" (%1 in library)").arg(stamps.InLibrary);
    if (request == &FLoginRequest) {
        FView.SetLoginLabel(QStringLiteral("Reply ") + roundTrip);
    } else {
        // What the update found comes first: it is what the user asked for.
        const QString result = UpdateResult(aReply);
        FView.SetUpdateLabel(result.isEmpty() ? QStringLiteral("Reply ") + roundTrip
                                              : result + QStringLiteral("reply ") + roundTrip);
    }
}

TTestformLogic::TStamps TTestformLogic::DoCalcTimeStamps(const QString &aTimeStamps) const
{
    TStamps result;
    result.Points = KX_ParseTimeStamps(aTimeStamps);
    if (result.Points.size() < 2)
        return result;
    const TKX_TimeStamp &taken = result.Points.front();
    const TKX_TimeStamp &sent = result.Points.back();
    const qint64 resolution = std::max(taken.ResolutionNs, sent.ResolutionNs);
    const qint64 between = sent.Ns - taken.Ns;
    // Stamps as coarse as the time between them could mean anything from
    // nothing to twice it: only the bound is sure.
    if (between <= resolution)
        result.InLibrary =
            QStringLiteral("under ") + Duration(std::max<qint64>(between, 0) + sent.ResolutionNs, resolution);
    else
        result.InLibrary = Duration(between, resolution);
    return result;
}
