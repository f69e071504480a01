// KX_MsgClient_Check: checks, case by case, whether a message-client library
// keeps the contract of uKX_MsgClientIntf.h, and measures how fast it delivers.

#include "uKX_Check_Bench.h"
#include "uKX_Check_Cases.h"
#include "uKX_Check_Child.h"
#include "uKX_Check_Html.h"
#include "uKX_Check_Load.h"
#include "uKX_Check_Platform.h"
#include "uKX_Check_Report.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kx_check;

namespace {

// Turns the command line into one of three actions: listing the cases and rules, measuring a
// library, or running the chosen cases one by one and reporting the verdicts. main parses and
// checks the options, locates the library, and hands the work to the jobs KCaseJob and KBenchJob
// through RunInChild. Job arguments are strings told apart by position alone, so each RunInChild
// call and the lambda of its job must agree on their order. What comes back is a TChildOutcome,
// which ends up as a verdict, a report line and a share in the exit status.
const char *const KUsage =
    "Usage: KX_MsgClient_Check [--library PATH] [--junit FILE] [--html FILE] [--list] [--strict]\n"
    "                          [--bench [--bench-count N]] [--timeout SECONDS] [CASE...]\n"
    "\n"
    "Checks a libKX_MsgClient.so against the contract in uKX_MsgClientIntf.h, each case\n"
    "in a process of its own.\n"
    "\n"
    "  --library PATH     the library to check; without it, the one the program would load\n"
    "                     (LD_LIBRARY_PATH first, then beside this tool, then in ../lib and\n"
    "                     ../lib/KX_MsgClient/standin, where the packages put the stand-in)\n"
    "  --junit FILE       also write the verdicts as JUnit XML\n"
    "  --html FILE        also write a report page (with --bench: figures and histograms)\n"
    "  --list             print the cases' ids, kinds, titles and rules, then every rule of\n"
    "                     docs/contract-promises.md with its id, and run nothing\n"
    "  --strict           a recommended case that fails is a failure, not a skip\n"
    "  --bench            measure round trips and throughput instead of running cases\n"
    "  --bench-count N    requests per measurement (default 10000)\n"
    "  --timeout SECONDS  time limit of each case (default 10)\n"
    "  CASE               a case id or a group (\"delivery\" runs every delivery.* case)\n"
    "\n"
    "A case checks a promise of the header (FAIL when broken), a recommendation or\n"
    "what the header leaves open (SKIP, saying what the library does instead).\n"
    "\n"
    "Exit status: 0 every case passed (skips allowed), 1 a case failed,\n"
    "2 a usage error, a library that cannot be loaded, or no case failed but a\n"
    "report file could not be written, 3 the tool itself failed (ERROR) and no case failed.\n";

// The cases that a library that cannot throw C++ exceptions passes only by throwing.
const char *const KNoThrowMark = "[SKIP without C++ exceptions]";
// Printed after the mark and a colon, hence the lower-case start; PrintList shows it once, and
// only if a listed case needs exceptions.
const char *const KNoThrowNote =
    "a library that cannot throw C++ exceptions (one written\n"
    "in C, Rust or Zig) can keep every promise, but not these recommended cases: it SKIPs them,\n"
    "never FAILs them (with --strict they fail).";

// The parsed command line. The initial values here are the defaults, and an empty JUnit or Html
// means that no such report is written.
struct TOptions
{
    // Empty when --library was not given; LocateLibrary then gets the empty path.
    std::string Library;
    std::string JUnit;
    std::string Html;
    bool List = false;
    bool Strict = false;
    bool Bench = false;
    long BenchCount = 10000;
    // In seconds. A case gets all of it; a benchmark waits half of it for replies, so 10 becomes
    // 5.
    double Timeout = 10;
    // Ids and groups as typed; empty selects every case.
    std::vector<std::string> Cases;
};

// Never returns, so callers go on as if the condition they tested were false.
[[noreturn]] void UsageError(const std::string &aMessage)
{
    fprintf(stderr, "KX_MsgClient_Check: %s\n\n%s", aMessage.c_str(), KUsage);
    exit(2);
}

double PositiveNumber(const std::string &aOption, const char *aText)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older value would
    // make a good number look bad.
    errno = 0;
    const double value = strtod(aText, &end);
    // Written as !(value > 0) because "nan" parses and compares false with everything; value <= 0
    // would let it through. The test of end refuses an empty text and trailing characters such as
    // "5s".
    if (errno != 0 || end == aText || *end != '\0' || !(value > 0) || value > 86400)
        UsageError(aOption + " expects a positive number, not \"" + aText + "\"");
    return value;
}

