// The passes of a Poisson fit with absorbed fixed effects over the columns
// of one big.matrix in place (the table of absorbed_columns_pass.h). Each
// row's working values are formed in the pass from the current fit, so no
// vector of the rows is kept between IRLS steps: eta = x'b + sum_k
// A_k[level_k] + o (or the start, log((y + ybar) / 2)), mu = exp(eta), the
// working weight w mu and the working response z = eta - o + (y - mu) / mu.
// Tiles of rows run on the pass template (tile_pass.h), their partials
// folded in group order: every result is the same to the bit for any
// thread count.
#ifndef KESTROVA_ABSORBED_POISSON_PASS_H
#define KESTROVA_ABSORBED_POISSON_PASS_H

#include "absorbed_columns_pass.h"

#include <vector>

namespace Kestrova {

// The fit a pass evaluates its rows at: the coefficients b (p) and each
// factor's effects A_k (G_k), or, with `start`, the first IRLS step's
// eta = log((y + ybar) / 2). A row of the fit is one of the mask (and of
// `use` when given) with a weight above 0, its offset, x and y present,
// and a level of every factor: the levels of the fit (poissonLevels) decide
// which rows leave for a level of zeros or a singleton.
struct PoissonPoint {
    bool start = false;
    double ybar = 0;
    const double* b = nullptr;
    std::vector<const double*> effects;
};

// The levels of the fit from `levels`, those of the rows before any leaves
// (sorted): a level whose responses are all 0 leaves with its rows (its
// effect would be minus infinity), and with `singletons` a level of one
// row, again over the rows whose levels all remain until none leaves, as
// fepois drops them. The rows of the fit are then those whose levels all
// remain: `used` of them, `removed` fewer than before. The table's `use`
// is not read.
struct PoissonLevels {
    std::vector<std::vector<double>> levels;
    RowIndex used = 0, removed = 0;
};
PoissonLevels poissonLevels(const AbsorbedTable& t, std::vector<std::vector<double>> levels, bool singletons,
                            int threads, const Poll& poll);

// Over the rows of the fit, with the prior weights: the count, the sum of
// w and of w y, and whether some response is below 0.
struct PoissonTotals {
    double count = 0, weight = 0, weightedY = 0;
    bool negative = false;
};
PoissonTotals poissonTotals(const AbsorbedTable& t, int threads, const Poll& poll);

// One IRLS step in one pass: the deviance of the fit at `point` and, from
// its working weights and response, what the next solve needs: per factor
// the per-level sums (G_k x (p + 2), column-major: w mu [x z] then w mu),
// the Gram of w mu [x z] ((p + 1) x (p + 1), both triangles), the count,
// the sums of w mu and of w mu z; with `pairBound` above 0 and two factors
// or more, the tables of level pairs of w mu (as absorbedSums gives them),
// none with `pairsOver` once they pass the bound.
struct PoissonStep {
    double deviance = 0;
    AbsorbedSums sums;
    std::vector<RowIndex> first;  // the 0-based levels of the fit's first row
};
PoissonStep poissonStep(const AbsorbedTable& t, const PoissonPoint& point, double pairBound, int threads,
                        const Poll& poll);

// One sweep under the working weights at `point`: sums[k] (G_k x q) =
// D_k' W (sum_j D_j v_j), v_k G_k x q.
std::vector<std::vector<double>> poissonApply(const AbsorbedTable& t, const PoissonPoint& point,
                                              const std::vector<const double*>& v, RowIndex q, int threads,
                                              const Poll& poll);

// The Gram of w mu r r', r = [x z] - sum_k a_k[level], a_k G_k x (p + 1).
std::vector<double> poissonGram(const AbsorbedTable& t, const PoissonPoint& point,
                                const std::vector<const double*>& effects, int threads, const Poll& poll);

// At the converged fit: with r as above and e = r_z - r_x c, the sum of
// w mu e^2, the meat sum of s s' with s = w mu e r_x (p x p), the sums of s
// by level of the first factor (G_1 x p); and the log-likelihood of the fit
// and of the weighted mean ybar alone, sum w log dpois(y, .).
struct PoissonScores {
    double rss = 0, logLik = 0, nullLogLik = 0;
    std::vector<double> meat, cluster;
};
PoissonScores poissonScores(const AbsorbedTable& t, const PoissonPoint& point,
                            const std::vector<const double*>& effects, const double* c, int threads,
                            const Poll& poll);

}  // namespace Kestrova

#endif
