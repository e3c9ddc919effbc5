// The CSV reader's calls from R: the scan, which gives the number of rows
// before the matrix is made, and the read, which fills the columns of the
// matrix's (temporary) backing file; and the column writer of the imports
// that R reads (parquet row groups, database chunks). What
// went wrong comes back as a list for the R layer to word, with the file's
// name, the line and the column; only an interrupt or a system failure is
// an R error here.
#include "../data/csv_reader.h"
#include "interrupt.h"

#include <Rcpp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Kestrova;

std::string pathArgument(SEXP x, const char* what) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        throw Rcpp::exception((std::string(what) + " must be one path").c_str(), false);
    return R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
}

Rcpp::List problemList(const csv::Problem& p) {
    static const char* names[] = {"none", "fields", "not_number", "not_integer", "does_not_fit", "changed", "io", "write"};
    return Rcpp::List::create(Rcpp::Named("what") = names[p.what], Rcpp::Named("line") = double(p.line),
                              Rcpp::Named("column") = p.column + 1, Rcpp::Named("fields") = p.fields,
                              Rcpp::Named("value") = p.value);
}

// The R layer's codes of the columns' kinds: 1 double, 2 integer, 3 factor,
// 4 not read.
csv::Kind kindOfCode(int code) {
    switch (code) {
        case 1: return csv::Kind::Double;
        case 2: return csv::Kind::Integer;
        case 3: return csv::Kind::Factor;
        case 4: return csv::Kind::Skip;
    }
    throw Rcpp::exception("kinds must be codes 1 to 4", false);
}

// The output's backing file open for writing, closed on every way out.
struct Output {
    int fd = -1;
    Output(const std::string& path, size_t need) {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw Rcpp::exception(("cannot open " + path + ": " + std::strerror(errno)).c_str(), false);
        struct stat st;
        if (fstat(fd, &st) != 0 || size_t(st.st_size) < need) {
            ::close(fd);
            throw Rcpp::exception((path + " is shorter than the matrix it backs").c_str(), false);
        }
    }
    ~Output() { ::close(fd); }
};

}  // namespace

extern "C" SEXP kestrova_csv_scan(SEXP path, SEXP threads, SEXP blockBytes) {
    BEGIN_RCPP
    const std::string file = pathArgument(path, "path");
    csv::Problem problem;
    const csv::Layout layout =
        csv::scanCsv(file, std::max(1, Rcpp::as<int>(threads)), int64_t(Rcpp::as<double>(blockBytes)), problem);
    const R_xlen_t nb = R_xlen_t(layout.blocks.size());
    Rcpp::NumericVector begin(nb), end(nb), rows(nb), firstRow(nb);
    for (R_xlen_t k = 0; k < nb; ++k) {
        begin[k] = double(layout.blocks[size_t(k)].begin);
        end[k] = double(layout.blocks[size_t(k)].end);
        rows[k] = double(layout.blocks[size_t(k)].rows);
        firstRow[k] = double(layout.blocks[size_t(k)].firstRow);
    }
    return Rcpp::List::create(Rcpp::Named("size") = double(layout.size),
                              Rcpp::Named("data_begin") = double(layout.dataBegin), Rcpp::Named("begin") = begin,
                              Rcpp::Named("end") = end, Rcpp::Named("rows") = rows,
                              Rcpp::Named("first_row") = firstRow, Rcpp::Named("n") = double(layout.rows),
                              Rcpp::Named("problem") = problemList(problem));
    END_RCPP
}

extern "C" SEXP kestrova_csv_header(SEXP path, SEXP sep) {
    BEGIN_RCPP
    const std::string file = pathArgument(path, "path");
    const std::string s = Rcpp::as<std::string>(sep);
    csv::Problem problem;
    const std::vector<std::string> names = csv::splitHeader(file, s.empty() ? ',' : s[0], problem);
    if (problem.what != csv::Problem::None)
        throw Rcpp::exception((file + ": " + problem.value).c_str(), false);
    return Rcpp::wrap(names);
    END_RCPP
}

