#include "qr_pass.h"

#include "tile_pass.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrova {

QrPass accumulateQR(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll,
                    RowIndex tileRows) {
    threads = checkedThreads(threads);
    if (tileRows < 0) throw std::invalid_argument("a tile has at least one row");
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
    QrPass result{QrAccumulator(width), 0};
    runTilePass(
        design, first, tiles, threads, poll, [&] { return QrPass{QrAccumulator(width), 0}; },
        [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, QrPass& partial, RowIndex) {
            // The factor's update works on one buffer: columns read in
            // place are copied into it, a small cost beside the update.
            tile.ownAll();
            partial.qr.add(tile.values.data(), tile.height, tile.rows, design.weights ? tile.scale.data() : nullptr);
            partial.dropped += tile.dropped;
        },
        [&](const QrPass& partial) {
            result.qr.merge(partial.qr);
            result.dropped += partial.dropped;
        });
    return result;
}

}  // namespace Kestrova
