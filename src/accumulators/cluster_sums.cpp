#include "cluster_sums.h"

#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>


namespace Kestrova {

std::size_t ClusterKeyHash::operator()(const ClusterKey& key) const {
    // splitmix64's finaliser over the codes: consecutive codes, the usual
    // cluster numbering, spread over the whole table.
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::int64_t c : key.code) {
        if (c == 0) continue;  // the unused codes of a key of fewer ways
        std::uint64_t z = h ^ (std::uint64_t(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        h = z ^ (z >> 31);
    }
    return std::size_t(h);
}

void ClusterSums::grow() {
    // Room for one more at most half full, however many clusters were
    // appended without the table.
    std::size_t size = table_.empty() ? 1024 : 2 * table_.size();
    while (size < 2 * (keys_.size() + 1)) size *= 2;
    std::vector<std::int64_t> table(size, 0);
    const std::size_t mask = table.size() - 1;
    for (std::size_t c = 0; c < keys_.size(); ++c) {
        std::size_t slot = ClusterKeyHash()(keys_[c]) & mask;
        while (table[slot] != 0) slot = (slot + 1) & mask;
        table[slot] = std::int64_t(c) + 1;
    }
    table_.swap(table);
}

std::int64_t ClusterSums::indexOf(const ClusterKey& key) {
    if (last_ >= 0 && key == lastKey_) return last_;
    if (2 * (keys_.size() + 1) > table_.size()) grow();
    const std::size_t mask = table_.size() - 1;
    std::size_t slot = ClusterKeyHash()(key) & mask;
    std::int64_t c = -1;
    while (table_[slot] != 0) {
        if (keys_[std::size_t(table_[slot] - 1)] == key) {
            c = table_[slot] - 1;
            break;
        }
        slot = (slot + 1) & mask;
    }
    if (c < 0) {
        c = std::int64_t(keys_.size());
        table_[slot] = c + 1;
        keys_.push_back(key);
        sums_.resize(sums_.size() + std::size_t(width_), 0.0);
    }
    lastKey_ = key;
    last_ = c;
    return c;
}

void ClusterSums::add(const ClusterKey& key, const double* x, double r) {
    const std::int64_t c = indexOf(key);
    double* s = sums_.data() + c * width_;
    for (std::int64_t j = 0; j < width_; ++j) s[j] += r * x[j];
}

void ClusterSums::merge(const ClusterSums& other) {
    for (std::int64_t k = 0; k < other.clusters(); ++k) {
        const std::int64_t c = indexOf(other.keys_[std::size_t(k)]);
        double* s = sums_.data() + c * width_;
        const double* t = other.sums_.data() + k * width_;
        for (std::int64_t j = 0; j < width_; ++j) s[j] += t[j];
    }
}

namespace {

// Large blocks, once freed, are kept for the next pass, up to keptBytes in
// all: a clustered covariance over a large box takes tens of MiB of fresh
// memory on every call, and faulting it in a page at a time, then handing
// it back, cost as much as all its adds. Taken back by exact size (the
// next call on the same data and clusters asks for the same blocks), the
// oldest given up first when more would be kept.
constexpr std::size_t keptFrom = std::size_t(1) << 20;
constexpr std::size_t keptBytes = std::size_t(1) << 26;

struct KeptBlocks {
    std::mutex lock;
    std::deque<std::pair<std::size_t, double*>> blocks;  // oldest first
    std::size_t bytes = 0;

    double* take(std::size_t size) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (it->first != size) continue;
            double* p = it->second;
            bytes -= size * sizeof(double);
            blocks.erase(std::next(it).base());
            return p;
        }
        return nullptr;
    }
    void give(std::size_t size, double* p) {
        const std::size_t b = size * sizeof(double);
        if (b < keptFrom || b > keptBytes) {
            std::free(p);
            return;
        }
        std::vector<double*> freed;
        {
            std::lock_guard<std::mutex> hold(lock);
            blocks.emplace_back(size, p);
            bytes += b;
            while (bytes > keptBytes) {
                bytes -= blocks.front().first * sizeof(double);
                freed.push_back(blocks.front().second);
                blocks.pop_front();
            }
        }
        for (double* f : freed) std::free(f);
    }
    ~KeptBlocks() {
        for (auto& b : blocks) std::free(b.second);
    }
};

KeptBlocks& keptBlocks() {
    static KeptBlocks kept;
    return kept;
}

}  // namespace

KeptDoubles::KeptDoubles(std::size_t size) : size_(size) {
    if (size == 0) return;
    if (size * sizeof(double) >= keptFrom) {
        data_ = keptBlocks().take(size);
        if (data_) return;
    }
    void* p = std::malloc(size * sizeof(double));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<double*>(p);
}

KeptDoubles::~KeptDoubles() { release(); }

void KeptDoubles::release() {
    if (data_) keptBlocks().give(size_, data_);
    data_ = nullptr;
}

KeptDoubles& KeptDoubles::operator=(KeptDoubles&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void ClusterSums::append(const std::vector<ClusterKey>& keys, const std::vector<double>& sums) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    sums_.insert(sums_.end(), sums.begin(), sums.end());
    // The table no longer knows every cluster: rebuilt on the next look-up.
    table_.clear();
    last_ = -1;
}

}  // namespace Kestrova
