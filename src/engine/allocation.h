// Allocations that grow with the design (the p x p accumulators above all):
// when memory runs out they say what was being made and how big, so that a
// fit too wide for the machine is told apart from a fault, instead of
// ending in a bare std::bad_alloc.
#ifndef KESTROVA_ALLOCATION_H
#define KESTROVA_ALLOCATION_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrova {

// Still a std::bad_alloc to whoever catches one, with a message of its own.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// "12.8 GB", "512 kB": decimal units, as R's memory messages give them.
inline std::string byteCount(double bytes) {
    static const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (bytes >= 1000 && u < 5) {
        bytes /= 1000;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return text;
}

// Throws the failure of an allocation of rows x columns doubles for `what`.
[[noreturn]] inline void allocationFailed(const char* what, std::int64_t rows, std::int64_t columns) {
    const double bytes = double(rows) * double(columns) * double(sizeof(double));
    throw AllocationFailure(std::string("cannot allocate ") + what + ": " + std::to_string(rows) + " x " +
                            std::to_string(columns) + " doubles, " + byteCount(bytes) +
                            " (out of memory; a fit of p model columns needs about 8 p^2 bytes per thread)");
}

// rows x columns zeros for `what`, or the failure that says so.
inline std::vector<double> zeroDoubles(const char* what, std::int64_t rows, std::int64_t columns) {
    try {
        return std::vector<double>(std::size_t(rows) * std::size_t(columns), 0.0);
    } catch (const std::bad_alloc&) {
        allocationFailed(what, rows, columns);
    } catch (const std::length_error&) {
        allocationFailed(what, rows, columns);
    }
}

}  // namespace Kestrova

#endif
