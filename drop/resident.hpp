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

// A file of a stacked file system (overlayfs) holds no page of its own: its
// pages are those of the file in the layer below that holds its data, and
// the kernel judges the caller by that file.
struct stacked {
    const char* data = nullptr; // the path of the file holding the data; nullptr when it cannot be found
};

// The pages of the open file, size bytes long, that are in the page cache.
// cachestat(2) where the kernel has it (Linux 6.5 on); elsewhere mincore(2)
// over the file, mapped a fixed window at a time so that no file is too
// large and nothing is allocated.
//
// The kernel tells what of a file is cached only to a caller who owns it,
// holds CAP_FOWNER over it, or may write to it (by its mode, or holding
// CAP_DAC_OVERRIDE): cachestat refuses anyone else with EPERM, and mincore
// answers them that every page is cached. A user ID of 0 alone is not
// enough. Such a file comes back with counted false, never with a count:
// with err EPERM from cachestat, or err 0 where mincore would have been
// asked.
//
// A stacked file is counted with mincore through a mapping of it, which
// reaches the pages below; where the file holding its data cannot be found,
// only a caller holding CAP_FOWNER is answered truly whatever that file is.
[[nodiscard]] residency cached_pages(int fd, off_t size, const stacked* through = nullptr);

// Whether this process holds the capability (CAP_SYS_ADMIN, ...) in effect:
// what the kernel checks, whatever the user ID.
[[nodiscard]] bool holds_capability(int cap);

// The size of a page, the unit of both counts.
[[nodiscard]] std::int64_t page_size();

} // namespace drop
