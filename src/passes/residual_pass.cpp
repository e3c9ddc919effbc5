/*
 * Multiplies each tile's columns by b, adds the offset and subtracts the sum from y. A tile
 * starting at row r writes the caller's arrays from r on, so tiles share no output; only the count
 * of rows out passes through partials. Rows that are out still get their fitted value and residual
 * written.
 */
#include "residual_pass.h"

#include "tile_pass.h"

#include "../kernels/tile_kernels.h"

#include <cmath>
#include <stdexcept>

namespace Kestrova {

RowIndex residualPass(const Design& design, const double* b, const double* y, const double* offset, double* fitted,
                      double* residuals, int threads, const Poll& poll, const double* weights, const int* keep) {
    threads = checkedThreads(threads);
    // The caller's arrays are addressed as r + k, which is right only if packed row k is row r + k
    // of the design; a skipped row would shift those after it.
    if (design.selectsRows() || design.hasResponse() || design.dropIncomplete)
        throw std::invalid_argument("the residual pass reads every row of the design's columns");
    const RowIndex width = design.width();
    RowIndex missing = 0;
    runTilePass(
        design, 0, RowTiles(design.rows, width), threads, poll, [] { return RowIndex(0); },
        [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, RowIndex& partial, RowIndex r) {
            double* f = fitted + r;
            double* e = residuals + r;
            const double* yr = y + r;
            rowProducts(tile.columns.data(), tile.rows, width, b, f);
            if (offset) {
                const double* o = offset + r;
                for (RowIndex k = 0; k < tile.rows; ++k) f[k] += o[k];
            }
            const double* w = weights ? weights + r : nullptr;
            const int* in = keep ? keep + r : nullptr;
            RowIndex absent = 0;
            for (RowIndex k = 0; k < tile.rows; ++k) {
                e[k] = yr[k] - f[k];
                // The tests are joined by "or", so a row counts once: a NaN response with keep 0
                // adds 1, not 2.
                bool out = std::isnan(f[k]) || std::isnan(yr[k]);
                if (w) out = out || std::isnan(w[k]);
                if (in) out = out || in[k] != 1;
                absent += out;
            }
            partial += absent;
        },
        [&](const RowIndex& partial) { missing += partial; });
    return missing;
}

}  // namespace Kestrova
