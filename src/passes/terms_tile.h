// The tile of the terms passes, shared by the Gram, row-product and IRLS
// passes over a terms design: how rows are packed (programs evaluated,
// cells found, rows selected) and the linear predictor of a packed tile.
#ifndef KESTROVA_TERMS_TILE_H
#define KESTROVA_TERMS_TILE_H

#include "terms_pass.h"

#include <vector>

namespace Kestrova {

// One thread's tile of a terms design: the dense columns, each factor
// term's cells and carriers, and each row's sqrt(w) (an IRLS pass: its
// prior weight), for `rows` rows kept.
struct TermsTile {
    RowIndex height = 0, width = 0, terms = 0;
    RowIndex rows = 0;     // rows kept in the last pack
    RowIndex dropped = 0;  // rows left out for missing values in the last pack
    RowIndex negative = 0; // rows kept with a negative weight in the last pack
    RowIndex zeroWeights = 0;  // rows of the subset a Gram pack left out for their weight of 0
    std::vector<double> dense, scale, offset, values, carriers;
    std::vector<int> cells;
    std::vector<char> keep;
    std::vector<RowIndex> at;  // the row of the pack each kept row came from
    std::vector<RowIndex> missing;  // per term, kept rows whose cell is missing
    ProgramStack stack;
    std::vector<const double*> denseColumns, carrierColumns;
    std::vector<const int*> cellColumns;

    TermsTile(RowIndex h, RowIndex q, RowIndex f, int depth)
        : height(h), width(q), terms(f), dense(std::size_t(h * q)), scale(h), offset(h), values(h),
          carriers(std::size_t(h * f)), cells(std::size_t(h * f)), keep(h), at(h), missing(f) {
        stack.reserve(depth, h);
        for (RowIndex j = 0; j < q; ++j) denseColumns.push_back(column(j));
        for (RowIndex t = 0; t < f; ++t) {
            carrierColumns.push_back(carrier(t));
            cellColumns.push_back(cell(t));
        }
    }
    double* column(RowIndex j) { return dense.data() + j * height; }
    // Dense columns read in place from the big.matrix copied into their
    // buffers (the first m rows), before rows are moved.
    void ownAll(RowIndex m) {
        for (RowIndex j = 0; j < width; ++j)
            if (denseColumns[j] != column(j)) {
                std::copy(denseColumns[j], denseColumns[j] + m, column(j));
                denseColumns[j] = column(j);
            }
    }
    double* carrier(RowIndex t) { return carriers.data() + t * height; }
    int* cell(RowIndex t) { return cells.data() + t * height; }
};

// What a pack is for: a Gram pass (rows selected, scaled by sqrt(w), the
// response less the offset), a product pass (every row, unscaled) or an
// IRLS pass (rows selected, unscaled, rows of weight 0 kept, the response
// and the offset apart).
enum class TermsPack { GRAM, PRODUCTS, IRLS };

// Packs rows [first, end) of the view into the tile.
using TermsPacker = void (*)(const TermsDesign&, RowIndex, RowIndex, TermsTile&, TermsPack);
TermsPacker termsPackerFor(int elementType);

// out[k] = N_k b + sum_t carrier_t,k effects[t][cell_t,k] (+ offset_k) for
// the first m rows of a packed tile: N its first `width` dense columns, a
// missing cell giving NA. The one inner loop of every linear predictor over
// terms.
void termsLinearPredictor(const TermsTile& tile, RowIndex width, RowIndex m, const double* bDense,
                          const std::vector<const double*>& effects, bool offset, double* out);

}  // namespace Kestrova

#endif
