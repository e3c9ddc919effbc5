// Eigen's matrix products may split themselves over OpenMP threads when
// called outside a parallel region, and then choose their blocking, hence
// their rounding, from the thread count. The reduction runs on one thread
// per tile and must round the same way wherever it runs.
#define EIGEN_DONT_PARALLELIZE

#include <Kestrova/qr_accumulator.h>

#include <RcppEigen.h>

#include "column_totals.h"

#include "../engine/allocation.h"
#include "../kernels/qr_kernels.h"
#include "../kernels/tile_kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Kestrova {

namespace {

using Index = Eigen::Index;
using Matrix = Eigen::MatrixXd;
using Block = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;

// Columns reduced together: the reflections of a panel reach the columns
// right of it as one block reflector, I - V F V', that is two matrix
// products over the tile's rows instead of one pass per reflection. Within
// a panel the work is a pass per reflection; eight columns leave it a
// tenth of the whole at a hundred columns.
constexpr Index panelWidth = 8;

// The reduction of [R; T], R upper triangular (q x q), T a tile (m x q),
// into R, by Householder reflections that keep R's structure: the
// reflection of column j has a 1 in row j of R and its other entries in T
// (which they overwrite), so the zeros of R below its diagonal are never
// touched and the work is that of T alone.
class StackReduction {
public:
    StackReduction(double* R, Index q, double* T, Index ld, Index m) : R_(R, q, q, Eigen::OuterStride<>(q)),
                                                                       T_(T, m, q, Eigen::OuterStride<>(ld)),
                                                                       q_(q), m_(m) {}

    void run() {
        Matrix F(panelWidth, panelWidth), W;
        Eigen::VectorXd tau(panelWidth);
        for (Index j0 = 0; j0 < q_; j0 += panelWidth) {
            const Index b = std::min(panelWidth, q_ - j0);
            for (Index i = 0; i < b; ++i) reflect(j0 + i, j0 + b, tau(i));
            const Index rest = q_ - j0 - b;
            if (rest == 0) break;
            blockFactor(j0, b, tau, F);
            const auto V = T_.middleCols(j0, b);
            auto C = T_.rightCols(rest);
            auto top = R_.block(j0, j0 + b, b, rest);
            // (I - V F V')' applied to [top; C]: W = V'[top; C] = top + V_T' C,
            // the R part of V being the identity on rows j0..j0+b-1.
            const bool avx2 = kernelSet() == KernelSet::AVX2;
            W.resize(b, rest);
            if (avx2)
                crossProductAvx2(V.data(), C.data(), T_.outerStride(), m_, b, rest, W.data());
            else
                W.noalias() = V.transpose() * C;
            W += top;
            W = F.topLeftCorner(b, b).triangularView<Eigen::Upper>().transpose() * W;
            top -= W;
            if (avx2)
                subtractProductAvx2(V.data(), W.data(), T_.outerStride(), m_, b, rest, C.data());
            else
                C.noalias() -= V * W;
        }
    }

private:
    // The reflection that zeroes T's column j under R(j, j), applied to the
    // columns of the panel right of j, up to `end`.
    void reflect(Index j, Index end, double& tau) {
        auto v = T_.col(j);
        const double sigma = v.squaredNorm();
        const double alpha = R_(j, j);
        if (sigma == 0) {
            tau = 0;
            return;
        }
        const double norm = std::sqrt(alpha * alpha + sigma);
        // beta of the sign opposite to alpha's: alpha - beta never cancels.
        // Dividing by it rather than multiplying by its reciprocal saves a
        // rounding per entry, worth a few tenths of a digit on NIST's sets.
        const double beta = alpha >= 0 ? -norm : norm;
        tau = (beta - alpha) / beta;
        v /= alpha - beta;
        R_(j, j) = beta;
        for (Index k = j + 1; k < end; ++k) {
            auto c = T_.col(k);
            const double w = tau * (R_(j, k) + v.dot(c));
            R_(j, k) -= w;
            c -= w * v;
        }
    }

