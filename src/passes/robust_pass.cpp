#include "robust_pass.h"

#include "glm_family.h"
#include "tile_pass.h"

#include "../data/base_r_values.h"
#include "../kernels/tile_kernels.h"

#include <Kestrova/big_matrix_handle.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <cmath>
#include <memory>
#include <utility>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrova {

namespace {

constexpr std::int64_t noCode = INT64_MIN;

template <typename T>
std::int64_t codeIn(const ClusterColumn& c, RowIndex row) {
    const double v = asBaseDouble(static_cast<const T*>(c.data)[c.column * c.stride + row]);
    // NA and codes beyond 9e15 fail the first test; then a whole number is
    // its own truncation (a conversion and back, where floor() would be a
    // call on a processor without a rounding instruction).
    if (!(std::fabs(v) <= 9.0e15)) return noCode;
    const std::int64_t code = std::int64_t(v);
    return double(code) == v ? code : noCode;
}

// The codes of a tile's rows, read in the column's element type with the
// type settled once per tile rather than per row.
template <typename T>
void codesIn(const ClusterColumn& c, const RowIndex* rows, RowIndex m, std::int64_t* out) {
    for (RowIndex k = 0; k < m; ++k) out[k] = codeIn<T>(c, rows[k]);
}

void readCodes(const ClusterColumn& c, const RowIndex* rows, RowIndex m, std::int64_t* out) {
    if (c.codes) {
        for (RowIndex k = 0; k < m; ++k) out[k] = c.codes[rows[k]] == INT_MIN ? noCode : std::int64_t(c.codes[rows[k]]);
        return;
    }
    switch (c.elementType) {
    case CHAR_TYPE:
        return codesIn<signed char>(c, rows, m, out);
    case SHORT_TYPE:
        return codesIn<short>(c, rows, m, out);
    case INT_TYPE:
        return codesIn<int>(c, rows, m, out);
    case FLOAT_TYPE:
        return codesIn<float>(c, rows, m, out);
    default:
        return codesIn<double>(c, rows, m, out);
    }
}

// How a way of clustering numbers its clusters: densely, by the place of
// their codes in the box of the codes' ranges, when that box is small
// enough to keep per slot; otherwise by hashing the codes (ClusterSums).
struct WayIndex {
    bool dense = false;
    std::int64_t size = 0;                          // the box's clusters
    std::array<std::int64_t, maxClusterWays> low{};   // per cluster variable of the way
    std::array<std::int64_t, maxClusterWays> range{};
    std::array<std::int64_t, maxClusterWays> stride{};
    // A dense way within a larger dense way (g beside g:h): the way whose
    // sums it is summed from after the pass, its rows added there only.
    int from = -1;
    bool rowsAdded() const { return dense && from < 0; }
};

// Each dense way's largest dense way of strictly more cluster variables,
// all of its own among them, if any.
void sumFromLarger(const std::vector<std::vector<int>>& ways, std::vector<WayIndex>& index) {
    const auto within = [](const std::vector<int>& small, const std::vector<int>& large) {
        for (int v : small)
            if (std::find(large.begin(), large.end(), v) == large.end()) return false;
        return true;
    };
    for (std::size_t w = 0; w < ways.size(); ++w) {
        if (!index[w].dense) continue;
        for (std::size_t u = 0; u < ways.size(); ++u) {
            if (!index[u].dense || ways[u].size() <= ways[w].size() || !within(ways[w], ways[u])) continue;
            if (index[w].from < 0 || ways[u].size() > ways[std::size_t(index[w].from)].size()) index[w].from = int(u);
        }
    }
}

// The sums of a way within a larger one: each cluster of the smaller way
// adds the clusters of the larger way its codes fall in, in the order of
// their places in the larger box. One sweep of the larger box in that
// order, each cluster added to the smaller cluster it falls in, keeps that
// order for every smaller cluster and reads the box once, front to back
// (stepping through it by the smaller way's clusters missed the cache on
// nearly every cluster). A few million adds at most: on the calling
// thread, since waking the others on a busy machine waits for the last of
// them to be scheduled, longer than the sweep.
DenseClusterSums sumOfLarger(const DenseClusterSums& large, const WayIndex& li, const std::vector<int>& largeWay,
                             const WayIndex& si, const std::vector<int>& smallWay) {
    DenseClusterSums out(si.size, large.width());
    if (si.size == 0) return out;
    // What a step of each of the larger way's codes moves the smaller
    // way's cluster by: its stride there, or nothing for a code it leaves free.
    std::array<std::int64_t, maxClusterWays> step{};
    for (std::size_t i = 0; i < smallWay.size(); ++i) {
        const std::size_t at = std::size_t(std::find(largeWay.begin(), largeWay.end(), smallWay[i]) - largeWay.begin());
        step[at] = si.stride[i];
    }
    // The larger box's places counted up, the first code fastest, with the
    // smaller way's cluster d of each kept beside it.
    std::array<std::int64_t, maxClusterWays> digit{};
    std::int64_t d = 0;
    for (std::int64_t c = 0; c < large.size(); ++c) {
        if (large.seen(c)) out.add(d, large.sum(c));
        for (std::size_t v = 0; v < largeWay.size(); ++v) {
            if (++digit[v] < li.range[v]) {
                d += step[v];
                break;
            }
            d -= (li.range[v] - 1) * step[v];
            digit[v] = 0;
        }
    }
    return out;
}

// A box's sums in one lane: at most this many doubles.
constexpr std::int64_t denseCells = std::int64_t(1) << 21;
// The lanes of the dense ways: as many as keep all their sums within this
// many doubles (64 MiB), at most maxLanes. Enough lanes that 8 or 16
// threads share them out evenly; fixed by the data, never the threads.
constexpr std::int64_t laneCells = std::int64_t(1) << 23;
constexpr std::int64_t maxLanes = 32;

// Bounds of the codes of each cluster variable over the view's rows, in
// one read of the rows for all of them: the smallest and largest value
// that is not NA, rounded inwards to whole numbers. A value that is no code
// (2.5, say) may widen the bounds but never changes a result: a row of the
// fit without a code stops the covariance, and a row outside it is not
// added. Exact, so the order the threads take the chunks in does not
// matter; chunks rather than a static split, so that a thread held up by
// the machine's other work holds up one chunk only.
template <typename T>
void boundsIn(const T* x, RowIndex from, RowIndex to, double& low, double& high) {
    double l = low, h = high;
    for (RowIndex r = from; r < to; ++r) {
        const double v = asBaseDouble(x[r]);  // NaN for NA: no comparison holds
        l = v < l ? v : l;
        h = v > h ? v : h;
    }
    low = l;
    high = h;
}

template <typename T>
void boundsIn(const ClusterColumn& c, RowIndex from, RowIndex to, double& low, double& high) {
    boundsIn(static_cast<const T*>(c.data) + c.column * c.stride, from, to, low, high);
}

// The whole numbers within [low, high] (none: {INT64_MAX, INT64_MIN}),
// widened on each side by range / widen + 1 if widen > 0. Codes are at
// most 9e15 in size; bounds beyond make a box too large to number densely,
// never an overflow.
std::pair<std::int64_t, std::int64_t> wholeBounds(double low, double high, int widen) {
    low = std::max(std::ceil(low), -9.0e15);
    high = std::min(std::floor(high), 9.0e15);
    if (!(low <= high)) return {INT64_MAX, INT64_MIN};
    if (widen > 0) {
        const double margin = std::floor((high - low) / widen) + 1;
        low = std::max(low - margin, -9.0e15);
        high = std::min(high + margin, 9.0e15);
    }
    return {std::int64_t(low), std::int64_t(high)};
}

std::vector<std::pair<std::int64_t, std::int64_t>> codeRanges(const std::vector<ClusterColumn>& columns,
                                                              RowIndex rows, int threads) {
    constexpr RowIndex chunk = RowIndex(1) << 16;
    const RowIndex chunks = (rows + chunk - 1) / chunk;
    const std::size_t nc = columns.size();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> part(std::size_t(chunks) * nc, {inf, -inf});
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
    for (RowIndex k = 0; k < chunks; ++k) {
        const RowIndex from = k * chunk, to = std::min(rows, from + chunk);
        for (std::size_t i = 0; i < nc; ++i) {
            const ClusterColumn& c = columns[i];
            double& low = part[std::size_t(k) * nc + i].first;
            double& high = part[std::size_t(k) * nc + i].second;
            if (c.codes) {
                boundsIn(c.codes, from, to, low, high);
                continue;
            }
            switch (c.elementType) {
            case CHAR_TYPE:
                boundsIn<signed char>(c, from, to, low, high);
                break;
            case SHORT_TYPE:
                boundsIn<short>(c, from, to, low, high);
                break;
            case INT_TYPE:
                boundsIn<int>(c, from, to, low, high);
                break;
            case FLOAT_TYPE:
                boundsIn<float>(c, from, to, low, high);
                break;
            default:
                boundsIn<double>(c, from, to, low, high);
            }
        }
    }
    (void)threads;
    std::vector<std::pair<std::int64_t, std::int64_t>> out(nc, {INT64_MAX, INT64_MIN});
    for (std::size_t i = 0; i < nc; ++i) {
        double low = inf, high = -inf;
        for (RowIndex k = 0; k < chunks; ++k) {
            low = std::min(low, part[std::size_t(k) * nc + i].first);
            high = std::max(high, part[std::size_t(k) * nc + i].second);
        }
        out[i] = wholeBounds(low, high, 0);
    }
    return out;
}

// Up to this many rows the codes' ranges are read exactly; beyond, the
// pass first tries the box of a sample of this many rows.
constexpr RowIndex exactRangeRows = RowIndex(1) << 16;
constexpr RowIndex sampleRows = 8192;

template <typename T>
void sampleIn(const T* x, RowIndex rows, double& low, double& high) {
    double l = low, h = high;
    for (RowIndex i = 0; i < sampleRows; ++i) {
        const double v = asBaseDouble(x[(rows - 1) * i / (sampleRows - 1)]);  // the first row and the last among them
        l = v < l ? v : l;
        h = v > h ? v : h;
    }
    low = l;
    high = h;
}

// The bounds of a cluster variable's codes over rows spread evenly from the
// first to the last (so that codes sorted or grouped give their exact
// range), widened on each side by a 256th of their range and one more: the
// codes of random rows that the sample leaves out seldom lie beyond. The
// reads are independent, so the memory serves many at once: some tens of
// microseconds on the calling thread.
std::vector<std::pair<std::int64_t, std::int64_t>> sampledRanges(const std::vector<ClusterColumn>& columns,
                                                                 RowIndex rows) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const double inf = std::numeric_limits<double>::infinity();
    for (const ClusterColumn& c : columns) {
        double low = inf, high = -inf;
        if (c.codes) {
            sampleIn(c.codes, rows, low, high);
        } else {
            const void* x = c.data;
            const RowIndex at = c.column * c.stride;
            switch (c.elementType) {
            case CHAR_TYPE:
                sampleIn(static_cast<const signed char*>(x) + at, rows, low, high);
                break;
            case SHORT_TYPE:
                sampleIn(static_cast<const short*>(x) + at, rows, low, high);
                break;
            case INT_TYPE:
                sampleIn(static_cast<const int*>(x) + at, rows, low, high);
                break;
            case FLOAT_TYPE:
                sampleIn(static_cast<const float*>(x) + at, rows, low, high);
                break;
            default:
                sampleIn(static_cast<const double*>(x) + at, rows, low, high);
            }
        }
        out.push_back(wholeBounds(low, high, 256));
    }
    return out;
}

