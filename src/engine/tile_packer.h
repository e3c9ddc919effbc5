// Packs rows [first, end) of a design into a column-major tile of doubles:
// bigmemory's NA markers become NA, columns come in the design's order, the
// ones column and the response are added, rows are scaled by sqrt(w) and
// left out by the mask, the weights and (on request) by missing values.
#ifndef KESTROVA_TILE_PACKER_H
#define KESTROVA_TILE_PACKER_H

#include "../data/base_r_values.h"
#include "allocation.h"
#include "design.h"

#include <climits>
#include <cmath>
#include <type_traits>
#include <vector>

namespace Kestrova {

// One thread's tile: `height` rows by the design's width. `columns[j]`
// points at packed column j: into `values`, or, for a column of doubles
// that needs no conversion, scaling or selection, into the big.matrix
// itself, which is then read in place and never copied. `scale` holds
// sqrt(w) of each kept row (1 without weights), `row` its row in the view.
struct Tile {
    RowIndex height = 0;
    RowIndex width = 0;
    RowIndex rows = 0;     // rows kept in the last pack
    RowIndex dropped = 0;  // rows left out for missing values in the last pack
    std::vector<double> values;
    std::vector<double> scale;
    std::vector<RowIndex> row;
    std::vector<const double*> columns;

    Tile(RowIndex h, RowIndex w)
        : height(h), width(w), values(zeroDoubles("a tile of rows of the design", h, w)), scale(h), row(h),
          columns(std::size_t(w)) {}
    double* column(RowIndex j) { return values.data() + j * height; }
    const double* packed(RowIndex j) const { return columns[j]; }

    // Column j as a buffer of its own, copied there if it was read in place.
    double* own(RowIndex j) {
        double* out = column(j);
        if (columns[j] != out) {
            for (RowIndex k = 0; k < rows; ++k) out[k] = columns[j][k];
            columns[j] = out;
        }
        return out;
    }

    // Every column in `values`, for a consumer that takes one buffer.
    void ownAll() {
        for (RowIndex j = 0; j < width; ++j) own(j);
    }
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
    constexpr bool doubles = std::is_same_v<T, double>;

    RowIndex j = 0;
    if (d.intercept) {
        // Without weights every scale is 1: the ones column itself.
        if (!scaled) {
            tile.columns[j++] = tile.scale.data();
        } else {
            double* out = tile.column(j);
            tile.columns[j++] = out;
            for (RowIndex k = 0; k < m; ++k) out[k] = tile.scale[k];
        }
    }
    for (RowIndex c : d.columns) {
        const T* in = X + c * d.stride;
        if (doubles && contiguous) {
            tile.columns[j++] = reinterpret_cast<const double*>(in + first);
            continue;
        }
        double* out = tile.column(j);
        tile.columns[j++] = out;
        if (contiguous) {
            for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[first + k]);
        } else {
            for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[tile.row[k]]);
            if (scaled)
                for (RowIndex k = 0; k < m; ++k) out[k] *= tile.scale[k];
        }
    }
    if (d.packsOffset()) {
        if (contiguous) {
            tile.columns[j++] = d.offset + first;
        } else {
            double* out = tile.column(j);
            tile.columns[j++] = out;
            for (RowIndex k = 0; k < m; ++k) out[k] = d.offset[tile.row[k]];
            if (scaled)
                for (RowIndex k = 0; k < m; ++k) out[k] *= tile.scale[k];
        }
    }
    if (d.hasResponse()) {
        const bool inPlace = contiguous && !d.offset;
        if (inPlace && d.response) {
            tile.columns[j++] = d.response + first;
        } else if (inPlace && doubles && d.responseColumn >= 0) {
            tile.columns[j++] = reinterpret_cast<const double*>(X + d.responseColumn * d.stride + first);
        } else {
            double* out = tile.column(j);
            tile.columns[j++] = out;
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
    }

    tile.rows = m;
    tile.dropped = 0;
    if (d.dropIncomplete) {
        // A kept row is moved up over the dropped ones, in every column.
        std::vector<char> bad(m, 0);
        bool any = false;
        for (RowIndex jj = 0; jj < tile.width; ++jj) {
            const double* col = tile.packed(jj);
            for (RowIndex k = 0; k < m; ++k)
                if (std::isnan(col[k])) bad[k] = any = true;
        }
        if (d.weights)
            for (RowIndex k = 0; k < m; ++k)
                if (std::isnan(tile.scale[k])) bad[k] = any = true;
        if (any) {
            // The ones column may be the scale itself: it is moved with it.
            for (RowIndex jj = 0; jj < tile.width; ++jj)
                if (tile.columns[jj] != tile.scale.data()) tile.own(jj);
            RowIndex kept = 0;
            for (RowIndex k = 0; k < m; ++k) {
                if (bad[k]) continue;
                if (kept != k) {
                    for (RowIndex jj = 0; jj < tile.width; ++jj)
                        if (tile.columns[jj] != tile.scale.data()) tile.column(jj)[kept] = tile.column(jj)[k];
                    tile.scale[kept] = tile.scale[k];
                    tile.row[kept] = tile.row[k];
                }
                ++kept;
            }
            tile.dropped = m - kept;
            tile.rows = kept;
        }
    }
}

}  // namespace Kestrova

#endif
