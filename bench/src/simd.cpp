// Which SIMD instruction sets Eigen uses when compiled with R's C++ flags:
// the same flags, headers and compiler that build Kestrova's solvers.
#include <R.h>
#include <Rinternals.h>
#include <Eigen/Core>

#include <cstdio>

extern "C" SEXP bench_eigen_simd() {
    return Rf_mkString(Eigen::SimdInstructionSetsInUse());
}

extern "C" SEXP bench_eigen_version() {
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d.%d", EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION, EIGEN_MINOR_VERSION);
    return Rf_mkString(buf);
}
