#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "spectral.h"

namespace lmsol {

SVD::SVD(const MatrixMap& X, const VectorMap& y, const int& blocks) : SVD(constView(X), constView(y), blocks) {}

SVD::SVD(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    requireNonEmpty(m_n, m_p);
    // Thin U and V; the default column-pivoting QR preconditioner works on
    // the decomposition's own copy of X.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd = m_X.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::ArrayXd dplus = keptReciprocals(*this, svd.singularValues(), m_r);
    const Eigen::MatrixXd W = svd.matrixV() * dplus.matrix().asDiagonal();
    // The pseudo-inverse, p x n: the general product that may run on
    // several OpenMP threads.
    Eigen::MatrixXd pinv(m_p, m_n);
    pinv.noalias() = W * svd.matrixU().adjoint();
    m_coef.noalias() = pinv * m_y;
    m_fitted.noalias() = m_X * m_coef;
    // sqrt(diag((X'X)^+)) = row norms of V D^+.
    m_se = W.rowwise().norm();
}

}  // namespace lmsol
