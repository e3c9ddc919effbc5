// The .Call entry points of the terms passes, behind the model design:
//
//   terms_gram_big(x, terms, rows, threads)
//   terms_rowprod_big(x, terms, coefficients, effects, rows, threads)
//   terms_irls_big(x, terms, family, link, current, previous, pearson, rows, threads)
//   terms_residuals_big(x, terms, coefficients, effects, threads)  (below)
//
// x is a big.matrix's @address, rows NULL or c(first, end) (0-based, end
// excluded), threads a whole number >= 1. `terms` is one named list that
// describes the model's columns over the view; every field is optional and
// no other name is taken:
//
//   intercept       TRUE or FALSE (FALSE): a dense column of ones, first
//   dense           list of programs: the dense columns, after the ones
//   response        program or NULL: packed last among the dense columns
//   offset          program or NULL: subtracted from the response; added to
//                   the products
//   weights         program or NULL: prior weights; rows of weight 0 leave
//   subset          program or NULL: a logical program; rows where it is
//                   not TRUE leave
//   factors         list of factor terms, each list(columns, levels,
//                   carrier): `columns` 1-based integer columns of the view
//                   holding codes, `levels` the integer G > 0 of each,
//                   `carrier` NULL or a program. The cell of codes
//                   (g1, g2, ...) is (g1 - 1) + G1 (g2 - 1) + G1 G2 (g3 - 1)
//                   ...: the first factor varies fastest, as model.matrix's
//                   columns of f:g do.
//   dropIncomplete  TRUE or FALSE (FALSE): rows with NA in a dense column, a
//                   cell, a carrier or the weight leave and are counted
//   weightValues    NULL or a double vector, one per row of the view: the
//                   caller's weights, times those of `weights`
//   maskValues      NULL or a double vector, one per row of the view: the
//                   caller's subset; rows where it is 0 or NaN leave
//
// A program is list(op = <integer opcodes>, arg = <double, one per op>) in
// postfix order; arg is the 1-based column for COL, the value for CONST and
// ignored otherwise. Opcodes: 1 COL, 2 CONST, 3 ADD, 4 SUB, 5 MUL, 6 DIV,
// 7 POW, 8 NEG, 9 LOG, 10 LOG1P, 11 EXP, 12 SQRT, 13 ABS, 14 LT, 15 LE,
// 16 GT, 17 GE, 18 EQ, 19 NE, 20 AND, 21 OR, 22 NOT.
//
// terms_gram_big returns list(gram = q x q [N y]'W[N y] of the dense
// columns, sums, count, weight.sum, dropped, negative.weights (rows kept
// with a weight below 0, which the caller refuses as lm does),
// zero.weights (rows of the subset left out for a weight of 0), factors = one list(diag, cross
// (C x q), sums, rows) per factor term, pairs = one list(terms = c(s, t),
// table = C_s x C_t) per pair s < t). A factor term with a missing cell in a
// kept row (possible only without dropIncomplete) has NA statistics, as a
// crossprod of model.matrix(na.action = na.pass) would.
//
// terms_rowprod_big returns offset + N b + sum_t carrier_t e_t[cell_t] for
// every row of `rows`: `coefficients` one double per dense column
// (intercept and `dense`; no response), `effects` one double vector of C_t
// per factor term. It reads intercept, dense, offset and factors.
//
// terms_irls_big is one IRLS iteration over the terms (glm's families and
// links by name, as irls_big takes them). `current` is NULL for glm's
// starting mean, or list(coefficients, effects) as terms_rowprod_big takes
// them; `previous`, read when `pearson` is TRUE, is the same for the
// working weights of glm's Pearson statistic. The response is required;
// the weights program gives the prior weights, and rows of weight 0 stay
// in the model, as in glm.fit. It returns irls_big's list (gram, sums,
// count, weight.sum of sqrt(w) [N z] over the rows of positive working
// weight, deviance, pearson, rows, ..., dropped), negative.weights, and
// the factors and pairs of terms_gram_big at the working weights, z in
// the response's place, and cellRows: per factor term, the rows of the
// model in each cell, whatever their working weight (prior weight 0
// included).
//
// Everything is checked here, so that the kernels read without checks.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "../passes/terms_irls_pass.h"
#include "../passes/terms_pass.h"
#include "irls_results.h"
#include "r_results.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Kestrova {

