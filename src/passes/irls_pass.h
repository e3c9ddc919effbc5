// One iteration of iteratively reweighted least squares as one pass over X.
// Each tile computes its rows' linear predictor from the current
// coefficients, the family's mean, working weights and working response,
// and adds the Gram of sqrt(w) [X z] to the iteration's statistics, with
// the deviance and what the fit's summaries need at these coefficients.
// Nothing of length n is kept between iterations: y, the prior weights and
// the offset are read again per tile.
#ifndef KESTROVA_IRLS_PASS_H
#define KESTROVA_IRLS_PASS_H

#include <Kestrova/gram_accumulator.h>

#include "../engine/design.h"
#include "../engine/poll.h"
#include "../engine/tile_packer.h"
#include "glm_family.h"

#include <string>
#include <vector>

namespace Kestrova {

// Where the linear predictor of a pass comes from: the family's starting
// mean of glm's initialize (the first iteration), or coefficients.
struct LinearPredictor {
    bool initial = true;
    std::vector<double> beta;  // one per packed column but the response
};

// The design is packed without weights or offset, the response last; the
// prior weights and the offset are per-row vectors beside it (a terms
// design holds them as programs instead).
struct IrlsPassInput : IrlsInput<Design, LinearPredictor> {
    const double* prior = nullptr;  // prior weights, one per row of the view, or null for 1
    const double* offset = nullptr; // one per row of the view, or null for 0
};

struct IrlsPass : IrlsSums {
    GramAccumulator gram = GramAccumulator(0);  // sqrt(w) [X z], rows of positive working weight
};

IrlsPass irlsPass(const IrlsPassInput& input, int threads, const Poll& poll);

// What every pass that forms a GLM's rows from coefficients (the IRLS
// iteration, the robust meat) checks first: the design packs the response
// last and neither weights nor offset (they are read per row), and the
// coefficients, `current` and `previous` when given, have one value per
// column. Returns the columns of X; `pass` names the pass in the errors.
RowIndex predictorPassColumns(const Design& design, const char* pass, const LinearPredictor& current,
                              const LinearPredictor* previous);

// The linear predictors of a tile's rows: X b + offset, or the link of
// glm's starting mean.
void linearPredictors(const LinearPredictor& lp, const Link& link, const Family& family, const Tile& tile,
                      RowIndex columns, const double* prior, const double* offset, double* eta);

}  // namespace Kestrova

#endif
