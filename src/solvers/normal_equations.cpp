/*
 * Adapts the solvers' mapped matrices to the tile engine. Both functions describe X as a Design;
 * one accumulates cross-products block by block into a single total, the other multiplies the rows
 * by given coefficients.
 */
#include "normal_equations.h"

#include "row_blocks.h"

#include "../passes/design_passes.h"

#include <Kestrova/big_matrix_handle.h>

namespace lmsol {

namespace {

// The solver classes have no thread count in their interface, so their
// passes run on the calling thread; the R functions pass their own.
constexpr int solverThreads = 1;

Kestrova::Design designOf(const ConstMatrixMap& X) {
    Kestrova::Design d;
    // The design points into X's own storage, so X must outlive it; the outer stride keeps columns
    // apart when they are longer than the rows used.
    d.data = X.data();
    d.elementType = Kestrova::DOUBLE_TYPE;
    d.rows = X.rows();
    d.stride = X.outerStride();
    for (Eigen::Index j = 0; j < X.cols(); ++j) d.columns.push_back(j);
    return d;
}

}  // namespace

NormalEquations normalEquations(const ConstMatrixMap& X, const ConstVectorMap* y, int blocks) {
    Kestrova::Design d = designOf(X);
    if (y) d.response = y->data();
    const Eigen::Index p = X.cols(), q = d.width();
    Kestrova::GramAccumulator total(q);
    forEachRowBlock(X.rows(), blocks, [&](Eigen::Index first, Eigen::Index rows) {
        total.merge(Kestrova::accumulateGram(d, first, first + rows, solverThreads, nullptr).gram);
    });
    const std::vector<double> full = total.symmetric();
    const Eigen::Map<const Eigen::MatrixXd> gram(full.data(), q, q);
    NormalEquations result;
    result.XtX = gram.topLeftCorner(p, p);
    // The response follows the p columns of X: with p = 3, X'y is rows 0 to 2 of column 3.
    if (y) result.Xty = gram.col(p).head(p);
    return result;
}

void fitRows(const ConstMatrixMap& X, const Eigen::VectorXd& b, Eigen::VectorXd& fitted) {
    if (X.rows() == 0) return;
    Kestrova::multiplyRows(designOf(X), 0, X.rows(), b.data(), fitted.data(), solverThreads, nullptr);
}

}  // namespace lmsol
