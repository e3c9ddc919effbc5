// The .Call entry point of the robust pass, behind the vcovHC, vcovCL and
// vcov(type =, cluster =) methods of bigLm and bigGlm fits. The design
// arguments are those of irls_big: the prior weights and the offset are
// read per row, since the residuals need the unscaled rows.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "../passes/robust_pass.h"
#include "r_results.h"

#include <string>

namespace Kestrova {

namespace {

std::vector<double> finiteDoubles(SEXP x, const char* name) {
    if (TYPEOF(x) != REALSXP) throw Rcpp::exception((std::string(name) + " must be a double vector").c_str());
    std::vector<double> out(REAL(x), REAL(x) + Rf_xlength(x));
    for (double v : out)
        if (!std::isfinite(v)) throw Rcpp::exception((std::string(name) + " must be finite").c_str());
    return out;
}

const double* perRowOrNull(SEXP x, RowIndex rows, const char* name) {
    if (Rf_isNull(x)) return nullptr;
    if (TYPEOF(x) != REALSXP || RowIndex(Rf_xlength(x)) != rows)
        throw Rcpp::exception((std::string(name) + " must be NULL or a double vector with one value per row").c_str());
    return REAL(x);
}

SEXP element(SEXP list, const char* name) {
    const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (!Rf_isNull(names) && std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    return R_NilValue;
}

// A cluster variable: integer codes, one per row of the view, or
// list(column = j), a 1-based column of the big.matrix.
ClusterColumn clusterOf(SEXP c, const BigMatrixHandle& bm, const Design& d) {
    ClusterColumn out;
    if (TYPEOF(c) == INTSXP) {
        if (RowIndex(Rf_xlength(c)) != d.rows)
            throw Rcpp::exception("a cluster given as codes must have one per row of the big.matrix");
        out.codes = INTEGER(c);
        return out;
    }
    if (TYPEOF(c) == VECSXP) {
        const int j = asInt(element(c, "column"));
        if (j == NA_INTEGER || j < 1 || j > bm.ncol())
            throw Rcpp::exception("a cluster column must be a column number of the big.matrix");
        out.data = d.data;
        out.elementType = d.elementType;
        out.stride = d.stride;
        out.column = j - 1;
        return out;
    }
    throw Rcpp::exception("each cluster must be integer codes or list(column = j)");
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

// `model`: NULL for a linear fit, or list(family, link, previous) for a
// GLM, `previous` NULL for glm's starting mean or the coefficients of the
// iteration before the last. `inverse`: NULL, or the columns x columns
// inverse of X'WX for the hat values of hat_power 1 or 2. `ways`: a list of
// integer vectors, the 1-based clusters each way combines. `meat`: FALSE
// for the cluster sums alone, the meat left zero. `products`: TRUE for each
// way's crossproduct of its clusters' score sums and its count of clusters
// (list(count, products)), FALSE for the sums themselves (list(keys,
// scores)), which a caller merging several passes needs.
extern "C" SEXP robust_big(SEXP x, SEXP columns, SEXP intercept, SEXP response_column, SEXP response, SEXP offset,
                           SEXP mask, SEXP weights, SEXP beta, SEXP model, SEXP hat_power, SEXP inverse,
                           SEXP clusters, SEXP ways, SEXP meat, SEXP products, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        RobustPassInput in;
        in.design = designOf(bm, {columns, intercept, response_column, response, R_NilValue, mask, R_NilValue,
                                  R_NilValue});
        in.design.dropIncomplete = true;  // rows with NA leave the pass as they left the fit
        if (!in.design.hasResponse()) throw Rcpp::exception("a robust pass needs a response");
        const RowIndex p = in.design.width() - 1;
        checkAccumulatedWidth(in.design.width());
        in.prior = perRowOrNull(weights, in.design.rows, "weights");
        in.offset = perRowOrNull(offset, in.design.rows, "offset");
        in.beta = finiteDoubles(beta, "beta");
        if (!Rf_isNull(model)) {
            if (TYPEOF(model) != VECSXP) throw Rcpp::exception("model must be NULL or a list");
            in.glm = true;
            try {
                in.family = glmFamilyOf(singleString(element(model, "family"), "family"));
                in.link = glmLinkOf(singleString(element(model, "link"), "link"));
            } catch (const std::invalid_argument& e) {
                throw Rcpp::exception(e.what());
            }
            const SEXP previous = element(model, "previous");
            if (!Rf_isNull(previous)) {
                in.previous.initial = false;
                in.previous.beta = finiteDoubles(previous, "previous");
            }
        }
        if (TYPEOF(meat) != LGLSXP || Rf_xlength(meat) != 1 || LOGICAL(meat)[0] == NA_LOGICAL)
            throw Rcpp::exception("meat must be TRUE or FALSE");
        in.meat = LOGICAL(meat)[0] != 0;
        if (TYPEOF(products) != LGLSXP || Rf_xlength(products) != 1 || LOGICAL(products)[0] == NA_LOGICAL)
            throw Rcpp::exception("products must be TRUE or FALSE");
        in.products = LOGICAL(products)[0] != 0;
        in.hatPower = asInt(hat_power);
        if (in.hatPower == NA_INTEGER || in.hatPower < 0 || in.hatPower > 2)
            throw Rcpp::exception("hat_power must be 0, 1 or 2");
        if (in.hatPower > 0) {
            if (TYPEOF(inverse) != REALSXP || RowIndex(Rf_xlength(inverse)) != p * p)
                throw Rcpp::exception("inverse must be a double matrix of one row and column per column");
            in.inverse.assign(REAL(inverse), REAL(inverse) + p * p);
        }
        if (!Rf_isNull(clusters)) {
            if (TYPEOF(clusters) != VECSXP) throw Rcpp::exception("clusters must be NULL or a list");
            for (R_xlen_t i = 0; i < Rf_xlength(clusters); ++i)
                in.clusters.push_back(clusterOf(VECTOR_ELT(clusters, i), bm, in.design));
        }
        if (!Rf_isNull(ways)) {
            if (TYPEOF(ways) != VECSXP) throw Rcpp::exception("ways must be NULL or a list");
            for (R_xlen_t i = 0; i < Rf_xlength(ways); ++i) {
                const SEXP w = VECTOR_ELT(ways, i);
                if (TYPEOF(w) != INTSXP) throw Rcpp::exception("each way must be an integer vector");
                std::vector<int> way;
                for (R_xlen_t k = 0; k < Rf_xlength(w); ++k) way.push_back(INTEGER(w)[k] - 1);
                in.ways.push_back(way);
            }
        }
        RobustPass pass;
        try {
            pass = robustPass(in, threadCount(threads), interruptPoll());
        } catch (const std::invalid_argument& e) {
            throw Rcpp::exception(e.what());
        }

        Rcpp::NumericMatrix meat(static_cast<int>(p), static_cast<int>(p));
        const std::vector<double> full = pass.meat.symmetric();
        std::copy(full.begin(), full.end(), meat.begin());
        Rcpp::List sums;
        for (std::size_t w = 0; w < pass.products.size(); ++w) {
            Rcpp::NumericMatrix products(static_cast<int>(p), static_cast<int>(p));
            std::copy(pass.products[w].begin(), pass.products[w].end(), products.begin());
            sums.push_back(Rcpp::List::create(Rcpp::Named("count") = pass.clusterCounts[w],
                                              Rcpp::Named("products") = products));
        }
        if (!in.products)
            for (const ClusterSums& s : pass.sums) {
                const RowIndex g = s.clusters();
                Rcpp::NumericMatrix keys(static_cast<int>(g), s.ways());
                for (RowIndex c = 0; c < g; ++c)
                    for (int w = 0; w < s.ways(); ++w) keys(int(c), w) = double(s.keys()[std::size_t(c)].code[w]);
                Rcpp::NumericMatrix scores(static_cast<int>(g), static_cast<int>(p));
                for (RowIndex c = 0; c < g; ++c)
                    for (RowIndex j = 0; j < p; ++j) scores(int(c), int(j)) = s.sums()[std::size_t(c * p + j)];
                sums.push_back(Rcpp::List::create(Rcpp::Named("keys") = keys, Rcpp::Named("scores") = scores));
            }
        return Rcpp::List::create(Rcpp::Named("meat") = meat, Rcpp::Named("rows") = pass.rows,
                                  Rcpp::Named("rows.positive") = pass.rowsPositive,
                                  Rcpp::Named("hat.one") = pass.hatOne,
                                  Rcpp::Named("missing.cluster") = pass.missingCluster,
                                  Rcpp::Named("dropped") = double(pass.dropped), Rcpp::Named("clusters") = sums);
    });
}
