// uKX_Check_Text.cpp

#include "uKX_Check_Text.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <exception>
#include <memory>
#include <typeinfo>

namespace kx_check {

namespace {

// Widens byte by byte without decoding, so aText must be zero-terminated ASCII; the callers here
// pass only literals and snprintf results.
void AppendAscii(std::u16string &aOut, const char *aText)
{
    while (*aText)
        aOut.push_back(static_cast<char16_t>(*aText++));
}

// One character as the report shows it.
void AppendVisible(std::u16string &aOut, char32_t aChar)
{
    switch (aChar) {
    case 0x1C:
        AppendAscii(aOut, "<FS>");
        return;
    case 0x1D:
        AppendAscii(aOut, "<GS>");
        return;
    case 0x1E:
        AppendAscii(aOut, "<RS>");
        return;
    case 0x1F:
        AppendAscii(aOut, "<US>");
        return;
    case u'\r':
        AppendAscii(aOut, "<CR>");
        return;
    case u'\n':
        AppendAscii(aOut, "<LF>");
        return;
    case u'\t':
        AppendAscii(aOut, "<TAB>");
        return;
    default:
        break;
    }
    // Controls, and what XML 1.0 cannot carry (lone surrogates, U+FFFE/U+FFFF).
    if (aChar < 0x20 || (aChar >= 0x7F && aChar < 0xA0) || (aChar >= 0xD800 && aChar <= 0xDFFF) || aChar == 0xFFFE
        || aChar == 0xFFFF) {
        char code[16];
        snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(aChar));
        AppendAscii(aOut, code);
    } else if (aChar >= 0x10000) {
        // A code point above U+FFFF needs a surrogate pair: for U+1F600 the offset is 0xF600,
        // whose high bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
        aOut.push_back(static_cast<char16_t>(0xD800 + ((aChar - 0x10000) >> 10)));
        aOut.push_back(static_cast<char16_t>(0xDC00 + ((aChar - 0x10000) & 0x3FF)));
    } else {
        aOut.push_back(static_cast<char16_t>(aChar));
    }
}

// The visible text as UTF-8, with the count of what was cut off.
std::string Finish(const std::u16string &aVisible, size_t aRest)
{
    std::string out = TKX_String(aVisible).ToUtf8();
    if (aRest > 0)
        out += "... (" + std::to_string(aRest) + " more)";
    return out;
}

} // namespace