// kinds: 1 double, 2 integer, 3 factor, 4 not read, one a column. levels: the levels of
// the factor columns so far, in code order, one character vector each.
extern "C" SEXP kestrova_csv_read(SEXP path, SEXP scan, SEXP sep, SEXP kinds, SEXP backing, SEXP nrow,
                                  SEXP elementSize, SEXP rowOffset, SEXP levels, SEXP threads) {
    BEGIN_RCPP
    const std::string file = pathArgument(path, "path");
    const std::string out = pathArgument(backing, "backing");
    Rcpp::List s(scan);
    csv::Layout layout;
    layout.size = int64_t(Rcpp::as<double>(s["size"]));
    layout.dataBegin = int64_t(Rcpp::as<double>(s["data_begin"]));
    layout.rows = int64_t(Rcpp::as<double>(s["n"]));
    Rcpp::NumericVector begin = s["begin"], end = s["end"], rows = s["rows"], firstRow = s["first_row"];
    for (R_xlen_t k = 0; k < begin.size(); ++k)
        layout.blocks.push_back({int64_t(begin[k]), int64_t(end[k]), int64_t(rows[k]), int64_t(firstRow[k])});
    Rcpp::IntegerVector k(kinds);
    std::vector<csv::Kind> columnKinds;
    for (int code : k) columnKinds.push_back(kindOfCode(code));
    Rcpp::List lv(levels);
    std::vector<csv::Levels> factorLevels(size_t(lv.size()));
    for (R_xlen_t f = 0; f < lv.size(); ++f) factorLevels[size_t(f)].values = Rcpp::as<std::vector<std::string>>(lv[f]);

    csv::Target target;
    target.elementSize = Rcpp::as<int>(elementSize);
    target.nrow = int64_t(Rcpp::as<double>(nrow));
    target.rowOffset = int64_t(Rcpp::as<double>(rowOffset));
    target.missing = NA_REAL;
    // The blocks given may be some of the file's (a fit's chunk): their rows
    // must land inside the matrix.
    for (const csv::Block& b : layout.blocks)
        if (target.rowOffset + b.firstRow < 0 || target.rowOffset + b.firstRow + b.rows > target.nrow)
            throw Rcpp::exception("the file has more rows than the matrix has left", false);
    csv::Problem problem;
    {
        Output output(out, size_t(target.nrow) * columnKinds.size() * size_t(target.elementSize));
        target.fd = output.fd;
        Poll poll = interruptPoll();
        problem = csv::readCsv(file, layout, sep == R_NilValue ? ',' : Rcpp::as<std::string>(sep)[0], columnKinds,
                               target, factorLevels, std::max(1, Rcpp::as<int>(threads)),
                               [&](int64_t done, int64_t total) { poll(RowIndex(done), RowIndex(total)); });
    }
    Rcpp::List levelsOut(lv.size());
    for (R_xlen_t f = 0; f < lv.size(); ++f) levelsOut[f] = Rcpp::wrap(factorLevels[size_t(f)].values);
    return Rcpp::List::create(Rcpp::Named("levels") = levelsOut, Rcpp::Named("problem") = problemList(problem));
    END_RCPP
}

// The first bad field of block `block` (1-based) of a scan, parsed as the
// read would and written nowhere: where a fit that read the block in R
// found it wrong, this says the line and the column.
extern "C" SEXP kestrova_csv_check(SEXP path, SEXP scan, SEXP block, SEXP sep, SEXP kinds) {
    BEGIN_RCPP
    const std::string file = pathArgument(path, "path");
    Rcpp::List s(scan);
    Rcpp::NumericVector begin = s["begin"], end = s["end"], rows = s["rows"], firstRow = s["first_row"];
    const R_xlen_t b = R_xlen_t(Rcpp::as<double>(block)) - 1;
    if (b < 0 || b >= begin.size()) throw Rcpp::exception("block is not a block of the scan", false);
    csv::Layout layout;
    layout.size = int64_t(Rcpp::as<double>(s["size"]));
    layout.dataBegin = int64_t(Rcpp::as<double>(s["data_begin"]));
    layout.blocks.push_back({int64_t(begin[b]), int64_t(end[b]), int64_t(rows[b]), int64_t(firstRow[b])});
    layout.rows = int64_t(rows[b]);
    Rcpp::IntegerVector k(kinds);
    std::vector<csv::Kind> columnKinds;
    size_t factors = 0;
    for (int code : k) {
        columnKinds.push_back(kindOfCode(code));
        factors += code == 3;
    }
    std::vector<csv::Levels> levels(factors);
    csv::Target target;  // fd -1: nothing is written
    target.nrow = layout.rows;
    target.missing = NA_REAL;
    Poll poll = interruptPoll();
    const csv::Problem problem =
        csv::readCsv(file, layout, sep == R_NilValue ? ',' : Rcpp::as<std::string>(sep)[0], columnKinds, target,
                     levels, 1, [&](int64_t done, int64_t total) { poll(RowIndex(done), RowIndex(total)); });
    return problemList(problem);
    END_RCPP
}

