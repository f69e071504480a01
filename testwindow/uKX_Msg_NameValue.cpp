#include "uKX_Msg_NameValue.h"

#include <QDate>
#include <QDateTime>
#include <QList>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t GroupSeparator = 0x1D;

inline char32_t Fold(char32_t aCp) noexcept
{
    if (aCp < 0x80)
        return (aCp >= 'A' && aCp <= 'Z') ? aCp + 32 : aCp;
    return QChar::toCaseFolded(aCp);
}

inline char32_t NextCodePoint(QStringView aText, qsizetype &aPos) noexcept
{
    const char16_t c = aText[aPos++].unicode();
    if (QChar::isHighSurrogate(c) && aPos < aText.size() && QChar::isLowSurrogate(aText[aPos].unicode()))
        return QChar::surrogateToUcs4(c, aText[aPos++].unicode());
    return c;
}

inline bool IsBreak(char16_t aC) noexcept
{
    return aC == GroupSeparator || aC == u'\n' || aC == u'\r';
}

// The first break at or after aP, or aEnd. Eight code units at a time where
// the processor can: the search for breaks is most of what reading a message
// costs.
inline const char16_t *NextBreak(const char16_t *aP, const char16_t *aEnd) noexcept
{
#if defined(__SSE2__)
    const __m128i gs = _mm_set1_epi16(GroupSeparator);
    const __m128i cr = _mm_set1_epi16(u'\r');
    const __m128i lf = _mm_set1_epi16(u'\n');
    for (; aEnd - aP >= 8; aP += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(aP));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, gs), _mm_cmpeq_epi16(v, cr)), _mm_cmpeq_epi16(v, lf));
        if (const int mask = _mm_movemask_epi8(hit))
            return aP + __builtin_ctz(unsigned(mask)) / 2;
    }
#endif
    while (aP < aEnd && !IsBreak(*aP))
        ++aP;
    return aP;
}

} // namespace

bool KX_SameText(QStringView aA, QStringView aB) noexcept
{
    // Simple case folding keeps each code point in its plane, so texts of
    // different lengths are never the same.
    if (aA.size() != aB.size())
        return false;
    // Most texts that are the same are the same to the letter. An empty view
    // may have no data at all.
    if (aA.isEmpty() || memcmp(aA.utf16(), aB.utf16(), size_t(aA.size()) * sizeof(char16_t)) == 0)
        return true;
    qsizetype i = 0, j = 0;
    while (i < aA.size() && j < aB.size()) {
        const char16_t a = aA[i].unicode();
        const char16_t b = aB[j].unicode();
        if (a == b && a < 0xD800) {
            ++i, ++j;
            continue;
        }
        if (Fold(NextCodePoint(aA, i)) != Fold(NextCodePoint(aB, j)))
            return false;
    }
    return i == aA.size() && j == aB.size();
}

void KX_FoldInto(QStringView aText, char16_t *aOut) noexcept
{
    for (qsizetype i = 0; i < aText.size();) {
        const char16_t c = aText[i].unicode();
        if (c < 0x80) {
            *aOut++ = (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
            ++i;
            continue;
        }
        const char32_t cp = Fold(NextCodePoint(aText, i));
        if (QChar::requiresSurrogates(cp)) {
            *aOut++ = QChar::highSurrogate(cp);
            *aOut++ = QChar::lowSurrogate(cp);
        } else {
            *aOut++ = char16_t(cp);
        }
    }
}

QString KX_FoldKey(QStringView aText)
{
    QString key(aText.size(), Qt::Uninitialized);
    KX_FoldInto(aText, reinterpret_cast<char16_t *>(key.data()));
    return key;
}

bool KX_LineName(QStringView aLine, QStringView &aName) noexcept
{
    const qsizetype eq = aLine.indexOf(u'=');
    if (eq < 0)
        return false;
    aName = aLine.first(eq);
    return true;
}

QStringView KX_MsgValue(QStringView aText, QStringView aName, bool *aFound) noexcept
{
    // One pass over the text, without building the list of lines: splitting at
    // U+001D, CR, LF or CR LF only differs in empty lines, and those have no name.
    // A line is named aName when "=" follows its first aName.size() code units
    // and they are aName without regard to case; aName holds no "=", so that
    // "=" is the line's first.
    const qsizetype n = aName.size();
    const char16_t *p = aText.utf16();
    const char16_t *end = p + aText.size();
    if (std::find(aName.begin(), aName.end(), u'=') != aName.end())
        p = end; // no line's name holds "="
    while (p < end) {
        const char16_t *lineStart = p;
        p = NextBreak(p, end);
        if (p - lineStart > n && lineStart[n] == u'=' && KX_SameText(QStringView(lineStart, n), aName)) {
            if (aFound)
                *aFound = true;
            return QStringView(lineStart + n + 1, p);
        }
        if (p < end)
            ++p;
    }
    if (aFound)
        *aFound = false;
    return {};
}

QList<TKX_TimeStamp> KX_ParseTimeStamps(QStringView aTimeStamps)
{
    QList<TKX_TimeStamp> result;
    for (QStringView part : aTimeStamps.split(u';')) {
        part = part.trimmed();
        // Whole seconds through Qt, the fraction (up to nine digits) by hand, as
        // Qt reads no more than milliseconds.
        if (part.size() < 20 || !part.endsWith(u'Z'))
            return {};
        // Read as UTC: as local time, an hour a year would not exist.
        const QDateTime whole = QDateTime::fromString(part.first(19).toString() + u'Z', Qt::ISODate);
        if (!whole.isValid())
            return {};
        TKX_TimeStamp stamp{whole.toSecsSinceEpoch() * 1000000000, 1000000000};
        QStringView rest = part.sliced(19).chopped(1);
        if (!rest.isEmpty()) {
            if (rest.front() != u'.' || rest.size() < 2 || rest.size() > 10)
                return {};
            for (QChar c : rest.sliced(1)) {
                if (c.unicode() < '0' || c.unicode() > '9')
                    return {};
                stamp.ResolutionNs /= 10;
                stamp.Ns += (c.unicode() - '0') * stamp.ResolutionNs;
            }
        }
        result.append(stamp);
    }
    return result;
}
