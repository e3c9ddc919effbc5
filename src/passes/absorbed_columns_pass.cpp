#include "absorbed_columns_pass.h"

#include "tile_pass.h"
#include "../data/base_r_values.h"
#include "../engine/first_failure.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

namespace Kestrova {

// A table of levels costs 4 bytes per value of the range; past this the
// binary search is used.
constexpr double largestLevelTable = double(1 << 26);

FactorLevels::FactorLevels(const double* values, RowIndex count) : values_(values), count_(count) {
    if (count < 1) return;
    const double first = values[0], last = values[count - 1];
    bool whole = std::isfinite(first) && std::isfinite(last) && last - first + 1 <= largestLevelTable;
    for (RowIndex g = 0; whole && g < count; ++g) whole = values[g] == std::floor(values[g]);
    if (!whole) return;
    first_ = first;
    span_ = last - first + 1;
    whole_ = true;
    // Sorted and distinct: as many levels as the range's numbers is all of them.
    if (double(count) == span_) return;
    table_.assign(std::size_t(span_), -1);
    for (RowIndex g = 0; g < count; ++g) table_[std::size_t(values[g] - first)] = std::int32_t(g);
}


namespace {

// A tile here is the range of rows to read; the columns are read in place.
struct RowSpan {
    RowIndex from = 0, to = 0;
};

template <typename T>
void readAs(const void* column, RowIndex from, RowIndex to, double* out) {
    const T* in = static_cast<const T*>(column) + from;
    for (RowIndex i = 0; i < to - from; ++i) out[i] = asBaseDouble(in[i]);
}

// Rows [from, to) of a column as doubles, NA markers as NA.
void readColumn(int type, const void* column, RowIndex from, RowIndex to, double* out) {
    switch (type) {
    case CHAR_TYPE: return readAs<signed char>(column, from, to, out);
    case SHORT_TYPE: return readAs<short>(column, from, to, out);
    case INT_TYPE: return readAs<int>(column, from, to, out);
    case FLOAT_TYPE: return readAs<float>(column, from, to, out);
    default: {
        const double* in = static_cast<const double*>(column) + from;
        std::copy(in, in + (to - from), out);
    }
    }
}

// A slot's buffers: the span's columns as doubles (x, then y, then the
// factors, each `height` long) and each used row's levels.
struct Columns {
    RowIndex height = 0;
    std::vector<double> values;
    std::vector<RowIndex> codes;  // height x factors
};

// Whether the row's mask, weight and offset let it in, before its columns
// are looked at.
bool rowWanted(const AbsorbedTable& t, RowIndex row) {
    if (t.mask && (t.mask[row] == 0 || t.mask[row] == NA_LOGICAL)) return false;
    if (t.use && !t.use[row]) return false;
    if (t.offset && std::isnan(t.offset[row])) return false;
    const double w = t.weights ? t.weights[row] : 1.0;
    return w > 0;  // false for a missing weight too
}

// Reads the span's columns: z (x, y less the offset) when `withZ`, the
// factors' values, and (once levels are known) their codes, -1 for every
// factor of a row the fit does not use.
void readSpan(const AbsorbedTable& t, const RowSpan& span, bool withZ, bool withCodes, Columns& c) {
    const RowIndex m = span.to - span.from, q = t.q(), K = RowIndex(t.factors.size());
    double* v = c.values.data();
    if (withZ) {
        for (std::size_t j = 0; j < t.x.size(); ++j) readColumn(t.elementType, t.x[j], span.from, span.to, v + j * c.height);
        if (t.y) {
            double* y = v + (q - 1) * c.height;
            readColumn(t.elementType, t.y, span.from, span.to, y);
            if (t.offset)
                for (RowIndex i = 0; i < m; ++i) y[i] -= t.offset[span.from + i];
        }
    }
    double* f = v + q * c.height;
    for (RowIndex k = 0; k < K; ++k) readColumn(t.elementType, t.factors[k], span.from, span.to, f + k * c.height);
    if (!withCodes) return;
    // Only when some row of the mask misses a value are x and y looked at.
    const bool checkZ = withZ && t.missing;
    for (RowIndex i = 0; i < m; ++i) {
        bool used = rowWanted(t, span.from + i);
        for (RowIndex j = 0; used && checkZ && j < q; ++j) used = !std::isnan(v[i + j * c.height]);
        // A row is used when each of its values has a level; the first
        // factor's code says so for all.
        RowIndex code = -1;
        for (RowIndex k = 0; used && k < K; ++k) {
            const RowIndex g = t.levels[k].code(f[i + k * c.height]);
            c.codes[i + k * c.height] = g;
            if (g < 0) used = false;
            if (k == 0) code = g;
        }
        c.codes[i] = used ? code : -1;
    }
}

RowTiles tilesOf(const AbsorbedTable& t, RowIndex partial) {
    RowTiles tiles(t.rows, t.q() + RowIndex(t.factors.size()));
    // A group's partial holds per-level sums: folding it costs its size, so
    // a group has enough rows that the fold is small beside them. The size
    // depends on the levels and columns alone, never on the threads.
    const RowIndex want = std::min<RowIndex>(RowIndex(1) << 20, std::max(tiles.groupRows, partial / 2));
    tiles.groupRows = (want + tiles.tileRows - 1) / tiles.tileRows * tiles.tileRows;
    return tiles;
}

// A group's partial is emptied in place before the group when it can be
// (a clear() of its own): a partial of per-level sums is megabytes, and
// made afresh per group it costs the allocation and its pages each time.
template <typename P, typename = void>
struct ClearedInPlace : std::false_type {};
template <typename P>
struct ClearedInPlace<P, std::void_t<decltype(std::declval<P&>().clear())>> : std::true_type {};

// Per-level sums held level by level, each level's values in a run of
// whole cache lines (`stride` doubles, a multiple of 8, the block aligned
// to 64 bytes), so that a row's update or read of its level touches the
// fewest lines and a prefetch of the level's first line brings all of it.
constexpr RowIndex lineDoubles = 8;

inline RowIndex levelStride(RowIndex width) {
    return (width + lineDoubles - 1) / lineDoubles * lineDoubles;
}

class LevelBlock {
public:
    LevelBlock() = default;
    LevelBlock(RowIndex levels, RowIndex stride) : size_(levels * stride) {
        const std::size_t bytes = std::size_t(std::max<RowIndex>(size_, 1)) * sizeof(double);
        // A block of megabytes is read and written at random, a line per
        // row: on pages of 2 MB its lines would take a few entries of the
        // TLB rather than one per 4 kB. Asked of Linux by madvise, the
        // one-factor fit of bench/fixed_effects.R took 0.16 s rather than
        // 0.27, but its first call 2 s, the kernel compacting memory to
        // find the pages; so the pages are not asked for (useLargePages)
        // and the blocks are only aligned for them.
        const bool large = bytes >= largeBlockBytes;
        void* at = nullptr;
        if (posix_memalign(&at, large ? largePageBytes : 64, large ? roundUp(bytes, largePageBytes) : bytes) != 0)
            throw std::bad_alloc();
        memory_.reset(static_cast<double*>(at));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (large && useLargePages) madvise(at, roundUp(bytes, largePageBytes), MADV_HUGEPAGE);
#endif
        clear();
    }
    double* data() { return memory_.get(); }
    const double* data() const { return memory_.get(); }
    RowIndex size() const { return size_; }
    void clear() { std::fill(data(), data() + size_, 0.0); }

private:
    static constexpr bool useLargePages = false;
    static constexpr std::size_t largePageBytes = std::size_t(1) << 21;
    static constexpr std::size_t largeBlockBytes = std::size_t(1) << 20;
    static std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    RowIndex size_ = 0;
    std::unique_ptr<double, Free> memory_;
};

// How many rows ahead a pass asks for the line of a row's level: enough to
// cover a miss to memory at a few nanoseconds a row.
constexpr RowIndex levelsAhead = 16;

inline void prefetchLevel(const double* line, bool write) {
#if defined(__GNUC__) || defined(__clang__)
    if (write) __builtin_prefetch(line, 1, 3);
    else __builtin_prefetch(line, 0, 3);
#else
    (void)line;
    (void)write;
#endif
}

// Runs add(row-in-span i, columns, partial) for each row of the span, on the
// pass template, finish(partial) on the group's thread after its last row,
// and fold(partial) in group order.
template <typename Partial, typename Add, typename Finish, typename Fold>
void overRowsFinished(const AbsorbedTable& t, RowIndex partialSize, bool withZ, bool withCodes, int threads,
                      const Poll& poll, Partial&& fresh, Add&& add, Finish&& finish, Fold&& fold) {
    const RowTiles tiles = tilesOf(t, partialSize);
    const RowIndex width = t.q() + RowIndex(t.factors.size());
    runPackedPass(
        tiles, threads, poll, [] { return std::unique_ptr<RowSpan>(new RowSpan()); },
        [](RowSpan& span, RowIndex from, RowIndex to) { span.from = from; span.to = to; }, fresh,
        [&](auto& partial) {
            using P = std::decay_t<decltype(partial)>;
            if constexpr (ClearedInPlace<P>::value) partial.clear();
            else partial = fresh();
        },
        [&] {
            Columns c;
            c.height = tiles.tileRows;
            c.values.assign(std::size_t(tiles.tileRows * width), 0.0);
            c.codes.assign(std::size_t(tiles.tileRows * t.factors.size()), -1);
            return c;
        },
        [&](RowSpan& span, Columns& c, auto& partial, RowIndex) {
            readSpan(t, span, withZ || (withCodes && t.missing), withCodes, c);
            for (RowIndex i = 0; i < span.to - span.from; ++i) add(span.from + i, i, c, partial);
            if (span.to == tiles.groupEnd(span.from / tiles.groupRows)) finish(partial);
        },
        fold);
}

template <typename Partial, typename Add, typename Fold>
void overRows(const AbsorbedTable& t, RowIndex partialSize, bool withZ, bool withCodes, int threads,
              const Poll& poll, Partial&& fresh, Add&& add, Fold&& fold) {
    overRowsFinished(t, partialSize, withZ, withCodes, threads, poll, std::forward<Partial>(fresh),
                     std::forward<Add>(add), [](auto&) {}, std::forward<Fold>(fold));
}

// A pass whose partial is a block of per-level sums (megabytes when levels
// are many) runs in lanes rather than groups: a lane is a run of whole
// tiles fixed by the rows and the partial's size alone, never by the
// threads, added in row order by the one thread that takes it. Each lane
// keeps its own partial to the end, where the lanes are folded in lane
// order element by element, the elements shared out among the threads:
// each sum is the same to the bit for any thread count, and no fold of
// megabytes waits on the calling thread. With groups, 1e7 rows of a factor
// of 1e5 levels made 25 partials of 6.4 MB zeroed and folded one by one on
// the calling thread while seven threads waited.
constexpr RowIndex mostLanes = 16;
// The lanes' partials together take at most this (one lane at least).
constexpr double laneBytes = double(std::size_t(1) << 30);

struct LanePlan {
    RowIndex tileRows = 0, laneRows = 0, lanes = 0;
};

LanePlan lanesOf(const AbsorbedTable& t, RowIndex partialSize) {
    const RowTiles tiles(t.rows, t.q() + RowIndex(t.factors.size()));
    LanePlan plan;
    plan.tileRows = tiles.tileRows;
    // A lane has rows enough that its adds outweigh zeroing and folding
    // its partial.
    const RowIndex least = std::max<RowIndex>({tiles.tileRows, partialSize / 2, RowIndex(1) << 16});
    const RowIndex byMemory = std::max<RowIndex>(1, RowIndex(laneBytes / (double(std::max<RowIndex>(partialSize, 1)) * 8)));
    const RowIndex want = std::clamp<RowIndex>(t.rows / least, 1, std::min(mostLanes, byMemory));
    const RowIndex perLane = (t.rows + want - 1) / want;
    plan.laneRows = std::max<RowIndex>(1, (perLane + plan.tileRows - 1) / plan.tileRows) * plan.tileRows;
    plan.lanes = t.rows == 0 ? 0 : (t.rows + plan.laneRows - 1) / plan.laneRows;
    return plan;
}

// Runs add(row, row-in-span, columns, partial) for every row of each lane
// into the lane's own partial (fresh() made on the lane's thread, so that
// its pages are first touched there) and returns the lanes' partials in
// lane order. poll(lanes done, lanes) runs on the calling thread only.
//
// On one thread the lanes run in lane order into one partial emptied in
// place (its clear()), each added by merge(into, lane) to a partial that
// starts at zero, and that one is returned: the same sums, in the same
// order, as the fold of them all, without a block of fresh pages per lane.
template <typename Fresh, typename Add, typename Merge>
auto overLanes(const AbsorbedTable& t, RowIndex partialSize, bool withZ, bool withCodes, int threads,
               const Poll& poll, Fresh&& fresh, Add&& add, Merge&& merge) -> std::vector<decltype(fresh())> {
    const LanePlan plan = lanesOf(t, partialSize);
    const RowIndex width = t.q() + RowIndex(t.factors.size());
    const auto lane = [&](RowIndex l, Columns& c, decltype(fresh())& part, const std::atomic<bool>& stop,
                          bool caller, RowIndex done) {
        const RowIndex end = std::min(t.rows, (l + 1) * plan.laneRows);
        for (RowIndex from = l * plan.laneRows; from < end && !stop.load(); from += plan.tileRows) {
            const RowSpan span{from, std::min(end, from + plan.tileRows)};
            readSpan(t, span, withZ || (withCodes && t.missing), withCodes, c);
            for (RowIndex i = 0; i < span.to - span.from; ++i) add(span.from + i, i, c, part);
            if (caller && poll) poll(done, plan.lanes);
        }
    };
    const auto scratch = [&] {
        Columns c;
        c.height = plan.tileRows;
        c.values.assign(std::size_t(plan.tileRows * width), 0.0);
        c.codes.assign(std::size_t(plan.tileRows * t.factors.size()), -1);
        return c;
    };
    if (checkedThreads(threads) == 1 && plan.lanes > 1) {
        std::vector<decltype(fresh())> all;
        all.push_back(fresh());
        auto part = fresh();
        Columns c = scratch();
        const std::atomic<bool> never(false);
        for (RowIndex l = 0; l < plan.lanes; ++l) {
            if (l > 0) part.clear();
            lane(l, c, part, never, true, l);
            merge(all[0], part);
        }
        if (poll) poll(plan.lanes, plan.lanes);
        return all;
    }
    std::vector<decltype(fresh())> parts(std::size_t(plan.lanes));
    std::atomic<RowIndex> next(0), finished(0);
    FirstFailure failure;
    const int team = int(std::max<RowIndex>(1, std::min<RowIndex>(checkedThreads(threads), plan.lanes)));
#pragma omp parallel num_threads(team)
    {
        const bool caller = threadNumber() == 0;
        try {
            Columns c = scratch();
            for (RowIndex l = next.fetch_add(1); l < plan.lanes && !failure.stopped(); l = next.fetch_add(1)) {
                auto& part = parts[std::size_t(l)];
                part = fresh();
                lane(l, c, part, failure.flag(), caller, finished.load());
                finished.fetch_add(1);
            }
        } catch (...) {
            failure.fail(std::current_exception());
        }
    }
    failure.rethrow();
    if (poll) poll(plan.lanes, plan.lanes);
    return parts;
}

// to[e] = 0 + from[0][e] + from[1][e] + ..., in that order, for e in [0,
// size): the lanes' blocks folded in lane order, the elements in fixed
// runs shared out among the threads. `to` may be from[0].
void foldInLaneOrder(const std::vector<const double*>& from, double* to, RowIndex size, int threads) {
    constexpr RowIndex run = 4096;
    const RowIndex runs = (size + run - 1) / run;
    const int team = int(std::max<RowIndex>(1, std::min<RowIndex>(threads, runs)));
#pragma omp parallel for num_threads(team) schedule(static)
    for (RowIndex r = 0; r < runs; ++r) {
        const RowIndex end = std::min(size, (r + 1) * run);
        for (RowIndex e = r * run; e < end; ++e) {
            double s = 0.0;
            for (const double* f : from) s += f[e];
            to[e] = s;
        }
    }
}

// Per-level blocks are held level by level inside the passes (a level's q
// values side by side), so that a row touches one cache line per factor
// rather than one per column; they come in and go out column by column.
std::vector<double> byLevel(const double* a, RowIndex G, RowIndex q) {
    std::vector<double> out(std::size_t(G * q));
    for (RowIndex j = 0; j < q; ++j)
        for (RowIndex g = 0; g < G; ++g) out[g * q + j] = a[g + j * G];
    return out;
}

// From level by level (`stride` values a level, q of them wanted) to
// column by column.
std::vector<double> byColumn(const double* a, RowIndex G, RowIndex q, RowIndex stride) {
    std::vector<double> out(std::size_t(G * q));
    for (RowIndex g = 0; g < G; ++g)
        for (RowIndex j = 0; j < q; ++j) out[g + j * G] = a[g * stride + j];
    return out;
}

std::vector<double> byColumn(const double* a, RowIndex G, RowIndex q) { return byColumn(a, G, q, q); }

std::vector<std::vector<double>> effectsByLevel(const AbsorbedTable& t, const std::vector<const double*>& effects,
                                                RowIndex q) {
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k < effects.size(); ++k) out.push_back(byLevel(effects[k], t.levels[k].count(), q));
    return out;
}

bool usedRow(const AbsorbedTable& t, const Columns& c, RowIndex i) {
    return c.codes.empty() || c.codes[i] >= 0;
}

// Whether a row of the mask misses a value, as absorbedRows counts it: of
// x, y (less the offset), a factor, the weight or the offset.
bool missesValue(const AbsorbedTable& t, const Columns& c, RowIndex row, RowIndex i) {
    if (t.mask && (t.mask[row] == 0 || t.mask[row] == NA_LOGICAL)) return false;
    if (t.weights && std::isnan(t.weights[row])) return true;
    if (t.offset && std::isnan(t.offset[row])) return true;
    const RowIndex width = t.q() + RowIndex(t.factors.size());
    for (RowIndex j = 0; j < width; ++j)
        if (std::isnan(c.values[i + j * c.height])) return true;
    return false;
}

}  // namespace

