// The file system calls behind the residual file and the descriptor checks:
// what R's file functions cannot say (whether a name is taken by a dangling
// link, which device and inode a path is) or cannot do safely (create a file
// only if no entry has the name, reserve its blocks before it is mapped,
// move it into place without replacing anything).
#include <R.h>
#include <Rinternals.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// Paths are copied into buffers of the caller, since R_ExpandFileName
// returns its own static one, and Rf_error must not jump over C++ objects.
void pathOf(SEXP path, const char* what, char* out) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("%s must be one path", what);
    const char* p = R_ExpandFileName(Rf_translateCharUTF8(STRING_ELT(path, 0)));
    if (strlen(p) >= PATH_MAX) Rf_error("%s is longer than the system allows", what);
    strcpy(out, p);
}

}  // namespace

// What the directory entry `path` is, without following a final link:
// "none", "file", "directory", "link" (to anything, or to nothing) or
// "other".
extern "C" SEXP kestrova_entry_kind(SEXP path) {
    char p[PATH_MAX];
    pathOf(path, "path", p);
    struct stat info;
    const char* kind = "other";
    if (lstat(p, &info) != 0) {
        kind = (errno == ENOENT || errno == ENOTDIR) ? "none" : "other";
    } else if (S_ISLNK(info.st_mode)) {
        kind = "link";
    } else if (S_ISREG(info.st_mode)) {
        kind = "file";
    } else if (S_ISDIR(info.st_mode)) {
        kind = "directory";
    }
    return Rf_mkString(kind);
}

// Device and inode of each path (following links), as doubles, NA where it
// cannot be read: two names of one file (a hard link, a second path) agree.
extern "C" SEXP kestrova_file_identity(SEXP paths) {
    if (TYPEOF(paths) != STRSXP) Rf_error("paths must be a character vector");
    const R_xlen_t n = XLENGTH(paths);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 3));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        struct stat info;
        SEXP s = STRING_ELT(paths, i);
        const bool ok = s != NA_STRING && stat(R_ExpandFileName(Rf_translateCharUTF8(s)), &info) == 0;
        v[i] = ok ? double(info.st_dev) : NA_REAL;
        v[i + n] = ok ? double(info.st_ino) : NA_REAL;
        v[i + 2 * n] = ok ? double(info.st_size) : NA_REAL;
    }
    UNPROTECT(1);
    return out;
}

// Creates `path`, which no directory entry may name (a dangling link
// included: O_EXCL does not follow it), with `bytes` bytes reserved on the
// device and, when `text` is given, that text as its contents. Reserving
// the blocks up front is what turns a full disk into an error here rather
// than a SIGBUS when a page of the mapping is first written. A file-size
// limit would raise SIGXFSZ, which ends R: it is ignored for the call, so
// that the limit comes back as EFBIG. On any failure the file is removed.
extern "C" SEXP kestrova_create_file(SEXP path, SEXP bytes, SEXP text) {
    char p[PATH_MAX];
    pathOf(path, "path", p);
    if (TYPEOF(bytes) != REALSXP || XLENGTH(bytes) != 1 || !R_FINITE(REAL(bytes)[0]) || REAL(bytes)[0] < 0)
        Rf_error("bytes must be one non-negative number");
    const double size = REAL(bytes)[0];
    if (size > 9.2e18) Rf_error("cannot create \"%s\": %.0f bytes is more than a file can hold", p, size);
    const bool hasText = TYPEOF(text) == STRSXP && XLENGTH(text) == 1 && STRING_ELT(text, 0) != NA_STRING;
    const int fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int e = errno;
        Rf_error("cannot create \"%s\": %s", p, e == EEXIST ? "a file, directory or link of that name exists" : strerror(e));
    }
    int failure = 0;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    if (size > 0) failure = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (!failure && hasText) {
        const char* t = Rf_translateCharUTF8(STRING_ELT(text, 0));
        size_t left = strlen(t);
        while (left > 0) {
            const ssize_t wrote = write(fd, t, left);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            t += wrote;
            left -= size_t(wrote);
        }
    }
    if (close(fd) != 0 && !failure) failure = errno;
    signal(SIGXFSZ, previous);
    if (failure) {
        unlink(p);
        if (failure == EFBIG)
            Rf_error("cannot create \"%s\" of %.0f bytes: it is larger than the file-size limit of this "
                     "process (ulimit -f)", p, size);
        if (failure == ENOSPC)
            Rf_error("cannot create \"%s\" of %.0f bytes: no space left on the device", p, size);
        Rf_error("cannot create \"%s\" of %.0f bytes: %s", p, size, strerror(failure));
    }
    return Rf_ScalarLogical(TRUE);
}

// Gives the file `from` the name `to`, which no directory entry may have:
// rename without replacing where the system has it, else a hard link and
// the removal of the old name. TRUE when done; an error says why not.
extern "C" SEXP kestrova_place_file(SEXP from, SEXP to) {
    char a[PATH_MAX], b[PATH_MAX];
    pathOf(from, "from", a);
    pathOf(to, "to", b);
    int failure = 0;
    bool done = false;
#if defined(__linux__) && defined(SYS_renameat2)
    if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 1 /* RENAME_NOREPLACE */) == 0) {
        done = true;
    } else if (errno == EEXIST) {
        failure = EEXIST;
    }
#endif
    if (!done && !failure) {
        if (link(a, b) == 0) {
            unlink(a);
            done = true;
        } else {
            failure = errno;
        }
    }
    if (!done)
        Rf_error("cannot move \"%s\" to \"%s\": %s", a, b,
                 failure == EEXIST ? "a file, directory or link of that name exists" : strerror(failure));
    return Rf_ScalarLogical(TRUE);
}