// Rows rowOffset + 1 ... of column `column` (1-based) of the backing file
// of a column-major matrix of nrow rows, from x (double, integer or
// logical, checked by the R layer against the type's range): written with
// pwrite, as the CSV reader does, since writing through bigmemory's
// mapping takes a page fault per page of the output. NA becomes the
// matrix type's NA.
extern "C" SEXP kestrova_write_column(SEXP backing, SEXP x, SEXP nrow, SEXP elementSize, SEXP column,
                                      SEXP rowOffset) {
    BEGIN_RCPP
    const std::string out = pathArgument(backing, "backing");
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
        throw Rcpp::exception("x must be a numeric vector", false);
    const int size = Rcpp::as<int>(elementSize);
    if (size != 1 && size != 2 && size != 4 && size != 8)
        throw Rcpp::exception("elementSize must be 1, 2, 4 or 8", false);
    const int64_t rows = int64_t(Rcpp::as<double>(nrow)), at = int64_t(Rcpp::as<double>(rowOffset));
    const int64_t j = int64_t(Rcpp::as<double>(column)) - 1;
    const int64_t n = int64_t(XLENGTH(x));
    if (j < 0 || at < 0 || at + n > rows) throw Rcpp::exception("the rows are outside the matrix", false);
    Output output(out, size_t(rows) * size_t(j + 1) * size_t(size));
    const bool real = TYPEOF(x) == REALSXP;
    const double* d = real ? REAL(x) : nullptr;
    const int* k = real ? nullptr : (TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x));
    auto write = [&](const char* from, int64_t bytes, int64_t offset) {
        for (int64_t done = 0; done < bytes;) {
            const ssize_t w = ::pwrite(output.fd, from + done, size_t(bytes - done), off_t(offset + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                throw Rcpp::exception((std::string("cannot write the matrix's file: ") + std::strerror(errno)).c_str(),
                                      false);
            done += w;
        }
    };
    // Doubles into a double matrix, integers into an integer one: R's
    // values are already the file's, NA included.
    if ((size == 8 && real) || (size == 4 && TYPEOF(x) == INTSXP)) {
        write(real ? reinterpret_cast<const char*>(d) : reinterpret_cast<const char*>(k), n * size,
              (j * rows + at) * size);
        return R_NilValue;
    }
    // A block at a time, so that the copy in the matrix's type stays small.
    const int64_t block = 1 << 16;
    std::vector<char> buf(size_t(std::min(n, block)) * size_t(size));
    for (int64_t from = 0; from < n; from += block) {
        const int64_t m = std::min(block, n - from);
        for (int64_t i = 0; i < m; ++i) {
            const bool missing = real ? ISNAN(d[from + i]) : k[from + i] == NA_INTEGER;
            const double v = real ? d[from + i] : double(k[from + i]);
            char* cell = buf.data() + i * size;
            if (size == 8) {
                const double w = missing && !real ? NA_REAL : v;
                std::memcpy(cell, &w, 8);
            } else if (size == 4) {
                const int w = missing ? INT_MIN : int(v);
                std::memcpy(cell, &w, 4);
            } else if (size == 2) {
                const short w = missing ? short(SHRT_MIN) : short(v);
                std::memcpy(cell, &w, 2);
            } else {
                const signed char w = missing ? static_cast<signed char>(SCHAR_MIN) : static_cast<signed char>(v);
                std::memcpy(cell, &w, 1);
            }
        }
        write(buf.data(), m * size, (j * rows + at + from) * size);
    }
    return R_NilValue;
    END_RCPP
}