namespace {

// Per factor, the least and greatest value of the rows seen and whether
// every one is whole, with the rows of the mask left out for a missing
// value: a group's partial of absorbedRows and absorbedRange alike.
struct Extremes {
    RowIndex dropped = 0;
    std::vector<double> least, greatest;
    std::vector<char> whole;
    explicit Extremes(RowIndex K = 0)
        : least(std::size_t(K), std::numeric_limits<double>::infinity()),
          greatest(std::size_t(K), -std::numeric_limits<double>::infinity()), whole(std::size_t(K), 1) {}
    // The row's factors, at `at` in the span's columns.
    void see(const Columns& c, RowIndex i, RowIndex at) {
        for (std::size_t k = 0; k < least.size(); ++k) {
            const double v = c.values[i + (at + RowIndex(k)) * c.height];
            least[k] = std::min(least[k], v);
            greatest[k] = std::max(greatest[k], v);
            if (v != std::floor(v)) whole[k] = 0;
        }
    }
    void fold(const Extremes& p) {
        dropped += p.dropped;
        for (std::size_t k = 0; k < least.size(); ++k) {
            least[k] = std::min(least[k], p.least[k]);
            greatest[k] = std::max(greatest[k], p.greatest[k]);
            if (!p.whole[k]) whole[k] = 0;
        }
    }
    AbsorbedRows rows() const {
        AbsorbedRows out;
        out.dropped = dropped;
        out.incomplete = dropped > 0;
        out.least = least;
        out.greatest = greatest;
        out.whole.assign(whole.begin(), whole.end());
        return out;
    }
};

}  // namespace

