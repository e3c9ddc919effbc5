// What a pass over X reads: which columns of a big.matrix view, in which
// order, with or without an implicit column of ones, which response, which
// rows and with which weights. The packer turns it into tiles of doubles; no
// kernel sees the big.matrix itself.
//
// engine/ is what every pass stands on: the design (this file), its row
// tiles (row_tiles.h), the packer that turns rows into tiles
// (tile_packer.h), the group order that shares a pass out over threads
// (group_order.h) and the first failure of its threads
// (first_failure.h), Poll, the element arithmetic and the design of a
// whole view (view_design.h). A new model term, that is a new kind of column or
// row selection in the design, goes here: a field of Design, checked in
// r/design_arguments.cpp and packed in tile_packer.h.
#ifndef KESTROVA_DESIGN_H
#define KESTROVA_DESIGN_H

#include "row_tiles.h"

#include <vector>

namespace Kestrova {

struct Design {
    // The view: its first element, bigmemory's element-type code, its rows
    // and the distance between its columns in elements.
    const void* data = nullptr;
    int elementType = 0;
    RowIndex rows = 0;
    RowIndex stride = 0;

    bool intercept = false;         // a packed column of ones, first
    std::vector<RowIndex> columns;  // columns of the view, 0-based, in packed order

    // The response, packed last: a column of the view, or a vector of one
    // double per row. The offset, when given, is subtracted from it.
    RowIndex responseColumn = -1;
    const double* response = nullptr;
    const double* offset = nullptr;

    // Rows whose mask entry is 0 or NA (R's logical) are left out; so are
    // rows of weight 0. Rows are multiplied by the square root of their
    // weight, so that the Gram of the packed rows is X'WX.
    const int* mask = nullptr;
    const double* weights = nullptr;

    // Leave out rows with NA or NaN in any packed column, and count them.
    bool dropIncomplete = false;

    // The offset itself packed as a column too, after the view's and before
    // the response, so that one Gram pass holds X'Wo, o'Wo and the sum of
    // wo beside [X (y - o)]'W[X (y - o)] (summary's R-squared of a fit that
    // keeps no fitted values).
    bool offsetColumn = false;

    bool hasResponse() const { return responseColumn >= 0 || response != nullptr; }
    bool packsOffset() const { return offsetColumn && offset != nullptr; }
    RowIndex width() const {
        return RowIndex(intercept) + RowIndex(columns.size()) + RowIndex(packsOffset()) + RowIndex(hasResponse());
    }
    bool selectsRows() const { return mask != nullptr || weights != nullptr; }
};

}  // namespace Kestrova

#endif
