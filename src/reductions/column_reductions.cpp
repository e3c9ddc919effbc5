/*
 * Reduces each column of a matrix view to one value, summing here and leaving minima and maxima to
 * the shared columnExtremes.
 */
#include "column_reductions.h"

#include "column_extremes.h"

#include <functional>

namespace Kestrova {

template <typename T>
Vector<T> columnSums(const ConstMatrixView<T>& X) {
    Vector<T> sums(X.cols());
    // The column-wise sum is a row, hence the transpose.
    inArithmetic(sums) = inArithmetic(X).colwise().sum().transpose();
    return sums;
}

template <typename T>
Vector<T> columnMinima(const ConstMatrixView<T>& X) {
    // The false is dropMissing, which a STORED reading never consults.
    return extremes::columnExtremes<extremes::Reading::STORED, std::less<>>(X, false).values;
}

template <typename T>
Vector<T> columnMaxima(const ConstMatrixView<T>& X) {
    return extremes::columnExtremes<extremes::Reading::STORED, std::greater<>>(X, false).values;
}

#define KESTROVA_COLUMN_REDUCTIONS(T)                          \
    template Vector<T> columnSums<T>(const ConstMatrixView<T>&);   \
    template Vector<T> columnMinima<T>(const ConstMatrixView<T>&); \
    template Vector<T> columnMaxima<T>(const ConstMatrixView<T>&);

// The template bodies are in this source file, so callers using an element type not listed here
// would fail to link.
KESTROVA_COLUMN_REDUCTIONS(signed char)
KESTROVA_COLUMN_REDUCTIONS(short)
KESTROVA_COLUMN_REDUCTIONS(int)
KESTROVA_COLUMN_REDUCTIONS(float)
KESTROVA_COLUMN_REDUCTIONS(double)

}  // namespace Kestrova
