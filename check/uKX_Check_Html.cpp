// uKX_Check_Html.cpp

#include "uKX_Check_Html.h"

#include "uKX_Check_Platform.h"
#include "uKX_Check_Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace kx_check {

namespace {

// Turns case results or benchmark records into one HTML page held in a single string and handed to
// platform::WriteWholeFile at the end. BenchPage runs first for a benchmark: it parses the child's
// records into a TBenchPage, which WriteHtml then draws through Histogram and StatsRow. For a run
// of cases WriteHtml sorts the results by Order and adds the details of each through Evidence.
// Text from outside goes through Esc before it enters the markup, and MarkSeparators works on text
// that is already escaped. The helpers share no changing state, so the one order that matters is
// BenchPage before WriteHtml.
std::string Esc(std::string_view aText)
{
    return XmlEscape(aText);
}

// Decimal text with a fixed number of digits, so 12.34 gives "12.3" with the default. The buffer
// holds 31 characters and snprintf cuts off what goes beyond; the values drawn here are far
// shorter.
std::string Fixed(double aValue, int aDigits = 1)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", aDigits, aValue);
    return text;
}

// Visible() marks separators and line breaks as <GS>, <CR>, <LF>: shown as marks.
std::string MarkSeparators(const std::string &aEscaped)
{
    // Looks for the escaped brackets, so aText must have gone through Esc already. In
    // "a&lt;GS&gt;b" the opening is at 1 and the closing at 7; the two characters between them,
    // "GS", become the span, and the search goes on at 11.
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t at = aEscaped.find("&lt;", start);
        if (at == std::string::npos)
            break;
        const size_t end = aEscaped.find("&gt;", at);
        // The distance includes the four characters of "&lt;", so a name of up to 10 characters is
        // marked. A missing or more distant closing bracket ends the loop, and the rest of the
        // text is then copied unmarked, later marks included.
        if (end == std::string::npos || end - at > 14)
            break;
        out += aEscaped.substr(start, at - start);
        out += "<span class=\"sep\">" + aEscaped.substr(at + 4, end - at - 4) + "</span>";
        start = end + 4;
    }
    // Covers text without any mark as well: start is then still 0 and the whole input comes back
    // unchanged.
    return out + aEscaped.substr(start);
}

