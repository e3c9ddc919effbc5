// Kestrova for the compiled code of other packages, with nothing to link:
// `LinkingTo: Kestrova` and `Imports: Kestrova` (so that the package is
// loaded first), then `#include <Kestrova/api.h>`. The functions are C
// callables that Kestrova registers with R when it loads; this header finds
// them through R_GetCCallable on first use. No C++ exception and no Eigen
// object crosses between the two libraries, so the caller may be built with
// any flags (-mavx2, -march=native) and any Eigen settings.
#ifndef KESTROVA_API_H
#define KESTROVA_API_H

#include <R_ext/Rdynload.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrova {
namespace api {

// The least-squares methods of the lmsol family.
enum Method { LLT = 0, LDLT = 1, QR = 2, COLPIV_QR = 3, SVD = 4, SYMM_EIGEN = 5 };

extern "C" {
// Returns 0 on success; otherwise writes a message of at most message_size
// bytes (terminated) and returns non-zero.
typedef int (*FitFunction)(int method, const double* X, std::int64_t n, std::int64_t p, std::int64_t ld,
                           const double* y, int blocks, double* coef, double* se, double* fitted, int* rank,
                           char* message, std::size_t message_size);
typedef void* (*GramNewFunction)(std::int64_t width);
typedef int (*GramAddFunction)(void* gram, const double* tile, std::int64_t ld, std::int64_t rows,
                               const double* scale);
typedef int (*GramMergeFunction)(void* gram, const void* other);
typedef void (*GramReadFunction)(const void* gram, double* lower, double* sums, double* count, double* weight_sum);
typedef void (*GramFreeFunction)(void* gram);
}

template <typename F>
F callable(const char* name) {
    return reinterpret_cast<F>(R_GetCCallable("Kestrova", name));
}

struct FitResult {
    std::vector<double> coef, se, fitted;  // se unscaled, as the lmsol solvers give them
    int rank = 0;                          // R's NA_integer_ where the method has no rank
};

// Fits y = Xb by `method`; X is n x p, column-major, leading dimension ld.
// Throws std::runtime_error with Kestrova's message on failure.
inline FitResult fit(Method method, const double* X, std::int64_t n, std::int64_t p, std::int64_t ld,
                     const double* y, int blocks = 1) {
    static const FitFunction f = callable<FitFunction>("Kestrova_fit");
    FitResult r;
    r.coef.resize(std::size_t(p));
    r.se.resize(std::size_t(p));
    r.fitted.resize(std::size_t(n));
    char message[512] = {0};
    if (f(method, X, n, p, ld, y, blocks, r.coef.data(), r.se.data(), r.fitted.data(), &r.rank, message,
          sizeof message) != 0)
        throw std::runtime_error(message);
    return r;
}

// The Gram accumulator of [X y] (see gram_accumulator.h), owned by the
// library and reached through a handle.
class Gram {
public:
    explicit Gram(std::int64_t width) : width_(width), handle_(callable<GramNewFunction>("Kestrova_gram_new")(width)) {
        if (!handle_) throw std::runtime_error("Kestrova could not allocate the accumulator");
    }
    ~Gram() { callable<GramFreeFunction>("Kestrova_gram_free")(handle_); }
    Gram(const Gram&) = delete;
    Gram& operator=(const Gram&) = delete;

    // A tile of `rows` rows by width() columns, column-major, leading
    // dimension ld; scale: each row's sqrt(weight), or null.
    void add(const double* tile, std::int64_t ld, std::int64_t rows, const double* scale = nullptr) {
        if (callable<GramAddFunction>("Kestrova_gram_add")(handle_, tile, ld, rows, scale) != 0)
            throw std::runtime_error("Kestrova could not add the tile");
    }
    void merge(const Gram& other) {
        if (callable<GramMergeFunction>("Kestrova_gram_merge")(handle_, other.handle_) != 0)
            throw std::runtime_error("accumulators of different widths cannot be merged");
    }
    std::int64_t width() const { return width_; }
    // The width x width lower triangle (column-major, upper part zero), the
    // weighted column sums, the rows and the weight sum.
    void read(std::vector<double>& lower, std::vector<double>& sums, double& count, double& weightSum) const {
        lower.assign(std::size_t(width_ * width_), 0.0);
        sums.assign(std::size_t(width_), 0.0);
        callable<GramReadFunction>("Kestrova_gram_read")(handle_, lower.data(), sums.data(), &count, &weightSum);
    }

private:
    std::int64_t width_;
    void* handle_;
};

}  // namespace api
}  // namespace Kestrova

#endif
