// uKX_Check_Report.cpp

#include "uKX_Check_Report.h"

#include "uKX_Check_Platform.h"
#include "uKX_Check_Text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kx_check {

namespace {

// Turns what a case's process recorded, and how that process ended, into a verdict, and the
// verdicts into text lines and a JUnit XML file. MakeVerdict has MakeEvidence condense the
// records, picks the recorded verdict, weighs it against the process's ending and then decides
// whether a failure counts as one. The TResult it returns feeds ReportLine, Summary and
// WriteJUnit. Both reports take their explanation from Reason, so they give the same words for the
// same result.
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
        // Steps over the newline. Output that ends in one gives no extra empty line, while empty
        // lines in the middle are kept.
        start = end + 1;
    }
    return out;
}

// Lines of aAll with aKeep set, each run of the others as one gap.
std::vector<TEvidenceLine> Kept(const std::vector<TEvidenceLine> &aAll, const std::vector<bool> &aKeep)
{
    std::vector<TEvidenceLine> out;
    for (size_t i = 0; i < aAll.size(); ++i) {
        if (aKeep[i]) {
            out.push_back(aAll[i]);
        } else if (!out.empty() && out.back().Omitted > 0) {
            // A positive Omitted is what marks a gap, so kept lines must come in with zero.
            // Keeping the first and last of four lines gives a line, one gap of 2, and a line.
            ++out.back().Omitted;
        } else {
            TEvidenceLine gap;
            gap.Omitted = 1;
            out.push_back(gap);
        }
    }
    return out;
}

} // namespace

TEvidence MakeEvidence(const std::vector<TRecord> &aRecords)
{
    // Bounds of what is shown; what is left out is counted.
    const size_t edge = 12;     // the first and the last calls
    // The window starts four before the fault's index and ends before index + 4: a fault at 10
    // keeps calls 6 to 13.
    const size_t around = 4;    // calls before and after each fault
    const size_t others = 200;  // calls that are no request
    const size_t messages = 12; // the first messages
    TEvidence out;
    std::vector<TEvidenceLine> calls, msgs;
    std::vector<size_t> faults; // indexes into calls: where a late message came, or a call that never returned
    for (const TRecord &record : aRecords) {
        if (record.Kind != "STEP" && record.Kind != "RET" && record.Kind != "MSG")
            continue;
        // The text is a thread name, a tab, and the call or message. Without a tab the whole text
        // becomes the thread and What stays empty.
        const size_t tab = record.Text.find('\t');
        TEvidenceLine line;
        line.Thread = record.Text.substr(0, tab);
        line.What = tab == std::string::npos ? std::string() : record.Text.substr(tab + 1);
        if (record.Kind == "MSG") {
            // The prefix is the one the probes put before late messages and late calls. It becomes
            // a flag here, and its six characters are cut from the text.
            line.Late = line.What.rfind("late: ", 0) == 0;
            if (line.Late) {
                line.What.erase(0, 6);
                // The number of calls so far is the index of the next call to begin, so the window
                // covers the calls on both sides of the late message. It may equal the final size
                // if no call follows.
                faults.push_back(calls.size());
            }
            msgs.push_back(line);
        } else if (record.Kind == "STEP") {
            // A call counts as open until a RET record from its thread matches it, so one that
            // never returned stays marked.
            line.Returned = false;
            calls.push_back(line);
        } else {
            // The latest open call of that thread with that text has returned.
            for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
                // Searching from the back pairs a return with the innermost of several equal
                // calls. The thread must match as well, since records of different threads
                // interleave. A return without an open call changes nothing.
                if (!it->Returned && it->Thread == line.Thread && it->What == line.What) {
                    it->Returned = true;
                    break;
                }
            }
        }
    }
    std::vector<bool> keep(calls.size(), false);
    size_t otherCount = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].Returned)
            faults.push_back(i);
        const bool request = calls[i].What.rfind("DoRequest", 0) == 0;
        // The order of the tests matters: otherCount grows only for calls that no earlier test
        // keeps, so the edges and open calls do not use up the 200. With 30 calls the edges are 0
        // to 11 and 18 to 29; with 24 or fewer every call is kept.
        keep[i] = i < edge || i + edge >= calls.size() || !calls[i].Returned || (!request && otherCount++ < others);
    }
    for (const size_t at : faults) {
        // The comparison avoids wrapping below zero for a fault near the start, and the upper
        // bound handles a fault index past the last call.
        for (size_t i = at > around ? at - around : 0; i < std::min(calls.size(), at + around); ++i)
            keep[i] = true;
    }
    // The full number, taken before the cut, so a reader can tell how much the shown lines stand
    // for.
    out.CallCount = static_cast<long>(calls.size());
    out.Calls = Kept(calls, keep);

    std::vector<bool> keepMsg(msgs.size(), false);
    // Late messages are kept however many came before them.
    for (size_t i = 0; i < msgs.size(); ++i)
        keepMsg[i] = i < messages || msgs[i].Late;
    out.MessageCount = static_cast<long>(msgs.size());
    out.Messages = Kept(msgs, keepMsg);
    return out;
}

