/*
 * Holds what the least-squares solvers share: the problem, the result fields and the cut-off that
 * decides numerical rank. Coefficients, standard errors and rank start as NA, and a derived
 * constructor then overwrites those it computes. Spectral solvers pass their values through Dplus,
 * which records the rank as a side effect.
 */
#include <Kestrova/solver_base.h>

#include "normal_equations.h"

#include <cmath>
#include <limits>

namespace lmsol {

lm::lm(const MatrixMap& X, const VectorMap& y, const int& blocks)
    : lm(constView(X), constView(y), blocks) {}

lm::lm(const ConstMatrixMap& X, const ConstVectorMap& y, const int&)
    : m_X(X),
      m_y(y),
      m_n(X.rows()),
      m_p(X.cols()),
      m_coef(Eigen::VectorXd::Constant(m_p, NA_REAL)),
      m_r(NA_INTEGER),
      m_fitted(m_n),
      m_se(Eigen::VectorXd::Constant(m_p, NA_REAL)),
      m_usePrescribedThreshold(false) {}

lm::lm(const lm& other) = default;
lm::lm(lm&& other) = default;
lm::~lm() = default;

HandedMatrix lm::XtX(int blocks) const {
    const Eigen::MatrixXd A = normalEquations(m_X, nullptr, blocks).XtX;
    return HandedMatrix{A.rows(), A.cols(), std::vector<double>(A.data(), A.data() + A.size())};
}

// With a threshold of 0.1, d = (10, 2, 0.5) gives a cut-off of 1, reciprocals (0.1, 0.5, 0) and
// rank 2.
HandedArray lm::Dplus(const Eigen::ArrayXd& d) {
    HandedArray result{std::vector<double>(std::size_t(d.size()))};
    double* di = result.values.data();
    double largest = -std::numeric_limits<double>::infinity();
    for (Eigen::Index j = 0; j < d.size(); ++j)
        if (d[j] > largest) largest = d[j];  // false for NaN
    const double cutoff = threshold() * largest;
    m_r = 0;
    for (Eigen::Index j = 0; j < d.size(); ++j) {
        di[j] = d[j] < cutoff ? 0.0 : 1.0 / d[j];
        if (di[j] != 0.0) ++m_r;  // true for NaN
    }
    return result;
}

double lm::threshold() const {
    return m_usePrescribedThreshold ? m_prescribedThreshold
                                    : double(m_p) * std::numeric_limits<double>::epsilon();
}

// Affects later Dplus calls only; a rank already recorded stays as it is.
lm& lm::setThreshold(const double& tolerance) {
    m_prescribedThreshold = tolerance;
    m_usePrescribedThreshold = true;
    return *this;
}

}  // namespace lmsol
