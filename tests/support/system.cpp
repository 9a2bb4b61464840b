#include "system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace kit {
namespace {

constexpr std::int64_t IMAGE_SIZE = 256 << 20; // above mkfs.btrfs's minimum, room for a 64 MiB set

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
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

// /proc/self/mountinfo writes a space, tab, newline or backslash of a path
// as a backslash and three octal digits.
std::string mountinfo_unescaped(const std::string& field)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

std::string find_on_path(const std::string& name, const std::string& then)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin") + ":" +
                           then);
    std::string dir;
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
        point = mountinfo_unescaped(point);
        if (point == dir || point.starts_with(dir + "/"))
            found.push_back(point);
    }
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
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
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

result tool(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/env");
    return run(args);
}

result must(std::vector<std::string> args)
{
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
    // Shared, so that a copy another test's mount namespace takes of it, a
    // slave (namespace.hpp), goes when this one is unmounted.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
        std::string why = std::strerror(errno);
        tool({"umount", dir});
        throw std::runtime_error("make " + dir + " a shared mount: " + why);
    }
}

mount::~mount()
{
    if (tool({"umount", dir_}).status != 0)
        tool({"umount", "-l", dir_});
}

disk::disk(const std::string& dir, const std::string& type)
    : type_(type), image_(dir + "/image"), mnt_(dir + "/mnt")
{
    std::filesystem::create_directory(mnt_);
    write_file(image_, "");
    std::filesystem::resize_file(image_, IMAGE_SIZE);
    // ext4 would otherwise zero its inode tables and journal in the
    // background after mounting, writes that no program of the kit made.
    if (type == "ext4")
        must({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_});
    else
        must({"mkfs." + type, "-f", "-q", image_});
    loop_.emplace(image_);
    mount_again();
}

void disk::unmount()
{
    mounted_.reset();
}

void disk::mount_again()
{
    mounted_.emplace(type_, loop_->path(), mnt_);
}

} // namespace kit
