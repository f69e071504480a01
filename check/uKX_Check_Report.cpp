// uKX_Check_Report.cpp

#include "uKX_Check_Report.h"

#include "uKX_Check_Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace kx_check {

namespace {

const char *StatusWord(TResult::TStatus aStatus)
{
    return aStatus == TResult::Pass ? "PASS" : aStatus == TResult::Fail ? "FAIL" : "SKIP";
}

std::string Number(double aSeconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", aSeconds);
    return text;
}

// Captured output, line by line, with whatever XML cannot carry made visible.
std::string OutputText(const std::string &aOutput)
{
    std::string out;
    size_t start = 0;
    while (start < aOutput.size()) {
        size_t end = aOutput.find('\n', start);
        if (end == std::string::npos)
            end = aOutput.size();
        out += VisibleBytes(std::string_view(aOutput).substr(start, end - start), 1000) + "\n";
        start = end + 1;
    }
    return out;
}

} // namespace

std::string ReportLine(const TResult &aResult)
{
    std::string line = std::string(StatusWord(aResult.Status)) + " " + aResult.Id + " " + aResult.Title;
    if (!aResult.Text.empty())
        line += ": " + aResult.Text;
    return line;
}

std::string Summary(const std::vector<TResult> &aResults)
{
    int counts[3] = {};
    for (const TResult &result : aResults)
        ++counts[result.Status];
    return std::to_string(counts[TResult::Pass]) + " passed, " + std::to_string(counts[TResult::Fail]) + " failed, "
        + std::to_string(counts[TResult::Skip]) + " skipped";
}

bool WriteJUnit(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
                std::string &aError)
{
    int counts[3] = {};
    double total = 0;
    for (const TResult &result : aResults) {
        ++counts[result.Status];
        total += result.Seconds;
    }
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm utc{};
    if (gmtime_r(&now, &utc))
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    const std::string counters = " tests=\"" + std::to_string(aResults.size()) + "\" failures=\""
        + std::to_string(counts[TResult::Fail]) + "\" skipped=\"" + std::to_string(counts[TResult::Skip])
        + "\" errors=\"0\" time=\"" + Number(total) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"KX_MsgClient_Check\"" + counters + ">\n";
    xml += "  <testsuite name=\"KX_MsgClient_Check\"" + counters + " timestamp=\"" + stamp + "\">\n";
    xml += "    <properties>\n      <property name=\"library\" value=\"" + XmlEscape(VisibleBytes(aLibrary, 4096))
        + "\"/>\n    </properties>\n";
    for (const TResult &result : aResults) {
        const std::string group = result.Id.substr(0, result.Id.find('.'));
        xml += "    <testcase classname=\"KX_MsgClient_Check." + XmlEscape(group) + "\" name=\"" + XmlEscape(result.Id)
            + "\" time=\"" + Number(result.Seconds) + "\">\n";
        const std::string text = XmlEscape(result.Text);
        if (result.Status == TResult::Fail)
            xml += "      <failure message=\"" + text + "\">" + XmlEscape(result.Title) + ": " + text + "</failure>\n";
        else if (result.Status == TResult::Skip)
            xml += "      <skipped message=\"" + text + "\"/>\n";
        else if (!text.empty())
            xml += "      <system-out>" + text + "</system-out>\n";
        if (result.Status == TResult::Fail && !result.Output.empty())
            xml += "      <system-err>" + XmlEscape(OutputText(result.Output)) + "</system-err>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";

    std::ofstream file(aFile, std::ios::binary | std::ios::trunc);
    if (!file || !file.write(xml.data(), static_cast<std::streamsize>(xml.size())) || !file.flush()) {
        aError = aFile + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace kx_check
