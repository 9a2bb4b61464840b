#include "resident.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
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

// Whether this process is in the first user namespace, which maps every ID.
bool first_user_namespace()
{
    int map = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (map < 0)
        return false;
    char text[256];
    ssize_t n = ::read(map, text, sizeof text - 1);
    ::close(map);
    if (n <= 0)
        return false;
    text[n] = '\0';
    unsigned long inside = 1, outside = 1, length = 0;
    return std::sscanf(text, "%lu %lu %lu", &inside, &outside, &length) == 3 && inside == 0 && outside == 0 &&
           length == 4294967295UL;
}

// Whether the file's owner and group have IDs in this process's user
// namespace, as the kernel asks before it lets CAP_FOWNER stand in for
// ownership. stat gives an ID that does not map as the overflow ID, 65534;
// outside the first user namespace, whose map is the whole range, such an
// ID is taken as not mapped.
bool ids_mapped(const struct stat& st)
{
    // Asked once: a process does not change its user namespace here.
    static int first = -1;
    if (first < 0)
        first = first_user_namespace() ? 1 : 0;
    constexpr uid_t OVERFLOW_ID = 65534;
    return first == 1 || (st.st_uid != OVERFLOW_ID && st.st_gid != OVERFLOW_ID);
}

// Whether the kernel answers this caller truly about the pages of the file
// at path, the test mincore makes (and cachestat, for a descriptor not open
// for writing): its owner, one holding CAP_FOWNER over it, or one who may
// write to it, through its mode or CAP_DAC_OVERRIDE. Not a user ID of 0:
// root without those capabilities is refused like anyone. The write
// permission is asked with the effective IDs and capabilities, as the
// kernel asks it; an open file is asked through /proc, and without /proc
// the answer is no and nothing is claimed.
bool may_count(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return false;
    if (st.st_uid == ::geteuid())
        return true;
    if (holds_capability(CAP_FOWNER) && ids_mapped(st))
        return true;
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

bool may_count(int fd)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return may_count(path);
}

// Whether mincore answers this caller truly about the open file; a stacked
// one is judged by the file holding its data, and where that is not known,
// only CAP_FOWNER answers for any file, and only in the first user
// namespace: in another, the kernel grants it only over a file whose IDs
// are mapped there, which a file not found cannot show.
bool answered_truly(int fd, const stacked* through)
{
    if (through == nullptr)
        return may_count(fd);
    if (through->data != nullptr)
        return may_count(through->data);
    return holds_capability(CAP_FOWNER) && first_user_namespace();
}

// Whether the kernel itself runs cachestat for this process, asked once: on
// a pipe, which any caller may count, a refusal can only come from the
// call being refused as a whole (a seccomp filter, a kernel without it).
// So an EPERM for a set's file, when the call itself is let through, is
// the kernel refusing this caller that file, never a filter.
bool cachestat_answers()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    cachestat_range range{0, 0};
    cachestat_counts counts{};
    const bool answered = ::syscall(CACHESTAT, ends[0], &range, &counts, 0) == 0;
    ::close(ends[0]);
    ::close(ends[1]);
    return answered;
}

constexpr residency NOT_COUNTED{0, EPERM, "cachestat", false};

} // namespace

bool holds_capability(int cap)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || cap < 0 || cap >= 64)
        return false;
    return (data[cap / 32].effective >> (cap % 32) & 1) != 0;
}

std::int64_t page_size()
{
    // Asked each time: a guarded static would bring in the C++ library for
    // its lock, and sysconf only reads what the kernel gave the program.
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

residency cached_pages(int fd, off_t size, const stacked* through)
{
    // Without cachestat the kernel says ENOSYS, and a container's seccomp
    // filter for calls it does not know often EPERM; either holds for the
    // whole run. Any other refusal (hugetlbfs) is the file's alone.
    static bool no_cachestat = CACHESTAT < 0;
    if (!no_cachestat && through == nullptr) {
        cachestat_range range{0, 0};
        cachestat_counts counts{};
        if (::syscall(CACHESTAT, fd, &range, &counts, 0) == 0)
            return {static_cast<std::int64_t>(counts.nr_cache), 0, nullptr};
        // An EPERM is the kernel refusing this caller the file when the
        // call itself goes through; mincore would then make up its answer.
        const int err = errno;
        static int answers = -1;
        if (err == EPERM && answers < 0)
            answers = cachestat_answers() ? 1 : 0;
        if (err == EPERM && answers == 1)
            return NOT_COUNTED;
        if (err == ENOSYS || err == EPERM)
            no_cachestat = true;
    }
    if (!answered_truly(fd, through))
        return {0, 0, "mincore", false};
    return by_mincore(fd, size);
}

} // namespace drop
