// The floor of a one-factor pass on this machine, measured alone: 1e7 rows
// of six double columns scattered by a factor of 1e5 levels into one
// 64-byte line a level (w z, w, count), in 16 lanes of rows each with its
// own block, the lanes folded at the end in lane order; beside it, the
// same columns only summed (the bandwidth a plain fit is bound by). Not
// part of the package; see bench/fixed_effects.md.
//
//   g++ -O2 -fopenmp bench/scatter_floor.cpp -o /tmp/scatter_floor && /tmp/scatter_floor 8
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const long n = 10000000, G = 100000, q = 6, stride = 8, lanes = 16, reps = 7;
    std::vector<double> z(n * q);
    std::vector<int> code(n);
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    for (double& v : z) v = normal(rng);
    for (int& c : code) c = int(rng() % G);
    const auto seconds = [](auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> scatter, stream;
    double check = 0;
    for (int r = 0; r < reps; ++r) {
        std::vector<double*> part(lanes);
        std::vector<double> out(G * stride);
        scatter.push_back(seconds([&] {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
            for (long l = 0; l < lanes; ++l) {
                double* a = static_cast<double*>(std::aligned_alloc(64, G * stride * sizeof(double)));
                std::fill(a, a + G * stride, 0.0);
                const long from = l * (n / lanes), to = (l + 1) * (n / lanes);
                for (long i = from; i < to; ++i) {
                    if (i + 16 < to) __builtin_prefetch(a + code[i + 16] * stride, 1, 3);
                    double* s = a + code[i] * stride;
                    for (long j = 0; j < q; ++j) s[j] += z[i + j * n];
                    s[q] += 1;
                    s[q + 1] += 1;
                }
                part[l] = a;
            }
#pragma omp parallel for num_threads(threads) schedule(static)
            for (long e = 0; e < G * stride; ++e) {
                double s = 0;
                for (long l = 0; l < lanes; ++l) s += part[l][e];
                out[e] = s;
            }
        }));
        for (double* a : part) std::free(a);
        check += out[0];
        double total = 0;
        stream.push_back(seconds([&] {
#pragma omp parallel for num_threads(threads) reduction(+ : total)
            for (long i = 0; i < n; ++i)
                for (long j = 0; j < q; ++j) total += z[i + j * n];
        }));
        check += total;
    }
    std::sort(scatter.begin(), scatter.end());
    std::sort(stream.begin(), stream.end());
    std::printf("threads %d: scatter into %ld lines %.4f s, stream of the columns %.4f s (medians of %ld; %g)\n",
                threads, G, scatter[reps / 2], stream[reps / 2], reps, check);
}
