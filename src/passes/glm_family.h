// The families and links of the native IRLS passes, and what one row adds
// to an iteration: its mean, working weight and working response at the
// current linear predictor, with the deviance and the sums glm's summaries
// and AIC need. Every IRLS pass (the one over plain columns, the one over
// terms) computes a row through irlsRow(), so there is one copy of glm's
// formulas in the engine.
#ifndef KESTROVA_GLM_FAMILY_H
#define KESTROVA_GLM_FAMILY_H

#include "../engine/row_tiles.h"

#include <Rcpp.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace Kestrova {

enum class GlmFamily { BINOMIAL, POISSON, GAUSSIAN, GAMMA };
enum class GlmLink { LOGIT, PROBIT, CLOGLOG, LOG, IDENTITY, INVERSE, SQRT };

// What one IRLS iteration is given, whichever way its rows are read (plain
// columns or terms): the design, the family and link, and the linear
// predictor at which the iteration is formed. `previous` is read when
// `pearson` is set: glm's Pearson statistic takes the previous iteration's
// working weights with the residuals at `current`.
template <class DesignType, class PredictorType>
struct IrlsInput {
    DesignType design;
    GlmFamily family = GlmFamily::GAUSSIAN;
    GlmLink link = GlmLink::IDENTITY;
    PredictorType current;
    bool pearson = false;
    PredictorType previous;
};

// Throw std::invalid_argument for a name the native passes do not know.
GlmFamily glmFamilyOf(const std::string& name);
GlmLink glmLinkOf(const std::string& name);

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

inline double yLogY(double y, double mu) { return y != 0 ? y * std::log(y / mu) : 0; }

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

// The link of glm's starting mean (family$initialize) at a row: the first
// iteration's linear predictor, which takes no offset, as glm.fit's does.
inline double startingEta(const Link& link, const Family& family, double y, double prior) {
    return link.fun(family.start(y, prior));
}

// The sums of an iteration beside its Gram, over the rows in the model.
struct IrlsSums {
    double deviance = 0;
    double pearson = 0;       // sum of w_previous ((y - mu) / mu.eta)^2
    double rows = 0;          // rows in the model (after mask and missing values)
    double rowsPositive = 0;  // of those, rows of positive prior weight
    double priorSum = 0;      // sum of prior weights
    double priorResponse = 0; // sum of prior weight times y
    double logPriorSum = 0;   // sum of log prior weights (gaussian AIC)
    double logDensity = 0;    // sum of prior x log density (binomial, poisson)
    double logResponse = 0;   // Gamma AIC: sum w log y, sum w y / mu, sum w log mu
    double ratioSum = 0;
    double logMeanSum = 0;
    double badResponse = 0;   // y outside the family's range
    double nonInteger = 0;    // binomial: non-integer counts of successes
    double invalid = 0;       // rows of invalid eta or mu
    double nonFinite = 0;     // rows of non-finite eta or mu
    double boundaryLow = 0;   // mu below 10 eps
    double boundaryHigh = 0;  // mu above 1 - 10 eps
    RowIndex dropped = 0;     // rows left out for missing values
};

inline void addSums(IrlsSums& to, const IrlsSums& from) {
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

// Adds a row in the model to the sums: response y, prior weight `prior`,
// offset, linear predictor eta and, when `pearson`, the previous
// iteration's linear predictor etaPrevious. Returns whether the row enters
// the weighted least squares (positive prior and working weight), and then
// sets root = sqrt(working weight) and z, the working response less the
// offset.
inline bool irlsRow(const Link& link, const Family& family, bool pearson, double yk, double prior, double offset,
                    double eta, double etaPrevious, IrlsSums& s, double& root, double& z) {
    const double tiny = 10 * DBL_EPSILON;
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
    if (pearson && prior > 0) {
        const double muOld = link.inverse(etaPrevious), muetaOld = link.derivative(etaPrevious);
        if (muetaOld != 0) {
            const double wOld = prior * muetaOld * muetaOld / family.variance(muOld);
            const double residual = (yk - mu) / mueta;
            s.pearson += wOld * residual * residual;
        }
    }
    if (!(prior > 0) || mueta == 0) return false;
    root = std::sqrt(prior * mueta * mueta / family.variance(mu));
    z = (eta - offset) + (yk - mu) / mueta;
    return true;
}

}  // namespace Kestrova

#endif
