#pragma once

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

// Microseconds since the Unix epoch of the points in time of a "TimeStamps"
// entry: ISO 8601 UTC times ("2026-12-15T12:00:00.123456Z") separated by ";".
// Empty when any of them cannot be read.
QList<qint64> KX_ParseTimeStamps(QStringView aTimeStamps);