// Reads from left to right: a repeated option keeps its last value, while case names add up and
// may stand between options. Which options go together is judged later, in CheckUsage.
TOptions ParseArguments(int argc, char **argv)
{
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i onto the value, so the loop does not read it again as an argument. The value is
        // taken as it is, even with a leading dash: "--junit --list" names a file "--list".
        const auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                UsageError(arg + " needs a value");
            return argv[++i];
        };
        // Acts at once, so whatever follows --help is not looked at.
        if (arg == "--help" || arg == "-h") {
            fputs(KUsage, stdout);
            exit(0);
        } else if (arg == "--library") {
            options.Library = value();
            // An empty path would mean the same as no option, and a library other than the
            // intended one could be checked without notice.
            if (options.Library.empty())
                UsageError("--library needs a path");
        } else if (arg == "--junit") {
            options.JUnit = value();
        } else if (arg == "--html") {
            options.Html = value();
        } else if (arg == "--list") {
            options.List = true;
        } else if (arg == "--strict") {
            options.Strict = true;
        } else if (arg == "--bench") {
            options.Bench = true;
        } else if (arg == "--bench-count") {
            const double count = PositiveNumber(arg, value());
            // The cast to long and back finds fractions: 12.5 becomes 12, which differs, and is
            // refused.
            if (count != static_cast<double>(static_cast<long>(count)) || count < 10 || count > 10000000)
                UsageError("--bench-count expects a whole number from 10 to 10000000");
            options.BenchCount = static_cast<long>(count);
        } else if (arg == "--timeout") {
            options.Timeout = PositiveNumber(arg, value());
        } else if (arg.rfind("-", 0) == 0) {
            // Must stay behind the known options: whatever still begins with a dash here is
            // refused instead of being taken for a case name.
            UsageError("unknown option " + arg);
        } else {
            options.Cases.push_back(arg);
        }
    }
    return options;
}

// The cases named by id or group, in the list's order; every name must match.
std::vector<const TCaseInfo *> SelectCases(const std::vector<std::string> &aNames)
{
    // Points into the list behind AllCases(), which therefore has to stay in place until the last
    // case has run.
    std::vector<const TCaseInfo *> out;
    // The added dot makes a group match only as a whole: "delivery" selects ids that begin with
    // "delivery.", but "deliv" selects none of them.
    const auto matches = [](const TCaseInfo &aCase, const std::string &aName) {
        const std::string id = aCase.Id;
        return id == aName || id.rfind(aName + ".", 0) == 0;
    };
    // Tests each name by itself, so a misspelt one is not hidden by others that match.
    for (const std::string &name : aNames) {
        if (std::none_of(AllCases().begin(), AllCases().end(), [&](const TCaseInfo &c) { return matches(c, name); }))
            UsageError("no case matches \"" + name + "\" (see --list)");
    }
    // Goes over the cases and not the names, so a case given both by its id and by its group is
    // run once.
    for (const TCaseInfo &info : AllCases()) {
        if (aNames.empty()
            || std::any_of(aNames.begin(), aNames.end(), [&](const std::string &n) { return matches(info, n); }))
            out.push_back(&info);
    }
    return out;
}

// A case's process: the case's id, the library's path and the time limit.
const TJob KCaseJob("case", [](const std::vector<std::string> &aArguments) {
    // Only strings reach the job, so the case is looked up again by its id.
    for (const TCaseInfo &info : AllCases()) {
        if (aArguments.at(0) == info.Id)
            return RunCase(info, aArguments.at(1), JobNumber(aArguments.at(2)));
    }
    // The failure travels as an ERROR record; the exit status stays 0.
    TChannel::Send("ERROR", "no case " + aArguments.at(0));
    return 0;
});

