#include "resident.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace drop {
namespace {

// Debian's kernel headers may be older than the kernel they run on, so the
// number is given here where the headers lack it; it is 451 on every
// architecture of the unified table.
#if defined(__NR_cachestat)
constexpr long CACHESTAT = __NR_cachestat;
#elif defined(__x86_64__) && !defined(__ILP32__) || defined(__aarch64__)
constexpr long CACHESTAT = 451;
#else
constexpr long CACHESTAT = -1;
#endif

// The kernel's struct cachestat_range and struct cachestat.
struct cachestat_range {
    std::uint64_t off;
    std::uint64_t len; // 0: to the end of the file
};

struct cachestat_counts {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};

// A window this large keeps the calls per file few; its vector is static,
// and a window maps the address space only, never a page of the file.
constexpr std::size_t WINDOW_PAGES = 16384;

residency by_mincore(int fd, off_t size)
{
    static unsigned char vec[WINDOW_PAGES];
    const auto page = static_cast<std::size_t>(page_size());
    const std::size_t window = WINDOW_PAGES * page;
    residency r;
    for (off_t at = 0; at < size; at += static_cast<off_t>(window)) {
        std::size_t length = std::min<std::size_t>(window, static_cast<std::size_t>(size - at));
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, at);
        if (map == MAP_FAILED)
            return {0, errno, "mmap"};
        int rc = ::mincore(map, length, vec);
        int err = errno;
        ::munmap(map, length);
        if (rc != 0)
            return {0, err, "mincore"};
        std::size_t pages = (length + page - 1) / page;
        for (std::size_t i = 0; i < pages; ++i)
            r.pages += vec[i] & 1;
    }
    return r;
}

// Whether the kernel answers this caller truly about the file's pages: its
// owner (or root) or one who may write to it, the test both cachestat and
// mincore make. The write permission is asked of the open file itself,
// through /proc; without /proc, the answer is no and nothing is claimed.
bool may_count(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    const uid_t me = ::geteuid();
    if (me == 0 || st.st_uid == me)
        return true;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

constexpr residency NOT_COUNTED{0, EPERM, "cachestat", false};

} // namespace

std::int64_t page_size()
{
    // Asked each time: a guarded static would bring in the C++ library for
    // its lock, and sysconf only reads what the kernel gave the program.
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

residency cached_pages(int fd, off_t size, bool through_mapping)
{
    // Without cachestat the kernel says ENOSYS, and a container's seccomp
    // filter for calls it does not know often EPERM; either holds for the
    // whole run. Any other refusal (hugetlbfs) is the file's alone.
    static bool no_cachestat = CACHESTAT < 0;
    if (!no_cachestat && !through_mapping) {
        cachestat_range range{0, 0};
        cachestat_counts counts{};
        if (::syscall(CACHESTAT, fd, &range, &counts, 0) == 0)
            return {static_cast<std::int64_t>(counts.nr_cache), 0, nullptr};
        // EPERM for a file this caller may not count is the file's alone;
        // for one it may, it is a filter refusing the call itself.
        if (errno == EPERM && !may_count(fd))
            return NOT_COUNTED;
        if (errno == ENOSYS || errno == EPERM)
            no_cachestat = true;
    }
    if (!may_count(fd))
        return {0, 0, "mincore", false};
    return by_mincore(fd, size);
}

} // namespace drop
