// The writer of an import's columns read by R (parquet row groups): the
// pwrite of a column goes to a thread of its own, so that the system's copy
// into the page cache of the new file runs while R reads the next row
// group, where kestrova_write_column waits for each. A column whose values
// are already the file's (doubles into a double matrix, integers into an
// integer one) is written from R's vector itself, kept from the collector
// until written; any other is converted first. At most a few row groups
// are queued: the memory stays bounded whatever the file.
#include <Rcpp.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ColumnWriter {
public:
    ColumnWriter(const std::string& path, int64_t nrow, int size, int64_t ncol) : nrow_(nrow), size_(size) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw Rcpp::exception(("cannot open " + path + ": " + std::strerror(errno)).c_str(), false);
        struct stat st;
        if (fstat(fd_, &st) != 0 || int64_t(st.st_size) < nrow * ncol * size) {
            ::close(fd_);
            throw Rcpp::exception((path + " is shorter than the matrix it backs").c_str(), false);
        }
        ncol_ = ncol;
        thread_ = std::thread([this] { run(); });
    }
    ColumnWriter(const ColumnWriter&) = delete;
    ColumnWriter& operator=(const ColumnWriter&) = delete;
    // On the way out of an error or an interrupt: what is queued is dropped.
    ~ColumnWriter() {
        stop(true);
        releaseAll();
        if (fd_ >= 0) ::close(fd_);
    }

    // On R's thread: queues rows at + 1, ... of column j (0-based) from x.
    void add(SEXP x, int64_t j, int64_t at) {
        const int64_t n = int64_t(XLENGTH(x));
        if (j < 0 || j >= ncol_ || at < 0 || at + n > nrow_)
            throw Rcpp::exception("the rows are outside the matrix", false);
        Job job;
        job.offset = (j * nrow_ + at) * size_;
        job.bytes = n * size_;
        const bool real = TYPEOF(x) == REALSXP;
        if ((size_ == 8 && real) || (size_ == 4 && TYPEOF(x) == INTSXP)) {
            R_PreserveObject(x);
            job.keep = x;
            job.data = real ? reinterpret_cast<const char*>(REAL(x)) : reinterpret_cast<const char*>(INTEGER(x));
        } else {
            job.owned.resize(size_t(job.bytes));
            convert(x, job.owned.data());
            job.data = job.owned.data();
        }
        std::unique_lock<std::mutex> g(lock_);
        // Two matrices' worth of a row group at most in the queue.
        wake_.wait(g, [&] { return queued_ < limit_ || !error_.empty() || queue_.empty(); });
        if (!error_.empty()) {
            if (job.keep != R_NilValue) R_ReleaseObject(job.keep);
            g.unlock();
            throw Rcpp::exception(error_.c_str(), false);
        }
        queued_ += job.bytes;
        queue_.push_back(std::move(job));
        wake_.notify_all();
        releaseWritten(g);
    }

    // On R's thread: waits for every queued column; the first failure of a
    // write is an error here.
    void finish() {
        stop(false);
        releaseAll();
        if (!error_.empty()) throw Rcpp::exception(error_.c_str(), false);
    }

