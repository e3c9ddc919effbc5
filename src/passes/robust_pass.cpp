#include "robust_pass.h"

#include "glm_family.h"
#include "tile_pass.h"

#include "../data/base_r_values.h"
#include "../kernels/tile_kernels.h"

#include <Kestrova/big_matrix_handle.h>

#include <climits>
#include <cmath>
#include <stdexcept>

namespace Kestrova {

namespace {

constexpr std::int64_t noCode = INT64_MIN;

template <typename T>
std::int64_t codeIn(const ClusterColumn& c, RowIndex row) {
    const double v = asBaseDouble(static_cast<const T*>(c.data)[c.column * c.stride + row]);
    if (std::isnan(v) || v != std::floor(v) || std::fabs(v) > 9.0e15) return noCode;
    return std::int64_t(v);
}

std::int64_t clusterCode(const ClusterColumn& c, RowIndex row) {
    if (c.codes) return c.codes[row] == INT_MIN ? noCode : std::int64_t(c.codes[row]);
    switch (c.elementType) {
    case CHAR_TYPE:
        return codeIn<signed char>(c, row);
    case SHORT_TYPE:
        return codeIn<short>(c, row);
    case INT_TYPE:
        return codeIn<int>(c, row);
    case FLOAT_TYPE:
        return codeIn<float>(c, row);
    default:
        return codeIn<double>(c, row);
    }
}

struct Partial {
    GramAccumulator meat;
    std::vector<ClusterSums> sums;
    RobustPass counts;
};

// A slot's buffers beside its tile: sqrt(omega) x of the tile's rows, the
// linear predictors, each row's r and sqrt(omega), one row of X, and the
// rows' cluster codes and clusters.
struct Buffers {
    std::vector<double> scaled, eta, etaPrevious, root, r, x;
    std::vector<std::int64_t> codes, index;  // index: the row's cluster in each way, way by way
    std::vector<int> cluster;                // 0: the row has a cluster in every way; -1: not
    Buffers(RowIndex height, RowIndex columns, std::size_t clusters, std::size_t ways)
        : scaled(std::size_t(height * std::max<RowIndex>(columns, 1))), eta(height), etaPrevious(height),
          root(height), r(height), x(std::size_t(columns)), codes(clusters), index(ways * std::size_t(height)),
          cluster(height) {}
};

}  // namespace

RobustPass robustPass(const RobustPassInput& in, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Design& design = in.design;
    if (!design.hasResponse() || design.weights || design.offset)
        throw std::invalid_argument("a robust pass packs the response and neither weights nor offset");
    const RowIndex width = design.width(), columns = width - 1;
    if (RowIndex(in.beta.size()) != columns)
        throw std::invalid_argument("beta must have one value per column of the design");
    if (in.glm && !in.previous.initial && RowIndex(in.previous.beta.size()) != columns)
        throw std::invalid_argument("the previous coefficients must have one value per column of the design");
    if (in.hatPower < 0 || in.hatPower > 2) throw std::invalid_argument("the hat power must be 0, 1 or 2");
    if (in.hatPower > 0 && RowIndex(in.inverse.size()) != columns * columns)
        throw std::invalid_argument("the inverse must be columns x columns");
    for (const auto& way : in.ways) {
        if (way.empty() || int(way.size()) > maxClusterWays)
            throw std::invalid_argument("a way of clustering combines 1 to 4 cluster variables");
        for (int c : way)
            if (c < 0 || c >= int(in.clusters.size())) throw std::invalid_argument("no such cluster variable");
    }
    const Link link{in.link};
    const Family family{in.family};
    const RowTiles tiles(design.rows, width);
    const std::size_t nWays = in.ways.size();

    RobustPass result;
    result.meat = GramAccumulator(columns);
    for (const auto& way : in.ways) result.sums.emplace_back(int(way.size()), columns);

    const auto predictors = [&](const LinearPredictor& lp, const Tile& tile, double* eta) {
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
    };
    LinearPredictor current;
    current.initial = false;
    current.beta = in.beta;

    runTilePass(
        design, 0, tiles, threads, poll,
        [&] {
            Partial p{GramAccumulator(columns), {}, RobustPass{}};
            for (const auto& way : in.ways) p.sums.emplace_back(int(way.size()), columns);
            return p;
        },
        [&] { return Buffers(tiles.tileRows, columns, in.clusters.size(), in.ways.size()); },
        [&](Tile& tile, Buffers& b, Partial& partial, RowIndex) {
            RobustPass& s = partial.counts;
            s.dropped += tile.dropped;
            const RowIndex m = tile.rows;
            predictors(current, tile, b.eta.data());
            if (in.glm) predictors(in.previous, tile, b.etaPrevious.data());
            const double* y = tile.packed(columns);
            // Per row: the score's factor r and sqrt(omega); then the meat's
            // rows sqrt(omega) x and the cluster sums, column by column.
            for (RowIndex k = 0; k < m; ++k) {
                const RowIndex row = tile.row[k];
                const double prior = in.prior ? in.prior[row] : 1.0;
                const double offset = in.offset ? in.offset[row] : 0.0;
                b.root[k] = 0;
                b.r[k] = 0;
                b.cluster[k] = 0;
                if (design.dropIncomplete && (std::isnan(prior) || std::isnan(offset))) {
                    ++s.dropped;
                    b.cluster[k] = -1;
                    continue;
                }
                s.rows += 1;
                if (prior > 0) s.rowsPositive += 1;
                // r: the score's factor; v: the row's weight in X'WX.
                double r = 0, v = prior;
                if (!in.glm) {
                    r = prior * (y[k] - b.eta[k]);
                } else {
                    const double eta = b.eta[k], mu = link.inverse(eta), mueta = link.derivative(eta);
                    const double etaOld = b.etaPrevious[k];
                    const double muOld = link.inverse(etaOld), muetaOld = link.derivative(etaOld);
                    v = prior * muetaOld * muetaOld / family.variance(muOld);
                    r = v != 0 ? v * ((y[k] - mu) / mueta) : 0.0;
                }
                double root = std::fabs(r);
                if (in.hatPower > 0 && v != 0) {
                    for (RowIndex j = 0; j < columns; ++j) b.x[std::size_t(j)] = tile.packed(j)[k];
                    double h = 0;
                    for (RowIndex i = 0; i < columns; ++i) {
                        const double* ci = in.inverse.data() + i * columns;
                        double t = 0;
                        for (RowIndex j = 0; j < columns; ++j) t += ci[j] * b.x[std::size_t(j)];
                        h += b.x[std::size_t(i)] * t;
                    }
                    h *= v;
                    if (!(1 - h > 1e-10)) s.hatOne += 1;
                    root = in.hatPower == 1 ? root / std::sqrt(1 - h) : root / (1 - h);
                }
                b.root[k] = root;
                b.r[k] = r;
                if (nWays == 0) continue;
                for (std::size_t c = 0; c < in.clusters.size(); ++c) {
                    b.codes[c] = clusterCode(in.clusters[c], row);
                    if (b.codes[c] == noCode) b.cluster[k] = -1;
                }
                if (b.cluster[k] < 0) {
                    s.missingCluster += 1;
                    continue;
                }
                for (std::size_t w = 0; w < nWays; ++w) {
                    ClusterKey key;
                    const auto& way = in.ways[w];
                    for (std::size_t i = 0; i < way.size(); ++i) key.code[i] = b.codes[std::size_t(way[i])];
                    b.index[w * std::size_t(tile.height) + std::size_t(k)] = partial.sums[w].clusterOf(key);
                }
            }
            for (RowIndex j = 0; j < columns; ++j) {
                const double* xj = tile.packed(j);
                double* out = b.scaled.data() + j * tile.height;
                for (RowIndex k = 0; k < m; ++k) out[k] = b.root[k] * xj[k];
                for (std::size_t w = 0; w < nWays; ++w) {
                    const std::int64_t* index = b.index.data() + w * std::size_t(tile.height);
                    ClusterSums& sums = partial.sums[w];
                    for (RowIndex k = 0; k < m; ++k)
                        if (b.cluster[k] == 0) sums.sum(index[k])[j] += b.r[k] * xj[k];
                }
            }
            const RowIndex good = m;
            if (columns > 0) partial.meat.add(b.scaled.data(), tile.height, good);
        },
        [&](const Partial& partial) {
            result.meat.merge(partial.meat);
            for (std::size_t w = 0; w < nWays; ++w) result.sums[w].merge(partial.sums[w]);
            const RobustPass& c = partial.counts;
            result.rows += c.rows;
            result.rowsPositive += c.rowsPositive;
            result.hatOne += c.hatOne;
            result.missingCluster += c.missingCluster;
            result.dropped += c.dropped;
        });
    return result;
}

}  // namespace Kestrova
