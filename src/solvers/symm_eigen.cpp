#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "spectral.h"

namespace lmsol {

SymmEigen::SymmEigen(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : SymmEigen(constView(X), constView(y), blocks) {}

SymmEigen::SymmEigen(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    requireNonEmpty(m_n, m_p);
    const Eigen::MatrixXd A = XtX(blocks);
    // Its convergence indicator is not examined: as everywhere in the
    // family, a numerical condition is no error and the results stand as
    // computed (NaN in X propagates to them).
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(Eigen::MatrixXd(A.selfadjointView<Eigen::Lower>()),
                                                                Eigen::ComputeEigenvectors);
    // The eigenvalues are the squared singular values, so the threshold cuts
    // singular values at sqrt(threshold()) times the largest.
    const Eigen::ArrayXd lambdaPlus = keptReciprocals(*this, eigen.eigenvalues(), m_r);
    const Eigen::MatrixXd W = eigen.eigenvectors() * lambdaPlus.sqrt().matrix().asDiagonal();
    // (X'X)^+ and (X'X)^+ X', in that order: the general products that may
    // run on several OpenMP threads.
    Eigen::MatrixXd XtXplus(m_p, m_p);
    XtXplus.noalias() = W * W.adjoint();
    Eigen::MatrixXd pinv(m_p, m_n);
    pinv.noalias() = XtXplus * m_X.adjoint();
    m_coef.noalias() = pinv * m_y;
    m_fitted.noalias() = m_X * m_coef;
    m_se = W.rowwise().norm();
}

}  // namespace lmsol
