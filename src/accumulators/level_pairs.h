// The table of level pairs of two absorbed factors: N[g, h], the sum of the
// weights of the rows whose levels are g in the first factor and h in the
// second, held sparse, by the first factor's level (CSR, the second's
// levels sorted within each). With the per-level weights it is all of
// D'WD, so a sweep of the effects' solve runs on the G-vectors and the
// tables in memory, with no pass over the rows.
//
// How it is built, the same to the bit for any thread count: each group of
// rows (a fixed partition of the rows, whatever the threads) collects its
// rows' pairs in row order and reduces them to a run, sorted, the weights
// of one pair summed in row order; the runs are kept in group order and
// merged at the end, each pair's weights summed in group order.
#ifndef KESTROVA_LEVEL_PAIRS_H
#define KESTROVA_LEVEL_PAIRS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace Kestrova {

// Runs work(b) for every block b in [0, blocks), on up to `threads`
// threads; which thread takes a block never changes what it computes.
template <typename Work>
void forLevelBlocks(std::int64_t blocks, int threads, Work&& work) {
    const int count = int(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks)));
    std::atomic<std::int64_t> next(0);
    auto run = [&] {
        for (std::int64_t b; (b = next.fetch_add(1)) < blocks;) work(b);
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < count; ++i) pool.emplace_back(run);
    run();
    for (std::thread& t : pool) t.join();
}

struct PairEntry {
    std::int32_t first, second;  // 0-based levels
    double weight;
};
using PairRun = std::vector<PairEntry>;

// Sorts a group's entries by (first, second), stably, and sums the weights
// of equal pairs in their order, in place.
void reducePairRun(PairRun& run);

struct LevelPairs {
    std::int64_t firstLevels = 0, secondLevels = 0;
    std::vector<std::int32_t> start;   // firstLevels + 1 offsets
    std::vector<std::int32_t> second;  // per pair: the second factor's level
    std::vector<double> weight;        // per pair: the sum of w
};

// The table of runs given in group order, each reduced; the runs are freed.
// The work of a merge and of a product is split in blocks of levels fixed
// by the table's sizes alone, run on up to `threads` threads, and each
// block's share folded in block order: the same to the bit for any count.
LevelPairs mergePairRuns(std::vector<PairRun>& runs, std::int64_t firstLevels, std::int64_t secondLevels,
                         int threads = 1);

// A table as the caller holds it (R's vectors), for the products below.
struct LevelPairsView {
    int firstFactor = 0, secondFactor = 0;  // which factors, 0-based
    std::int64_t firstLevels = 0, secondLevels = 0;
    const int* start = nullptr;
    const int* second = nullptr;
    const double* weight = nullptr;
};

// out_k = D_k'WD v for stacked effects v (per factor G_k x q, column-major):
// diag(levelWeights_k) v_k plus, for every table of a pair (k, l), N v_l on
// k's side and N' v_k on l's. In a fixed order: the same for any caller.
std::vector<std::vector<double>> applyLevelPairs(const std::vector<LevelPairsView>& tables,
                                                 const std::vector<const double*>& levelWeights,
                                                 const std::vector<std::int64_t>& levels,
                                                 const std::vector<const double*>& v, std::int64_t q,
                                                 int threads = 1);

}  // namespace Kestrova

#endif
