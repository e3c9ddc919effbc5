// How every pass over X shares out its work: groups of row tiles, one per
// thread at a time, and their partial results folded on the calling thread
// in group order. The fold order, not the threads, fixes the rounding.
#ifndef KESTROVA_GROUP_ORDER_H
#define KESTROVA_GROUP_ORDER_H

#include "tile_engine.h"
#include "tile_packer.h"

#include <Kestrova/big_matrix_handle.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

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

// Runs work(group, slot) for the groups of `tiles`, `threads` groups at a
// time, slot being the group's place in its batch and the number of the
// thread that runs it; then fold(group, slot) for each group of the batch
// in order, and poll(groups done, groups). An exception in a worker is rethrown on the
// calling thread once the batch is over.
template <typename Work, typename Fold>
void inGroupOrder(const RowTiles& tiles, int threads, const Poll& poll, Work&& work, Fold&& fold) {
    const RowIndex groups = tiles.groups();
    for (RowIndex first = 0; first < groups; first += threads) {
        const RowIndex end = std::min<RowIndex>(groups, first + threads);
        std::exception_ptr failure;
#pragma omp parallel for num_threads(threads) schedule(static, 1)
        for (RowIndex g = first; g < end; ++g) {
            try {
                work(g, int(g - first));
            } catch (...) {
#pragma omp critical(kestrova_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        for (RowIndex g = first; g < end; ++g) fold(g, int(g - first));
        if (poll) poll(end, groups);
    }
}

inline int checkedThreads(int threads) {
    if (threads < 1) throw std::invalid_argument("the thread count must be at least 1");
    return threads;
}


// Slots (buffers, partials) a pass needs: one per thread, no more than groups.
inline int slotsFor(const RowTiles& tiles, int threads) {
    return int(std::min<RowIndex>(threads, std::max<RowIndex>(1, tiles.groups())));
}

}  // namespace Kestrova

#endif
