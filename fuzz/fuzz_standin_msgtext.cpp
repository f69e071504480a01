// Fuzzes the stand-in library's message parser: GetMsgType and the message
// objects built from the same text. Every header field must be the value of
// the first entry of its name, names compared without regard to ASCII case;
// the Body with the value of each Password item blanked.

#include "KX_StandIn.h"
#include "uKX_FuzzInput.h"
#include "uKX_Msg_QtStrings.h"

#include <QStringList>

#include <cstdlib>

namespace {

// Folds only A to Z, by adding 32, so a pair such as Ä and ä stays different; Qt::CaseInsensitive
// would fold it too.
bool AsciiSame(QStringView aA, QStringView aB)
{
    if (aA.size() != aB.size())
        return false;
    for (qsizetype i = 0; i < aA.size(); ++i) {
        char16_t a = aA[i].unicode(), b = aB[i].unicode();
        if (a >= 'A' && a <= 'Z')
            a += 32;
        if (b >= 'A' && b <= 'Z')
            b += 32;
        if (a != b)
            return false;
    }
    return true;
}

// Returns what follows the first '=' of the first line with that name, so "Body=x=y" gives "x=y".
// CR LF becomes two breaks, and the empty line between them has no '=' and is passed over. A
// missing name gives a null QString, which compares equal to an empty value.
QString PlainValue(const QString &aText, QStringView aName)
{
    QString text = aText;
    text.replace(QChar(0x1D), QChar(u'\n')).replace(QChar(u'\r'), QChar(u'\n'));
    for (const QString &line : text.split(u'\n')) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq >= 0 && AsciiSame(QStringView(line).left(eq), aName))
            return line.mid(eq + 1);
    }
    return {};
}

// Whether aRest begins with a login Body item: only such a ';' ends an item.
bool StartsLoginItem(QStringView aRest)
{
    for (QStringView name : {u"Database=", u"Username=", u"Password="}) {
        if (aRest.size() >= name.size() && AsciiSame(aRest.left(name.size()), name))
            return true;
    }
    return false;
}

// Cuts aBody at each ';' that a login item follows and blanks the Password values. In
// "Password=a;b;Username=U" the first ';' belongs to the value, the second ends it, and the result
// is "Password=;Username=U".
QString WithoutPassword(const QString &aBody)
{
    QString out;
    qsizetype start = 0;
    while (start < aBody.size()) {
        qsizetype end = start;
        while (end < aBody.size() && !(aBody[end] == u';' && StartsLoginItem(QStringView(aBody).mid(end + 1))))
            ++end;
        const QStringView item = QStringView(aBody).mid(start, end - start);
        const qsizetype eq = item.indexOf(u'=');
        if (eq >= 0 && AsciiSame(item.left(eq), u"Password"))
            out += item.left(eq + 1);
        else
            out += item;
        // Puts back only a ';' that ended an item; a trailing one starts no login item and was
        // already copied with its item.
        if (end < aBody.size())
            out += u';';
        start = end + 1;
    }
    return out;
}

void Check(const TKX_MsgHeader &aHeader, const QString &aText)
{
    const struct
    {
        // A reference, so that the address test below can tell the Body from the other fields;
        // with a copy it would never match.
        const TKX_String &Field;
        const char16_t *Name;
    } fields[] = {{aHeader.FromServiceID, u"FromServiceID"},
                  {aHeader.FromClientID, u"FromClientID"},
                  {aHeader.ToClientIDs, u"ToClientIDs"},
                  {aHeader.ToServiceID, u"ToServiceID"},
                  {aHeader.SenderID, u"SenderID"},
                  {aHeader.TimeStamps, u"TimeStamps"},
                  {aHeader.Body, u"Body"}};
    for (const auto &f : fields) {
        const QString expected = PlainValue(aText, f.Name);
        if (KX_View(f.Field) != (&f.Field == &aHeader.Body ? WithoutPassword(expected) : expected))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    static TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
    const QString text = KX_FuzzText(aData, aSize);
    const TKX_String msgText = KX_ToKX(text);

    TKX_MsgHeader header;
    const TKX_MsgClientType kind = client->GetMsgType(msgText, header);
    Check(header, text);
    if (kind > msgUpdate)
        std::abort();

    // Any text must yield a message object, even an empty one or one of unknown MsgType.
    TKX_Ptr<IKX_Msg> msg = TKX_Ptr<IKX_Msg>::Adopt(KX_StandInParseMsg(&msgText));
    if (!msg)
        std::abort();
    TKX_MsgHeader again;
    msg->Header(again);
    // The header read through the object is held to the same expectation as the one from
    // GetMsgType, so the two ways cannot drift apart.
    Check(again, text);
    // Checks one direction only: an object with the login interface must come from a text of kind
    // msgLogin.
    if (TKX_Ptr<IKX_MsgLogin> login = msg.Query<IKX_MsgLogin>()) {
        if (kind != msgLogin)
            std::abort();
        TKX_MsgLoginData data;
        client->GetLoginData(login.Get(), data);
        if (!data.Password.IsEmpty()) // never carried, whatever the text says
            std::abort();
    }
    return 0;
}
