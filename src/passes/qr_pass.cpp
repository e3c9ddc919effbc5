#include "qr_pass.h"

#include "../engine/group_order.h"
#include "../engine/tile_packer.h"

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
    // A group's factor is merged on the calling thread while the others
    // wait, at a cost of about one tile of `width` rows: groups of at least
    // 64 such keep that below a tenth of the pass on 8 threads. Still a
    // function of the width alone.
    const RowIndex least = (64 * width + tiles.tileRows - 1) / tiles.tileRows * tiles.tileRows;
    tiles.groupRows = std::max(tiles.groupRows, least);
    if (tileRows > 0) {
        tiles.tileRows = tileRows;
        tiles.groupRows = 4 * tileRows;
    }
    const PassSlots plan = slotsFor(tiles, threads);
    const int slots = plan.count;

    std::vector<std::unique_ptr<Tile>> buffers;
    std::vector<QrAccumulator> partials;
    std::vector<RowIndex> dropped(slots, 0);
    for (int s = 0; s < slots; ++s) {
        buffers.emplace_back(new Tile(tiles.tileRows, width));
        partials.emplace_back(width);
    }
    QrPass result{QrAccumulator(width), 0};
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            Tile& tile = *buffers[slot];
            QrAccumulator& partial = partials[slot];
            partial = QrAccumulator(width);
            dropped[slot] = 0;
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(design, first + r, first + stop, tile);
                // The factor's update works on one buffer: columns read in
                // place are copied into it, a small cost beside the update.
                tile.ownAll();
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
