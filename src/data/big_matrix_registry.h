// Which external pointers are known to hold a bigmemory BigMatrix.
//
// An external pointer carries no type: bigmemory leaves its tag and
// protected value empty, like most packages' pointers, so nothing in the
// pointer tells a BigMatrix from a pointer to anything else, and reading a
// foreign object as a BigMatrix is undefined behaviour. What does tell them
// apart is where the pointer came from: the @address slot of an S4
// big.matrix, which bigmemory alone fills. Every R function of the package
// hands its big.matrix to register_big_matrix before anything else, which
// checks the S4 class and records that very pointer object; an entry point
// reads through a pointer only if it was recorded. A pointer forgotten by a
// garbage collection is dropped from the record by a finalizer, so a later
// pointer at the same place is not taken for it.
#ifndef KESTROVA_BIG_MATRIX_REGISTRY_H
#define KESTROVA_BIG_MATRIX_REGISTRY_H

#include <Rcpp.h>

namespace Kestrova {

// Whether `pointer` was recorded from a big.matrix and still holds the
// address it held then.
bool isRegisteredBigMatrix(SEXP pointer);

// Whether `x` is an S4 object of class big.matrix (or of one that extends it).
bool isBigMatrixObject(SEXP x);

// Records `pointer`, the @address of a big.matrix, as holding `address`;
// a finalizer forgets it when the pointer is collected.
void recordBigMatrix(SEXP pointer, void* address);

}  // namespace Kestrova

#endif
