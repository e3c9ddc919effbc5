#include "irls_pass.h"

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

// The links and families as stats' make.link() and family objects compute
// them, clamps included, so that the iterations follow glm's.
struct Link {
    GlmLink link;

    double fun(double mu) const {
        switch (link) {
        case GlmLink::LOGIT:
            return std::log(mu / (1 - mu));
        case GlmLink::PROBIT:
            return R::qnorm(mu, 0.0, 1.0, 1, 0);
        case GlmLink::CLOGLOG:
            return std::log(-std::log(1 - mu));
        case GlmLink::LOG:
            return std::log(mu);
        case GlmLink::IDENTITY:
            return mu;
        case GlmLink::INVERSE:
            return 1 / mu;
        case GlmLink::SQRT:
            return std::sqrt(mu);
        }
        return NAN;
    }

    double inverse(double eta) const {
        switch (link) {
        case GlmLink::LOGIT: {
            const double t = eta < -30 ? DBL_EPSILON : (eta > 30 ? 1 / DBL_EPSILON : std::exp(eta));
            return t / (1 + t);
        }
        case GlmLink::PROBIT: {
            const double thresh = -R::qnorm(DBL_EPSILON, 0.0, 1.0, 1, 0);
            return R::pnorm(std::min(std::max(eta, -thresh), thresh), 0.0, 1.0, 1, 0);
        }
        case GlmLink::CLOGLOG:
            return std::max(std::min(-std::expm1(-std::exp(eta)), 1 - DBL_EPSILON), DBL_EPSILON);
        case GlmLink::LOG:
            return std::max(std::exp(eta), DBL_EPSILON);
        case GlmLink::IDENTITY:
            return eta;
        case GlmLink::INVERSE:
            return 1 / eta;
        case GlmLink::SQRT:
            return eta * eta;
        }
        return NAN;
    }

    double derivative(double eta) const {
        switch (link) {
        case GlmLink::LOGIT: {
            const double e = std::exp(eta), o = 1 + e;
            return (eta > 30 || eta < -30) ? DBL_EPSILON : e / (o * o);
        }
        case GlmLink::PROBIT:
            return std::max(R::dnorm(eta, 0.0, 1.0, 0), DBL_EPSILON);
        case GlmLink::CLOGLOG: {
            const double e = std::min(eta, 700.0);
            return std::max(std::exp(e) * std::exp(-std::exp(e)), DBL_EPSILON);
        }
        case GlmLink::LOG:
            return std::max(std::exp(eta), DBL_EPSILON);
        case GlmLink::IDENTITY:
            return 1;
        case GlmLink::INVERSE:
            return -1 / (eta * eta);
        case GlmLink::SQRT:
            return 2 * eta;
        }
        return NAN;
    }

    bool validEta(double eta) const {
        if (link == GlmLink::INVERSE) return std::isfinite(eta) && eta != 0;
        if (link == GlmLink::SQRT) return std::isfinite(eta) && eta > 0;
        return true;
    }
};

double yLogY(double y, double mu) { return y != 0 ? y * std::log(y / mu) : 0; }

struct Family {
    GlmFamily family;

    double variance(double mu) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return mu * (1 - mu);
        case GlmFamily::POISSON:
            return mu;
        case GlmFamily::GAUSSIAN:
            return 1;
        case GlmFamily::GAMMA:
            return mu * mu;
        }
        return NAN;
    }

    double devianceResidual(double y, double mu, double w) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return 2 * w * (yLogY(y, mu) + yLogY(1 - y, 1 - mu));
        case GlmFamily::POISSON:
            return y > 0 ? 2 * (w * (y * std::log(y / mu) - (y - mu))) : 2 * (mu * w);
        case GlmFamily::GAUSSIAN:
            return w * ((y - mu) * (y - mu));
        case GlmFamily::GAMMA:
            return -2 * w * (std::log(y == 0 ? 1 : y / mu) - (y - mu) / mu);
        }
        return NAN;
    }

    double start(double y, double w) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return (w * y + 0.5) / (w + 1);
        case GlmFamily::POISSON:
            return y + 0.1;
        default:
            return y;
        }
    }

    bool validResponse(double y) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return y >= 0 && y <= 1;
        case GlmFamily::POISSON:
            return y >= 0;
        case GlmFamily::GAMMA:
            return y > 0;
        default:
            return true;
        }
    }

    bool validMu(double mu) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return std::isfinite(mu) && mu > 0 && mu < 1;
        case GlmFamily::POISSON:
        case GlmFamily::GAMMA:
            return std::isfinite(mu) && mu > 0;
        default:
            return true;
        }
    }
};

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
