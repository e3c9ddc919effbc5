// The passes over X that the linear fit and the products make: the Gram
// statistics, Xb and v'X. Each runs on the one pass template of
// passes/tile_pass.h, so that every result is the same to the bit for any
// thread count. `poll` is called as engine/poll.h says.
#ifndef KESTROVA_DESIGN_PASSES_H
#define KESTROVA_DESIGN_PASSES_H

#include <Kestrova/gram_accumulator.h>

#include "../engine/design.h"
#include "../engine/poll.h"

namespace Kestrova {

struct GramPass {
    GramAccumulator gram;
    RowIndex dropped = 0;  // rows left out for missing values
};

// The Gram statistics of rows [first, end) of the design.
GramPass accumulateGram(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll);

// out[i - first] = (packed row i) b for rows [first, end) of the view, b of
// the design's width; the design selects no rows and has no response. A row
// with NA gives NA or NaN.
void multiplyRows(const Design& design, RowIndex first, RowIndex end, const double* b, double* out, int threads,
                  const Poll& poll);

// v'X: one value per packed column but the response, which holds v.
std::vector<double> multiplyColumns(const Design& design, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
