// The first exception thrown on any of a pass's threads, kept to be thrown
// again on the calling thread once every thread has left, and the flag that
// tells the other threads to stop early. An exception cannot cross an
// OpenMP region, so each thread catches its own and hands it here.
#ifndef KESTROVA_FIRST_FAILURE_H
#define KESTROVA_FIRST_FAILURE_H

#include <atomic>
#include <exception>
#include <mutex>

namespace Kestrova {

class FirstFailure {
public:
    // Keeps e if it is the first, and raises the stop flag either way.
    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(failing_);
        if (!failure_) failure_ = e;
        stop_.store(true);
    }
    bool stopped() const { return stop_.load(); }
    // The flag itself, for code that reads a std::atomic<bool>.
    const std::atomic<bool>& flag() const { return stop_; }
    // Throws the kept exception, if any; call once the threads are joined.
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
    std::mutex failing_;
};

}  // namespace Kestrova

#endif
