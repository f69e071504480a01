// Fuzzes the test window's message path: a message text against a memo that
// may hold anything a user can type. Input: memo text, U+FFFF, message text.
// The window's result is checked against a plain reading of the name–value
// rules, and the key that library threads filter by against the comparison.

#include "uKX_FuzzInput.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_TestFakes.h"
#include "uKX_Msg_TestformLogic.h"

#include <QCoreApplication>

#include <cstdlib>
#include <memory>

namespace {

// The rules as written, without any of the window's shortcuts.
QStringList PlainLines(QString aText)
{
    aText.replace(QChar(0x1D), QChar(u'\n'));
    QStringList lines;
    QString current;
    bool open = false;
    for (qsizetype i = 0; i < aText.size(); ++i) {
        const QChar c = aText[i];
        if (c == u'\r' || c == u'\n') {
            lines << current;
            current.clear();
            open = false;
            if (c == u'\r' && i + 1 < aText.size() && aText[i + 1] == u'\n')
                ++i;
        } else {
            current += c;
            open = true;
        }
    }
    if (open)
        lines << current;
    return lines;
}

bool PlainSame(const QString &aA, const QString &aB)
{
    return aA.size() == aB.size() && aA.compare(aB, Qt::CaseInsensitive) == 0;
}

qsizetype PlainIndexOfName(const QStringList &aLines, const QString &aName)
{
    for (qsizetype i = 0; i < aLines.size(); ++i) {
        const qsizetype eq = aLines[i].indexOf(u'=');
        if (eq >= 0 && PlainSame(aLines[i].left(eq), aName))
            return i;
    }
    return -1;
}

struct TRig
{
    TRig()
    {
        Logic = std::make_unique<TTestformLogic>(View, nullptr, TTestformLogic::TOptions{Client->Source(), {}, {}});
        Logic->FormCreate(nullptr);
        void *obj = nullptr;
        Logic->AsInterface()->QueryInterface(IKX_MsgListener::IID(), &obj);
        Listener = static_cast<IKX_MsgListener *>(obj);
    }
    TKX_Ptr<TFakeClient> Client = TFakeClient::Create();
    TFakeView View;
    std::unique_ptr<TTestformLogic> Logic;
    IKX_MsgListener *Listener = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    static int argc = 1;
    static char name[] = "fuzz_msgpath";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static TRig rig;

    const QString input = KX_FuzzText(aData, aSize);
    const qsizetype split = input.indexOf(QChar(KX_FuzzPartSeparator));
    const QString memo = split < 0 ? QString() : input.left(split);
    const QString message = split < 0 ? input : input.mid(split + 1);

    // A memo line never holds a line break: the memo's lines are split on LF.
    const QStringList before = memo.isEmpty() ? QStringList() : memo.split(u'\n');
    rig.View.SetLines(before);
    rig.Logic->Memo1Change(nullptr);

    rig.Listener->DoOnMsg(KX_ToKX(message));

    // What the rules say should have happened.
    QStringList expected = before;
    const QStringList entries = PlainLines(message);
    const qsizetype senderLine = PlainIndexOfName(entries, QStringLiteral("SenderID"));
    const QString senderID =
        senderLine < 0 ? QString() : entries[senderLine].mid(entries[senderLine].indexOf(u'=') + 1);
    const qsizetype target = PlainIndexOfName(expected, senderID);
    if (target >= 0)
        expected[target] = senderID + QStringLiteral("=done");
    if (rig.View.Lines() != expected)
        std::abort();

    // Library threads filter by key; the key must agree with the comparison.
    for (const QString &line : before) {
        QStringView name;
        if (KX_LineName(line, name) && KX_SameText(name, senderID) != (KX_FoldKey(name) == KX_FoldKey(senderID)))
            std::abort();
    }
    return 0;
}
