// Name–value rules shared by messages and the memo, and the time stamps of
// replies.

#include "uKX_Msg_NameValue.h"

#include <QTest>

#include <stdlib.h>
#include <time.h>

namespace {

// Appends each UTF-16 unit as it stands, with no check for valid pairs. The surrogate rows depend
// on this, since a lone 0xD801 could not be written as a character in a UTF-8 literal.
QString Units(std::initializer_list<char16_t> aUnits)
{
    QString text;
    for (char16_t unit : aUnits)
        text.append(QChar(unit));
    return text;
}

constexpr qint64 Second = 1000000000; // ns
constexpr qint64 Us = 1000;

// A stamp read from a text with aDigits fractional digits.
TKX_TimeStamp Stamp(qint64 aNs, int aDigits)
{
    // Starts at one second and loses a factor of ten per digit: 0 digits leave 1000000000 ns, 6
    // give 1000 ns and 9 give 1 ns. A tenth digit would make the integer division yield 0, so
    // aDigits must stay within 0 to 9.
    qint64 resolution = Second;
    for (int i = 0; i < aDigits; ++i)
        resolution /= 10;
    return {aNs, resolution};
}

} // namespace

// Qt Test pairs a test with its table by name: the slot with the suffix _data fills the rows, then
// the test slot runs once per row. Rename both together, or the test loses its rows. initTestCase
// runs once before them all.
class TTestNameValue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameTextAndFoldKey_data();
    void sameTextAndFoldKey();
    void msgValue_data();
    void msgValue();
    void parseTimeStamps_data();
    void parseTimeStamps();
};

void TTestNameValue::initTestCase()
{
    // Stamps are UTC; a local zone with daylight saving shows whether reading
    // them leans on local time anywhere. POSIX form: needs no zone database.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // Makes the C runtime take over the zone just set. It has to happen before the first
    // conversion of a time, hence here and not in the time stamp test.
    tzset();
}

void TTestNameValue::sameTextAndFoldKey_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    QTest::newRow("ASCII letters") << "SenderID"
                                   << "senderid" << true;
    QTest::newRow("ASCII, one digit apart") << "{A1}"
                                            << "{a2}" << false;
    QTest::newRow("prefix") << "abc"
                            << "ab" << false;
    QTest::newRow("empty") << ""
                           << "" << true;
    QTest::newRow("empty and a letter") << ""
                                        << "a" << false;
    QTest::newRow("German umlauts") << "ÄÖÜ"
                                    << "äöü" << true;
    QTest::newRow("Cyrillic") << "ЖЁ"
                              << "жё" << true;
    // Lower-casing alone would not pass here: Σ becomes σ, while ς is already lower case and
    // stays. Case folding takes both to σ.
    QTest::newRow("final sigma") << "ς"
                                 << "Σ" << true;
    QTest::newRow("Kelvin sign") << "\u212A"
                                 << "k" << true;
    QTest::newRow("capital sharp s") << "ẞ"
                                     << "ß" << true;
    // Folding maps one character to one character. A full folding would expand ß to "ss" and make
    // this pair equal.
    QTest::newRow("sharp s is not SS") << "ß"
                                       << "SS" << false;
    // İ has no one-to-one folding; its full folding is i followed by a combining dot, so it must
    // not match a plain i.
    QTest::newRow("dotted capital I is not i") << "İ"
                                               << "i" << false;
    QTest::newRow("titlecase digraph") << "ǅ"
                                       << "ǆ" << true;
    // 𐐀 is U+10400, stored as D801 DC00, and folds to U+10428, stored as D801 DC28. Neither half
    // has a case of its own, so the pair must be joined before folding.
    QTest::newRow("letters beyond the BMP") << "𐐀𐐁"
                                            << "𐐨𐐩" << true;
    QTest::newRow("different letters beyond the BMP") << "𐐀"
                                                      << "𐐩" << false;
    // No unit follows the surrogate, so a search for its second half must stop at the end of the
    // text. The letter in front still folds.
    QTest::newRow("lone high surrogate at the end") << "a" + Units({0xD801}) << "A" + Units({0xD801}) << true;
    // The unit after the high surrogate is no low surrogate, so it must be read as a letter of its
    // own and fold: a equals A.
    QTest::newRow("lone high surrogate before a letter") << Units({0xD801, u'a'}) << Units({0xD801, u'A'}) << true;
    QTest::newRow("lone low surrogate") << Units({0xDC00, u'x'}) << Units({0xDC00, u'X'}) << true;
    QTest::newRow("different lone surrogates") << Units({0xD801}) << Units({0xD802}) << false;
    // A detour through UTF-8 would replace the lone surrogate with U+FFFD and make these two texts
    // equal.
    QTest::newRow("lone surrogate and U+FFFD") << Units({0xD801}) << Units({0xFFFD}) << false;
    QTest::newRow("halves of a pair swapped") << Units({0xDC00, 0xD801}) << Units({0xD801, 0xDC00}) << false;
    // The first D801 stays alone and the second joins the unit after it, giving U+10400 on one
    // side and U+10428 on the other, which fold alike.
    QTest::newRow("lone high surrogate before a pair")
        << Units({0xD801, 0xD801, 0xDC00}) << Units({0xD801, 0xD801, 0xDC28}) << true;
    QTest::newRow("pair and a lone high surrogate with a letter")
        << Units({0xD801, 0xDC00}) << Units({0xD801, u'x'}) << false;
}

