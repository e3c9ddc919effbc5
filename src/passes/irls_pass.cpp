/*
 * Maps family and link names to enum values and runs one reweighted least squares step over row
 * tiles. In irlsPass each tile gets its predictors from linearPredictors, irlsRow turns a row into
 * a root weight and a working response, and the accepted rows are packed into the slot's buffers
 * and added to a partial's Gram. The partials are then merged into the result, which the tile code
 * itself never touches.
 */
#include "irls_pass.h"

#include "tile_pass.h"

#include "../kernels/tile_kernels.h"

#include <Rcpp.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace Kestrova {

// A quasi family shares the value of its plain counterpart, so code holding only the enum cannot
// tell the two apart. Matching is case-sensitive, as in "Gamma".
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

RowIndex predictorPassColumns(const Design& design, const char* pass, const LinearPredictor& current,
                              const LinearPredictor* previous) {
    if (!design.hasResponse() || design.weights || design.offset)
        throw std::invalid_argument(std::string(pass) + " packs the response and neither weights nor offset");
    // The response is packed as the last column: a width of 4 means 3 columns of X, with the
    // response at index 3.
    const RowIndex columns = design.width() - 1;
    // rowProducts gets beta as a bare pointer, so its length has to be settled here; an initial
    // predictor does not read beta and is exempt.
    if (!current.initial && RowIndex(current.beta.size()) != columns)
        throw std::invalid_argument("beta must have one value per column of the design");
    if (previous && !previous->initial && RowIndex(previous->beta.size()) != columns)
        throw std::invalid_argument("the previous coefficients must have one value per column of the design");
    return columns;
}

void linearPredictors(const LinearPredictor& lp, const Link& link, const Family& family, const Tile& tile,
                      RowIndex columns, const double* prior, const double* offset, double* eta) {
    const RowIndex m = tile.rows;
    // The starting predictor returns before the offset is added. Prior and offset are indexed by
    // tile.row[k], the row in the view, while y and eta use the packed position k.
    if (lp.initial) {
        const double* y = tile.packed(columns);
        for (RowIndex k = 0; k < m; ++k) eta[k] = startingEta(link, family, y[k], prior ? prior[tile.row[k]] : 1.0);
        return;
    }
    if (columns > 0)
        rowProducts(tile.columns.data(), m, columns, lp.beta.data(), eta);
    else
        for (RowIndex k = 0; k < m; ++k) eta[k] = 0;
    if (offset)
        for (RowIndex k = 0; k < m; ++k) eta[k] += offset[tile.row[k]];
}

namespace {

// What one group of tiles adds to a pass, folded in group order.
struct Partial {
    GramAccumulator gram;
    IrlsSums sums;
};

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
    const RowIndex columns =
        predictorPassColumns(design, "an IRLS pass", in.current, in.pearson ? &in.previous : nullptr);
    const RowIndex width = columns + 1;
    const Link link{in.link};
    const Family family{in.family};
    const RowTiles tiles(design.rows, width);

    IrlsPass result;
    result.gram = GramAccumulator(width);
    runTilePass(
        design, 0, tiles, threads, poll, [&] { return Partial{GramAccumulator(width), IrlsSums{}}; },
        [&] { return Buffers(tiles.tileRows, width); },
        [&](Tile& tile, Buffers& b, Partial& partial, RowIndex) {
            IrlsSums& s = partial.sums;
            s.dropped += tile.dropped;
            const RowIndex m = tile.rows;
            linearPredictors(in.current, link, family, tile, columns, in.prior, in.offset, b.eta.data());
            if (in.pearson)
                linearPredictors(in.previous, link, family, tile, columns, in.prior, in.offset, b.etaPrevious.data());
            const double* y = tile.packed(columns);
            // Counts the accepted rows and is the place of the next one: if row 2 of 5 is refused,
            // rows 0, 1, 3 and 4 fill places 0 to 3.
            RowIndex good = 0;
            for (RowIndex k = 0; k < m; ++k) {
                const RowIndex row = tile.row[k];
                const double prior = in.prior ? in.prior[row] : 1.0;
                const double offset = in.offset ? in.offset[row] : 0.0;
                // The design carries neither prior nor offset, so packing cannot have dropped a
                // row for them; such rows are counted here, on top of tile.dropped.
                if (design.dropIncomplete && (std::isnan(prior) || std::isnan(offset))) {
                    ++s.dropped;
                    continue;
                }
                double root = 0, z = 0;
                if (!irlsRow(link, family, in.pearson, y[k], prior, offset, b.eta[k], b.etaPrevious[k], s, root, z))
                    continue;
                // Columns lie tile.height apart, since the final good is unknown until the loop
                // ends: with height 4, column 2 at place 1 is index 9.
                for (RowIndex j = 0; j < columns; ++j)
                    b.scaled[std::size_t(j * tile.height + good)] = root * tile.packed(j)[k];
                b.scaled[std::size_t(columns * tile.height + good)] = root * z;
                b.root[good] = root;
                ++good;
            }
            // Only the first good places of each column hold this tile's rows, so good is the row
            // count and tile.height the stride.
            partial.gram.add(b.scaled.data(), tile.height, good, b.root.data());
        },
        [&](const Partial& partial) {
            result.gram.merge(partial.gram);
            addSums(result, partial.sums);
        });
    return result;
}

}  // namespace Kestrova
