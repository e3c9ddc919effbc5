/*
 * Finishes each row's remainder over all factors before adding it anywhere, so every factor's sums
 * and the Gram take the same values; whatever they hold on entry stays in the totals.
 */
#include "absorbed_effects_pass.h"

namespace Kestrova {

void addAbsorbedBlock(const AbsorbedBlock& b, const std::vector<double*>& sums, double* gram) {
    const std::int64_t n = b.rows, q = b.q, K = std::int64_t(b.codes.size());
    std::vector<double> r(q);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < q; ++j) r[j] = b.z[i + j * n];
        if (!b.effects.empty())
            for (std::int64_t k = 0; k < K; ++k) {
                // Codes are 1-based: code 3 with G = 5 gives g = 2, and column j = 1 is read at 2
                // + 1 * 5 = 7.
                const std::int64_t g = b.codes[k][i] - 1, G = b.levels[k];
                const double* a = b.effects[k];
                for (std::int64_t j = 0; j < q; ++j) r[j] -= a[g + j * G];
            }
        const double w = b.weights ? b.weights[i] : 1.0;
        for (std::int64_t k = 0; k < K; ++k) {
            const std::int64_t g = b.codes[k][i] - 1, G = b.levels[k];
            double* s = sums[k];
            for (std::int64_t j = 0; j < q; ++j) s[g + j * G] += w * r[j];
        }
        if (gram)
            for (std::int64_t c = 0; c < q; ++c) {
                const double wr = w * r[c];
                for (std::int64_t j = 0; j <= c; ++j) gram[j + c * q] += wr * r[j];
            }
    }
    // The lower triangle is overwritten, not added to, so it matches the running upper one after
    // each block.
    if (gram)
        for (std::int64_t c = 0; c < q; ++c)
            for (std::int64_t j = 0; j < c; ++j) gram[c + j * q] = gram[j + c * q];
}

}  // namespace Kestrova
