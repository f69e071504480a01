#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Fuzz inputs are UTF-16 little-endian code units, so that every text can be
// reached: NUL characters, lone surrogates, any line break.
inline QString KX_FuzzText(const uint8_t *aData, size_t aSize)
{
    QString text(qsizetype(aSize / 2), Qt::Uninitialized);
    for (size_t i = 0; i + 1 < aSize; i += 2)
        text[qsizetype(i / 2)] = QChar(char16_t(aData[i] | (aData[i + 1] << 8)));
    return text;
}

// U+FFFF, a noncharacter, separates the parts of one input.
constexpr char16_t KX_FuzzPartSeparator = 0xFFFF;
