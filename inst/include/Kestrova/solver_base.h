// Least-squares solvers of the lmsol family: one base class holding the
// read-only views of X and y and the results, and one class per method whose
// constructor does the whole fit. The solvers add no data and no virtual
// functions, so any of them can be copied into a plain lmsol::lm.
//
// Every constructor comes twice: with plain maps (X of leading dimension n),
// and with read-only maps whose outer stride may exceed n, which is how a
// view of a subset of the rows of a larger matrix is seen without copying.
#ifndef KESTROVA_SOLVER_BASE_H
#define KESTROVA_SOLVER_BASE_H

#include <Eigen/Dense>
#include <R_ext/Arith.h>

#include <vector>

namespace lmsol {

// What the library returns by value travels in a standard container and
// becomes an Eigen object only in the caller's own code, by the conversions
// below, which the caller compiles. An Eigen object allocated inside the
// library and freed by a caller built with other vector flags (-mavx,
// -march=native) would corrupt the heap: the two sides align Eigen's
// allocations differently.
struct HandedMatrix {
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    std::vector<double> values;
    operator Eigen::MatrixXd() const { return Eigen::Map<const Eigen::MatrixXd>(values.data(), rows, cols); }
};

struct HandedArray {
    std::vector<double> values;
    operator Eigen::ArrayXd() const {
        return Eigen::Map<const Eigen::ArrayXd>(values.data(), Eigen::Index(values.size()));
    }
};

typedef Eigen::Map<Eigen::MatrixXd> MatrixMap;
typedef Eigen::Map<Eigen::VectorXd> VectorMap;
typedef Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> ConstMatrixMap;
typedef Eigen::Map<const Eigen::VectorXd> ConstVectorMap;

inline ConstMatrixMap constView(const MatrixMap& X) {
    return ConstMatrixMap(X.data(), X.rows(), X.cols(), Eigen::OuterStride<>(X.outerStride()));
}
inline ConstVectorMap constView(const VectorMap& y) { return ConstVectorMap(y.data(), y.size()); }

class lm {
public:
    lm(const MatrixMap& X, const VectorMap& y, const int& blocks);
    lm(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);

    // Compiled into the library, so that the Eigen members it allocated are
    // copied and freed there too, whatever the caller's flags.
    lm(const lm& other);
    lm(lm&& other);
    ~lm();

    // X'X with both triangles filled. With blocks >= 2 it is summed over that
    // many consecutive row blocks, the last taking the remainder; fewer than
    // two blocks mean one pass.
    HandedMatrix XtX(int blocks) const;

    // Reciprocals of d, with 0 for every entry below threshold() times the
    // largest entry; sets the rank to the number of non-zero reciprocals.
    // NaN entries take no part in the largest entry, are never below the
    // cut-off, keep their NaN reciprocal and count toward the rank, so that
    // the result does not depend on where a NaN stands. An empty d gives rank 0.
    HandedArray Dplus(const Eigen::ArrayXd& d);

    // The relative tolerance of Dplus: the value given to setThreshold, or
    // p times the machine epsilon of double.
    double threshold() const;
    lm& setThreshold(const double& tolerance);

    const Eigen::VectorXd& coef() const { return m_coef; }
    const Eigen::VectorXd& se() const { return m_se; }  // unscaled
    const Eigen::VectorXd& fitted() const { return m_fitted; }
    int rank() const { return m_r; }  // NA_INTEGER where the method has no rank

protected:
    ConstMatrixMap m_X;
    ConstVectorMap m_y;
    Eigen::Index m_n;
    Eigen::Index m_p;
    Eigen::VectorXd m_coef;
    int m_r;
    Eigen::VectorXd m_fitted;
    Eigen::VectorXd m_se;
    double m_prescribedThreshold;
    bool m_usePrescribedThreshold;
};

// Cholesky factor of X'X. Cannot see rank deficiency: a factorisation that
// breaks down is used as it stands and the rank stays NA.
class Llt : public lm {
public:
    Llt(const MatrixMap& X, const VectorMap& y, const int& blocks);
    Llt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

// Pivoted LDL' of X'X with its columns scaled to a diagonal near 1 (by
// powers of two), so that the rank does not depend on the columns' units: a
// pivot below threshold() times the largest is left out of the solve, its
// component set to zero, and the rank counts the pivots used. An
// ill-conditioned but full-rank design such as NIST's Longley keeps every
// column; a collinear one drops one.
class Ldlt : public lm {
public:
    Ldlt(const MatrixMap& X, const VectorMap& y, const int& blocks);
    Ldlt(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

// Householder QR of X, without pivoting. Needs n >= p and a dense copy of X.
// Cannot see rank deficiency: a zero or tiny diagonal entry of R is divided
// by, so the results of a rank-deficient X may be infinite or NaN, and the
// rank stays NA.
class QR : public lm {
public:
    QR(const MatrixMap& X, const VectorMap& y, const int& blocks);
    QR(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

// Householder QR of X with column pivoting. Needs a dense copy of X. Reports
// the rank r from R's diagonal; when r < p it solves the r columns pivoted
// first and gives the others NA coefficients and standard errors, so which
// of two collinear columns is kept depends on the pivoting.
class ColPivQR : public lm {
public:
    ColPivQR(const MatrixMap& X, const VectorMap& y, const int& blocks);
    ColPivQR(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

// Thin Jacobi SVD of X. Needs a dense copy of X and a p x n product. Drops
// the directions whose singular value is below threshold() times the
// largest and gives the minimum-norm solution in the rest; never NA. With
// the default threshold an X of condition number beyond 1 / (p eps) loses
// a direction that it actually has.
class SVD : public lm {
public:
    SVD(const MatrixMap& X, const VectorMap& y, const int& blocks);
    SVD(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

// Eigen-decomposition of X'X. Never copies X, but squares its condition
// number, and since the threshold applies to the eigenvalues it drops every
// direction whose singular value is below sqrt(threshold()) times the
// largest: rank and accuracy fall far sooner than those of SVD. Minimum-norm
// solution in the directions kept; never NA.
class SymmEigen : public lm {
public:
    SymmEigen(const MatrixMap& X, const VectorMap& y, const int& blocks);
    SymmEigen(const ConstMatrixMap& X, const ConstVectorMap& y, const int& blocks);
};

}  // namespace lmsol

#endif
