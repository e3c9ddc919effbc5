// The thresholded reciprocals of the spectral solvers.
#ifndef KESTROVA_SPECTRAL_H
#define KESTROVA_SPECTRAL_H

#include <Kestrova/solver_base.h>

namespace lmsol {

// solver.Dplus(d), which also sets the rank, except when every value is
// exactly zero, which is what a zero X gives: the cut-off, relative to the
// largest value, is then zero too, Dplus keeps every direction with an
// infinite reciprocal, and the products would turn 0 * Inf into NaN
// coefficients and a rank of p. A zero X has no direction to keep: all are
// dropped and the minimum-norm solution is 0, as for any other dropped
// direction.
inline Eigen::ArrayXd keptReciprocals(lm& solver, const Eigen::ArrayXd& d, int& rank) {
    Eigen::ArrayXd dplus = solver.Dplus(d);
    if ((d == 0.0).all()) {
        dplus.setZero();
        rank = 0;
    }
    return dplus;
}

}  // namespace lmsol

#endif