// The benchmark's process: the library's path, the requests per measurement
// and the time to wait for a reply.
const TJob KBenchJob("bench", [](const std::vector<std::string> &aArguments) {
    std::string error;
    const TEntryFunction entry = OpenLibrary(aArguments.at(0), error);
    if (!entry) {
        fprintf(stderr, "KX_MsgClient_Check: %s\n", error.c_str());
        return 1;
    }
    // The count was turned into text from a double and comes back as one; whole numbers of this
    // size survive that exactly.
    const int status = RunBench(entry, static_cast<long>(JobNumber(aArguments.at(1))), JobNumber(aArguments.at(2)));
    // Empties the stdio buffer here, so the figures are out however the process ends after this
    // return.
    fflush(stdout);
    return status;
});

// The time limit goes two ways: to the case as its third argument and to RunInChild as the limit
// on the process. aStrict matters only for the verdict; the case runs the same with or without it.
TResult RunOne(const TCaseInfo &aCase, const std::string &aLibrary, double aTimeout, bool aStrict)
{
    const TChildOutcome outcome = RunInChild(KCaseJob, {aCase.Id, aLibrary, JobNumber(aTimeout)}, aTimeout, aCase.Id);
    return MakeVerdict(aCase, outcome, aTimeout, aStrict);
}

// The cases to run. Every usage error is found here, before any case runs.
std::vector<const TCaseInfo *> CheckUsage(const TOptions &aOptions)
{
    if (aOptions.Bench && !aOptions.JUnit.empty())
        UsageError("--bench measures and gives no verdicts: it cannot write --junit");
    if (aOptions.Bench && !aOptions.Cases.empty())
        UsageError("--bench runs no cases: leave out the case names");
    std::vector<const TCaseInfo *> cases = SelectCases(aOptions.Cases);
    // --list writes no report, so its file names are not tried.
    for (const std::string *file : {&aOptions.JUnit, &aOptions.Html}) {
        std::string error;
        if (!aOptions.List && !file->empty() && !CanWrite(*file, error))
            UsageError("cannot write " + error);
    }
    return cases;
}

// --list: the cases with their rules, then every rule with the cases that check it.
void PrintList(const std::vector<const TCaseInfo *> &aCases)
{
    size_t width = 0;
    for (const TCaseInfo *info : aCases)
        width = std::max(width, strlen(info->Id));
    bool needsException = false;
    for (const TCaseInfo *info : aCases) {
        printf("%-*s  %-11s  %s\n", static_cast<int>(width), info->Id, KindName(info->Kind), info->Title);
        // An empty string padded to width puts the rule under the kind column.
        printf("%*s  %s\n", static_cast<int>(width), "", Cite(*info->Promise).c_str());
        // The second rule is optional and may be null; the first is dereferenced untested, so
        // every case needs one.
        if (info->AlsoPromise)
            printf("%*s  %s\n", static_cast<int>(width), "", Cite(*info->AlsoPromise).c_str());
        if (info->NeedsException)
            printf("%*s  %s\n", static_cast<int>(width), "", KNoThrowMark);
        needsException = needsException || info->NeedsException;
    }
    if (needsException)
        printf("\n%s: %s\n", KNoThrowMark, KNoThrowNote);
    // The rules, as docs/contract-promises.md lists them, with the cases that check each.
    printf("\nRules (docs/contract-promises.md; P promise, R recommended, O left open):\n");
    // Goes through all rules and all cases even when names narrowed the list above. Rules are
    // compared by address, so a case must point to the very objects that AllPromises() lists.
    for (const TPromise *rule : AllPromises()) {
        std::string checkedBy;
        for (const TCaseInfo &info : AllCases()) {
            if (info.Promise == rule || info.AlsoPromise == rule)
                checkedBy += (checkedBy.empty() ? "" : ", ") + std::string(info.Id);
        }
        printf("%s  %s\n    checked by: %s\n", rule->Id, rule->Text, checkedBy.empty() ? "-" : checkedBy.c_str());
    }
}