AbsorbedRows absorbedRows(const AbsorbedTable& t, int threads, const Poll& poll) {
    const RowIndex K = RowIndex(t.factors.size()), q = t.q();
    Extremes all(K);
    overRows(
        t, 0, true, false, threads, poll, [&] { return Extremes(K); },
        [&](RowIndex row, RowIndex i, const Columns& c, Extremes& p) {
            const bool wanted = !t.mask || (t.mask[row] != 0 && t.mask[row] != NA_LOGICAL);
            bool complete = true;
            for (RowIndex j = 0; j < q + K && complete; ++j) complete = !std::isnan(c.values[i + j * c.height]);
            const double w = t.weights ? t.weights[row] : 1.0;
            if (std::isnan(w)) complete = false;
            if (t.offset && std::isnan(t.offset[row])) complete = false;
            if (wanted && !complete) ++p.dropped;
            if (!(wanted && complete && w > 0) || (t.use && !t.use[row])) return;
            p.see(c, i, q);
        },
        [&](const Extremes& p) { all.fold(p); });
    return all.rows();
}

AbsorbedLevels absorbedLevels(const AbsorbedTable& tIn, const AbsorbedRows& rows, bool singletons, int threads,
                              const Poll& poll) {
    const RowIndex K = RowIndex(tIn.factors.size());
    AbsorbedTable t = tIn;
    // The levels still in: at first every whole number of the range.
    std::vector<std::vector<double>> in(K);
    for (RowIndex k = 0; k < K; ++k)
        for (double v = rows.least[k]; v <= rows.greatest[k]; ++v) in[k].push_back(v);
    struct Part {
        std::vector<double> counts;
        RowIndex first = 0;
        RowIndex none = 0;  // the first row's mark of none yet: the table's rows
        void clear() {
            std::fill(counts.begin(), counts.end(), 0.0);
            first = none;
        }
    };
    AbsorbedLevels out;
    RowIndex firstRow = t.rows, before = -1;
    for (;;) {
        t.levels.clear();
        std::vector<RowIndex> offset(K + 1, 0);
        for (RowIndex k = 0; k < K; ++k) {
            t.levels.emplace_back(in[k].data(), RowIndex(in[k].size()));
            offset[k + 1] = offset[k] + RowIndex(in[k].size());
        }
        std::vector<double> counts(offset[K], 0.0);
        firstRow = t.rows;
        overRows(
            t, offset[K], false, true, threads, poll,
            [&] {
                Part p;
                p.counts.assign(offset[K], 0.0);
                p.first = p.none = t.rows;
                return p;
            },
            [&](RowIndex row, RowIndex i, const Columns& c, Part& p) {
                if (!usedRow(t, c, i)) return;
                if (p.first == t.rows) p.first = row;
                for (RowIndex k = 0; k < K; ++k) p.counts[offset[k] + c.codes[i + k * c.height]] += 1;
            },
            [&](const Part& p) {
                for (RowIndex e = 0; e < offset[K]; ++e) counts[e] += p.counts[e];
                firstRow = std::min(firstRow, p.first);
            });
        RowIndex used = 0;
        for (RowIndex e = 0; e < offset[1]; ++e) used += RowIndex(counts[e]);
        if (before < 0) before = used;
        out.used = used;
        bool single = false;
        for (RowIndex e = 0; singletons && !single && e < offset[K]; ++e) single = counts[e] == 1;
        // Every level left keeps at least one row (two, when singletons go).
        const double least = single ? 2 : 1;
        RowIndex gone = 0;
        for (RowIndex k = 0; k < K; ++k) {
            std::vector<double> kept;
            for (std::size_t e = 0; e < in[k].size(); ++e)
                if (counts[offset[k] + RowIndex(e)] >= least) kept.push_back(in[k][e]);
                else if (k == 0) gone += RowIndex(counts[e]);
            in[k].swap(kept);
        }
        if (!single) break;
        // With one factor, a level of one row leaving changes no other
        // level's count: one round is all, unless the fit's first row was
        // such a level's, when a round more finds the first row left.
        if (K == 1) {
            out.used = used - gone;
            double value;
            readColumn(t.elementType, t.factors[0], firstRow, firstRow + 1, &value);
            if (std::binary_search(in[0].begin(), in[0].end(), value)) break;
        }
    }
    out.singletons = before - out.used;
    out.levels = in;
    out.first.assign(K, 0);
    if (firstRow < t.rows)
        for (RowIndex k = 0; k < K; ++k) {
            double value;
            readColumn(t.elementType, t.factors[k], firstRow, firstRow + 1, &value);
            out.first[k] = RowIndex(std::lower_bound(out.levels[k].begin(), out.levels[k].end(), value) -
                                    out.levels[k].begin());
        }
    return out;
}

