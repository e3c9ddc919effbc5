// The sums of an IRLS pass as R receives them, from every IRLS entry point
// (plain columns and terms alike), so that bigGlm's R code reads one list.
#ifndef KESTROVA_IRLS_RESULTS_H
#define KESTROVA_IRLS_RESULTS_H

#include "../passes/glm_family.h"

#include <Rcpp.h>

namespace Kestrova {

// Appends to `out` deviance, pearson (NA without `pearson`), rows,
// rows.positive, prior.sum, prior.response, log.prior.sum, log.density,
// gamma.terms, bad.response, non.integer, invalid, non.finite,
// boundary.low, boundary.high and dropped.
void appendIrlsSums(Rcpp::List& out, const IrlsSums& pass, bool pearson);

}  // namespace Kestrova

#endif
