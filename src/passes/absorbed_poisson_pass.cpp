#include "absorbed_poisson_pass.h"

#include "tile_pass.h"
#include "../data/base_r_values.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace Kestrova {

namespace {

template <typename T>
void readTyped(const void* column, RowIndex from, RowIndex to, double* out) {
    const T* in = static_cast<const T*>(column) + from;
    for (RowIndex i = 0; i < to - from; ++i) out[i] = asBaseDouble(in[i]);
}

void readValues(int type, const void* column, RowIndex from, RowIndex to, double* out) {
    switch (type) {
    case CHAR_TYPE: return readTyped<signed char>(column, from, to, out);
    case SHORT_TYPE: return readTyped<short>(column, from, to, out);
    case INT_TYPE: return readTyped<int>(column, from, to, out);
    case FLOAT_TYPE: return readTyped<float>(column, from, to, out);
    default: return readTyped<double>(column, from, to, out);
    }
}

// A tile of rows with each used row's working values at the pass's point:
// x (p columns of `height`), y, the levels (K columns, -1 for a row out of
// the fit), the prior weight, eta, mu, the working weight and response.
struct WorkingTile {
    RowIndex from = 0, to = 0, height = 0;
    std::vector<double> x, y, w, eta, mu, ww, z, factor;
    std::vector<RowIndex> codes;
    WorkingTile(RowIndex rows, RowIndex p, RowIndex K)
        : height(rows), x(std::size_t(rows * p)), y(rows), w(rows), eta(rows), mu(rows), ww(rows), z(rows),
          factor(rows), codes(std::size_t(rows * K), -1) {}
    bool used(RowIndex i) const { return codes[i] >= 0; }
};

// Reads rows [from, to) and forms their working values at `point`.
void packWorking(const AbsorbedTable& t, const PoissonPoint& point, RowIndex from, RowIndex to,
                 WorkingTile& tile) {
    tile.from = from;
    tile.to = to;
    const RowIndex m = to - from, p = RowIndex(t.x.size()), K = RowIndex(t.factors.size()), h = tile.height;
    for (RowIndex j = 0; j < p; ++j) readValues(t.elementType, t.x[j], from, to, tile.x.data() + j * h);
    readValues(t.elementType, t.y, from, to, tile.y.data());
    for (RowIndex i = 0; i < m; ++i) {
        // A row missing x or y is out; only looked at when the table says
        // some row of the mask may miss one.
        bool complete = true;
        if (t.missing) {
            complete = !std::isnan(tile.y[i]);
            for (RowIndex j = 0; complete && j < p; ++j) complete = !std::isnan(tile.x[i + j * h]);
        }
        tile.codes[i] = complete ? 0 : -1;
    }
    for (RowIndex k = 0; k < K; ++k) {
        readValues(t.elementType, t.factors[k], from, to, tile.factor.data());
        RowIndex* codes = tile.codes.data() + k * h;
        for (RowIndex i = 0; i < m; ++i) {
            const RowIndex row = from + i;
            bool wanted = !t.use || t.use[row] != 0;
            if (t.offset && std::isnan(t.offset[row])) wanted = false;
            if (t.mask && (t.mask[row] == 0 || t.mask[row] == NA_LOGICAL)) wanted = false;
            const double w = t.weights ? t.weights[row] : 1.0;
            if (!(w > 0)) wanted = false;
            const RowIndex g = wanted && tile.codes[i] >= 0 ? t.levels[k].code(tile.factor[i]) : -1;
            codes[i] = g;
            if (g < 0) tile.codes[i] = -1;
        }
    }
    for (RowIndex i = 0; i < m; ++i) {
        if (!tile.used(i)) continue;
        const RowIndex row = from + i;
        const double o = t.offset ? t.offset[row] : 0.0, y = tile.y[i];
        double eta;
        if (point.start) {
            eta = std::log((y + point.ybar) / 2);
        } else {
            eta = o;
            for (RowIndex j = 0; j < p; ++j) eta += tile.x[i + j * h] * point.b[j];
            for (RowIndex k = 0; k < K; ++k) eta += point.effects[k][tile.codes[i + k * h]];
        }
        const double mu = std::exp(eta), w = t.weights ? t.weights[row] : 1.0;
        tile.w[i] = w;
        tile.eta[i] = eta;
        tile.mu[i] = mu;
        tile.ww[i] = w * mu;
        tile.z[i] = eta - o + (y - mu) / mu;
    }
}

RowTiles poissonTiles(const AbsorbedTable& t, RowIndex partial) {
    RowTiles tiles(t.rows, RowIndex(t.x.size()) + 2 + RowIndex(t.factors.size()));
    // A partial of per-level sums is emptied and folded once per group: a
    // group has enough rows that this is small beside them (a row costs
    // more here than a partial's element, with its exp and log), yet enough
    // groups to share out among eight threads at a million rows. The size
    // depends on the levels and columns alone, never on the threads.
    const RowIndex want = std::min<RowIndex>(RowIndex(1) << 20, std::max(tiles.groupRows, partial / 8));
    tiles.groupRows = (want + tiles.tileRows - 1) / tiles.tileRows * tiles.tileRows;
    return tiles;
}

// Runs add(tile, i, partial) for each used row of each tile at `point`,
// end(partial) after a group's last tile, on the group's thread, and
// fold(partial) in group order. A partial has clear(), emptying it in place.
template <typename Fresh, typename Add, typename End, typename Fold>
void overWorkingRows(const AbsorbedTable& t, const PoissonPoint& point, RowIndex partialSize, int threads,
                     const Poll& poll, Fresh&& fresh, Add&& add, End&& end, Fold&& fold) {
    const RowTiles tiles = poissonTiles(t, partialSize);
    const RowIndex p = RowIndex(t.x.size()), K = RowIndex(t.factors.size());
    struct Nothing {};
    runPackedPass(
        tiles, threads, poll,
        [&] { return std::unique_ptr<WorkingTile>(new WorkingTile(tiles.tileRows, p, K)); },
        [&](WorkingTile& tile, RowIndex from, RowIndex to) { packWorking(t, point, from, to, tile); }, fresh,
        [](auto& partial) { partial.clear(); }, [] { return Nothing(); },
        [&](WorkingTile& tile, Nothing&, auto& partial, RowIndex) {
            for (RowIndex i = 0; i < tile.to - tile.from; ++i)
                if (tile.used(i)) add(tile, i, partial);
            if (tile.to == tiles.groupEnd(tile.from / tiles.groupRows)) end(partial);
        },
        fold);
}

// The partial of a pass that only adds into a fixed set of sums: `s`, and
// `row`, room for one row's values.
struct SumsPart {
    std::vector<double> s, row;
    SumsPart(RowIndex size, RowIndex rowSize) : s(std::size_t(size), 0.0), row(std::size_t(rowSize), 0.0) {}
    void clear() { std::fill(s.begin(), s.end(), 0.0); }
};

// The `size` sums that add(tile, i, part) makes of the rows of the fit at
// `point`, each part's `row` of `rowSize` values, folded in group order.
template <typename Add>
std::vector<double> sumOverWorkingRows(const AbsorbedTable& t, const PoissonPoint& point, RowIndex size,
                                       RowIndex rowSize, int threads, const Poll& poll, Add&& add) {
    std::vector<double> total(size, 0.0);
    overWorkingRows(
        t, point, size, threads, poll,
        [&] { return SumsPart(size, rowSize); }, add, [](SumsPart&) {},
        [&](const SumsPart& part) {
            for (RowIndex e = 0; e < size; ++e) total[e] += part.s[e];
        });
    return total;
}

// Per factor G_k x width, by level (a level's values together), from
// column-major G_k x width.
std::vector<std::vector<double>> levelMajor(const AbsorbedTable& t, const std::vector<const double*>& a,
                                            RowIndex width) {
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const RowIndex G = t.levels[k].count();
        std::vector<double> m(std::size_t(G * width));
        for (RowIndex j = 0; j < width; ++j)
            for (RowIndex g = 0; g < G; ++g) m[g * width + j] = a[k][g + j * G];
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<double> columnMajor(const std::vector<double>& m, RowIndex G, RowIndex width) {
    std::vector<double> out(m.size());
    for (RowIndex g = 0; g < G; ++g)
        for (RowIndex j = 0; j < width; ++j) out[g + j * G] = m[g * width + j];
    return out;
}

// Where each factor's block of `width` values per level starts in a
// partial, the first at `from`; the last entry is the end of the blocks.
std::vector<RowIndex> levelBlocks(const AbsorbedTable& t, RowIndex from, RowIndex width) {
    const RowIndex K = RowIndex(t.levels.size());
    std::vector<RowIndex> at(K + 1, from);
    for (RowIndex k = 0; k < K; ++k) at[k + 1] = at[k] + t.levels[k].count() * width;
    return at;
}

// Each factor's block of `total` (level-major, from levelBlocks()) as a
// column-major G_k x width matrix.
std::vector<std::vector<double>> levelSums(const AbsorbedTable& t, const std::vector<double>& total,
                                           const std::vector<RowIndex>& at, RowIndex width) {
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k + 1 < at.size(); ++k) {
        std::vector<double> m(total.begin() + at[k], total.begin() + at[k + 1]);
        out.push_back(columnMajor(m, t.levels[k].count(), width));
    }
    return out;
}

void mirror(std::vector<double>& gram, RowIndex q) {
    for (RowIndex a = 0; a < q; ++a)
        for (RowIndex b = 0; b < a; ++b) gram[a + b * q] = gram[b + a * q];
}

// r = [x z] - sum_k a_k[level] of row i, into r (p + 1 values).
void workingDemeaned(const WorkingTile& tile, RowIndex i, const std::vector<std::vector<double>>& a, RowIndex p,
                     double* r) {
    for (RowIndex j = 0; j < p; ++j) r[j] = tile.x[i + j * tile.height];
    r[p] = tile.z[i];
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double* ak = a[k].data() + tile.codes[i + k * tile.height] * (p + 1);
        for (RowIndex j = 0; j <= p; ++j) r[j] -= ak[j];
    }
}

}  // namespace

