#include "design_passes.h"

#include "../engine/group_order.h"
#include "../kernels/tile_kernels.h"
#include "../engine/tile_packer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Kestrova {

GramPass accumulateGram(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width();
    const RowTiles tiles(end - first, width);
    const PassSlots plan = slotsFor(tiles, threads);
    const int slots = plan.count;

    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<GramAccumulator> partials;
    std::vector<RowIndex> dropped(slots, 0);
    for (int s = 0; s < slots; ++s) {
        buffers.emplace_back(new Tile(tiles.tileRows, width));
        partials.emplace_back(width);
    }
    GramPass result{GramAccumulator(width), 0};
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            GramAccumulator& partial = partials[slot];
            partial = GramAccumulator(width);
            dropped[slot] = 0;
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, first + r, first + stop, tile);
                partial.addColumns(tile.columns.data(), tile.rows, design.weights ? tile.scale.data() : nullptr);
                dropped[slot] += tile.dropped;
            }
        },
        [&](RowIndex, int slot) {
            result.gram.merge(partials[slot]);
            result.dropped += dropped[slot];
        });
    return result;
}

void multiplyRows(const Design& design, RowIndex first, RowIndex end, const double* b, double* out, int threads,
                  const Poll& poll) {
    threads = checkedThreads(threads);
    if (design.selectsRows() || design.hasResponse() || design.dropIncomplete)
        throw std::invalid_argument("a product of rows reads every row of the design's columns");
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width();
    const RowTiles tiles(end - first, width);
    const PassSlots plan = slotsFor(tiles, threads);
    const int slots = plan.count;
    std::vector<std::unique_ptr<Tile>> buffers;
    for (int s = 0; s < slots; ++s) buffers.emplace_back(new Tile(tiles.tileRows, width));
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, first + r, first + stop, tile);
                rowProducts(tile.columns.data(), tile.rows, width, b, out + r);
            }
        },
        [](RowIndex, int) {});
}

std::vector<double> multiplyColumns(const Design& design, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    if (!design.hasResponse()) throw std::invalid_argument("v'X needs v as the design's response");
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width(), columns = width - 1;
    const RowTiles tiles(design.rows, width);
    const PassSlots plan = slotsFor(tiles, threads);
    const int slots = plan.count;
    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<std::vector<double>> partials(slots, std::vector<double>(columns));
    for (int s = 0; s < slots; ++s) buffers.emplace_back(new Tile(tiles.tileRows, width));
    std::vector<double> result(columns, 0.0);
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            std::vector<double>& partial = partials[slot];
            std::fill(partial.begin(), partial.end(), 0.0);
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, r, stop, tile);
                const double* v = tile.packed(columns);
                for (RowIndex j = 0; j < columns; ++j) {
                    const double* x = tile.packed(j);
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
