// Runs a library built from the contract header alone through the test window's
// logic, as the program would: the driver links libKX_MsgClient.so like the
// program does and is started with LD_LIBRARY_PATH pointing at the library under
// test, the way a user swaps in their own.
//
//   kx_header_driver <library file expected to be loaded> "<compiler> <standard>"
//
// Exit code 0 when everything held; otherwise 1 and what failed, on stderr.

#include "uKX_MsgClientImpl.h"
#include "uKX_DriverSupport.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_TestFakes.h"
#include "uKX_Msg_TestformLogic.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>

namespace {

// Generous: only a broken library makes the driver wait this long.
const int KWaitMs = 30000;


// The value of the first entry named aName.
QString EntryValue(const QString &aMsgText, QStringView aName)
{
    return KX_MsgValue(aMsgText, aName).toString();
}


// A listener beside the window that keeps every message it is given.
class TProbe final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    // Runs on whichever thread the library delivers from. The text is converted before the lock is
    // taken, and waiters are woken after it is released, so that they can take it at once.
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        const QString text = KX_ToQt(aMsgText);
        {
            std::lock_guard<std::mutex> lock(FLock);
            FMessages.append(text);
        }
        FChanged.notify_all();
    }

    // Returns a copy made under the lock, so the caller can walk the list while further messages
    // arrive.
    QStringList Messages() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FMessages;
    }
    // Blocks the calling thread until at least aCount messages are there and returns false if
    // KWaitMs passes first. When delivery is synchronous, the messages are already in the list and
    // it returns at once.
    bool WaitForCount(qsizetype aCount)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(KWaitMs), [&] { return FMessages.size() >= aCount; });
    }

private:
    // Mutable so that the const Messages() can lock it.
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    QStringList FMessages;
};

// Looks the entry function up in the global symbol scope and asks dladdr which file it lives in.
// Comparing canonical paths makes a symbolic link or a relative path equal to the file it leads
// to.
void CheckLoadedLibrary(const QString &aExpectedFile)
{
    void *entry = dlsym(RTLD_DEFAULT, "KX_MsgClientIntf");
    Dl_info info{};
    KX_Require(entry && dladdr(entry, &info) && info.dli_fname, QStringLiteral("KX_MsgClientIntf not found"));
    const QString loaded = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath();
    const QString expected = QFileInfo(aExpectedFile).canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist. Without the first test, two
    // missing files would compare as equal.
    KX_Require(!expected.isEmpty() && loaded == expected,
               QStringLiteral("KX_MsgClientIntf came from %1, not from the library under test %2")
                   .arg(QString::fromLocal8Bit(info.dli_fname), aExpectedFile));
}

// The ten memo lines of a burst, all answered.
bool BurstDone(const TFakeView &aView)
{
    // One snapshot serves both the count and the text checks, so they speak of the same state of
    // the memo.
    const QStringList lines = aView.Lines();
    if (lines.size() != 10)
        return false;
    for (const QString &line : lines)
        if (!line.endsWith(QStringLiteral("=done")))
            return false;
    return true;
}

// aResult: what an update's label says first.
bool IsReplyLabel(const QString &aLabel, const QString &aResult = {})
{
    // The times in the label vary, so only its start and end are compared. With a result the word
    // is in lower case after a comma: "NotFound" expects "NotFound, reply after ".
    const QString start =
        aResult.isEmpty() ? QStringLiteral("Reply after ") : aResult + QStringLiteral(", reply after ");
    return aLabel.startsWith(start) && aLabel.endsWith(QStringLiteral(" ms in library)"));
}

