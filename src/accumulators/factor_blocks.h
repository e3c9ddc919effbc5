// The statistics of a model's factor terms, accumulated from each row's
// cell code rather than from dummy columns. A factor term t (f, f:g, f:x)
// is, in the full indicator basis, a matrix B_t of C_t columns (one per
// level combination) with one nonzero per row: the row's carrier (x for
// f:x, 1 for f) in the column of its cell. With the dense packed columns N
// (the intercept, numeric terms and the response, last), every block of
// [N B_1 ... B_T]'W[N B_1 ... B_T] but N'WN is kept here:
//
//   diag(t)     C_t       B_t'WB_t, which is diagonal: sum of w carrier^2 per cell
//   cross(t)    C_t x q   B_t'WN: per-cell sums of w carrier z_j, cell-major
//   sums(t)     C_t       per-cell sums of w carrier (1'WB_t)
//   rows(t)     C_t       rows per cell, unweighted (empty cells are unused levels)
//   table(s, t) C_s x C_t B_s'WB_t for s < t, column-major
//
// A model's own X'X is K'(these blocks)K with each term's coding matrix K_t
// (contrasts or identity), formed in R. Kept by blocks so that a factor's
// block can be absorbed (its diagonal inverted cell by cell, the cross
// block swept out of N'WN) instead of solved as dense columns.
//
// Rows arrive already scaled by sqrt(w): the carrier u = sqrt(w) carrier
// and the dense values sqrt(w) z, so every statistic is a plain product.
// add() folds one tile, merge() another accumulator's rows; both in a fixed
// order, so the sums do not depend on the threads.
#ifndef KESTROVA_FACTOR_BLOCKS_H
#define KESTROVA_FACTOR_BLOCKS_H

#include <cstdint>
#include <vector>

namespace Kestrova {

// Every thread holds its own blocks, so their size is bounded: a cross
// table between two factor terms is dense and C_s C_t may not pass 2^20
// (8 MiB, a 1000 x 1000 table); the blocks of one term, C_t (q + 3)
// doubles, may not pass 2^22 (32 MiB: 100000 levels beside 37 dense
// columns). Larger terms are for absorption, which needs no cross table.
constexpr std::int64_t maxCrossTableCells = std::int64_t(1) << 20;
constexpr std::int64_t maxTermCells = std::int64_t(1) << 22;

class FactorBlocks {
public:
    FactorBlocks() = default;
    // `cells[t]` is C_t, `dense` the width q of the dense packed columns.
    FactorBlocks(std::vector<std::int64_t> cells, std::int64_t dense);

    // Back to no rows, keeping the shape.
    void clear();

    // Adds `rows` rows. cell[t][k] is row k's cell of term t, 0-based, or
    // negative for a missing code (the row then adds nothing to term t);
    // carrier[t][k] its u; dense[j][k] its packed dense value; scale[k]
    // its sqrt(w), or null when every weight is 1.
    void add(const int* const* cell, const double* const* carrier, const double* const* dense,
             const double* scale, std::int64_t rows);

    void merge(const FactorBlocks& other);

    std::int64_t terms() const { return std::int64_t(cells_.size()); }
    std::int64_t cells(std::int64_t t) const { return cells_[t]; }
    std::int64_t dense() const { return dense_; }
    const std::vector<double>& diag(std::int64_t t) const { return diag_[t]; }
    const std::vector<double>& cross(std::int64_t t) const { return cross_[t]; }
    const std::vector<double>& sums(std::int64_t t) const { return sums_[t]; }
    const std::vector<double>& rows(std::int64_t t) const { return rows_[t]; }
    // The pairs s < t in the order (0,1), (0,2), ..., (1,2), ...
    std::int64_t pairIndex(std::int64_t s, std::int64_t t) const;
    const std::vector<double>& table(std::int64_t s, std::int64_t t) const { return tables_[pairIndex(s, t)]; }

private:
    std::vector<std::int64_t> cells_;
    std::int64_t dense_ = 0;
    std::vector<std::vector<double>> diag_, cross_, sums_, rows_, tables_;
};

}  // namespace Kestrova

#endif
