/*
 * Reads the machine's state from /proc, /sys and command-line tools, and builds test disks in
 * layers: an image file, a loop device over it, a file system, a mount. Commands run through
 * tool(), which hands back the status, or must(), which throws; constructors use must(),
 * destructors tool(). A disk keeps its loop device while unmount() and mount_again() end and renew
 * the mount, and unmount() returns only once the device is no longer held.
 */
#include "system.hpp"

#include "namespace.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kit {
namespace {

// Both products are computed in int before they are widened: 320 << 20 is 335544320, but 2048 <<
// 20 would overflow.
constexpr std::int64_t IMAGE_SIZE = 256 << 20; // above mkfs.btrfs's minimum, room for a 64 MiB set
constexpr std::int64_t XFS_IMAGE_SIZE = 320 << 20; // mkfs.xfs makes none smaller than 300 MB; sparse
// Only bounds how long a file system held elsewhere can stall a test.
constexpr std::chrono::seconds END_DEADLINE{5};

// Strips the newline a tool ends its output with. Text without one comes back whole, since
// substr() takes npos as "to the end".
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Field n (from 0) of /sys/block/<device>/stat.
std::int64_t stat_field(const std::string& device, int n)
{
    // "/dev/loop3" becomes "loop3"; a name without a slash stays whole, as npos + 1 is 0.
    std::string name = device.substr(device.rfind('/') + 1);
    std::ifstream stat("/sys/block/" + name + "/stat");
    std::int64_t value = 0;
    // The fields before the wanted one are read and overwritten. Callers use 2 for sectors read
    // and 6 for sectors written.
    for (int i = 0; i <= n; ++i)
        if (!(stat >> value))
            throw std::runtime_error("cannot read /sys/block/" + name + "/stat");
    return value;
}

std::string mountinfo_unescaped(const std::string& field)
{
    // Unescaping only shortens a field (four characters become one), so its size plus one for the
    // NUL is enough and the result needs no check.
    std::vector<char> path(field.size() + 1);
    mountinfo_field(field.data(), field.data() + field.size(), path.data(), path.size());
    return path.data();
}

// Processes whose mount namespace has a mount of device, one for each such
// namespace: "PID (command)", for the message of a failure.
std::string holders_of(const std::string& device)
{
    std::vector<std::string> seen;
    std::string found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The link's text identifies the namespace and is the same for every process in it, so the
        // first process met stands for the rest. One that has gone or may not be read is skipped.
        std::string ns = std::filesystem::read_symlink(entry.path() / "ns/mnt", ec).string();
        if (ec || std::find(seen.begin(), seen.end(), ns) != seen.end())
            continue;
        seen.push_back(ns);
        std::ifstream mountinfo(entry.path() / "mountinfo");
        std::string line;
        // The number of fields before " - " varies, so the source is found from that separator.
        // Without one, min() turns npos into the line's length, which leaves an empty string where
        // substr() would throw.
        while (std::getline(mountinfo, line)) {
            // "... - TYPE SOURCE OPTIONS"
            std::istringstream after(line.substr(std::min(line.find(" - "), line.size())));
            std::string dash, type, source;
            if (after >> dash >> type >> source && mountinfo_unescaped(source) == device) {
                std::string comm;
                std::getline(std::ifstream(entry.path() / "comm"), comm);
                found += (found.empty() ? "" : ", ") + pid + " (" + comm + ")";
                // One mount is enough to name the namespace, even if the device is mounted there
                // several times.
                break;
            }
        }
    }
    return found;
}

// Dropping the slab caches ("echo 2") evicts unused inodes, and their pages
// with them, so both counts are watched.
std::int64_t whole_cache_drops()
{
    // The counters only grow from boot on, so the sum means nothing by itself; cache_watch
    // compares two of them.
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

std::string find_on_path(const std::string& name, const std::string& then)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin") + ":" +
                           then);
    std::string dir;
    // Empty entries are skipped, among them the one the added colon leaves when `then` is empty;
    // the working directory is never searched for them.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

bool on_path(const std::string& name)
{
    return !find_on_path(name).empty();
}

