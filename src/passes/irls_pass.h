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

#include <string>
#include <vector>

namespace Kestrova {

enum class GlmFamily { BINOMIAL, POISSON, GAUSSIAN, GAMMA };
enum class GlmLink { LOGIT, PROBIT, CLOGLOG, LOG, IDENTITY, INVERSE, SQRT };

// Throw std::invalid_argument for a name the native pass does not know.
GlmFamily glmFamilyOf(const std::string& name);
GlmLink glmLinkOf(const std::string& name);

// Where the linear predictor of a pass comes from: the family's starting
// mean of glm's initialize (the first iteration), or coefficients.
struct LinearPredictor {
    bool initial = true;
    std::vector<double> beta;  // one per packed column but the response
};

struct IrlsPassInput {
    Design design;                  // packed without weights or offset: the response last
    const double* prior = nullptr;  // prior weights, one per row of the view, or null for 1
    const double* offset = nullptr; // one per row of the view, or null for 0
    GlmFamily family = GlmFamily::GAUSSIAN;
    GlmLink link = GlmLink::IDENTITY;
    LinearPredictor current;
    // The coefficients of the previous iteration, whose working weights
    // glm's Pearson statistic uses with the residuals at `current`.
    bool pearson = false;
    LinearPredictor previous;
};

struct IrlsPass {
    GramAccumulator gram = GramAccumulator(0);  // sqrt(w) [X z], rows of positive working weight
    double deviance = 0;
    double pearson = 0;       // sum of w_previous ((y - mu) / mu.eta)^2
    double rows = 0;          // rows in the model (after mask and missing values)
    double rowsPositive = 0;  // of those, rows of positive prior weight
    double priorSum = 0;      // sum of prior weights
    double priorResponse = 0; // sum of prior weight times y
    double logPriorSum = 0;   // sum of log prior weights (gaussian AIC)
    double logDensity = 0;    // sum of prior x log density (binomial, poisson)
    double logResponse = 0;   // Gamma AIC: sum w log y, sum w y / mu, sum w log mu
    double ratioSum = 0;
    double logMeanSum = 0;
    double badResponse = 0;   // y outside the family's range
    double nonInteger = 0;    // binomial: non-integer counts of successes
    double invalid = 0;       // rows of invalid eta or mu
    double nonFinite = 0;     // rows of non-finite eta or mu
    double boundaryLow = 0;   // mu below 10 eps
    double boundaryHigh = 0;  // mu above 1 - 10 eps
    RowIndex dropped = 0;     // rows left out for missing values
};

IrlsPass irlsPass(const IrlsPassInput& input, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
