// The step of a fit with absorbed fixed effects over one block of rows:
// each row's [x y] less the current effects of its levels (the sum over
// the factors of a_k[level]), added into the per-level sums of every factor
// (D'W(z - Da), which is D'Wz with no effects yet) and, when asked, into the
// Gram of the demeaned rows. One block at a time, rows in order, so the
// sums do not depend on how the rows were read.
#ifndef KESTROVA_ABSORBED_EFFECTS_PASS_H
#define KESTROVA_ABSORBED_EFFECTS_PASS_H

#include "../engine/poll.h"

#include <cstdint>
#include <vector>

namespace Kestrova {

struct AbsorbedBlock {
    const double* z = nullptr;               // rows x q, column-major
    std::int64_t rows = 0;
    std::int64_t q = 0;
    std::vector<const int*> codes;           // per factor: 1-based level of each row
    std::vector<std::int64_t> levels;        // per factor: its number of levels G_k
    const double* weights = nullptr;         // per row, or null for 1
    std::vector<const double*> effects;      // per factor: G_k x q, column-major, or empty for none
};

// Adds to sums[k] (G_k x q, column-major) and, when gram is not null, to
// gram (q x q, both triangles) the block's weighted demeaned rows.
void addAbsorbedBlock(const AbsorbedBlock& block, const std::vector<double*>& sums, double* gram);

// The same step with no [x y] (z = 0) over rows [0, rows) of the columns
// of one matrix of doubles: sums[k] += the rows' w * (sum over the factors
// of v_k[level]), the product D'WD v of one sweep. A row's level is found
// by its raw value in the factor's sorted levels; rows whose `use` entry is
// 0 add nothing. Tiles of rows run on the pass template, so the sums are
// the same to the bit for any thread count.
struct AbsorbedColumns {
    const double* data = nullptr;            // column-major, `stride` between columns
    std::int64_t rows = 0;
    std::int64_t stride = 0;
    std::vector<std::int64_t> columns;       // per factor: its column, 0-based
    std::vector<const double*> levels;       // per factor: its sorted levels
    std::vector<std::int64_t> counts;        // per factor: G_k
    const double* weights = nullptr;         // per row, or null for 1
    const int* use = nullptr;                // per row: nonzero to add it
    std::vector<const double*> effects;      // per factor: G_k x q, column-major
    std::int64_t q = 0;
};

// Fills sums[k] (G_k x q, column-major, zeroed first). Throws
// std::invalid_argument naming the row when a used row's value is not one
// of its factor's levels.
void applyAbsorbedColumns(const AbsorbedColumns& pass, const std::vector<double*>& sums, int threads,
                          const Poll& poll);

}  // namespace Kestrova

#endif
