// The kernels that every pass over X ends in: the Gram update of a packed
// tile and the product of a packed tile with a vector. Each comes twice,
// portable (SSE2 on x86-64, where every CPU has it; plain C++ elsewhere)
// and AVX2 + FMA (intrinsics, in functions of their own target), and one of the two is
// chosen once, when the library loads, for the whole process: the numbers
// of a process do not depend on which thread ran which tile.
//
// kernels/ holds what one tile or one matrix goes through, with no R and no
// threads: the Gram and product kernels (this file), the QR reflections
// (qr_kernels.h), and the products in the element type of the fixed-arity
// entry points (cross_product.h, matrix_vector_products.h). A new kernel goes
// here: the portable code in a .cpp and, where it has one, the AVX2 code in a
// *_avx2.cpp of the same name, chosen with the others when the library loads.
#ifndef KESTROVA_TILE_KERNELS_H
#define KESTROVA_TILE_KERNELS_H

#include "../engine/row_tiles.h"

namespace Kestrova {

// The columns of a tile are given by their first elements, each column
// `rows` contiguous doubles: a packed buffer, or a double big.matrix read in
// place. Column sets whose columns live in different places need no copy.

// G (width x width, column-major) gets P'P added to its lower triangle. The
// strict upper triangle of G is left as it was.
void gramUpdate(const double* const* columns, RowIndex rows, RowIndex width, double* G);

// C[a + c * ld] += Q_a'R_c for a < qWidth, c < rWidth: the product of two
// column sets by the Gram kernel's register blocks (the solver's blocked
// triangular inverse).
void crossUpdate(const double* const* Q, RowIndex qWidth, const double* const* R, RowIndex rWidth, RowIndex rows,
                 double* C, RowIndex ld);

// out[k] = sum_j P[k, j] b[j] for k < rows.
void rowProducts(const double* const* columns, RowIndex rows, RowIndex width, const double* b, double* out);

enum class KernelSet { PORTABLE, AVX2 };

// The set in use. At load it is AVX2 where the CPU has AVX2 and FMA and the
// environment variable KESTROVA_KERNEL is not "portable"; "avx2" there asks
// for it and is refused on a CPU without it.
KernelSet kernelSet();
bool kernelSetAvailable(KernelSet set);
void useKernelSet(KernelSet set);  // the caller has checked availability
const char* kernelSetName(KernelSet set);

// The AVX2 set, defined in its own translation unit; callable only where
// kernelSetAvailable(KernelSet::AVX2).
void gramUpdateAvx2(const double* const* columns, RowIndex rows, RowIndex width, double* G);
void crossUpdateAvx2(const double* const* Q, RowIndex qWidth, const double* const* R, RowIndex rWidth,
                     RowIndex rows, double* C, RowIndex ld);
void rowProductsAvx2(const double* const* columns, RowIndex rows, RowIndex width, const double* b, double* out);

}  // namespace Kestrova

#endif
