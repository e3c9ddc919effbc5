#include "level_elimination.h"

#include "pivoted_cholesky.h"

#include <cmath>
#include <numeric>

namespace Kestrova {

namespace {

// The table by the eliminated factor's level: the table itself when that
// is its first factor, else its transpose (each column's first levels in
// their order, so the same for any caller).
struct Rows {
    std::int64_t rows = 0, cols = 0;
    const int* start = nullptr;
    const int* col = nullptr;
    const double* weight = nullptr;
    std::vector<int> startHeld, colHeld;
    std::vector<double> weightHeld;
};

Rows byEliminated(const LevelPairsView& t, bool first) {
    Rows r;
    if (first) {
        r.rows = t.firstLevels;
        r.cols = t.secondLevels;
        r.start = t.start;
        r.col = t.second;
        r.weight = t.weight;
        return r;
    }
    r.rows = t.secondLevels;
    r.cols = t.firstLevels;
    const std::int64_t pairs = t.start[t.firstLevels];
    r.startHeld.assign(std::size_t(r.rows + 1), 0);
    for (std::int64_t e = 0; e < pairs; ++e) ++r.startHeld[std::size_t(t.second[e]) + 1];
    for (std::int64_t h = 0; h < r.rows; ++h) r.startHeld[h + 1] += r.startHeld[h];
    r.colHeld.resize(std::size_t(pairs));
    r.weightHeld.resize(std::size_t(pairs));
    std::vector<int> cursor(r.startHeld.begin(), r.startHeld.end() - 1);
    for (std::int64_t g = 0; g < t.firstLevels; ++g)
        for (int e = t.start[g]; e < t.start[g + 1]; ++e) {
            const int at = cursor[std::size_t(t.second[e])]++;
            r.colHeld[std::size_t(at)] = int(g);
            r.weightHeld[std::size_t(at)] = t.weight[e];
        }
    r.start = r.startHeld.data();
    r.col = r.colHeld.data();
    r.weight = r.weightHeld.data();
    return r;
}

// The connected components of the bipartite graph of levels, by the
// smallest kept level of each: ref[f] is true for that level.
std::vector<char> references(const Rows& r, std::int64_t& components) {
    const std::int64_t E = r.rows, F = r.cols;
    std::vector<std::int64_t> parent(std::size_t(E + F));
    std::iota(parent.begin(), parent.end(), std::int64_t(0));
    auto find = [&](std::int64_t x) {
        while (parent[std::size_t(x)] != x) {
            parent[std::size_t(x)] = parent[std::size_t(parent[std::size_t(x)])];
            x = parent[std::size_t(x)];
        }
        return x;
    };
    for (std::int64_t e = 0; e < E; ++e)
        for (int k = r.start[e]; k < r.start[e + 1]; ++k) {
            const std::int64_t a = find(e), b = find(E + r.col[k]);
            if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
        }
    std::vector<char> ref(std::size_t(F), 0), seen(std::size_t(E + F), 0);
    components = 0;
    for (std::int64_t f = 0; f < F; ++f) {
        const std::int64_t root = find(E + f);
        if (!seen[std::size_t(root)]) {
            seen[std::size_t(root)] = 1;
            ref[std::size_t(f)] = 1;
            ++components;
        }
    }
    return ref;
}

}  // namespace

EliminatedEffects eliminateLevels(const LevelPairsView& t, const double* w1, const double* w2, const double* s1,
                                  const double* s2, std::int64_t q, double tol2, int threads) {
    EliminatedEffects out;
    out.eliminatedFirst = t.firstLevels >= t.secondLevels;
    const Rows r = byEliminated(t, out.eliminatedFirst);
    const std::int64_t E = r.rows, F = r.cols;
    const double* wE = out.eliminatedFirst ? w1 : w2;
    const double* wF = out.eliminatedFirst ? w2 : w1;
    const double* sE = out.eliminatedFirst ? s1 : s2;
    const double* sF = out.eliminatedFirst ? s2 : s1;
    std::vector<double> invE(static_cast<std::size_t>(E));
    for (std::int64_t e = 0; e < E; ++e) invE[std::size_t(e)] = wE[e] > 0 ? 1.0 / wE[e] : 0.0;

    // The kept levels in C: all but the references (and levels of no
    // weight, whose effects are 0), in level order; pos[f] their place.
    const std::vector<char> ref = references(r, out.components);
    std::vector<std::int64_t> pos(std::size_t(F), -1), level;
    for (std::int64_t f = 0; f < F; ++f)
        if (!ref[std::size_t(f)] && wF[f] > 0) {
            pos[std::size_t(f)] = std::int64_t(level.size());
            level.push_back(f);
        }
    const std::int64_t m = std::int64_t(level.size()), ld = m + 1;
    // Scaled by the levels' weights, s_f = 1 / sqrt(n_f), so that a level's
    // remainder is judged against its own weight; the last column is the
    // factorisation's response, unused (0).
    std::vector<double> scale(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) scale[std::size_t(i)] = 1.0 / std::sqrt(wF[level[std::size_t(i)]]);

    // A = C scaled, lower triangle (column i, rows j >= i), and the
    // right-hand sides R = S_f - N' diag(1/n_e) S_e (F x q, unscaled).
    std::vector<double> A(std::size_t(ld * ld), 0.0);
    std::vector<double> R(std::size_t(F * q));
    for (std::int64_t j = 0; j < q; ++j)
        for (std::int64_t f = 0; f < F; ++f) R[std::size_t(f + j * F)] = sF[f + j * F];
    // In blocks of C's columns, each a pass over the table in the order of
    // e: a run of e's pairs is read once per block, so blocks are few (two
    // a thread, and enough for a block's columns to stay in a core's cache,
    // about 512 KB), their bounds chosen for equal shares of the triangle.
    // Every entry of C is summed over e in order whatever the blocks, so
    // their number, which follows the threads, never changes the result.
    const std::int64_t blocks = std::max<std::int64_t>(
        1, std::min<std::int64_t>(F, std::max<std::int64_t>(2 * std::int64_t(threads),
                                                            std::int64_t(8.0 * double(F) * double(F) / 524288.0) + 1)));
    std::vector<int> bound(std::size_t(blocks + 1), int(F));
    bound[0] = 0;
    for (std::int64_t b = 1; b < blocks; ++b)
        bound[std::size_t(b)] = std::max(bound[std::size_t(b - 1)],
                                         int(double(F) * (1.0 - std::sqrt(1.0 - double(b) / double(blocks)))));
    // C over all of f's levels (lower triangle: column f, rows from f on),
    // so that the innermost loop reads no index but the table's; the levels
    // in C are then copied into A, scaled.
    std::vector<double> full(std::size_t(F * F), 0.0);
    forLevelBlocks(blocks, threads, [&](std::int64_t b) {
        const int lo = bound[std::size_t(b)], hi = bound[std::size_t(b + 1)];
        if (lo >= hi) return;
        for (int f = lo; f < hi; ++f) full[std::size_t(f + std::int64_t(f) * F)] = wF[f];
        for (std::int64_t e = 0; e < E; ++e) {
            const int* c0 = r.col + r.start[e];
            const int* c1 = r.col + r.start[e + 1];
            const int* from = std::lower_bound(c0, c1, lo);
            const int* to = std::lower_bound(from, c1, hi);
            if (from == to) continue;
            const double inv = invE[std::size_t(e)];
            for (const int* a = from; a != to; ++a) {
                const int f = *a;
                const double u = r.weight[a - r.col] * inv;
                for (std::int64_t j = 0; j < q; ++j) R[std::size_t(f + j * F)] -= u * sE[e + j * E];
                if (pos[std::size_t(f)] < 0) continue;
                double* column = full.data() + std::int64_t(f) * F;
                const double* w = r.weight + (a - r.col);
                const int* c = a;
                for (std::ptrdiff_t k = 0; k < c1 - a; ++k) column[c[k]] -= u * w[k];
            }
        }
        for (int f = lo; f < hi; ++f)
            if (pos[std::size_t(f)] >= 0) {
                const std::int64_t i = pos[std::size_t(f)];
                const double si = scale[std::size_t(i)];
                const double* from = full.data() + std::int64_t(f) * F;
                double* column = A.data() + i * ld;
                for (std::int64_t k = i; k < m; ++k)
                    column[k] = from[level[std::size_t(k)]] * (si * scale[std::size_t(k)]);
            }
    });
    std::vector<double>().swap(full);

    const AliasedCholesky c = aliasedCholesky(A.data(), int(m), int(m), tol2);
    std::vector<double>().swap(A);
    out.rank = std::int64_t(c.kept.size());
    out.aliased = m - out.rank;
    // a_f for every column: U'U x = s R[kept] by two triangular solves, a_f = s x.
    std::vector<double> aF(std::size_t(F * q), 0.0), x(std::size_t(out.rank));
    const std::int64_t rank = out.rank;
    for (std::int64_t j = 0; j < q; ++j) {
        for (std::int64_t a = 0; a < rank; ++a) {
            const std::int64_t i = c.kept[std::size_t(a)];
            x[std::size_t(a)] = R[std::size_t(level[std::size_t(i)] + j * F)] * scale[std::size_t(i)];
        }
        for (std::int64_t a = 0; a < rank; ++a) {
            const double* column = c.factor.data() + a * rank;
            double v = x[std::size_t(a)];
            for (std::int64_t k = 0; k < a; ++k) v -= column[k] * x[std::size_t(k)];
            x[std::size_t(a)] = v / column[a];
        }
        for (std::int64_t a = rank - 1; a >= 0; --a) {
            const double* column = c.factor.data() + a * rank;
            const double v = x[std::size_t(a)] / column[a];
            x[std::size_t(a)] = v;
            for (std::int64_t k = 0; k < a; ++k) x[std::size_t(k)] -= column[k] * v;
        }
        for (std::int64_t a = 0; a < rank; ++a) {
            const std::int64_t i = c.kept[std::size_t(a)];
            aF[std::size_t(level[std::size_t(i)] + j * F)] = x[std::size_t(a)] * scale[std::size_t(i)];
        }
    }
    // a_e = (S_e - N a_f) / n_e, level by level.
    std::vector<double> aE(std::size_t(E * q));
    const std::int64_t perE = 4096, blocksE = (E + perE - 1) / perE;
    forLevelBlocks(blocksE, threads, [&](std::int64_t b) {
        for (std::int64_t e = b * perE; e < std::min(E, (b + 1) * perE); ++e)
            for (std::int64_t j = 0; j < q; ++j) {
                double v = sE[e + j * E];
                for (int k = r.start[e]; k < r.start[e + 1]; ++k) v -= r.weight[k] * aF[std::size_t(r.col[k] + j * F)];
                aE[std::size_t(e + j * E)] = v * invE[std::size_t(e)];
            }
    });
    if (out.eliminatedFirst) {
        out.first = std::move(aE);
        out.second = std::move(aF);
    } else {
        out.first = std::move(aF);
        out.second = std::move(aE);
    }
    return out;
}

}  // namespace Kestrova
