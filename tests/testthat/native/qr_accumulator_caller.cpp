// A native caller of the QR accumulator, as another package would write one:
// built with flags of its own (without OpenMP), it makes, fills, merges,
// copies and destroys accumulators whose members live in the library.
// [[Rcpp::depends(Kestrova)]]
#include <Rcpp.h>
#include <Kestrova/qr_accumulator.h>

// The factor of the rows of X, added in tiles of `tile` rows into two
// accumulators (rows before and after `split`) that are then merged.
// [[Rcpp::export(rng = false)]]
Rcpp::List qrNative(Rcpp::NumericMatrix X, int tile, int split) {
    const std::int64_t q = X.ncol();
    auto* first = new Kestrova::QrAccumulator(q);
    Kestrova::QrAccumulator second(q);
    for (int r = 0; r < X.nrow(); r += tile) {
        const int rows = std::min(tile, X.nrow() - r);
        (r < split ? *first : second).add(&X(r, 0), X.nrow(), rows);
    }
    first->merge(second);
    const Kestrova::QrAccumulator copy = *first;
    delete first;
    Rcpp::NumericMatrix R(q, q);
    std::copy(copy.upper().begin(), copy.upper().end(), R.begin());
    return Rcpp::List::create(Rcpp::Named("R") = R, Rcpp::Named("count") = copy.count(),
                              Rcpp::Named("sums") = Rcpp::NumericVector(copy.sums().begin(), copy.sums().end()));
}