private:
    struct Job {
        SEXP keep = R_NilValue;
        const char* data = nullptr;
        std::vector<char> owned;
        int64_t bytes = 0, offset = 0;
    };

    void run() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty() || dropping_) break;
            Job& job = queue_.front();
            g.unlock();
            std::string failed;
            for (int64_t done = 0; done < job.bytes;) {
                const ssize_t w = ::pwrite(fd_, job.data + done, size_t(job.bytes - done), off_t(job.offset + done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    failed = std::string("cannot write the matrix's file: ") + std::strerror(errno);
                    break;
                }
                done += w;
            }
            g.lock();
            if (!failed.empty() && error_.empty()) error_ = failed;
            queued_ -= job.bytes;
            if (job.keep != R_NilValue) written_.push_back(job.keep);
            queue_.pop_front();
            wake_.notify_all();
            if (!error_.empty()) dropping_ = true;
        }
    }

    void stop(bool drop) {
        {
            std::lock_guard<std::mutex> g(lock_);
            closing_ = true;
            if (drop) dropping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    // R's collector is R's thread's: vectors written are let go there.
    void releaseWritten(std::unique_lock<std::mutex>& g) {
        std::vector<SEXP> done;
        done.swap(written_);
        g.unlock();
        for (SEXP x : done) R_ReleaseObject(x);
    }
    void releaseAll() {
        for (SEXP x : written_) R_ReleaseObject(x);
        written_.clear();
        for (Job& job : queue_)
            if (job.keep != R_NilValue) R_ReleaseObject(job.keep);
        queue_.clear();
    }

    // NA becomes the matrix type's NA; the R layer checked the range.
    void convert(SEXP x, char* out) const {
        const int64_t n = int64_t(XLENGTH(x));
        const bool real = TYPEOF(x) == REALSXP;
        const double* d = real ? REAL(x) : nullptr;
        const int* k = real ? nullptr : (TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x));
        for (int64_t i = 0; i < n; ++i) {
            const bool missing = real ? ISNAN(d[i]) : k[i] == NA_INTEGER;
            const double v = real ? d[i] : double(k[i]);
            char* cell = out + i * size_;
            if (size_ == 8) {
                const double w = missing && !real ? NA_REAL : v;
                std::memcpy(cell, &w, 8);
            } else if (size_ == 4) {
                const int w = missing ? INT_MIN : int(v);
                std::memcpy(cell, &w, 4);
            } else if (size_ == 2) {
                const short w = missing ? short(SHRT_MIN) : short(v);
                std::memcpy(cell, &w, 2);
            } else {
                const signed char w = missing ? static_cast<signed char>(SCHAR_MIN) : static_cast<signed char>(v);
                std::memcpy(cell, &w, 1);
            }
        }
    }

    int fd_ = -1;
    int64_t nrow_, size_, ncol_ = 0;
    const int64_t limit_ = int64_t(1) << 26;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<SEXP> written_;
    int64_t queued_ = 0;
    bool closing_ = false, dropping_ = false;
    std::string error_;
    std::thread thread_;
};

void finalizeWriter(SEXP ptr) {
    delete static_cast<ColumnWriter*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

ColumnWriter& writerOf(SEXP ptr) {
    if (TYPEOF(ptr) != EXTPTRSXP || !R_ExternalPtrAddr(ptr))
        throw Rcpp::exception("the column writer is closed", false);
    return *static_cast<ColumnWriter*>(R_ExternalPtrAddr(ptr));
}

}  // namespace

extern "C" SEXP kestrova_column_writer(SEXP backing, SEXP nrow, SEXP elementSize, SEXP ncol) {
    BEGIN_RCPP
    if (TYPEOF(backing) != STRSXP || XLENGTH(backing) != 1 || STRING_ELT(backing, 0) == NA_STRING)
        throw Rcpp::exception("backing must be one path", false);
    const int size = Rcpp::as<int>(elementSize);
    if (size != 1 && size != 2 && size != 4 && size != 8)
        throw Rcpp::exception("elementSize must be 1, 2, 4 or 8", false);
    auto* w = new ColumnWriter(R_ExpandFileName(Rf_translateChar(STRING_ELT(backing, 0))),
                               int64_t(Rcpp::as<double>(nrow)), size, int64_t(Rcpp::as<double>(ncol)));
    SEXP ptr = PROTECT(R_MakeExternalPtr(w, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, finalizeWriter, TRUE);
    UNPROTECT(1);
    return ptr;
    END_RCPP
}

// Column `column` (1-based), rows rowOffset + 1, ... from x (double,
// integer or logical).
extern "C" SEXP kestrova_column_writer_add(SEXP ptr, SEXP x, SEXP column, SEXP rowOffset) {
    BEGIN_RCPP
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
        throw Rcpp::exception("x must be a numeric vector", false);
    writerOf(ptr).add(x, int64_t(Rcpp::as<double>(column)) - 1, int64_t(Rcpp::as<double>(rowOffset)));
    return R_NilValue;
    END_RCPP
}

// Waits for every write and closes the file; `drop`: on the way out of an
// error, what is queued is not written.
extern "C" SEXP kestrova_column_writer_close(SEXP ptr, SEXP drop) {
    BEGIN_RCPP
    if (TYPEOF(ptr) != EXTPTRSXP || !R_ExternalPtrAddr(ptr)) return R_NilValue;
    auto* w = static_cast<ColumnWriter*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
    std::unique_ptr<ColumnWriter> owned(w);
    if (!Rcpp::as<bool>(drop)) owned->finish();
    return R_NilValue;
    END_RCPP
}
