// Two absorbed factors solved exactly, with no sweeps: the normal equations
// of the effects,
//     [diag(n_e)  N       ] [a_e]   [S_e]
//     [N'         diag(n_f)] [a_f] = [S_f],
// lose the factor with more levels (e, a diagonal block) to the Schur
// complement on the other, C = diag(n_f) - N' diag(1/n_e) N, dense f x f,
// which is the weighted Laplacian of the bipartite graph of levels seen
// from f's side (its rows sum to 0). C a_f = S_f - N' diag(1/n_e) S_e is
// solved for every column at once, and a_e = (S_e - N a_f) / n_e.
//
// C is singular: one null direction per connected component of the graph
// (a constant moved from one factor to the other). The first level of f in
// each component (in level order) is held at 0, as a reference, and left
// out of C; what is left is positive definite and goes to the package's
// factorisation with lm's rank rule (aliasedCholesky), scaled by the
// levels' weights, so a link between levels too weak to tell from rounding
// is judged aliased rather than solved as noise.
//
// C is formed on up to `threads` threads, in blocks of its columns fixed by
// its size alone; every entry is summed over e in level order whatever the
// block or thread, so the result is the same to the bit for any count.
#ifndef KESTROVA_LEVEL_ELIMINATION_H
#define KESTROVA_LEVEL_ELIMINATION_H

#include "../accumulators/level_pairs.h"

#include <cstdint>
#include <vector>

namespace Kestrova {

struct EliminatedEffects {
    std::vector<double> first, second;  // per factor of the table, G x q, column-major
    bool eliminatedFirst = true;        // which factor was eliminated
    std::int64_t components = 0;        // connected components (references held at 0)
    std::int64_t rank = 0;              // of C without the references
    std::int64_t aliased = 0;           // levels beside the references found aliased
};

// `t` the table of the two factors; `w1`, `w2` their levels' weights; `s1`,
// `s2` their per-level sums (G x q, column-major). The factor with more
// levels is eliminated (the first on a tie).
EliminatedEffects eliminateLevels(const LevelPairsView& t, const double* w1, const double* w2, const double* s1,
                                  const double* s2, std::int64_t q, double tol2, int threads = 1);

}  // namespace Kestrova

#endif
