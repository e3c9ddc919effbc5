// The backing file of a file-backed big.matrix, watched for the length of a
// call, so that a file truncated while a pass reads it becomes an R error
// naming the file instead of a SIGBUS that ends R.
//
// Two guards. Every poll of a pass (after each group of row tiles, on the
// calling thread) compares the file's size with the matrix's extent, and
// stops the pass with an error once it is short. Between two polls a read
// can still reach a page past the new end of the file: a SIGBUS handler,
// installed while some file is watched, recognises a fault inside a watched
// mapping, maps a page of zeros over the faulting page (mmap with
// MAP_FIXED, which only replaces that page) and marks the file; the thread
// resumes and reads zeros, the pass finishes, and the call ends in the
// error. The handler never jumps out of the faulting frame and takes no
// lock. When the watch ends, the watched range is mapped from the file again
// in place (MAP_FIXED | MAP_SHARED, offset 0, as bigmemory maps it), so the
// big.matrix is the mapping of its file it was before, and reading it past
// the file's end faults again, as bigmemory's own accessors do.
//
// What remains: a fault outside the entry points (bigmemory's own
// accessors, x[i, j]) is not guarded; when the file cannot be opened again
// (removed, or no longer readable) its pages that faulted keep their zeros,
// and the error says so; a mapping re-made from a file opened read-write
// is writable even if bigmemory had attached it read-only (bigmemory refuses
// writes to such a matrix in R); a process whose SIGBUS handler another
// library changes during the call is not guarded for that call; at most 16
// files are watched at once (the others are still checked at each poll);
// C++ that reads a BigMatrixHandle outside the entry frames (Kestrova's
// fastLm of fit_driver.h called directly) must call raiseEndedWatchFailure()
// (entry_frame.h) once its handles are gone, or it reads the zeros unawares.
#ifndef KESTROVA_MAPPING_GUARD_H
#define KESTROVA_MAPPING_GUARD_H

#include <memory>
#include <string>

namespace Kestrova {

class WatchedFile;

// Watches `path`, mapped at [begin, begin + length), which must hold `extent`
// bytes; the watch ends with the last copy of the returned pointer.
std::shared_ptr<WatchedFile> watchBackingFile(const std::string& path, double extent, const void* begin,
                                              std::size_t length);

// Throws std::runtime_error naming the file when a watched file is shorter
// than its matrix or a read faulted past its end. Run by every pass's poll.
void checkWatchedFiles();

// Throws, once, the failure of a watch that ended after a fault (the entry
// frame runs it after the work of a call, once its handles are gone).
void raiseEndedWatchFailure();

}  // namespace Kestrova

#endif
