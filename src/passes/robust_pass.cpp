#include "robust_pass.h"

#include "glm_family.h"
#include "tile_pass.h"

#include "../data/base_r_values.h"
#include "../kernels/tile_kernels.h"

#include <Kestrova/big_matrix_handle.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <utility>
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

// How a way of clustering numbers its clusters: densely, by the place of
// their codes in the box of the codes' ranges, when that box is small
// enough to keep per slot; otherwise by hashing the codes (ClusterSums).
struct WayIndex {
    bool dense = false;
    std::int64_t size = 0;                          // the box's clusters
    std::array<std::int64_t, maxClusterWays> low{};   // per cluster variable of the way
    std::array<std::int64_t, maxClusterWays> range{};
    std::array<std::int64_t, maxClusterWays> stride{};
};

// A box's sums per slot and in the totals: at most this many doubles, so
// that a pass on many threads keeps some tens of MiB for them.
constexpr std::int64_t denseCells = std::int64_t(1) << 21;

// The smallest and largest code of a cluster variable over the view's rows.
// Exact, so the threads' order does not matter.
std::pair<std::int64_t, std::int64_t> codeRange(const ClusterColumn& c, RowIndex rows, int threads) {
    std::int64_t low = INT64_MAX, high = INT64_MIN;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) reduction(min : low) reduction(max : high) schedule(static)
#endif
    for (RowIndex r = 0; r < rows; ++r) {
        const std::int64_t code = clusterCode(c, r);
        if (code == noCode) continue;
        low = std::min(low, code);
        high = std::max(high, code);
    }
    (void)threads;
    return {low, high};
}

WayIndex wayIndexOf(const std::vector<int>& way, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                    RowIndex columns) {
    WayIndex w;
    double size = 1;
    for (std::size_t i = 0; i < way.size(); ++i) {
        const auto& r = ranges[std::size_t(way[i])];
        if (r.first > r.second) return w;  // no row has a code: nothing to number
        w.low[i] = r.first;
        w.range[i] = r.second - r.first + 1;
        size *= double(r.second) - double(r.first) + 1;
    }
    if (size * double(std::max<RowIndex>(columns, 1)) > double(denseCells)) return w;
    // Small enough now for the strides to stay far from overflowing.
    for (std::size_t i = 0; i < way.size(); ++i) w.stride[i] = i == 0 ? 1 : w.stride[i - 1] * w.range[i - 1];
    w.dense = true;
    w.size = std::int64_t(size);
    return w;
}

struct Partial {
    GramAccumulator meat;
    std::vector<ClusterSums> sums;        // the ways numbered by hashing
    std::vector<GroupClusterSums> dense;  // the ways numbered densely
    RobustPass counts;
};

// A slot's buffers beside its tile: sqrt(omega) x of the tile's rows, the
// linear predictors, each row's r and sqrt(omega), one row of X, and the
// rows' cluster codes and the sums of their clusters.
struct Buffers {
    std::vector<double> scaled, eta, etaPrevious, root, r, x;
    std::vector<std::int64_t> codes;
    std::vector<std::int64_t> target;  // per way and row: the row's cluster among the group's
    std::vector<int> cluster;     // 0: the row has a cluster in every way; -1: not
    Buffers(RowIndex height, RowIndex columns, std::size_t clusters, std::size_t ways)
        : scaled(std::size_t(height * std::max<RowIndex>(columns, 1))), eta(height), etaPrevious(height),
          root(height), r(height), x(std::size_t(columns)), codes(clusters), target(ways * std::size_t(height)),
          cluster(height) {}
};

}  // namespace

