// The two matrix products of the QR reduction's block reflections, over the
// rows of a tile, in AVX2 + FMA: R's flags leave Eigen's products at SSE2,
// half the width the Gram kernels run at. Used when the engine's kernel set
// is AVX2, so that one process rounds one way.
#ifndef KESTROVA_QR_KERNELS_H
#define KESTROVA_QR_KERNELS_H

#include "../engine/row_tiles.h"

namespace Kestrova {

// W (b x r, leading dimension b) = V'C; V is m x b and C m x r, column-major
// with leading dimension ld.
void crossProductAvx2(const double* V, const double* C, RowIndex ld, RowIndex m, RowIndex b, RowIndex r,
                      double* W);

// C -= V W, the same shapes.
void subtractProductAvx2(const double* V, const double* W, RowIndex ld, RowIndex m, RowIndex b, RowIndex r,
                         double* C);

}  // namespace Kestrova

#endif