    // F of H_1 ... H_b = I - V F V' (upper triangular), as LAPACK's dlarft
    // forms it; V'v_i needs only the T parts, the R parts being distinct
    // unit vectors.
    void blockFactor(Index j0, Index b, const Eigen::VectorXd& tau, Matrix& F) {
        const auto V = T_.middleCols(j0, b);
        for (Index i = 0; i < b; ++i) {
            F(i, i) = tau(i);
            if (i == 0) continue;
            Eigen::VectorXd z = V.leftCols(i).transpose() * V.col(i);
            z = F.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
            F.col(i).head(i) = -tau(i) * z;
        }
    }

    Block R_, T_;
    Index q_, m_;
};

// Rows of R with a negative diagonal are negated: R is then unique when it
// has full rank, and QR = X holds with Q's columns negated alike.
void normaliseSigns(double* R, Index q) {
    for (Index i = 0; i < q; ++i) {
        if (!(R[i + i * q] < 0)) continue;
        for (Index k = i; k < q; ++k) R[i + k * q] = -R[i + k * q];
    }
}

}  // namespace

QrAccumulator::QrAccumulator(std::int64_t width)
    : width_(width),
      sums_(std::size_t(width), 0.0),
      upper_(zeroDoubles("the triangular factor of the model columns and the response", width, width)) {}

void QrAccumulator::reduce(std::int64_t ld, std::int64_t height) {
    StackReduction(upper_.data(), width_, stack_.data(), ld, height).run();
    normaliseSigns(upper_.data(), width_);
}

void QrAccumulator::add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale) {
    if (rows <= 0) return;
    if (width_ > 0) {
        try {
            stack_.resize(std::size_t(rows * width_));
        } catch (const std::bad_alloc&) {
            allocationFailed("the rows of a tile stacked for the triangular factor", rows, width_);
        }
        for (std::int64_t j = 0; j < width_; ++j) std::copy(tile + j * ld, tile + j * ld + rows, &stack_[j * rows]);
        reduce(rows, rows);
    }
    totals::addRows(sums_, count_, weightSum_, [&](std::int64_t j) { return tile + j * ld; }, rows, scale);
}

void QrAccumulator::merge(const QrAccumulator& other) {
    if (other.width_ != width_) throw std::invalid_argument("accumulators of different widths cannot be merged");
    if (count_ == 0) {
        // Nothing to reduce against: the first group of a pass is taken as it is.
        upper_ = other.upper_;
    } else if (other.count_ > 0) {
        stack_ = other.upper_;
        reduce(width_, width_);
    }
    totals::merge(sums_, count_, weightSum_, other.sums_, other.count_, other.weightSum_);
}

void QrAccumulator::assign(std::int64_t width, std::vector<double> upper, std::vector<double> sums, double count,
                           double weightSum) {
    if (width < 0 || std::int64_t(upper.size()) != width * width || std::int64_t(sums.size()) != width)
        throw std::invalid_argument("the saved statistics do not fit their width");
    for (std::int64_t j = 0; j < width; ++j)
        for (std::int64_t i = j + 1; i < width; ++i) upper[i + j * width] = 0;
    width_ = width;
    upper_ = std::move(upper);
    sums_ = std::move(sums);
    count_ = count;
    weightSum_ = weightSum;
}

std::vector<double> mergeFactors(std::int64_t width, const double* first, const double* second) {
    if (width < 0) throw std::invalid_argument("a factor has a width of at least 0");
    std::vector<double> R(first, first + width * width), S(second, second + width * width);
    for (std::int64_t j = 0; j < width; ++j)
        for (std::int64_t i = j + 1; i < width; ++i) R[i + j * width] = S[i + j * width] = 0;
    if (width > 0) {
        StackReduction(R.data(), width, S.data(), width, width).run();
        normaliseSigns(R.data(), width);
    }
    return R;
}

}  // namespace Kestrova
