// The .Call entry points of the big-matrix utilities. Each takes the handle,
// dispatches once on the element type and hands a view of the matrix memory
// to a kernel; the big matrix is only read.
#include <Kestrova/big_matrix_handle.h>

#include "../boundary/arguments.h"
#include "../boundary/element_type.h"
#include "../boundary/entry_frame.h"
#include "column_reductions.h"
#include "cross_product.h"
#include "matrix_vector_products.h"
#include "r_results.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Kestrova {

namespace {

enum class Extreme { MIN, MAX };

template <Extreme which>
SEXP columnExtremes(SEXP x) {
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

// The p * p entries of the R result are counted in 32 bits.
constexpr Eigen::Index maxCrossProductColumns = 46340;

using MultipliedTypes = ElementTypes<int, double>;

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
    return standardFrame(false, [&]() -> SEXP { return columnExtremes<Extreme::MIN>(x); });
}

extern "C" SEXP colmax_big(SEXP x) {
    return standardFrame(false, [&]() -> SEXP { return columnExtremes<Extreme::MAX>(x); });
}

extern "C" SEXP crossprod_big(SEXP x) {
    return forwardingFrame([&]() -> SEXP {
        const BigMatrixHandle bm(x);
        return withElementType(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            const ConstMatrixView<T> X = bm.view<T>();
            if (X.cols() > maxCrossProductColumns)
                throw Rcpp::exception(
                    "crossprod_big supports at most 46340 columns: the p x p result would have more than "
                    "2147483647 entries");
            return toR(crossProduct(X));
        });
    });
}

extern "C" SEXP prod_vec_big(SEXP x, SEXP v) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        return withElementType<MultipliedTypes>(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            const ConstMatrixView<T> X = bm.view<T>();
            const ConstVectorView<T> vector = mappedVector<T>(v);
            if (vector.size() != X.cols()) throw Rcpp::exception("Dimensions imcompatible");
            return toR(timesVector(X, vector));
        });
    });
}

extern "C" SEXP prod_vec_big_right(SEXP v, SEXP x) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        return withElementType<MultipliedTypes>(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            const ConstMatrixView<T> X = bm.view<T>();
            const ConstVectorView<T> vector = mappedVector<T>(v);
            if (vector.size() != X.rows()) throw Rcpp::exception("Dimensions imcompatible");
            return toR(vectorTimes(vector, X));
        });
    });
}
