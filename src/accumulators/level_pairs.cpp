#include "level_pairs.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrova {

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

LevelPairs mergePairRuns(std::vector<PairRun>& runs, std::int64_t firstLevels, std::int64_t secondLevels) {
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
    LevelPairs out;
    out.firstLevels = firstLevels;
    out.secondLevels = secondLevels;
    out.start.assign(std::size_t(firstLevels + 1), 0);
    // Keys (second level, place in the bucket): sorting them is the stable
    // sort by the second level.
    std::vector<std::uint64_t> keys;
    std::size_t kept = 0;
    for (std::int64_t g = 0; g < firstLevels; ++g) {
        const std::int64_t from = offset[g], to = offset[g + 1];
        keys.clear();
        for (std::int64_t i = from; i < to; ++i)
            keys.push_back((std::uint64_t(std::uint32_t(second[i])) << 32) | std::uint64_t(i - from));
        std::sort(keys.begin(), keys.end());
        // Written in place from `kept`, which never passes `from`; the
        // bucket's values are read before, through the keys.
        std::vector<double> w(std::size_t(to - from));
        for (std::int64_t i = from; i < to; ++i) w[i - from] = weight[i];
        std::int32_t last = -1;
        for (std::uint64_t key : keys) {
            const std::int32_t h = std::int32_t(key >> 32);
            const double x = w[std::size_t(key & 0xffffffffu)];
            if (kept > std::size_t(out.start[g]) && last == h) {
                weight[kept - 1] += x;
            } else {
                second[kept] = h;
                weight[kept] = x;
                ++kept;
                last = h;
            }
        }
        out.start[g + 1] = std::int32_t(kept);
    }
    second.resize(kept);
    weight.resize(kept);
    second.shrink_to_fit();
    weight.shrink_to_fit();
    out.second = std::move(second);
    out.weight = std::move(weight);
    return out;
}

std::vector<std::vector<double>> applyLevelPairs(const std::vector<LevelPairsView>& tables,
                                                 const std::vector<const double*>& levelWeights,
                                                 const std::vector<std::int64_t>& levels,
                                                 const std::vector<const double*>& v, std::int64_t q) {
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
        for (std::int64_t g = 0; g < t.firstLevels; ++g) {
            double* a = og + g * q;
            const double* b = vg + g * q;
            for (int e = t.start[g]; e < t.start[g + 1]; ++e) {
                const double w = t.weight[e];
                const std::int64_t h = t.second[e];
                const double* c = vh + h * q;
                double* d = oh + h * q;
                for (std::int64_t j = 0; j < q; ++j) {
                    a[j] += w * c[j];
                    d[j] += w * b[j];
                }
            }
        }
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
