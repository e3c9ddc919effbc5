/*
 * Packs tiles of rows from a terms design and runs three passes over them: weighted
 * cross-products, linear predictors for all rows, and the fitted values and residuals of a fit's
 * rows. packTerms evaluates the column programs and cell codes into a tile, and its mode decides
 * whether rows are selected and scaled. The Gram pass adds tiles to partial accumulators that are
 * then folded, while the other two write straight into the caller's arrays at the tile's own row
 * position. termsLinearPredictor needs a tile whose rows are already packed and whose dense
 * columns are not scaled by weights.
 */
#include "terms_pass.h"
#include "terms_tile.h"
#include "tile_pass.h"

#include "../engine/group_order.h"
#include "../kernels/tile_kernels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace Kestrova {

// Starts at 1, so a design without programs still gets a stack of depth one. A program left out
// here could need a deeper stack than the tile has.
int TermsDesign::deepest() const {
    int depth = 1;
    for (const ColumnProgram& p : dense) depth = std::max(depth, p.depth);
    for (const ColumnProgram* p : {&response, &offset, &weights, &subset}) depth = std::max(depth, p->depth);
    for (const FactorTerm& f : factors) depth = std::max(depth, f.carrier.depth);
    return depth;
}

namespace {

// The cells of a factor term at rows first + k, k < m.
template <typename T>
void cellsOf(const FactorTerm& f, const T* X, RowIndex stride, RowIndex first, RowIndex m, int* out) {
    // Builds the cell as a mixed-radix number, with step the product of the levels of the factors
    // already read. With levels 3 and 2 and codes (2, 2), the first factor adds 1 * 1 and the
    // second 1 * 3, giving cell 4 of 0 to 5. The product of the levels must fit an int, the type
    // of the output.
    std::fill(out, out + m, 0);
    RowIndex step = 1;
    for (std::size_t i = 0; i < f.columns.size(); ++i) {
        const T* in = X + f.columns[i] * stride + first;
        const double G = double(f.levels[i]);
        const int by = int(step);
        for (RowIndex k = 0; k < m; ++k) {
            // Once a factor has made the cell missing, later factors must not add to the -1, or it
            // could turn into a valid cell.
            if (out[k] < 0) continue;
            const double v = asBaseDouble(in[k]);
            // A NaN fails these comparisons and so takes the missing branch without a test of its
            // own. With G = 3, the values 0, 2.5 and 4 go there too.
            if (v >= 1.0 && v <= G && v == std::floor(v))
                out[k] += (int(v) - 1) * by;
            else
                out[k] = -1;
        }
        step *= f.levels[i];
    }
}

// Which rows of a packed tile stay in a pass, and the only place that
// decides it: a row leaves when the subset does not hold TRUE for it or
// (but in an IRLS pass) its weight is 0; then, with dropIncomplete, when its
// weight is NA or any dense value, cell or carrier of it (or, in an IRLS
// pass, its offset) is missing, and it is counted as dropped. An IRLS pass
// keeps rows of weight 0, as glm.fit does: they count among the model's
// rows and add nothing to its sums. A negative weight is no missing value: its row stays, is
// counted, and the caller refuses the fit as lm does. Kept rows move up
// over the others in every buffer.
void selectRows(const TermsDesign& d, RowIndex m, TermsTile& tile, TermsPack mode) {
    const RowIndex q = tile.width, F = tile.terms;
    const bool weighted = d.weighted();
    // Only an IRLS pass tests the offset by itself. In a Gram pass it has already been subtracted
    // from the response, so a NaN offset shows up as a NaN in that dense column.
    const bool offset = mode == TermsPack::IRLS && !d.offset.empty();
    RowIndex kept = 0, dropped = 0, negative = 0;
    bool owned = false;
    for (RowIndex k = 0; k < m; ++k) {
        if (!tile.keep[k]) continue;
        if (d.dropIncomplete) {
            bool missing = (weighted && std::isnan(tile.scale[k])) || (offset && std::isnan(tile.offset[k]));
            for (RowIndex j = 0; j < q && !missing; ++j) missing = std::isnan(tile.denseColumns[j][k]);
            for (RowIndex t = 0; t < F && !missing; ++t)
                missing = tile.cell(t)[k] < 0 || std::isnan(tile.carrier(t)[k]);
            if (missing) {
                ++dropped;
                continue;
            }
        }
        if (kept != k) {
            // While no row has left, kept equals k and nothing is copied, so columns read in place
            // stay in place. Before the first move the tile must own its columns, because the
            // moves below work on the tile's buffers and not on the view.
            if (!owned) {
                tile.ownAll(m);
                owned = true;
            }
            // Moving up in place loses nothing, as kept is below k here and the rows between have
            // been dealt with. If row 1 of four leaves, rows 2 and 3 move to 1 and 2, and at
            // becomes 0, 2, 3, which lets termsResidualRows find the packed row each came from.
            for (RowIndex j = 0; j < q; ++j) tile.column(j)[kept] = tile.column(j)[k];
            for (RowIndex t = 0; t < F; ++t) {
                tile.cell(t)[kept] = tile.cell(t)[k];
                tile.carrier(t)[kept] = tile.carrier(t)[k];
            }
            tile.scale[kept] = tile.scale[k];
            if (offset) tile.offset[kept] = tile.offset[k];
        }
        tile.at[kept] = k;
        // Adds 0 or 1. A NaN weight compares false and is not counted as negative.
        negative += weighted && tile.scale[kept] < 0;
        ++kept;
    }
    tile.rows = kept;
    tile.dropped = dropped;
    tile.negative = negative;
    for (RowIndex t = 0; t < F; ++t) {
        RowIndex n = 0;
        const int* c = tile.cell(t);
        for (RowIndex k = 0; k < kept; ++k) n += c[k] < 0;
        tile.missing[t] = n;
    }
}

// Packs rows [first, end) of the view. For a product pass every row stays,
// unscaled, and the offset is kept aside. For a Gram pass the response less
// the offset is the last dense column, the rows are selected by selectRows
// and scaled by sqrt(w). For an IRLS pass the rows are selected, the
// response itself is the last dense column, the offset is kept aside and
// scale holds the prior weights: the pass scales the rows by its working
// weights.
template <typename T>
void packTerms(const TermsDesign& d, RowIndex first, RowIndex end, TermsTile& tile, TermsPack mode) {
    const bool products = mode == TermsPack::PRODUCTS;
    const T* X = static_cast<const T*>(d.data);
    const RowIndex m = end - first, S = d.stride;
    ProgramStack& stack = tile.stack;
    const bool weighted = !products && d.weighted();
    const bool gram = mode == TermsPack::GRAM;

    std::fill(tile.keep.begin(), tile.keep.begin() + m, char(1));
    tile.zeroWeights = 0;
    if (!products && !d.subset.empty()) {
        double* v = tile.values.data();
        evaluateProgram(d.subset, X, S, first, m, stack, v);
        // NaN differs from 0.0, so it needs its own test; without it a missing condition would
        // keep the row.
        for (RowIndex k = 0; k < m; ++k) tile.keep[k] = v[k] != 0.0 && !std::isnan(v[k]);
    }
    if (!products && d.maskValues) {
        const double* v = d.maskValues + first;
        for (RowIndex k = 0; k < m; ++k) tile.keep[k] = tile.keep[k] && v[k] != 0.0 && !std::isnan(v[k]);
    }
    if (weighted) {
        double* w = tile.scale.data();
        if (!d.weights.empty()) {
            evaluateProgram(d.weights, X, S, first, m, stack, w);
            if (d.weightValues)
                for (RowIndex k = 0; k < m; ++k) w[k] *= d.weightValues[first + k];
        } else {
            // With no weights program, weighted() can only be true because the caller's vector is
            // present, so the pointer is not null here.
            std::copy(d.weightValues + first, d.weightValues + first + m, w);
        }
        RowIndex zeros = 0;
        // Only rows still kept are counted, so this must follow the subset and the mask: a row of
        // weight 0 that the subset already left out is not in zeroWeights. A NaN weight is not
        // equal to 0 and goes on to selectRows.
        if (gram)
            for (RowIndex k = 0; k < m; ++k)
                if (tile.scale[k] == 0.0 && tile.keep[k]) {
                    tile.keep[k] = 0;
                    ++zeros;
                }
        tile.zeroWeights = zeros;
    } else {
        // Ones let later code read scale without asking whether the design is weighted, as the
        // IRLS pass does.
        std::fill(tile.scale.begin(), tile.scale.begin() + m, 1.0);
    }
    RowIndex j = 0;
    if (d.intercept) {
        double* ones = tile.column(j++);
        std::fill(ones, ones + m, 1.0);
    }
    for (const ColumnProgram& p : d.dense) {
        // A plain column of doubles that no weight scales is read in place.
        if constexpr (std::is_same_v<T, double>) {
            if (p.isColumn() && !(weighted && gram)) {
                // Set again for each tile, since the address depends on first. Nothing may be
                // written through this pointer, which leads into the view's own data.
                tile.denseColumns[j++] = X + p.code[0].column * S + first;
                continue;
            }
        }
        tile.denseColumns[j] = tile.column(j);
        evaluateProgram(p, X, S, first, m, stack, tile.column(j++));
    }
    if (!d.offset.empty()) evaluateProgram(d.offset, X, S, first, m, stack, tile.offset.data());
    if (!products && d.hasResponse()) {
        double* y = tile.column(j++);
        evaluateProgram(d.response, X, S, first, m, stack, y);
        // The offset must have been evaluated by now. In the other modes it stays apart and
        // termsLinearPredictor adds it.
        if (gram && !d.offset.empty())
            for (RowIndex k = 0; k < m; ++k) y[k] -= tile.offset[k];
    }
    for (std::size_t t = 0; t < d.factors.size(); ++t) {
        const FactorTerm& f = d.factors[t];
        cellsOf(f, X, S, first, m, tile.cell(RowIndex(t)));
        double* u = tile.carrier(RowIndex(t));
        if (f.carrier.empty())
            std::fill(u, u + m, 1.0);
        else
            evaluateProgram(f.carrier, X, S, first, m, stack, u);
    }

    if (products) {
        tile.rows = m;
        tile.dropped = 0;
        tile.negative = 0;
        return;
    }
    // Selection has to come before the square roots. A weight of -1 would otherwise become NaN,
    // and with dropIncomplete its row would be dropped as missing instead of being counted as
    // negative.
    selectRows(d, m, tile, mode);
    if (weighted && gram) {
        const RowIndex n = tile.rows;
        // Scaling both factors of a product by sqrt(w) weights the product by w. With w = 4, an
        // intercept of 1 and a response of 3 become 2 and 6, whose product 12 is 4 * 1 * 3. The
        // loops write to column(c), which holds the data because weighted Gram tiles read no
        // column in place.
        for (RowIndex k = 0; k < n; ++k) tile.scale[k] = std::sqrt(tile.scale[k]);
        for (RowIndex c = 0; c < tile.width; ++c) {
            double* z = tile.column(c);
            for (RowIndex k = 0; k < n; ++k) z[k] *= tile.scale[k];
        }
        for (RowIndex t = 0; t < tile.terms; ++t) {
            double* u = tile.carrier(t);
            for (RowIndex k = 0; k < n; ++k) u[k] *= tile.scale[k];
        }
    }
}

}  // namespace

