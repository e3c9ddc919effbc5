// Per-cluster sums of row vectors: for each distinct key (a tuple of one
// to four integer codes, the clusters of one way or of an intersection of
// ways), the sum of the vectors of its rows. The clusters are numbered in
// the order their first row is added, and merge() adds another
// accumulator's clusters in its order; a pass that adds rows in row order
// and merges its groups in group order therefore gets the same numbering
// and the same sums, to the bit, on any number of threads.
//
// Memory is O(clusters x width): nothing of length n is kept.
#ifndef KESTROVA_CLUSTER_SUMS_H
#define KESTROVA_CLUSTER_SUMS_H

#include <array>
#include <cstdint>
#include <vector>

namespace Kestrova {

constexpr int maxClusterWays = 4;

struct ClusterKey {
    std::array<std::int64_t, maxClusterWays> code{};
    bool operator==(const ClusterKey& other) const { return code == other.code; }
};

struct ClusterKeyHash {
    std::size_t operator()(const ClusterKey& key) const;
};

class ClusterSums {
public:
    ClusterSums(int ways = 1, std::int64_t width = 0) : ways_(ways), width_(width) {}

    // Adds r * x (x of width() values) to the key's cluster.
    void add(const ClusterKey& key, const double* x, double r);
    // The key's cluster, numbered from 0, added (with zero sums) if new; its
    // sums are at sums()[cluster * width()], mutable through sum().
    std::int64_t clusterOf(const ClusterKey& key) { return indexOf(key); }
    double* sum(std::int64_t cluster) { return sums_.data() + cluster * width_; }
    // Adds the clusters of another accumulator of the same ways and width.
    void merge(const ClusterSums& other);
    // Takes clusters already numbered, all distinct, to follow any it has:
    // keys and their sums (keys.size() x width()), with no hashing unless
    // a cluster is looked up later.
    void append(const std::vector<ClusterKey>& keys, const std::vector<double>& sums);

    int ways() const { return ways_; }
    std::int64_t width() const { return width_; }
    std::int64_t clusters() const { return std::int64_t(keys_.size()); }
    const std::vector<ClusterKey>& keys() const { return keys_; }
    // clusters() x width(), cluster by cluster: sums()[c * width() + j].
    const std::vector<double>& sums() const { return sums_; }

private:
    std::int64_t indexOf(const ClusterKey& key);
    void grow();

    int ways_;
    std::int64_t width_;
    // Open addressing with linear probing: slot -> cluster + 1, 0 for empty;
    // a power of two in size, at most half full.
    std::vector<std::int64_t> table_;
    std::vector<ClusterKey> keys_;
    std::vector<double> sums_;
    // Rows of a cluster often come together: the last key found is tried first.
    ClusterKey lastKey_{};
    std::int64_t last_ = -1;
};

// The same sums when a way's clusters have small whole-number codes: a
// cluster is numbered by its place in the box of its codes' ranges, known
// before the pass, so that a row finds its cluster by arithmetic rather
// than by hashing. One of these holds every cluster of the box for one
// lane of rows (a run of the pass's rows fixed by the data, not by the
// threads), added in row order by the one thread that runs the lane; the
// lanes are folded at the end cluster by cluster in lane order, so the
// sums are the same to the bit on any number of threads and no fold waits
// on a single thread.
// A block of doubles, not zeroed. A large one is taken from, and given
// back to, the blocks kept from earlier passes (cluster_sums.cpp says why).
class KeptDoubles {
public:
    explicit KeptDoubles(std::size_t size = 0);
    ~KeptDoubles();
    KeptDoubles(KeptDoubles&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    KeptDoubles& operator=(KeptDoubles&& other) noexcept;
    KeptDoubles(const KeptDoubles&) = delete;
    KeptDoubles& operator=(const KeptDoubles&) = delete;
    double* data() { return data_; }
    const double* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();
    double* data_ = nullptr;
    std::size_t size_ = 0;
};

// A cluster's sums are written by its first row (or first folded lane) and
// added to after: a box of tens of MiB per lane is never zeroed, which
// would cost a write of all of it before the rows' adds and bring none of
// it nearer the core. Only the clusters seen() hold sums. The first write
// is 0 + value, a zero's sign as a zeroed sum would give it, in a select
// rather than a branch (a cluster is new in its lane on a third of the rows
// of a large box).
class DenseClusterSums {
public:
    DenseClusterSums(std::int64_t size = 0, std::int64_t width = 0)
        : width_(width), sums_(std::size_t(size * width)), seen_(std::size_t(size), 0) {}

    // Cluster c's sums, marked seen; `held` says whether they held sums
    // before (to add to) or not (to write).
    double* take(std::int64_t c, bool& held) {
        held = seen_[std::size_t(c)] != 0;
        seen_[std::size_t(c)] = 1;
        return sums_.data() + c * width_;
    }
    // Adds t (width() values) to cluster c.
    void add(std::int64_t c, const double* t) {
        bool held;
        double* s = take(c, held);
        for (std::int64_t j = 0; j < width_; ++j) s[j] = (held ? s[j] : 0.0) + t[j];
    }
    // Adds another lane's clusters [from, to) of the same box and width.
    void fold(const DenseClusterSums& other, std::int64_t from, std::int64_t to) {
        for (std::int64_t c = from; c < to; ++c)
            if (other.seen_[std::size_t(c)]) add(c, other.sums_.data() + c * width_);
    }
    std::int64_t size() const { return std::int64_t(seen_.size()); }
    std::int64_t width() const { return width_; }
    // Whether any row fell in cluster c, and its sums (only then).
    bool seen(std::int64_t c) const { return seen_[std::size_t(c)] != 0; }
    const double* sum(std::int64_t c) const { return sums_.data() + c * width_; }

private:
    std::int64_t width_;
    KeptDoubles sums_;
    std::vector<char> seen_;
};

}  // namespace Kestrova

#endif
