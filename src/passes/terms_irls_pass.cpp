/*
 * Computes the statistics of one reweighted least-squares step in a single sweep over tiles. The
 * inputs are checked before the sweep starts; a tile is then packed in IRLS mode, its linear
 * predictors are computed, and irlsRow either rejects a row or gives its root weight and working
 * response z. Accepted rows are scaled into Buffers, whose contents matter only within one tile,
 * and added to a Partial, which gathers a group of tiles. The last callback folds the partials
 * into the result, so the row callback writes to no shared totals.
 */
#include "terms_irls_pass.h"

#include "terms_tile.h"
#include "tile_pass.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Kestrova {

namespace {

// What one group of tiles adds to a pass, folded in group order.
struct Partial {
    GramAccumulator gram;
    FactorBlocks blocks;
    IrlsSums sums;
    RowIndex negative = 0;
    std::vector<RowIndex> missing;
    std::vector<std::vector<double>> cellRows;  // sized by the first tile

    // Readies the partial for another group. The count vectors are zeroed and keep their sizes,
    // since the row callback sizes cellRows only when it is empty; on a partial that has seen no
    // tile that loop does nothing.
    void clear() {
        gram = GramAccumulator(gram.width());
        blocks.clear();
        for (std::vector<double>& c : cellRows) std::fill(c.begin(), c.end(), 0.0);
        sums = IrlsSums{};
        negative = 0;
        std::fill(missing.begin(), missing.end(), 0);
    }
};

// A slot's buffers beside its tile: sqrt(w) [N z] and sqrt(w) carrier with
// the cells of the rows of positive working weight, moved up over the
// others, and per row the linear predictors and sqrt(w).
struct Buffers {
    RowIndex height;
    std::vector<double> scaled, carriers, eta, etaPrevious, root;
    std::vector<int> cells;
    std::vector<const double*> scaledColumns, carrierColumns;
    std::vector<const int*> cellColumns;
    // The pointer lists hold addresses inside this object's own vectors, so those vectors must not
    // be resized after construction. Columns are stored h apart: row k of column j is element j *
    // h + k, whatever number of rows is in use.
    Buffers(RowIndex h, RowIndex q, RowIndex F)
        : height(h), scaled(std::size_t(h * q)), carriers(std::size_t(h * F)), eta(h), etaPrevious(h), root(h),
          cells(std::size_t(h * F)) {
        for (RowIndex j = 0; j < q; ++j) scaledColumns.push_back(scaled.data() + j * h);
        for (RowIndex t = 0; t < F; ++t) {
            carrierColumns.push_back(carriers.data() + t * h);
            cellColumns.push_back(cells.data() + t * h);
        }
    }
};

// An initial predictor passes unchecked because its coefficients are not read. Otherwise the sizes
// must match here, as termsLinearPredictor indexes the effects by cell with no bounds check. An
// intercept and two dense programs, for example, need three coefficients.
void checkPredictor(const TermsPredictor& lp, const TermsDesign& d, const char* name) {
    if (lp.initial) return;
    if (RowIndex(lp.dense.size()) != RowIndex(d.intercept) + RowIndex(d.dense.size()))
        throw std::invalid_argument(std::string(name) + " must have one coefficient per dense column");
    if (lp.effects.size() != d.factors.size())
        throw std::invalid_argument(std::string(name) + " must have one vector of effects per factor term");
    for (std::size_t t = 0; t < d.factors.size(); ++t)
        if (RowIndex(lp.effects[t].size()) != d.factors[t].cells)
            throw std::invalid_argument(std::string(name) + " must have one effect per cell of each factor term");
}

std::vector<const double*> effectsOf(const TermsPredictor& lp) {
    std::vector<const double*> e;
    for (const std::vector<double>& v : lp.effects) e.push_back(v.data());
    return e;
}

}  // namespace

