// Integer arithmetic that wraps around, as the element types' own arithmetic
// must, without the undefined behaviour of signed overflow.
//
// Sums and products of the integer element types are part of the results
// bit for bit, overflow included. Signed overflow is undefined in C++, and
// the narrow unsigned types are no way out on their own: uint16 * uint16
// promotes to int and can overflow it. Wrapping<U> holds the bits of an
// element in the unsigned type U of the same width, computes in unsigned int
// (never narrower, so nothing promotes to a signed type) and truncates back
// to U, which is arithmetic modulo 2^width: the two's complement result the
// signed type would have, had it wrapped.
#ifndef KESTROVA_WRAPPING_INTEGER_H
#define KESTROVA_WRAPPING_INTEGER_H

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace Kestrova {

template <typename U>
struct Wrapping {
    static_assert(std::is_unsigned_v<U> && sizeof(U) <= sizeof(unsigned int),
                  "the bits of an element are computed in unsigned int");
    using Wide = unsigned int;

    U bits;

    Wrapping() = default;
    // Eigen writes its constants as Scalar(0) and Scalar(1); an int converts
    // to U modulo 2^width, so negative constants are right too.
    constexpr Wrapping(int value) : bits(static_cast<U>(value)) {}

    static constexpr Wrapping ofBits(Wide wide) {
        Wrapping w(0);
        w.bits = static_cast<U>(wide);
        return w;
    }

    friend constexpr Wrapping operator+(Wrapping a, Wrapping b) { return ofBits(Wide(a.bits) + Wide(b.bits)); }
    friend constexpr Wrapping operator-(Wrapping a, Wrapping b) { return ofBits(Wide(a.bits) - Wide(b.bits)); }
    friend constexpr Wrapping operator*(Wrapping a, Wrapping b) { return ofBits(Wide(a.bits) * Wide(b.bits)); }
    friend constexpr Wrapping operator-(Wrapping a) { return ofBits(Wide(0) - Wide(a.bits)); }
    constexpr Wrapping& operator+=(Wrapping b) { return *this = *this + b; }
    constexpr Wrapping& operator-=(Wrapping b) { return *this = *this - b; }
    constexpr Wrapping& operator*=(Wrapping b) { return *this = *this * b; }
    friend constexpr bool operator==(Wrapping a, Wrapping b) { return a.bits == b.bits; }
    friend constexpr bool operator!=(Wrapping a, Wrapping b) { return a.bits != b.bits; }
};

}  // namespace Kestrova

namespace Eigen {

// Lets Eigen's reductions and product kernels run on Wrapping scalars. They
// are integers without a sign, a NaN or an infinity, as cheap as the
// element type.
template <typename U>
struct NumTraits<Kestrova::Wrapping<U>> {
    using Real = Kestrova::Wrapping<U>;
    using NonInteger = Kestrova::Wrapping<U>;
    using Literal = Kestrova::Wrapping<U>;
    using Nested = Kestrova::Wrapping<U>;
    enum {
        IsComplex = 0,
        IsInteger = 1,
        IsSigned = 0,
        RequireInitialization = 0,
        ReadCost = 1,
        AddCost = 1,
        MulCost = 1
    };
    static inline Real epsilon() { return Real(0); }
    static inline Real dummy_precision() { return Real(0); }
    static inline Real highest() { return Real::ofBits(std::numeric_limits<U>::max()); }
    static inline Real lowest() { return Real(0); }
    static inline int digits10() { return 0; }
};

}  // namespace Eigen

#endif