AbsorbedSums absorbedSums(const AbsorbedTable& t, int threads, const Poll& poll, double pairBound, bool counts) {
    const RowIndex K = RowIndex(t.factors.size()), q = t.q();
    // A level's w z then w (then its count of rows), padded to whole lines:
    // 8 values in one line for five regressors.
    const RowIndex stride = levelStride(q + 1 + (counts ? 1 : 0));
    RowIndex levelValues = 0;
    for (RowIndex k = 0; k < K; ++k) levelValues += t.levels[k].count() * stride;
    const RowIndex gramAt = 0, totalAt = gramAt + q * q, size = totalAt + 3;
    // The pairs of factors whose tables are collected.
    std::vector<std::pair<RowIndex, RowIndex>> tablePairs;
    if (pairBound > 0)
        for (RowIndex k = 0; k < K; ++k)
            for (RowIndex l = k + 1; l < K; ++l) tablePairs.emplace_back(k, l);
    const std::size_t T = tablePairs.size();
    const auto blocks = [&] {
        std::vector<LevelBlock> out;
        for (RowIndex k = 0; k < K; ++k) out.emplace_back(t.levels[k].count(), stride);
        return out;
    };
    struct SumsPartial {
        std::vector<LevelBlock> levels;
        std::vector<double> s;
        std::vector<PairRun> runs;
        RowIndex first = 0, none = 0, dropped = 0;
        void clear() {
            for (LevelBlock& b : levels) b.clear();
            std::fill(s.begin(), s.end(), 0.0);
            for (auto& run : runs) run.clear();
            first = none;
            dropped = 0;
        }
    };
    RowIndex firstRow = t.rows, dropped = 0;
    std::vector<LevelBlock> levelSums = blocks();
    std::vector<double> result(size, 0.0);
    std::vector<std::vector<PairRun>> runs(T);
    double collected = 0;
    // Read by the groups' threads: once over, they stop collecting. Whether
    // it is over is decided in group order by the fold alone.
    std::atomic<bool> over(false);
    const auto addRow = [&](RowIndex row, RowIndex i, const Columns& c, SumsPartial& part) {
        // The lines of the rows a few ahead are on their way while this
        // one is added (the codes of the whole tile are known).
        if (i + levelsAhead < c.height)
            for (RowIndex k = 0; k < K; ++k) {
                const RowIndex ahead = c.codes[i + levelsAhead + k * c.height];
                if (ahead >= 0) prefetchLevel(part.levels[k].data() + ahead * stride, true);
            }
        if (counts && t.missing && !usedRow(t, c, i) && missesValue(t, c, row, i)) ++part.dropped;
        if (!usedRow(t, c, i)) return;
        if (part.first == part.none) part.first = row;
        std::vector<double>& s = part.s;
        const double w = t.weights ? t.weights[row] : 1.0;
        const double* z = c.values.data() + i;
        for (RowIndex k = 0; k < K; ++k) {
            const RowIndex g = c.codes[i + k * c.height];
            double* a = part.levels[k].data() + g * stride;
            for (RowIndex j = 0; j < q; ++j) a[j] += w * z[j * c.height];
            a[q] += w;
            if (counts) a[q + 1] += 1;
        }
        double* gram = s.data() + gramAt;
        for (RowIndex a = 0; a < q; ++a) {
            const double wz = w * z[a * c.height];
            for (RowIndex b = 0; b <= a; ++b) gram[b + a * q] += wz * z[b * c.height];
        }
        s[totalAt] += 1;
        s[totalAt + 1] += w;
        s[totalAt + 2] += w * z[(q - 1) * c.height];
        if (T && !over.load(std::memory_order_relaxed))
            for (std::size_t e = 0; e < T; ++e)
                part.runs[e].push_back({std::int32_t(c.codes[i + tablePairs[e].first * c.height]),
                                        std::int32_t(c.codes[i + tablePairs[e].second * c.height]), w});
    };
    const auto fresh = [&] {
        SumsPartial p;
        p.levels = blocks();
        p.s.assign(size, 0.0);
        p.runs.resize(T);
        p.first = p.none = t.rows;
        return p;
    };
    if (!T) {
        // No tables of pairs, whose bound is judged in group order: lanes.
        const auto merge = [&](SumsPartial& into, const SumsPartial& part) {
            for (RowIndex k = 0; k < K; ++k) {
                double* to = into.levels[k].data();
                const double* from = part.levels[k].data();
                for (RowIndex e = 0; e < into.levels[k].size(); ++e) to[e] += from[e];
            }
            for (RowIndex e = 0; e < size; ++e) into.s[e] += part.s[e];
            into.first = std::min(into.first, part.first);
            into.dropped += part.dropped;
        };
        std::vector<SumsPartial> parts =
            overLanes(t, levelValues + size, true, true, threads, poll, fresh, addRow, merge);
        for (RowIndex k = 0; k < K && !parts.empty(); ++k) {
            std::vector<const double*> from;
            for (const SumsPartial& part : parts) from.push_back(part.levels[k].data());
            foldInLaneOrder(from, levelSums[k].data(), levelSums[k].size(), threads);
        }
        for (const SumsPartial& part : parts) {
            for (RowIndex e = 0; e < size; ++e) result[e] += part.s[e];
            firstRow = std::min(firstRow, part.first);
            dropped += part.dropped;
        }
    } else {
        overRowsFinished(
            t, levelValues + size, true, true, threads, poll, fresh, addRow,
            [&](SumsPartial& part) {
                if (over.load(std::memory_order_relaxed)) return;
                for (auto& run : part.runs) reducePairRun(run);
            },
            [&](SumsPartial& part) {
                for (RowIndex k = 0; k < K; ++k) {
                    double* to = levelSums[k].data();
                    const double* from = part.levels[k].data();
                    for (RowIndex e = 0; e < levelSums[k].size(); ++e) to[e] += from[e];
                }
                for (RowIndex e = 0; e < size; ++e) result[e] += part.s[e];
                firstRow = std::min(firstRow, part.first);
                dropped += part.dropped;
                if (!T || over.load()) return;
                for (std::size_t e = 0; e < T; ++e) {
                    collected += double(part.runs[e].size());
                    runs[e].push_back(std::move(part.runs[e]));
                }
                if (collected > pairBound) {
                    over.store(true);
                    std::vector<std::vector<PairRun>>(T).swap(runs);
                }
            });
    }
    AbsorbedSums out;
    for (RowIndex k = 0; k < K; ++k)
        out.sums.push_back(byColumn(levelSums[k].data(), t.levels[k].count(), q + 1 + (counts ? 1 : 0), stride));
    out.firstRow = firstRow;
    out.dropped = dropped;
    out.gram.assign(result.begin() + gramAt, result.begin() + totalAt);
    for (RowIndex a = 0; a < q; ++a)
        for (RowIndex b = 0; b < a; ++b) out.gram[a + b * q] = out.gram[b + a * q];
    out.count = result[totalAt];
    out.weight = result[totalAt + 1];
    out.weightedY = result[totalAt + 2];
    out.pairsOver = over.load();
    if (T && !out.pairsOver)
        for (std::size_t e = 0; e < T; ++e)
            out.pairs.push_back(mergePairRuns(runs[e], t.levels[tablePairs[e].first].count(),
                                              t.levels[tablePairs[e].second].count(), threads));
    return out;
}

