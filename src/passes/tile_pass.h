// The one pass template. Every pass over a design (the Gram, the products
// of rows and of columns, the QR factor, the IRLS iteration) is the same
// loop: each group of row tiles, on whichever thread takes it, starts a
// fresh partial result, packs its tiles one after the other into its slot's
// tile buffer and adds each to the partial; the partials are folded on the
// calling thread in group order (engine/group_order.h), so that the result
// is the same to the bit for any thread count. This template owns the
// slots, the buffers, the partials and the fold order; a pass gives only
// what is its own.
//
// A new pass over X goes here, in passes/: write its partial (what one
// group adds), the step that adds one packed tile to it, and the fold into
// the pass's result, and call runTilePass. A new kernel for the step goes in
// kernels/, a new column of the design (a model term) in engine/design.h and
// engine/tile_packer.h.
#ifndef KESTROVA_TILE_PASS_H
#define KESTROVA_TILE_PASS_H

#include "../engine/design.h"
#include "../engine/group_order.h"
#include "../engine/poll.h"
#include "../engine/tile_packer.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace Kestrova {

// For a pass that needs no buffer beside its tile, or no partial.
struct Nothing {};

// The template for any kind of tile: newTile() makes a slot's tile (a
// std::unique_ptr to it) and pack(tile, from, to) packs rows [from, to) of
// the pass (relative to its first row) into it; fresh() makes a slot's
// partial once and restart(partial) empties it before each group, so that
// a partial of large blocks is zeroed rather than allocated per group. The
// terms passes pack their own tiles (engine/column_program.h's programs,
// factor cells) and run here as the passes over a Design do.
template <typename NewTile, typename Pack, typename Fresh, typename Restart, typename Scratch, typename Add,
          typename Fold>
void runPackedPass(const RowTiles& tiles, int threads, const Poll& poll, NewTile&& newTile, Pack&& pack,
                   Fresh&& fresh, Restart&& restart, Scratch&& scratch, Add&& add, Fold&& fold) {
    using TilePointer = decltype(newTile());
    using Partial = decltype(fresh());
    using Buffers = decltype(scratch());
    const PassSlots plan = slotsFor(tiles, threads);
    std::vector<TilePointer> tileOf;
    std::vector<Buffers> buffersOf;
    std::vector<Partial> partialOf;
    for (int s = 0; s < plan.count; ++s) {
        tileOf.push_back(newTile());
        buffersOf.push_back(scratch());
        partialOf.push_back(fresh());
    }
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            auto& tile = *tileOf[slot];
            Partial& partial = partialOf[slot];
            restart(partial);
            for (RowIndex r = tiles.groupFirst(g); r < tiles.groupEnd(g); r += tiles.tileRows) {
                const RowIndex stop = std::min(tiles.groupEnd(g), r + tiles.tileRows);
                pack(tile, r, stop);
                add(tile, buffersOf[slot], partial, r);
            }
        },
        [&](RowIndex, int slot) { fold(partialOf[slot]); });
}

// Runs a pass over rows [first, first + tiles.rows) of the design:
//   fresh()                          a group's partial before its first tile
//   scratch()                        a slot's buffers beside its tile (Nothing for none)
//   add(tile, scratch, partial, r)   adds the packed tile of the group's rows from r
//                                    (relative to `first`) to the partial
//   fold(partial)                    folds a group's partial, in group order
template <typename Fresh, typename Scratch, typename Add, typename Fold>
void runTilePass(const Design& design, RowIndex first, const RowTiles& tiles, int threads, const Poll& poll,
                 Fresh&& fresh, Scratch&& scratch, Add&& add, Fold&& fold) {
    const Packer pack = packerFor(design.elementType);
    runPackedPass(
        tiles, threads, poll, [&] { return std::unique_ptr<Tile>(new Tile(tiles.tileRows, design.width())); },
        [&](Tile& tile, RowIndex from, RowIndex to) { pack(design, first + from, first + to, tile); },
        fresh, [&](auto& partial) { partial = fresh(); }, std::forward<Scratch>(scratch), std::forward<Add>(add),
        std::forward<Fold>(fold));
}

}  // namespace Kestrova

#endif