// The element type is resolved once per pass, and an unknown one throws before any tile is packed.
TermsPacker termsPackerFor(int elementType) {
    switch (elementType) {
    case CHAR_TYPE:
        return &packTerms<signed char>;
    case SHORT_TYPE:
        return &packTerms<short>;
    case INT_TYPE:
        return &packTerms<int>;
    case FLOAT_TYPE:
        return &packTerms<float>;
    case DOUBLE_TYPE:
        return &packTerms<double>;
    default:
        throw std::invalid_argument("Undefined type for provided big.matrix");
    }
}

void termsLinearPredictor(const TermsTile& tile, RowIndex width, RowIndex m, const double* bDense,
                          const std::vector<const double*>& effects, bool offset, double* o) {
    // The caller's width leaves out a response packed as the last column, so it may be one less
    // than the tile's. A model of factor terms alone has width 0 and starts from zeros.
    if (width > 0)
        rowProducts(tile.denseColumns.data(), m, width, bDense, o);
    else
        std::fill(o, o + m, 0.0);
    for (RowIndex t = 0; t < tile.terms; ++t) {
        const int* c = tile.cells.data() + t * tile.height;
        const double* u = tile.carriers.data() + t * tile.height;
        const double* e = effects[t];
        // The test keeps a cell of -1 from indexing the effects. A missing cell makes the
        // predictor NA, and later terms and the offset leave it NaN, since adding to NaN gives
        // NaN.
        for (RowIndex k = 0; k < m; ++k) o[k] = c[k] < 0 ? NA_REAL : o[k] + u[k] * e[c[k]];
    }
    if (offset)
        for (RowIndex k = 0; k < m; ++k) o[k] += tile.offset[k];
}

