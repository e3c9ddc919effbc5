/*
 * Least squares by Cholesky: one pass over X forms X'X and X'y, the factor gives coefficients and
 * standard errors, and a second pass gives the fitted values.
 */
#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "normal_equations.h"

namespace lmsol {

Llt::Llt(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : Llt(constView(X), constView(y), blocks) {}

Llt::Llt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    const NormalEquations normal = normalEquations(m_X, &m_y, blocks);
    const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(normal.XtX);
    m_coef = llt.solve(normal.Xty);
    fitRows(m_X, m_coef, m_fitted);
    // The columns of L^-1 have the norms sqrt(diag((X'X)^-1)).
    const Eigen::MatrixXd Linv = llt.matrixL().solve(Eigen::MatrixXd::Identity(m_p, m_p));
    // Not yet multiplied by the residual scale s, which fastLm applies.
    m_se = Linv.colwise().norm().transpose();
}

}  // namespace lmsol