TermsIrlsPass termsIrlsPass(const TermsIrlsInput& in, RowIndex first, RowIndex end, int threads,
                            const Poll& poll) {
    threads = checkedThreads(threads);
    const TermsDesign& d = in.design;
    if (!d.hasResponse()) throw std::invalid_argument("an IRLS pass needs a response");
    checkPredictor(in.current, d, "the current predictor");
    if (in.pearson) checkPredictor(in.previous, d, "the previous predictor");
    const TermsPacker pack = termsPackerFor(d.elementType);
    // The response is the last dense column, so width is both the number of model columns and the
    // index of the response. An intercept, two programs and the response give q = 4 and width = 3.
    const RowIndex q = d.denseWidth(), width = q - 1, F = RowIndex(d.factors.size());
    std::vector<std::int64_t> cells;
    for (const FactorTerm& f : d.factors) cells.push_back(f.cells);
    const bool offset = !d.offset.empty();
    const Link link{in.link};
    const Family family{in.family};
    const std::vector<const double*> current = effectsOf(in.current), previous = effectsOf(in.previous);
    // Tiles count rows from 0, so the packing callback adds first to get back to rows of the view.
    const RowTiles tiles(end - first, q);

    TermsIrlsPass result;
    result.gram = GramAccumulator(q);
    result.blocks = FactorBlocks(cells, q);
    // Sized before the sweep so that the fold can add by index, and so that a cell no row falls in
    // still reports 0.
    result.missingCells.assign(std::size_t(F), 0);
    for (RowIndex t = 0; t < F; ++t) result.cellRows.emplace_back(std::size_t(cells[t]), 0.0);
    // The linear predictors of a tile's first m rows.
    const auto predict = [&](const TermsPredictor& lp, const std::vector<const double*>& effects,
                             const TermsTile& tile, RowIndex m, double* eta) {
        if (lp.initial) {
            // The starting predictor comes from the row's own response and prior weight, so
            // neither the coefficients nor the effects are touched in this branch.
            const double* y = tile.denseColumns[width];
            for (RowIndex k = 0; k < m; ++k) eta[k] = startingEta(link, family, y[k], tile.scale[k]);
        } else {
            termsLinearPredictor(tile, width, m, lp.dense.data(), effects, offset, eta);
        }
    };
    runPackedPass(
        tiles, threads, poll,
        [&] { return std::unique_ptr<TermsTile>(new TermsTile(tiles.tileRows, q, F, d.deepest())); },
        [&](TermsTile& tile, RowIndex from, RowIndex to) { pack(d, first + from, first + to, tile, TermsPack::IRLS); },
        [&] { return Partial{GramAccumulator(q), FactorBlocks(cells, q), IrlsSums{}, 0, std::vector<RowIndex>(F, 0)}; },
        [](Partial& partial) { partial.clear(); },
        [&] { return Buffers(tiles.tileRows, q, F); },
        [&](TermsTile& tile, Buffers& b, Partial& partial, RowIndex) {
            IrlsSums& s = partial.sums;
            s.dropped += tile.dropped;
            partial.negative += tile.negative;
            for (RowIndex t = 0; t < F; ++t) partial.missing[t] += tile.missing[t];
            const RowIndex m = tile.rows, H = b.height;
            // The rows of each cell among the rows of the model, those of
            // prior weight 0 included: glm keeps their levels.
            if (partial.cellRows.empty())
                for (RowIndex t = 0; t < F; ++t) partial.cellRows.emplace_back(std::size_t(cells[t]), 0.0);
            for (RowIndex t = 0; t < F; ++t) {
                const int* c = tile.cellColumns[t];
                double* into = partial.cellRows[t].data();
                for (RowIndex k = 0; k < m; ++k)
                    if (c[k] >= 0) into[c[k]] += 1.0;
            }
            predict(in.current, current, tile, m, b.eta.data());
            // Without pearson the previous predictors are not computed, and the values of
            // etaPrevious handed to irlsRow below have no meaning for this tile.
            if (in.pearson) predict(in.previous, previous, tile, m, b.etaPrevious.data());
            const double* y = tile.denseColumns[width];
            RowIndex good = 0;
            for (RowIndex k = 0; k < m; ++k) {
                double root = 0, z = 0;
                if (!irlsRow(link, family, in.pearson, y[k], tile.scale[k], offset ? tile.offset[k] : 0.0, b.eta[k],
                             b.etaPrevious[k], s, root, z))
                    continue;
                // Writes go to position good, not k, so the accepted rows lie together at the
                // front of each column, where the accumulators read the first good entries. If row
                // 1 of rows 0, 1, 2 is rejected, row 2 lands at position 1. Cells, carriers and
                // roots must move by the same index to stay aligned.
                for (RowIndex j = 0; j < width; ++j) b.scaled[std::size_t(j * H + good)] = root * tile.denseColumns[j][k];
                b.scaled[std::size_t(width * H + good)] = root * z;
                for (RowIndex t = 0; t < F; ++t) {
                    b.cells[std::size_t(t * H + good)] = tile.cellColumns[t][k];
                    b.carriers[std::size_t(t * H + good)] = root * tile.carrierColumns[t][k];
                }
                b.root[good] = root;
                ++good;
            }
            partial.gram.addColumns(b.scaledColumns.data(), good, b.root.data());
            if (F > 0)
                partial.blocks.add(b.cellColumns.data(), b.carrierColumns.data(), b.scaledColumns.data(),
                                   b.root.data(), good);
        },
        [&](const Partial& partial) {
            result.gram.merge(partial.gram);
            result.blocks.merge(partial.blocks);
            addSums(result, partial.sums);
            result.negativeWeights += partial.negative;
            for (RowIndex t = 0; t < F; ++t) result.missingCells[t] += partial.missing[t];
            // The bound is the partial's own size, not F, because cellRows is still empty in a
            // partial that no tile has reached.
            for (std::size_t t = 0; t < partial.cellRows.size(); ++t)
                for (std::size_t c = 0; c < partial.cellRows[t].size(); ++c)
                    result.cellRows[t][c] += partial.cellRows[t][c];
        });
    return result;
}

}  // namespace Kestrova