// The class names here are a contract with the code below: PASS, FAIL, SKIP and ERROR are matched
// against what StatusWord returns, and sep, late, gap, judge and open are written out as literals.
// Renaming one on one side alone loses the styling without any error.
const char *KStyle = R"(
body{font:14px/1.45 system-ui,"DejaVu Sans",sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:18px 28px}
header h1{margin:0 0 4px;font-size:20px}
header .lib{font-family:"DejaVu Sans Mono",monospace;word-break:break-all}
main{padding:16px 28px;max-width:1100px}
.summary{display:flex;gap:10px;margin:10px 0 0}
.count{padding:4px 10px;border-radius:4px;font-weight:600}
.PASS{background:#d8f3dc;color:#1b5e20}.FAIL{background:#ffd6d6;color:#a00000}
.SKIP{background:#fff1c2;color:#7a5a00}.ERROR{background:#e7d6ff;color:#4b0082}
details{background:#fff;border:1px solid #dde1e7;border-radius:6px;margin:8px 0;padding:6px 12px}
summary{cursor:default;list-style:none;display:flex;gap:10px;align-items:baseline}
.badge{font-size:12px;font-weight:700;padding:1px 8px;border-radius:3px;min-width:44px;text-align:center}
.id{font-family:"DejaVu Sans Mono",monospace;font-weight:600}
.kind{color:#5b6372;font-size:12px}
.promise{color:#3b4252;border-left:3px solid #9aa5b8;padding-left:8px;margin:6px 0}
.reason{margin:6px 0;white-space:pre-wrap;word-break:break-word}
.evidence{font-family:"DejaVu Sans Mono",monospace;font-size:12px;background:#f3f4f6;padding:6px 8px;
border-radius:4px;overflow-x:auto;white-space:pre}
.sep{background:#ffe08a;color:#5a4300;border-radius:2px;padding:0 2px;margin:0 1px;font-size:11px}
.late{color:#a00000}.gap{color:#5b6372;font-style:italic}
table{border-collapse:collapse;margin:8px 0}td,th{padding:3px 10px;text-align:right;border-bottom:1px solid #e3e6eb}
th:first-child,td:first-child{text-align:left}
h2{font-size:17px;margin:22px 0 6px}
.judge{background:#d8f3dc;border-left:4px solid #1b5e20;padding:8px 12px;margin:12px 0}
.judge.open{background:#fff1c2;border-left-color:#7a5a00}
.chart{background:#fff;border:1px solid #dde1e7;border-radius:6px;padding:8px;margin:8px 0}
)";

// Sort key for WriteHtml, lower first: a failure gives 0, an error 1, a skip 2. A pass leaves the
// switch and gets 3, as would a value that the switch doesn't name, so that such a result sorts
// last.
int Order(TResult::TStatus aStatus)
{
    switch (aStatus) {
    case TResult::Fail:
        return 0;
    case TResult::Error:
        return 1;
    case TResult::Skip:
        return 2;
    case TResult::Pass:
        break;
    }
    return 3;
}

// Stands in for lines left out of the evidence: a count of 3 with "call" reads "... 3 more calls
// ...", a count of 1 has no plural s. aWhat goes into the markup unescaped, so it has to be a
// literal such as the two that Evidence passes.
std::string Gap(long aCount, const char *aWhat)
{
    return "<span class=\"gap\">... " + std::to_string(aCount) + " more " + aWhat + (aCount == 1 ? "" : "s")
        + " ...</span>\n";
}

// Builds up to three blocks, the last output, the messages and the calls, and leaves out a block
// that has no lines. A result without evidence gives an empty string. The line breaks inside the
// blocks count, because the evidence class keeps white space as it is.
std::string Evidence(const TResult &aResult)
{
    const TEvidence &evidence = aResult.Evidence;
    std::string messages;
    for (const TEvidenceLine &line : evidence.Messages) {
        // A line with Omitted above zero is a placeholder for that many messages; its other fields
        // are not read.
        if (line.Omitted > 0) {
            messages += Gap(line.Omitted, "message");
            continue;
        }
        // Escaping has to come before the marking. The other way round, Esc would turn the span
        // tags into visible text, and MarkSeparators would find no escaped brackets to work on.
        const std::string text = Esc(line.Thread) + ": " + (line.Late ? "late: " : "") + MarkSeparators(Esc(line.What));
        messages += line.Late ? "<span class=\"late\">" + text + "</span>\n" : text + "\n";
    }
    // One line per call; a call that never returned stands out.
    std::string trail;
    for (const TEvidenceLine &line : evidence.Calls) {
        if (line.Omitted > 0) {
            trail += Gap(line.Omitted, "call");
            continue;
        }
        const std::string text = Esc(line.Thread) + ": " + Esc(line.What);
        trail += line.Returned ? text + "\n" : "<span class=\"late\">" + text + "  (did not return)</span>\n";
    }
    std::string out;
    if (!aResult.LastOutput.empty()) {
        std::string tail;
        for (const std::string &line : aResult.LastOutput)
            tail += Esc(line) + "\n";
        out +=
            "<div>The case's last output (stdout and stderr):</div><div class=\"evidence output\">" + tail + "</div>";
    }
    if (!messages.empty())
        out += "<div>Messages as they arrived (the first ones, and every late one):</div><div class=\"evidence\">"
            + messages + "</div>";
    // CallCount is printed beside the trail because the trail may have gaps and then shows fewer
    // lines than there were calls.
    if (!trail.empty())
        out += "<div>Calls into the library, in order (" + std::to_string(evidence.CallCount)
            + " in all):</div><div class=\"evidence\">" + trail + "</div>";
    return out;
}

// A log-scaled histogram of the library's round trips beside the floor's.
std::string Histogram(const TBenchSeries &aLibrary, const TBenchSeries *aFloor)
{
    // Starting values for an empty range: the first filled bucket pulls both bounds in, and last
    // still at -1 afterwards means that neither series has a count.
    int first = KHistogramBuckets, last = -1;
    // Starts at 1 so that the divisor log10(1 + top) further down can't be zero. It is taken over
    // both series, which gives the library's bars and the floor's the same vertical scale.
    long top = 1;
    for (const TBenchSeries *series : {&aLibrary, aFloor}) {
        if (!series)
            continue;
        for (int i = 0; i < static_cast<int>(series->Counts.size()); ++i) {
            if (series->Counts[i] > 0) {
                first = std::min(first, i);
                last = std::max(last, i);
                top = std::max(top, series->Counts[i]);
            }
        }
    }
    if (last < 0)
        return "<p>No round trips to draw.</p>";
    // Whole decades, so that the axis reads 1 µs, 10 µs, ...
    first = first / KHistogramPerDecade * KHistogramPerDecade;
    // Rounds up to the last bucket of a decade, as first was rounded down to the first of one.
    // Filled buckets 23 to 41 become 20 to 49, which is 30 buckets of 22 units each on a plot 660
    // wide.
    last = (last / KHistogramPerDecade + 1) * KHistogramPerDecade - 1;
    const int buckets = last - first + 1;
    const double width = 720, height = 200, left = 50, bottom = 30, plot = width - left - 10;
    const double bar = plot / buckets;
    std::ostringstream svg;
    // The extra 30 units of width leave room for the label under the rightmost tick, which is
    // centred on the tick and so reaches past the plot.
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width + 30 << "\" height=\"" << height + bottom + 10
        << "\" role=\"img\" aria-label=\"round trips of " << Esc(aLibrary.Name) << "\">";
    svg << "<line x1=\"" << left << "\" y1=\"" << height << "\" x2=\"" << width - 10 << "\" y2=\"" << height
        << "\" stroke=\"#888\"/>";
    const auto draw = [&](const TBenchSeries &aSeries, const char *aColour, double aShift) {
        // The range comes from both series together, so one of them may have fewer counts than
        // last; the size check keeps the index inside.
        for (int i = first; i <= last && i < static_cast<int>(aSeries.Counts.size()); ++i) {
            const long count = aSeries.Counts[i];
            if (count == 0)
                continue;
            // The height is log-scaled too, so that the tail shows beside the peak.
            const double h = (height - 10) * std::log10(1.0 + count) / std::log10(1.0 + top);
            // A bucket is split into two halves: shift 0 puts the floor's bar in the left one,
            // shift 1 the library's in the right one. SVG counts y downwards, so a bar starts at
            // height - h. With top at 999 a count of 999 is 190 high and a count of 1 still about
            // 19.
            svg << "<rect x=\"" << Fixed(left + (i - first) * bar + aShift * bar / 2) << "\" y=\"" << Fixed(height - h)
                << "\" width=\"" << Fixed(bar / 2) << "\" height=\"" << Fixed(h) << "\" fill=\"" << aColour
                << "\"><title>" << count << "</title></rect>";
        }
    };
    if (aFloor)
        draw(*aFloor, "#9aa5b8", 0);
    draw(aLibrary, "#2f6fde", 1);
    // Runs to last + 1 so that the right edge gets a tick too. For buckets 20 to 49 the ticks are
    // at 20, 30, 40 and 50, labelled 10 µs, 100 µs, 1 ms and 10 ms.
    for (int decade = first; decade <= last + 1; decade += KHistogramPerDecade) {
        const double x = left + (decade - first) * bar;
        const double micros = KHistogramLow * std::pow(10.0, decade / KHistogramPerDecade);
        const std::string label = micros >= 1e6 ? Fixed(micros / 1e6, 0) + " s"
            : micros >= 1e3                     ? Fixed(micros / 1e3, 0) + " ms"
            : micros >= 1                       ? Fixed(micros, 0) + " µs"
                                                : Fixed(micros, 1) + " µs";
        svg << "<line x1=\"" << Fixed(x) << "\" y1=\"" << height << "\" x2=\"" << Fixed(x) << "\" y2=\"" << height + 5
            << "\" stroke=\"#888\"/><text x=\"" << Fixed(x) << "\" y=\"" << height + 18
            << "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#3b4252\">" << label << "</text>";
    }
    svg << "<rect x=\"" << left << "\" y=\"4\" width=\"10\" height=\"10\" fill=\"#2f6fde\"/><text x=\"" << left + 14
        << "\" y=\"13\" font-size=\"11\">library</text>";
    if (aFloor) {
        svg << "<rect x=\"" << left + 70 << "\" y=\"4\" width=\"10\" height=\"10\" fill=\"#9aa5b8\"/><text x=\""
            << left + 84 << "\" y=\"13\" font-size=\"11\">floor (cv ping-pong)</text>";
    }
    svg << "<text x=\"" << left - 6 << "\" y=\"" << height
        << "\" font-size=\"11\" text-anchor=\"end\" fill=\"#3b4252\">0</text>";
    svg << "</svg>";
    return svg.str();
}

// The cells follow Stats as it stands, so its order has to match the header row in WriteHtml: min,
// p50, p90, p99, max.
std::string StatsRow(const std::string &aName, const TBenchSeries &aSeries)
{
    std::string row = "<tr><td>" + Esc(aName) + "</td>";
    for (const double value : aSeries.Stats)
        row += "<td>" + Fixed(value) + "</td>";
    return row + "</tr>";
}

} // namespace

// Picks out three kinds of record and passes over the rest. FIG lines add up in the order sent,
// while a later JUDGE replaces an earlier one. A HIST text has four fields separated by tabs:
// name, who, statistics and counts, the last two as lists with commas.
TBenchPage BenchPage(const std::vector<TRecord> &aRecords)
{
    TBenchPage page;
    for (const TRecord &record : aRecords) {
        if (record.Kind == "FIG")
            page.Text += record.Text + "\n";
        if (record.Kind == "JUDGE")
            page.Judgement = record.Text;
        if (record.Kind != "HIST")
            continue;
        std::vector<std::string> fields;
        std::stringstream in(record.Text);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        // A HIST record with too few fields is dropped, because fields[3] is read below; fields
        // beyond the fourth are ignored.
        if (fields.size() < 4)
            continue;
        TBenchSeries series;
        series.Name = fields[0];
        series.Who = fields[1];
        std::stringstream stats(fields[2]), counts(fields[3]);
        // "1.5,2,9" gives three values. An item that isn't a number reads as 0 and keeps its
        // place, so the values after it don't shift.
        for (std::string value; std::getline(stats, value, ',');)
            series.Stats.push_back(std::strtod(value.c_str(), nullptr));
        for (std::string value; std::getline(counts, value, ',');)
            series.Counts.push_back(std::strtol(value.c_str(), nullptr, 10));
        page.Series.push_back(series);
    }
    return page;
}

bool WriteHtml(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
               const TBenchPage &aBench, std::string &aError)
{
    // Stays empty if the time can't be converted, and the page is then written without a date.
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm utc{};
    if (platform::UtcTime(now, utc))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M UTC", &utc);

    // The policy forbids the page to load or run anything; inline styles are the one exception,
    // without which the style element below would be ignored. A script or an image added to the
    // page would need a change here too.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                       "style-src 'unsafe-inline'\">"
                       "<title>KX_MsgClient_Check: "
        + Esc(VisibleBytes(aLibrary, 300)) + "</title><style>" + KStyle + "</style></head><body>\n";
    html += "<header><h1>KX_MsgClient_Check " + std::string(aBench.Series.empty() ? "report" : "benchmark")
        + "</h1><div class=\"lib\">" + Esc(VisibleBytes(aLibrary, 4096)) + "</div><div>" + stamp + "</div>";
    if (!aResults.empty()) {
        // Indexed directly by the status, so the status values must stay within 0 to 3; a fifth
        // status needs a larger array and a place in the list below.
        int counts[4] = {};
        for (const TResult &result : aResults)
            ++counts[result.Status];
        html += "<div class=\"summary\" id=\"summary\">";
        for (const TResult::TStatus status : {TResult::Fail, TResult::Error, TResult::Skip, TResult::Pass}) {
            // Failed, skipped and passed are shown even at zero, errors just when there are some.
            if (counts[status] > 0 || status != TResult::Error)
                html += std::string("<span class=\"count ") + StatusWord(status) + "\">"
                    + std::to_string(counts[status]) + " "
                    + (status == TResult::Pass       ? "passed"
                           : status == TResult::Fail ? "failed"
                           : status == TResult::Skip ? "skipped"
                                                     : "errors")
                    + "</span>";
        }
        html += "</div>";
    }
    html += "</header><main>\n";

    // Failures first, then errors, skips and passes, each in the list's order.
    std::vector<const TResult *> ordered;
    for (const TResult &result : aResults)
        ordered.push_back(&result);
    // Sorts pointers, so the results are neither copied nor moved. The sort must be a stable one,
    // since Order gives equal keys to results of the same status and their sequence would
    // otherwise be open.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TResult *a, const TResult *b) { return Order(a->Status) < Order(b->Status); });
    for (const TResult *result : ordered) {
        const char *word = StatusWord(result->Status);
        // Passes start folded and everything else starts open, so what needs reading is visible
        // without a click.
        html += std::string("<details") + (result->Status == TResult::Pass ? "" : " open") + " id=\"" + Esc(result->Id)
            + "\"><summary><span class=\"badge " + word + "\">" + word + "</span><span class=\"id\">" + Esc(result->Id)
            + "</span><span>" + Esc(result->Title) + "</span><span class=\"kind\">" + KindName(result->Kind)
            + "</span></summary>";
        if (result->Promise)
            html += "<div class=\"promise\">" + Esc(Cite(*result->Promise)) + "</div>";
        if (!result->Text.empty())
            html += "<div class=\"reason\">" + MarkSeparators(Esc(result->Text)) + "</div>";
        html += Evidence(*result) + "</details>\n";
    }

    if (!aBench.Series.empty()) {
        // The verdict on the figures first: a reader must not take noise for a result.
        if (!aBench.Judgement.empty()) {
            // Recognises an undecided verdict by its wording, "too wide" anywhere or "No goal" at
            // the start, and colours it as open instead of as a success. Whoever rewords the JUDGE
            // record must keep these phrases in step.
            const bool open =
                aBench.Judgement.find("too wide") != std::string::npos || aBench.Judgement.rfind("No goal", 0) == 0;
            html += std::string("<div class=\"judge") + (open ? " open" : "") + "\" id=\"judgement\">"
                + Esc(aBench.Judgement) + "</div>";
        }
        html += "<h2>Round trips, from the request call to DoOnMsg</h2>";
        // The floor is looked up before any chart is drawn, so its place among the records doesn't
        // matter. With several the last one counts; with none the charts show the library alone.
        const TBenchSeries *floor = nullptr;
        for (const TBenchSeries &series : aBench.Series) {
            if (series.Who == "floor")
                floor = &series;
        }
        for (const TBenchSeries &series : aBench.Series) {
            if (series.Who != "library")
                continue;
            html += "<div class=\"chart\"><h3>" + Esc(series.Name) + "</h3>" + Histogram(series, floor)
                + "<table><tr><th>microseconds</th><th>min</th><th>p50</th><th>p90</th><th>p99</th><th>max</th></tr>";
            if (floor)
                html += StatsRow("floor (cv ping-pong)", *floor);
            html += StatsRow(series.Name, series) + "</table></div>";
        }
        html += "<h2>Figures</h2><div class=\"evidence\">" + Esc(aBench.Text) + "</div>";
    }
    html += "</main></body></html>\n";
    // The outcome of the write is the result of the whole function, with aError handed through for
    // the reason.
    return platform::WriteWholeFile(aFile, html, aError);
}

} // namespace kx_check
