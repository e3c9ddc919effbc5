#include <Kestrova/solver_base.h>

#include "preconditions.h"

#include <string>

namespace lmsol {

QR::QR(const MatrixMap& X, const VectorMap& y, const int& blocks) : QR(constView(X), constView(y), blocks) {}

QR::QR(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    // With fewer rows than columns R has no p x p triangle to invert.
    if (m_n < m_p)
        throw std::invalid_argument("QR needs at least as many rows as columns, X is " + std::to_string(m_n) +
                                    " x " + std::to_string(m_p) + ": use ColPivQR");
    // The decomposition takes its own dense copy of X and overwrites that.
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(m_X);
    m_coef = qr.solve(m_y);
    m_fitted.noalias() = m_X * m_coef;
    // The rows of R^-1 have the norms sqrt(diag((X'X)^-1)), since X'X = R'R.
    const Eigen::MatrixXd Rinv = qr.matrixQR().topRows(m_p).triangularView<Eigen::Upper>().solve(
        Eigen::MatrixXd::Identity(m_p, m_p));
    m_se = Rinv.rowwise().norm();
}

}  // namespace lmsol
