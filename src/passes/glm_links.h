// The links and families of stats' make.link() and family objects, clamps
// included, as the passes on a GLM's scale compute them: the IRLS
// iterations follow glm's, and the robust covariance at convergence sees
// the same means and weights to the bit.
#ifndef KESTROVA_GLM_LINKS_H
#define KESTROVA_GLM_LINKS_H

#include "irls_pass.h"

#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Kestrova {

namespace glm {

// fun() takes a mean to eta, inverse() takes eta back, and derivative() is d mu / d eta. For
// logit, probit, cloglog and log the last two are floored, so a finite eta gives neither a zero
// mean nor a zero slope.
struct Link {
    GlmLink link;

    // Nothing is clamped here: a logit of 0 or 1 is infinite, so the mean has to lie inside the
    // link's range.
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
            // Beyond 30 either way t is fixed, which holds mu off 0 and 1: at eta = 40, exp(eta)
            // would make t / (1 + t) round to exactly 1.
            const double t = eta < -30 ? DBL_EPSILON : (eta > 30 ? 1 / DBL_EPSILON : std::exp(eta));
            return t / (1 + t);
        }
        case GlmLink::PROBIT: {
            // About 8.13, the normal quantile whose tail is DBL_EPSILON; holding eta within it
            // keeps pnorm off 0 and 1.
            const double thresh = -R::qnorm(DBL_EPSILON, 0.0, 1.0, 1, 0);
            return R::pnorm(std::min(std::max(eta, -thresh), thresh), 0.0, 1.0, 1, 0);
        }
        case GlmLink::CLOGLOG:
            // expm1 keeps digits that 1 - exp(-exp(eta)) would lose at a very negative eta, as at
            // -30, where mu is about 9.4e-14.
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
            // Once exp(eta) overflows the quotient is NaN, so the far tails take the constant; at
            // eta = 0 the slope is 1 / 4.
            return (eta > 30 || eta < -30) ? DBL_EPSILON : e / (o * o);
        }
        case GlmLink::PROBIT:
            return std::max(R::dnorm(eta, 0.0, 1.0, 0), DBL_EPSILON);
        case GlmLink::CLOGLOG: {
            // exp(710) overflows, and infinity times exp(-infinity) is NaN; capped at 700 the
            // product is 0 and the floor applies.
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

    // The square root link needs a positive eta because eta * eta gives the same mean for either
    // sign. Links not tested here accept any eta, NaN included.
    bool validEta(double eta) const {
        if (link == GlmLink::INVERSE) return std::isfinite(eta) && eta != 0;
        if (link == GlmLink::SQRT) return std::isfinite(eta) && eta > 0;
        return true;
    }
};

// Takes the limit 0 at y = 0, where 0 * log(0) would be NaN.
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

    // The prior weight is already multiplied in, so rows simply add up: binomial y = 1, mu = 0.5,
    // w = 1 gives 2 log 2, about 1.386.
    double devianceResidual(double y, double mu, double w) const {
        switch (family) {
        case GlmFamily::BINOMIAL:
            return 2 * w * (yLogY(y, mu) + yLogY(1 - y, 1 - mu));
        case GlmFamily::POISSON:
            return y > 0 ? 2 * (w * (y * std::log(y / mu) - (y - mu))) : 2 * (mu * w);
        case GlmFamily::GAUSSIAN:
            return w * ((y - mu) * (y - mu));
        case GlmFamily::GAMMA:
            // A zero y takes log(1) in place of log(0), which keeps the term finite.
            return -2 * w * (std::log(y == 0 ? 1 : y / mu) - (y - mu) / mu);
        }
        return NAN;
    }

    // Moves binomial and Poisson starting means off the edges where fun() can be infinite: with w
    // = 1, a binomial 0 becomes 0.25 and 1 becomes 0.75, and a Poisson 0 becomes 0.1.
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

    // The bounds are strict because variance() is 0 at them and IRLS weights divide by it; a NaN
    // mean fails too, except for the gaussian, which accepts any.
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

}  // namespace glm

}  // namespace Kestrova

#endif