AbsorbedRows absorbedRange(const AbsorbedTable& t, int threads, const Poll& poll) {
    const RowIndex K = RowIndex(t.factors.size()), q = t.q();
    Extremes all(K);
    overRows(
        t, 0, false, false, threads, poll, [&] { return Extremes(K); },
        [&](RowIndex row, RowIndex i, const Columns& c, Extremes& p) {
            if (!rowWanted(t, row)) return;
            for (RowIndex k = 0; k < K; ++k)
                if (std::isnan(c.values[i + (q + k) * c.height])) return;
            p.see(c, i, q);
        },
        [&](const Extremes& p) { all.fold(p); });
    AbsorbedRows out = all.rows();
    out.dropped = 0;
    out.incomplete = false;
    return out;
}

bool absorbedOneFactor(const AbsorbedTable& tIn, const AbsorbedRows& rows, bool singletons, int threads,
                       const Poll& poll, AbsorbedLevels& lv, AbsorbedSums& out) {
    if (tIn.factors.size() != 1 || !(rows.greatest[0] >= rows.least[0]) || !rows.whole[0] ||
        rows.greatest[0] - rows.least[0] + 1 > largestRange)
        return false;
    AbsorbedTable t = tIn;
    std::vector<double> range;
    for (double v = rows.least[0]; v <= rows.greatest[0]; ++v) range.push_back(v);
    t.levels.clear();
    t.levels.emplace_back(range.data(), RowIndex(range.size()));
    AbsorbedSums s = absorbedSums(t, threads, poll, 0, true);
    const RowIndex q = t.q(), R = RowIndex(range.size());
    // R x (q + 2), column-major: w z, w, the count of rows.
    const double* S = s.sums[0].data();
    const auto at = [&](RowIndex g, RowIndex j) { return S[g + j * R]; };
    std::vector<RowIndex> kept;
    double before = 0, used = 0;
    for (RowIndex g = 0; g < R; ++g) {
        const double count = at(g, q + 1);
        before += count;
        if (count == 0) continue;
        if (singletons && count == 1) {
            // The level's sums are its one row's: w z, and w z z' = (w z)(w z)' / w.
            const double w = at(g, q);
            for (RowIndex b = 0; b < q; ++b)
                for (RowIndex a = 0; a < q; ++a) s.gram[a + b * q] -= at(g, a) * at(g, b) / w;
            s.count -= 1;
            s.weight -= w;
            s.weightedY -= at(g, q - 1);
            continue;
        }
        kept.push_back(g);
        used += count;
    }
    const RowIndex G = RowIndex(kept.size());
    lv.levels.assign(1, std::vector<double>(std::size_t(G)));
    for (RowIndex e = 0; e < G; ++e) lv.levels[0][e] = range[kept[e]];
    lv.used = RowIndex(used);
    lv.singletons = RowIndex(before - used);
    out = AbsorbedSums();
    out.sums.assign(1, std::vector<double>(std::size_t(G * (q + 1))));
    for (RowIndex j = 0; j <= q; ++j)
        for (RowIndex e = 0; e < G; ++e) out.sums[0][e + j * G] = at(kept[e], j);
    out.gram = s.gram;
    out.count = s.count;
    out.weight = s.weight;
    out.weightedY = s.weightedY;
    out.dropped = s.dropped;
    // The fit's first row: the pass's first row used, unless its level was
    // a singleton's, then the next row used whose level is left.
    const FactorLevels left(lv.levels[0].data(), G);
    const auto usedLevel = [&](RowIndex row) -> RowIndex {
        if (!rowWanted(t, row)) return -1;
        double v;
        if (t.missing) {
            for (const void* x : t.x) {
                readColumn(t.elementType, x, row, row + 1, &v);
                if (std::isnan(v)) return -1;
            }
            readColumn(t.elementType, t.y, row, row + 1, &v);
            if (std::isnan(v)) return -1;
        }
        readColumn(t.elementType, t.factors[0], row, row + 1, &v);
        return left.code(v);
    };
    lv.first.assign(1, 0);
    if (G > 0)
        for (RowIndex row = s.firstRow; row < t.rows; ++row) {
            const RowIndex g = usedLevel(row);
            if (g >= 0) {
                lv.first[0] = g;
                break;
            }
        }
    return true;
}

