// A native caller of the whole solver family, as another package would write
// one: every solver through both of its constructors, results read through a
// copy into the base class.
// [[Rcpp::depends(RcppEigen, BH, bigmemory, Kestrova)]]
// [[Rcpp::plugins(openmp)]]
#include <Rcpp.h>
#include <Kestrova/solver_base.h>

#include <omp.h>

#include <type_traits>

// A solver that added data or virtual functions would be sliced by the copy
// into lmsol::lm that callers (and the fit driver) make.
#define KESTROVA_PLAIN_SOLVER(S)                                                    \
    static_assert(sizeof(lmsol::S) == sizeof(lmsol::lm), #S " adds data");         \
    static_assert(!std::is_polymorphic<lmsol::S>::value, #S " has virtual functions")
KESTROVA_PLAIN_SOLVER(QR);
KESTROVA_PLAIN_SOLVER(ColPivQR);
KESTROVA_PLAIN_SOLVER(SVD);
KESTROVA_PLAIN_SOLVER(SymmEigen);

namespace {

Rcpp::NumericVector toR(const Eigen::VectorXd& v) { return Rcpp::NumericVector(v.data(), v.data() + v.size()); }

Rcpp::List results(const lmsol::lm& fit) {
    return Rcpp::List::create(Rcpp::Named("coef") = toR(fit.coef()), Rcpp::Named("se") = toR(fit.se()),
                              Rcpp::Named("fitted") = toR(fit.fitted()), Rcpp::Named("rank") = fit.rank());
}

template <typename XMap, typename YMap>
lmsol::lm fitBy(const std::string& method, const XMap& X, const YMap& y, int blocks) {
    if (method == "llt") return lmsol::Llt(X, y, blocks);
    if (method == "ldlt") return lmsol::Ldlt(X, y, blocks);
    if (method == "qr") return lmsol::QR(X, y, blocks);
    if (method == "colpivqr") return lmsol::ColPivQR(X, y, blocks);
    if (method == "svd") return lmsol::SVD(X, y, blocks);
    if (method == "symmeigen") return lmsol::SymmEigen(X, y, blocks);
    Rcpp::stop("unknown method " + method);
}

}  // namespace

// Through the constructors of plain maps over X and y.
// [[Rcpp::export(rng = false)]]
Rcpp::List fitNative(Rcpp::NumericMatrix X, Rcpp::NumericVector y, std::string method, int blocks = 1) {
    const lmsol::MatrixMap Xm(X.begin(), X.nrow(), X.ncol());
    const lmsol::VectorMap ym(y.begin(), y.size());
    return results(fitBy(method, Xm, ym, blocks));
}

// Through the constructors of read-only maps: rows first .. first + rows - 1
// of X seen in place, with the leading dimension of the whole of X.
// [[Rcpp::export(rng = false)]]
Rcpp::List fitRows(Rcpp::NumericMatrix X, Rcpp::NumericVector y, std::string method, int first, int rows) {
    const lmsol::ConstMatrixMap view(X.begin() + first, rows, X.ncol(), Eigen::OuterStride<>(X.nrow()));
    return results(fitBy(method, view, lmsol::ConstVectorMap(y.begin() + first, rows), 1));
}

// A fit with OpenMP's thread count set to `threads` for its duration; test
// code sets it, the library never does. Also reports whether the count was
// left as it was set.
// [[Rcpp::export(rng = false)]]
Rcpp::List fitWithThreads(Rcpp::NumericMatrix X, Rcpp::NumericVector y, std::string method, int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Rcpp::List fit;
    try {
        fit = fitNative(X, y, method, 1);
    } catch (...) {
        omp_set_num_threads(before);
        throw;
    }
    const int during = omp_get_max_threads();
    omp_set_num_threads(before);
    fit["threads"] = during;
    return fit;
}