// TKX_Msg and TKX_MsgLogin as the library defined them, seen from this side.
void CheckMessageClasses(IKX_MsgClient &aClient, const QString &aLoginText, const QString &aOtherText)
{
    using TParse = IKX_Msg *(KX_CALL *)(const TKX_String *);
    // dlsym gives an untyped pointer, so TParse has to match the exported signature exactly,
    // calling convention included.
    const auto parse = reinterpret_cast<TParse>(dlsym(RTLD_DEFAULT, "KX_HeaderLibraryParse"));
    KX_Require(parse != nullptr, QStringLiteral("the library under test does not export KX_HeaderLibraryParse"));

    const TKX_String loginText = KX_ToKX(aLoginText);
    // The parse function returns a reference the caller owns, so it is adopted. Adding another one
    // here would keep the message from ever being freed.
    const TKX_Ptr<IKX_Msg> login = TKX_Ptr<IKX_Msg>::Adopt(parse(&loginText));
    const TKX_Ptr<IKX_MsgLogin> asLogin = login.Query<IKX_MsgLogin>();
    KX_Require(bool(asLogin), QStringLiteral("a login message does not answer IKX_MsgLogin"));
    // COM's identity rule: the root interface of an object is one fixed pointer, however it is
    // asked for. Here it has to equal the one a plain upcast gives.
    KX_Require(login.Query<IInterface>().Get() == static_cast<IInterface *>(login.Get()),
               QStringLiteral("a login message answers IInterface with another pointer"));
    TKX_MsgHeader header;
    // Called through the login interface, to see that the header given to the base class is
    // reachable from the derived one.
    asLogin->Header(header);
    const QString senderID = EntryValue(aLoginText, u"SenderID");
    KX_Require(KX_ToQt(header.SenderID) == senderID, QStringLiteral("Header() of a login message lost its SenderID"));
    TKX_MsgLoginData data;
    // In this library a login's user name is the sender id, and the password comes back empty
    // whatever the message holds.
    aClient.GetLoginData(asLogin.Get(), data);
    KX_Require(KX_ToQt(data.Username) == senderID && data.Password.IsEmpty(),
               QStringLiteral("GetLoginData gave Username \"%1\"").arg(KX_ToQt(data.Username)));

    const TKX_String otherText = KX_ToKX(aOtherText);
    const TKX_Ptr<IKX_Msg> other = TKX_Ptr<IKX_Msg>::Adopt(parse(&otherText));
    KX_Require(bool(other.Query<IKX_Msg>()), QStringLiteral("a plain message does not answer IKX_Msg"));
    KX_Require(!other.Query<IKX_MsgLogin>(), QStringLiteral("a plain message answers IKX_MsgLogin"));
}