namespace {

// r = z - sum_k a_k[level] for the row, into r (q values).
void demeaned(const Columns& c, RowIndex i, const std::vector<std::vector<double>>& effects, RowIndex q,
              double* r) {
    for (RowIndex j = 0; j < q; ++j) r[j] = c.values[i + j * c.height];
    for (std::size_t k = 0; k < effects.size(); ++k) {
        const double* a = effects[k].data() + c.codes[i + k * c.height] * q;
        for (RowIndex j = 0; j < q; ++j) r[j] -= a[j];
    }
}

}  // namespace

std::vector<double> absorbedGram(const AbsorbedTable& t, const std::vector<const double*>& effectsIn, int threads,
                                 const Poll& poll) {
    const RowIndex q = t.q();
    const auto effects = effectsByLevel(t, effectsIn, q);
    std::vector<double> gram(q * q, 0.0), r(q);
    struct Part {
        std::vector<double> gram, r;
    };
    overRows(
        t, q * q, true, true, threads, poll,
        [&] {
            Part p;
            p.gram.assign(q * q, 0.0);
            p.r.assign(q, 0.0);
            return p;
        },
        [&](RowIndex row, RowIndex i, const Columns& c, Part& p) {
            if (!usedRow(t, c, i)) return;
            const double w = t.weights ? t.weights[row] : 1.0;
            demeaned(c, i, effects, q, p.r.data());
            for (RowIndex a = 0; a < q; ++a) {
                const double wr = w * p.r[a];
                for (RowIndex b = 0; b <= a; ++b) p.gram[b + a * q] += wr * p.r[b];
            }
        },
        [&](const Part& p) {
            for (RowIndex e = 0; e < q * q; ++e) gram[e] += p.gram[e];
        });
    for (RowIndex a = 0; a < q; ++a)
        for (RowIndex b = 0; b < a; ++b) gram[a + b * q] = gram[b + a * q];
    return gram;
}