namespace {

const char* const termsFields[] = {"intercept", "dense",   "response",       "offset",      "weights",
                                   "subset",    "factors", "dropIncomplete", "weightValues", "maskValues"};
const char* const factorFields[] = {"columns", "levels", "carrier"};

// A count as R prints a whole number, also past 2^63.
std::string countText(double count) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", count);
    return text;
}

bool isOneOf(const std::string& name, const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i]) return true;
    return false;
}

// The fields of a named list; every name must be one of `names`.
template <std::size_t N>
void checkFields(SEXP list, const char* const (&names)[N], const std::string& what) {
    if (TYPEOF(list) != VECSXP) throw Rcpp::exception((what + " must be a list").c_str());
    const R_xlen_t n = Rf_xlength(list);
    if (n == 0) return;
    SEXP given = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(given) != STRSXP) throw Rcpp::exception((what + " must be a named list").c_str());
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::string name = STRING_ELT(given, i) == NA_STRING ? "" : CHAR(STRING_ELT(given, i));
        if (!isOneOf(name, names, N)) throw Rcpp::exception((what + " has no field '" + name + "'").c_str());
        for (R_xlen_t k = 0; k < i; ++k)
            if (name == CHAR(STRING_ELT(given, k)))
                throw Rcpp::exception((what + " gives '" + name + "' twice").c_str());
    }
}

