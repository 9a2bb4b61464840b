/*
 * Helpers for the sweepdrop tests: they run the program with chosen system calls made to fail, sum
 * cached or dirty pages over the 1000 files of a set, and pin one file's pages. The counting
 * helpers read the page cache as it stands at the call, so a test takes them before or after the
 * drop it judges. A page_holder keeps its file locked in memory from construction to destruction,
 * through a forked child and two pipes.
 */
#include "drop_kit.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace drop_kit {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// Also used in parameterised test names, so it must stay within letters, digits and underscores.
std::string name_of(kernel k)
{
    return k == kernel::cachestat ? "cachestat" : "mincore";
}

std::string unavailable(kernel k)
{
    if (k == kernel::cachestat)
        return {};
    // A trial run on a harmless program shows whether the fault can be injected here at all.
    kit::result r = kit::run({kit::bin("syscallfault"), "cachestat=ENOSYS", "/bin/true"});
    if (r.status != 0)
        return "cannot hide cachestat from a program here: " + r.err;
    return {};
}

kit::result sweepdrop(kernel k, const std::vector<std::string>& args, const kit::run_options& options,
                      const std::vector<std::string>& faults)
{
    std::vector<std::string> argv{kit::bin("syscallfault")};
    if (k == kernel::mincore)
        argv.push_back("cachestat=ENOSYS");
    argv.insert(argv.end(), faults.begin(), faults.end());
    // Only the wrapper itself is in the list, so there is nothing to inject and sweepdrop runs
    // directly; kernel::mincore leaves at least two entries and keeps it.
    if (argv.size() == 1)
        argv.clear();
    argv.push_back(kit::bin("sweepdrop"));
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, options);
}

std::int64_t resident_pages_of_set(const std::string& prefix)
{
    std::int64_t pages = 0;
    for (int j = 0; j < 1000; ++j) {
        std::string name = prefix + std::to_string(j);
        std::error_code ec;
        // A missing member adds nothing to the sum.
        if (std::filesystem::is_regular_file(name, ec) || std::filesystem::is_block_file(name, ec))
            pages += resident_pages(name);
    }
    return pages;
}

std::optional<std::int64_t> dirty_pages_of_set(const std::string& prefix)
{
    struct range {
        std::uint64_t off, len;
    };
    struct counts {
        std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    };
    std::int64_t dirty = 0;
    for (int j = 0; j < 1000; ++j) {
        int fd = ::open((prefix + std::to_string(j)).c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        // Length 0 means up to the end of the file.
        range all{0, 0};
        counts c{};
        long rc = ::syscall(451, fd, &all, &c, 0);
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        // No answer is kept apart from a count of 0, so that callers can skip their checks.
        if (rc != 0 && (err == ENOSYS || err == EPERM))
            return std::nullopt;
        if (rc != 0)
            throw std::runtime_error("cachestat " + prefix + std::to_string(j) + ": " + std::strerror(err));
        // Pages under writeback have yet to reach the device: 3 dirty and 2 in writeback count as
        // 5.
        dirty += static_cast<std::int64_t>(c.nr_dirty + c.nr_writeback);
    }
    return dirty;
}

std::string memory_file_system(const std::string& dir)
{
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0)
        fail("statfs " + dir);
    if (fs.f_type == TMPFS_MAGIC)
        return "tmpfs";
    if (fs.f_type == RAMFS_MAGIC)
        return "ramfs";
    return {};
}

page_holder::page_holder(const std::string& path)
{
    int ready[2];
    int release[2];
    // Close-on-exec keeps programs started later from inheriting the release pipe, whose open
    // write end would keep the child waiting.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    if (::pipe2(release, O_CLOEXEC) != 0)
        fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        int fd = ::open(path.c_str(), O_RDONLY);
        // An empty file or a failed open ends as MAP_FAILED, and so in exit status 1.
        off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
        void* map = size <= 0 ? MAP_FAILED
                              : ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
        // The system call itself: AddressSanitizer turns mlock(3) into
        // nothing at all.
        if (map == MAP_FAILED || ::syscall(SYS_mlock, map, static_cast<std::size_t>(size)) != 0)
            _exit(1);
        (void)!::write(ready[1], "", 1);
        // Holds the pages until the test closes its end of the pipe.
        char c;
        ssize_t n;
        do
            n = ::read(release[0], &c, 1);
        while (n < 0 && errno == EINTR);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    // The byte comes only after the lock succeeded; a child that dies earlier closes the pipe, and
    // read returns 0.
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (n != 1) {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the page holder could not map and lock " + path);
    }
}

page_holder::~page_holder()
{
    ::close(release_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace drop_kit