void Run(const QString &aLibraryFile, const QString &aTag)
{
    // Comes first, because every later result would mean nothing if another library had answered.
    CheckLoadedLibrary(aLibraryFile);
    const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
    KX_Require(bool(client), QStringLiteral("KX_MsgClientIntf returned no client"));

    TProbe probe;
    client->RegisterListener(probe.AsIInterface());

    // Declared before logic, so that it is destroyed after the object that works on it.
    TFakeView view;
    auto logic = std::make_unique<TTestformLogic>(view);
    logic->FormCreate(nullptr);
    KX_Require(logic->IsRegistered(), QStringLiteral("FormCreate did not register"));

    // The steps run one after the other, each waiting for its replies: ten from the burst, one
    // login and one update make the twelve expected below.
    logic->btnMultiLoginClick(nullptr);
    KX_Require(KX_WaitFor(KWaitMs, [&] { return BurstDone(view); }),
               QStringLiteral("the burst did not end with ten \"done\" lines: %1").arg(view.Lines().join(u" | ")));
    logic->btnLoginClick(nullptr);
    KX_Require(KX_WaitFor(KWaitMs, [&] { return IsReplyLabel(view.LoginLabel()); }),
               QStringLiteral("login label: \"%1\"").arg(view.LoginLabel()));
    logic->btnUpdateClick(nullptr);
    KX_Require(KX_WaitFor(KWaitMs, [&] { return IsReplyLabel(view.UpdateLabel(), QStringLiteral("NotFound")); }),
               QStringLiteral("update label: \"%1\"").arg(view.UpdateLabel()));

    // Every reply reached the probe too, and each names the library under test.
    KX_Require(probe.WaitForCount(12), QStringLiteral("the probe got %1 of 12 replies").arg(probe.Messages().size()));
    const QStringList messages = probe.Messages();
    // The expected ids are the parts of the memo lines before the first "=", plus the window's own
    // id. Login and update share that id, so twelve replies carry at most eleven different ids.
    QSet<QString> expectedIDs;
    for (const QString &line : view.Lines())
        expectedIDs.insert(line.section(u'=', 0, 0));
    expectedIDs.insert(logic->SenderID());
    QSet<QString> repliedIDs;
    QString loginText, updateText;
    for (const QString &text : messages) {
        const QString library = EntryValue(text, u"Library");
        KX_Require(library == QStringLiteral("kx_header_library ") + aTag,
                   QStringLiteral("a reply came from \"%1\", expected \"kx_header_library %2\"").arg(library, aTag));
        const QString senderID = EntryValue(text, u"SenderID");
        repliedIDs.insert(senderID);
        const QString kind = EntryValue(text, u"MsgType");
        // The message type alone is not enough, since other senders' replies are in the list too.
        // The sender id picks out the reply to the window's own request.
        if (senderID == logic->SenderID() && kind == u"msgLogin")
            loginText = text;
        if (senderID == logic->SenderID() && kind == u"msgUpdate")
            updateText = text;
    }
    // The size is tested along with the set, because a set would hide a reply that came twice.
    KX_Require(messages.size() == 12 && repliedIDs == expectedIDs,
               QStringLiteral("the replies do not answer the requests: %1").arg(messages.join(u" | ")));
    KX_Require(!loginText.isEmpty() && !updateText.isEmpty(), QStringLiteral("no login or no update reply"));

    TKX_MsgHeader header;
    KX_Require(client->GetMsgType(KX_ToKX(loginText), header) == msgLogin
                   && KX_ToQt(header.SenderID) == logic->SenderID(),
               QStringLiteral("GetMsgType misread \"%1\"").arg(loginText));
    KX_Require(client->GetMsgType(KX_ToKX(updateText), header) == msgUpdate,
               QStringLiteral("GetMsgType misread \"%1\"").arg(updateText));
    CheckMessageClasses(*client.Get(), loginText, updateText);

    // The library's failure crosses the boundary as the contract's exception.
    bool refused = false;
    // The library checks the id on the calling thread before it queues anything, so the exception
    // arrives here even when delivery runs on another thread.
    try {
        client->DoRequestLogin(TKX_String());
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    KX_Require(refused, QStringLiteral("an empty sender id did not raise std::invalid_argument"));

    // Starts as caNone, so that caFree can only have come from FormClose.
    TCloseAction action = TCloseAction::caNone;
    logic->FormClose(nullptr, action);
    KX_Require(action == TCloseAction::caFree && !logic->IsRegistered(), QStringLiteral("FormClose did not free"));
    // Destroys the window's logic before the last phase, which leaves the two probes as this
    // function's only listeners.
    logic.reset();

    // Once unregistered, a listener gets nothing more: a second probe, still
    // registered, sees the next reply, and replies go to listeners in turn.
    TProbe second;
    client->RegisterListener(second.AsIInterface());
    client->UnRegisterListener(probe.AsIInterface());
    client->DoRequestLogin(TKX_String(u"after-unregister"));
    KX_Require(second.WaitForCount(1), QStringLiteral("no reply after an unregister"));
    // second lives on the stack, so it has to be unregistered before this function returns; the
    // library's entry would otherwise point to a dead object.
    client->UnRegisterListener(second.AsIInterface());
    KX_Require(probe.Messages().size() == 12, QStringLiteral("an unregistered listener was called"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kx_header_driver <library file> \"<compiler> <standard>\"\n");
        // A wrong call gives 2, to tell it from a failed check, which gives 1.
        return 2;
    }
    const QString libraryFile = QString::fromLocal8Bit(argv[1]);
    const QString tag = QString::fromLocal8Bit(argv[2]);
    // Read only for the messages below; the library reads the same variable itself. When it is
    // unset, the output says "thread", the library's default.
    const char *delivery = std::getenv("KX_MSGCLIENT_DELIVERY");
    try {
        Run(libraryFile, tag);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kx_header_driver: FAILED for kx_header_library %s (delivery %s): %s\n", qPrintable(tag),
                     delivery ? delivery : "thread", e.what());
        return 1;
    }
    std::printf("kx_header_driver: kx_header_library %s (delivery %s) passed\n", qPrintable(tag),
                delivery ? delivery : "thread");
    return 0;
}