SEXP fieldOf(SEXP list, const char* name) {
    const R_xlen_t n = Rf_xlength(list);
    if (n == 0) return R_NilValue;
    SEXP given = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < n; ++i)
        if (STRING_ELT(given, i) != NA_STRING && std::strcmp(CHAR(STRING_ELT(given, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

bool flagOf(SEXP value, const std::string& what) {
    if (Rf_isNull(value)) return false;
    if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
        throw Rcpp::exception((what + " must be TRUE or FALSE").c_str());
    return LOGICAL(value)[0] != 0;
}

ColumnProgram programOf(SEXP value, RowIndex columns, const std::string& what) {
    ColumnProgram p;
    if (Rf_isNull(value)) return p;
    const char* const fields[] = {"op", "arg"};
    checkFields(value, fields, what);
    SEXP op = fieldOf(value, "op"), arg = fieldOf(value, "arg");
    if (TYPEOF(op) != INTSXP || TYPEOF(arg) != REALSXP || Rf_xlength(op) != Rf_xlength(arg))
        throw Rcpp::exception(
            (what + " must be list(op = an integer vector, arg = a double vector of the same length)").c_str());
    const R_xlen_t n = Rf_xlength(op);
    if (std::size_t(n) > maxProgramLength)
        throw Rcpp::exception((what + " has more than " + std::to_string(maxProgramLength) + " instructions").c_str());
    for (R_xlen_t i = 0; i < n; ++i) {
        const int code = INTEGER(op)[i];
        if (code == NA_INTEGER || code < firstOp || code > lastOp)
            throw Rcpp::exception((what + ": instruction " + std::to_string(i + 1) + " has opcode " +
                                   (code == NA_INTEGER ? std::string("NA") : std::to_string(code)) +
                                   ", not one of " + std::to_string(firstOp) + ".." + std::to_string(lastOp))
                                      .c_str());
        Instruction in;
        in.op = Op(code);
        const double a = REAL(arg)[i];
        if (in.op == Op::COL) {
            if (!(a >= 1 && a <= double(columns) && a == std::floor(a)))
                throw Rcpp::exception((what + ": instruction " + std::to_string(i + 1) +
                                       " must read a column number of the big.matrix (1.." +
                                       std::to_string(columns) + ")")
                                          .c_str());
            in.column = RowIndex(a) - 1;
        } else if (in.op == Op::CONST) {
            in.value = a;
        }
        p.code.push_back(in);
    }
    try {
        checkProgram(p, columns, what);
    } catch (const std::invalid_argument& e) {
        throw Rcpp::exception(e.what());
    }
    return p;
}

FactorTerm factorOf(SEXP value, RowIndex columns, const std::string& what) {
    checkFields(value, factorFields, what);
    FactorTerm f;
    SEXP cols = fieldOf(value, "columns"), levels = fieldOf(value, "levels");
    if (TYPEOF(cols) != INTSXP || Rf_xlength(cols) < 1)
        throw Rcpp::exception((what + "$columns must be an integer vector of at least one column").c_str());
    if (TYPEOF(levels) != INTSXP || Rf_xlength(levels) != Rf_xlength(cols))
        throw Rcpp::exception((what + "$levels must be an integer vector, one count per column").c_str());
    double cells = 1;
    for (R_xlen_t i = 0; i < Rf_xlength(cols); ++i) {
        const int c = INTEGER(cols)[i], G = INTEGER(levels)[i];
        if (c == NA_INTEGER || c < 1 || c > columns)
            throw Rcpp::exception((what + "$columns must be column numbers of the big.matrix").c_str());
        if (G == NA_INTEGER || G < 1) throw Rcpp::exception((what + "$levels must be counts of at least 1").c_str());
        f.columns.push_back(RowIndex(c) - 1);
        f.levels.push_back(RowIndex(G));
        cells *= double(G);
    }
    if (cells > double(maxTermCells))
        throw Rcpp::exception((what + " has " + countText(cells) + " cells; at most " +
                               std::to_string(maxTermCells) + " are accumulated")
                                  .c_str());
    f.cells = RowIndex(cells);
    f.carrier = programOf(fieldOf(value, "carrier"), columns, what + "$carrier");
    return f;
}

// A vector of the caller's, one double per row of the view, or nullptr for NULL.
const double* rowValuesOf(SEXP value, RowIndex rows, const std::string& what) {
    if (Rf_isNull(value)) return nullptr;
    if (TYPEOF(value) != REALSXP || Rf_xlength(value) != R_xlen_t(rows))
        throw Rcpp::exception((what + " must be a double vector with one value per row of the view (" +
                               countText(double(rows)) + ")").c_str());
    return REAL(value);
}

TermsDesign termsDesignOf(const BigMatrixHandle& bm, SEXP terms) {
    checkFields(terms, termsFields, "terms");
    // The view's place, type and shape, as every pass reads them.
    Rcpp::Shield<SEXP> no(Rf_ScalarLogical(FALSE));
    const Design view = designOf(bm, {R_NilValue, no, R_NilValue, R_NilValue, R_NilValue, R_NilValue,
                                      R_NilValue, R_NilValue});
    TermsDesign d;
    d.data = view.data;
    d.elementType = view.elementType;
    d.rows = view.rows;
    d.stride = view.stride;
    const RowIndex p = bm.ncol();

    d.intercept = flagOf(fieldOf(terms, "intercept"), "terms$intercept");
    d.dropIncomplete = flagOf(fieldOf(terms, "dropIncomplete"), "terms$dropIncomplete");
    SEXP dense = fieldOf(terms, "dense");
    if (!Rf_isNull(dense)) {
        if (TYPEOF(dense) != VECSXP) throw Rcpp::exception("terms$dense must be a list of programs");
        for (R_xlen_t i = 0; i < Rf_xlength(dense); ++i) {
            const std::string what = "terms$dense[[" + std::to_string(i + 1) + "]]";
            if (Rf_isNull(VECTOR_ELT(dense, i))) throw Rcpp::exception((what + " must be a program").c_str());
            d.dense.push_back(programOf(VECTOR_ELT(dense, i), p, what));
        }
    }
    d.response = programOf(fieldOf(terms, "response"), p, "terms$response");
    d.offset = programOf(fieldOf(terms, "offset"), p, "terms$offset");
    d.weights = programOf(fieldOf(terms, "weights"), p, "terms$weights");
    d.subset = programOf(fieldOf(terms, "subset"), p, "terms$subset");
    if (!d.subset.empty() && !d.subset.logical)
        throw Rcpp::exception("terms$subset must end in a comparison or a logical operation");
    d.weightValues = rowValuesOf(fieldOf(terms, "weightValues"), d.rows, "terms$weightValues");
    d.maskValues = rowValuesOf(fieldOf(terms, "maskValues"), d.rows, "terms$maskValues");
    SEXP factors = fieldOf(terms, "factors");
    if (!Rf_isNull(factors)) {
        if (TYPEOF(factors) != VECSXP) throw Rcpp::exception("terms$factors must be a list of factor terms");
        for (R_xlen_t i = 0; i < Rf_xlength(factors); ++i)
            d.factors.push_back(factorOf(VECTOR_ELT(factors, i), p, "terms$factors[[" + std::to_string(i + 1) + "]]"));
    }
    if (d.denseWidth() > 46340) throw Rcpp::exception("at most 46340 dense columns can be accumulated");
    const RowIndex perCell = d.denseWidth() + 3;
    for (std::size_t t = 0; t < d.factors.size(); ++t)
        if (d.factors[t].cells > maxTermCells / perCell)
            throw Rcpp::exception(("terms$factors[[" + std::to_string(t + 1) + "]] has " +
                                   std::to_string(d.factors[t].cells) + " cells: its blocks beside " +
                                   std::to_string(d.denseWidth()) + " dense columns would pass " +
                                   std::to_string(maxTermCells) + " values")
                                      .c_str());
    return d;
}

Rcpp::NumericMatrix matrixOf(const std::vector<double>& values, RowIndex rows, RowIndex cols, bool missing) {
    Rcpp::NumericMatrix out(static_cast<int>(rows), static_cast<int>(cols));
    if (missing)
        std::fill(out.begin(), out.end(), NA_REAL);
    else if (!values.empty())
        std::memcpy(out.begin(), values.data(), values.size() * sizeof(double));
    return out;
}

Rcpp::NumericVector vectorOf(const std::vector<double>& values, bool missing) {
    Rcpp::NumericVector out(R_xlen_t(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) out[R_xlen_t(i)] = missing ? NA_REAL : values[i];
    return out;
}

// Refuses, before a pass, factor terms whose cross table would pass its
// limit, naming the two terms.
void checkCrossTables(const TermsDesign& design) {
    const RowIndex F = RowIndex(design.factors.size());
    for (RowIndex s = 0; s < F; ++s)
        for (RowIndex t = s + 1; t < F; ++t) {
            const RowIndex cs = design.factors[s].cells, ct = design.factors[t].cells;
            if (cs > maxCrossTableCells / ct)
                throw Rcpp::exception(("the factor terms " + std::to_string(s + 1) + " and " + std::to_string(t + 1) +
                                       " make a cross table of " + countText(double(cs) * double(ct)) +
                                       " cells; at most " + std::to_string(maxCrossTableCells) + " are accumulated")
                                          .c_str());
        }
}

// One list(diag, cross (C x q), sums, rows, missing) per factor term; a
// term with a missing cell in a kept row has NA statistics.
Rcpp::List factorsToR(const FactorBlocks& blocks, const std::vector<RowIndex>& missingCells) {
    const RowIndex F = blocks.terms(), q = blocks.dense();
    Rcpp::List factors(static_cast<R_xlen_t>(F));
    for (RowIndex t = 0; t < F; ++t) {
        const bool missing = missingCells[t] > 0;
        // Cell-major inside, C x q for R.
        const RowIndex C = blocks.cells(t);
        std::vector<double> cross(std::size_t(C * q));
        const std::vector<double>& inside = blocks.cross(t);
        for (RowIndex c = 0; c < C; ++c)
            for (RowIndex j = 0; j < q; ++j) cross[c + j * C] = inside[c * q + j];
        factors[int(t)] = Rcpp::List::create(Rcpp::Named("diag") = vectorOf(blocks.diag(t), missing),
                                             Rcpp::Named("cross") = matrixOf(cross, C, q, missing),
                                             Rcpp::Named("sums") = vectorOf(blocks.sums(t), missing),
                                             Rcpp::Named("rows") = vectorOf(blocks.rows(t), false),
                                             Rcpp::Named("missing") = double(missingCells[t]));
    }
    return factors;
}

// One list(terms = c(s, t), table = C_s x C_t) per pair s < t.
Rcpp::List pairsToR(const FactorBlocks& blocks, const std::vector<RowIndex>& missingCells) {
    const RowIndex F = blocks.terms();
    Rcpp::List pairs(static_cast<R_xlen_t>(F * (F - 1) / 2));
    for (RowIndex s = 0; s < F; ++s)
        for (RowIndex t = s + 1; t < F; ++t) {
            const bool missing = missingCells[s] > 0 || missingCells[t] > 0;
            pairs[int(blocks.pairIndex(s, t))] = Rcpp::List::create(
                Rcpp::Named("terms") = Rcpp::IntegerVector::create(int(s + 1), int(t + 1)),
                Rcpp::Named("table") = matrixOf(blocks.table(s, t), blocks.cells(s), blocks.cells(t), missing));
        }
    return pairs;
}

// NULL: glm's starting mean; list(coefficients, effects): one double per
// dense column and one double vector of C_t per factor term, all finite.
TermsPredictor termsPredictorOf(SEXP value, const TermsDesign& design, const std::string& what) {
    TermsPredictor lp;
    if (Rf_isNull(value)) return lp;
    const char* const fields[] = {"coefficients", "effects"};
    checkFields(value, fields, what);
    lp.initial = false;
    const RowIndex width = RowIndex(design.intercept) + RowIndex(design.dense.size());
    SEXP b = fieldOf(value, "coefficients"), e = fieldOf(value, "effects");
    if (TYPEOF(b) != REALSXP || RowIndex(Rf_xlength(b)) != width)
        throw Rcpp::exception((what + "$coefficients must be a double vector of " + std::to_string(width) +
                               " values, one per dense column (the intercept and terms$dense)")
                                  .c_str());
    lp.dense.assign(REAL(b), REAL(b) + width);
    const RowIndex F = RowIndex(design.factors.size());
    if (F > 0 || !Rf_isNull(e)) {
        if (TYPEOF(e) != VECSXP || RowIndex(Rf_xlength(e)) != F)
            throw Rcpp::exception(
                (what + "$effects must be a list of " + std::to_string(F) + " double vectors, one per factor term")
                    .c_str());
        for (RowIndex t = 0; t < F; ++t) {
            SEXP v = VECTOR_ELT(e, R_xlen_t(t));
            if (TYPEOF(v) != REALSXP || RowIndex(Rf_xlength(v)) != design.factors[t].cells)
                throw Rcpp::exception((what + "$effects[[" + std::to_string(t + 1) + "]] must be a double vector of " +
                                       std::to_string(design.factors[t].cells) + " values, one per cell")
                                          .c_str());
            lp.effects.emplace_back(REAL(v), REAL(v) + Rf_xlength(v));
        }
    }
    const auto finite = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    bool ok = finite(lp.dense);
    for (const std::vector<double>& v : lp.effects) ok = ok && finite(v);
    if (!ok) throw Rcpp::exception((what + " must hold finite values").c_str());
    return lp;
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

extern "C" SEXP terms_gram_big(SEXP x, SEXP terms, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const TermsDesign design = termsDesignOf(bm, terms);
        if (design.denseWidth() < 1)
            throw Rcpp::exception("terms must have a response, an intercept or a dense column for a Gram pass");
        const auto range = rowRange(rows, design.rows);
        const int count = threadCount(threads);
        checkCrossTables(design);
        const TermsGramPass pass = accumulateTermsGram(design, range.first, range.second, count, interruptPoll());
        const RowIndex q = design.denseWidth();
        return Rcpp::List::create(Rcpp::Named("gram") = matrixOf(pass.gram.symmetric(), q, q, false),
                                  Rcpp::Named("sums") = vectorOf(pass.gram.sums(), false),
                                  Rcpp::Named("count") = pass.gram.count(),
                                  Rcpp::Named("weight.sum") = pass.gram.weightSum(),
                                  Rcpp::Named("dropped") = double(pass.dropped),
                                  Rcpp::Named("negative.weights") = double(pass.negativeWeights),
                                  Rcpp::Named("zero.weights") = double(pass.zeroWeights),
                                  Rcpp::Named("factors") = factorsToR(pass.blocks, pass.missingCells),
                                  Rcpp::Named("pairs") = pairsToR(pass.blocks, pass.missingCells));
    });
}

namespace {

// The coefficients of the dense columns and the effects of each factor term
// (one double vector of C_t per term), as the product passes read them.
std::vector<const double*> effectsOf(const TermsDesign& design, SEXP coefficients, SEXP effects) {
    const RowIndex width = RowIndex(design.intercept) + RowIndex(design.dense.size());
    if (TYPEOF(coefficients) != REALSXP || RowIndex(Rf_xlength(coefficients)) != width)
        throw Rcpp::exception(("coefficients must be a double vector of " + std::to_string(width) +
                               " values, one per dense column (the intercept and terms$dense)")
                                  .c_str());
    const RowIndex F = RowIndex(design.factors.size());
    if (TYPEOF(effects) != VECSXP || RowIndex(Rf_xlength(effects)) != F)
        throw Rcpp::exception(
            ("effects must be a list of " + std::to_string(F) + " double vectors, one per factor term").c_str());
    std::vector<const double*> e;
    for (RowIndex t = 0; t < F; ++t) {
        SEXP v = VECTOR_ELT(effects, R_xlen_t(t));
        if (TYPEOF(v) != REALSXP || RowIndex(Rf_xlength(v)) != design.factors[t].cells)
            throw Rcpp::exception(("effects[[" + std::to_string(t + 1) + "]] must be a double vector of " +
                                   std::to_string(design.factors[t].cells) + " values, one per cell")
                                      .c_str());
        e.push_back(REAL(v));
    }
    return e;
}

// The first `count` values of a vector, or the vector itself when it has
// no more.
SEXP firstValues(SEXP v, R_xlen_t count) {
    if (Rf_xlength(v) == count) return v;
    SEXP out = Rf_allocVector(TYPEOF(v), count);
    if (count > 0) std::memcpy(REAL(out), REAL(v), std::size_t(count) * sizeof(double));
    return out;
}

}  // namespace

extern "C" SEXP terms_rowprod_big(SEXP x, SEXP terms, SEXP coefficients, SEXP effects, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const TermsDesign design = termsDesignOf(bm, terms);
        const std::vector<const double*> e = effectsOf(design, coefficients, effects);
        const auto range = rowRange(rows, design.rows);
        const int count = threadCount(threads);
        Rcpp::NumericVector out(R_xlen_t(range.second - range.first));
        multiplyTermsRows(design, range.first, range.second, REAL(coefficients), e, out.begin(), count,
                          interruptPoll());
        return out;
    });
}

// terms_residuals_big(x, terms, coefficients, effects, threads): the rows of
// a linear fit over every row of the view and their fitted values (offset
// included) and residuals: list(fitted, residuals, weights (NULL without),
// offset (NULL without), used, omitted, omittedRows, candidates). `used`
// is NULL when every row is in the fit, else the 1-based rows of the fit;
// `omitted` numbers the rows left out for a missing value among the rows
// the subset keeps (as lm's na.action does), `omittedRows` among all rows;
// `candidates` counts the rows the subset keeps. Row numbers are integers,
// doubles past .Machine$integer.max rows.
extern "C" SEXP terms_residuals_big(SEXP x, SEXP terms, SEXP coefficients, SEXP effects, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const TermsDesign design = termsDesignOf(bm, terms);
        if (!design.hasResponse()) throw Rcpp::exception("terms must have a response for the residuals of a fit");
        const std::vector<const double*> e = effectsOf(design, coefficients, effects);
        const int count = threadCount(threads);
        const RowIndex n = design.rows;
        const R_xlen_t N = R_xlen_t(n);
        Rcpp::NumericVector fitted(N), residuals(N);
        Rcpp::RObject weights, offset;
        if (design.weighted()) weights = Rcpp::NumericVector(N);
        if (!design.offset.empty()) offset = Rcpp::NumericVector(N);
        std::vector<char> status(static_cast<std::size_t>(n));
        const RowIndex kept = termsResidualRows(
            design, 0, n, REAL(coefficients), e, fitted.begin(), residuals.begin(),
            design.weighted() ? REAL(weights) : nullptr, design.offset.empty() ? nullptr : REAL(offset),
            status.data(), count, interruptPoll());
        // Row numbers as R's which() gives them.
        const bool whole = n <= RowIndex(INT_MAX);
        const auto numbers = [&](R_xlen_t length) {
            return Rcpp::RObject(Rf_allocVector(whole ? INTSXP : REALSXP, length));
        };
        const auto put = [&](SEXP v, R_xlen_t i, RowIndex value) {
            if (whole)
                INTEGER(v)[i] = int(value);
            else
                REAL(v)[i] = double(value);
        };
        RowIndex candidates = 0, omittedCount = 0;
        for (RowIndex i = 0; i < n; ++i) {
            candidates += status[std::size_t(i)] != 0;
            omittedCount += status[std::size_t(i)] == 2;
        }
        Rcpp::RObject used, omitted = numbers(R_xlen_t(omittedCount)), omittedRows = numbers(R_xlen_t(omittedCount));
        if (kept < n) used = numbers(R_xlen_t(kept));
        R_xlen_t u = 0, o = 0;
        RowIndex candidate = 0;
        if (kept < n)
            for (RowIndex i = 0; i < n; ++i) {
                const char s = status[std::size_t(i)];
                if (s == 0) continue;
                ++candidate;
                if (s == 1) {
                    put(used, u++, i + 1);
                } else {
                    put(omitted, o, candidate);
                    put(omittedRows, o++, i + 1);
                }
            }
        const R_xlen_t K = R_xlen_t(kept);
        // Each held by an RObject, so that no allocation collects another.
        const Rcpp::RObject f(firstValues(fitted, K)), r(firstValues(residuals, K));
        const Rcpp::RObject w(Rf_isNull(weights) ? R_NilValue : firstValues(weights, K));
        const Rcpp::RObject of(Rf_isNull(offset) ? R_NilValue : firstValues(offset, K));
        return Rcpp::List::create(
            Rcpp::Named("fitted") = f, Rcpp::Named("residuals") = r, Rcpp::Named("weights") = w,
            Rcpp::Named("offset") = of, Rcpp::Named("used") = used, Rcpp::Named("omitted") = omitted,
            Rcpp::Named("omittedRows") = omittedRows, Rcpp::Named("candidates") = double(candidates));
    });
}