PoissonTotals poissonTotals(const AbsorbedTable& t, int threads, const Poll& poll) {
    PoissonPoint point;
    point.start = true;
    // The count, the sums of w and w y, and how many responses are below 0.
    const std::vector<double> s =
        sumOverWorkingRows(t, point, 4, 0, threads, poll, [&](const WorkingTile& tile, RowIndex i, SumsPart& part) {
            part.s[0] += 1;
            part.s[1] += tile.w[i];
            part.s[2] += tile.w[i] * tile.y[i];
            if (tile.y[i] < 0) part.s[3] += 1;
        });
    PoissonTotals out;
    out.count = s[0];
    out.weight = s[1];
    out.weightedY = s[2];
    out.negative = s[3] > 0;
    return out;
}

PoissonStep poissonStep(const AbsorbedTable& t, const PoissonPoint& point, double pairBound, int threads,
                        const Poll& poll) {
    const RowIndex p = RowIndex(t.x.size()), q = p + 1, width = q + 1, K = RowIndex(t.factors.size());
    const bool wantPairs = pairBound > 0 && K >= 2;
    const RowIndex pairCount = wantPairs ? K * (K - 1) / 2 : 0;
    // s: the deviance, count, w mu, w mu z, Gram (q x q), then each
    // factor's sums by level; with the runs of level pairs and the levels
    // of the group's first row.
    struct Part : SumsPart {
        std::vector<PairRun> runs;
        std::vector<RowIndex> first;
        Part(RowIndex size, RowIndex q, RowIndex pairCount) : SumsPart(size, q), runs(std::size_t(pairCount)) {}
        void clear() {
            SumsPart::clear();
            for (PairRun& r : runs) r.clear();
            first.clear();
        }
    };
    const RowIndex gramAt = 4, levelsAt = gramAt + q * q;
    const std::vector<RowIndex> levelAt = levelBlocks(t, levelsAt, width);
    const RowIndex size = levelAt[K];
    std::vector<double> total(size, 0.0);
    std::vector<std::vector<PairRun>> runs(pairCount);
    double pairsHeld = 0;
    bool over = !wantPairs;
    PoissonStep out;
    overWorkingRows(
        t, point, size, threads, poll,
        [&] { return Part(size, q, pairCount); },
        [&](const WorkingTile& tile, RowIndex i, Part& part) {
            double* s = part.s.data();
            const double y = tile.y[i], mu = tile.mu[i], w = tile.w[i], ww = tile.ww[i], z = tile.z[i];
            // The deviance residual of poisson()$dev.resids.
            s[0] += 2 * (y > 0 ? w * (y * std::log(y / mu) - (y - mu)) : w * mu);
            s[1] += 1;
            s[2] += ww;
            s[3] += ww * z;
            double* row = part.row.data();
            for (RowIndex j = 0; j < p; ++j) row[j] = tile.x[i + j * tile.height];
            row[p] = z;
            double* gram = s + gramAt;
            for (RowIndex a = 0; a < q; ++a) {
                const double wr = ww * row[a];
                for (RowIndex b = 0; b <= a; ++b) gram[b + a * q] += wr * row[b];
            }
            for (RowIndex k = 0; k < K; ++k) {
                double* sk = s + levelAt[k] + tile.codes[i + k * tile.height] * width;
                for (RowIndex j = 0; j < q; ++j) sk[j] += ww * row[j];
                sk[q] += ww;
            }
            if (part.first.empty())
                for (RowIndex k = 0; k < K; ++k) part.first.push_back(tile.codes[i + k * tile.height]);
            if (!part.runs.empty()) {
                std::size_t e = 0;
                for (RowIndex k = 0; k < K; ++k)
                    for (RowIndex l = k + 1; l < K; ++l, ++e)
                        part.runs[e].push_back({std::int32_t(tile.codes[i + k * tile.height]),
                                                std::int32_t(tile.codes[i + l * tile.height]), ww});
            }
        },
        [&](Part& part) {
            for (PairRun& run : part.runs) reducePairRun(run);
        },
        [&](Part& part) {
            for (RowIndex e = 0; e < size; ++e) total[e] += part.s[e];
            if (out.first.empty() && !part.first.empty()) out.first = part.first;
            if (over) return;
            for (std::size_t e = 0; e < part.runs.size(); ++e) {
                pairsHeld += double(part.runs[e].size());
                runs[e].push_back(std::move(part.runs[e]));
                part.runs[e] = PairRun();
            }
            if (pairsHeld > pairBound) {
                over = true;
                runs.clear();
            }
        });
    out.deviance = total[0];
    AbsorbedSums& sums = out.sums;
    sums.count = total[1];
    sums.weight = total[2];
    sums.weightedY = total[3];
    sums.gram.assign(total.begin() + gramAt, total.begin() + levelsAt);
    mirror(sums.gram, q);
    sums.sums = levelSums(t, total, levelAt, width);
    sums.pairsOver = wantPairs && over;
    if (wantPairs && !over) {
        std::size_t e = 0;
        for (RowIndex k = 0; k < K; ++k)
            for (RowIndex l = k + 1; l < K; ++l, ++e)
                sums.pairs.push_back(mergePairRuns(runs[e], t.levels[k].count(), t.levels[l].count(), threads));
    }
    return out;
}

