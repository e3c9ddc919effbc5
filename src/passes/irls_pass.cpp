#include "irls_pass.h"

#include "glm_links.h"
#include "tile_pass.h"

#include "../kernels/tile_kernels.h"

#include <Rcpp.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace Kestrova {

GlmFamily glmFamilyOf(const std::string& name) {
    if (name == "binomial" || name == "quasibinomial") return GlmFamily::BINOMIAL;
    if (name == "poisson" || name == "quasipoisson") return GlmFamily::POISSON;
    if (name == "gaussian") return GlmFamily::GAUSSIAN;
    if (name == "Gamma") return GlmFamily::GAMMA;
    throw std::invalid_argument("no native pass for the family \"" + name + "\"");
}

GlmLink glmLinkOf(const std::string& name) {
    if (name == "logit") return GlmLink::LOGIT;
    if (name == "probit") return GlmLink::PROBIT;
    if (name == "cloglog") return GlmLink::CLOGLOG;
    if (name == "log") return GlmLink::LOG;
    if (name == "identity") return GlmLink::IDENTITY;
    if (name == "inverse") return GlmLink::INVERSE;
    if (name == "sqrt") return GlmLink::SQRT;
    throw std::invalid_argument("no native pass for the link \"" + name + "\"");
}

namespace {

using glm::Family;
using glm::Link;

// The linear predictors of a tile's rows: X b + offset, or the link of
// glm's starting mean.
void linearPredictors(const LinearPredictor& lp, const Link& link, const Family& family, const Tile& tile,
                      RowIndex columns, const IrlsPassInput& in, double* eta) {
    const RowIndex m = tile.rows;
    if (lp.initial) {
        const double* y = tile.packed(columns);
        for (RowIndex k = 0; k < m; ++k) {
            const double prior = in.prior ? in.prior[tile.row[k]] : 1.0;
            eta[k] = link.fun(family.start(y[k], prior));
        }
        return;
    }
    if (columns > 0)
        rowProducts(tile.columns.data(), m, columns, lp.beta.data(), eta);
    else
        for (RowIndex k = 0; k < m; ++k) eta[k] = 0;
    if (in.offset)
        for (RowIndex k = 0; k < m; ++k) eta[k] += in.offset[tile.row[k]];
}

// What one group of tiles adds to a pass, folded in group order.
struct Partial {
    GramAccumulator gram;
    IrlsPass sums;
};

void addSums(IrlsPass& to, const IrlsPass& from) {
    to.deviance += from.deviance;
    to.pearson += from.pearson;
    to.rows += from.rows;
    to.rowsPositive += from.rowsPositive;
    to.priorSum += from.priorSum;
    to.priorResponse += from.priorResponse;
    to.logPriorSum += from.logPriorSum;
    to.logDensity += from.logDensity;
    to.logResponse += from.logResponse;
    to.ratioSum += from.ratioSum;
    to.logMeanSum += from.logMeanSum;
    to.badResponse += from.badResponse;
    to.nonInteger += from.nonInteger;
    to.invalid += from.invalid;
    to.nonFinite += from.nonFinite;
    to.boundaryLow += from.boundaryLow;
    to.boundaryHigh += from.boundaryHigh;
    to.dropped += from.dropped;
}

// A slot's buffers beside its tile: sqrt(w) [X z] of the tile's rows of
// positive working weight, and per row the linear predictors and sqrt(w).
struct Buffers {
    std::vector<double> scaled, eta, etaPrevious, root;
    Buffers(RowIndex height, RowIndex width)
        : scaled(std::size_t(height * width)), eta(height), etaPrevious(height), root(height) {}
};

}  // namespace

