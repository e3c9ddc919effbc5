/*
 * Reads a delimited text file into a column-major matrix file in two parallel passes. scanCsv
 * finds where the data begins and cuts it into blocks of whole lines with known row numbers;
 * readCsv then has workers split, convert and write the blocks independently, since a block's
 * first row fixes its place in the matrix. The layout must come from the same, unchanged file,
 * which readCsv checks by size and line counts. Workers share the descriptor, a block counter, the
 * factor levels and the record of the earliest problem.
 */
#include "csv_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrova {
namespace csv {

namespace {

// Holds the descriptor for one scope, so that every early return closes it. A failed open leaves
// fd negative, for the caller to test.
struct File {
    int fd = -1;
    explicit File(const std::string& path) { fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// The text comes from errno, so this has to be called before another library call can overwrite
// it.
Problem ioProblem(const std::string& what) {
    Problem p;
    p.what = Problem::Io;
    p.value = what + ": " + std::strerror(errno);
    return p;
}

// Reads exactly n bytes at offset, or says how many it could: fewer means
// the file is shorter than when it was scanned.
int64_t readAt(int fd, char* into, int64_t n, int64_t offset) {
    int64_t got = 0;
    while (got < n) {
        // pread takes its offset as an argument and leaves the descriptor's position alone, so
        // many threads can read through one descriptor. It may return fewer bytes than asked,
        // hence the loop.
        const ssize_t k = ::pread(fd, into + got, size_t(n - got), off_t(offset + got));
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Zero bytes is the end of the file: the short count goes back to the caller, which
        // compares it with n.
        if (k == 0) break;
        got += k;
    }
    return got;
}

// Runs body(worker) on `threads` threads and returns once all are done; the
// first exception of a worker is thrown again here. The first exception, a
// worker's or poll's, sets `stop`, which the bodies read to end early.
// While they run, the calling thread calls poll() every few milliseconds
// (the interrupt and the progress bar live there, on R's thread); when poll
// throws, the workers are joined before the exception leaves.
template <typename Body, typename Poll>
void onThreads(int threads, std::atomic<bool>& stop, Body body, Poll poll) {
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock, as is failure. It starts at the full count, so the wait below cannot end
    // before the workers have been counted out.
    int running = threads;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                body(t);
            } catch (...) {
                std::lock_guard<std::mutex> g(lock);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
            // Reached after a failure too: a worker that left without counting itself out would
            // keep the calling thread waiting for ever.
            std::lock_guard<std::mutex> g(lock);
            --running;
            wake.notify_all();
        });
    try {
        std::unique_lock<std::mutex> g(lock);
        while (running > 0) {
            // A worker's end wakes this early; otherwise the timeout keeps the calls of poll about
            // 20 ms apart.
            wake.wait_for(g, std::chrono::milliseconds(20));
            // poll runs without the lock, so a slow one does not hold up workers that are
            // finishing. When it throws, the lock is already free, and the joins below can
            // complete.
            g.unlock();
            poll();
            g.lock();
        }
    } catch (...) {
        // The workers refer to variables of this frame, and destroying a joinable std::thread
        // terminates the program, so they are stopped and joined before the exception goes on.
        stop = true;
        for (auto& th : pool) th.join();
        throw;
    }
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

// For work that needs no polling: the calling thread just waits.
template <typename Body>
void onThreads(int threads, std::atomic<bool>& stop, Body body) {
    onThreads(threads, stop, body, [] {});
}

}  // namespace

// Returns a layout whose blocks cover the data without gaps, in file order, each with its line
// count and the 0-based row of its first line. On failure problem is set and the layout is
// incomplete. Every line break counts as the end of a line, even one between quotes.
Layout scanCsv(const std::string& path, int threads, int64_t blockBytes, Problem& problem) {
    Layout layout;
    File file(path);
    if (file.fd < 0) {
        problem = ioProblem("cannot open it");
        return layout;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        problem = ioProblem("cannot read its size");
        return layout;
    }
    layout.size = int64_t(st.st_size);

    // The header's line break.
    std::vector<char> buffer(size_t(std::min<int64_t>(std::max<int64_t>(layout.size, 1), 1 << 20)));
    int64_t at = 0;
    // Holds unless a line break is found: a file of a single line is all header and has no data.
    layout.dataBegin = layout.size;
    while (at < layout.size) {
        const int64_t n = std::min<int64_t>(int64_t(buffer.size()), layout.size - at);
        if (readAt(file.fd, buffer.data(), n, at) != n) {
            problem = ioProblem("cannot read it");
            return layout;
        }
        const void* nl = std::memchr(buffer.data(), '\n', size_t(n));
        if (nl) {
            layout.dataBegin = at + (static_cast<const char*>(nl) - buffer.data()) + 1;
            break;
        }
        at += n;
    }

    // Line breaks at the very end end no line of data.
    int64_t dataEnd = layout.size;
    // Reads backwards from the end, a buffer at a time, until a byte that is no line break turns
    // up. Trailing empty lines are thereby dropped, and the last line of data is left without a
    // break of its own.
    while (dataEnd > layout.dataBegin) {
        const int64_t n = std::min<int64_t>(int64_t(buffer.size()), dataEnd - layout.dataBegin);
        if (readAt(file.fd, buffer.data(), n, dataEnd - n) != n) {
            problem = ioProblem("cannot read it");
            return layout;
        }
        int64_t k = n;
        while (k > 0 && (buffer[size_t(k - 1)] == '\n' || buffer[size_t(k - 1)] == '\r')) --k;
        dataEnd -= n - k;
        if (k > 0) break;
    }
    if (dataEnd <= layout.dataBegin) return layout;

    // Pieces of fixed size, counted in parallel; a block ends at the last
    // line break of a piece, so blocks are whole lines and about a piece long.
    const int64_t span = dataEnd - layout.dataBegin;
    // Rounded up, so the last piece may be shorter: 7 bytes in pieces of 4 make (7 + 3) / 4 = 2
    // pieces.
    const int64_t pieces = (span + blockBytes - 1) / blockBytes;
    // Each worker writes only the entries of the pieces it took, so these need no lock. A last of
    // -1 means that the piece has no line break.
    std::vector<int64_t> breaks(size_t(pieces), 0), last(size_t(pieces), -1);
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    onThreads(int(std::min<int64_t>(threads, pieces)), failed, [&](int) {
        std::vector<char> buf(static_cast<size_t>(blockBytes));
        for (int64_t k; (k = next++) < pieces && !failed;) {
            const int64_t from = layout.dataBegin + k * blockBytes;
            const int64_t n = std::min(blockBytes, dataEnd - from);
            // The size was read a moment ago, so a short read is taken as a file that changed.
            // Setting the flag also makes the other workers stop at their next piece.
            if (readAt(file.fd, buf.data(), n, from) != n) {
                failed = true;
                return;
            }
            int64_t count = 0, lastBreak = -1;
            const char* p = buf.data();
            const char* end = p + n;
            while (const void* nl = std::memchr(p, '\n', size_t(end - p))) {
                p = static_cast<const char*>(nl);
                ++count;
                // An offset in the file, not in the buffer, since the blocks are built from it
                // after the buffer is gone.
                lastBreak = from + (p - buf.data());
                ++p;
            }
            breaks[size_t(k)] = count;
            last[size_t(k)] = lastBreak;
        }
    });
    if (failed) {
        problem.what = Problem::Changed;
        return layout;
    }
    // Joins the pieces into blocks, in order. Take the header "a,b" and its break, then data from
    // byte 4 to 11, "1,2", a break and "3,4", in pieces of 4 bytes. Piece 0 has one break, at byte
    // 7, giving the block [4, 8) with 1 row from row 0. Piece 1 is the last, giving [8, 11) with 0
    // + 1 rows from row 1.
    int64_t begin = layout.dataBegin, counted = 0;
    for (int64_t k = 0; k < pieces; ++k) {
        counted += breaks[size_t(k)];
        if (k == pieces - 1) {
            // One more row than breaks, because the break after the last line was trimmed off
            // above.
            layout.blocks.push_back({begin, dataEnd, counted + 1, layout.rows});
            layout.rows += counted + 1;
        } else if (last[size_t(k)] >= 0) {
            // A piece without a break makes no block: begin stays where it is, and the long line
            // goes into the block of a later piece. The bytes after a piece's last break likewise
            // open the next block.
            layout.blocks.push_back({begin, last[size_t(k)] + 1, counted, layout.rows});
            layout.rows += counted;
            begin = last[size_t(k)] + 1;
            counted = 0;
        }
    }
    return layout;
}

namespace {

// Points into the line that was split, so it is valid only while that buffer is unchanged. The
// quotes around a quoted field are left out.
struct Field {
    const char* begin;
    const char* end;
    bool escaped;  // a quoted field with "" in it
};

// Splits [p, end) at sep, honouring double quotes; fields are trimmed of
// spaces and tabs that are not the separator. Returns false for a quote
// that is not closed on the line.
bool splitLine(const char* p, const char* end, char sep, std::vector<Field>& fields) {
    // At least one field comes out of any line whose quotes close: an empty line gives one empty
    // field, and "a," gives two, the second empty.
    fields.clear();
    // With a space or a tab as separator that character must not be trimmed, or empty fields would
    // vanish and the later columns would shift.
    const bool trimSpace = sep != ' ', trimTab = sep != '\t';
    auto blank = [&](char c) { return (c == ' ' && trimSpace) || (c == '\t' && trimTab); };
    for (;;) {
        while (p < end && blank(*p)) ++p;
        Field f{p, p, false};
        const char* after;
        if (p < end && *p == '"') {
            const char* s = p + 1;
            for (;;) {
                if (s >= end) return false;
                if (*s == '"') {
                    // A doubled quote stands for one quote and does not close the field. It is
                    // only flagged here; the reader of a factor collapses it.
                    if (s + 1 < end && s[1] == '"') {
                        f.escaped = true;
                        s += 2;
                        continue;
                    }
                    break;
                }
                ++s;
            }
            f.begin = p + 1;
            f.end = s;
            // Whatever stands between the closing quote and the next separator is passed over.
            after = s + 1;
            while (after < end && *after != sep) ++after;
        } else {
            // p never passes end; saying so keeps the compiler from reading
            // the length as possibly negative.
            const size_t left = p < end ? size_t(end - p) : 0;
            const void* at = left ? std::memchr(p, sep, left) : nullptr;
            after = at ? static_cast<const char*>(at) : end;
            const char* e = after;
            while (e > p && blank(e[-1])) --e;
            f.begin = p;
            f.end = e;
        }
        fields.push_back(f);
        if (after >= end) return true;
        p = after + 1;
    }
}

enum class Parsed { Value, Missing, Bad };

// An empty field is missing as well as NA, and so are their quoted forms, since the quotes are
// already gone.
bool isNA(const char* b, const char* e) { return e == b || (e - b == 2 && b[0] == 'N' && b[1] == 'A'); }

// Stops at 1e22, the largest power of ten that a double holds exactly.
const double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal number. When its digits fit 2^53 and its power of ten is within
// 10^±22, both are exact doubles and one multiplication or division rounds
// once, so the result is the correctly rounded one, as strtod's; any other
// spelling goes to strtod itself.
Parsed parseNumber(const char* b, const char* e, double& out, std::string& scratch) {
    // Also makes sure that there is a first character for the sign test below.
    if (isNA(b, e)) return Parsed::Missing;
    const char* s = b;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    // The number is m times ten to the exponent, the digits read as one integer: "-12.5e1" gives m
    // = 125 and exponent -1 + 1 = 0, hence -125.
    uint64_t m = 0;
    int significant = 0, exponent = 0;
    bool digits = false, fast = true;
    for (; s < e && unsigned(*s - '0') < 10; ++s) {
        digits = true;
        // Nineteen digits are at most 10^19 - 1, which fits in 64 bits; a twentieth could overflow
        // m. Leading zeros leave m at 0 and are not counted.
        if (significant >= 19) {
            fast = false;
            break;
        }
        m = m * 10 + uint64_t(*s - '0');
        if (m) ++significant;
    }
    if (fast && s < e && *s == '.') {
        for (++s; s < e && unsigned(*s - '0') < 10; ++s) {
            digits = true;
            if (significant >= 19) {
                fast = false;
                break;
            }
            m = m * 10 + uint64_t(*s - '0');
            if (m) ++significant;
            // Each digit after the point was multiplied into m, which the exponent takes back:
            // "0.25" ends with m = 25 and exponent -2, and 25 / 100 is 0.25.
            --exponent;
        }
    }
    if (fast && digits && s < e && (*s == 'e' || *s == 'E')) {
        ++s;
        bool negExp = false;
        if (s < e && (*s == '-' || *s == '+')) negExp = *s++ == '-';
        int x = 0;
        bool any = false;
        for (; s < e && unsigned(*s - '0') < 10; ++s) {
            any = true;
            // Stops the exponent growing long before an int overflows. Any value this large is
            // outside the fast range, and strtod reads the text instead.
            if (x < 100000) x = x * 10 + (*s - '0');
        }
        // An "e" without digits after it is left for strtod to judge.
        if (!any) fast = false;
        exponent += negExp ? -x : x;
    }
    // s == e requires that the whole field was used, so trailing characters send it to strtod too.
    if (fast && digits && s == e && m <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
        double v = double(m);
        v = exponent < 0 ? v / powersOfTen[-exponent] : v * powersOfTen[exponent];
        out = negative ? -v : v;
        return Parsed::Value;
    }
    // strtod needs a terminated string, and the field lies in the middle of a buffer. The caller
    // passes scratch so that its memory is reused between fields.
    scratch.assign(b, e);
    char* stop = nullptr;
    errno = 0;
    const double v = std::strtod(scratch.c_str(), &stop);
    // The number has to take up the whole field: "12abc" stops at the "a" and is Bad.
    if (stop != scratch.c_str() + scratch.size() || scratch.empty()) return Parsed::Bad;
    out = v;
    return Parsed::Value;
}

// Leaves out untouched when the field is none of these spellings.
bool parseLogical(const char* b, const char* e, double& out) {
    const std::size_t n = std::size_t(e - b);
    auto is = [&](const char* w) { return std::strlen(w) == n && std::memcmp(b, w, n) == 0; };
    if (is("TRUE") || is("T") || is("true") || is("True")) {
        out = 1;
        return true;
    }
    if (is("FALSE") || is("F") || is("false") || is("False")) {
        out = 0;
        return true;
    }
    return false;
}

// The levels of one factor as all workers see them. codes maps a value to its 1-based position in
// levels->values; both grow together under lock, and a code once given does not change.
struct SharedLevels {
    std::mutex lock;
    std::unordered_map<std::string, int> codes;
    Levels* levels = nullptr;
};

}  // namespace

// Reads up to the first line break, however long the header is, and returns one name per field,
// without surrounding quotes. A carriage return before the break is dropped, so that it does not
// end up in the last name.
std::vector<std::string> splitHeader(const std::string& path, char sep, Problem& problem) {
    std::vector<std::string> names;
    File file(path);
    if (file.fd < 0) {
        problem = ioProblem("cannot open it");
        return names;
    }
    std::string line;
    char buf[65536];
    int64_t at = 0;
    for (;;) {
        const int64_t n = readAt(file.fd, buf, sizeof buf, at);
        if (n <= 0) break;
        const void* nl = std::memchr(buf, '\n', size_t(n));
        line.append(buf, nl ? static_cast<const char*>(nl) - buf : n);
        if (nl) break;
        at += n;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Field> fields;
    splitLine(line.data(), line.data() + line.size(), sep, fields);
    for (const Field& f : fields) names.emplace_back(f.begin, f.end);
    return names;
}

// Returns the problem of the earliest bad block, or one whose what is None. levels holds one entry
// per Factor column, in column order; values already in it keep their codes and new ones are
// appended. Blocks written before a problem was found stay in the target file.
Problem readCsv(const std::string& path, const Layout& layout, char sep, const std::vector<Kind>& kinds,
                const Target& target, std::vector<Levels>& levels, int threads,
                const std::function<void(int64_t, int64_t)>& poll) {
    Problem changed;
    changed.what = Problem::Changed;
    File file(path);
    if (file.fd < 0) return ioProblem("cannot open it");
    struct stat st;
    // The blocks are byte offsets from the scan, so a file of another size would be cut in the
    // wrong places.
    if (fstat(file.fd, &st) != 0 || int64_t(st.st_size) != layout.size) return changed;

    const int ncol = int(kinds.size());
    // Sized once and not resized: a mutex cannot be moved, and the workers hold references to the
    // entries.
    std::vector<SharedLevels> shared(levels.size());
    std::vector<int> factorIndex(size_t(ncol), -1);
    {
        std::size_t f = 0;
        for (int j = 0; j < ncol; ++j)
            if (kinds[size_t(j)] == Kind::Factor) {
                factorIndex[size_t(j)] = int(f);
                shared[f].levels = &levels[f];
                for (std::size_t k = 0; k < levels[f].values.size(); ++k)
                    shared[f].codes.emplace(levels[f].values[k], int(k) + 1);
                ++f;
            }
    }
    // Lets each worker allocate one buffer that fits any block.
    int64_t longest = 0;
    for (const Block& b : layout.blocks) longest = std::max(longest, b.end - b.begin);

    const int64_t nblocks = int64_t(layout.blocks.size());
    // firstBad starts above every block number, so that any first problem is lower and gets
    // recorded.
    std::atomic<int64_t> next{0}, rowsDone{0}, firstBad{INT64_MAX};
    std::atomic<bool> stop{false};
    std::mutex problemLock;
    Problem first;

    // The largest magnitude of a value in a cell. The type's lowest value marks a missing one, so
    // for two bytes -32767 fits and -32768 is refused. Cells of 8 bytes hold doubles and are not
    // tested.
    const double limit = target.elementSize == 8   ? 0
                         : target.elementSize == 4 ? double(INT_MAX)
                         : target.elementSize == 2 ? 32767.0
                                                   : 127.0;
    auto work = [&](int) {
        std::vector<char> buf(size_t(std::max<int64_t>(longest, 1)));
        std::vector<Field> fields;
        std::string scratch, key;
        // Each worker's own copy of the codes it has met, so that the shared lock is taken only
        // for a value new to this worker.
        std::vector<std::unordered_map<std::string, int>> cache(levels.size());
        std::vector<char> out;
        for (int64_t k; !stop && (k = next++) < nblocks;) {
            // Blocks are handed out in rising order, so those before a bad one are already taken
            // and still finish, while later ones are skipped. The problem reported is thus the
            // earliest block's, whichever thread was faster.
            if (k > firstBad) continue;
            const Block& block = layout.blocks[size_t(k)];
            const int64_t n = block.end - block.begin;
            Problem problem;
            if (readAt(file.fd, buf.data(), n, block.begin) != n) problem = changed;
            const char* p = buf.data();
            const char* end = p + n;
            // Holds the block column by column. Every cell is written below, skipped columns
            // included, so nothing of the previous block remains.
            out.resize(size_t(block.rows) * size_t(ncol) * size_t(target.elementSize));
            int64_t r = 0;
            for (; problem.what == Problem::None && r < block.rows; ++r) {
                const int64_t line = block.firstRow + r + 2;
                // The block has run out of lines before its row count: p is past the end after a
                // line without a break, and at the end after one with a break.
                if (p > end || (p == end && r > 0)) {
                    problem = changed;
                    break;
                }
                const void* nl = std::memchr(p, '\n', size_t(end - p));
                const char* eol = nl ? static_cast<const char*>(nl) : end;
                const char* lineEnd = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
                const bool closed = splitLine(p, lineEnd, sep, fields);
                p = eol + 1;
                if (!closed || int(fields.size()) != ncol) {
                    problem.what = Problem::Fields;
                    problem.line = line;
                    // -1 tells an unclosed quote from a wrong number of fields.
                    problem.fields = closed ? int(fields.size()) : -1;
                    break;
                }
                for (int j = 0; j < ncol; ++j) {
                    const Field& f = fields[size_t(j)];
                    double v = 0;
                    bool missing = false;
                    // Records the field as it stands in the file, with the 0-based column. The
                    // break after each call leaves the loop over columns, and the loop over rows
                    // then ends on problem.what.
                    auto bad = [&](Problem::What what) {
                        problem.what = what;
                        problem.line = line;
                        problem.column = j;
                        problem.value.assign(f.begin, f.end);
                    };
                    const Kind kind = kinds[size_t(j)];
                    if (kind == Kind::Skip) {
                        // The text is not looked at, but the cell is still filled, with the
                        // missing value.
                        missing = true;
                    } else if (kind == Kind::Factor) {
                        if (isNA(f.begin, f.end)) {
                            missing = true;
                        } else {
                            key.assign(f.begin, f.end);
                            if (f.escaped) {
                                // Collapses doubled quotes in place, w trailing i: the four
                                // characters a""b become the three a"b, and resize cuts the
                                // leftover.
                                std::size_t w = 0;
                                for (std::size_t i = 0; i < key.size(); ++i, ++w) {
                                    key[w] = key[i];
                                    if (key[i] == '"' && i + 1 < key.size() && key[i + 1] == '"') ++i;
                                }
                                key.resize(w);
                            }
                            const int fi = factorIndex[size_t(j)];
                            auto hit = cache[size_t(fi)].find(key);
                            int code;
                            if (hit != cache[size_t(fi)].end()) {
                                code = hit->second;
                            } else {
                                SharedLevels& s = shared[size_t(fi)];
                                // Lookup and insertion share one hold of the lock, or two workers
                                // could give the same new value two codes. New codes follow the
                                // order in which workers reach the values, not their order in the
                                // file.
                                std::lock_guard<std::mutex> g(s.lock);
                                auto found = s.codes.find(key);
                                if (found == s.codes.end()) {
                                    s.levels->values.push_back(key);
                                    // The size after the push is the new value's 1-based code: the
                                    // third value gets 3.
                                    found = s.codes.emplace(key, int(s.levels->values.size())).first;
                                }
                                code = found->second;
                                cache[size_t(fi)].emplace(key, code);
                            }
                            v = double(code);
                        }
                    } else {
                        const Parsed got = parseNumber(f.begin, f.end, v, scratch);
                        if (got == Parsed::Bad) {
                            // Logical words count as 1 and 0 in Integer columns only; elsewhere
                            // TRUE is not a number.
                            if (!(kind == Kind::Integer && parseLogical(f.begin, f.end, v))) {
                                bad(Problem::NotNumber);
                                break;
                            }
                        }
                        missing = got == Parsed::Missing;
                        // The comparison with trunc also refuses NaN, which differs from itself,
                        // and the bound refuses infinities.
                        if (!missing && kind == Kind::Integer &&
                            (v != std::trunc(v) || std::fabs(v) > double(INT_MAX))) {
                            bad(Problem::NotInteger);
                            break;
                        }
                    }
                    char* cell = out.data() + (int64_t(j) * block.rows + r) * target.elementSize;
                    if (target.elementSize == 8) {
                        const double d = missing ? target.missing : v;
                        std::memcpy(cell, &d, 8);
                        continue;
                    }
                    // Has to come before the casts below, since converting a double that is out of
                    // the integer type's range is undefined.
                    if (!missing && (v != std::trunc(v) || std::fabs(v) > limit)) {
                        bad(Problem::DoesNotFit);
                        break;
                    }
                    if (target.elementSize == 4) {
                        const int x = missing ? INT_MIN : int(v);
                        std::memcpy(cell, &x, 4);
                    } else if (target.elementSize == 2) {
                        const short x = missing ? short(SHRT_MIN) : short(v);
                        std::memcpy(cell, &x, 2);
                    } else {
                        const signed char x = missing ? static_cast<signed char>(SCHAR_MIN)
                                                      : static_cast<signed char>(v);
                        std::memcpy(cell, &x, 1);
                    }
                }
            }
            // The scan counted this many lines here: more is a file that grew
            // in the middle since.
            if (problem.what == Problem::None && p < end) problem = changed;
            // Each column's rows of the block are one run of the file: written
            // with pwrite, the pages go to the system's cache without a fault
            // per page, as a mapping written into would take.
            for (int j = 0; target.fd >= 0 && problem.what == Problem::None && j < ncol; ++j) {
                // Workers need no lock to write, since their blocks cover different rows and so
                // different bytes of the file. With nrow 1000, rowOffset 0, firstRow 200 and
                // 8-byte cells, column 2 begins at (2 * 1000 + 0 + 200) * 8 = 17600. A negative
                // target.fd skips the writing and leaves a pass that checks the file and collects
                // levels.
                const int64_t bytes = block.rows * target.elementSize;
                const int64_t offset =
                    (int64_t(j) * target.nrow + target.rowOffset + block.firstRow) * target.elementSize;
                const char* from = out.data() + int64_t(j) * bytes;
                int64_t done = 0;
                while (done < bytes) {
                    // May write less than asked, so the loop goes on from done.
                    const ssize_t w = ::pwrite(target.fd, from + done, size_t(bytes - done), off_t(offset + done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        problem = ioProblem("cannot write the matrix's file");
                        // ioProblem marks its result as Io; this tells a failed write from a
                        // failed read.
                        problem.what = Problem::Write;
                        break;
                    }
                    done += w;
                }
            }
            if (problem.what != Problem::None) {
                // The test is repeated under the lock, since another worker may have recorded an
                // earlier block meanwhile; firstBad and first have to change together.
                std::lock_guard<std::mutex> g(problemLock);
                if (k < firstBad) {
                    firstBad = k;
                    first = problem;
                }
            }
            rowsDone += r;
        }
    };

    // At least one worker, even for a layout without blocks, and no more workers than blocks.
    const int nthreads = int(std::max<int64_t>(1, std::min<int64_t>(threads, nblocks)));
    // poll runs on the calling thread. If it throws, stop is set, the workers end after their
    // current block, and the exception leaves readCsv.
    onThreads(nthreads, stop, work, [&] { poll(rowsDone.load(), layout.rows); });
    return first;
}

}  // namespace csv
}  // namespace Kestrova