std::vector<std::string> mounts_under(const std::string& dir)
{
    std::vector<std::string> found;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        // The caller's dir is a plain path, so the field must be unescaped before the two are
        // compared.
        point = mountinfo_unescaped(point);
        // The slash keeps a sibling out: for /tmp/a, /tmp/a/mnt counts and /tmp/ab does not.
        if (point == dir || point.starts_with(dir + "/"))
            found.push_back(point);
    }
    // A path below another is always longer, so sorting by length puts it first, and unmounting in
    // this order never meets a parent before its child.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

bool is_mounted(const std::string& path)
{
    auto points = mounts_under(path);
    return std::find(points.begin(), points.end(), path) != points.end();
}

bool process_exists(pid_t pid)
{
    // Signal 0 is delivered to nobody and only checks. EPERM means the process exists but belongs
    // to someone else, so only ESRCH counts as absence.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string host_name()
{
    // The zeroed array and the length one short keep a NUL at the end even if the name is cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool kernel_has(const std::string& type)
{
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    // A line is "nodev", a tab and the type, or just the tab and the type. Without the tab in the
    // comparison, "tmpfs" would also match "devtmpfs".
    while (std::getline(filesystems, line))
        if (line.ends_with("\t" + type))
            return true;
    return false;
}

cache_watch::cache_watch() : drops_(whole_cache_drops()) {}

bool cache_watch::disturbed() const
{
    return whole_cache_drops() != drops_;
}

std::int64_t resident_pages(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // Seeking to the end gives a block device's size as well, where stat() would report 0. An
    // empty file returns early because mmap() refuses a length of 0.
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        ::close(fd);
        return 0;
    }
    // Mapping the file reads none of it, so the count does not disturb what it measures. The
    // mapping outlives the descriptor closed next.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        throw std::runtime_error("mmap " + path + ": " + std::strerror(errno));
    long page = ::sysconf(_SC_PAGESIZE);
    // One byte for each page, rounded up: with 4096-byte pages, 4097 bytes need 2.
    std::vector<unsigned char> vec((static_cast<std::size_t>(size) + page - 1) / page);
    int rc = ::mincore(map, static_cast<std::size_t>(size), vec.data());
    ::munmap(map, static_cast<std::size_t>(size));
    if (rc != 0)
        throw std::runtime_error("mincore " + path + ": " + std::strerror(errno));
    std::int64_t pages = 0;
    // Only the lowest bit is defined as "resident"; the others are reserved.
    for (unsigned char v : vec)
        pages += v & 1;
    return pages;
}

std::int64_t extent_offset(const std::string& path, std::int64_t block)
{
    constexpr std::int64_t size = 4096;
    // -b4096 makes filefrag count in the same units as `block`, whatever the file system's own
    // block size.
    auto report = must({"filefrag", "-v", "-b4096", path}).out;
    // "   0:        0..       3:       3340..      3343:      4:             last,eof"
    static const std::regex extent(R"(^\s*\d+:\s*(\d+)\.\.\s*(\d+):\s*(\d+)\.\.\s*\d+:.*$)");
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, extent))
            continue;
        std::int64_t first = std::stoll(m[1]), last = std::stoll(m[2]), physical = std::stoll(m[3]);
        // Such an extent has no plain place on the device. The test comes before the range check,
        // so one listed ahead of the wanted block throws too.
        if (line.find("encoded") != std::string::npos || line.find("inline") != std::string::npos ||
            line.find("unknown_loc") != std::string::npos || line.find("delalloc") != std::string::npos)
            throw std::runtime_error("block is not stored plainly:\n" + report);
        // For the sample line above, block 2 lies at (3340 + 2 - 0) * 4096 = 13688832.
        if (block >= first && block <= last)
            return (physical + block - first) * size;
    }
    throw std::runtime_error("no extent holds block " + std::to_string(block) + ":\n" + report);
}

result tool(std::vector<std::string> args)
{
    // env does the search on PATH; a command that is not there shows up as its status 127.
    args.insert(args.begin(), "/usr/bin/env");
    return run(args);
}

