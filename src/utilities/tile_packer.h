// Packs rows [first, end) of a design into a column-major tile of doubles:
// bigmemory's NA markers become NA, columns come in the design's order, the
// ones column and the response are added, rows are scaled by sqrt(w) and
// left out by the mask, the weights and (on request) by missing values.
#ifndef KESTROVA_TILE_PACKER_H
#define KESTROVA_TILE_PACKER_H

#include "base_r_values.h"
#include "design.h"

#include <climits>
#include <cmath>
#include <vector>

namespace Kestrova {

// One thread's tile: `height` rows by the design's width, column-major.
// `scale` holds sqrt(w) of each kept row (1 without weights), `row` its row
// in the view.
struct Tile {
    RowIndex height = 0;
    RowIndex width = 0;
    RowIndex rows = 0;     // rows kept in the last pack
    RowIndex dropped = 0;  // rows left out for missing values in the last pack
    std::vector<double> values;
    std::vector<double> scale;
    std::vector<RowIndex> row;

    Tile(RowIndex h, RowIndex w) : height(h), width(w), values(std::size_t(h * w)), scale(h), row(h) {}
    double* column(RowIndex j) { return values.data() + j * height; }
    const double* column(RowIndex j) const { return values.data() + j * height; }
};

template <typename T>
void packTile(const Design& d, RowIndex first, RowIndex end, Tile& tile) {
    const T* X = static_cast<const T*>(d.data);
    RowIndex m = 0;
    if (!d.selectsRows()) {
        for (RowIndex r = first; r < end; ++r, ++m) {
            tile.row[m] = r;
            tile.scale[m] = 1.0;
        }
    } else {
        for (RowIndex r = first; r < end; ++r) {
            if (d.mask && (d.mask[r] == 0 || d.mask[r] == INT_MIN)) continue;
            double s = 1.0;
            if (d.weights) {
                const double w = d.weights[r];
                if (w == 0.0) continue;
                s = std::sqrt(w);  // NaN for NA or a negative weight: dropped or kept as NaN
            }
            tile.row[m] = r;
            tile.scale[m] = s;
            ++m;
        }
    }
    const bool contiguous = !d.selectsRows();
    const bool scaled = d.weights != nullptr;

    RowIndex j = 0;
    if (d.intercept) {
        double* out = tile.column(j++);
        for (RowIndex k = 0; k < m; ++k) out[k] = tile.scale[k];
    }
    for (RowIndex c : d.columns) {
        double* out = tile.column(j++);
        const T* in = X + c * d.stride;
        if (contiguous) {
            for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[first + k]);
        } else {
            for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[tile.row[k]]);
            if (scaled)
                for (RowIndex k = 0; k < m; ++k) out[k] *= tile.scale[k];
        }
    }
    if (d.hasResponse()) {
        double* out = tile.column(j++);
        if (d.responseColumn >= 0) {
            const T* in = X + d.responseColumn * d.stride;
            for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[tile.row[k]]);
        } else {
            for (RowIndex k = 0; k < m; ++k) out[k] = d.response[tile.row[k]];
        }
        if (d.offset)
            for (RowIndex k = 0; k < m; ++k) out[k] -= d.offset[tile.row[k]];
        if (scaled)
            for (RowIndex k = 0; k < m; ++k) out[k] *= tile.scale[k];
    }

    tile.dropped = 0;
    if (d.dropIncomplete) {
        // A kept row is moved up over the dropped ones, in every column.
        std::vector<char> bad(m, 0);
        bool any = false;
        for (RowIndex jj = 0; jj < tile.width; ++jj) {
            const double* col = tile.column(jj);
            for (RowIndex k = 0; k < m; ++k)
                if (std::isnan(col[k])) bad[k] = any = true;
        }
        if (d.weights)
            for (RowIndex k = 0; k < m; ++k)
                if (std::isnan(tile.scale[k])) bad[k] = any = true;
        if (any) {
            RowIndex kept = 0;
            for (RowIndex k = 0; k < m; ++k) {
                if (bad[k]) continue;
                if (kept != k) {
                    for (RowIndex jj = 0; jj < tile.width; ++jj) tile.column(jj)[kept] = tile.column(jj)[k];
                    tile.scale[kept] = tile.scale[k];
                    tile.row[kept] = tile.row[k];
                }
                ++kept;
            }
            tile.dropped = m - kept;
            m = kept;
        }
    }
    tile.rows = m;
}

}  // namespace Kestrova

#endif
