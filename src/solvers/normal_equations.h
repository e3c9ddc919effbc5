// solvers/ is the native solver family, the C++ interface for native callers:
// the lmsol solvers on one base class (<Kestrova/solver_base.h>), the fit
// driver behind bigLm_Impl (<Kestrova/fit_driver.h>) and the normal
// equations they are formed from by the passes. The R fits do not call them;
// a package that links to Kestrova compiles against their headers, so their
// classes and signatures stay as they are.
//
// The normal equations of the lmsol solvers, formed by the tile engine:
// X'X and X'y in one pass over X, and the fitted values in another. Each row
// block is accumulated on its own and the blocks are added in order, so a
// block's X'X is the sum of its tiles.
#ifndef KESTROVA_NORMAL_EQUATIONS_H
#define KESTROVA_NORMAL_EQUATIONS_H

#include <Kestrova/solver_base.h>

namespace lmsol {

struct NormalEquations {
    Eigen::MatrixXd XtX;  // both triangles
    Eigen::VectorXd Xty;  // empty when formed without y
};

// With y null, X'X alone.
NormalEquations normalEquations(const ConstMatrixMap& X, const ConstVectorMap* y, int blocks);

// fitted <- X b; fitted already has X.rows() entries.
void fitRows(const ConstMatrixMap& X, const Eigen::VectorXd& b, Eigen::VectorXd& fitted);

}  // namespace lmsol

#endif
