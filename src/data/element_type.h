// From bigmemory's element-type code to the C++ element type, for every
// entry point that works on more than one type. Each algorithm is a template
// over the element type; this is the only place where a code becomes a type.
//
// data/ is the ground floor and includes nothing of ours above it: the
// big.matrix handle (<Kestrova/big_matrix_handle.h>, big_matrix_handle.cpp),
// the record of the pointers that hold one (big_matrix_registry.h), the
// element types (this file), how base R reads them (base_r_values.h) and the
// wrapping integers of their arithmetic. A new element type starts here.
#ifndef KESTROVA_ELEMENT_TYPE_H
#define KESTROVA_ELEMENT_TYPE_H

#include <Kestrova/big_matrix_handle.h>

#include <type_traits>

namespace Kestrova {

// Carries an element type into a generic lambda: `typename decltype(e)::type`.
template <typename T>
struct Element {
    using type = T;
};

// A set of element types that an entry point accepts.
template <typename... Ts>
struct ElementTypes {
    template <typename T>
    static constexpr bool contains = (std::is_same_v<T, Ts> || ...);
};

// Code 1 is bigmemory's `char`. It is taken as `signed char` so that minima,
// maxima and the conversion of results treat it as the signed 8-bit integer
// it is on the platforms bigmemory targets, whatever the signedness of plain
// char; the bytes are the same, and signed char may alias any object.
using AnyElementType = ElementTypes<signed char, short, int, float, double>;

// Calls work(Element<T>{}) for the element type of `code` and returns its
// result. A code that is none of bigmemory's five is "Undefined"; one of the
// five that `Accepted` leaves out is "Unavailable". Both are raised before
// anything is allocated.
template <typename Accepted = AnyElementType, typename Work>
SEXP withElementType(int code, Work&& work) {
    const auto run = [&work](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        if constexpr (Accepted::template contains<T>)
            return work(element);
        else
            throw Rcpp::exception("Unavailable type for provided big.matrix");
    };
    switch (code) {
    case CHAR_TYPE:
        return run(Element<signed char>{});
    case SHORT_TYPE:
        return run(Element<short>{});
    case INT_TYPE:
        return run(Element<int>{});
    case FLOAT_TYPE:
        return run(Element<float>{});
    case DOUBLE_TYPE:
        return run(Element<double>{});
    default:
        throw Rcpp::exception("Undefined type for provided big.matrix");
    }
}

}  // namespace Kestrova

#endif
