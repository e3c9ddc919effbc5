/*
 * Reads rows [first, end) of a design tile by tile into one QrAccumulator per group, then merges
 * these into a single result and totals the rows dropped for missing values. Each worker touches
 * only the buffer, partial and drop count of its slot. Merging happens on the calling thread in
 * group order, so the thread count changes neither what a partial holds nor the order of merges.
 */
#include "qr_pass.h"

#include "group_order.h"
#include "tile_packer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Kestrova {

QrPass accumulateQR(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll,
                    RowIndex tileRows) {
    threads = checkedThreads(threads);
    if (tileRows < 0) throw std::invalid_argument("a tile has at least one row");
    const Packer pack = packerFor(design.elementType);
    const RowIndex width = design.width();
    RowTiles tiles(end - first, width);
    // Zero keeps the sizes RowTiles chose; 100 gives tiles of 100 rows in groups of 400. This must
    // be settled before the buffers are allocated, as their height is tiles.tileRows.
    if (tileRows > 0) {
        tiles.tileRows = tileRows;
        tiles.groupRows = 4 * tileRows;
    }
    const int slots = slotsFor(tiles, threads);

    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<QrAccumulator> partials;
    std::vector<RowIndex> dropped(slots, 0);
    for (int s = 0; s < slots; ++s) {
        buffers.emplace_back(new Tile(tiles.tileRows, width));
        partials.emplace_back(width);
    }
    QrPass result{QrAccumulator(width), 0};
    inGroupOrder(
        tiles, slots, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            QrAccumulator& partial = partials[slot];
            partial = QrAccumulator(width);
            dropped[slot] = 0;
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, first + r, first + stop, tile);
                partial.add(tile.values.data(), tile.height, tile.rows,
                            design.weights ? tile.scale.data() : nullptr);
                dropped[slot] += tile.dropped;
            }
        },
        [&](RowIndex, int slot) {
            result.qr.merge(partials[slot]);
            result.dropped += dropped[slot];
        });
    return result;
}

}  // namespace Kestrova
