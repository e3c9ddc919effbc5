/*
 * Forms the Gram statistics, Xb and v'X by handing runTilePass four functions: one makes an empty
 * partial, one the scratch (not needed here), one works a tile and one folds a partial into the
 * result. The Gram statistics and v'X collect in partials, while Xb goes straight to the caller's
 * array and its fold does nothing.
 */
#include "design_passes.h"

#include "tile_pass.h"

#include "../kernels/tile_kernels.h"

#include <stdexcept>

namespace Kestrova {

// Each partial starts as an empty accumulator of the design's width, like the result it is merged
// into, and its dropped count is folded beside it.
GramPass accumulateGram(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const RowIndex width = design.width();
    GramPass result{GramAccumulator(width), 0};
    runTilePass(
        design, first, RowTiles(end - first, width), threads, poll,
        [&] { return GramPass{GramAccumulator(width), 0}; }, [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, GramPass& partial, RowIndex) {
            partial.gram.addColumns(tile.columns.data(), tile.rows, design.weights ? tile.scale.data() : nullptr);
            partial.dropped += tile.dropped;
        },
        [&](const GramPass& partial) {
            result.gram.merge(partial.gram);
            result.dropped += partial.dropped;
        });
    return result;
}

void multiplyRows(const Design& design, RowIndex first, RowIndex end, const double* b, double* out, int threads,
                  const Poll& poll) {
    threads = checkedThreads(threads);
    // Output positions follow row positions, so leaving out a row would shift the later values,
    // and a response would take one of the `width` columns that b is matched to.
    if (design.selectsRows() || design.hasResponse() || design.dropIncomplete)
        throw std::invalid_argument("a product of rows reads every row of the design's columns");
    const RowIndex width = design.width();
    // Each tile writes its own rows of `out`: there is nothing to fold.
    runTilePass(
        design, first, RowTiles(end - first, width), threads, poll, [] { return Nothing{}; },
        [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, Nothing&, RowIndex r) {
            // `r` counts from `first`: with first = 100, a tile starting at row 300 writes from
            // out[200].
            rowProducts(tile.columns.data(), tile.rows, width, b, out + r);
        },
        [](const Nothing&) {});
}

std::vector<double> multiplyColumns(const Design& design, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    if (!design.hasResponse()) throw std::invalid_argument("v'X needs v as the design's response");
    const RowIndex width = design.width(), columns = width - 1;
    std::vector<double> result(columns, 0.0);
    runTilePass(
        design, 0, RowTiles(design.rows, width), threads, poll,
        [&] { return std::vector<double>(columns, 0.0); }, [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, std::vector<double>& partial, RowIndex) {
            // The response is the last packed column: at width 4, v is column 3 and X is columns 0
            // to 2.
            const double* v = tile.packed(columns);
            for (RowIndex j = 0; j < columns; ++j) {
                const double* x = tile.packed(j);
                double sum = 0;
                for (RowIndex k = 0; k < tile.rows; ++k) sum += x[k] * v[k];
                partial[j] += sum;
            }
        },
        [&](const std::vector<double>& partial) {
            for (RowIndex j = 0; j < columns; ++j) result[j] += partial[j];
        });
    return result;
}

}  // namespace Kestrova
