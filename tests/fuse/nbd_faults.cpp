#include "nbd_faults.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nbd_faults {
namespace {

constexpr std::int64_t IMAGE_SIZE = 256 << 20;
constexpr std::int64_t XFS_IMAGE_SIZE = 320 << 20; // mkfs.xfs's least
using kit::must;

pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Ends a process this chain started, by its PID, and reaps it.
void end(pid_t pid)
{
    if (pid <= 0)
        return;
    if (!kit::reaped_within(pid, std::chrono::milliseconds(0)))
        kit::end_child(pid, std::chrono::seconds(5));
}

std::string first_line(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

} // namespace

std::string unavailable(const std::string& type)
{
    if (::geteuid() != 0)
        return "the chain needs root (FUSE, a loop device, a mount)";
    if (auto why = kit::loop_unavailable(); !why.empty())
        return why;
    if (!kit::kernel_has(type))
        return "no " + type + " in this kernel";
    for (const char* tool : {"nbdkit", "nbdfuse", "fusermount3", "filefrag"})
        if (!kit::on_path(tool))
            return std::string("no ") + tool + " on PATH (tools/deps --test installs it)";
    if (!kit::on_path("mkfs." + type))
        return "no mkfs." + type + " on PATH";
    if (!std::filesystem::exists("/dev/fuse"))
        return "no /dev/fuse";
    return {};
}

chain::chain(const std::string& work, const std::string& type)
    : work_(work), image_(work + "/image"), rules_(work + "/rules"), socket_(work + "/nbd.sock"),
      fuse_(work + "/fuse"), mnt_(work + "/mnt")
{
    std::filesystem::create_directory(fuse_);
    std::filesystem::create_directory(mnt_);
    kit::write_file(image_, "");
    std::filesystem::resize_file(image_, type == "xfs" ? XFS_IMAGE_SIZE : IMAGE_SIZE);
    // 4096-byte blocks, so that a block of a file is a block of the image
    // (mkfs.ext4 takes 1024 for a disk this small); no lazy initialisation,
    // which would write behind the kit's back after mounting.
    if (type == "ext4")
        must({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_});
    else
        must({"mkfs." + type, "-f", "-q", image_});
    set_rules({});
    // In the foreground, so that it is a child of ours, ended by its PID.
    nbdkit_ = spawn({"nbdkit", "--foreground", "--exit-with-parent", "-U", socket_, kit::bin("faultdisk.so"),
                     "file=" + image_, "rules=" + rules_});
    if (!kit::wait_until([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10)))
        throw std::runtime_error("nbdkit made no socket");
    nbdfuse_ = spawn({"nbdfuse", fuse_ + "/disk", "--unix", socket_});
    if (!kit::wait_until([&] { return std::filesystem::exists(fuse_ + "/disk"); }, std::chrono::seconds(10)))
        throw std::runtime_error("nbdfuse exported no file");
    // Shared, so that a copy of it in another test's mount namespace goes
    // when it is unmounted (namespace.hpp).
    (void)::mount(nullptr, fuse_.c_str(), nullptr, MS_SHARED, nullptr);
    loop_ = first_line(must({"losetup", "-f", "--show", "--direct-io=on", fuse_ + "/disk"}).out);
    mounted_.emplace(type, loop_, mnt_);
}

chain::~chain()
{
    mounted_.reset();
    if (!loop_.empty())
        kit::tool({"losetup", "-d", loop_});
    kit::tool({"fusermount3", "-u", fuse_});
    end(nbdfuse_);
    end(nbdkit_);
}

std::int64_t chain::offset_of(const std::string& name, std::int64_t block) const
{
    return kit::extent_offset(mnt_ + "/" + name, block);
}

void chain::set_rules(const std::vector<std::string>& rules) const
{
    std::string text;
    for (const auto& r : rules)
        text += r + "\n";
    const std::string next = rules_ + ".next";
    kit::write_file(next, text);
    std::filesystem::rename(next, rules_);
}

} // namespace nbd_faults