AbsorbedScores absorbedScores(const AbsorbedTable& t, const std::vector<const double*>& effectsIn, const double* b,
                              double ybar, int threads, const Poll& poll) {
    const RowIndex q = t.q(), p = q - 1, K = RowIndex(t.factors.size()), G1 = t.levels[0].count();
    // The effects are read, and the first factor's scores added, a level at
    // a time in whole lines, asked for a few rows ahead: these tables are
    // far past a core's cache when levels are many.
    const RowIndex effectStride = levelStride(q), clusterStride = levelStride(p);
    std::vector<LevelBlock> effects;
    for (RowIndex k = 0; k < K; ++k) {
        const RowIndex G = t.levels[k].count();
        effects.emplace_back(G, effectStride);
        double* to = effects.back().data();
        for (RowIndex j = 0; j < q; ++j)
            for (RowIndex g = 0; g < G; ++g) to[g * effectStride + j] = effectsIn[k][g + j * G];
    }
    const RowIndex meatAt = 2, size = meatAt + p * p;
    struct ScoresPartial {
        std::vector<double> s, r;
        LevelBlock cluster;
        void clear() {
            std::fill(s.begin(), s.end(), 0.0);
            cluster.clear();
        }
    };
    std::vector<double> result(size, 0.0);
    const auto fresh = [&] {
        ScoresPartial part;
        part.s.assign(size, 0.0);
        part.r.assign(q, 0.0);
        part.cluster = LevelBlock(G1, clusterStride);
        return part;
    };
    const auto addRow = [&](RowIndex row, RowIndex i, const Columns& c, ScoresPartial& part) {
        if (i + levelsAhead < c.height) {
            const RowIndex ahead = c.codes[i + levelsAhead];
            if (ahead >= 0) {
                prefetchLevel(part.cluster.data() + ahead * clusterStride, true);
                prefetchLevel(effects[0].data() + ahead * effectStride, false);
                for (RowIndex k = 1; k < K; ++k) {
                    const RowIndex g = c.codes[i + levelsAhead + k * c.height];
                    if (g >= 0) prefetchLevel(effects[k].data() + g * effectStride, false);
                }
            }
        }
        if (!usedRow(t, c, i)) return;
        const double w = t.weights ? t.weights[row] : 1.0;
        double* r = part.r.data();
        for (RowIndex j = 0; j < q; ++j) r[j] = c.values[i + j * c.height];
        for (RowIndex k = 0; k < K; ++k) {
            const double* a = effects[k].data() + c.codes[i + k * c.height] * effectStride;
            for (RowIndex j = 0; j < q; ++j) r[j] -= a[j];
        }
        double e = r[p];
        for (RowIndex j = 0; j < p; ++j) e -= r[j] * b[j];
        double* s = part.s.data();
        const double y = c.values[i + p * c.height] - ybar;
        s[0] += w * e * e;
        s[1] += w * y * y;
        const double we = w * e;
        for (RowIndex a = 0; a < p; ++a) r[a] *= we;
        double* meat = s + meatAt;
        for (RowIndex a = 0; a < p; ++a)
            for (RowIndex bb = 0; bb <= a; ++bb) meat[bb + a * p] += r[a] * r[bb];
        double* cl = part.cluster.data() + c.codes[i] * clusterStride;
        for (RowIndex a = 0; a < p; ++a) cl[a] += r[a];
    };
    const auto merge = [&](ScoresPartial& into, const ScoresPartial& part) {
        for (RowIndex e = 0; e < size; ++e) into.s[e] += part.s[e];
        double* to = into.cluster.data();
        const double* from = part.cluster.data();
        for (RowIndex e = 0; e < into.cluster.size(); ++e) to[e] += from[e];
    };
    std::vector<ScoresPartial> parts = overLanes(t, size + G1 * clusterStride, true, true, threads, poll, fresh, addRow, merge);
    LevelBlock cluster(G1, clusterStride);
    std::vector<const double*> from;
    for (const ScoresPartial& part : parts) {
        for (RowIndex e = 0; e < size; ++e) result[e] += part.s[e];
        from.push_back(part.cluster.data());
    }
    if (!parts.empty()) foldInLaneOrder(from, cluster.data(), cluster.size(), threads);
    AbsorbedScores out;
    out.rss = result[0];
    out.tss = result[1];
    out.meat.assign(result.begin() + meatAt, result.begin() + size);
    for (RowIndex a = 0; a < p; ++a)
        for (RowIndex bb = 0; bb < a; ++bb) out.meat[a + bb * p] = out.meat[bb + a * p];
    out.cluster = byColumn(cluster.data(), G1, p, clusterStride);
    return out;
}

