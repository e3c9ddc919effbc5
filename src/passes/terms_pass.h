// Passes over a model's terms evaluated in the tile: dense columns from
// column programs, factor terms from their cell codes. Every thread packs
// its own tiles (the programs, the codes, the row rule) and adds them to its
// own accumulators, folded in group order as every pass of the engine is,
// so the results are the same to the bit for any thread count.
#ifndef KESTROVA_TERMS_PASS_H
#define KESTROVA_TERMS_PASS_H

#include <Kestrova/gram_accumulator.h>

#include "../accumulators/factor_blocks.h"
#include "../engine/column_program.h"
#include "../engine/poll.h"

#include <vector>

namespace Kestrova {

// A factor term: the product cell of one or more factor columns of the
// view, each holding codes 1..levels[i], times an optional numeric carrier.
// The cell of codes (g_1, ..., g_m) is (g_1 - 1) + G_1 (g_2 - 1) +
// G_1 G_2 (g_3 - 1) + ...: the first factor varies fastest, as in the
// columns model.matrix makes for f:g, so that the coding of the term is
// kronecker(K_g, K_f). A code that is NA, not a whole number or outside
// 1..G makes the row's cell missing.
struct FactorTerm {
    std::vector<RowIndex> columns;  // 0-based columns of the view
    std::vector<RowIndex> levels;   // G of each, > 0
    ColumnProgram carrier;          // empty for 1
    RowIndex cells = 1;             // the product of the levels
};

struct TermsDesign {
    // The view, as in Design.
    const void* data = nullptr;
    int elementType = 0;
    RowIndex rows = 0;
    RowIndex stride = 0;

    // The dense packed columns, in order: ones, then each program, then
    // the response minus the offset.
    bool intercept = false;
    std::vector<ColumnProgram> dense;
    ColumnProgram response;  // empty for none
    ColumnProgram offset;    // empty for none
    ColumnProgram weights;   // empty for 1
    ColumnProgram subset;    // empty for every row; a logical program
    std::vector<FactorTerm> factors;
    bool dropIncomplete = false;
    // The caller's vectors, one value per row of the view (nullptr for
    // none): weights multiply those of the program; a row whose mask value
    // is 0 or NaN leaves, as one the subset program does not hold for.
    const double* weightValues = nullptr;
    const double* maskValues = nullptr;

    bool weighted() const { return !weights.empty() || weightValues != nullptr; }

    bool hasResponse() const { return !response.empty(); }
    RowIndex denseWidth() const {
        return RowIndex(intercept) + RowIndex(dense.size()) + RowIndex(hasResponse());
    }
    int deepest() const;  // the deepest stack any program needs
};

struct TermsGramPass {
    GramAccumulator gram;  // the dense columns
    FactorBlocks blocks;
    RowIndex dropped = 0;  // rows left out for missing values
    RowIndex negativeWeights = 0;  // rows kept with a negative weight: no fit can take them
    // Per factor term, rows kept with a missing cell (only without
    // dropIncomplete): that term's statistics are then NA.
    std::vector<RowIndex> missingCells;
    // Rows the subset keeps that left for their weight of 0: lm keeps their
    // levels, which the blocks then do not count.
    RowIndex zeroWeights = 0;
};

TermsGramPass accumulateTermsGram(const TermsDesign& design, RowIndex first, RowIndex end, int threads,
                                  const Poll& poll);

// out[i - first] = offset_i + N_i bDense + sum_t carrier_t,i effects[t][cell_t,i]
// for rows [first, end) of the view, every row, unweighted: N the dense
// columns without the response (bDense of length intercept + dense.size()),
// effects[t] of length C_t (K_t b_t). A row whose cell is missing gives NA.
// The design's response, weights and subset are not read.
void multiplyTermsRows(const TermsDesign& design, RowIndex first, RowIndex end, const double* bDense,
                       const std::vector<const double*>& effects, double* out, int threads, const Poll& poll);

// The rows of a linear fit over its terms and their fitted values and
// residuals, for rows [first, end) of the view. The rows are the fit's own:
// packed and selected as the IRLS pass packs them (the subset, the caller's
// mask and the NA rule of the tile; rows of weight 0 stay, as lm keeps them
// among its residuals), less rows whose fitted value is NA (a missing cell
// without dropIncomplete). status[i - first] is 0 for a row the subset
// leaves out, 1 for a row of the fit and 2 for one left out for a missing
// value. fitted, residuals and (when not null) weights and offset get the
// rows of the fit, in order, from their first element; each of them and
// status has room for end - first values. Returns the number of rows of
// the fit.
RowIndex termsResidualRows(const TermsDesign& design, RowIndex first, RowIndex end, const double* bDense,
                           const std::vector<const double*>& effects, double* fitted, double* residuals,
                           double* weights, double* offset, char* status, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
