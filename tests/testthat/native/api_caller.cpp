// A caller of the C callables, as another package would write one: it names
// no path to the library and may be built with its own vector flags.
// [[Rcpp::depends(Kestrova)]]
#include <Rcpp.h>
#include <Kestrova/api.h>

// [[Rcpp::export(rng = false)]]
Rcpp::List fitByApi(Rcpp::NumericMatrix X, Rcpp::NumericVector y, int method) {
    const Kestrova::api::FitResult r = Kestrova::api::fit(Kestrova::api::Method(method), X.begin(), X.nrow(),
                                                           X.ncol(), X.nrow(), y.begin());
    return Rcpp::List::create(Rcpp::Named("coef") = Rcpp::wrap(r.coef), Rcpp::Named("se") = Rcpp::wrap(r.se),
                              Rcpp::Named("fitted") = Rcpp::wrap(r.fitted), Rcpp::Named("rank") = r.rank);
}

// The Gram of [X y] accumulated over two halves of the rows, merged.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix gramByApi(Rcpp::NumericMatrix Z) {
    const std::int64_t n = Z.nrow(), q = Z.ncol(), half = n / 2;
    Kestrova::api::Gram top(q), bottom(q);
    top.add(Z.begin(), n, half);
    bottom.add(Z.begin() + half, n, n - half);
    top.merge(bottom);
    std::vector<double> lower, sums;
    double count = 0, weights = 0;
    top.read(lower, sums, count, weights);
    Rcpp::NumericMatrix out(q, q);
    for (std::int64_t j = 0; j < q; ++j)
        for (std::int64_t i = j; i < q; ++i) out(i, j) = out(j, i) = lower[i + j * q];
    return out;
}

// [[Rcpp::export(rng = false)]]
bool avx2Build() {
#ifdef __AVX2__
    return true;
#else
    return false;
#endif
}
