// uKX_Check_Text.h - making library output readable in one report line.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <string>
#include <string_view>
#include <vector>

namespace kx_check {

constexpr char16_t KGroupSeparator = 0x1D;

// aText as one printable line: U+001D becomes <GS>, CR <CR>, LF <LF>, other
// control characters <U+XXXX>; cut after aMax characters with a count of the rest.
std::string Visible(std::u16string_view aText, size_t aMax = 400);
std::string Visible(const TKX_String &aText, size_t aMax = 400);
// The same for bytes from the library (exception texts): invalid UTF-8 shows as \xNN.
std::string VisibleBytes(std::string_view aText, size_t aMax = 400);
// A quoted argument as a report shows it: "chk-1".
std::string Quoted(std::u16string_view aText);

struct TEntry
{
    std::u16string_view Name;
    std::u16string_view Value;
    bool HasEquals = false;
};
// Splits on U+001D; name is the text before the first '=', value after it.
std::vector<TEntry> SplitEntries(std::u16string_view aText);
// The first entry named aName (ASCII, compared without regard to case), or null.
const TEntry *FindEntry(const std::vector<TEntry> &aEntries, std::u16string_view aName);

std::u16string U16(std::string_view aAscii);
std::u16string_view View(const TKX_String &aText);

// Seconds as every report writes them: "3 s", "8.5 s", "0.25 s".
std::string FormatSeconds(double aSeconds);

// True when aA and aB are the same text without regard to case, code point by
// code point, as the program compares sender ids.
bool SameText(std::u16string_view aA, std::u16string_view aB);

// A C++ symbol or type name as written in source, or aName when it is none.
std::string Demangle(const std::string &aName);

// The exception being handled, as "std::invalid_argument: "text"" or "int (not a std::exception)".
std::string DescribeCurrentException();

// Text for XML attributes and elements; control characters were made visible before.
std::string XmlEscape(std::string_view aText);

} // namespace kx_check
