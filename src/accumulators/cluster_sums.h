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

}  // namespace Kestrova

#endif