// --bench: the figures, and the HTML page of them. Returns the exit status.
int Bench(const TOptions &aOptions, const std::string &aLibrary)
{
    // Generous: the limit guards against a hang, not a slow library.
    const double limit = std::max(aOptions.Timeout, 600.0);
    // The argument order is the one KBenchJob reads: library, count, reply wait.
    const TChildOutcome outcome = RunInChild(
        KBenchJob, {aLibrary, JobNumber(static_cast<double>(aOptions.BenchCount)), JobNumber(aOptions.Timeout * 0.5)},
        limit, "benchmark", false);
    bool written = true;
    if (!aOptions.Html.empty()) {
        std::string error;
        // Written even after a failed benchmark, with the records that arrived until then.
        written = WriteHtml(aOptions.Html, aLibrary, {}, BenchPage(outcome.Records), error);
        if (!written)
            fprintf(stderr, "KX_MsgClient_Check: the figures stand, but the HTML file could not be written: %s\n",
                    error.c_str());
    }
    // Any nonzero status of the child becomes 1; the unwritten page counts, as 2, only when the
    // measurement succeeded.
    if (outcome.End == TChildOutcome::Exited)
        return outcome.Code != 0 ? 1 : written ? 0 : 2;
    fprintf(stderr, "KX_MsgClient_Check: the benchmark failed: %s\n", outcome.Failure(limit).c_str());
    return 1;
}

// The report files. A file that was found writable before the cases ran may
// still refuse the report (a full disk, /dev/full): the verdicts stand, and so
// does their exit status when a case failed. False when one was not written.
bool WriteReports(const TOptions &aOptions, const std::string &aLibrary, const std::vector<TResult> &aResults)
{
    bool written = true;
    // Notes a failure without stopping, so a refused HTML file does not keep the JUnit file from
    // being tried.
    const auto report = [&](const char *aWhat, bool aOk, const std::string &aError) {
        if (!aOk)
            fprintf(stderr, "KX_MsgClient_Check: the verdicts stand, but the %s file could not be written: %s\n", aWhat,
                    aError.c_str());
        written = written && aOk;
    };
    if (!aOptions.Html.empty()) {
        std::string error;
        const bool ok = WriteHtml(aOptions.Html, aLibrary, aResults, {}, error);
        report("HTML", ok, error);
    }
    if (!aOptions.JUnit.empty()) {
        std::string error;
        const bool ok = WriteJUnit(aOptions.JUnit, aLibrary, aResults, error);
        report("JUnit", ok, error);
    }
    return written;
}

} // namespace

int main(int argc, char **argv)
{
    // Letter case of sender ids beyond ASCII is compared with the C library's tables.
    setlocale(LC_CTYPE, "C.UTF-8");
    // Has to precede the option parsing, which would take a job's arguments for options or case
    // names, and to follow setlocale, so that jobs compare letters with the same tables.
    RunJobIfAsked(argc, argv);
    std::vector<std::string> arguments = platform::Arguments(argc, argv);
    // Points into the strings of arguments, which must not change from here on.
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    const TOptions options = ParseArguments(static_cast<int>(pointers.size()), pointers.data());
    const std::vector<const TCaseInfo *> cases = CheckUsage(options);
    // Leaves before LocateLibrary, so listing works without a library.
    if (options.List) {
        PrintList(cases);
        return 0;
    }

    const TLocated library = LocateLibrary(options.Library, options.Timeout);
    if (!library.Error.empty()) {
        fprintf(stderr, "KX_MsgClient_Check: cannot load the library: %s\n", library.Error.c_str());
        return 2;
    }
    printf("Library: %s\n", library.Path.c_str());
    fflush(stdout);
    if (options.Bench)
        return Bench(options, library.Path);

    std::vector<TResult> results;
    for (const TCaseInfo *info : cases) {
        // One case at a time, its line printed and flushed before the next one starts.
        results.push_back(RunOne(*info, library.Path, options.Timeout, options.Strict));
        printf("%s\n", ReportLine(results.back()).c_str());
        fflush(stdout);
    }
    printf("%s\n", Summary(results).c_str());
    fflush(stdout);
    const bool written = WriteReports(options, library.Path, results);
    const auto any = [&](TResult::TStatus aStatus) {
        return std::any_of(results.begin(), results.end(), [&](const TResult &r) { return r.Status == aStatus; });
    };
    // The order sets the precedence: a failed case with an unwritten report gives 1, an ERROR with
    // an unwritten report gives 2.
    return any(TResult::Fail) ? 1 : !written ? 2 : any(TResult::Error) ? 3 : 0;
}
