// The row blocks of the solvers' block count: X'X is accumulated block by
// block, each block in the engine's tiles, and the blocks added in order.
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

}  // namespace lmsol

#endif
