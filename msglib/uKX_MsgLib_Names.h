// uKX_MsgLib_Names.h - the one comparison of names and words of our libraries.

#pragma once

#include <string_view>
#include <type_traits>

namespace kx_msglib {

// Equal without regard to the case of ASCII letters: entry names of a message
// text (UTF-16) and the words of an option (8-bit) alike. Other characters must
// match exactly, so that no locale can make two names equal.
template <class TChar>
bool SameName(std::basic_string_view<TChar> a, std::type_identity_t<std::basic_string_view<TChar>> b) noexcept
{
    const auto lower = [](TChar c) { return (c >= TChar('A') && c <= TChar('Z')) ? TChar(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace kx_msglib
