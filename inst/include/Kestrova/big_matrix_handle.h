// The one way the library reaches a bigmemory big.matrix: through the R
// external pointer that the big.matrix object holds at its @address slot.
#ifndef KESTROVA_BIG_MATRIX_HANDLE_H
#define KESTROVA_BIG_MATRIX_HANDLE_H

#include <Rcpp.h>
#include <Eigen/Core>
#include <bigmemory/BigMatrix.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrova {

// bigmemory's element-type codes, as BigMatrix::matrix_type() reports them.
enum ElementType { CHAR_TYPE = 1, SHORT_TYPE = 2, INT_TYPE = 4, FLOAT_TYPE = 6, DOUBLE_TYPE = 8 };

// A read-only column-major view of the matrix memory. The outer stride is
// the row count of the storage, which exceeds the view's own row count when
// a sub.big.matrix selects a subset of rows.
template <typename T>
using ConstMatrixView =
    Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>, 0, Eigen::OuterStride<>>;

// Holds the external pointer for the length of one call. Every read of the
// BigMatrix goes through guarded(), so that these are R errors rather than a
// crash or a misread: a pointer restored by unserialize() (whose address is
// null); a pointer that was never seen in the @address of a big.matrix, and
// so may point to anything (see src/data/big_matrix_registry.h); a
// file-backed matrix whose backing file is shorter than the matrix. A file
// truncated while a call reads it is watched for from the first read to
// the end of the handle: each poll of a pass checks its size, and a read
// past its new end reads zeros instead of raising SIGBUS and ends the call
// in an error naming the file (src/data/mapping_guard.h says how, and what
// remains unguarded: bigmemory's own accessors, and a page that cannot be
// mapped from the file again). The handle never writes, resizes or frees
// the BigMatrix.
class WatchedFile;

class BigMatrixHandle {
public:
    // Refuses anything but an external pointer with "expecting an external pointer".
    explicit BigMatrixHandle(SEXP x);
    explicit BigMatrixHandle(const Rcpp::XPtr<BigMatrix>& ptr);

    const Rcpp::XPtr<BigMatrix>& pointer() const { return ptr_; }

    int elementType() const;
    index_type nrow() const;
    index_type ncol() const;

    // Column names as the (sub-)matrix reports them; empty when it has none.
    std::vector<std::string> columnNames() const;

    // Maps the elements in place as T, honouring the row and column offsets
    // of a sub.big.matrix. Separated-column storage is not one block of
    // memory and is refused with an R error instead of being misread.
    template <typename T>
    ConstMatrixView<T> view() const {
        BigMatrix& bm = guarded();
        index_type rows = bm.nrow(), cols = bm.ncol();
        const T* first = static_cast<const T*>(firstElement(sizeof(T)));
        return ConstMatrixView<T>(first, rows, cols, Eigen::OuterStride<>(bm.total_rows()));
    }

    // The first element of column j (0-based, of the sub-matrix), for either
    // storage: one block, or separated columns, each its own block. A pass
    // that reads column by column reads both through this.
    const void* column(index_type j) const;

private:
    BigMatrix& guarded() const;
    const void* firstElement(std::size_t width) const;

    Rcpp::XPtr<BigMatrix> ptr_;
    mutable bool checked_ = false;
    mutable std::shared_ptr<WatchedFile> watch_;  // of a file-backed matrix, once checked
};

}  // namespace Kestrova

#endif
