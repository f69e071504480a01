// uKX_Check_Report.h - the verdicts: report lines and the JUnit file.

#pragma once

#include <string>
#include <vector>

namespace kx_check {

struct TResult
{
    enum TStatus { Pass, Fail, Skip } Status = Fail;
    std::string Id;
    std::string Title;
    std::string Text;   // the reason of FAIL and SKIP, the note of PASS
    std::string Output; // what the case's process wrote to stdout and stderr
    double Seconds = 0;
};

// "PASS id title", "FAIL id title: reason", "SKIP id title: reason"
std::string ReportLine(const TResult &aResult);
// "N passed, M failed, K skipped"
std::string Summary(const std::vector<TResult> &aResults);
// False with aError set when the file cannot be written.
bool WriteJUnit(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
                std::string &aError);

} // namespace kx_check
