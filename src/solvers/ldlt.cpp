#include <Kestrova/solver_base.h>

#include "preconditions.h"
#include "normal_equations.h"

#include <cmath>
#include <vector>

namespace lmsol {

namespace {

typedef Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> Decomposition;

// Solves X'X B = R through P' L D L' P. D is pseudo-inverted: a pivot that
// the rank leaves out (`used` false) gives a zero component, so that an
// exactly singular direction (a zero column of X) gets coefficient 0 instead
// of NaN. A pivot that is used is divided by, not multiplied by its
// reciprocal, which overflows for a pivot below 1 / (largest double).
Eigen::MatrixXd solve(const Decomposition& ldlt, const std::vector<bool>& used, Eigen::MatrixXd rhs) {
    const Eigen::VectorXd& D = ldlt.vectorD();
    rhs = ldlt.transpositionsP() * rhs;
    ldlt.matrixL().solveInPlace(rhs);
    for (Eigen::Index i = 0; i < D.size(); ++i) {
        if (used[i])
            rhs.row(i) /= D[i];
        else
            rhs.row(i).setZero();
    }
    ldlt.matrixU().solveInPlace(rhs);
    return ldlt.transpositionsP().transpose() * rhs;
}

// sqrt(diag((X'X)^+)) as the column norms of W = D^+1/2 L^-1 P, since
// (X'X)^+ = W'W: the square roots of the pivots keep W in range where the
// entries of (X'X)^+ themselves would overflow.
Eigen::VectorXd unscaledErrors(const Decomposition& ldlt, const std::vector<bool>& used) {
    const Eigen::VectorXd& D = ldlt.vectorD();
    const Eigen::Index p = D.size();
    Eigen::MatrixXd W = ldlt.transpositionsP() * Eigen::MatrixXd::Identity(p, p);
    ldlt.matrixL().solveInPlace(W);
    for (Eigen::Index i = 0; i < p; ++i) {
        if (used[i])
            W.row(i) /= std::sqrt(D[i]);
        else
            W.row(i).setZero();
    }
    return W.colwise().stableNorm().transpose();
}

// The powers of two s_j nearest 1 / sqrt(A_jj): 1 where the diagonal is
// zero (a zero column stays one, and its pivot zero) or not finite.
Eigen::VectorXd equilibration(const Eigen::MatrixXd& A) {
    Eigen::VectorXd s = Eigen::VectorXd::Ones(A.rows());
    for (Eigen::Index j = 0; j < A.rows(); ++j) {
        const double d = A(j, j);
        if (!(d > 0.0) || !std::isfinite(d)) continue;
        int e;
        std::frexp(d, &e);  // d = f 2^e with f in [0.5, 1)
        s[j] = std::ldexp(1.0, -(e / 2));
    }
    return s;
}

}  // namespace

Ldlt::Ldlt(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : Ldlt(constView(X), constView(y), blocks) {}

Ldlt::Ldlt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks) : lm(X, y, blocks) {
    requireResponseOfLength(m_n, m_y);
    const NormalEquations normal = normalEquations(m_X, &m_y, blocks);
    // The decomposition is of the equilibrated S X'X S, its diagonal brought
    // near 1 by powers of two s_j: a column's units would otherwise decide
    // the rank, since a pivot of X'X is compared with the largest, and a
    // design such as Longley's, whose columns differ by 1e8 in size, would
    // lose a column that it has. Powers of two make the scaling and its undoing
    // exact, so that a design scaled by powers of two gets the same numbers.
    const Eigen::VectorXd s = equilibration(normal.XtX);
    const Eigen::MatrixXd A = s.asDiagonal() * normal.XtX * s.asDiagonal();
    const Decomposition ldlt(A);
    // The cut-off is Dplus's, relative to the largest pivot, so that the
    // rank counts exactly the pivots that are divided by. A zero pivot is
    // never divided by, even when no pivot is positive (X = 0), where
    // Dplus's cut-off is 0 too. A NaN pivot is used, and counted.
    const Eigen::ArrayXd Dinv = Dplus(ldlt.vectorD());
    const Eigen::VectorXd& D = ldlt.vectorD();
    std::vector<bool> used(D.size());
    m_r = 0;
    for (Eigen::Index i = 0; i < D.size(); ++i) {
        used[i] = Dinv[i] != 0.0 && D[i] != 0.0;  // true for NaN
        if (used[i]) ++m_r;
    }
    // b = S z where (S X'X S) z = S X'y; the standard errors scale alike.
    m_coef = s.asDiagonal() * solve(ldlt, used, s.asDiagonal() * normal.Xty);
    fitRows(m_X, m_coef, m_fitted);
    m_se = s.asDiagonal() * unscaledErrors(ldlt, used);
}

}  // namespace lmsol
