// How every pass over X shares out its work: groups of row tiles, one per
// thread at a time, and their partial results folded on the calling thread
// in group order. The fold order, not the threads, fixes the rounding.
#ifndef KESTROVA_GROUP_ORDER_H
#define KESTROVA_GROUP_ORDER_H

#include "first_failure.h"
#include "poll.h"
#include "tile_packer.h"

#include <Kestrova/big_matrix_handle.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Kestrova {

using Packer = void (*)(const Design&, RowIndex, RowIndex, Tile&);

inline Packer packerFor(int elementType) {
    switch (elementType) {
    case CHAR_TYPE:
        return &packTile<signed char>;
    case SHORT_TYPE:
        return &packTile<short>;
    case INT_TYPE:
        return &packTile<int>;
    case FLOAT_TYPE:
        return &packTile<float>;
    case DOUBLE_TYPE:
        return &packTile<double>;
    default:
        throw std::invalid_argument("Undefined type for provided big.matrix");
    }
}

inline int threadNumber() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

inline int checkedThreads(int threads) {
    if (threads < 1) throw std::invalid_argument("the thread count must be at least 1");
    return threads;
}

// The threads of a pass, and its slots: a slot holds one group's buffers
// and partial result from the time a thread takes the group until its
// partial is folded. Twice as many slots as threads let the others run on
// while one thread is held up (by the machine's other work, say).
struct PassSlots {
    int threads = 1;
    int count = 1;
};

inline PassSlots slotsFor(const RowTiles& tiles, int threads) {
    const RowIndex groups = std::max<RowIndex>(1, tiles.groups());
    PassSlots slots;
    slots.threads = int(std::min<RowIndex>(checkedThreads(threads), groups));
    slots.count = int(std::min<RowIndex>(RowIndex(2) * slots.threads, groups));
    return slots;
}

// Runs work(group, slot) for every group of `tiles` on slots.threads
// threads, each thread taking the next group as it becomes free, and
// fold(group, slot) for the groups in group order, each as soon as it and
// every group before it is done; group g uses slot g % slots.count. The
// fold order fixes the rounding, so the result does not depend on the
// threads. poll(groups folded, groups) is called on the calling thread
// only, after each group it runs; what it throws, or a worker, stops the
// pass and is rethrown on the calling thread once every thread has left.
template <typename Work, typename Fold>
void inGroupOrder(const RowTiles& tiles, const PassSlots& slots, const Poll& poll, Work&& work, Fold&& fold) {
    const RowIndex groups = tiles.groups();
    if (slots.threads <= 1 || groups <= 1) {
        for (RowIndex g = 0; g < groups; ++g) {
            work(g, 0);
            fold(g, 0);
            if (poll) poll(g + 1, groups);
        }
        return;
    }
    const int count = slots.count;
    std::atomic<RowIndex> claimed(0);
    FirstFailure failure;
    std::vector<std::atomic<RowIndex>> holder(count);  // the group a slot may take next
    std::vector<std::atomic<bool>> done(count);
    for (int s = 0; s < count; ++s) {
        holder[s].store(s);
        done[s].store(false);
    }
    std::mutex folding;
    std::atomic<RowIndex> folded(0);  // changed under `folding` only
    // Folds every done group at the head of the order; one thread at a time.
    const auto foldReady = [&]() {
        std::unique_lock<std::mutex> lock(folding, std::try_to_lock);
        if (!lock.owns_lock()) return;
        for (RowIndex next = folded.load(); next < groups; next = folded.load()) {
            const int slot = int(next % count);
            if (!done[slot].load(std::memory_order_acquire) || holder[slot].load() != next) break;
            fold(next, slot);
            done[slot].store(false);
            folded.store(next + 1);
            holder[slot].store(next + count, std::memory_order_release);
        }
    };

#pragma omp parallel num_threads(slots.threads)
    {
        const bool caller = threadNumber() == 0;
        while (!failure.stopped()) {
            const RowIndex g = claimed.fetch_add(1);
            if (g >= groups) break;
            const int slot = int(g % count);
            // The slot is free once the group count places before has been folded.
            while (holder[slot].load(std::memory_order_acquire) != g && !failure.stopped()) {
                foldReady();
                std::this_thread::yield();
            }
            if (failure.stopped()) break;
            try {
                work(g, slot);
            } catch (...) {
                failure.fail(std::current_exception());
                break;
            }
            done[slot].store(true, std::memory_order_release);
            foldReady();
            if (caller && poll) {
                try {
                    poll(folded.load(), groups);
                } catch (...) {
                    failure.fail(std::current_exception());
                    break;
                }
            }
        }
        // Whoever is last leaves nothing unfolded.
        if (!failure.stopped()) foldReady();
    }
    failure.rethrow();
    // A group done while another thread held the fold lock is folded here.
    foldReady();
    if (folded.load() != groups) throw std::logic_error("a pass left groups unfolded");
    if (poll) poll(groups, groups);
}

}  // namespace Kestrova

#endif
