// A native caller of the solver family, as another package would write one.
// [[Rcpp::depends(RcppEigen, BH, bigmemory, Kestrova)]]
#include <Rcpp.h>
#include <Kestrova/solver_base.h>

using lmsol::MatrixMap;
using lmsol::VectorMap;

namespace {

template <typename Solver>
Rcpp::List results(const Solver& s) {
    const lmsol::lm& r = s;
    return Rcpp::List::create(
        Rcpp::Named("coef") = Rcpp::NumericVector(r.coef().data(), r.coef().data() + r.coef().size()),
        Rcpp::Named("se") = Rcpp::NumericVector(r.se().data(), r.se().data() + r.se().size()),
        Rcpp::Named("fitted") = Rcpp::NumericVector(r.fitted().data(), r.fitted().data() + r.fitted().size()),
        Rcpp::Named("rank") = r.rank());
}

MatrixMap mapMatrix(Rcpp::NumericMatrix X) { return MatrixMap(X.begin(), X.nrow(), X.ncol()); }
VectorMap mapVector(Rcpp::NumericVector y) { return VectorMap(y.begin(), y.size()); }

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List fitNative(Rcpp::NumericMatrix X, Rcpp::NumericVector y, std::string method, int blocks) {
    if (method == "llt") return results(lmsol::Llt(mapMatrix(X), mapVector(y), blocks));
    if (method == "ldlt") return results(lmsol::Ldlt(mapMatrix(X), mapVector(y), blocks));
    Rcpp::stop("unknown method");
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix xtxNative(Rcpp::NumericMatrix X, int blocks) {
    Rcpp::NumericVector y(X.nrow());
    const lmsol::lm base(mapMatrix(X), mapVector(y), blocks);
    const Eigen::MatrixXd A = base.XtX(blocks);
    Rcpp::NumericMatrix out(A.rows(), A.cols());
    std::copy(A.data(), A.data() + A.size(), out.begin());
    return out;
}

// Dplus on d for a base of p columns, optionally after setThreshold.
// [[Rcpp::export(rng = false)]]
Rcpp::List dplusNative(Rcpp::NumericVector d, int p, Rcpp::Nullable<double> tolerance) {
    Rcpp::NumericMatrix X(1, p);
    Rcpp::NumericVector y(1);
    lmsol::lm base(mapMatrix(X), mapVector(y), 1);
    const double before = base.threshold();
    if (tolerance.isNotNull()) base.setThreshold(Rcpp::as<double>(tolerance));
    const Eigen::ArrayXd di = base.Dplus(Eigen::Map<Eigen::ArrayXd>(d.begin(), d.size()));
    return Rcpp::List::create(Rcpp::Named("initial") = before, Rcpp::Named("threshold") = base.threshold(),
                              Rcpp::Named("dplus") = Rcpp::NumericVector(di.data(), di.data() + di.size()),
                              Rcpp::Named("rank") = base.rank());
}

// A copy taken into a plain lmsol::lm outlives the solver it came from.
// [[Rcpp::export(rng = false)]]
Rcpp::List copiedNative(Rcpp::NumericMatrix X, Rcpp::NumericVector y) {
    lmsol::lm* solver = new lmsol::Ldlt(mapMatrix(X), mapVector(y), 1);
    const lmsol::lm copy(*solver);
    delete static_cast<lmsol::Ldlt*>(solver);
    return results(copy);
}

// A solver over a view of rows 'first'..'first + rows - 1' of X, without copying.
// [[Rcpp::export(rng = false)]]
Rcpp::List stridedNative(Rcpp::NumericMatrix X, Rcpp::NumericVector y, int first, int rows) {
    const lmsol::ConstMatrixMap view(X.begin() + first, rows, X.ncol(), Eigen::OuterStride<>(X.nrow()));
    return results(lmsol::Llt(view, lmsol::ConstVectorMap(y.begin() + first, rows), 1));
}

// A y shorter than X's rows, as a careless native caller might pass it.
// [[Rcpp::export(rng = false)]]
Rcpp::List shortResponseNative(Rcpp::NumericMatrix X, Rcpp::NumericVector y, std::string method) {
    const VectorMap shorter(y.begin(), y.size() - 1);
    if (method == "llt") return results(lmsol::Llt(mapMatrix(X), shorter, 1));
    return results(lmsol::Ldlt(mapMatrix(X), shorter, 1));
}