WayIndex wayIndexOf(const std::vector<int>& way, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                    RowIndex columns) {
    WayIndex w;
    double size = 1;
    for (std::size_t i = 0; i < way.size(); ++i) {
        const auto& r = ranges[std::size_t(way[i])];
        if (r.first > r.second) return w;  // no row has a code: nothing to number
        w.low[i] = r.first;
        w.range[i] = r.second - r.first + 1;
        size *= double(r.second) - double(r.first) + 1;
    }
    if (size * double(std::max<RowIndex>(columns, 1)) > double(denseCells)) return w;
    // Small enough now for the strides to stay far from overflowing.
    for (std::size_t i = 0; i < way.size(); ++i) w.stride[i] = i == 0 ? 1 : w.stride[i - 1] * w.range[i - 1];
    w.dense = true;
    w.size = std::int64_t(size);
    return w;
}

// How far ahead of the row being added the sums of a later row's cluster
// are fetched, and the fetch of its cache lines: only for a box of more
// bytes than a core's own cache holds.
constexpr RowIndex prefetchRows = 16;
constexpr RowIndex prefetchBytes = RowIndex(1) << 19;

inline void prefetchSums(const double* s, RowIndex width) {
#if defined(__GNUC__)
    const char* p = reinterpret_cast<const char*>(s);
    const char* end = reinterpret_cast<const char*>(s + width);
    for (; p < end; p += 64) __builtin_prefetch(p, 1, 3);
    __builtin_prefetch(end - 1, 1, 3);
#else
    (void)s;
    (void)width;
#endif
}