IrlsPass irlsPass(const IrlsPassInput& in, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Design& design = in.design;
    if (!design.hasResponse() || design.weights || design.offset)
        throw std::invalid_argument("an IRLS pass packs the response and neither weights nor offset");
    const RowIndex width = design.width(), columns = width - 1;
    if (!in.current.initial && RowIndex(in.current.beta.size()) != columns)
        throw std::invalid_argument("beta must have one value per column of the design");
    if (in.pearson && !in.previous.initial && RowIndex(in.previous.beta.size()) != columns)
        throw std::invalid_argument("the previous coefficients must have one value per column of the design");
    const Link link{in.link};
    const Family family{in.family};
    const RowTiles tiles(design.rows, width);
    const double tiny = 10 * DBL_EPSILON;

    IrlsPass result;
    result.gram = GramAccumulator(width);
    runTilePass(
        design, 0, tiles, threads, poll, [&] { return Partial{GramAccumulator(width), IrlsPass{}}; },
        [&] { return Buffers(tiles.tileRows, width); },
        [&](Tile& tile, Buffers& b, Partial& partial, RowIndex) {
            IrlsPass& s = partial.sums;
            s.dropped += tile.dropped;
            const RowIndex m = tile.rows;
            linearPredictors(in.current, link, family, tile, columns, in, b.eta.data());
            if (in.pearson) linearPredictors(in.previous, link, family, tile, columns, in, b.etaPrevious.data());
            const double* y = tile.packed(columns);
            RowIndex good = 0;
            for (RowIndex k = 0; k < m; ++k) {
                const RowIndex row = tile.row[k];
                const double prior = in.prior ? in.prior[row] : 1.0;
                const double offset = in.offset ? in.offset[row] : 0.0;
                if (design.dropIncomplete && (std::isnan(prior) || std::isnan(offset))) {
                    ++s.dropped;
                    continue;
                }
                const double yk = y[k], eta = b.eta[k];
                const double mu = link.inverse(eta), mueta = link.derivative(eta);
                s.rows += 1;
                s.priorSum += prior;
                s.priorResponse += prior * yk;
                s.logPriorSum += std::log(prior);
                if (!family.validResponse(yk)) s.badResponse += 1;
                if (!(link.validEta(eta) && family.validMu(mu))) s.invalid += 1;
                if (!std::isfinite(eta) || !std::isfinite(mu)) s.nonFinite += 1;
                if (mu < tiny) s.boundaryLow += 1;
                if (mu > 1 - tiny) s.boundaryHigh += 1;
                s.deviance += family.devianceResidual(yk, mu, prior);
                if (prior > 0) {
                    s.rowsPositive += 1;
                    switch (family.family) {
                    case GlmFamily::BINOMIAL: {
                        const double successes = prior * yk;
                        if (std::fabs(successes - std::nearbyint(successes)) > 1e-3) s.nonInteger += 1;
                        if (family.validResponse(yk))
                            s.logDensity += R::dbinom(std::nearbyint(successes), std::nearbyint(prior), mu, 1);
                        break;
                    }
                    case GlmFamily::POISSON:
                        if (yk >= 0 && yk == std::floor(yk))
                            s.logDensity += R::dpois(yk, mu, 1) * prior;
                        else
                            s.nonInteger += 1, s.logDensity += -INFINITY;
                        break;
                    case GlmFamily::GAMMA:
                        s.logResponse += prior * std::log(yk);
                        s.ratioSum += prior * yk / mu;
                        s.logMeanSum += prior * std::log(mu);
                        break;
                    default:
                        break;
                    }
                }
                if (in.pearson && prior > 0) {
                    const double etaOld = b.etaPrevious[k];
                    const double muOld = link.inverse(etaOld), muetaOld = link.derivative(etaOld);
                    if (muetaOld != 0) {
                        const double wOld = prior * muetaOld * muetaOld / family.variance(muOld);
                        const double residual = (yk - mu) / mueta;
                        s.pearson += wOld * residual * residual;
                    }
                }
                if (!(prior > 0) || mueta == 0) continue;
                const double root = std::sqrt(prior * mueta * mueta / family.variance(mu));
                const double z = (eta - offset) + (yk - mu) / mueta;
                for (RowIndex j = 0; j < columns; ++j)
                    b.scaled[std::size_t(j * tile.height + good)] = root * tile.packed(j)[k];
                b.scaled[std::size_t(columns * tile.height + good)] = root * z;
                b.root[good] = root;
                ++good;
            }
            partial.gram.add(b.scaled.data(), tile.height, good, b.root.data());
        },
        [&](const Partial& partial) {
            result.gram.merge(partial.gram);
            addSums(result, partial.sums);
        });
    return result;
}

}  // namespace Kestrova