extern "C" SEXP terms_irls_big(SEXP x, SEXP terms, SEXP family, SEXP link, SEXP current, SEXP previous,
                               SEXP pearson, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        TermsIrlsInput in;
        in.design = termsDesignOf(bm, terms);
        if (!in.design.hasResponse()) throw Rcpp::exception("terms must have a response for an IRLS pass");
        checkCrossTables(in.design);
        try {
            in.family = glmFamilyOf(singleString(family, "family"));
            in.link = glmLinkOf(singleString(link, "link"));
        } catch (const std::invalid_argument& e) {
            throw Rcpp::exception(e.what());
        }
        in.current = termsPredictorOf(current, in.design, "current");
        if (Rf_isNull(pearson)) throw Rcpp::exception("pearson must be TRUE or FALSE");
        in.pearson = flagOf(pearson, "pearson");
        if (in.pearson) in.previous = termsPredictorOf(previous, in.design, "previous");
        const auto range = rowRange(rows, in.design.rows);
        const int count = threadCount(threads);
        const TermsIrlsPass pass = termsIrlsPass(in, range.first, range.second, count, interruptPoll());

        Rcpp::List out = gramToR(pass.gram);
        appendIrlsSums(out, pass, in.pearson);
        out.push_back(double(pass.negativeWeights), "negative.weights");
        out.push_back(factorsToR(pass.blocks, pass.missingCells), "factors");
        out.push_back(pairsToR(pass.blocks, pass.missingCells), "pairs");
        Rcpp::List cellRows(static_cast<R_xlen_t>(pass.cellRows.size()));
        for (std::size_t t = 0; t < pass.cellRows.size(); ++t) cellRows[R_xlen_t(t)] = vectorOf(pass.cellRows[t], false);
        out.push_back(cellRows, "cellRows");
        return out;
    });
}
