// The split of X's rows that X'X and the fitted values of the normal-equation
// solvers share, so that both read X block by block in the same way.
#ifndef KESTROVA_ROW_BLOCKS_H
#define KESTROVA_ROW_BLOCKS_H

#include <Kestrova/solver_base.h>

#include <climits>
#include <cmath>
#include <stdexcept>

namespace lmsol {

// Calls visit(first row, row count) for each block in increasing order.
// Fewer than two blocks mean one pass over all n rows. Otherwise the first
// blocks - 1 blocks have floor(n / blocks) rows and the last takes the rest;
// blocks left empty (more blocks than rows) are not visited. Block heights
// are 32-bit counts: an n too large for them is refused, never overflowed.
template <typename Visit>
void forEachRowBlock(Eigen::Index n, int blocks, Visit&& visit) {
    if (blocks <= 1) {
        visit(Eigen::Index(0), n);
        return;
    }
    double height = std::floor(double(n) / double(blocks));
    double last = double(n) - double(blocks - 1) * height;
    if (last > double(INT_MAX))
        throw std::invalid_argument(
            "row blocks of more than 2147483647 rows are not supported: use more blocks");
    int h = int(height), k = int(last);
    if (h > 0)
        for (int i = 0; i < blocks - 1; ++i) visit(Eigen::Index(i) * h, Eigen::Index(h));
    visit(n - k, Eigen::Index(k));
}

// fitted <- X b, block by block; fitted already has n entries.
inline void fitByRowBlocks(const ConstMatrixMap& X, const Eigen::VectorXd& b, int blocks,
                           Eigen::VectorXd& fitted) {
    forEachRowBlock(X.rows(), blocks, [&](Eigen::Index first, Eigen::Index rows) {
        fitted.segment(first, rows).noalias() = X.middleRows(first, rows) * b;
    });
}

}  // namespace lmsol

#endif
