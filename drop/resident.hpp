// How many pages of a file the page cache holds, asked of the kernel
// without reading the file (which would bring its pages back).
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace drop {

struct residency {
    std::int64_t pages = 0;     // pages of the file in the page cache
    int err = 0;                // errno of the call that failed, 0 when counted
    const char* call = nullptr; // the call that failed: "mmap" or "mincore"
    bool counted = true;        // false: the kernel does not let this caller count them
};

// The pages of the open file, size bytes long, that are in the page cache.
// cachestat(2) where the kernel has it (Linux 6.5 on); elsewhere mincore(2)
// over the file, mapped a fixed window at a time so that no file is too
// large and nothing is allocated.
//
// The kernel lets only the file's owner, or one who may write to it, see
// what of it is cached: cachestat refuses anyone else with EPERM, and
// mincore answers them that every page is cached. Such a file comes back
// with counted false, never with a count: with err EPERM from cachestat,
// or err 0 where mincore would have been asked.
//
// through_mapping counts with mincore whatever the kernel has: for a file of
// a stacked file system (overlayfs), whose own inode holds no page, the
// mapping reaches the file below, where the pages really are.
[[nodiscard]] residency cached_pages(int fd, off_t size, bool through_mapping = false);

// Whether this process holds the capability (CAP_SYS_ADMIN, ...) in effect:
// what the kernel checks, whatever the user ID.
[[nodiscard]] bool holds_capability(int cap);

// The size of a page, the unit of both counts.
[[nodiscard]] std::int64_t page_size();

} // namespace drop
