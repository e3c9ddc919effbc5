#include "cluster_sums.h"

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
    std::vector<std::int64_t> table(table_.empty() ? 1024 : 2 * table_.size(), 0);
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

}  // namespace Kestrova
