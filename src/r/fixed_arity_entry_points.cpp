// The fixed-arity entry points: exported, kept under their names, argument
// positions and results, and tested, although no R function of the package
// calls them. They are for callers that reach the library by name through
// .Call (native callers and scripts that hold a big.matrix handle), for the
// first round's tests, which check them against base R, and for bench/:
//   bigLm_Impl(handle, y, type, blocks)     the linear fit by lmsol::Llt (0) or Ldlt (1)
//   colsums_big, colmin_big, colmax_big(handle)   in the element type
//   crossprod_big(handle)                   X'X, in double for doubles
//   prod_vec_big(handle, v)                 Xv
//   prod_vec_big_right(v, handle)           v'X, the vector first
//   kernel_set_big(set)                     the Gram kernels in use, for tests and bench to compare
// Each of the utilities takes the handle, dispatches once on the element type
// and hands a view of the matrix memory to a kernel; the big matrix is only
// read. The R functions' entry points are in the other *_entry_points files.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>
#include <Kestrova/fit_driver.h>

#include "../data/element_type.h"
#include "../kernels/cross_product.h"
#include "../kernels/matrix_vector_products.h"
#include "../kernels/tile_kernels.h"
#include "../passes/products_in_double.h"
#include "../reductions/column_reductions.h"
#include "arguments.h"
#include "interrupt.h"
#include "r_results.h"

#include <limits>
#include <string>
#include <type_traits>

namespace Kestrova {

namespace {

enum class Extreme { MIN, MAX };

template <Extreme which>
SEXP storedExtremes(SEXP x) {
    const BigMatrixHandle bm(x);
    return withElementType(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        const ConstMatrixView<T> X = bm.view<T>();
        if (X.rows() > 0) return toR(which == Extreme::MIN ? columnMinima(X) : columnMaxima(X));
        // No rows, no extreme to read. A floating column reports the
        // identity of its reduction, as R's min() and max() of nothing do;
        // the integer types have none and report NA.
        if constexpr (std::is_floating_point_v<T>) {
            const T infinity = std::numeric_limits<T>::infinity();
            return toR(Vector<T>::Constant(X.cols(), which == Extreme::MIN ? infinity : -infinity).eval());
        } else {
            return missingValues<T>(X.cols());
        }
    });
}

using MultipliedTypes = ElementTypes<int, double>;

enum class Side { LEFT, RIGHT };

// Xv (v on the right, one entry per column of X) or v'X (v on the left, one
// entry per row): the type, then the vector's type, then its length.
template <Side vector>
SEXP matrixVectorProduct(SEXP x, SEXP v) {
    const BigMatrixHandle bm(x);
    return withElementType<MultipliedTypes>(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        const ConstMatrixView<T> X = bm.view<T>();
        const ConstVectorView<T> values = mappedVector<T>(v);
        if (values.size() != (vector == Side::RIGHT ? X.cols() : X.rows()))
            throw Rcpp::exception("Dimensions imcompatible");
        if constexpr (std::is_same_v<T, double>)
            return toR(vector == Side::RIGHT ? timesVectorInDouble(X, values, 1, interruptPoll())
                                             : vectorTimesInDouble(values, X, 1, interruptPoll()));
        else
            return toR(vector == Side::RIGHT ? timesVector(X, values) : vectorTimes(values, X));
    });
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

extern "C" SEXP colsums_big(SEXP x) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        return withElementType(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            return toR(columnSums(bm.view<T>()));
        });
    });
}

extern "C" SEXP colmin_big(SEXP x) {
    return standardFrame(false, [&]() -> SEXP { return storedExtremes<Extreme::MIN>(x); });
}

extern "C" SEXP colmax_big(SEXP x) {
    return standardFrame(false, [&]() -> SEXP { return storedExtremes<Extreme::MAX>(x); });
}

extern "C" SEXP crossprod_big(SEXP x) {
    return forwardingFrame([&]() -> SEXP {
        const BigMatrixHandle bm(x);
        return withElementType(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            const ConstMatrixView<T> X = bm.view<T>();
            checkCrossProductColumns(X.cols(), "crossprod_big");
            // X'X of doubles is the engine's; the other types compute in
            // their own wrapping arithmetic, which is not a cross product in
            // double, and keep their kernel.
            if constexpr (std::is_same_v<T, double>)
                return toR(crossProductInDouble(X, 1, interruptPoll()));
            else
                return toR(crossProduct(X));
        });
    });
}

extern "C" SEXP prod_vec_big(SEXP x, SEXP v) {
    return standardFrame(false, [&]() -> SEXP { return matrixVectorProduct<Side::RIGHT>(x, v); });
}

extern "C" SEXP prod_vec_big_right(SEXP v, SEXP x) {
    return standardFrame(false, [&]() -> SEXP { return matrixVectorProduct<Side::LEFT>(x, v); });
}

extern "C" SEXP bigLm_Impl(SEXP handle, SEXP y, SEXP type, SEXP blocks) {
    return Kestrova::standardFrame(true, [&]() -> SEXP {
        const int nblocks = Kestrova::asInt(blocks);
        const int fitType = Kestrova::asInt(type);
        Rcpp::NumericVector response = Kestrova::asNumeric(y);
        const Kestrova::BigMatrixHandle bm(handle);
        return lmsol::fastLm(bm.pointer(), response, fitType, nblocks);
    });
}

// The kernel set in use, after switching to `set` when it is a name.
extern "C" SEXP kernel_set_big(SEXP set) {
    return standardFrame(false, [&]() -> SEXP {
        if (!Rf_isNull(set)) {
            if (TYPEOF(set) != STRSXP || Rf_xlength(set) != 1)
                throw Rcpp::exception("kernel must be \"portable\" or \"avx2\"");
            const std::string name = CHAR(STRING_ELT(set, 0));
            KernelSet wanted;
            if (name == "portable")
                wanted = KernelSet::PORTABLE;
            else if (name == "avx2")
                wanted = KernelSet::AVX2;
            else
                throw Rcpp::exception("kernel must be \"portable\" or \"avx2\"");
            if (!kernelSetAvailable(wanted)) throw Rcpp::exception("this CPU has no AVX2 and FMA");
            useKernelSet(wanted);
        }
        return Rf_mkString(kernelSetName(kernelSet()));
    });
}
