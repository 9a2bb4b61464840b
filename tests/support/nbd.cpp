/*
 * Drives the nbd-chain script through one start command built from the options, then further
 * commands that name only the directory. The object holds nothing but paths, so what the chain was
 * started with is not repeated at a restart. Commands go through chain(), which throws on failure,
 * except the destructor's stop. The constructor does not ask nbd_unavailable() itself; a test does
 * that first.
 */
#include "nbd.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace kit {
namespace {

const std::string SCRIPT = SWEEPKIT_SOURCE_DIR "/tools/nbd-chain";

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

std::string nbd_unavailable(const nbd_options& o)
{
    // The checks for a plain disk come first: loop device, mkfs, mount and the kernel's file
    // system type.
    if (auto why = disk_unavailable(o.type); !why.empty())
        return why;
    for (const char* c : {"nbdkit", "nbdfuse", "cc"})
        if (!on_path(c))
            return std::string("no ") + c + " on PATH (Debian packages nbdkit, libnbd-bin, gcc)";
    if (!kernel_has("fuse"))
        return "the kernel has no fuse";
    // The header matters only when a delay is asked for, so undelayed disks do not need it.
    if ((o.read_delay_us > 0 || o.write_delay_us > 0) && !std::filesystem::exists("/usr/include/nbdkit-filter.h"))
        return "no nbdkit-filter.h for the delay filter (Debian package nbdkit-plugin-dev)";
    return {};
}

nbd_disk::nbd_disk(const std::string& dir, const nbd_options& o)
    : dir_(dir), mnt_(dir + "/mnt"), image_(dir + "/disk.img")
{
    std::vector<std::string> args{"start", dir_, "--fs", o.type, "--size", std::to_string(o.size_mib)};
    // One argument carries both delays, so a zero is written out too: a read delay of 500 alone
    // gives "500,0".
    if (o.read_delay_us > 0 || o.write_delay_us > 0) {
        args.push_back("--delay-us");
        args.push_back(std::to_string(o.read_delay_us) + "," + std::to_string(o.write_delay_us));
    }
    if (o.writeback)
        args.push_back("--writeback");
    if (o.fua_discard)
        args.push_back("--fua-discard");
    if (o.eio_rate > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", o.eio_rate);
        args.insert(args.end(), {"--eio-rate", rate});
        // The file name goes along only with a rate above 0; without one it is ignored.
        if (!o.eio_file.empty())
            args.insert(args.end(), {"--eio-file", o.eio_file});
    }
    if (!o.mount_options.empty())
        args.insert(args.end(), {"--mount-options", o.mount_options});
    chain(args);
}

nbd_disk::~nbd_disk()
{
    // Uses run() and ignores the status, because chain() would throw out of a destructor.
    run({SCRIPT, "stop", dir_});
}

std::string nbd_disk::device() const
{
    return first_line(read_file(dir_ + "/loop"));
}

void nbd_disk::cut()
{
    chain({"cut", dir_});
}

void nbd_disk::restart()
{
    chain({"restart", dir_});
}

void nbd_disk::chain(const std::vector<std::string>& args) const
{
    // args must not be empty: args[0] names the command in the message.
    std::vector<std::string> argv{SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    result r = run(argv);
    if (r.status != 0)
        throw std::runtime_error("nbd-chain " + args[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
}

} // namespace kit
