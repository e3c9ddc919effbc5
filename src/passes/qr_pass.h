// The pass over X that reduces a design to its QR statistics, shared out as
// the Gram pass is: groups of row tiles, one accumulator per group, folded
// into the result in group order, so that R is the same to the bit for any
// thread count.
#ifndef KESTROVA_QR_PASS_H
#define KESTROVA_QR_PASS_H

#include <Kestrova/qr_accumulator.h>

#include "../engine/design.h"
#include "../engine/poll.h"

namespace Kestrova {

struct QrPass {
    QrAccumulator qr;
    RowIndex dropped = 0;  // rows left out for missing values
};

// The QR statistics of rows [first, end) of the design. `tileRows` > 0
// replaces the engine's tile height, with groups of four tiles, so that
// tests can reach the extremes of the reduction (a tile of one row, many
// merges); 0 keeps the engine's split.
QrPass accumulateQR(const Design& design, RowIndex first, RowIndex end, int threads, const Poll& poll,
                    RowIndex tileRows = 0);

}  // namespace Kestrova

#endif