TResult MakeVerdict(const TCaseInfo &aCase, const TChildOutcome &aOutcome, double aTimeout, bool aStrict)
{
    TResult result;
    result.Id = aCase.Id;
    result.Title = aCase.Title;
    result.Kind = aCase.Kind;
    result.Promise = aCase.Promise;
    result.Seconds = aOutcome.Seconds;
    result.Output = aOutcome.Output;
    result.Evidence = MakeEvidence(aOutcome.Records);
    // A CITE record means the case reported on its second promise, so that one is quoted and
    // judged instead. Without a second promise the record has no effect.
    if (aCase.AlsoPromise && aOutcome.Last("CITE"))
        result.Promise = aCase.AlsoPromise;
    const std::string ending = aOutcome.Failure(aTimeout);
    const TRecord *verdict = nullptr;
    // The first word in this order that has a record decides, whatever other verdict records there
    // are.
    for (const char *word : {"PASS", "FAIL", "SKIP", "ERROR"}) {
        if (!verdict)
            verdict = aOutcome.Last(word);
    }
    const bool exiting = aOutcome.Last("EXITING") != nullptr;
    if (!verdict) {
        // The case never gave a verdict, so the way the process ended is the only explanation.
        // Status keeps the value a new TResult has.
        result.Text = ending;
    } else if (verdict->Kind == "PASS" && exiting && !ending.empty()) {
        // The case's work passed; the process then ended as the program ends.
        result.Status = TResult::Fail;
        result.Text = "every listener had left and exit() was called; then " + ending;
    } else if (verdict->Kind == "PASS") {
        // A recorded pass is not enough: the process must also have ended without a failure.
        result.Status = ending.empty() ? TResult::Pass : TResult::Fail;
        result.Text = ending.empty() ? verdict->Text : "passed, then " + ending;
    } else {
        result.Status = verdict->Kind == "FAIL" ? TResult::Fail
            : verdict->Kind == "SKIP"           ? TResult::Skip
                                                : TResult::Error;
        result.Text = verdict->Text;
        // The ending is added only when the process did not exit by itself; after a plain exit the
        // case's own text says enough.
        if (!ending.empty() && aOutcome.End != TChildOutcome::Exited)
            result.Text += "; then the process " + ending;
    }
    // Only a broken promise fails (with --strict, a recommendation too); the
    // rest says what the library does instead.
    // A promise cited by a recommended case's FAIL binds: the library broke
    // it on that path.
    const bool citesPromise = result.Promise != aCase.Promise && KindOf(*result.Promise) == TKind::Promise;
    // A failed recommended case thus stays a failure only with aStrict, or when CITE switched it
    // to a binding promise. A case whose own kind is a promise always binds.
    const bool binding = aCase.Kind == TKind::Promise || (aStrict && aCase.Kind == TKind::Recommended) || citesPromise;
    // This also softens a failure made above from the process's ending. The text is kept, and
    // Error is left alone.
    if (result.Status == TResult::Fail && !binding)
        result.Status = TResult::Skip;
    // Tested after the softening, so a failure turned into a skip still brings the case's last
    // output with it.
    if (result.Status != TResult::Pass)
        result.LastOutput = aOutcome.LastLines(KLastOutputLines);
    return result;
}

const char *StatusWord(TResult::TStatus aStatus)
{
    // Indexed by the status value, so the words must stay in the order of TStatus. The
    // four-element counters in Summary and WriteJUnit depend on the same range.
    static const char *const words[] = {"PASS", "FAIL", "SKIP", "ERROR"};
    return words[aStatus];
}

std::string Cite(const TPromise &aPromise)
{
    return std::string(aPromise.Id) + ": \"" + aPromise.Text + "\"";
}

std::string Reason(const TResult &aResult)
{
    // Only a result that is still a failure quotes the promise as broken; a softened one gives its
    // text alone.
    if (aResult.Status == TResult::Fail && aResult.Promise)
        return aResult.Text + " (breaks " + Cite(*aResult.Promise) + ")";
    return aResult.Text;
}

