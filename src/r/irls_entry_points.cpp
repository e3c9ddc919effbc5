// The .Call entry point of one IRLS iteration, behind bigGlm's native
// families. The design arguments are those of gram_big; the prior weights
// and the offset are read per row rather than folded into the packed tile,
// since the working weights and response need the unscaled rows.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "irls_results.h"
#include "../passes/irls_pass.h"
#include "r_results.h"

#include <cstring>
#include <string>

namespace Kestrova {

namespace {

// NULL: glm's starting mean; a double vector: coefficients.
LinearPredictor predictorOf(SEXP beta, const char* name) {
    LinearPredictor lp;
    if (Rf_isNull(beta)) return lp;
    if (TYPEOF(beta) != REALSXP)
        throw Rcpp::exception((std::string(name) + " must be NULL or a double vector").c_str());
    lp.initial = false;
    lp.beta.assign(REAL(beta), REAL(beta) + Rf_xlength(beta));
    for (double b : lp.beta)
        if (!std::isfinite(b)) throw Rcpp::exception((std::string(name) + " must be finite").c_str());
    return lp;
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

// `previous`: FALSE for no Pearson statistic, NULL for the working weights
// of glm's starting mean, or the previous iteration's coefficients.
extern "C" SEXP irls_big(SEXP x, SEXP columns, SEXP intercept, SEXP response_column, SEXP response, SEXP offset,
                         SEXP mask, SEXP weights, SEXP drop_incomplete, SEXP beta, SEXP previous, SEXP family,
                         SEXP link, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        IrlsPassInput in;
        in.design = designOf(bm, {columns, intercept, response_column, response, R_NilValue, mask, R_NilValue,
                                  drop_incomplete});
        if (!in.design.hasResponse()) throw Rcpp::exception("an IRLS pass needs a response");
        checkAccumulatedWidth(in.design.width());
        in.prior = rowVector(weights, in.design.rows, "weights");
        in.offset = rowVector(offset, in.design.rows, "offset");
        try {
            in.family = glmFamilyOf(singleString(family, "family"));
            in.link = glmLinkOf(singleString(link, "link"));
        } catch (const std::invalid_argument& e) {
            throw Rcpp::exception(e.what());
        }
        in.current = predictorOf(beta, "beta");
        in.pearson = !(TYPEOF(previous) == LGLSXP && Rf_xlength(previous) == 1 && LOGICAL(previous)[0] == FALSE);
        if (in.pearson) in.previous = predictorOf(previous, "previous");
        const IrlsPass pass = irlsPass(in, threadCount(threads), interruptPoll());

        Rcpp::List out = gramToR(pass.gram);
        appendIrlsSums(out, pass, in.pearson);
        return out;
    });
}
