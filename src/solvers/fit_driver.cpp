#include <Kestrova/fit_driver.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lmsol {

namespace {

lm solveBy(int type, const ConstMatrixMap& X, const ConstVectorMap& y, int blocks) {
    switch (type) {
    case 0:
        return Llt(X, y, blocks);
    case 1:
        return Ldlt(X, y, blocks);
    default:
        throw std::invalid_argument("invalid type");
    }
}

Rcpp::NumericVector toR(const Eigen::VectorXd& v) { return Rcpp::NumericVector(v.data(), v.data() + v.size()); }

}  // namespace

Rcpp::List fastLm(Rcpp::XPtr<BigMatrix> handle, Rcpp::NumericVector y, int type, int blocks) {
    const Kestrova::BigMatrixHandle bm(handle);
    if (bm.elementType() != Kestrova::DOUBLE_TYPE)
        throw Rcpp::exception("type for provided big.matrix not available");
    const ConstMatrixMap X = bm.view<double>();
    const ConstVectorMap yv(y.begin(), y.size());
    if (yv.size() != X.rows()) throw std::invalid_argument("size mismatch");
    // Cholesky of a singular X'X breaks down and is used as it stands: with
    // fewer rows than columns it would give made-up coefficients.
    if (type == 0 && X.rows() < X.cols())
        throw std::invalid_argument("method llt needs at least as many rows as columns: X has " +
                                    std::to_string(X.rows()) + " rows and " + std::to_string(X.cols()) +
                                    " columns; use ldlt");
    // df.residual is an R integer: n itself must be one.
    if (X.rows() > INT_MAX)
        throw std::invalid_argument("big.matrix with more than 2147483647 rows is not supported for fits");

    const lm ans = solveBy(type, X, yv, blocks);

    Rcpp::NumericVector coef = toR(ans.coef());
    const std::vector<std::string> names = bm.columnNames();
    if (!names.empty()) coef.attr("names") = Rcpp::CharacterVector(names.begin(), names.end());

    // Formed straight into the R vector: a fit's only vectors of length n
    // are the fitted values and the two it returns.
    Rcpp::NumericVector residuals(X.rows());
    Eigen::Map<Eigen::VectorXd> r(residuals.begin(), residuals.size());
    r = yv - ans.fitted();
    const int rank = ans.rank();
    const int df = int(X.rows()) - (rank == NA_INTEGER ? int(X.cols()) : rank);
    // No residual degree of freedom, no estimate of the scale: NaN, as lm gives.
    const double s = df > 0 ? r.norm() / std::sqrt(double(df)) : R_NaN;

    return Rcpp::List::create(Rcpp::Named("coefficients") = coef,
                              Rcpp::Named("se") = toR(s * ans.se()),
                              Rcpp::Named("rank") = rank,
                              Rcpp::Named("df.residual") = df,
                              Rcpp::Named("residuals") = residuals,
                              Rcpp::Named("s") = s,
                              Rcpp::Named("fitted.values") = toR(ans.fitted()));
}

}  // namespace lmsol
