#include "mapping_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Kestrova {

namespace {

// What the signal handler reads and writes: fixed slots of atomics, so that
// it takes no lock and allocates nothing.
constexpr int kSlots = 16;

struct Slot {
    std::atomic<std::uintptr_t> begin{0}, end{0};
    std::atomic<int> faults{0};
};

Slot slots[kSlots];
std::uintptr_t pageSize = 4096;
struct sigaction previousAction;
std::mutex registry;  // guards what follows, outside the handler
int watching = 0;
bool installed = false;
std::string endedFailure;

void onBusError(int signal, siginfo_t* info, void* context) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(), end = slot.end.load();
        if (begin == 0 || address < begin || address >= end) continue;
        const std::uintptr_t page = address & ~(pageSize - 1);
        void* zeros = mmap(reinterpret_cast<void*>(page), pageSize, PROT_READ | PROT_WRITE,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zeros == MAP_FAILED) break;
        slot.faults.fetch_add(1);
        return;  // the read is made again, of the zeros
    }
    // Not a watched mapping: the fault is made again under the handler that
    // was there before, as if this one had not been installed.
    sigaction(SIGBUS, &previousAction, nullptr);
    (void)signal;
    (void)context;
}

void install() {
    pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, &previousAction) == 0;
}

void uninstall() {
    if (installed) sigaction(SIGBUS, &previousAction, nullptr);
    installed = false;
}

std::string truncatedMessage(const std::string& path, double extent) {
    struct stat info;
    const std::string size = stat(path.c_str(), &info) == 0
                                 ? std::to_string(static_cast<long long>(info.st_size)) + " bytes"
                                 : "no longer readable";
    return "the backing file " + path + " of the big.matrix was truncated while it was being read (it is " + size +
           ", the matrix needs " + std::to_string(static_cast<long long>(extent)) +
           " bytes): the pass was stopped and its result discarded";
}

}  // namespace

class WatchedFile {
public:
    WatchedFile(std::string path, double extent, int slot, std::uintptr_t base)
        : path_(std::move(path)), extent_(extent), slot_(slot), base_(base) {}

    ~WatchedFile() {
        std::lock_guard<std::mutex> lock(registry);
        Slot* slot = slot_ >= 0 ? &slots[slot_] : nullptr;
        if (slot) {
            const int faults = slot->faults.load();
            const std::uintptr_t end = slot->end.load();
            slot->begin.store(0);
            slot->end.store(0);
            if (faults > 0) {
                std::string message = truncatedMessage(path_, extent_);
                if (!restoreMapping(end - base_))
                    message += "; some pages of the matrix read as zeros until it is attached again";
                // Unless the call is already failing (its poll saw the file cut short).
                if (std::uncaught_exceptions() == 0 && endedFailure.empty()) endedFailure = message;
            }
            slot->faults.store(0);
        }
        if (--watching == 0) uninstall();
    }

    void check() const {
        struct stat info;
        const bool faulted = slot_ >= 0 && slots[slot_].faults.load() > 0;
        if (faulted || stat(path_.c_str(), &info) != 0 || double(info.st_size) < extent_)
            throw std::runtime_error(truncatedMessage(path_, extent_));
    }

    int slot() const { return slot_; }

private:
    // The watched range, some of whose pages are now zeros, mapped from the
    // file again as a whole: the shared mapping of the file from offset 0
    // that bigmemory made, in place (bigmemory unmaps it as before).
    bool restoreMapping(std::uintptr_t length) {
        int fd = open(path_.c_str(), O_RDWR);
        int protection = PROT_READ | PROT_WRITE;
        if (fd < 0) {
            fd = open(path_.c_str(), O_RDONLY);
            protection = PROT_READ;
        }
        if (fd < 0) return false;
        length = (length + pageSize - 1) & ~(pageSize - 1);
        void* back = mmap(reinterpret_cast<void*>(base_), length, protection, MAP_FIXED | MAP_SHARED, fd, 0);
        close(fd);
        return back != MAP_FAILED;
    }

    std::string path_;
    double extent_;
    int slot_;
    std::uintptr_t base_;
};

namespace {
std::vector<std::weak_ptr<WatchedFile>> watched;  // under `registry`
}

std::shared_ptr<WatchedFile> watchBackingFile(const std::string& path, double extent, const void* begin,
                                              std::size_t length) {
    std::lock_guard<std::mutex> lock(registry);
    if (watching++ == 0) install();
    int free = -1;
    for (int s = 0; s < kSlots && free < 0; ++s)
        if (slots[s].begin.load() == 0) free = s;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(begin);
    if (free >= 0) {
        slots[free].faults.store(0);
        slots[free].end.store(base + length);
        slots[free].begin.store(base);
    }
    // Without a free slot the file is still checked at every poll.
    auto file = std::make_shared<WatchedFile>(path, extent, free, base);
    for (auto it = watched.begin(); it != watched.end();)
        it = it->expired() ? watched.erase(it) : it + 1;
    watched.push_back(file);
    return file;
}

void checkWatchedFiles() {
    std::vector<std::shared_ptr<WatchedFile>> live;
    {
        std::lock_guard<std::mutex> lock(registry);
        for (const auto& w : watched)
            if (auto file = w.lock()) live.push_back(file);
    }
    for (const auto& file : live) file->check();
}

void raiseEndedWatchFailure() {
    std::string message;
    {
        std::lock_guard<std::mutex> lock(registry);
        message.swap(endedFailure);
    }
    if (!message.empty()) throw std::runtime_error(message);
}

}  // namespace Kestrova
