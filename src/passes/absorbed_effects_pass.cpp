#include "absorbed_effects_pass.h"

#include "tile_pass.h"
#include "../engine/poll.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Kestrova {

void addAbsorbedBlock(const AbsorbedBlock& b, const std::vector<double*>& sums, double* gram) {
    const std::int64_t n = b.rows, q = b.q, K = std::int64_t(b.codes.size());
    std::vector<double> r(q);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < q; ++j) r[j] = b.z[i + j * n];
        if (!b.effects.empty())
            for (std::int64_t k = 0; k < K; ++k) {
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
    if (gram)
        for (std::int64_t c = 0; c < q; ++c)
            for (std::int64_t j = 0; j < c; ++j) gram[c + j * q] = gram[j + c * q];
}

namespace {

// A tile here is the range of rows to read; the columns are read in place.
struct RowSpan {
    RowIndex from = 0, to = 0;
};

}  // namespace

void applyAbsorbedColumns(const AbsorbedColumns& p, const std::vector<double*>& sums, int threads,
                          const Poll& poll) {
    const std::int64_t K = std::int64_t(p.columns.size()), q = p.q;
    std::vector<std::int64_t> offset(K + 1, 0);
    for (std::int64_t k = 0; k < K; ++k) offset[k + 1] = offset[k] + p.counts[k] * q;
    for (std::int64_t k = 0; k < K; ++k) std::fill(sums[k], sums[k] + p.counts[k] * q, 0.0);
    const RowTiles tiles(p.rows, std::max<std::int64_t>(1, q));
    runPackedPass(
        tiles, threads, poll, [] { return std::unique_ptr<RowSpan>(new RowSpan()); },
        [](RowSpan& span, RowIndex from, RowIndex to) { span.from = from; span.to = to; },
        [&] { return std::vector<double>(offset[K], 0.0); },
        [](std::vector<double>& partial) { std::fill(partial.begin(), partial.end(), 0.0); },
        [&] { return std::vector<std::int64_t>(K); },
        [&](RowSpan& span, std::vector<std::int64_t>& g, std::vector<double>& partial, RowIndex) {
            std::vector<double> r(q);
            for (RowIndex i = span.from; i < span.to; ++i) {
                if (p.use && !p.use[i]) continue;
                for (std::int64_t k = 0; k < K; ++k) {
                    const double value = p.data[i + p.columns[k] * p.stride];
                    const double* first = p.levels[k];
                    const double* at = std::lower_bound(first, first + p.counts[k], value);
                    if (at == first + p.counts[k] || *at != value)
                        throw std::invalid_argument("row " + std::to_string(i + 1) +
                                                    " has a factor value that is not one of its levels");
                    g[k] = at - first;
                }
                // As addAbsorbedBlock with z = 0 and effects -v: 0 - (-v).
                for (std::int64_t j = 0; j < q; ++j) r[j] = 0.0;
                for (std::int64_t k = 0; k < K; ++k) {
                    const double* a = p.effects[k];
                    for (std::int64_t j = 0; j < q; ++j) r[j] -= -a[g[k] + j * p.counts[k]];
                }
                const double w = p.weights ? p.weights[i] : 1.0;
                for (std::int64_t k = 0; k < K; ++k) {
                    double* s = partial.data() + offset[k];
                    for (std::int64_t j = 0; j < q; ++j) s[g[k] + j * p.counts[k]] += w * r[j];
                }
            }
        },
        [&](const std::vector<double>& partial) {
            for (std::int64_t k = 0; k < K; ++k)
                for (std::int64_t e = 0; e < p.counts[k] * q; ++e) sums[k][e] += partial[offset[k] + e];
        });
}

}  // namespace Kestrova
