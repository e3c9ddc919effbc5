#include "big_matrix_registry.h"

#include <unordered_map>

namespace Kestrova {

namespace {

// Touched only from R's main thread: by the entry points before any
// parallel work starts, and by R's finalizers.
std::unordered_map<SEXP, void*>& registry() {
    static std::unordered_map<SEXP, void*> known;
    return known;
}

void forget(SEXP pointer) { registry().erase(pointer); }

}  // namespace

bool isBigMatrixObject(SEXP x) {
    static const char* classes[] = {"big.matrix", ""};
    return Rf_isS4(x) && R_check_class_etc(x, classes) >= 0;
}

void recordBigMatrix(SEXP pointer, void* address) {
    auto& known = registry();
    const auto found = known.find(pointer);
    if (found == known.end()) {
        known.emplace(pointer, address);
        R_RegisterCFinalizer(pointer, forget);
    } else {
        found->second = address;
    }
}

bool isRegisteredBigMatrix(SEXP pointer) {
    const auto found = registry().find(pointer);
    return found != registry().end() && found->second == R_ExternalPtrAddr(pointer);
}

}  // namespace Kestrova