std::vector<std::vector<double>> poissonApply(const AbsorbedTable& t, const PoissonPoint& point,
                                              const std::vector<const double*>& vIn, RowIndex q, int threads,
                                              const Poll& poll) {
    const RowIndex K = RowIndex(t.factors.size());
    const auto v = levelMajor(t, vIn, q);
    const std::vector<RowIndex> at = levelBlocks(t, 0, q);
    const std::vector<double> total =
        sumOverWorkingRows(t, point, at[K], q, threads, poll, [&](const WorkingTile& tile, RowIndex i, SumsPart& part) {
            double* d = part.row.data();
            std::fill(d, d + q, 0.0);
            for (RowIndex k = 0; k < K; ++k) {
                const double* vk = v[k].data() + tile.codes[i + k * tile.height] * q;
                for (RowIndex j = 0; j < q; ++j) d[j] += vk[j];
            }
            const double ww = tile.ww[i];
            for (RowIndex k = 0; k < K; ++k) {
                double* sk = part.s.data() + at[k] + tile.codes[i + k * tile.height] * q;
                for (RowIndex j = 0; j < q; ++j) sk[j] += ww * d[j];
            }
        });
    return levelSums(t, total, at, q);
}

std::vector<double> poissonGram(const AbsorbedTable& t, const PoissonPoint& point,
                                const std::vector<const double*>& effectsIn, int threads, const Poll& poll) {
    const RowIndex p = RowIndex(t.x.size()), q = p + 1;
    const auto a = levelMajor(t, effectsIn, q);
    std::vector<double> gram =
        sumOverWorkingRows(t, point, q * q, q, threads, poll, [&](const WorkingTile& tile, RowIndex i, SumsPart& part) {
            double* r = part.row.data();
            workingDemeaned(tile, i, a, p, r);
            const double ww = tile.ww[i];
            for (RowIndex x = 0; x < q; ++x) {
                const double wr = ww * r[x];
                for (RowIndex y = 0; y <= x; ++y) part.s[y + x * q] += wr * r[y];
            }
        });
    mirror(gram, q);
    return gram;
}

