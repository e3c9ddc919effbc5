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

}  // namespace

AliasedCholesky aliasedCholesky(const double* A, int p, int limit, double tol2, int panel) {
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
    int next = 0;  // the first column not yet tested
    bool full = int(out.kept.size()) >= limit;
    while (next < p && !full) {
        const int c0 = next, c1 = std::min(p, next + panel);
        const std::int64_t m0 = std::int64_t(out.kept.size());
        // The panel, column by column: each kept column takes its part off
        // the panel's columns after it.
        int j = c0;
        for (; j < c1 && !full; ++j) {
            const double r = w(j, j);
            if (!std::isfinite(r) || r < tol2) {
                out.aliased.push_back(j);
                continue;
            }
            const std::int64_t m = std::int64_t(out.kept.size());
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
    // L = U^-T, lower, column by column: column c of U^-1 by back
    // substitution, stored as row c of L.
    std::vector<double> L(std::size_t(n * n), 0.0);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::int64_t c = 0; c < n; ++c) {
        std::fill(x.begin(), x.begin() + c + 1, 0.0);
        x[std::size_t(c)] = 1.0;
        for (std::int64_t i = c; i >= 0; --i) {
            const double xi = x[std::size_t(i)] / U[i + i * n];
            x[std::size_t(i)] = xi;
            const double* column = U + i * n;
            for (std::int64_t a = 0; a < i; ++a) x[std::size_t(a)] -= column[a] * xi;
        }
        for (std::int64_t i = 0; i <= c; ++i) L[std::size_t(c + i * n)] = x[std::size_t(i)];
    }
    // (U'U)^-1 = L'L. Row block [k0, k1) of L is zero right of column k1,
    // so each block is one Gram update of its first k1 columns.
    std::vector<double> V(std::size_t(n * n), 0.0), G;
    std::vector<const double*> columns;
    const std::int64_t block = 64;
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

}  // namespace Kestrova