void TTestNameValue::sameTextAndFoldKey()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);

    QCOMPARE(KX_SameText(a, b), same);
    QCOMPARE(KX_SameText(b, a), same);
    QCOMPARE(KX_SameText(a, a), true);
    // The key stands in for KX_SameText where texts are looked up in a set.
    QCOMPARE(KX_FoldKey(a) == KX_FoldKey(b), same);
    // The key must itself be a text equal to its source, so folding may change case but nothing
    // else.
    QCOMPARE(KX_SameText(KX_FoldKey(a), a), true);
}

void TTestNameValue::msgValue_data()
{
    QTest::addColumn<QString>("text"); // "|" stands for U+001D
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("value");

    QTest::newRow("U+001D") << "MsgType=msgLogin|SenderID={A}|Status=ok"
                            << "SenderID" << true << "{A}";
    QTest::newRow("CR") << "MsgType=msgLogin\rSenderID={A}\rStatus=ok"
                        << "SenderID" << true << "{A}";
    QTest::newRow("LF") << "MsgType=msgLogin\nSenderID={A}\nStatus=ok"
                        << "SenderID" << true << "{A}";
    QTest::newRow("CR LF") << "MsgType=msgLogin\r\nSenderID={A}\r\nStatus=ok"
                           << "SenderID" << true << "{A}";
    QTest::newRow("mixed separators") << "a=1\r\nb=2|c=3\rd=4\ne=5"
                                      << "d" << true << "4";
    QTest::newRow("first entry") << "SenderID={A}|Status=ok"
                                 << "SenderID" << true << "{A}";
    QTest::newRow("last entry") << "Status=ok|SenderID={A}"
                                << "SenderID" << true << "{A}";
    QTest::newRow("name in another case") << "senderID={A}"
                                          << "SenderID" << true << "{A}";
    QTest::newRow("the first of two counts") << "SenderID={A}|SENDERID={B}"
                                             << "SenderID" << true << "{A}";
    // The name ends at the first '='; later ones belong to the value.
    QTest::newRow("value holding '='") << "Body=a=b=c|SenderID={A}"
                                       << "Body" << true << "a=b=c";
    // An empty value still counts as found. The text returned is the same as for a missing name,
    // so the flag alone tells the two apart.
    QTest::newRow("empty value") << "SenderID=|Status=ok"
                                 << "SenderID" << true << "";
    QTest::newRow("value ends the text") << "Status=ok|Body="
                                         << "Body" << true << "";
    QTest::newRow("empty name") << "=x|a=1"
                                << "" << true << "x";
    QTest::newRow("leading and doubled separators") << "||a=1||b=2|"
                                                    << "b" << true << "2";
    QTest::newRow("missing") << "MsgType=msgLogin|Status=ok"
                             << "SenderID" << false << "";
    QTest::newRow("empty text") << ""
                                << "SenderID" << false << "";
    QTest::newRow("entry without '='") << "SenderID|Status=ok"
                                       << "SenderID" << false << "";
    // A name counts only at the start of an entry. Here the entry is Body, and its value happens
    // to look like another entry.
    QTest::newRow("name inside a value") << "Body=SenderID={A}"
                                         << "SenderID" << false << "";
    QTest::newRow("longer name") << "XSenderID={A}|SenderIDs={B}"
                                 << "SenderID" << false << "";
    QTest::newRow("space before '='") << "SenderID ={A}"
                                      << "SenderID" << false << "";
}

void TTestNameValue::msgValue()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(bool, found);
    QFETCH(QString, value);
    // Applies to the whole text, so no row can use '|' as an ordinary character in a name or
    // value.
    text.replace(u'|', QChar(0x1D));

    // Starts as the opposite of the expected answer, so a call that never writes the flag fails in
    // found and missing rows alike.
    bool wasFound = !found;
    const QStringView result = KX_MsgValue(text, name, &wasFound);
    QCOMPARE(wasFound, found);
    QCOMPARE(result.toString(), value);
    // The flag is optional, and leaving it out must not change the value.
    QCOMPARE(KX_MsgValue(text, name).toString(), value);
}

