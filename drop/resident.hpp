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
};

// The pages of the open file, size bytes long, that are in the page cache.
// cachestat(2) where the kernel has it (Linux 6.5 on); elsewhere mincore(2)
// over the file, mapped a fixed window at a time so that no file is too
// large and nothing is allocated.
[[nodiscard]] residency cached_pages(int fd, off_t size);

// The size of a page, the unit of both counts.
[[nodiscard]] std::int64_t page_size();

} // namespace drop
