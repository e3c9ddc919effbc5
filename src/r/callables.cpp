// The C callables behind <Kestrova/api.h>: plain C functions that catch
// every exception and keep every Eigen object on this side.
#include <Kestrova/api.h>
#include <Kestrova/gram_accumulator.h>
#include <Kestrova/solver_base.h>

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace {

// strncpy writes no terminator when the text fills the space, hence the explicit one: with size 8,
// "X must be" is cut to "X must " and a null. A caller that wants no message passes null or size
// 0.
void copyMessage(const char* text, char* message, std::size_t size) {
    if (!message || size == 0) return;
    std::strncpy(message, text, size - 1);
    message[size - 1] = '\0';
}

lmsol::lm solve(int method, const lmsol::ConstMatrixMap& X, const lmsol::ConstVectorMap& y, int blocks) {
    switch (method) {
    case Kestrova::api::LLT:
        return lmsol::Llt(X, y, blocks);
    case Kestrova::api::LDLT:
        return lmsol::Ldlt(X, y, blocks);
    case Kestrova::api::QR:
        return lmsol::QR(X, y, blocks);
    case Kestrova::api::COLPIV_QR:
        return lmsol::ColPivQR(X, y, blocks);
    case Kestrova::api::SVD:
        return lmsol::SVD(X, y, blocks);
    case Kestrova::api::SYMM_EIGEN:
        return lmsol::SymmEigen(X, y, blocks);
    default:
        // Kestrova_fit catches this and returns 1 with the text as its message.
        throw std::invalid_argument("invalid type");
    }
}

}  // namespace

extern "C" {

// Returns 0 on success and 1 on failure. coef and se need room for p doubles and fitted for n;
// they are written after the solver has finished, so a failed fit leaves them as they were.
int Kestrova_fit(int method, const double* X, std::int64_t n, std::int64_t p, std::int64_t ld, const double* y,
                 int blocks, double* coef, double* se, double* fitted, int* rank, char* message,
                 std::size_t message_size) {
    try {
        // Column j starts at X + j * ld, so a stride below n would make columns overlap. With n =
        // 0 the stride must still be 1 or more, but X and y may be null.
        if (n < 0 || p < 0 || ld < std::max<std::int64_t>(n, 1) || (n > 0 && (!X || !y)))
            throw std::invalid_argument("X must be n x p with a leading dimension of at least n");
        const lmsol::ConstMatrixMap Xm(X, n, p, Eigen::OuterStride<>(ld));
        const lmsol::ConstVectorMap ym(y, n);
        const lmsol::lm fit = solve(method, Xm, ym, blocks);
        std::copy(fit.coef().data(), fit.coef().data() + p, coef);
        std::copy(fit.se().data(), fit.se().data() + p, se);
        std::copy(fit.fitted().data(), fit.fitted().data() + n, fitted);
        *rank = fit.rank();
        return 0;
    } catch (const std::exception& e) {
        copyMessage(e.what(), message, message_size);
    } catch (...) {
        copyMessage("unknown failure", message, message_size);
    }
    return 1;
}

// The caller owns the accumulator and gives it back through Kestrova_gram_free. Null means that it
// could not be made.
void* Kestrova_gram_new(std::int64_t width) {
    try {
        return new Kestrova::GramAccumulator(width);
    } catch (...) {
        return nullptr;
    }
}

// No exception may leave through the C interface, so a failure is reduced to 1, without a message.
// gram must come from Kestrova_gram_new, as the cast cannot check it.
int Kestrova_gram_add(void* gram, const double* tile, std::int64_t ld, std::int64_t rows, const double* scale) {
    try {
        static_cast<Kestrova::GramAccumulator*>(gram)->add(tile, ld, rows, scale);
        return 0;
    } catch (...) {
        return 1;
    }
}

// other is read as const and remains the caller's to free.
int Kestrova_gram_merge(void* gram, const void* other) {
    try {
        static_cast<Kestrova::GramAccumulator*>(gram)->merge(*static_cast<const Kestrova::GramAccumulator*>(other));
        return 0;
    } catch (...) {
        return 1;
    }
}

// The accumulator sets how much is copied, so lower and sums must have room for all it holds.
void Kestrova_gram_read(const void* gram, double* lower, double* sums, double* count, double* weight_sum) {
    const auto* g = static_cast<const Kestrova::GramAccumulator*>(gram);
    std::copy(g->lower().begin(), g->lower().end(), lower);
    std::copy(g->sums().begin(), g->sums().end(), sums);
    *count = g->count();
    *weight_sum = g->weightSum();
}

// Deleting null does nothing, so the result of a failed Kestrova_gram_new may be passed here. The
// pointer is dead afterwards.
void Kestrova_gram_free(void* gram) { delete static_cast<Kestrova::GramAccumulator*>(gram); }

}  // extern "C"

void registerCallables() {
    // Other packages look these functions up by the registered string. The cast to DL_FUNC drops
    // the signature, so a caller must cast back to the exact type.
    R_RegisterCCallable("Kestrova", "Kestrova_fit", reinterpret_cast<DL_FUNC>(&Kestrova_fit));
    R_RegisterCCallable("Kestrova", "Kestrova_gram_new", reinterpret_cast<DL_FUNC>(&Kestrova_gram_new));
    R_RegisterCCallable("Kestrova", "Kestrova_gram_add", reinterpret_cast<DL_FUNC>(&Kestrova_gram_add));
    R_RegisterCCallable("Kestrova", "Kestrova_gram_merge", reinterpret_cast<DL_FUNC>(&Kestrova_gram_merge));
    R_RegisterCCallable("Kestrova", "Kestrova_gram_read", reinterpret_cast<DL_FUNC>(&Kestrova_gram_read));
    R_RegisterCCallable("Kestrova", "Kestrova_gram_free", reinterpret_cast<DL_FUNC>(&Kestrova_gram_free));
}
