// Elements as base R sees them once bigmemory has read a big.matrix into R
// (x[,]): each type's NA marker becomes NA, every other value converts
// exactly to double. The kernels that answer as base R does on x[,] read
// every element through these, so that they agree with it on which elements
// are missing without ever building x[,].
#ifndef KESTROVA_BASE_R_VALUES_H
#define KESTROVA_BASE_R_VALUES_H

#include <Kestrova/big_matrix_handle.h>

#include <R_ext/Arith.h>
#include <bigmemory/bigmemoryDefines.h>

#include <climits>
#include <type_traits>

namespace Kestrova {

// bigmemory's markers, from its own definitions, since those are what its
// reads into R test for. bigmemory marks an int with R's NA_integer_, which
// is INT_MIN; it is written out because R's NA_INTEGER is a variable, not a
// constant. A double has no marker: it holds R's NA itself.
template <typename T>
constexpr T missingMarker() {
    if constexpr (std::is_same_v<T, signed char>)
        return static_cast<signed char>(NA_CHAR);
    else if constexpr (std::is_same_v<T, short>)
        return NA_SHORT;
    else if constexpr (std::is_same_v<T, int>)
        return INT_MIN;
    else {
        static_assert(std::is_same_v<T, float>, "double elements carry R's NA and need no marker");
        return NA_FLOAT;
    }
}

// A float NaN stays NaN, never R's NA: widening shifts its payload up by 29
// bits, so the low word that marks R's NA (1954) cannot come out of it.
template <typename T>
inline double asBaseDouble(T value) {
    if constexpr (std::is_same_v<T, double>)
        return value;
    else
        return value == missingMarker<T>() ? NA_REAL : static_cast<double>(value);
}

}  // namespace Kestrova

#endif