namespace {

std::vector<std::int64_t> cellCounts(const TermsDesign& d) {
    std::vector<std::int64_t> cells;
    for (const FactorTerm& f : d.factors) cells.push_back(f.cells);
    return cells;
}

}  // namespace

TermsGramPass accumulateTermsGram(const TermsDesign& design, RowIndex first, RowIndex end, int threads,
                                  const Poll& poll) {
    threads = checkedThreads(threads);
    const TermsPacker pack = termsPackerFor(design.elementType);
    const RowIndex q = design.denseWidth(), F = RowIndex(design.factors.size());
    // A design with factor terms only and no response has no dense column, which this pass does
    // not accept.
    if (q < 1) throw std::invalid_argument("a Gram pass needs a response or a dense column");
    const RowTiles tiles(end - first, q);
    const bool weighted = design.weighted();
    const std::vector<std::int64_t> cells = cellCounts(design);

    TermsGramPass result{GramAccumulator(q), FactorBlocks(cells, q), 0, 0, std::vector<RowIndex>(F, 0), 0};
    runPackedPass(
        tiles, threads, poll,
        [&] { return std::unique_ptr<TermsTile>(new TermsTile(tiles.tileRows, q, F, design.deepest())); },
        [&](TermsTile& tile, RowIndex from, RowIndex to) {
            pack(design, first + from, first + to, tile, TermsPack::GRAM);
        },
        [&] { return TermsGramPass{GramAccumulator(q), FactorBlocks(cells, q), 0, 0, std::vector<RowIndex>(F, 0), 0}; },
        [&](TermsGramPass& partial) {
            // The partial is reused for another group, so whatever the fold has already taken must
            // go, or those rows would count twice.
            partial.gram = GramAccumulator(q);
            partial.blocks.clear();
            partial.dropped = partial.negativeWeights = partial.zeroWeights = 0;
            std::fill(partial.missingCells.begin(), partial.missingCells.end(), 0);
        },
        [] { return Nothing{}; },
        [&](TermsTile& tile, Nothing&, TermsGramPass& partial, RowIndex) {
            // When weighted, this is sqrt(w), by which packTerms has already multiplied the
            // columns and carriers.
            const double* scale = weighted ? tile.scale.data() : nullptr;
            partial.gram.addColumns(tile.denseColumns.data(), tile.rows, scale);
            if (F > 0)
                partial.blocks.add(tile.cellColumns.data(), tile.carrierColumns.data(), tile.denseColumns.data(), scale,
                                   tile.rows);
            partial.dropped += tile.dropped;
            partial.negativeWeights += tile.negative;
            partial.zeroWeights += tile.zeroWeights;
            for (RowIndex t = 0; t < F; ++t) partial.missingCells[t] += tile.missing[t];
        },
        [&](const TermsGramPass& partial) {
            result.gram.merge(partial.gram);
            result.blocks.merge(partial.blocks);
            result.dropped += partial.dropped;
            result.negativeWeights += partial.negativeWeights;
            result.zeroWeights += partial.zeroWeights;
            for (RowIndex t = 0; t < F; ++t) result.missingCells[t] += partial.missingCells[t];
        });
    return result;
}