struct Partial {
    GramAccumulator meat;
    std::vector<ClusterSums> sums;  // the ways numbered by hashing
    RobustPass counts;
    bool outside = false;  // a row's codes fell outside its way's box
};

// s s' of one cluster's sums, added to the upper triangle of `out`
// (width x width, column-major).
inline void addOuter(const double* s, std::int64_t width, double* out) {
    for (std::int64_t j = 0; j < width; ++j) {
        const double sj = s[j];
        double* o = out + j * width;
        for (std::int64_t i = 0; i <= j; ++i) o[i] += s[i] * sj;
    }
}

// The products of a way's clusters, kept in the upper triangle, and their count.
struct WayProducts {
    std::vector<double> products;
    double clusters = 0;
    explicit WayProducts(std::int64_t width = 0) : products(std::size_t(width * width), 0.0) {}
    void add(const WayProducts& other) {
        for (std::size_t i = 0; i < products.size(); ++i) products[i] += other.products[i];
        clusters += other.clusters;
    }
    void addCluster(const double* s, std::int64_t width) {
        addOuter(s, width, products.data());
        clusters += 1;
    }
};

// The clusters of a dense way handed over in blocks of this many: the fold
// and the products of a block are the unit of work of the threads, and
// the blocks' products are added in block order.
constexpr std::int64_t foldBlock = 2048;

