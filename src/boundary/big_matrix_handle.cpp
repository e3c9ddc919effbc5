#include <Kestrova/big_matrix_handle.h>

namespace Kestrova {

namespace {

SEXP externalPointer(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP) throw Rcpp::not_compatible("expecting an external pointer");
    return x;
}

}  // namespace

// Taking hold of the pointer resets its tag and protected value to NULL, as
// Rcpp's holder with explicit extras does; bigmemory keeps nothing in them.
BigMatrixHandle::BigMatrixHandle(SEXP x) : ptr_(externalPointer(x), R_NilValue, R_NilValue) {}

BigMatrixHandle::BigMatrixHandle(const Rcpp::XPtr<BigMatrix>& ptr) : ptr_(ptr) {}

BigMatrix& BigMatrixHandle::guarded() const {
    BigMatrix* bm = static_cast<BigMatrix*>(R_ExternalPtrAddr(ptr_));
    if (bm == nullptr) throw Rcpp::exception("external pointer is not valid");
    return *bm;
}

int BigMatrixHandle::elementType() const { return guarded().matrix_type(); }

index_type BigMatrixHandle::nrow() const { return guarded().nrow(); }

index_type BigMatrixHandle::ncol() const { return guarded().ncol(); }

std::vector<std::string> BigMatrixHandle::columnNames() const { return guarded().column_names(); }

const void* BigMatrixHandle::firstElement(std::size_t width) const {
    BigMatrix& bm = guarded();
    if (bm.separated_columns())
        throw Rcpp::exception(
            "big.matrix with separated columns is not supported: create it with separated = FALSE");
    const char* data = static_cast<const char*>(bm.matrix());
    index_type skipped = bm.col_offset() * bm.total_rows() + bm.row_offset();
    return data + skipped * static_cast<index_type>(width);
}

}  // namespace Kestrova
