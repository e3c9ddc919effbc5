// A CSV file read straight into the columns of a file-backed big.matrix, on
// several threads, without R: the file is cut into blocks of whole lines,
// each thread reads its blocks with pread into a buffer of its own (so a
// file cut short while it is read is an error, never a fault) and writes
// each column's rows of a block to their place in the output's file. Memory is one block
// per thread whatever the size of the file.
//
// The first pass (scanCsv) counts the lines of every block, so that the
// matrix can be made at its final size and every block knows its first row.
// The second (readCsv) parses the blocks in any order; where the input is
// bad, the error of the earliest block is kept, so that the report names
// the first bad line of the file whatever the thread count.
#ifndef KESTROVA_CSV_READER_H
#define KESTROVA_CSV_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kestrova {
namespace csv {

struct Block {
    int64_t begin = 0, end = 0;  // bytes [begin, end): whole lines, the last one's break included
    int64_t rows = 0;            // lines in it
    int64_t firstRow = 0;        // rows of the file before it
};

struct Layout {
    int64_t size = 0;       // bytes of the file when it was scanned
    int64_t dataBegin = 0;  // first byte after the header's line
    std::vector<Block> blocks;
    int64_t rows = 0;
};

// Kinds of columns, as the R layer chose them from the first rows. Skip:
// a column that the reader's caller does not use (a text column a fit's
// formula does not name), whose fields are split but not parsed; its rows
// hold the missing value.
enum class Kind { Double, Integer, Factor, Skip };

// What the matrix holds: bigmemory's element size (1 char, 2 short, 4 int,
// 8 double) and the value a double NA is written as (R's NA, which only the
// R layer knows).
struct Target {
    int fd = -1;  // the backing file, open for writing; column-major. -1: only check the fields
    int elementSize = 8;
    int64_t nrow = 0;       // rows of the whole matrix
    int64_t rowOffset = 0;  // rows of the matrix before this file's; negative when the matrix holds a
                            // later part of the file only (a fit's chunk), its first row being row -rowOffset
    double missing = 0;
};

// A factor column's levels in the order their codes were given (code k is
// levels[k - 1]), shared by the threads and carried from file to file.
struct Levels {
    std::vector<std::string> values;
};

struct Problem {
    enum What { None, Fields, NotNumber, NotInteger, DoesNotFit, Changed, Io, Write };
    What what = None;
    int64_t line = 0;   // line of the file, the header being line 1
    int column = -1;    // 0-based
    int fields = 0;     // for Fields: how many the line has
    std::string value;  // the field as written, or the system's message (Io, Write)
};

// Scans the file: its header line and the lines of data after it, without
// the line breaks at the very end. A Problem of kind Io when it cannot be read.
Layout scanCsv(const std::string& path, int threads, int64_t blockBytes, Problem& problem);

// The fields of one line as text, quotes removed: the header.
std::vector<std::string> splitHeader(const std::string& path, char sep, Problem& problem);

// Reads every block of `layout` into `target`. `poll` is called on the
// calling thread every few milliseconds with the rows done and in all; it
// may throw, and the workers stop before the exception leaves. Returns the
// first problem of the file (what == None when there is none).
Problem readCsv(const std::string& path, const Layout& layout, char sep, const std::vector<Kind>& kinds,
                const Target& target, std::vector<Levels>& levels, int threads,
                const std::function<void(int64_t, int64_t)>& poll);

}  // namespace csv
}  // namespace Kestrova

#endif
