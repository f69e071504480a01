// uKX_Check_Outcome.cpp - what a case's process left behind, read the same way
// whichever platform ran it: its records and the last lines of its output.
// Nothing here knows how the process was started or how it ended.

#include "uKX_Check_Child.h"

#include "uKX_Check_Text.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kx_check {

std::vector<std::string> TChildOutcome::LastLines(size_t aCount) const
{
    // The lines, without empty ones, as [begin, end) offsets.
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    while (start < Output.size()) {
        size_t end = Output.find('\n', start);
        if (end == std::string::npos)
            end = Output.size();
        size_t last = end;
        while (last > start && (Output[last - 1] == '\r' || Output[last - 1] == ' '))
            --last;
        if (last > start)
            lines.emplace_back(start, last);
        start = end + 1;
    }
    const auto text = [&](size_t aIndex) {
        return VisibleBytes(
            std::string_view(Output).substr(lines[aIndex].first, lines[aIndex].second - lines[aIndex].first), 300);
    };
    const size_t first = lines.size() > aCount ? lines.size() - aCount : 0;
    std::vector<std::string> out;
    // A run-time's own words may come before a long backtrace: the last line
    // that names a panic, a failed assertion or a sanitizer's finding leads.
    static const char *const marks[] = {"panicked at",      "panic: ",   "Assertion",      "assertion failed",
                                        "terminate called", "Sanitizer", "runtime error:", "fatal error:"};
    for (size_t i = first; i-- > 0;) {
        const std::string_view line = std::string_view(Output).substr(lines[i].first, lines[i].second - lines[i].first);
        if (std::any_of(std::begin(marks), std::end(marks),
                        [&](const char *aMark) { return line.find(aMark) != std::string_view::npos; })) {
            out.push_back(text(i));
            if (i + 1 < first)
                out.push_back("... (" + std::to_string(first - i - 1) + (first - i - 1 == 1 ? " line)" : " lines)"));
            break;
        }
    }
    for (size_t i = first; i < lines.size(); ++i)
        out.push_back(text(i));
    return out;
}

const TRecord *TChildOutcome::Last(const char *aKind) const
{
    for (auto it = Records.rbegin(); it != Records.rend(); ++it) {
        if (it->Kind == aKind)
            return &*it;
    }
    return nullptr;
}

} // namespace kx_check
