// The step of a fit with absorbed fixed effects over one block of rows:
// each row's [x y] less the current effects of its levels (the sum over
// the factors of a_k[level]), added into the per-level sums of every factor
// (D'W(z - Da), which is D'Wz with no effects yet) and, when asked, into the
// Gram of the demeaned rows. One block at a time, rows in order, so the
// sums do not depend on how the rows were read.
#ifndef KESTROVA_ABSORBED_EFFECTS_PASS_H
#define KESTROVA_ABSORBED_EFFECTS_PASS_H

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

}  // namespace Kestrova

#endif
