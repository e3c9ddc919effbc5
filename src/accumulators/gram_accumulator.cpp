/*
 * Keeps a running Gram matrix together with the column sums, row count and weight sum of the same
 * rows. Both ways of adding rows end in addColumns(), which updates matrix and totals together,
 * and merge() does the same for another accumulator. Only the lower triangle counts until
 * symmetric() fills in a full copy.
 */
#include <Kestrova/gram_accumulator.h>

#include "column_totals.h"

#include "../engine/allocation.h"
#include "../kernels/tile_kernels.h"

#include <stdexcept>
#include <utility>

namespace Kestrova {

GramAccumulator::GramAccumulator(std::int64_t width)
    : width_(width),
      sums_(std::size_t(width), 0.0),
      lower_(zeroDoubles("the Gram matrix of the model columns and the response", width, width)) {}

void GramAccumulator::add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale) {
    std::vector<const double*> columns(static_cast<std::size_t>(width_));
    for (std::int64_t j = 0; j < width_; ++j) columns[j] = tile + j * ld;
    addColumns(columns.data(), rows, scale);
}

void GramAccumulator::addColumns(const double* const* columns, std::int64_t rows, const double* scale) {
    if (rows <= 0) return;
    // No scale is passed here: the columns already carry sqrt(w), and only the totals need that
    // factor again.
    gramUpdate(columns, rows, width_, lower_.data());
    totals::addRows(sums_, count_, weightSum_, [&](std::int64_t j) { return columns[j]; }, rows, scale);
}

void GramAccumulator::merge(const GramAccumulator& other) {
    if (other.width_ != width_) throw std::invalid_argument("accumulators of different widths cannot be merged");
    // Starting i at j visits the diagonal and below, column by column.
    for (std::int64_t j = 0; j < width_; ++j)
        for (std::int64_t i = j; i < width_; ++i) lower_[i + j * width_] += other.lower_[i + j * width_];
    totals::merge(sums_, count_, weightSum_, other.sums_, other.count_, other.weightSum_);
}

std::vector<double> GramAccumulator::symmetric() const {
    std::vector<double> full(lower_);
    for (std::int64_t j = 0; j < width_; ++j)
        for (std::int64_t i = j + 1; i < width_; ++i) full[j + i * width_] = lower_[i + j * width_];
    return full;
}

void GramAccumulator::assign(std::int64_t width, std::vector<double> lower, std::vector<double> sums, double count,
                             double weightSum) {
    // Sizes are checked before any member changes, so a throw keeps the old statistics.
    if (width < 0 || std::int64_t(lower.size()) != width * width || std::int64_t(sums.size()) != width)
        throw std::invalid_argument("the saved statistics do not fit their width");
    width_ = width;
    lower_ = std::move(lower);
    sums_ = std::move(sums);
    count_ = count;
    weightSum_ = weightSum;
}

}  // namespace Kestrova