void multiplyTermsRows(const TermsDesign& design, RowIndex first, RowIndex end, const double* bDense,
                       const std::vector<const double*>& effects, double* out, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const TermsPacker pack = termsPackerFor(design.elementType);
    const RowIndex width = RowIndex(design.intercept) + RowIndex(design.dense.size());
    const RowIndex F = RowIndex(design.factors.size());
    if (RowIndex(effects.size()) != F) throw std::invalid_argument("one vector of effects per factor term");
    // A model without dense columns has width 0, so the tile size is worked out as if there were
    // one.
    const RowTiles tiles(end - first, std::max<RowIndex>(1, width));
    const bool offset = !design.offset.empty();
    runPackedPass(
        tiles, threads, poll,
        [&] { return std::unique_ptr<TermsTile>(new TermsTile(tiles.tileRows, width, F, design.deepest())); },
        [&](TermsTile& tile, RowIndex from, RowIndex to) {
            pack(design, first + from, first + to, tile, TermsPack::PRODUCTS);
        },
        [] { return Nothing{}; }, [](Nothing&) {}, [] { return Nothing{}; },
        [&](TermsTile& tile, Nothing&, Nothing&, RowIndex r) {
            // Tiles write to separate ranges of out, starting at their first row r, so there is no
            // partial state to fold.
            termsLinearPredictor(tile, width, tile.rows, bDense, effects, offset, out + r);
        },
        [](const Nothing&) {});
}

