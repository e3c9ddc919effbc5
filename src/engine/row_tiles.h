// The one way rows are split. Every pass over X reads it in tiles of a fixed
// height, and hands whole groups of consecutive tiles to threads. Both sizes
// are functions of the packed width alone, never of the thread count, and
// partial results are folded in group order: that is what makes a result the
// same to the bit on 1 thread or 15.
#ifndef KESTROVA_ROW_TILES_H
#define KESTROVA_ROW_TILES_H

#include <algorithm>
#include <cstdint>

namespace Kestrova {

using RowIndex = std::int64_t;

// Packed columns are padded to a multiple of this, so that the SIMD kernels
// never need a remainder loop over columns.
constexpr RowIndex columnPadding = 4;
// Tile heights are multiples of this; rows past the end of a short tile are
// zero, so the kernels never need a remainder loop over rows either.
constexpr RowIndex rowPadding = 8;

inline RowIndex paddedWidth(RowIndex columns) {
    return std::max<RowIndex>(columnPadding, (columns + columnPadding - 1) / columnPadding * columnPadding);
}

struct RowTiles {
    RowIndex rows = 0;       // rows to cover
    RowIndex tileRows = 0;   // height of one packed tile
    RowIndex groupRows = 0;  // a whole number of tiles: one thread's unit of work

    // A packed tile holds about 256 KiB of doubles, so that it stays in the
    // second-level cache while the Gram kernel reads it many times. A group
    // holds about 2^27 multiply-adds of Gram work (some milliseconds), so
    // that folding its p x p partial costs little beside computing it, the
    // calling thread looks for an interrupt many times a second, and a
    // million rows make dozens of groups to share out.
    RowTiles(RowIndex n, RowIndex columns) : rows(n) {
        const RowIndex width = paddedWidth(columns);
        tileRows = std::clamp<RowIndex>(32768 / width / rowPadding * rowPadding, 256, 4096);
        const RowIndex target = std::clamp<RowIndex>((RowIndex(1) << 28) / (width * width), tileRows, 16384);
        groupRows = (target + tileRows - 1) / tileRows * tileRows;
    }

    RowIndex groups() const { return rows == 0 ? 0 : (rows + groupRows - 1) / groupRows; }
    RowIndex groupFirst(RowIndex g) const { return g * groupRows; }
    RowIndex groupEnd(RowIndex g) const { return std::min(rows, (g + 1) * groupRows); }
};

}  // namespace Kestrova

#endif