// The dense ways' sums over all lanes, into the first lane that ran:
// cluster by cluster, the lanes added in lane order, the threads taking
// blocks of clusters of any way as they come free. With `products`, each
// block's clusters are multiplied out while they are at hand, into a
// product per block added in block order: the same bits on any threads.
void foldLanes(std::vector<std::vector<DenseClusterSums>>& lanes, const std::vector<WayIndex>& index,
               int threads, bool products, std::vector<WayProducts>& out) {
    std::vector<std::vector<DenseClusterSums>*> ran;
    for (auto& lane : lanes)
        if (!lane.empty()) ran.push_back(&lane);
    if (ran.empty() || (ran.size() < 2 && !products)) return;
    std::vector<std::pair<std::size_t, std::int64_t>> items;  // (way, first cluster)
    for (std::size_t w = 0; w < index.size(); ++w)
        if (index[w].rowsAdded())
            for (std::int64_t c = 0; c < index[w].size; c += foldBlock) items.emplace_back(w, c);
    const std::int64_t count = std::int64_t(items.size());
    // Waking the threads (on a busy machine, waiting for each to be
    // scheduled) costs more than a fold of a few million adds.
    std::int64_t cells = 0;
    for (std::size_t w = 0; w < index.size(); ++w)
        if (index[w].rowsAdded()) {
            const std::int64_t width = std::max<std::int64_t>((*ran[0])[w].width(), 1);
            cells += index[w].size * width * std::int64_t(ran.size() - 1 + (products ? width / 2 : 0));
        }
    if (cells < (std::int64_t(1) << 22)) threads = 1;
    std::vector<WayProducts> blockProducts;
    if (products)
        for (const auto& item : items) blockProducts.emplace_back((*ran[0])[item.first].width());
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1)
#endif
    for (std::int64_t i = 0; i < count; ++i) {
        const std::size_t w = items[std::size_t(i)].first;
        const std::int64_t from = items[std::size_t(i)].second, to = std::min(index[w].size, from + foldBlock);
        DenseClusterSums& into = (*ran[0])[w];
        for (std::size_t l = 1; l < ran.size(); ++l) into.fold((*ran[l])[w], from, to);
        if (!products) continue;
        WayProducts& p = blockProducts[std::size_t(i)];
        for (std::int64_t c = from; c < to; ++c)
            if (into.seen(c)) p.addCluster(into.sum(c), into.width());
    }
    (void)threads;
    for (std::size_t i = 0; i < blockProducts.size(); ++i) out[items[i].first].add(blockProducts[i]);
}

// The products of a dense way's clusters, or of a hashed way's, in their order.
WayProducts productsOf(const DenseClusterSums& sums) {
    WayProducts p(sums.width());
    for (std::int64_t c = 0; c < sums.size(); ++c)
        if (sums.seen(c)) p.addCluster(sums.sum(c), sums.width());
    return p;
}

WayProducts productsOf(const ClusterSums& sums) {
    WayProducts p(sums.width());
    for (std::int64_t c = 0; c < sums.clusters(); ++c) p.addCluster(sums.sums().data() + c * sums.width(), sums.width());
    return p;
}

// A dense way's clusters that rows fell in, in the order of their places
// in the box.
void denseClusters(const DenseClusterSums& sums, const WayIndex& wi, const std::vector<int>& way, ClusterSums& out) {
    std::int64_t total = 0;
    for (std::int64_t c = 0; c < sums.size(); ++c) total += sums.seen(c);
    const std::int64_t width = sums.width();
    std::vector<ClusterKey> keys(static_cast<std::size_t>(total));
    std::vector<double> values(std::size_t(total * width));
    std::int64_t at = 0;
    for (std::int64_t c = 0; c < sums.size(); ++c) {
        if (!sums.seen(c)) continue;
        ClusterKey& key = keys[std::size_t(at)];
        for (std::size_t i = 0; i < way.size(); ++i) key.code[i] = wi.low[i] + (c / wi.stride[i]) % wi.range[i];
        std::copy(sums.sum(c), sums.sum(c) + width, values.begin() + at * width);
        ++at;
    }
    out.append(keys, values);
}

// The rows' scores are formed this many at a time: a block of them stays
// in the first-level cache between its forming and its adds.
constexpr RowIndex scoreBlock = 64;

