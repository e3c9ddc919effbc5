// The statistics of one pass over a design [X y]: the lower triangle of
// [X y]'[X y], the rows, and the column sums. Everything the least-squares
// fits, their summaries and model selection need comes from these; X is
// not read again.
//
// add() takes one packed tile of rows, merge() another accumulator over
// other rows: the sum, so that accumulators of row ranges, chunks, processes
// or machines combine into the accumulator of all their rows. Which rows a
// tile holds and the order of add() and merge() calls change the result
// only by rounding; the library fixes both, so that its own results do not
// depend on the thread count.
//
// It holds only standard containers and its members are compiled into the
// library, so that an accumulator made on one side of the library boundary
// may be destroyed on the other whatever the flags of either.
//
// What it cannot do: it squares the condition number of X. A design whose
// condition number nears 1e8 keeps few correct digits in a solve from it.
#ifndef KESTROVA_GRAM_ACCUMULATOR_H
#define KESTROVA_GRAM_ACCUMULATOR_H

#include <cstdint>
#include <vector>

namespace Kestrova {

class GramAccumulator {
public:
    // An accumulator of no rows for `width` columns (X's and the response's).
    explicit GramAccumulator(std::int64_t width = 0);

    // Adds the rows of a tile: `rows` rows by width() columns, column-major,
    // leading dimension `ld`. `scale` holds each row's sqrt(weight), by which
    // the tile's rows are already multiplied, or is null for unit weights.
    void add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale = nullptr);

    // The same for a tile given by its columns: columns[j] points at the
    // `rows` contiguous values of column j.
    void addColumns(const double* const* columns, std::int64_t rows, const double* scale = nullptr);

    // Adds the rows of another accumulator of the same width.
    void merge(const GramAccumulator& other);

    std::int64_t width() const { return width_; }
    // Rows added (of nonzero weight).
    double count() const { return count_; }
    // Sum of the weights of the rows added.
    double weightSum() const { return weightSum_; }
    // Weighted column sums: sum_i w_i z_ij for each column j.
    const std::vector<double>& sums() const { return sums_; }
    // width x width, column-major; only the lower triangle is meaningful.
    const std::vector<double>& lower() const { return lower_; }
    // The full symmetric matrix, column-major.
    std::vector<double> symmetric() const;

    // Sets the statistics from ones saved earlier, for instance in an R fit
    // object. Throws std::invalid_argument when the sizes disagree.
    void assign(std::int64_t width, std::vector<double> lower, std::vector<double> sums, double count,
                double weightSum);

private:
    std::int64_t width_;
    double count_ = 0;
    double weightSum_ = 0;
    std::vector<double> sums_;
    std::vector<double> lower_;
};

}  // namespace Kestrova

#endif