result must(std::vector<std::string> args)
{
    // tool() takes a copy, so args[0] is still the tool's own name for the message, not env.
    auto r = tool(args);
    if (r.status != 0)
        throw std::runtime_error(args[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
    return r;
}

std::string loop_unavailable()
{
    if (auto why = missing_root(); !why.empty())
        return why;
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no /dev/loop-control: " + std::string(std::strerror(errno));
    if (!on_path("losetup"))
        return "no losetup on PATH";
    return {};
}

std::string disk_unavailable(const std::string& type)
{
    if (auto why = loop_unavailable(); !why.empty())
        return why;
    for (const std::string& t : {"mkfs." + type, std::string("mount"), std::string("umount")})
        if (!on_path(t))
            return "no " + t + " on PATH";
    if (!kernel_has(type))
        return "the kernel has no " + type;
    return {};
}

// A single losetup call picks a free device, attaches the image and prints the device's path,
// which is all the object keeps.
loop_device::loop_device(const std::string& image)
    : path_(first_line(must({"losetup", "-f", "--show", image}).out))
{
}

loop_device::~loop_device()
{
    tool({"losetup", "-d", path_});
}

bool loop_device::in_use() const
{
    // O_EXCL without O_CREAT asks for a block device exclusively, which a mounted file system
    // already has. Other errors throw, so that they are not taken for a free device.
    int fd = ::open(path_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    if (errno == EBUSY)
        return true;
    throw std::runtime_error("open " + path_ + " exclusively: " + std::strerror(errno));
}

std::int64_t sectors_read(const std::string& device)
{
    return stat_field(device, 2);
}

std::int64_t loop_device::sectors_read() const
{
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument.
    return kit::sectors_read(path_);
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
    // Shared, so that a copy another test's mount namespace takes of it, a
    // slave (namespace.hpp), goes when this one is unmounted.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
        // Saved before umount runs, since running it may change errno.
        std::string why = std::strerror(errno);
        // The destructor does not run for an object whose constructor throws, so the mount is
        // undone here.
        tool({"umount", dir});
        throw std::runtime_error("make " + dir + " a shared mount: " + why);
    }
}

mount::~mount()
{
    // The lazy unmount takes a busy mount out of the tree at once, but its file system lives on
    // until the last user lets go; disk::unmount() checks for that.
    if (tool({"umount", dir_}).status != 0)
        tool({"umount", "-l", dir_});
}

disk::disk(const std::string& dir, const std::string& type)
    : type_(type), image_(dir + "/image"), mnt_(dir + "/mnt")
{
    std::filesystem::create_directory(mnt_);
    write_file(image_, "");
    // The image gets its full length before the loop device is attached, which takes its size from
    // the file then.
    std::filesystem::resize_file(image_, type == "xfs" ? XFS_IMAGE_SIZE : IMAGE_SIZE);
    // ext4 would otherwise zero its inode tables and journal in the
    // background after mounting, writes that no program of the kit made.
    if (type == "ext4")
        must({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_});
    else
        must({"mkfs." + type, "-f", "-q", image_});
    // loop_ is declared before mounted_, so at the end the mount is destroyed first and the device
    // detached after it.
    loop_.emplace(image_);
    mount_again();
}

void disk::unmount()
{
    mounted_.reset();
    if (!loop_->in_use())
        return;
    // A copy of the mount in another mount namespace keeps the file system
    // alive, and the next mount would attach to it, cache and all.
    // Removing the mount point detaches the idle copies in every namespace;
    // a namespace being made this instant may hold one a moment longer.
    std::string holders = holders_of(loop_->path());
    std::filesystem::remove(mnt_);
    // Made again at once, since mount_again() needs the directory.
    std::filesystem::create_directory(mnt_);
    if (kit::wait_until([&] { return !loop_->in_use(); }, END_DEADLINE))
        return;
    throw std::runtime_error("the file system on " + loop_->path() + " did not end when " + mnt_ +
                             " was unmounted: " +
                             (holders.empty() ? "no other mount namespace had it mounted, so an open file or "
                                                "a lazy unmount keeps it"
                                              : "still in use in the mount namespaces of " + holders));
}

void disk::mount_again()
{
    // emplace() ends a mount still held before it makes the new one, without the wait in
    // unmount(); call that first when the cache must be gone.
    mounted_.emplace(type_, loop_->path(), mnt_);
}

} // namespace kit