// The scores r_k x_k of rows [from, to), row by row: out[(k - from) *
// columns + j] (those of rows without a cluster are formed and never
// added). Each product is rounded on its own, and then added, so the sums
// are those of r_k * x_kj added one at a time.
void scoresOf(const double* const* column, const double* __restrict r, RowIndex from, RowIndex to,
              RowIndex columns, double* __restrict out) {
    for (RowIndex k = from; k < to; ++k) {
        double* __restrict o = out + (k - from) * columns;
        const double rk = r[k];
        for (RowIndex j = 0; j < columns; ++j) o[j] = rk * column[j][k];
    }
}

// to[j] = base[j] + scores[j], `base` being `to` or zeros: two values to
// an instruction where the processor has them (every x86-64 does), since
// the compiler cannot tell that `base` is `to` or apart from it.
inline void addScores(double* to, const double* base, const double* scores, RowIndex columns) {
    RowIndex j = 0;
#if defined(__SSE2__)
    for (; j + 2 <= columns; j += 2)
        _mm_storeu_pd(to + j, _mm_add_pd(_mm_loadu_pd(base + j), _mm_loadu_pd(scores + j)));
#endif
    for (; j < columns; ++j) to[j] = base[j] + scores[j];
}

// A slot's buffers beside its tile: sqrt(omega) x of the tile's rows, the
// linear predictors, each row's r and sqrt(omega), one row of X, and the
// rows' cluster codes and the sums of their clusters.
struct Buffers {
    std::vector<double> scaled, eta, etaPrevious, root, r, x;
    std::vector<std::int64_t> codes;   // per cluster variable and row
    std::vector<std::int64_t> target;  // per way and row: the row's cluster (its place in the box, if dense)
    std::vector<int> cluster;     // 0: the row has a cluster in every way; -1: not
    std::vector<const double*> column;  // the tile's packed columns
    std::vector<double> zeros;          // what a cluster new to its lane adds to
    std::vector<double> scores;         // a block's scores r x, row by row
    Buffers(RowIndex height, RowIndex columns, std::size_t clusters, std::size_t ways)
        : scaled(std::size_t(height * std::max<RowIndex>(columns, 1))), eta(height), etaPrevious(height),
          root(height), r(height), x(std::size_t(columns)),
          codes(clusters * std::size_t(height)),
          target(ways * std::size_t(height)), cluster(height),
          column(std::size_t(std::max<RowIndex>(columns, 1))), zeros(std::size_t(std::max<RowIndex>(columns, 1)), 0.0),
          scores(std::size_t(scoreBlock * std::max<RowIndex>(columns, 1))) {}
};


