// The pass behind heteroskedasticity- and cluster-robust covariances: one
// pass over X at a fit's coefficients, which forms each row's score
// s_i = x_i r_i (r_i = w_i e_i for a linear fit; for a GLM the working
// residual times the working weight, as sandwich's estfun.glm) and adds
//   - the meat sum_i omega_i x_i x_i', omega_i = r_i^2 / (1 - h_i)^power
//     (power 0 for HC0 and HC1, 1 for HC2, 2 for HC3), with the hat value
//     h_i = v_i x_i' C x_i from the inverse C the caller passes (v_i the
//     row's weight in X'WX);
//   - for each way of clustering, the sums of the scores per cluster.
// Residuals are computed in the tile from the coefficients: nothing of
// length n is formed or kept.
#ifndef KESTROVA_ROBUST_PASS_H
#define KESTROVA_ROBUST_PASS_H

#include <Kestrova/gram_accumulator.h>

#include "../accumulators/cluster_sums.h"
#include "../engine/design.h"
#include "../engine/poll.h"
#include "irls_pass.h"

#include <vector>

namespace Kestrova {

// Where a row's cluster code comes from: an int per row of the view (INT_MIN,
// R's NA_integer_, for none), or a column of the big.matrix,
// read in its element type (NA or a value that is not a whole number: none).
struct ClusterColumn {
    const int* codes = nullptr;
    const void* data = nullptr;
    int elementType = 0;
    RowIndex stride = 0;
    RowIndex column = -1;
};

struct RobustPassInput {
    Design design;                   // packed without weights or offset: the response last
    const double* prior = nullptr;   // prior weights, one per row of the view, or null for 1
    const double* offset = nullptr;  // one per row of the view, or null for 0
    bool glm = false;                // false: a linear fit's residuals y - x'b - offset
    GlmFamily family = GlmFamily::GAUSSIAN;
    GlmLink link = GlmLink::IDENTITY;
    std::vector<double> beta;        // one per packed column but the response; 0 where aliased
    // A GLM's working weights are those of the iteration that gave beta:
    // at the previous coefficients, or at glm's starting mean.
    LinearPredictor previous;
    // false: the cluster sums only, the meat left zero (a clustered
    // covariance without the term of one cluster per row needs no more).
    bool meat = true;
    int hatPower = 0;                // 0, 1 or 2
    std::vector<double> inverse;     // columns x columns, column-major, when hatPower > 0
    // true: each way's products sum_c S_c S_c' of its clusters' score sums
    // and its count of clusters, rather than the sums (which a caller
    // merging several passes needs).
    bool products = false;
    std::vector<ClusterColumn> clusters;
    // Each way of clustering: the clusters it combines (indices into `clusters`).
    std::vector<std::vector<int>> ways;
};

struct RobustPass {
    GramAccumulator meat = GramAccumulator(0);
    std::vector<ClusterSums> sums;  // one per way; empty when products were asked
    std::vector<std::vector<double>> products;  // per way: columns x columns, when asked
    std::vector<double> clusterCounts;          // per way, when products were asked
    double rows = 0;                // rows of the fit, those of zero weight included
    double rowsPositive = 0;
    double hatOne = 0;              // rows whose hat value is 1 (to rounding), for HC2 and HC3
    double missingCluster = 0;      // rows of the fit without a cluster code
    RowIndex dropped = 0;           // rows left out for missing values
};

RobustPass robustPass(const RobustPassInput& input, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
