// Refusals shared by the solvers that native callers construct directly: the
// fit driver checks its own arguments, but a native caller may hand any pair
// of maps, and a solver must never read past y or take the largest entry of
// an empty vector.
#ifndef KESTROVA_PRECONDITIONS_H
#define KESTROVA_PRECONDITIONS_H

#include <Kestrova/solver_base.h>

#include <stdexcept>
#include <string>

namespace lmsol {

inline void requireResponseOfLength(Eigen::Index n, const ConstVectorMap& y) {
    if (y.size() != n)
        throw std::invalid_argument("size mismatch: y has " + std::to_string(y.size()) +
                                    " entries but X has " + std::to_string(n) + " rows");
}

inline void requireNonEmpty(Eigen::Index n, Eigen::Index p) {
    if (n == 0 || p == 0)
        throw std::invalid_argument("X has no " + std::string(n == 0 ? "rows" : "columns") +
                                    ": there is nothing to decompose");
}

}  // namespace lmsol

#endif