RowIndex termsResidualRows(const TermsDesign& design, RowIndex first, RowIndex end, const double* bDense,
                           const std::vector<const double*>& effects, double* fitted, double* residuals,
                           double* weights, double* offset, char* status, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    if (!design.hasResponse()) throw std::invalid_argument("the residuals of a fit need its response");
    const TermsPacker pack = termsPackerFor(design.elementType);
    const RowIndex width = RowIndex(design.intercept) + RowIndex(design.dense.size());
    const RowIndex F = RowIndex(design.factors.size());
    if (RowIndex(effects.size()) != F) throw std::invalid_argument("one vector of effects per factor term");
    const RowIndex n = end - first;
    // One column more than the model has, because IRLS packing puts the response after the dense
    // columns.
    const RowTiles tiles(n, width + 1);
    const bool withOffset = !design.offset.empty(), weighted = design.weighted();
    // Each tile writes its rows of the fit from its own first row; they are
    // moved together, in row order, once every tile is done.
    std::vector<RowIndex> keptOf(std::size_t(n / tiles.tileRows + 1), 0);
    runPackedPass(
        tiles, threads, poll,
        [&] { return std::unique_ptr<TermsTile>(new TermsTile(tiles.tileRows, width + 1, F, design.deepest())); },
        [&](TermsTile& tile, RowIndex from, RowIndex to) {
            pack(design, first + from, first + to, tile, TermsPack::IRLS);
        },
        [] { return Nothing{}; }, [](Nothing&) {}, [] { return Nothing{}; },
        [&](TermsTile& tile, Nothing&, Nothing&, RowIndex r) {
            // Status is wanted for rows that were left out too, so m is the number of rows before
            // selection, while tile.rows is the number after it. With n = 10 and tiles of 4, the
            // tile at r = 8 has m = 2.
            const RowIndex m = std::min(tiles.tileRows, n - r);
            double* f = fitted + r;
            termsLinearPredictor(tile, width, tile.rows, bDense, effects, withOffset, f);
            const double* y = tile.denseColumns[width];
            char* s = status + r;
            // Rows the subset or mask keeps start as 2, and those that pass the tests below become
            // 1. Rows dropped in packing never reach that loop and remain 2.
            for (RowIndex k = 0; k < m; ++k) s[k] = tile.keep[k] ? 2 : 0;
            RowIndex kept = 0;
            for (RowIndex j = 0; j < tile.rows; ++j) {
                if (std::isnan(f[j]) || std::isnan(y[j]) || (weighted && std::isnan(tile.scale[j]))) continue;
                s[tile.at[j]] = 1;
                // kept never exceeds j, so this overwrites only values already used, and f[j]
                // still holds the row's own fitted value for the residual on the next line.
                f[kept] = f[j];
                residuals[r + kept] = y[j] - f[j];
                if (weights) weights[r + kept] = weighted ? tile.scale[j] : 1.0;
                if (offset) offset[r + kept] = tile.offset[j];
                ++kept;
            }
            keptOf[std::size_t(r / tiles.tileRows)] = kept;
        },
        [](const Nothing&) {});
    RowIndex total = 0;
    for (std::size_t t = 0; t < keptOf.size(); ++t) {
        const RowIndex r = RowIndex(t) * tiles.tileRows, kept = keptOf[t];
        // Closes the gaps between tiles. With tiles of 4 that keep 3 and 4 rows, the second block
        // moves from 4 to 3 and the total is 7. Going in row order keeps total at or below r, so
        // the copy always runs towards the front, where std::copy allows the ranges to overlap.
        if (r != total && kept > 0)
            for (double* v : {fitted, residuals, weights, offset})
                if (v) std::copy(v + r, v + r + kept, v + total);
        total += kept;
    }
    return total;
}

}  // namespace Kestrova