std::vector<std::vector<double>> absorbedApply(const AbsorbedTable& t, const std::vector<const double*>& vIn,
                                               RowIndex q, int threads, const Poll& poll) {
    const RowIndex K = RowIndex(t.factors.size());
    const auto v = effectsByLevel(t, vIn, q);
    std::vector<RowIndex> offset(K + 1, 0);
    for (RowIndex k = 0; k < K; ++k) offset[k + 1] = offset[k] + t.levels[k].count() * q;
    struct Part {
        std::vector<double> s, r;
        void clear() { std::fill(s.begin(), s.end(), 0.0); }
    };
    std::vector<double> result(offset[K], 0.0);
    overRows(
        t, offset[K], false, true, threads, poll,
        [&] {
            Part part;
            part.s.assign(offset[K], 0.0);
            part.r.assign(q, 0.0);
            return part;
        },
        [&](RowIndex row, RowIndex i, const Columns& c, Part& part) {
            if (!usedRow(t, c, i)) return;
            double* r = part.r.data();
            std::fill(r, r + q, 0.0);
            for (RowIndex k = 0; k < K; ++k) {
                const double* a = v[k].data() + c.codes[i + k * c.height] * q;
                for (RowIndex j = 0; j < q; ++j) r[j] += a[j];
            }
            const double w = t.weights ? t.weights[row] : 1.0;
            for (RowIndex k = 0; k < K; ++k) {
                double* s = part.s.data() + offset[k] + c.codes[i + k * c.height] * q;
                for (RowIndex j = 0; j < q; ++j) s[j] += w * r[j];
            }
        },
        [&](const Part& part) {
            for (RowIndex e = 0; e < offset[K]; ++e) result[e] += part.s[e];
        });
    std::vector<std::vector<double>> out;
    for (RowIndex k = 0; k < K; ++k) out.push_back(byColumn(result.data() + offset[k], t.levels[k].count(), q));
    return out;
}

}  // namespace Kestrova
