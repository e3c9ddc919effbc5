#include "level_pairs.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrova {

namespace {

// Blocks of at least `least` levels, at most 256 of them.
std::int64_t blockLevels(std::int64_t levels, std::int64_t least) {
    return std::max<std::int64_t>(least, (levels + 255) / 256);
}

}  // namespace

void reducePairRun(PairRun& run) {
    std::stable_sort(run.begin(), run.end(), [](const PairEntry& a, const PairEntry& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    std::size_t out = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (out > 0 && run[out - 1].first == run[i].first && run[out - 1].second == run[i].second)
            run[out - 1].weight += run[i].weight;
        else
            run[out++] = run[i];
    }
    run.resize(out);
    run.shrink_to_fit();
}

LevelPairs mergePairRuns(std::vector<PairRun>& runs, std::int64_t firstLevels, std::int64_t secondLevels,
                         int threads) {
    // Bucket every entry by its first level, runs in group order (so within
    // a bucket each run's entries stay together, in order), then sort each
    // bucket by the second level, keeping the run order of equal ones.
    std::vector<std::int64_t> offset(std::size_t(firstLevels + 1), 0);
    std::size_t total = 0;
    for (const PairRun& run : runs) {
        for (const PairEntry& e : run) ++offset[std::size_t(e.first) + 1];
        total += run.size();
    }
    for (std::int64_t g = 0; g < firstLevels; ++g) offset[g + 1] += offset[g];
    std::vector<std::int32_t> second(total);
    std::vector<double> weight(total);
    {
        std::vector<std::int64_t> cursor(offset.begin(), offset.end() - 1);
        for (PairRun& run : runs) {
            for (const PairEntry& e : run) {
                const std::int64_t at = cursor[e.first]++;
                second[at] = e.second;
                weight[at] = e.weight;
            }
            PairRun().swap(run);
        }
    }
    // Each bucket sorted and reduced within its own place; its distinct
    // count kept, then all moved down together.
    std::vector<std::int64_t> distinct(std::size_t(firstLevels), 0);
    const std::int64_t per = blockLevels(firstLevels, 1024), blocks = (firstLevels + per - 1) / per;
    forLevelBlocks(blocks, threads, [&](std::int64_t b) {
        // Keys (second level, place in the bucket): sorting them is the
        // stable sort by the second level.
        std::vector<std::uint64_t> keys;
        std::vector<double> w;
        for (std::int64_t g = b * per; g < std::min(firstLevels, (b + 1) * per); ++g) {
            const std::int64_t from = offset[g], to = offset[g + 1];
            keys.clear();
            w.assign(weight.begin() + from, weight.begin() + to);
            for (std::int64_t i = from; i < to; ++i)
                keys.push_back((std::uint64_t(std::uint32_t(second[i])) << 32) | std::uint64_t(i - from));
            std::sort(keys.begin(), keys.end());
            std::int64_t kept = from;
            for (std::uint64_t key : keys) {
                const std::int32_t h = std::int32_t(key >> 32);
                const double x = w[std::size_t(key & 0xffffffffu)];
                if (kept > from && second[kept - 1] == h) {
                    weight[kept - 1] += x;
                } else {
                    second[kept] = h;
                    weight[kept] = x;
                    ++kept;
                }
            }
            distinct[g] = kept - from;
        }
    });
    LevelPairs out;
    out.firstLevels = firstLevels;
    out.secondLevels = secondLevels;
    out.start.assign(std::size_t(firstLevels + 1), 0);
    std::int64_t kept = 0;
    for (std::int64_t g = 0; g < firstLevels; ++g) {
        const std::int64_t from = offset[g];
        for (std::int64_t i = 0; i < distinct[g]; ++i) {
            second[kept + i] = second[from + i];
            weight[kept + i] = weight[from + i];
        }
        kept += distinct[g];
        out.start[g + 1] = std::int32_t(kept);
    }
    second.resize(std::size_t(kept));
    weight.resize(std::size_t(kept));
    second.shrink_to_fit();
    weight.shrink_to_fit();
    out.second = std::move(second);
    out.weight = std::move(weight);
    return out;
}

std::vector<std::vector<double>> applyLevelPairs(const std::vector<LevelPairsView>& tables,
                                                 const std::vector<const double*>& levelWeights,
                                                 const std::vector<std::int64_t>& levels,
                                                 const std::vector<const double*>& v, std::int64_t q,
                                                 int threads) {
    const std::size_t K = levels.size();
    // Held level by level inside (a level's q values side by side), so that
    // an entry of a table touches one run of q values on each side.
    std::vector<std::vector<double>> in(K), out(K);
    for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t G = levels[k];
        in[k].resize(std::size_t(G * q));
        out[k].assign(std::size_t(G * q), 0.0);
        for (std::int64_t j = 0; j < q; ++j)
            for (std::int64_t g = 0; g < G; ++g) {
                in[k][g * q + j] = v[k][g + j * G];
                out[k][g * q + j] = levelWeights[k][g] * v[k][g + j * G];
            }
    }
    for (const LevelPairsView& t : tables) {
        const double* vg = in[t.firstFactor].data();
        const double* vh = in[t.secondFactor].data();
        double* og = out[t.firstFactor].data();
        double* oh = out[t.secondFactor].data();
        // Blocks of the first factor's levels: each adds to its own levels'
        // rows of og and to a share of oh of its own, folded in block order.
        // The shares take at most about 2^25 doubles.
        const std::int64_t H = t.secondLevels * q;
        std::int64_t per = blockLevels(t.firstLevels, 256);
        while ((t.firstLevels + per - 1) / per > 1 && (t.firstLevels + per - 1) / per * H > (std::int64_t(1) << 25))
            per *= 2;
        const std::int64_t blocks = (t.firstLevels + per - 1) / per;
        std::vector<std::vector<double>> share(static_cast<std::size_t>(blocks));
        forLevelBlocks(blocks, threads, [&](std::int64_t blk) {
            std::vector<double>& d0 = share[std::size_t(blk)];
            d0.assign(std::size_t(H), 0.0);
            for (std::int64_t g = blk * per; g < std::min(t.firstLevels, (blk + 1) * per); ++g) {
                double* a = og + g * q;
                const double* b = vg + g * q;
                for (int e = t.start[g]; e < t.start[g + 1]; ++e) {
                    const double w = t.weight[e];
                    const std::int64_t h = t.second[e];
                    const double* c = vh + h * q;
                    double* d = d0.data() + h * q;
                    for (std::int64_t j = 0; j < q; ++j) {
                        a[j] += w * c[j];
                        d[j] += w * b[j];
                    }
                }
            }
        });
        for (const std::vector<double>& d : share)
            for (std::int64_t i = 0; i < H; ++i) oh[i] += d[i];
    }
    std::vector<std::vector<double>> result(K);
    for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t G = levels[k];
        result[k].resize(std::size_t(G * q));
        for (std::int64_t j = 0; j < q; ++j)
            for (std::int64_t g = 0; g < G; ++g) result[k][g + j * G] = out[k][g * q + j];
    }
    return result;
}

}  // namespace Kestrova
