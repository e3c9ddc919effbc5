#include <Kestrova/big_matrix_handle.h>

#include "big_matrix_registry.h"
#include "mapping_guard.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <typeinfo>

namespace Kestrova {

namespace {

SEXP externalPointer(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP) throw Rcpp::not_compatible("expecting an external pointer");
    return x;
}

// Bytes of one element of bigmemory's type code; 0 for a code it does not
// have, which the element-type dispatch refuses later.
index_type elementSize(int code) {
    switch (code) {
    case 1:  // char
    case 3:  // raw
        return 1;
    case 2:
        return 2;
    case 4:
    case 6:  // float
        return 4;
    case 8:
        return 8;
    default:
        return 0;
    }
}

// bigmemory's FileBackedBigMatrix. Its type_info lives in bigmemory's own
// library, which R loads with local symbols, so it is compared by name
// rather than by dynamic_cast (which would need the symbol here).
bool isFileBacked(const BigMatrix& bm) {
    const char* name = typeid(bm).name();
    if (*name == '*') ++name;
    return std::strcmp(name, "19FileBackedBigMatrix") == 0;
}

// A file-backed matrix is a mapping of its backing file, and a page of the
// mapping beyond the end of the file is a SIGBUS when read. So a file shorter
// than the matrix (truncated after the matrix was made) is refused before
// any element is read; a file truncated while the call reads it is watched
// for from then on (see mapping_guard.h), through the watch returned.
std::shared_ptr<WatchedFile> requireWholeBackingFile(BigMatrix& bm) {
    if (!isFileBacked(bm) || bm.separated_columns()) return nullptr;
    const index_type width = elementSize(bm.matrix_type());
    if (width == 0) return nullptr;
    const FileBackedBigMatrix& fb = static_cast<const FileBackedBigMatrix&>(bm);
    std::string path = fb.file_path();
    if (!path.empty() && path.back() != '/') path += '/';
    path += fb.file_name();
    const double extent = double(bm.total_rows()) * double(bm.total_columns()) * double(width);
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        throw Rcpp::exception(("the backing file of the big.matrix cannot be read: " + path).c_str());
    if (double(info.st_size) < extent)
        throw Rcpp::exception(("the backing file " + path + " of the big.matrix holds " +
                               std::to_string(static_cast<long long>(info.st_size)) +
                               " bytes, fewer than the " + std::to_string(static_cast<long long>(extent)) +
                               " bytes of its " + std::to_string(static_cast<long long>(bm.total_rows())) +
                               " x " + std::to_string(static_cast<long long>(bm.total_columns())) +
                               " elements: the file was truncated after the matrix was made")
                                  .c_str());
    return watchBackingFile(path, extent, bm.matrix(), std::size_t(extent));
}

}  // namespace

// Taking hold of the pointer resets its tag and protected value to NULL, as
// Rcpp's holder with explicit extras does; bigmemory keeps nothing in them.
BigMatrixHandle::BigMatrixHandle(SEXP x) : ptr_(externalPointer(x), R_NilValue, R_NilValue) {}

BigMatrixHandle::BigMatrixHandle(const Rcpp::XPtr<BigMatrix>& ptr) : ptr_(ptr) {}

// The pointer is checked when the call first reaches the matrix, not when the
// handle is made, so that an entry point's other arguments are still
// refused in the order they always were.
BigMatrix& BigMatrixHandle::guarded() const {
    void* address = R_ExternalPtrAddr(ptr_);
    if (address == nullptr) throw Rcpp::exception("external pointer is not valid");
    if (!checked_) {
        if (!isRegisteredBigMatrix(ptr_))
            throw Rcpp::exception(
                "expecting the external pointer of a big.matrix (its @address), not one that no "
                "Kestrova function has seen in a big.matrix: hand the big.matrix to a Kestrova "
                "function, or to Kestrova:::checkBigMatrix(), first");
        watch_ = requireWholeBackingFile(*static_cast<BigMatrix*>(address));
        checked_ = true;
    }
    return *static_cast<BigMatrix*>(address);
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

const void* BigMatrixHandle::column(index_type j) const {
    BigMatrix& bm = guarded();
    const std::size_t width = bm.matrix_type() == DOUBLE_TYPE ? sizeof(double)
                              : bm.matrix_type() == FLOAT_TYPE ? sizeof(float)
                                                                : static_cast<std::size_t>(bm.matrix_type());
    if (bm.separated_columns()) {
        char* const* columns = static_cast<char* const*>(bm.matrix());
        return columns[bm.col_offset() + j] + bm.row_offset() * static_cast<index_type>(width);
    }
    const char* data = static_cast<const char*>(bm.matrix());
    index_type skipped = (bm.col_offset() + j) * bm.total_rows() + bm.row_offset();
    return data + skipped * static_cast<index_type>(width);
}

}  // namespace Kestrova
