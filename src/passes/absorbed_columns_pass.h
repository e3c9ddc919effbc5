// The passes of a fit with absorbed fixed effects that read the columns of
// one big.matrix in place: which rows the fit uses and the factors' levels;
// the per-level sums of w [x y 1] with the Gram of w [x y]; the Gram of the
// demeaned rows; the residuals' scores; and one sweep's D'WD v. Every
// element type is read (its NA marker taken as missing) and both storages,
// one block or separated columns, since the columns come as one pointer
// each. Tiles of rows run on the pass template (tile_pass.h), their
// partials folded in group order, so each result is the same to the bit for
// any thread count.
#ifndef KESTROVA_ABSORBED_COLUMNS_PASS_H
#define KESTROVA_ABSORBED_COLUMNS_PASS_H

#include "../accumulators/level_pairs.h"
#include "../engine/poll.h"
#include "../engine/row_tiles.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Kestrova {

// A factor's sorted levels and how a row's value finds its level: a table
// from value - first to the level when the levels are whole numbers over a
// range of modest size, a binary search otherwise.
class FactorLevels {
public:
    FactorLevels(const double* values, RowIndex count);
    RowIndex count() const { return count_; }
    // The 0-based level of a value, or -1 when it is none of them. Inline:
    // every pass asks it of every row, and a call per row cost a sixth of
    // the one-factor fit.
    RowIndex code(double value) const {
        if (whole_) {
            const double at = value - first_;
            if (!(at >= 0 && at < span_)) return -1;
            const std::size_t i = std::size_t(at);
            if (double(i) != at) return -1;
            return table_.empty() ? RowIndex(i) : table_[i];
        }
        const double* end = values_ + count_;
        const double* at = std::lower_bound(values_, end, value);
        return at == end || *at != value ? -1 : RowIndex(at - values_);
    }

private:
    const double* values_;
    RowIndex count_;
    double first_ = 0, span_ = 0;
    bool whole_ = false;
    // Empty when the levels are every whole number of their range: a
    // level is then its value less the first, with no table to look in
    // (a table of 1e5 levels is past a core's cache beside a pass's sums,
    // and its look-up was half the time of reading a tile).
    std::vector<std::int32_t> table_;
};

struct AbsorbedTable {
    int elementType = 0;                 // bigmemory's code, for every column
    RowIndex rows = 0;
    std::vector<const void*> x;          // the regressors' columns
    const void* y = nullptr;             // the response's column, or null for none
    std::vector<const void*> factors;    // the factors' columns
    const double* weights = nullptr;     // per row, or null for 1
    const double* offset = nullptr;      // per row, subtracted from y, or null
    const int* mask = nullptr;           // per row: the caller's subset (R logical), or null for all
    const int* use = nullptr;            // per row: nonzero for a row of the fit when R read the rows, or null
    // Whether a row of the mask may miss a value of x or y: a pass that
    // needs neither reads them all the same, to leave such rows out.
    bool missing = true;
    std::vector<FactorLevels> levels;    // per factor, once known
    RowIndex q() const { return RowIndex(x.size()) + (y ? 1 : 0); }
};

// No pass keeps a vector of the rows: each decides a row's use from what it
// reads. A row is used when the mask holds it, its weight is above 0, its
// weight, offset and every column read are present, and (once levels are
// known) each factor's value is one of its levels: the level of a dropped
// singleton is none of them, so its rows are out.
//
// Counts in `dropped` the rows of the mask left out for a missing value,
// and sets `incomplete` when there is one. Per factor, the least and
// greatest value over the rows used and whether every one is a whole
// number.
struct AbsorbedRows {
    RowIndex dropped = 0;
    bool incomplete = false;
    std::vector<double> least, greatest;
    std::vector<bool> whole;
};
AbsorbedRows absorbedRows(const AbsorbedTable& t, int threads, const Poll& poll);

