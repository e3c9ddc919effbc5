// accumulators/ implements the accumulators of <Kestrova/gram_accumulator.h>
// and <Kestrova/qr_accumulator.h>, which the passes fill tile by tile and
// native callers merge. A new accumulator of a pass's statistics goes here,
// its public header in inst/include/Kestrova when native callers use it.
//
// This header holds what the two keep alike beside their triangle: the
// column totals, that is the weighted column sums, the rows and the sum of
// the weights. Both add a tile's rows and merge another accumulator's
// totals here, so that for the same rows they report the same totals to the
// bit.
#ifndef KESTROVA_COLUMN_TOTALS_H
#define KESTROVA_COLUMN_TOTALS_H

#include <cstdint>
#include <vector>

namespace Kestrova {

namespace totals {

// Four running sums, so that the additions do not wait on one another.
inline double sumOf(const double* column, const double* scale, std::int64_t rows) {
    double s[4] = {0, 0, 0, 0};
    std::int64_t k = 0;
    if (scale) {
        for (; k + 4 <= rows; k += 4)
            for (int l = 0; l < 4; ++l) s[l] += scale[k + l] * column[k + l];
        for (; k < rows; ++k) s[0] += scale[k] * column[k];
    } else {
        for (; k + 4 <= rows; k += 4)
            for (int l = 0; l < 4; ++l) s[l] += column[k + l];
        for (; k < rows; ++k) s[0] += column[k];
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Adds `rows` rows, column j at column(j), each row scaled by scale[k]
// (sqrt of its weight), or by 1 when scale is null.
template <typename Column>
void addRows(std::vector<double>& sums, double& count, double& weightSum, Column&& column, std::int64_t rows,
             const double* scale) {
    for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += sumOf(column(std::int64_t(j)), scale, rows);
    double weights = 0;
    if (scale)
        for (std::int64_t k = 0; k < rows; ++k) weights += scale[k] * scale[k];
    else
        weights = double(rows);
    weightSum += weights;
    count += double(rows);
}

inline void merge(std::vector<double>& sums, double& count, double& weightSum, const std::vector<double>& otherSums,
                  double otherCount, double otherWeightSum) {
    for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += otherSums[j];
    count += otherCount;
    weightSum += otherWeightSum;
}

}  // namespace totals

}  // namespace Kestrova

#endif
