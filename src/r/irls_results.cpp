/*
 * Flattens the sums of one IRLS pass into named entries at the end of a list the caller has
 * already begun, so its earlier entries keep their positions.
 */
#include "irls_results.h"

#include <string>

namespace Kestrova {

void appendIrlsSums(Rcpp::List& out, const IrlsSums& pass, bool pearson) {
    // Without `pearson` the entry is still present, as NA, so the names and their order do not
    // depend on the flag.
    const Rcpp::List found = Rcpp::List::create(
        Rcpp::Named("deviance") = pass.deviance, Rcpp::Named("pearson") = pearson ? pass.pearson : NA_REAL,
        Rcpp::Named("rows") = pass.rows, Rcpp::Named("rows.positive") = pass.rowsPositive,
        Rcpp::Named("prior.sum") = pass.priorSum, Rcpp::Named("prior.response") = pass.priorResponse,
        Rcpp::Named("log.prior.sum") = pass.logPriorSum, Rcpp::Named("log.density") = pass.logDensity,
        Rcpp::Named("gamma.terms") = Rcpp::NumericVector::create(pass.logResponse, pass.ratioSum, pass.logMeanSum),
        Rcpp::Named("bad.response") = pass.badResponse, Rcpp::Named("non.integer") = pass.nonInteger,
        Rcpp::Named("invalid") = pass.invalid, Rcpp::Named("non.finite") = pass.nonFinite,
        Rcpp::Named("boundary.low") = pass.boundaryLow, Rcpp::Named("boundary.high") = pass.boundaryHigh);
    const Rcpp::CharacterVector names = found.names();
    // Appended one by one, the 15 entries sit at the top level of `out` rather than nested;
    // gamma.terms stays one entry of three numbers.
    for (R_xlen_t i = 0; i < found.size(); ++i) out.push_back(found[i], std::string(names[i]));
    out.push_back(double(pass.dropped), "dropped");
}

}  // namespace Kestrova