void TTestNameValue::parseTimeStamps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<TKX_TimeStamp>>("expected"); // empty: unreadable

    // In nanoseconds this is about 1.8e18, well inside the qint64 limit of about 9.2e18.
    const qint64 noon = 1797336000 * Second; // 2026-12-15T12:00:00Z
    using L = QList<TKX_TimeStamp>;

    QTest::newRow("six fractional digits") << "2026-12-15T12:00:00.123456Z" << L{Stamp(noon + 123456 * Us, 6)};
    QTest::newRow("two points") << "2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z"
                                << L{Stamp(noon + 123456 * Us, 6), Stamp(noon + 123789 * Us, 6)};
    QTest::newRow("three points, spaces around")
        << " 2026-12-15T12:00:00Z ; 2026-12-15T12:00:01.5Z;2026-12-15T12:00:02.000001Z "
        << L{Stamp(noon, 0), Stamp(noon + 1500000 * Us, 1), Stamp(noon + 2000001 * Us, 6)};
    QTest::newRow("nine digits") << "2026-12-15T12:00:00.123456789Z" << L{Stamp(noon + 123456789, 9)};
    // The trailing zero counts: .120 is 120 ms read to three digits, so its resolution is 1000000
    // ns, not the 10000000 ns of .12.
    QTest::newRow("three digits") << "2026-12-15T12:00:00.120Z" << L{Stamp(noon + 120000 * Us, 3)};
    QTest::newRow("no fraction") << "2026-12-15T12:00:00Z" << L{Stamp(noon, 0)};
    QTest::newRow("one digit") << "2026-12-15T12:00:00.5Z" << L{Stamp(noon + 500000 * Us, 1)};
    // Zero nanoseconds is a valid stamp, which is why failure is shown by an empty list and not by
    // a zero.
    QTest::newRow("the epoch") << "1970-01-01T00:00:00Z" << L{Stamp(0, 0)};
    QTest::newRow("leap day") << "2000-02-29T23:59:59.999999Z" << L{Stamp(951868799 * Second + 999999 * Us, 6)};
    // In the zone set by initTestCase, clocks go back from 03:00 to 02:00 on this day, so 02:30
    // occurs twice. Taken as local time, the result would be one or two hours off.
    QTest::newRow("in the hour local time repeats")
        << "2026-10-25T02:30:00.000001Z" << L{Stamp(1792895400 * Second + 1 * Us, 6)};
    // Clocks jump from 02:00 to 03:00 on this day, so 02:30 does not exist locally, yet it is an
    // ordinary UTC time.
    QTest::newRow("in the hour local time skips")
        << "2026-03-29T02:30:00.000001Z" << L{Stamp(1774751400 * Second + 1 * Us, 6)};

    QTest::newRow("empty") << "" << L{};
    QTest::newRow("not a time") << "yesterday" << L{};
    QTest::newRow("no Z") << "2026-12-15T12:00:00.123456" << L{};
    QTest::newRow("offset instead of Z") << "2026-12-15T12:00:00+00:00" << L{};
    QTest::newRow("point without digits") << "2026-12-15T12:00:00.Z" << L{};
    QTest::newRow("comma as decimal sign") << "2026-12-15T12:00:00,5Z" << L{};
    QTest::newRow("ten fractional digits") << "2026-12-15T12:00:00.1234567890Z" << L{};
    QTest::newRow("letter in the fraction") << "2026-12-15T12:00:00.12a4Z" << L{};
    QTest::newRow("month 13") << "2026-13-15T12:00:00Z" << L{};
    QTest::newRow("30 February") << "2026-02-30T12:00:00Z" << L{};
    QTest::newRow("hour 25") << "2026-12-15T25:00:00Z" << L{};
    // The separator promises another point, and an empty one is unreadable.
    QTest::newRow("trailing ';'") << "2026-12-15T12:00:00Z;" << L{};
    // Minute 61 spoils the second point, and the whole text then counts as unreadable: the good
    // first point is not returned.
    QTest::newRow("one readable, one not") << "2026-12-15T12:00:00Z;2026-12-15T12:61:00Z" << L{};
}

void TTestNameValue::parseTimeStamps()
{
    QFETCH(QString, text);
    QFETCH(QList<TKX_TimeStamp>, expected);
    QCOMPARE(KX_ParseTimeStamps(text), expected);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include has to stay
// below, because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TTestNameValue)
#include "tst_Testform_NameValue.moc"
