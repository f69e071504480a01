// Writes the fuzzers' seed corpora: the cases the test window and the stand-in
// library are known to meet, as UTF-16LE files.
//   kx_fuzz_seeds <folder>   makes <folder>/msgpath, msgpath-large and msgtext

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <iterator>

namespace {

const QString GS(QChar(0x1D));
// Must stay equal to KX_FuzzPartSeparator: the message path target cuts its input at the first
// one, memo before it and message after it.
const QString Part(QChar(0xFFFF));

// Pads aNumber to two digits, so 3 gives "seed-03". The folder must exist already, since QFile
// creates none.
void Write(const QString &aFolder, int aNumber, const QString &aText)
{
    QFile f(QStringLiteral("%1/seed-%2").arg(aFolder).arg(aNumber, 2, 10, QChar(u'0')));
    if (!f.open(QIODevice::WriteOnly))
        return;
    QByteArray bytes;
    bytes.reserve(aText.size() * 2);
    // Low byte first on any host, the order KX_FuzzText reads. Going unit by unit keeps lone
    // surrogates and NULs, which a text encoder could replace.
    for (QChar c : aText)
        bytes.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    f.write(bytes);
}

// Puts aN into the first group as eight hex digits: Id(10) starts with "{0000000A-". The upper
// case lets a seed that lowers an id test the comparison of names.
QString Id(int aN)
{
    return QStringLiteral("{%1-4A1B-4C2D-8E3F-0123456789AB}").arg(aN, 8, 16, QChar(u'0')).toUpper();
}

// Builds a full login reply whose entries are joined by aSep, so the same reply can be written
// with each kind of line break. The sender id appears three times: as SenderID, in ToClientIDs and
// as the Username in the Body.
QString Reply(const QString &aSenderID, const QString &aSep = GS)
{
    return QStringList{QStringLiteral("MsgType=msgLogin"),
                       QStringLiteral("SenderID=") + aSenderID,
                       QStringLiteral("FromServiceID=KX_StandIn"),
                       QStringLiteral("FromClientID={5B1A3C2D-0000-4000-8000-000000000001}"),
                       QStringLiteral("ToClientIDs=") + aSenderID,
                       QStringLiteral("ToServiceID=Login"),
                       QStringLiteral("TimeStamps=2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z"),
                       QStringLiteral("Body=Database=KX_StandIn;Username=") + aSenderID,
                       QStringLiteral("Status=accepted")}
        .join(aSep);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx_fuzz_seeds <folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString msgpath = root + QStringLiteral("/msgpath");
    const QString msgtext = root + QStringLiteral("/msgtext");
    QDir().mkpath(msgpath);
    QDir().mkpath(msgtext);
    // Replies as they cross the wire to the NATS library: UTF-8 bytes.
    const QString natsreply = root + QStringLiteral("/natsreply");
    QDir().mkpath(natsreply);
    // An array, not a pointer, so that sizeof counts past the NUL inside it; the minus one below
    // drops only the terminator.
    static const char KBinary[] = "\xFF\xFE\x00\x1DSenderID=x\x1D\xF0\x9F\x98\x80";
    // Written as raw bytes, not through Write, because the reply target takes its input undecoded.
    // The second seed has an empty TimeStamps and byte sequences that are not valid UTF-8.
    const QByteArray replies[] = {
        QByteArrayLiteral("MsgType=msgLogin\x1DSenderID={0A}\x1D"
                          "FromServiceID=svc\x1DTimeStamps=2026-12-16T06:00:00.000001Z;2026-12-16T06:00:00.000002Z"
                          "\x1D"
                          "Body=Database=svc;Username={0A}\x1DStatus=accepted"),
        QByteArrayLiteral("TimeStamps=\r\nSenderID=\xC3\x28\x1DMsgType=\xED\xA0\x80"),
        QByteArray(KBinary, sizeof(KBinary) - 1),
    };
    for (int i = 0; i < int(std::size(replies)); ++i) {
        QFile f(natsreply + QStringLiteral("/seed-%1").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(replies[i]) != replies[i].size())
            return 1;
    }

    // Ten waiting lines, Id(1) to Id(10); a reply to Id(5) should change the fifth and leave the
    // others.
    QStringList burst;
    for (int i = 1; i <= 10; ++i)
        burst << Id(i) + QStringLiteral("=Req.");
    const QString memo = burst.join(u'\n');
    // Lines a user could type: no '=', an empty name, a name twice in different case, non-ASCII
    // letters, a lone surrogate and a NUL. A message without a SenderID has an empty sender, which
    // matches "=typed" and turns it into "=done".
    const QString typed = QStringList{QStringLiteral("Memo1"),
                                      QStringLiteral("=typed"),
                                      QStringLiteral("dup=1"),
                                      QStringLiteral("DUP=2"),
                                      QString::fromUtf8("ÄÖÜ=x"),
                                      QStringLiteral("a") + QChar(0xD800) + QStringLiteral("=lone"),
                                      QStringLiteral("nul") + QChar(0) + QStringLiteral("=x"),
                                      Id(3) + QStringLiteral("=Req.")}
                              .join(u'\n');
    const QString megabyteLine = QString(1 << 20, QChar(u'x')) + QStringLiteral("=Req.");

    // The order fixes the seed numbers. The first four differ only in the separator. With two
    // SenderID entries the first counts, so Id(2) is answered and Id(3) stays. The sender "dUp"
    // meets "dup=1" before "DUP=2", and that line becomes "dUp=done". Id(99) matches no line, so
    // that memo must stay as it is.
    const QStringList paths{
        memo + Part + Reply(Id(5)),
        memo + Part + Reply(Id(5), QStringLiteral("\r")),
        memo + Part + Reply(Id(5), QStringLiteral("\n")),
        memo + Part + Reply(Id(5), QStringLiteral("\r\n")),
        memo + Part + Reply(Id(5).toLower()).replace(QStringLiteral("SenderID"), QStringLiteral("senderid")),
        memo + Part + QStringLiteral("SenderID=") + Id(2) + GS + QStringLiteral("SenderID=") + Id(3),
        typed + Part + QStringLiteral("MsgType=msgLogin") + GS + QStringLiteral("Status=accepted"),
        typed + Part + QStringLiteral("SenderID=dUp"),
        typed + Part + QString::fromUtf8("SenderID=äöü"),
        typed + Part + QStringLiteral("SenderID=a") + QChar(0xD800),
        typed + Part + QStringLiteral("\r\n\rSenderID=nul") + QChar(0) + QStringLiteral("\n\r"),
        QStringLiteral("Memo1") + Part + Reply(Id(99)),
        QStringLiteral("Memo1") + Part,
    };
    for (int i = 0; i < paths.size(); ++i)
        Write(msgpath, i, paths[i]);
    // Megabyte lines slow every mutation down: they are run, not mutated.
    const QString large = root + QStringLiteral("/msgpath-large");
    QDir().mkpath(large);
    // The names are 1048576 letters long and differ only in case, so a comparison has to run to
    // their end before it can match.
    Write(large, 0, megabyteLine + Part + QStringLiteral("SenderID=") + QString(1 << 20, QChar(u'X')));
    // The first separator ends the empty Body; the other 1048575 make empty entries that a parser
    // must pass before it reaches the SenderID.
    Write(large, 1,
          memo + Part + QStringLiteral("Body=") + QString(1 << 20, QChar(0x1D)) + QStringLiteral("SenderID=") + Id(4));

    // These hold a message alone, without Part, since the parser target reads its whole input as
    // one text. The lowered reply still has to fill the header, as names ignore ASCII case. For
    // the login text with a password the expected Body is "Database=D;Username=U;Password=". The
    // last one makes an empty file.
    const QStringList texts{
        Reply(Id(1)),
        Reply(Id(1)).replace(QStringLiteral("msgLogin"), QStringLiteral("msgUpdate")),
        Reply(Id(1), QStringLiteral("\r\n")).toLower(),
        QStringLiteral("SenderID=a") + GS + QStringLiteral("senderid=b") + GS + QStringLiteral("Body=x=y"),
        QStringLiteral("MsgType=msgClientList") + GS + QStringLiteral("Body=Clients=A,B"),
        QStringLiteral("MsgType=nonsense") + GS + GS + QStringLiteral("=") + GS + QStringLiteral("noequals"),
        QStringLiteral("MsgType=msgLogin") + GS + QStringLiteral("Body=Database=D;Username=U;Password=secret"),
        QString(),
    };
    for (int i = 0; i < texts.size(); ++i)
        Write(msgtext, i, texts[i]);
    return 0;
}
