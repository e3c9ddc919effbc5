/*
 * Accumulates per-cell statistics of factor terms straight from cell codes, so no dummy columns
 * are formed. The constructor fixes the shape and zeroes every block; add() then makes one pass
 * over the rows for each term and one for each pair of terms, and merge() sums two accumulators of
 * equal shape entry by entry. The pair tables sit in one flat list, whose order the constructor
 * and pairIndex() must share.
 */
#include "factor_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Kestrova {

FactorBlocks::FactorBlocks(std::vector<std::int64_t> cells, std::int64_t dense)
    : cells_(std::move(cells)), dense_(dense) {
    const std::int64_t T = terms();
    for (std::int64_t t = 0; t < T; ++t) {
        // Dividing the limit keeps the test itself from overflowing. The 3 counts the diagonal,
        // sums and rows beside the dense columns: with 37 of them a term may have 4194304 / 40 =
        // 104857 cells.
        if (cells_[t] < 1 || cells_[t] > maxTermCells / std::max<std::int64_t>(1, dense_ + 3))
            throw std::invalid_argument("a factor term has too many cells for its blocks");
        diag_.emplace_back(std::size_t(cells_[t]), 0.0);
        cross_.emplace_back(std::size_t(cells_[t] * dense_), 0.0);
        sums_.emplace_back(std::size_t(cells_[t]), 0.0);
        rows_.emplace_back(std::size_t(cells_[t]), 0.0);
    }
    for (std::int64_t s = 0; s < T; ++s)
        for (std::int64_t t = s + 1; t < T; ++t) {
            // The loop above has rejected counts below 1, so this divisor is never zero.
            if (cells_[s] > maxCrossTableCells / cells_[t])
                throw std::invalid_argument("the cross table of two factor terms would pass its cell limit");
            tables_.emplace_back(std::size_t(cells_[s] * cells_[t]), 0.0);
        }
}

std::int64_t FactorBlocks::pairIndex(std::int64_t s, std::int64_t t) const {
    const std::int64_t T = terms();
    // Pairs before row s: (T-1) + (T-2) + ... + (T-s).
    return s * (2 * T - s - 1) / 2 + (t - s - 1);
}

void FactorBlocks::clear() {
    for (auto* set : {&diag_, &cross_, &sums_, &rows_, &tables_})
        for (auto& v : *set) std::fill(v.begin(), v.end(), 0.0);
}

void FactorBlocks::add(const int* const* cell, const double* const* carrier, const double* const* dense,
                       const double* scale, std::int64_t rows) {
    const std::int64_t T = terms(), q = dense_;
    for (std::int64_t t = 0; t < T; ++t) {
        const int* c = cell[t];
        const double* u = carrier[t];
        double* d = diag_[t].data();
        double* x = cross_[t].data();
        double* s = sums_[t].data();
        double* n = rows_[t].data();
        for (std::int64_t k = 0; k < rows; ++k) {
            const int at = c[k];
            if (at < 0) continue;
            const double v = u[k];
            d[at] += v * v;
            // v holds sqrt(w) once, so a second factor makes the full weight: w = 4 and carrier 3
            // give v = 6 and add 2 * 6 = 12.
            s[at] += scale ? scale[k] * v : v;
            n[at] += 1.0;
            double* row = x + std::int64_t(at) * q;
            for (std::int64_t j = 0; j < q; ++j) row[j] += v * dense[j][k];
        }
    }
    for (std::int64_t a = 0; a < T; ++a)
        for (std::int64_t b = a + 1; b < T; ++b) {
            double* tab = tables_[pairIndex(a, b)].data();
            const std::int64_t Ca = cells_[a];
            const int *ca = cell[a], *cb = cell[b];
            const double *ua = carrier[a], *ub = carrier[b];
            for (std::int64_t k = 0; k < rows; ++k) {
                if (ca[k] < 0 || cb[k] < 0) continue;
                // With Ca = 3, cells 2 and 1 land at 2 + 3 * 1 = 5.
                tab[ca[k] + Ca * std::int64_t(cb[k])] += ua[k] * ub[k];
            }
        }
}

void FactorBlocks::merge(const FactorBlocks& other) {
    // Checked before any addition, so a mismatch leaves the blocks unchanged.
    if (other.cells_ != cells_ || other.dense_ != dense_)
        throw std::invalid_argument("factor blocks of different shapes cannot be merged");
    const auto addInto = [](std::vector<std::vector<double>>& to, const std::vector<std::vector<double>>& from) {
        for (std::size_t i = 0; i < to.size(); ++i)
            for (std::size_t k = 0; k < to[i].size(); ++k) to[i][k] += from[i][k];
    };
    addInto(diag_, other.diag_);
    addInto(cross_, other.cross_);
    addInto(sums_, other.sums_);
    addInto(rows_, other.rows_);
    addInto(tables_, other.tables_);
}

}  // namespace Kestrova
