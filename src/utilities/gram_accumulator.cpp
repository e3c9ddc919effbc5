/*
 * Accumulates cross products, column sums, row count and total weight over successive tiles of
 * rows. Tiles enter through add, partial accumulators of equal width combine through merge, and
 * symmetric mirrors the lower triangle into a full matrix.
 */
#include <Kestrova/gram_accumulator.h>

#include "tile_kernels.h"

#include <stdexcept>
#include <utility>

namespace Kestrova {

GramAccumulator::GramAccumulator(std::int64_t width)
    : width_(width), sums_(std::size_t(width), 0.0), lower_(std::size_t(width * width), 0.0) {}

// When scale is given, the tile's rows must already be multiplied by it, because the Gram update
// takes them as they are. A raw value 3 with scale 2 arrives as 6 and adds 36 to its square, 12 to
// its sum and 4 to the weight, that is 4 times 9, 3 and 1.
void GramAccumulator::add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale) {
    if (rows <= 0) return;
    gramUpdate(tile, ld, rows, width_, lower_.data());
    for (std::int64_t j = 0; j < width_; ++j) {
        const double* column = tile + j * ld;
        double sum = 0;
        if (scale)
            for (std::int64_t k = 0; k < rows; ++k) sum += scale[k] * column[k];
        else
            for (std::int64_t k = 0; k < rows; ++k) sum += column[k];
        sums_[j] += sum;
    }
    double weights = 0;
    if (scale)
        for (std::int64_t k = 0; k < rows; ++k) weights += scale[k] * scale[k];
    else
        weights = double(rows);
    weightSum_ += weights;
    count_ += double(rows);
}

void GramAccumulator::merge(const GramAccumulator& other) {
    if (other.width_ != width_) throw std::invalid_argument("accumulators of different widths cannot be merged");
    for (std::int64_t j = 0; j < width_; ++j)
        for (std::int64_t i = j; i < width_; ++i) lower_[i + j * width_] += other.lower_[i + j * width_];
    for (std::int64_t j = 0; j < width_; ++j) sums_[j] += other.sums_[j];
    count_ += other.count_;
    weightSum_ += other.weightSum_;
}

std::vector<double> GramAccumulator::symmetric() const {
    std::vector<double> full(lower_);
    for (std::int64_t j = 0; j < width_; ++j)
        for (std::int64_t i = j + 1; i < width_; ++i) full[j + i * width_] = lower_[i + j * width_];
    return full;
}

// Sizes are checked before any member changes, so refused statistics leave the accumulator as it
// was.
void GramAccumulator::assign(std::int64_t width, std::vector<double> lower, std::vector<double> sums, double count,
                             double weightSum) {
    if (width < 0 || std::int64_t(lower.size()) != width * width || std::int64_t(sums.size()) != width)
        throw std::invalid_argument("the saved statistics do not fit their width");
    width_ = width;
    lower_ = std::move(lower);
    sums_ = std::move(sums);
    count_ = count;
    weightSum_ = weightSum;
}

}  // namespace Kestrova