PoissonScores poissonScores(const AbsorbedTable& t, const PoissonPoint& point,
                            const std::vector<const double*>& effectsIn, const double* c, int threads,
                            const Poll& poll) {
    const RowIndex p = RowIndex(t.x.size()), q = p + 1, G1 = t.levels[0].count();
    const auto a = levelMajor(t, effectsIn, q);
    const RowIndex meatAt = 3, clusterAt = meatAt + p * p, size = clusterAt + G1 * p;
    const double logYbar = std::log(point.ybar);
    const std::vector<double> total =
        sumOverWorkingRows(t, point, size, q, threads, poll, [&](const WorkingTile& tile, RowIndex i, SumsPart& part) {
            double* r = part.row.data();
            double* s = part.s.data();
            workingDemeaned(tile, i, a, p, r);
            double e = r[p];
            for (RowIndex j = 0; j < p; ++j) e -= r[j] * c[j];
            const double ww = tile.ww[i], w = tile.w[i], y = tile.y[i];
            s[0] += ww * e * e;
            // log dpois(y, mu) = y log(mu) - mu - log(y!), 0 log(mu) being 0.
            const double lfact = std::lgamma(y + 1);
            s[1] += w * ((y > 0 ? y * tile.eta[i] : 0.0) - tile.mu[i] - lfact);
            s[2] += w * ((y > 0 ? y * logYbar : 0.0) - point.ybar - lfact);
            const double we = ww * e;
            for (RowIndex j = 0; j < p; ++j) r[j] *= we;
            double* meat = s + meatAt;
            for (RowIndex x = 0; x < p; ++x)
                for (RowIndex y2 = 0; y2 <= x; ++y2) meat[y2 + x * p] += r[x] * r[y2];
            double* cl = s + clusterAt + tile.codes[i] * p;
            for (RowIndex j = 0; j < p; ++j) cl[j] += r[j];
        });
    PoissonScores out;
    out.rss = total[0];
    out.logLik = total[1];
    out.nullLogLik = total[2];
    out.meat.assign(total.begin() + meatAt, total.begin() + clusterAt);
    mirror(out.meat, p);
    std::vector<double> cl(total.begin() + clusterAt, total.end());
    out.cluster = columnMajor(cl, G1, p);
    return out;
}

