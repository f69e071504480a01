// uKX_Check_Histogram.h - the shape of a --bench histogram, which the bench
// fills and the HTML page draws.
//
// Rule: KHistogramPerDecade buckets a decade, the first starting at
// KHistogramLow microseconds, KHistogramBuckets in all; what falls below the
// first counts in it, what falls beyond the last in that.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kx_check {

constexpr double KHistogramLow = 0.1; // microseconds
constexpr int KHistogramPerDecade = 10;
constexpr int KHistogramBuckets = 7 * KHistogramPerDecade; // up to 1 s

// The bucket that a round trip of aMicros falls in.
inline size_t HistogramBucket(double aMicros)
{
    const double at = aMicros > 0 ? std::log10(aMicros / KHistogramLow) * KHistogramPerDecade : 0;
    return static_cast<size_t>(std::clamp(at, 0.0, KHistogramBuckets - 1.0));
}

} // namespace kx_check
