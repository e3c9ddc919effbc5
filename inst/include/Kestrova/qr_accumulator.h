// The statistics of one pass over a design [X y] by orthogonal reduction:
// the upper-triangular R of a QR factorisation of [X y], the rows, and the
// column sums. R'R is [X y]'[X y], but R is formed without squaring the
// condition number of X: a least-squares solve from it keeps the digits a
// QR factorisation of X itself would.
//
// add() stacks one packed tile of rows under R and reduces the stack by
// Householder reflections; merge() stacks another accumulator's R and
// reduces the same way. Rows of R are kept with a non-negative diagonal,
// which makes R the unique factor when X has full column rank, so that the
// same rows added and merged in the same order give the same R to the bit.
// As for GramAccumulator, the library fixes that order for its own passes.
//
// It holds only standard containers and its members are compiled into the
// library, so that an accumulator made on one side of the library boundary
// may be destroyed on the other whatever the flags of either.
#ifndef KESTROVA_QR_ACCUMULATOR_H
#define KESTROVA_QR_ACCUMULATOR_H

#include <cstdint>
#include <vector>

namespace Kestrova {

class QrAccumulator {
public:
    // An accumulator of no rows for `width` columns (X's and the response's).
    explicit QrAccumulator(std::int64_t width = 0);

    // Adds the rows of a tile: `rows` rows by width() columns, column-major,
    // leading dimension `ld`. `scale` holds each row's sqrt(weight), by which
    // the tile's rows are already multiplied, or is null for unit weights.
    void add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale = nullptr);

    // Adds the rows of another accumulator of the same width.
    void merge(const QrAccumulator& other);

    std::int64_t width() const { return width_; }
    // Rows added (of nonzero weight).
    double count() const { return count_; }
    // Sum of the weights of the rows added.
    double weightSum() const { return weightSum_; }
    // Weighted column sums: sum_i w_i z_ij for each column j.
    const std::vector<double>& sums() const { return sums_; }
    // width x width, column-major, upper triangular (zeros below the diagonal).
    const std::vector<double>& upper() const { return upper_; }

    // Sets the statistics from ones saved earlier, for instance in an R fit
    // object, so that more rows can be added. Throws std::invalid_argument
    // when the sizes disagree; entries below the diagonal are ignored.
    void assign(std::int64_t width, std::vector<double> upper, std::vector<double> sums, double count,
                double weightSum);

private:
    // Reduces the first `height` rows of stack_ (leading dimension ld),
    // whose first width_ rows are R, into R.
    void reduce(std::int64_t ld, std::int64_t height);

    std::int64_t width_;
    double count_ = 0;
    double weightSum_ = 0;
    std::vector<double> sums_;
    std::vector<double> upper_;
    std::vector<double> stack_;  // workspace, reused from one add() to the next
};

// Reduces two upper-triangular width x width factors (column-major) to the
// factor of their stacked rows, with a non-negative diagonal.
std::vector<double> mergeFactors(std::int64_t width, const double* first, const double* second);

}  // namespace Kestrova

#endif
