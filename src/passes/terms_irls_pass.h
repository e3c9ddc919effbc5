// One iteration of iteratively reweighted least squares over a terms
// design: per tile, the linear predictor offset + N b + sum_t carrier_t
// e_t[cell_t] (the terms' row product), the family's mean, working weight
// and working response of each row (glm_family.h, as the pass over plain
// columns computes them), and the statistics of the weighted least-squares
// problem in the terms' blocks: the dense Gram of sqrt(w) [N z] and the
// factor blocks at the working weights, z in the response's place. With the
// terms' coding matrices these give X'WX and X'Wz (R/terms_engine.R's
// expandTermsGram), so a factor of many levels costs per row what a dense
// column does, not what its dummy columns would.
#ifndef KESTROVA_TERMS_IRLS_PASS_H
#define KESTROVA_TERMS_IRLS_PASS_H

#include <Kestrova/gram_accumulator.h>

#include "../accumulators/factor_blocks.h"
#include "../engine/poll.h"
#include "glm_family.h"
#include "terms_pass.h"

#include <vector>

namespace Kestrova {

// The linear predictor of a pass: glm's starting mean (initial), or the
// dense coefficients (intercept and dense programs, in packed order) and,
// per factor term, its effects K_t b_t, one per cell.
struct TermsPredictor {
    bool initial = true;
    std::vector<double> dense;
    std::vector<std::vector<double>> effects;
};

// The design has a response; its weights program gives the prior weights
// and its offset program the offset.
using TermsIrlsInput = IrlsInput<TermsDesign, TermsPredictor>;

struct TermsIrlsPass : IrlsSums {
    GramAccumulator gram;  // sqrt(w) [N z], rows of positive working weight
    FactorBlocks blocks;   // the factor terms at the working weights, z last among the dense columns
    RowIndex negativeWeights = 0;     // rows kept with a negative prior weight: no fit can take them
    std::vector<RowIndex> missingCells;  // per factor term, rows kept with a missing cell
    // Per factor term, the rows of the model in each cell, whatever their
    // working weight: the levels the fit's rows have.
    std::vector<std::vector<double>> cellRows;
};

// The pass over rows [first, end) of the view. Rows leave as in every terms
// pass (terms_pass.cpp's selectRows), but that rows of prior weight 0 stay,
// as in glm.fit: they are rows of the model with nothing to add.
TermsIrlsPass termsIrlsPass(const TermsIrlsInput& input, RowIndex first, RowIndex end, int threads,
                            const Poll& poll);

}  // namespace Kestrova

#endif
