// uKX_Check_Html.h - the report as one self-contained HTML page: no script, no
// fetch, charts as inline SVG.

#pragma once

#include "uKX_Check_Child.h"
#include "uKX_Check_Histogram.h"
#include "uKX_Check_Report.h"

#include <string>
#include <vector>

namespace kx_check {

// One measurement of --bench, as its process sends it (a HIST record).
struct TBenchSeries
{
    std::string Name;          // "1 listener"
    std::string Who;           // "library" or "floor"
    std::vector<double> Stats; // min, p50, p90, p99, max in microseconds
    std::vector<long> Counts;  // per bucket of uKX_Check_Histogram.h
};

// What a --bench run gives the page.
struct TBenchPage
{
    std::vector<TBenchSeries> Series; // its HIST records
    std::string Text;                 // the printed figures, its FIG records
    std::string Judgement;            // its JUDGE record: the goal, and whether the figures can tell
};
TBenchPage BenchPage(const std::vector<TRecord> &aRecords);

// aResults for a run of cases, or aBench for --bench.
bool WriteHtml(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
               const TBenchPage &aBench, std::string &aError);

} // namespace kx_check
