#include <Kestrova/solver_base.h>

#include "preconditions.h"

namespace lmsol {

ColPivQR::ColPivQR(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : ColPivQR(constView(X), constView(y), blocks) {}

ColPivQR::ColPivQR(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    // The pivoting starts from the largest column norm, which an X without
    // columns does not have: its fit is empty, of rank 0, with fitted values 0.
    if (m_p == 0) {
        m_r = 0;
        m_fitted.setZero();
        return;
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(m_n, m_p);
    qr.compute(m_X);  // on the decomposition's own dense copy of X
    const Eigen::Index r = qr.rank();
    m_r = int(r);
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd>::PermutationType pivots = qr.colsPermutation();

    if (r == m_p) {
        m_coef = qr.solve(m_y);
        m_fitted.noalias() = m_X * m_coef;
        const Eigen::MatrixXd Rinv = qr.matrixQR().topRows(m_p).triangularView<Eigen::Upper>().solve(
            Eigen::MatrixXd::Identity(m_p, m_p));
        m_se = pivots * Eigen::VectorXd(Rinv.rowwise().norm());
        return;
    }

    // Only the r columns pivoted first are solved; the others keep the NA
    // that the base gave every coefficient and standard error.
    const Eigen::MatrixXd Rinv = qr.matrixQR().topLeftCorner(r, r).triangularView<Eigen::Upper>().solve(
        Eigen::MatrixXd::Identity(r, r));
    Eigen::VectorXd effects = qr.householderQ().adjoint() * m_y;
    m_coef.head(r).noalias() = Rinv * effects.head(r);
    m_coef = pivots * m_coef;
    // The fit is the projection of y onto the span of those r columns, which
    // X b cannot give when b holds NA.
    effects.tail(m_n - r).setZero();
    m_fitted.noalias() = qr.householderQ() * effects;
    m_se.head(r) = Rinv.rowwise().norm();
    m_se = pivots * m_se;
}

}  // namespace lmsol
