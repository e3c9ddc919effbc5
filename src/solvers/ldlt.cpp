#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "normal_equations.h"

#include <cmath>
#include <limits>

namespace lmsol {

namespace {

typedef Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> Decomposition;

// Solves X'X B = R through P' L D L' P. D is pseudo-inverted: a pivot of
// magnitude at most 1 / (largest double) gives a zero component, so that an
// exactly singular direction (a zero column of X) gets coefficient and
// standard error 0 instead of NaN.
Eigen::MatrixXd solve(const Decomposition& ldlt, Eigen::MatrixXd rhs) {
    const double tiny = 1.0 / std::numeric_limits<double>::max();
    const Eigen::VectorXd& D = ldlt.vectorD();
    rhs = ldlt.transpositionsP() * rhs;
    ldlt.matrixL().solveInPlace(rhs);
    for (Eigen::Index i = 0; i < D.size(); ++i) {
        if (std::abs(D[i]) > tiny)
            rhs.row(i) /= D[i];
        else
            rhs.row(i).setZero();
    }
    ldlt.matrixU().solveInPlace(rhs);
    return ldlt.transpositionsP().transpose() * rhs;
}

}  // namespace

Ldlt::Ldlt(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : Ldlt(constView(X), constView(y), blocks) {}

Ldlt::Ldlt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    const NormalEquations normal = normalEquations(m_X, &m_y, blocks);
    const Decomposition ldlt(normal.XtX);
    Dplus(ldlt.vectorD());  // only for the rank: no coefficient is dropped
    m_coef = solve(ldlt, normal.Xty);
    fitRows(m_X, m_coef, m_fitted);
    m_se = solve(ldlt, Eigen::MatrixXd::Identity(m_p, m_p)).diagonal().array().sqrt();
}

}  // namespace lmsol