// The pass itself, with the boxes of the dense ways from `ranges`. A row
// whose codes fall outside its way's box is added nowhere and sets
// `outside`: the caller then runs the pass again on the codes' exact ranges.
RobustPass passWithin(const RobustPassInput& in, const LinearPredictor& current, RowIndex columns, int threads,
                      const Poll& poll, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                      bool& outside) {
    const Design& design = in.design;
    const RowIndex width = columns + 1;
    const Link link{in.link};
    const Family family{in.family};
    RowTiles tiles(design.rows, width);
    const std::size_t nWays = in.ways.size();
    outside = false;
    std::vector<WayIndex> index;
    for (const auto& way : in.ways) index.push_back(wayIndexOf(way, ranges, columns));
    sumFromLarger(in.ways, index);
    std::int64_t cells = 0;  // one lane's sums of the dense ways its rows are added to
    for (const WayIndex& wi : index)
        if (wi.rowsAdded()) cells += wi.size * std::max<RowIndex>(columns, 1);
    // With dense ways a group of rows is a lane: its thread adds its rows to
    // the lane's own sums, kept to the end rather than folded group by group
    // on one thread. The lanes' rows depend on the data only.
    if (cells > 0) {
        const std::int64_t lanes = std::clamp<std::int64_t>(laneCells / cells, 1, maxLanes);
        const RowIndex laneRows = (design.rows + lanes - 1) / lanes;
        if (laneRows > tiles.groupRows)
            tiles.groupRows = (laneRows + tiles.tileRows - 1) / tiles.tileRows * tiles.tileRows;
    }
    std::vector<std::vector<DenseClusterSums>> lanes(cells > 0 ? std::size_t(tiles.groups()) : 0);

    RobustPass result;
    result.meat = GramAccumulator(columns);
    for (std::size_t w = 0; w < nWays; ++w) result.sums.emplace_back(int(in.ways[w].size()), columns);
    const auto freshSums = [&](Partial& p) {
        p.sums.clear();
        for (const auto& way : in.ways) p.sums.emplace_back(int(way.size()), columns);
    };

    const Packer pack = packerFor(design.elementType);
    runPackedPass(
        tiles, threads, poll, [&] { return std::unique_ptr<Tile>(new Tile(tiles.tileRows, design.width())); },
        [&](Tile& tile, RowIndex from, RowIndex to) { pack(design, from, to, tile); },
        [&] {
            Partial p{GramAccumulator(columns), {}, RobustPass{}};
            freshSums(p);
            return p;
        },
        [&](Partial& p) {
            p.meat = GramAccumulator(columns);
            p.counts = RobustPass{};
            p.outside = false;
            freshSums(p);
        },
        [&] { return Buffers(tiles.tileRows, columns, in.clusters.size(), in.ways.size()); },
        [&](Tile& tile, Buffers& b, Partial& partial, RowIndex first) {
            RobustPass& s = partial.counts;
            s.dropped += tile.dropped;
            const RowIndex m = tile.rows;
            // Only the thread of this group (this lane) touches its sums.
            std::vector<DenseClusterSums>* lane = nullptr;
            if (!lanes.empty()) {
                lane = &lanes[std::size_t(first / tiles.groupRows)];
                if (lane->empty())
                    for (std::size_t w = 0; w < nWays; ++w)
                        lane->emplace_back(index[w].rowsAdded() ? index[w].size : 0, columns);
            }
            for (std::size_t c = 0; c < in.clusters.size(); ++c)
                readCodes(in.clusters[c], tile.row.data(), m, b.codes.data() + c * std::size_t(tile.height));
            linearPredictors(current, link, family, tile, columns, in.prior, in.offset, b.eta.data());
            if (in.glm)
                linearPredictors(in.previous, link, family, tile, columns, in.prior, in.offset, b.etaPrevious.data());
            const double* y = tile.packed(columns);
            // Per row: the score's factor r and sqrt(omega); then the meat's
            // rows sqrt(omega) x and the cluster sums. The tile's counts are
            // kept in locals, not in the partial: each add to memory would
            // wait on the last.
            std::int64_t rows = 0, positive = 0, hatOne = 0, missing = 0, dropped = 0;
            const std::size_t nClusters = in.clusters.size();
            // A linear fit without weights or offset (the offset is in eta
            // already; here it is only looked at for NA) and without hat
            // values: r = y - eta on every row, a loop the compiler makes
            // two rows an instruction. 1 * (y - eta) below is the same number.
            const bool plain = !in.glm && !in.prior && !in.offset && !(in.meat && in.hatPower > 0);
            if (plain) {
                const double* __restrict eta = b.eta.data();
                double* __restrict rOut = b.r.data();
                double* __restrict rootOut = b.root.data();
                for (RowIndex k = 0; k < m; ++k) {
                    const double r = y[k] - eta[k];
                    rOut[k] = r;
                    rootOut[k] = std::fabs(r);
                }
                rows = positive = m;
                std::fill(b.cluster.begin(), b.cluster.begin() + m, 0);
                for (std::size_t c = 0; c < nClusters; ++c) {
                    const std::int64_t* codes = b.codes.data() + c * std::size_t(tile.height);
                    for (RowIndex k = 0; k < m; ++k) b.cluster[k] |= -int(codes[k] == noCode);
                }
                for (RowIndex k = 0; k < m; ++k) missing += b.cluster[k] != 0;
            }
            for (RowIndex k = 0; !plain && k < m; ++k) {
                const RowIndex row = tile.row[k];
                const double prior = in.prior ? in.prior[row] : 1.0;
                const double offset = in.offset ? in.offset[row] : 0.0;
                b.root[k] = 0;
                b.r[k] = 0;
                b.cluster[k] = 0;
                if (design.dropIncomplete && (std::isnan(prior) || std::isnan(offset))) {
                    ++dropped;
                    b.cluster[k] = -1;
                    continue;
                }
                ++rows;
                positive += prior > 0;
                // r: the score's factor; v: the row's weight in X'WX.
                double r = 0, v = prior;
                if (!in.glm) {
                    r = prior * (y[k] - b.eta[k]);
                } else {
                    const double eta = b.eta[k], mu = link.inverse(eta), mueta = link.derivative(eta);
                    const double etaOld = b.etaPrevious[k];
                    const double muOld = link.inverse(etaOld), muetaOld = link.derivative(etaOld);
                    v = prior * muetaOld * muetaOld / family.variance(muOld);
                    r = v != 0 ? v * ((y[k] - mu) / mueta) : 0.0;
                }
                double root = std::fabs(r);
                if (in.meat && in.hatPower > 0 && v != 0) {
                    for (RowIndex j = 0; j < columns; ++j) b.x[std::size_t(j)] = tile.packed(j)[k];
                    double h = 0;
                    for (RowIndex i = 0; i < columns; ++i) {
                        const double* ci = in.inverse.data() + i * columns;
                        double t = 0;
                        for (RowIndex j = 0; j < columns; ++j) t += ci[j] * b.x[std::size_t(j)];
                        h += b.x[std::size_t(i)] * t;
                    }
                    h *= v;
                    hatOne += !(1 - h > 1e-10);
                    root = in.hatPower == 1 ? root / std::sqrt(1 - h) : root / (1 - h);
                }
                b.root[k] = root;
                b.r[k] = r;
                if (nWays == 0) continue;
                bool coded = true;
                for (std::size_t c = 0; c < nClusters; ++c)
                    coded &= b.codes[c * std::size_t(tile.height) + std::size_t(k)] != noCode;
                if (!coded) {
                    b.cluster[k] = -1;
                    ++missing;
                }
            }
            s.dropped += dropped;
            s.rows += double(rows);
            s.rowsPositive += double(positive);
            s.hatOne += double(hatOne);
            s.missingCluster += double(missing);
            // Each row's cluster in each way its rows are added to: a place
            // in the box by arithmetic (in unsigned arithmetic, so that a
            // row without a code, never added, cannot overflow), or the
            // hashed number, found in row order.
            for (std::size_t w = 0; w < nWays; ++w) {
                const WayIndex& wi = index[w];
                if (wi.from >= 0) continue;
                const auto& way = in.ways[w];
                std::int64_t* target = b.target.data() + w * std::size_t(tile.height);
                const auto codesOf = [&](std::size_t i) {
                    return b.codes.data() + std::size_t(way[i]) * std::size_t(tile.height);
                };
                if (wi.dense) {
                    const std::int64_t* c0 = codesOf(0);
                    const std::uint64_t low0 = std::uint64_t(wi.low[0]);
                    for (RowIndex k = 0; k < m; ++k) target[k] = std::int64_t(std::uint64_t(c0[k]) - low0);
                    for (std::size_t i = 1; i < way.size(); ++i) {
                        const std::int64_t* ci = codesOf(i);
                        const std::uint64_t low = std::uint64_t(wi.low[i]), stride = std::uint64_t(wi.stride[i]);
                        for (RowIndex k = 0; k < m; ++k)
                            target[k] = std::int64_t(std::uint64_t(target[k]) + (std::uint64_t(ci[k]) - low) * stride);
                    }
                } else {
                    for (RowIndex k = 0; k < m; ++k) {
                        if (b.cluster[k] != 0) continue;
                        ClusterKey key;
                        for (std::size_t i = 0; i < way.size(); ++i) key.code[i] = codesOf(i)[k];
                        target[k] = partial.sums[w].clusterOf(key);
                    }
                }
            }
            // A box from a sample of the rows may miss a code: such a row is
            // added nowhere, and the pass is run again.
            for (std::size_t w = 0; w < nWays; ++w) {
                const WayIndex& wi = index[w];
                if (!wi.rowsAdded()) continue;
                const auto& way = in.ways[w];
                int any = 0;
                for (std::size_t i = 0; i < way.size(); ++i) {
                    const std::int64_t* ci = b.codes.data() + std::size_t(way[i]) * std::size_t(tile.height);
                    const std::uint64_t low = std::uint64_t(wi.low[i]), range = std::uint64_t(wi.range[i]);
                    for (RowIndex k = 0; k < m; ++k) {
                        const int beyond = (b.cluster[k] == 0) & (std::uint64_t(ci[k]) - low >= range);
                        b.cluster[k] |= -beyond;
                        any |= beyond;
                    }
                }
                partial.outside |= any != 0;
            }
            if (in.meat)
                for (RowIndex j = 0; j < columns; ++j) {
                    const double* xj = tile.packed(j);
                    double* out = b.scaled.data() + j * tile.height;
                    for (RowIndex k = 0; k < m; ++k) out[k] = b.root[k] * xj[k];
                }
            // The sums move as new clusters come, so rows keep their
            // cluster's place and find its sums once all are in. The rows'
            // scores are formed a block at a time, row by row, so that each
            // row's add to its cluster is one contiguous add of its scores.
            const double** column = b.column.data();
            for (RowIndex j = 0; j < columns; ++j) column[j] = tile.packed(j);
            bool anyAdded = false;
            for (std::size_t w = 0; w < nWays; ++w) anyAdded |= index[w].from < 0;
            for (RowIndex k0 = 0; anyAdded && k0 < m; k0 += scoreBlock) {
                const RowIndex k1 = std::min(m, k0 + scoreBlock);
                scoresOf(column, b.r.data(), k0, k1, columns, b.scores.data());
                for (std::size_t w = 0; w < nWays; ++w) {
                    if (index[w].from >= 0) continue;
                    const std::int64_t* target = b.target.data() + w * std::size_t(tile.height);
                    if (!index[w].dense) {
                        ClusterSums& sums = partial.sums[std::size_t(w)];
                        for (RowIndex k = k0; k < k1; ++k)
                            if (b.cluster[k] == 0) addScores(sums.sum(target[k]), sums.sum(target[k]), b.scores.data() + (k - k0) * columns, columns);
                        continue;
                    }
                    DenseClusterSums& sums = (*lane)[w];
                    const bool ahead = index[w].size * columns * RowIndex(sizeof(double)) > prefetchBytes;
                    for (RowIndex k = k0; k < k1; ++k) {
                        // A box larger than the caches misses on nearly every
                        // row: the sums of rows some way ahead are fetched now.
                        if (ahead && k + prefetchRows < m && b.cluster[k + prefetchRows] == 0)
                            prefetchSums(sums.sum(target[k + prefetchRows]), columns);
                        if (b.cluster[k] != 0) continue;
                        bool held = true;
                        double* t = sums.take(target[k], held);
                        // A new cluster adds to zeros rather than to what its
                        // sums held (0 + value, as before), chosen once per row.
                        addScores(t, held ? t : b.zeros.data(), b.scores.data() + (k - k0) * columns, columns);
                    }
                }
            }
            if (in.meat && columns > 0) partial.meat.add(b.scaled.data(), tile.height, m);
        },
        [&](const Partial& partial) {
            result.meat.merge(partial.meat);
            for (std::size_t w = 0; w < nWays; ++w)
                if (!index[w].dense) result.sums[w].merge(partial.sums[w]);
            const RobustPass& c = partial.counts;
            result.rows += c.rows;
            result.rowsPositive += c.rowsPositive;
            result.hatOne += c.hatOne;
            result.missingCluster += c.missingCluster;
            result.dropped += c.dropped;
            outside |= partial.outside;
        });
    // The dense ways' clusters, in the order of their codes' places in the
    // box: the same on any number of threads.
    std::vector<WayProducts> products;
    if (in.products)
        for (std::size_t w = 0; w < nWays; ++w) products.emplace_back(columns);
    foldLanes(lanes, index, threads, in.products, products);
    for (auto& lane : lanes) {
        if (lane.empty()) continue;
        for (std::size_t w = 0; w < nWays; ++w) {
            const int u = index[w].from;
            if (u < 0) continue;
            lane[w] = sumOfLarger(lane[std::size_t(u)], index[std::size_t(u)], in.ways[std::size_t(u)], index[w],
                                  in.ways[w]);
            if (in.products) products[w] = productsOf(lane[w]);
        }
        if (!in.products)
            for (std::size_t w = 0; w < nWays; ++w)
                if (index[w].dense) denseClusters(lane[w], index[w], in.ways[w], result.sums[w]);
        break;
    }
    if (in.products) {
        for (std::size_t w = 0; w < nWays; ++w) {
            if (!index[w].dense) products[w] = productsOf(result.sums[w]);
            std::vector<double>& m = products[w].products;
            for (RowIndex j = 0; j < columns; ++j)
                for (RowIndex i = j + 1; i < columns; ++i) m[std::size_t(j * columns + i)] = m[std::size_t(i * columns + j)];
            result.products.push_back(std::move(m));
            result.clusterCounts.push_back(products[w].clusters);
            result.sums[w] = ClusterSums(int(in.ways[w].size()), columns);
        }
    }
    return result;
}

}  // namespace