std::string ReportLine(const TResult &aResult)
{
    std::string line = std::string(StatusWord(aResult.Status)) + " " + aResult.Id + " " + aResult.Title;
    const std::string reason = Reason(aResult);
    if (!reason.empty())
        line += ": " + reason;
    // LastOutput is filled only for results that did not pass, so a pass takes a single line.
    if (!aResult.LastOutput.empty()) {
        line += "\n    the case's last output:";
        for (const std::string &output : aResult.LastOutput)
            line += "\n    | " + output;
    }
    return line;
}

std::string Summary(const std::vector<TResult> &aResults)
{
    int counts[4] = {};
    for (const TResult &result : aResults)
        ++counts[result.Status];
    // Errors are named only when there are some: 10 passed, 1 failed, 2 skipped.
    return std::to_string(counts[TResult::Pass]) + " passed, " + std::to_string(counts[TResult::Fail]) + " failed, "
        + std::to_string(counts[TResult::Skip]) + " skipped"
        + (counts[TResult::Error] > 0 ? ", " + std::to_string(counts[TResult::Error]) + " errors" : std::string());
}

bool CanWrite(const std::string &aFile, std::string &aError)
{
    return platform::CanWriteFile(aFile, aError);
}

bool WriteJUnit(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
                std::string &aError)
{
    int counts[4] = {};
    double total = 0;
    for (const TResult &result : aResults) {
        ++counts[result.Status];
        total += result.Seconds;
    }
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm utc{};
    // If the time cannot be converted, the stamp stays empty and the report is still written.
    if (platform::UtcTime(now, utc))
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    // There is just one suite, so the outer and the inner element carry the same totals.
    const std::string counters = " tests=\"" + std::to_string(aResults.size()) + "\" failures=\""
        + std::to_string(counts[TResult::Fail]) + "\" skipped=\"" + std::to_string(counts[TResult::Skip])
        + "\" errors=\"" + std::to_string(counts[TResult::Error]) + "\" time=\"" + Number(total) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"KX_MsgClient_Check\"" + counters + ">\n";
    xml += "  <testsuite name=\"KX_MsgClient_Check\"" + counters + " timestamp=\"" + stamp + "\">\n";
    xml += "    <properties>\n      <property name=\"library\" value=\"" + XmlEscape(VisibleBytes(aLibrary, 4096))
        + "\"/>\n    </properties>\n";
    for (const TResult &result : aResults) {
        // The group is the part of the id before its first dot, or the whole id if it has none.
        const std::string group = result.Id.substr(0, result.Id.find('.'));
        xml += "    <testcase classname=\"KX_MsgClient_Check." + XmlEscape(group) + "\" name=\"" + XmlEscape(result.Id)
            + "\" time=\"" + Number(result.Seconds) + "\">\n";
        // Escaped once here, because the same text goes into an attribute and into an element's
        // body; escaping it again below would spoil it.
        const std::string text = XmlEscape(Reason(result));
        std::string tail;
        for (const std::string &output : result.LastOutput)
            tail += "\n| " + XmlEscape(output);
        if (!tail.empty())
            tail = "\nThe case's last output:" + tail;
        // One element at most describes the outcome. A skip carries only its message, without the
        // last output lines, and a pass without text gets none.
        if (result.Status == TResult::Fail)
            xml += "      <failure message=\"" + text + "\">" + XmlEscape(result.Title) + ": " + text + tail
                + "</failure>\n";
        else if (result.Status == TResult::Error)
            xml +=
                "      <error message=\"" + text + "\">" + XmlEscape(result.Title) + ": " + text + tail + "</error>\n";
        else if (result.Status == TResult::Skip)
            xml += "      <skipped message=\"" + text + "\"/>\n";
        else if (!text.empty())
            xml += "      <system-out>" + text + "</system-out>\n";
        // OutputText comes first, to replace what XML cannot carry even when escaped; XmlEscape
        // then handles the markup characters. A pass leaves its output out.
        if (result.Status != TResult::Pass && !result.Output.empty())
            xml += "      <system-err>" + XmlEscape(OutputText(result.Output)) + "</system-err>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    // The document is built in memory and written in one go, so its size grows with the output of
    // the cases that did not pass. The result and aError come straight from the platform call.
    return platform::WriteWholeFile(aFile, xml, aError);
}

} // namespace kx_check
