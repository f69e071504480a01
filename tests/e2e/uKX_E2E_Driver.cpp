// A test build of the message-client library for the end-to-end test. It
// stands where libKX_MsgClient.so is looked for, forwards every call to the
// stand-in library (loaded from KX_E2E_LIBRARY), and through the listener's
// component reference watches the program's windows:
//   KX_E2E_REPORT=<file>   the memo text of every test window, rewritten as it
//                          changes; "<file>.close" appearing closes the main
//                          window; a memory report box is copied to
//                          "<file>.leaks", any other message box appended to
//                          "<file>.boxes", and each is dismissed.
//   KX_E2E_LEAK=1          leaks one block of 4242 bytes.
//   KX_E2E_NO_CLIENT=1     the entry function returns no client.

#include "uKX_ForwardingClient.h"
#include "uKX_Msg_ComponentRef.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using TEntry = IKX_MsgClient *(KX_CALL *)();

class TDriver;
TDriver *Driver = nullptr; // lives as long as the process: reachable, no leak

void *volatile LeakSink;

class TDriver : public QObject
{
public:
    explicit TDriver(QString aReport)
        : FReport(std::move(aReport))
    {
        FTimer.setInterval(50);
        connect(&FTimer, &QTimer::timeout, this, &TDriver::Tick);
        FTimer.start();
    }

    void Watch(QWidget *aWindow) { FWindows.append(aWindow); }

    static void Start()
    {
        const QByteArray report = qgetenv("KX_E2E_REPORT");
        if (!Driver && !report.isEmpty())
            Driver = new TDriver(QString::fromLocal8Bit(report));
    }

private:
    void Tick()
    {
        QString memos;
        for (const QPointer<QWidget> &w : std::as_const(FWindows)) {
            if (!w)
                continue;
            if (auto *memo = w->findChild<QPlainTextEdit *>(QStringLiteral("Memo1")))
                memos += memo->toPlainText() + u'\n';
        }
        QWidget *main = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("Mainform"))
                main = w;
        if (memos != FLastMemos) {
            FLastMemos = memos;
            QSaveFile f(FReport);
            if (f.open(QIODevice::WriteOnly)) {
                f.write(memos.toUtf8());
                f.commit();
            }
        }
        if (main && QFile::exists(FReport + QStringLiteral(".close")) && !FClosing) {
            FClosing = true;
            main->close();
        }
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            const bool leaks = box->windowTitle() == QLatin1String("Unexpected Memory Leak");
            QFile f(FReport + (leaks ? QStringLiteral(".leaks") : QStringLiteral(".boxes")));
            if (f.open(QIODevice::WriteOnly | QIODevice::Append))
                f.write((box->windowTitle() + u'\n' + box->text() + u'\n').toUtf8());
            box->accept();
        }
    }

    QString FReport;
    QTimer FTimer;
    QList<QPointer<QWidget>> FWindows;
    QString FLastMemos;
    bool FClosing = false;
};

// One per process, like the client it forwards to; watches the windows that
// register.
class TDriverClient final : public TKX_ForwardingClient<TKX_ProcessWide>
{
public:
    explicit TDriverClient(IKX_MsgClient *aInner)
        : TKX_ForwardingClient(TKX_Ptr<IKX_MsgClient>::Adopt(aInner))
    { }

    void KX_CALL RegisterListener(IInterface *aListener) override
    {
        Inner().RegisterListener(aListener);
        void *obj = nullptr;
        if (aListener->QueryInterface(IInterfaceComponentReference::IID(), &obj) != KX_S_OK)
            return;
        auto *ref = static_cast<IInterfaceComponentReference *>(obj);
        auto *window = qobject_cast<QWidget *>(static_cast<QObject *>(ref->GetComponent()));
        ref->Release();
        if (window && Driver)
            Driver->Watch(window);
    }
};

TDriverClient *Client()
{
    static TDriverClient *client = [] {
        const char *path = std::getenv("KX_E2E_LIBRARY");
        void *lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto entry = lib ? reinterpret_cast<TEntry>(dlsym(lib, "KX_MsgClientIntf")) : nullptr;
        if (!entry)
            throw std::runtime_error("KX_E2E_LIBRARY does not name a message-client library");
        if (std::getenv("KX_E2E_LEAK")) {
            LeakSink = std::malloc(4242);
            LeakSink = nullptr;
        }
        return new TDriverClient(entry());
    }();
    return client;
}

} // namespace

extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
{
    TDriver::Start(); // called on the UI thread, once the application exists
    if (std::getenv("KX_E2E_NO_CLIENT"))
        return nullptr;
    return Client();
}
