// What the sweepdrop tests share: the two ways the program can ask the
// kernel what is cached, how the test asks it independently (mincore from
// the test's own process), and scratch file systems of their own — on a
// loop device whose read and write counters show what reached the device
// (kit::disk, system.hpp), or in memory.
#pragma once

#include "system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace drop_kit {

// How sweepdrop counts cached pages: cachestat(2), as on this kernel, or
// mincore(2), as on a kernel before Linux 6.5 (cachestat refused with
// ENOSYS by the syscallfault fixture).
enum class kernel { cachestat, mincore };

std::string name_of(kernel k);

// Why runs on the given path cannot be made here; empty when they can.
std::string unavailable(kernel k);

// Runs sweepdrop with the arguments, on the given path, with the system
// calls of faults ("fdatasync=EIO", see syscallfault.cpp) failing.
kit::result sweepdrop(kernel k, const std::vector<std::string>& args, const kit::run_options& options = {},
                      const std::vector<std::string>& faults = {});

using kit::cache_watch;

// Skips a test whose count of cached pages came out other than expected
// when it cannot be told from a drop by another process.
#define SKIP_IF_DROPPED_BY_OTHERS(watch)                                                                     \
    if ((watch).disturbed())                                                                                 \
    GTEST_SKIP() << "another process dropped the whole page cache during the test"

using kit::resident_pages;
// The sum over the members of the set that exist.
std::int64_t resident_pages_of_set(const std::string& prefix);

// Dirty pages of the set's members in the page cache, by cachestat from the
// test's own process; none when the kernel has no cachestat.
std::optional<std::int64_t> dirty_pages_of_set(const std::string& prefix);

// The file system type of the directory's file system, by name, when it is
// one that keeps files only in memory ("tmpfs", "ramfs"); empty otherwise.
std::string memory_file_system(const std::string& dir);

// A process that maps a file and locks its pages in memory, until the
// object ends; it is then told to exit and reaped by its PID.
class page_holder {
  public:
    explicit page_holder(const std::string& path);
    ~page_holder();
    page_holder(const page_holder&) = delete;
    page_holder& operator=(const page_holder&) = delete;

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

} // namespace drop_kit