RobustPass robustPass(const RobustPassInput& in, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Design& design = in.design;
    LinearPredictor current;
    current.initial = false;
    current.beta = in.beta;
    const RowIndex columns = predictorPassColumns(design, "a robust pass", current, in.glm ? &in.previous : nullptr);
    const RowIndex width = columns + 1;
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
    RowTiles tiles(design.rows, width);
    const std::size_t nWays = in.ways.size();

    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    if (nWays > 0)
        for (const auto& c : in.clusters) ranges.push_back(codeRange(c, design.rows, threads));
    std::vector<WayIndex> index;
    std::int64_t box = 0;
    for (const auto& way : in.ways) {
        index.push_back(wayIndexOf(way, ranges, columns));
        box = std::max(box, index.back().size);
    }
    // Folding a group costs the clusters it touched, and a group of few rows
    // beside many clusters touches nearly one per row: groups of some
    // rows per cluster of the largest box fold each cluster a few times in
    // all. The rows of a group depend on the data only, not on the threads.
    const RowIndex clusteredRows = std::min<RowIndex>(RowIndex(4) * box, RowIndex(1) << 18);
    if (clusteredRows > tiles.groupRows)
        tiles.groupRows = (clusteredRows + tiles.tileRows - 1) / tiles.tileRows * tiles.tileRows;

    RobustPass result;
    result.meat = GramAccumulator(columns);
    std::vector<DenseClusterSums> totals(nWays);
    for (std::size_t w = 0; w < nWays; ++w) {
        result.sums.emplace_back(int(in.ways[w].size()), columns);
        if (index[w].dense) totals[w] = DenseClusterSums(index[w].size, columns);
    }
    const auto freshSums = [&](Partial& p) {
        p.sums.clear();
        for (const auto& way : in.ways) p.sums.emplace_back(int(way.size()), columns);
    };

    const Packer pack = packerFor(design.elementType);
    runPackedPass(
        tiles, threads, poll, [&] { return std::unique_ptr<Tile>(new Tile(tiles.tileRows, design.width())); },
        [&](Tile& tile, RowIndex from, RowIndex to) { pack(design, from, to, tile); },
        [&] {
            Partial p{GramAccumulator(columns), {}, {}, RobustPass{}};
            freshSums(p);
            for (std::size_t w = 0; w < nWays; ++w)
                p.dense.emplace_back(index[w].dense ? index[w].size : 0, columns);
            return p;
        },
        [&](Partial& p) {
            p.meat = GramAccumulator(columns);
            p.counts = RobustPass{};
            freshSums(p);
            for (auto& d : p.dense) d.clear();
        },
        [&] { return Buffers(tiles.tileRows, columns, in.clusters.size(), in.ways.size()); },
        [&](Tile& tile, Buffers& b, Partial& partial, RowIndex) {
            RobustPass& s = partial.counts;
            s.dropped += tile.dropped;
            const RowIndex m = tile.rows;
            linearPredictors(current, link, family, tile, columns, in.prior, in.offset, b.eta.data());
            if (in.glm)
                linearPredictors(in.previous, link, family, tile, columns, in.prior, in.offset, b.etaPrevious.data());
            const double* y = tile.packed(columns);
            // Per row: the score's factor r and sqrt(omega); then the meat's
            // rows sqrt(omega) x and the cluster sums.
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
                    const auto& way = in.ways[w];
                    std::int64_t& target = b.target[w * std::size_t(tile.height) + std::size_t(k)];
                    const WayIndex& wi = index[w];
                    if (wi.dense) {
                        std::int64_t c = 0;
                        for (std::size_t i = 0; i < way.size(); ++i)
                            c += (b.codes[std::size_t(way[i])] - wi.low[i]) * wi.stride[i];
                        target = partial.dense[w].placeOf(c);
                    } else {
                        ClusterKey key;
                        for (std::size_t i = 0; i < way.size(); ++i) key.code[i] = b.codes[std::size_t(way[i])];
                        target = partial.sums[w].clusterOf(key);
                    }
                }
            }
            for (RowIndex j = 0; j < columns; ++j) {
                const double* xj = tile.packed(j);
                double* out = b.scaled.data() + j * tile.height;
                for (RowIndex k = 0; k < m; ++k) out[k] = b.root[k] * xj[k];
            }
            // The sums move as new clusters come, so rows keep their
            // cluster's place and find its sums once all are in.
            for (std::size_t w = 0; w < nWays; ++w) {
                const std::int64_t* target = b.target.data() + w * std::size_t(tile.height);
                for (RowIndex k = 0; k < m; ++k) {
                    if (b.cluster[k] != 0) continue;
                    double* t = index[w].dense ? partial.dense[w].at(target[k]) : partial.sums[w].sum(target[k]);
                    const double rk = b.r[k];
                    for (RowIndex j = 0; j < columns; ++j) t[j] += rk * tile.packed(j)[k];
                }
            }
            if (columns > 0) partial.meat.add(b.scaled.data(), tile.height, m);
        },
        [&](const Partial& partial) {
            result.meat.merge(partial.meat);
            for (std::size_t w = 0; w < nWays; ++w) {
                if (index[w].dense)
                    totals[w].merge(partial.dense[w]);
                else
                    result.sums[w].merge(partial.sums[w]);
            }
            const RobustPass& c = partial.counts;
            result.rows += c.rows;
            result.rowsPositive += c.rowsPositive;
            result.hatOne += c.hatOne;
            result.missingCluster += c.missingCluster;
            result.dropped += c.dropped;
        });
    // The dense ways' clusters, in the order of their codes' places in the
    // box: the same on any number of threads.
    for (std::size_t w = 0; w < nWays; ++w) {
        if (!index[w].dense) continue;
        const WayIndex& wi = index[w];
        const auto& way = in.ways[w];
        ClusterSums& out = result.sums[w];
        for (std::int64_t c = 0; c < wi.size; ++c) {
            if (!totals[w].seen(c)) continue;
            ClusterKey key;
            for (std::size_t i = 0; i < way.size(); ++i) key.code[i] = wi.low[i] + (c / wi.stride[i]) % wi.range[i];
            out.add(key, totals[w].sum(c), 1.0);
        }
    }
    return result;
}

}  // namespace Kestrova