PoissonLevels poissonLevels(const AbsorbedTable& tIn, std::vector<std::vector<double>> levels, bool singletons,
                            int threads, const Poll& poll) {
    AbsorbedTable t = tIn;
    const RowIndex K = RowIndex(t.factors.size());
    PoissonLevels out;
    out.levels = std::move(levels);
    PoissonPoint point;
    point.start = true;
    point.ybar = 1;
    double firstUsed = -1;
    for (;;) {
        t.levels.clear();
        for (RowIndex k = 0; k < K; ++k) t.levels.emplace_back(out.levels[k].data(), RowIndex(out.levels[k].size()));
        const std::vector<RowIndex> at = levelBlocks(t, 0, 2);
        const std::vector<double> total = sumOverWorkingRows(
            t, point, at[K], 0, threads, poll, [&](const WorkingTile& tile, RowIndex i, SumsPart& part) {
                for (RowIndex k = 0; k < K; ++k) {
                    double* c = part.s.data() + at[k] + 2 * tile.codes[i + k * tile.height];
                    c[0] += 1;
                    c[1] += tile.y[i];
                }
            });
        double used = 0;
        for (RowIndex g = 0; g < t.levels[0].count(); ++g) used += total[at[0] + 2 * g];
        if (firstUsed < 0) firstUsed = used;
        out.used = RowIndex(used);
        // A level of one row (a singleton, when asked) or whose responses
        // are all 0 leaves with its rows; a level no row has leaves too.
        bool changed = false;
        std::vector<std::vector<double>> kept(K);
        for (RowIndex k = 0; k < K; ++k) {
            for (RowIndex g = 0; g < t.levels[k].count(); ++g) {
                const double count = total[at[k] + 2 * g], ysum = total[at[k] + 2 * g + 1];
                const bool leaves = count == 0 || (singletons && count == 1) || ysum == 0;
                if (leaves) changed = true;
                else kept[k].push_back(out.levels[k][g]);
            }
        }
        out.levels = std::move(kept);
        bool empty = false;
        for (RowIndex k = 0; k < K; ++k) empty = empty || out.levels[k].empty();
        if (!changed || empty) break;
    }
    bool empty = false;
    for (RowIndex k = 0; k < K; ++k) empty = empty || out.levels[k].empty();
    if (empty) out.used = 0;
    out.removed = RowIndex(firstUsed) - out.used;
    return out;
}

}  // namespace Kestrova
