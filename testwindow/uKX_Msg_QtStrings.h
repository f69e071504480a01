#pragma once

#include "uKX_MsgClientIntf.h"

#include <QString>
#include <QStringView>

// Conversions between Qt's strings and the contract's. Both are UTF-16, so a
// view needs no copy.
inline TKX_String KX_ToKX(QStringView aText)
{
    return TKX_String(aText.utf16(), size_t(aText.size()));
}

inline QStringView KX_View(const TKX_String &aText) noexcept
{
    return QStringView(aText.Data(), qsizetype(aText.Length()));
}

inline QString KX_ToQt(const TKX_String &aText)
{
    return KX_View(aText).toString();
}
