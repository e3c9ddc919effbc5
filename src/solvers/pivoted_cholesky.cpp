#include "pivoted_cholesky.h"

#include "../kernels/tile_kernels.h"

#include <algorithm>
#include <cmath>

namespace Kestrova {

namespace {

// G (w x w, lower triangle) <- P'P for the columns `columns` of `rows`
// contiguous doubles each, then W[first.., first..] (lower, leading
// dimension ld) loses it.
void subtractGram(const std::vector<const double*>& columns, std::int64_t rows, double* W, std::int64_t ld,
                  std::int64_t first, std::vector<double>& G) {
    const std::int64_t w = std::int64_t(columns.size());
    if (!w || !rows) return;
    G.assign(std::size_t(w * w), 0.0);
    gramUpdate(columns.data(), rows, w, G.data());
    for (std::int64_t b = 0; b < w; ++b) {
        double* target = W + (first + b) * ld + first;
        const double* source = G.data() + b * w;
        for (std::int64_t a = b; a < w; ++a) target[a] -= source[a];
    }
}

// Exact products and sums for exactRemainder(): a + b*c into (hi, lo).
inline void addProduct(double& hi, double& lo, double b, double c) {
    const double p = b * c;
    const double e = std::fma(b, c, -p);
    const double s = hi + p;
    const double v = s - hi;
    lo += (hi - (s - v)) + (p - v) + e;
    hi = s;
}

// The remainder of column j after the kept columns, relative to its own
// sum of squares, as |X_j - X_K x|^2 / |X_j|^2 from the unscaled Gram G,
// with x the kept columns' coefficients from the factor. The Schur
// complement's diagonal, which the factorisation tests, is A_jj - a'x: its
// error is first order in the error of x, about eps times the condition
// of the kept columns, and it reaches lm's tol^2 (1e-14) for a column that
// is an exact sum of a few hundred indicators (rank 242 where lm has 241).
// The quadratic form is at its minimum at the exact x, so its error is of
// second order, and in double-double it is left with the Gram's own
// rounding. `ukj` is column j of the factor's rows (U^-T a_j).
double exactRemainder(const double* G, const double* scale, std::int64_t q, const std::vector<int>& keptColumns,
                      const std::vector<const double*>& U, const double* ukj, int j, std::vector<double>& x,
                      std::vector<double>& z) {
    const std::int64_t m = std::int64_t(keptColumns.size());
    // U x~ = U^-T a_j, from the bottom up; x~ are the scaled coefficients.
    x.assign(ukj, ukj + m);
    for (std::int64_t i = m - 1; i >= 0; --i) {
        x[std::size_t(i)] /= U[std::size_t(i)][i];
        for (std::int64_t a = 0; a < i; ++a) x[std::size_t(a)] -= U[std::size_t(i)][a] * x[std::size_t(i)];
    }
    // z = [-x; 1] in the unscaled columns (K, j).
    z.resize(std::size_t(m + 1));
    for (std::int64_t i = 0; i < m; ++i)
        z[std::size_t(i)] = -x[std::size_t(i)] * scale[keptColumns[std::size_t(i)]] / scale[j];
    z[std::size_t(m)] = 1;
    auto column = [&](std::int64_t i) -> std::int64_t { return i < m ? keptColumns[std::size_t(i)] : j; };
    // z'Gz = sum_b z_b (z_b G_bb / 2 + sum_{a<b} z_a G_ab) times 2: half the
    // products, and the halving and doubling are exact.
    double hi = 0, lo = 0;
    for (std::int64_t b = 0; b <= m; ++b) {
        const double* Gb = G + column(b) * q;
        double rowHi = 0, rowLo = 0;
        addProduct(rowHi, rowLo, 0.5 * z[std::size_t(b)], Gb[column(b)]);
        for (std::int64_t a = 0; a < b; ++a) addProduct(rowHi, rowLo, z[std::size_t(a)], Gb[keptColumns[std::size_t(a)]]);
        // z_b (rowHi + rowLo), each part exactly.
        addProduct(hi, lo, z[std::size_t(b)], rowHi);
        addProduct(hi, lo, z[std::size_t(b)], rowLo);
    }
    hi *= 2;
    lo *= 2;
    const double gjj = G[j + std::int64_t(j) * q];
    return gjj > 0 ? (hi + lo) / gjj : hi + lo;
}

}  // namespace

AliasedCholesky aliasedCholesky(const double* A, int p, int limit, double tol2, const double* exact,
                                const double* scale, int panel) {
    const std::int64_t q = std::int64_t(p) + 1;  // the response is column p
    std::vector<double> W(A, A + q * q);          // the Schur complement, lower triangle
    // Row m of U is the m-th kept column's; U[m, j] for every column j after it.
    std::vector<double> U(std::size_t(q * q), 0.0);
    AliasedCholesky out;
    std::vector<double> G;
    std::vector<const double*> columns;
    auto w = [&](std::int64_t i, std::int64_t j) -> double& { return W[std::size_t(i + j * q)]; };
    auto u = [&](std::int64_t m, std::int64_t j) -> double& { return U[std::size_t(m + j * q)]; };
    if (panel < 1) panel = 1;
    std::vector<const double*> kept(std::size_t(std::min(p, std::max(limit, 0))) + 1);
    std::vector<double> x, z;
    // The window where the Schur diagonal's error can decide: above it a
    // column is kept by a margin, below it aliased by one. At p = 1000 that
    // error is itself near tol2 (some m eps), so an aliased column of a wide
    // design is often in the window; each pays an O(rank^2) recheck (0.18 s
    // for 500 of them at p = 1000, against 0.05 s for the whole solve).
    const double recheckFrom = tol2 * 1e-1, recheckTo = tol2 * 1e4;
    int next = 0;  // the first column not yet tested
    bool full = int(out.kept.size()) >= limit;
    while (next < p && !full) {
        const int c0 = next, c1 = std::min(p, next + panel);
        const std::int64_t m0 = std::int64_t(out.kept.size());
        // The panel, column by column: each kept column takes its part off
        // the panel's columns after it.
        int j = c0;
        for (; j < c1 && !full; ++j) {
            double r = w(j, j);
            const std::int64_t m = std::int64_t(out.kept.size());
            if (exact && m && r >= recheckFrom && r < recheckTo) {
                for (std::int64_t k = 0; k < m; ++k) kept[std::size_t(k)] = &u(0, out.kept[std::size_t(k)]);
                r = exactRemainder(exact, scale, q, out.kept, kept, &u(0, j), j, x, z);
            }
            if (!std::isfinite(r) || r < tol2) {
                out.aliased.push_back(j);
                continue;
            }
            const double root = std::sqrt(r);
            u(m, j) = root;
            for (int i = j + 1; i < c1; ++i) u(m, i) = w(i, j) / root;
            for (int b = j + 1; b < c1; ++b) {
                const double ub = u(m, b);
                for (int a = b; a < c1; ++a) w(a, b) -= u(m, a) * ub;
            }
            out.kept.push_back(j);
            full = int(out.kept.size()) >= limit;
        }
        next = j;
        const std::int64_t nk = std::int64_t(out.kept.size()) - m0;
        // The columns after the panel (all of them, or only the response once
        // the rank is full): their rows of U by forward substitution with the
        // panel's triangle, then the panel's Gram off their Schur complement.
        const std::int64_t t0 = full ? p : c1;
        if (nk) {
            for (std::int64_t t = t0; t < q; ++t) {
                for (std::int64_t k = 0; k < nk; ++k) {
                    const int col = out.kept[std::size_t(m0 + k)];
                    double s = w(t, col);
                    const double* uk = &u(m0, col);
                    double* ut = &u(m0, t);
                    for (std::int64_t l = 0; l < k; ++l) s -= uk[l] * ut[l];
                    ut[k] = s / uk[k];
                }
            }
            columns.clear();
            for (std::int64_t t = t0; t < q; ++t) columns.push_back(&u(m0, t));
            subtractGram(columns, nk, W.data(), q, t0, G);
        }
    }
    for (int j = next; j < p; ++j) out.untested.push_back(j);
    const std::int64_t rank = std::int64_t(out.kept.size());
    out.factor.assign(std::size_t(rank * rank), 0.0);
    out.effects.resize(std::size_t(rank));
    double sum = 0;
    for (std::int64_t b = 0; b < rank; ++b) {
        const int col = out.kept[std::size_t(b)];
        for (std::int64_t a = 0; a <= b; ++a) out.factor[std::size_t(a + b * rank)] = u(a, col);
        out.effects[std::size_t(b)] = u(b, p);
        sum += u(b, p) * u(b, p);
    }
    const double yy = A[std::size_t(p + p * q)];
    out.rss = rank ? std::max(yy - sum, 0.0) : yy;
    // U b = effects, from the bottom up.
    out.coefficients = out.effects;
    for (std::int64_t i = rank - 1; i >= 0; --i) {
        double& bi = out.coefficients[std::size_t(i)];
        bi /= out.factor[std::size_t(i + i * rank)];
        const double* column = out.factor.data() + i * rank;
        for (std::int64_t a = 0; a < i; ++a) out.coefficients[std::size_t(a)] -= column[a] * bi;
    }
    return out;
}

std::vector<double> inverseFromFactor(const double* U, int r) {
    const std::int64_t n = r;
    // L = U^-T, lower, in block columns of U^-1 (rows of L) from the left:
    // with J the block and K the columns before it,
    //   U^-1[K, J] = -U^-1[K, K] U[K, J] U^-1[J, J],
    // both products by the Gram kernel's register blocks (crossUpdate), so
    // that the p^3/6 multiply-adds run at its rate rather than as a scalar
    // back substitution (0.1 s at p = 1000). Row m of U^-1 is column m of
    // L, zero above its diagonal.
    std::vector<double> L(std::size_t(n * n), 0.0);
    const std::int64_t block = 64;
    std::vector<double> D(std::size_t(block * block)), T;
    std::vector<const double*> q, s;
    for (std::int64_t j0 = 0; j0 < n; j0 += block) {
        const std::int64_t j1 = std::min(n, j0 + block), w = j1 - j0;
        // D = -U^-1[J, J], upper (column c holds rows 0..c), by back
        // substitution of each of its columns.
        std::fill(D.begin(), D.end(), 0.0);
        for (std::int64_t c = 0; c < w; ++c) {
            double* x = D.data() + c * w;
            x[c] = 1.0;
            for (std::int64_t i = c; i >= 0; --i) {
                const double xi = x[i] / U[(j0 + i) + (j0 + i) * n];
                x[i] = xi;
                const double* column = U + (j0 + i) * n + j0;
                for (std::int64_t a = 0; a < i; ++a) x[a] -= column[a] * xi;
            }
            // L[J, J] = U^-1[J, J]'.
            for (std::int64_t i = 0; i <= c; ++i) L[std::size_t((j0 + c) + (j0 + i) * n)] = x[i];
            for (std::int64_t i = 0; i <= c; ++i) x[i] = -x[i];
        }
        if (!j0) continue;
        // T' (w x j0): T'[c, m] = U[K, j0 + c] . L[K, m], over the rows of
        // L's column m from its row block's first row on (the rows above m
        // are zero).
        T.assign(std::size_t(w * j0), 0.0);
        for (std::int64_t m0 = 0; m0 < j0; m0 += block) {
            const std::int64_t m1 = std::min(j0, m0 + block);
            q.clear();
            s.clear();
            for (std::int64_t c = 0; c < w; ++c) q.push_back(U + (j0 + c) * n + m0);
            for (std::int64_t m = m0; m < m1; ++m) s.push_back(L.data() + m * n + m0);
            crossUpdate(q.data(), w, s.data(), m1 - m0, j0 - m0, T.data() + m0 * w, w);
        }
        // L[J, m] = U^-1[m, J] = -(T[m, ] U^-1[J, J]) = D' T'[, m].
        q.clear();
        s.clear();
        for (std::int64_t c = 0; c < w; ++c) q.push_back(D.data() + c * w);
        for (std::int64_t m = 0; m < j0; ++m) s.push_back(T.data() + m * w);
        crossUpdate(q.data(), w, s.data(), j0, w, L.data() + j0, n);
    }
    // (U'U)^-1 = L'L. Row block [k0, k1) of L is zero right of column k1,
    // so each block is one Gram update of its first k1 columns.
    std::vector<double> V(std::size_t(n * n), 0.0), G;
    std::vector<const double*> columns;
    for (std::int64_t k0 = 0; k0 < n; k0 += block) {
        const std::int64_t k1 = std::min(n, k0 + block);
        columns.clear();
        for (std::int64_t j = 0; j < k1; ++j) columns.push_back(L.data() + j * n + k0);
        G.assign(std::size_t(k1 * k1), 0.0);
        gramUpdate(columns.data(), k1 - k0, k1, G.data());
        for (std::int64_t b = 0; b < k1; ++b)
            for (std::int64_t a = b; a < k1; ++a) V[std::size_t(a + b * n)] += G[std::size_t(a + b * k1)];
    }
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t a = b + 1; a < n; ++a) V[std::size_t(b + a * n)] = V[std::size_t(a + b * n)];
    return V;
}

double scaledOneNorm(const double* M, std::int64_t ld, const int* index, int r, const double* s) {
    double best = 0;
    for (int b = 0; b < r; ++b) {
        const double* column = M + std::int64_t(index ? index[b] : b) * ld;
        double sum = 0;
        if (index)
            for (int a = 0; a < r; ++a) sum += std::fabs(column[index[a]]) * s[a];
        else
            for (int a = 0; a < r; ++a) sum += std::fabs(column[a]) * s[a];
        sum *= s[b];
        // A NaN column sum makes the norm NaN, as max() of R would.
        if (!(sum <= best)) best = sum;
        if (std::isnan(sum)) return sum;
    }
    return best;
}

}  // namespace Kestrova
