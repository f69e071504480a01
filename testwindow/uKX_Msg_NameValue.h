#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// Name–value text as the test window reads it, in messages and in its memo alike:
// a line's name is the text before its first "=", its value the text after it;
// a line without "=" has no name. Names compare without regard to case, by
// Unicode simple case folding of each code point.

// True when aA and aB are the same text without regard to case.
bool KX_SameText(QStringView aA, QStringView aB) noexcept;

// A key that is equal for exactly the texts that KX_SameText calls the same.
QString KX_FoldKey(QStringView aText);
// The same key written to aOut, which has room for aText.size() code units:
// folding keeps every code point in its plane, so the key is as long as aText.
void KX_FoldInto(QStringView aText, char16_t *aOut) noexcept;

// The name of aLine, or false when it has none.
bool KX_LineName(QStringView aLine, QStringView &aName) noexcept;

// The value of the first entry named aName in a message text whose entries are
// separated by U+001D, CR, LF or CR LF. aFound says whether there was one; a
// missing entry has the empty value.
QStringView KX_MsgValue(QStringView aText, QStringView aName, bool *aFound = nullptr) noexcept;

// One point in time of a "TimeStamps" entry: nanoseconds since the Unix epoch
// as the text gives them, and the resolution of the text. A stamp with three
// fractional digits stands for a time somewhere in [Ns, Ns + ResolutionNs).
struct TKX_TimeStamp
{
    qint64 Ns = 0;
    qint64 ResolutionNs = 1;
    friend bool operator==(const TKX_TimeStamp &, const TKX_TimeStamp &) = default;
};

// The points in time of a "TimeStamps" entry: ISO 8601 UTC times with up to nine
// fractional digits ("2026-12-15T12:00:00.123456Z") separated by ";". Empty
// when any of them cannot be read.
QList<TKX_TimeStamp> KX_ParseTimeStamps(QStringView aTimeStamps);
