/*
 * Runs three passes over a design's rows: the Gram matrix, X times a vector, and a vector times X.
 * Each pass picks a packer for the element type, allocates its buffers up front, and hands
 * inGroupOrder() a worker that packs and reduces the tiles of one group. Where groups yield
 * partial results, these are folded into the total on the calling thread, batch by batch, before
 * the next batch reuses the slots.
 */
#include "tile_engine.h"

#include "tile_kernels.h"
#include "tile_packer.h"

#include <Kestrova/big_matrix_handle.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Kestrova {

namespace {

using Packer = void (*)(const Design&, RowIndex, RowIndex, Tile&);

// The type switch runs once per pass, before buffers are allocated, and the packer it returns must
// match the real element type because packTile() casts the design's data pointer to it.
Packer packerFor(int elementType) {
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

int threadNumber() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// Runs work(group, slot) for the groups of `tiles`, `threads` groups at a
// time, slot being the group's place in its batch and the number of the
// thread that runs it; then fold(group, slot) for each group of the batch
// in order, and poll(). An exception in a worker is rethrown on the
// calling thread once the batch is over.
template <typename Work, typename Fold>
void inGroupOrder(const RowTiles& tiles, int threads, const Poll& poll, Work&& work, Fold&& fold) {
    const RowIndex groups = tiles.groups();
    // With 10 groups and 4 threads the batches are 0-3, 4-7 and 8-9, and group 6 runs in slot 2. A
    // step of zero would never end, hence the check in checkedThreads(). Slots are distinct within
    // a batch, so two groups running at once never share a buffer, even if OpenMP supplies fewer
    // threads than asked.
    for (RowIndex first = 0; first < groups; first += threads) {
        const RowIndex end = std::min<RowIndex>(groups, first + threads);
        std::exception_ptr failure;
#pragma omp parallel for num_threads(threads) schedule(static, 1)
        for (RowIndex g = first; g < end; ++g) {
            // An exception may not leave an OpenMP region, so it is stored here. The other groups
            // of the batch still run, only the first failure stored is kept, and nothing of a
            // failed batch is folded.
            try {
                work(g, int(g - first));
            } catch (...) {
#pragma omp critical(kestrova_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        for (RowIndex g = first; g < end; ++g) fold(g, int(g - first));
        // Called outside the parallel region, so a poll that throws unwinds the calling thread
        // normally.
        if (poll) poll();
    }
}

int checkedThreads(int threads) {
    if (threads < 1) throw std::invalid_argument("the thread count must be at least 1");
    return threads;
}

}  // namespace

GramPass accumulateGram(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width();
    const RowTiles tiles(end - first, width);
    // One slot per thread, but no more than there are groups: 8 threads on 3 groups allocate 3
    // tiles. An empty row range still gets one slot, which keeps the batch step above zero.
    const int slots = int(std::min<RowIndex>(threads, std::max<RowIndex>(1, tiles.groups())));
    // The batch size must equal the number of slots, or a slot number could run past the end of
    // the buffers.
    threads = slots;

    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<GramAccumulator> partials;
    std::vector<RowIndex> dropped(slots, 0);
    for (int s = 0; s < slots; ++s) {
        buffers.emplace_back(new Tile(tiles.tileRows, width));
        partials.emplace_back(width);
    }
    GramPass result{GramAccumulator(width), 0};
    inGroupOrder(
        tiles, threads, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            GramAccumulator& partial = partials[slot];
            // A slot serves a new group in every batch; without this reset, rows already merged
            // from its previous group would be counted again.
            partial = GramAccumulator(width);
            dropped[slot] = 0;
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                // Tile positions r count from the start of the range, while the packer wants rows
                // of the design: with first = 1000, r = 200 packs from row 1200.
                pack(design, first + r, first + stop, tile);
                // The stride between columns is the tile's full height, not the rows kept: with
                // height 256 and 200 kept rows, the second column still starts at element 256.
                partial.add(tile.values.data(), tile.height, tile.rows,
                            design.weights ? tile.scale.data() : nullptr);
                dropped[slot] += tile.dropped;
            }
        },
        [&](RowIndex, int slot) {
            result.gram.merge(partials[slot]);
            result.dropped += dropped[slot];
        });
    return result;
}

void multiplyRows(const Design& design, const double* b, double* out, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    // Results go to out + r by position, so each packed row must stay at its own place; a mask,
    // weights or dropped rows would shift later rows up. A response would add a column that b has
    // no coefficient for.
    if (design.selectsRows() || design.hasResponse() || design.dropIncomplete)
        throw std::invalid_argument("a product of rows reads every row of the design's columns");
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width();
    const RowTiles tiles(design.rows, width);
    const int slots = int(std::min<RowIndex>(threads, std::max<RowIndex>(1, tiles.groups())));
    std::vector<std::unique_ptr<Tile>> buffers;
    for (int s = 0; s < slots; ++s) buffers.emplace_back(new Tile(tiles.tileRows, width));
    inGroupOrder(
        tiles, slots, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, r, stop, tile);
                rowProducts(tile.values.data(), tile.height, tile.rows, width, b, out + r);
            }
        },
        [](RowIndex, int) {});
}

std::vector<double> multiplyColumns(const Design& design, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    if (!design.hasResponse()) throw std::invalid_argument("v'X needs v as the design's response");
    const Packer pack = packerFor(design.elementType);
    // The packer puts the response last, so v sits in column width - 1 and the result has one
    // entry for each column before it, the ones column included if the design has an intercept.
    const RowIndex width = design.width(), columns = width - 1;
    const RowTiles tiles(design.rows, width);
    const int slots = int(std::min<RowIndex>(threads, std::max<RowIndex>(1, tiles.groups())));
    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<std::vector<double>> partials(slots, std::vector<double>(columns));
    for (int s = 0; s < slots; ++s) buffers.emplace_back(new Tile(tiles.tileRows, width));
    std::vector<double> result(columns, 0.0);
    inGroupOrder(
        tiles, slots, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            std::vector<double>& partial = partials[slot];
            std::fill(partial.begin(), partial.end(), 0.0);
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, r, stop, tile);
                const double* v = tile.column(columns);
                for (RowIndex j = 0; j < columns; ++j) {
                    const double* x = tile.column(j);
                    // Each tile is summed from zero before it joins the group's partial, so
                    // rounding follows the tile and group bounds rather than the thread count.
                    double sum = 0;
                    for (RowIndex k = 0; k < tile.rows; ++k) sum += x[k] * v[k];
                    partial[j] += sum;
                }
            }
        },
        [&](RowIndex, int slot) {
            for (RowIndex j = 0; j < columns; ++j) result[j] += partials[slot][j];
        });
    return result;
}

}  // namespace Kestrova
