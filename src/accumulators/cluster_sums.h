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

// The same sums when a way's clusters have small whole-number codes: a
// cluster is numbered by its place in the box of its codes' ranges, known
// before the pass, so that a row finds its cluster by arithmetic rather
// than by hashing. A group of rows keeps only the clusters it touches
// (GroupClusterSums: a table from cluster to its place among them, and
// their sums one after the other), so that starting a group again and
// folding it cost the clusters it touched; the totals (DenseClusterSums)
// hold every cluster of the box. Sums are added in row order within a
// group and groups are folded in group order, as ClusterSums's are.
class GroupClusterSums {
public:
    GroupClusterSums(std::int64_t size = 0, std::int64_t width = 0)
        : width_(width), place_(std::size_t(size), -1) {}

    // Cluster c's place among the group's clusters (0 <= c < size), added
    // with zero sums if new; its sums are at(place) until the next new one.
    std::int64_t placeOf(std::int64_t c) {
        std::int64_t& at = place_[std::size_t(c)];
        if (at < 0) {
            at = std::int64_t(touched_.size());
            touched_.push_back(c);
            sums_.resize(sums_.size() + std::size_t(width_), 0.0);
        }
        return at;
    }
    double* at(std::int64_t place) { return sums_.data() + place * width_; }
    // Forgets the clusters touched, at the cost of their number.
    void clear() {
        for (std::int64_t c : touched_) place_[std::size_t(c)] = -1;
        touched_.clear();
        sums_.clear();
    }
    std::int64_t width() const { return width_; }
    // The clusters touched, in the order of their first row, and their sums.
    const std::vector<std::int64_t>& touched() const { return touched_; }
    const double* sumsOf(std::size_t k) const { return sums_.data() + k * std::size_t(width_); }

private:
    std::int64_t width_;
    std::vector<std::int64_t> place_;
    std::vector<std::int64_t> touched_;
    std::vector<double> sums_;
};

class DenseClusterSums {
public:
    DenseClusterSums(std::int64_t size = 0, std::int64_t width = 0)
        : width_(width), sums_(std::size_t(size * width), 0.0), seen_(std::size_t(size), 0) {}

    void merge(const GroupClusterSums& group) {
        const auto& touched = group.touched();
        for (std::size_t k = 0; k < touched.size(); ++k) {
            const std::int64_t c = touched[k];
            seen_[std::size_t(c)] = 1;
            double* s = sums_.data() + c * width_;
            const double* t = group.sumsOf(k);
            for (std::int64_t j = 0; j < width_; ++j) s[j] += t[j];
        }
    }
    std::int64_t size() const { return std::int64_t(seen_.size()); }
    std::int64_t width() const { return width_; }
    // Whether any row fell in cluster c, and its sums.
    bool seen(std::int64_t c) const { return seen_[std::size_t(c)] != 0; }
    const double* sum(std::int64_t c) const { return sums_.data() + c * width_; }

private:
    std::int64_t width_;
    std::vector<double> sums_;
    std::vector<char> seen_;
};

}  // namespace Kestrova

#endif