// Five letters with aMax 3 come out as the first three followed by "... (2 more)".
std::string Visible(std::u16string_view aText, size_t aMax)
{
    std::u16string out;
    size_t shown = 0;
    size_t i = 0;
    for (; i < aText.size() && shown < aMax; ++shown) {
        char32_t c = aText[i++];
        // A valid pair is joined into one code point, so it counts once towards aMax and is never
        // cut in half. A lone surrogate stays as it is, and AppendVisible writes it as <U+D800> or
        // the like.
        if (c >= 0xD800 && c <= 0xDBFF && i < aText.size() && aText[i] >= 0xDC00 && aText[i] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (aText[i++] - 0xDC00);
        AppendVisible(out, c);
    }
    return Finish(out, aText.size() - i);
}

std::string Visible(const TKX_String &aText, size_t aMax)
{
    return Visible(View(aText), aMax);
}

std::string VisibleBytes(std::string_view aText, size_t aMax)
{
    std::u16string out;
    size_t shown = 0;
    size_t i = 0;
    const auto byte = [&](size_t aAt) { return static_cast<unsigned char>(aText[aAt]); };
    for (; i < aText.size() && shown < aMax; ++shown) {
        const unsigned char lead = byte(i);
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // start a sequence (0x80 to 0xBF, or 0xF8 and above).
        int more = lead < 0x80      ? 0
            : (lead & 0xE0) == 0xC0 ? 1
            : (lead & 0xF0) == 0xE0 ? 2
            : (lead & 0xF8) == 0xF0 ? 3
                                    : -1;
        char32_t c = more == 1 ? lead & 0x1F : more == 2 ? lead & 0x0F : more == 3 ? lead & 0x07 : lead;
        // The test for -1 must come first, because the cast would turn it into a huge number. The
        // second test keeps a sequence cut off by the end of the text from being read past it.
        bool ok = more >= 0 && i + static_cast<size_t>(more) < aText.size();
        for (int k = 1; ok && k <= more; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (byte(i + k) & 0x3F);
        }
        // The smallest code point each length may encode, indexed by more. The bytes C0 AF decode
        // to 0x2F, below 0x80, and are refused as overlong. The index is in range because ok is
        // false when more is -1.
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (c < minimum[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (!ok) {
            char code[8];
            snprintf(code, sizeof code, "\\x%02X", lead);
            AppendAscii(out, code);
            // Only the lead byte is consumed, so the next byte is tried as a new start: E2 41
            // shows as \xE2 and then A. The continue still counts the bad byte towards aMax.
            ++i;
            continue;
        }
        AppendVisible(out, c);
        i += static_cast<size_t>(more) + 1;
    }
    return Finish(out, aText.size() - i);
}

// Cuts after 80 characters; the count of the rest then stands inside the quotes.
std::string Quoted(std::u16string_view aText)
{
    return "\"" + Visible(aText, 80) + "\"";
}

// The entries are views into aText, whose storage must outlive them. Empty pieces are kept: an
// empty text gives one entry without a name or an equals sign, and a trailing separator adds
// another such entry.
std::vector<TEntry> SplitEntries(std::u16string_view aText)
{
    std::vector<TEntry> out;
    size_t start = 0;
    while (true) {
        const size_t end = aText.find(KGroupSeparator, start);
        const std::u16string_view item = aText.substr(start, end == std::u16string_view::npos ? end : end - start);
        TEntry entry;
        // Only the first equals sign splits, so "a=b=c" has the name "a" and the value "b=c".
        const size_t equals = item.find(u'=');
        entry.HasEquals = equals != std::u16string_view::npos;
        entry.Name = entry.HasEquals ? item.substr(0, equals) : item;
        entry.Value = entry.HasEquals ? item.substr(equals + 1) : std::u16string_view();
        out.push_back(entry);
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The result points into aEntries and is valid only while that vector is alive and unchanged.
// Pieces without an equals sign never match, even when their text is aName.
const TEntry *FindEntry(const std::vector<TEntry> &aEntries, std::u16string_view aName)
{
    // Folds A to Z only, so the result does not depend on the locale.
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    for (const TEntry &entry : aEntries) {
        if (!entry.HasEquals || entry.Name.size() != aName.size())
            continue;
        bool same = true;
        for (size_t i = 0; same && i < aName.size(); ++i)
            same = lower(entry.Name[i]) == lower(aName[i]);
        if (same)
            return &entry;
    }
    return nullptr;
}

// Each byte becomes one code unit with no UTF-8 decoding, hence ASCII only.
std::u16string U16(std::string_view aAscii)
{
    return std::u16string(aAscii.begin(), aAscii.end());
}

// Borrows the string's storage without adding a reference, so aText must outlive the view.
std::u16string_view View(const TKX_String &aText)
{
    return std::u16string_view(aText.Data(), aText.Length());
}

std::string FormatSeconds(double aSeconds)
{
    char text[32];
    if (aSeconds < 1)
        snprintf(text, sizeof text, "%.2g s", aSeconds);
    else
        snprintf(text, sizeof text, "%.1f s", aSeconds);
    std::string out = text;
    // Drops a zero decimal: "3.0 s" becomes "3 s", while "8.5 s" stays.
    const size_t zero = out.find(".0 s");
    if (zero != std::string::npos && zero + 4 == out.size())
        out.erase(zero, 2);
    return out;
}

namespace {

// The next code point of aText at aAt, a lone surrogate as itself.
char32_t NextCodePoint(std::u16string_view aText, size_t &aAt)
{
    char32_t c = aText[aAt++];
    if (c >= 0xD800 && c <= 0xDBFF && aAt < aText.size() && aText[aAt] >= 0xDC00 && aText[aAt] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (aText[aAt++] - 0xDC00);
    return c;
}

} // namespace

bool SameText(std::u16string_view aA, std::u16string_view aB)
{
    // The C library's case mapping (the tool runs in a UTF-8 locale) stands in for
    // simple case folding: equal when lower or upper case forms are equal.
    size_t i = 0, k = 0;
    while (i < aA.size() && k < aB.size()) {
        const auto a = static_cast<wint_t>(NextCodePoint(aA, i));
        const auto b = static_cast<wint_t>(NextCodePoint(aB, k));
        // Both mappings are tried because one can miss a match: the two small forms of Greek sigma
        // differ in lower case but share one capital.
        if (a != b && towlower(a) != towlower(b) && towupper(a) != towupper(b))
            return false;
    }
    // Both texts must be used up, or a mere prefix such as "ab" of "abc" would count as equal.
    return i == aA.size() && k == aB.size();
}

std::string Demangle(const std::string &aName)
{
    int status = 0;
    // The demangler returns a buffer from malloc, so the pointer must release it with free, not
    // delete.
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(aName.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? name.get() : aName;
}

// Call it only while an exception is being handled: the bare throw below ends the program when
// there is none.
std::string DescribeCurrentException()
{
    std::string type = "an unknown type";
    // The run-time names the type actually thrown, which the handlers below cannot do for a type
    // they catch only through its base or through the catch-all.
    if (const std::type_info *info = abi::__cxa_current_exception_type())
        type = Demangle(info->name());
    try {
        // Rethrows the current exception only to sort it by handler; each handler returns, so
        // nothing leaves this function from the rethrow itself.
        throw;
    } catch (const std::exception &e) {
        const char *what = e.what();
        if (!what || !*what)
            return type + " with an empty message";
        return type + ": \"" + VisibleBytes(what) + "\"";
    } catch (const char *text) {
        return type + " \"" + VisibleBytes(text ? text : "") + "\" (not a std::exception)";
    } catch (...) {
        return type + " (not a std::exception)";
    }
}

// Works on single bytes, which suits UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and pass through unchanged.
std::string XmlEscape(std::string_view aText)
{
    std::string out;
    out.reserve(aText.size());
    for (const char c : aText) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Visible() leaves no control character but these; XML keeps them as they are.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += "?";
            else
                out.push_back(c);
        }
    }
    return out;
}

} // namespace kx_check
