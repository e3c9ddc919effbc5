#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "row_blocks.h"

namespace lmsol {

Llt::Llt(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : Llt(constView(X), constView(y), blocks) {}

Llt::Llt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(XtX(blocks));
    m_coef = llt.solve(m_X.adjoint() * m_y);
    fitByRowBlocks(m_X, m_coef, blocks, m_fitted);
    // The columns of L^-1 have the norms sqrt(diag((X'X)^-1)).
    const Eigen::MatrixXd Linv = llt.matrixL().solve(Eigen::MatrixXd::Identity(m_p, m_p));
    m_se = Linv.colwise().norm().transpose();
}

}  // namespace lmsol
