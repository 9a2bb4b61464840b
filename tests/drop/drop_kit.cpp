#include "drop_kit.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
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

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

bool kernel_has(const std::string& type)
{
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    while (std::getline(filesystems, line))
        if (line.ends_with("\t" + type))
            return true;
    return false;
}

// Field n (from 0) of /sys/block/<device>/stat.
std::int64_t stat_field(const std::string& device, int n)
{
    std::string name = device.substr(device.rfind('/') + 1);
    std::ifstream stat("/sys/block/" + name + "/stat");
    std::int64_t value = 0;
    for (int i = 0; i <= n; ++i)
        if (!(stat >> value))
            throw std::runtime_error("cannot read /sys/block/" + name + "/stat");
    return value;
}

constexpr std::int64_t IMAGE_SIZE = 256 << 20; // above mkfs.btrfs's minimum, room for a 64 MiB set

} // namespace

std::string name_of(kernel k)
{
    return k == kernel::cachestat ? "cachestat" : "mincore";
}

std::string unavailable(kernel k)
{
    if (k == kernel::cachestat)
        return {};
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
    if (argv.size() == 1)
        argv.clear();
    argv.push_back(kit::bin("sweepdrop"));
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv, options);
}

namespace {

// Dropping the slab caches ("echo 2") evicts unused inodes, and their pages
// with them, so both counts are watched.
std::int64_t whole_cache_drops()
{
    std::ifstream vmstat("/proc/vmstat");
    std::string key;
    std::int64_t value = 0;
    std::int64_t drops = 0;
    while (vmstat >> key >> value)
        if (key == "drop_pagecache" || key == "drop_slab")
            drops += value;
    return drops;
}

} // namespace

cache_watch::cache_watch() : drops_(whole_cache_drops()) {}

bool cache_watch::disturbed() const
{
    return whole_cache_drops() != drops_;
}

std::int64_t resident_pages(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + path);
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        ::close(fd);
        return 0;
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        fail("mmap " + path);
    long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((static_cast<std::size_t>(size) + page - 1) / page);
    int rc = ::mincore(map, static_cast<std::size_t>(size), vec.data());
    ::munmap(map, static_cast<std::size_t>(size));
    if (rc != 0)
        fail("mincore " + path);
    std::int64_t pages = 0;
    for (unsigned char v : vec)
        pages += v & 1;
    return pages;
}

std::int64_t resident_pages_of_set(const std::string& prefix)
{
    std::int64_t pages = 0;
    for (int j = 0; j < 1000; ++j) {
        std::string name = prefix + std::to_string(j);
        std::error_code ec;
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
        range all{0, 0};
        counts c{};
        long rc = ::syscall(451, fd, &all, &c, 0);
        int err = errno;
        ::close(fd);
        if (rc != 0 && (err == ENOSYS || err == EPERM))
            return std::nullopt;
        if (rc != 0)
            throw std::runtime_error("cachestat " + prefix + std::to_string(j) + ": " + std::strerror(err));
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

bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

kit::result tool(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/env");
    return kit::run(args);
}

kit::result must(std::vector<std::string> args)
{
    auto r = tool(args);
    if (r.status != 0)
        throw std::runtime_error(args[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
    return r;
}

loop_device::loop_device(const std::string& image)
    : path_(first_line(must({"losetup", "-f", "--show", image}).out))
{
}

loop_device::~loop_device()
{
    tool({"losetup", "-d", path_});
}

std::int64_t loop_device::sectors_read() const
{
    return stat_field(path_, 2);
}

std::int64_t loop_device::sectors_written() const
{
    return stat_field(path_, 6);
}

mount::mount(const std::string& type, const std::string& source, const std::string& dir,
             const std::string& options)
    : dir_(dir)
{
    std::vector<std::string> args{"mount", "-t", type};
    if (!options.empty()) {
        args.push_back("-o");
        args.push_back(options);
    }
    args.push_back(source);
    args.push_back(dir);
    must(args);
}

mount::~mount()
{
    if (tool({"umount", dir_}).status != 0)
        tool({"umount", "-l", dir_});
}

std::string disk_unavailable(const std::string& type)
{
    if (auto why = kit::missing_root(); !why.empty())
        return why;
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no /dev/loop-control: " + std::string(std::strerror(errno));
    for (const std::string& t :
         {"mkfs." + type, std::string("losetup"), std::string("mount"), std::string("umount")})
        if (!on_path(t))
            return "no " + t + " on PATH";
    if (!kernel_has(type))
        return "the kernel has no " + type;
    return {};
}

disk::disk(const kit::temp_dir& dir, const std::string& type) : mnt_(dir / "mnt")
{
    const std::string image = dir / "image";
    std::filesystem::create_directory(mnt_);
    kit::write_file(image, "");
    std::filesystem::resize_file(image, IMAGE_SIZE);
    // ext4 would otherwise zero its inode tables and journal in the
    // background after mounting, writes that no program of the kit made.
    if (type == "ext4")
        must({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
    else
        must({"mkfs." + type, "-f", "-q", image});
    loop_.emplace(image);
    mounted_.emplace(type, loop_->path(), mnt_);
}

page_holder::page_holder(const std::string& path)
{
    int ready[2];
    int release[2];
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