RobustPass robustPass(const RobustPassInput& in, int threads, const Poll& poll) {
    threads = checkedThreads(threads);
    const Design& design = in.design;
    LinearPredictor current;
    current.initial = false;
    current.beta = in.beta;
    const RowIndex columns = predictorPassColumns(design, "a robust pass", current, in.glm ? &in.previous : nullptr);
    if (in.hatPower < 0 || in.hatPower > 2) throw std::invalid_argument("the hat power must be 0, 1 or 2");
    if (in.hatPower > 0 && RowIndex(in.inverse.size()) != columns * columns)
        throw std::invalid_argument("the inverse must be columns x columns");
    for (const auto& way : in.ways) {
        if (way.empty() || int(way.size()) > maxClusterWays)
            throw std::invalid_argument("a way of clustering combines 1 to 4 cluster variables");
        for (int c : way)
            if (c < 0 || c >= int(in.clusters.size())) throw std::invalid_argument("no such cluster variable");
    }
    if (in.ways.empty()) {
        bool outside = false;
        return passWithin(in, current, columns, threads, poll, {}, outside);
    }
    // The boxes from a sample of the rows first: finding the codes' exact
    // ranges is a read of the cluster columns in a parallel region of its
    // own, which on a busy machine waits milliseconds for its last thread.
    // Should a row fall outside the sample's (widened) box, the pass is
    // run again on the exact ranges: which of the two runs is a matter of
    // the data alone, so the bits are the same on any number of threads.
    bool outside = false;
    if (design.rows > exactRangeRows) {
        RobustPass result = passWithin(in, current, columns, threads, poll, sampledRanges(in.clusters, design.rows), outside);
        if (!outside) return result;
    }
    return passWithin(in, current, columns, threads, poll, codeRanges(in.clusters, design.rows, threads), outside);
}

}  // namespace Kestrova
