/*
 * Computes the two inner steps of a tile pass, the Gram update and the row products, with either
 * Eigen code or AVX2 routines. The choice is one variable, set during static initialisation from
 * the environment and the CPU, and each call of gramUpdate() or rowProducts() reads it afresh.
 */
#include "tile_kernels.h"

#include <Eigen/Core>

#include <cstdlib>
#include <cstring>

namespace Kestrova {

namespace {

using ConstTile = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Adds to the lower triangle of G and leaves the entries above the diagonal alone, so successive
// tiles accumulate.
void gramUpdatePortable(const double* P, RowIndex ld, RowIndex rows, RowIndex width, double* G) {
    if (rows == 0 || width == 0) return;
    const ConstTile tile(P, rows, width, Eigen::OuterStride<>(ld));
    Eigen::Map<Eigen::MatrixXd> gram(G, width, width);
    gram.selfadjointView<Eigen::Lower>().rankUpdate(tile.transpose());
}

// Overwrites out instead of adding to it: for b = (2, 3) and a row (1, 4), its entry goes 0, 2,
// 14.
void rowProductsPortable(const double* P, RowIndex ld, RowIndex rows, RowIndex width, const double* b,
                         double* out) {
    const ConstTile tile(P, rows, width, Eigen::OuterStride<>(ld));
    Eigen::Map<Eigen::VectorXd> product(out, rows);
    product.setZero();
    for (RowIndex j = 0; j < width; ++j) product += b[j] * tile.col(j);
}

bool cpuHasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

KernelSet initialSet() {
    const char* asked = std::getenv("KESTROVA_KERNEL");
    // The variable can only force the portable set; any other value falls through to the CPU test.
    if (asked && std::strcmp(asked, "portable") == 0) return KernelSet::PORTABLE;
    return cpuHasAvx2() ? KernelSet::AVX2 : KernelSet::PORTABLE;
}

KernelSet active = initialSet();

}  // namespace

KernelSet kernelSet() { return active; }

bool kernelSetAvailable(KernelSet set) { return set == KernelSet::PORTABLE || cpuHasAvx2(); }

// Workers read this variable without a lock, so switch between passes, not during one.
void useKernelSet(KernelSet set) { active = set; }

const char* kernelSetName(KernelSet set) { return set == KernelSet::AVX2 ? "avx2" : "portable"; }

void gramUpdate(const double* P, RowIndex ld, RowIndex rows, RowIndex width, double* G) {
    if (active == KernelSet::AVX2)
        gramUpdateAvx2(P, ld, rows, width, G);
    else
        gramUpdatePortable(P, ld, rows, width, G);
}

void rowProducts(const double* P, RowIndex ld, RowIndex rows, RowIndex width, const double* b, double* out) {
    if (active == KernelSet::AVX2)
        rowProductsAvx2(P, ld, rows, width, b, out);
    else
        rowProductsPortable(P, ld, rows, width, b, out);
}

}  // namespace Kestrova