// The levels of each factor over the rows used (whole numbers between the
// least and greatest of `rows`), once the rows of singletons, levels of one
// row, have left when asked; the rows left and the 0-based levels of the
// first of them. Singletons go by rounds, one pass each: a level of one
// row leaves, then the counts are taken again over the rows whose levels
// are all left, until no level has one row.
struct AbsorbedLevels {
    std::vector<std::vector<double>> levels;
    std::vector<RowIndex> first;
    RowIndex singletons = 0, used = 0;
};
AbsorbedLevels absorbedLevels(const AbsorbedTable& t, const AbsorbedRows& rows, bool singletons, int threads,
                              const Poll& poll);

// Per factor: the per-level sums (G_k x (q + 1), column-major: w z then w)
// of the rows used; the Gram of w z z' (q x q, both triangles); and the
// count, the sum of w and of w y. With `pairBound` above 0 and two factors
// or more, also the tables of level pairs (level_pairs.h) of every pair of
// factors (k < l), in the order (0,1), (0,2), ..., (1,2), ...: none, with
// `pairsOver` set, once the pairs collected group by group pass the bound,
// so that the memory they take stays within about 16 bytes per pair of it.
struct AbsorbedSums {
    std::vector<std::vector<double>> sums;
    std::vector<double> gram;
    double count = 0, weight = 0, weightedY = 0;
    std::vector<LevelPairs> pairs;
    bool pairsOver = false;
    // The first row used; with `counts` and a table that may miss values,
    // the rows of the mask that miss one, as AbsorbedRows counts them.
    RowIndex firstRow = 0, dropped = 0;
};
// With `counts`, each factor's sums have a column more, the level's count
// of rows. `firstRow` is the first row used.
AbsorbedSums absorbedSums(const AbsorbedTable& t, int threads, const Poll& poll, double pairBound = 0,
                          bool counts = false);

// What absorbedRows gives of the factors alone, reading no other column:
// the least and greatest value of each, and whether all are whole, over the
// rows of the mask with a weight above 0 and every factor present, a
// missing x or y not looked at (a range a little wide at worst). Leaves
// `dropped` 0.
AbsorbedRows absorbedRange(const AbsorbedTable& t, int threads, const Poll& poll);

// One factor, its levels and sums in one pass: the per-level sums are taken
// over every whole number between the least and greatest of `rows` (given
// a range of at most `largestRange` values), with each level's count of
// rows; the numbers of no row then leave, and with `singletons` the levels
// of one row too, taken out of the sums exactly (a singleton's sums are its
// one row: its w z z' leaves the Gram, its count, w and w y the totals),
// since with one factor no other level's count changes. Returns false, and
// nothing, when the range is wider.
constexpr double largestRange = double(1 << 18);
bool absorbedOneFactor(const AbsorbedTable& t, const AbsorbedRows& rows, bool singletons, int threads,
                       const Poll& poll, AbsorbedLevels& levels, AbsorbedSums& sums);

// The Gram (q x q, both triangles) of w r r', r = z - sum_k a_k[level],
// effects a_k G_k x q column-major.
std::vector<double> absorbedGram(const AbsorbedTable& t, const std::vector<const double*>& effects, int threads,
                                 const Poll& poll);

// With e = r_y - r_x b (r as above): the sum of w e^2, of w (y - ybar)^2,
// the meat sum of s s' with s = w e r_x (p x p), and the sums of s by level
// of the first factor (G_1 x p).
struct AbsorbedScores {
    double rss = 0, tss = 0;
    std::vector<double> meat, cluster;
};
AbsorbedScores absorbedScores(const AbsorbedTable& t, const std::vector<const double*>& effects, const double* b,
                              double ybar, int threads, const Poll& poll);

// One sweep: sums[k] (G_k x q) = D_k'W (sum_j D_j v_j), v_k G_k x q.
std::vector<std::vector<double>> absorbedApply(const AbsorbedTable& t, const std::vector<const double*>& v,
                                               RowIndex q, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
