#include "btrfs_loop.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace btrfs_loop {
namespace {

constexpr std::int64_t BLOCK = 4096;

// Beside what any disk on a loop device needs, to find a file's block on
// the device.
const char* const TOOLS[] = {"filefrag", "btrfs-map-logical"};

using kit::must;

// Where the btrfs logical address lies on the device (single data copy).
std::int64_t device_offset(const std::string& device, std::int64_t logical)
{
    auto report =
        must({"btrfs-map-logical", "-l", std::to_string(logical), "-b", std::to_string(BLOCK), device}).out;
    std::smatch m;
    static const std::regex mirror(R"(mirror 1 logical (\d+) physical (\d+))");
    if (!std::regex_search(report, m, mirror) || std::stoll(m[1]) != logical)
        throw std::runtime_error("cannot map logical " + std::to_string(logical) + ":\n" + report);
    return std::stoll(m[2]);
}

// Inverts every byte of one block of the image, behind the file system.
void flip_block(const std::string& image, std::int64_t offset)
{
    int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0)
        throw std::runtime_error("open " + image + ": " + std::strerror(errno));
    char data[BLOCK];
    bool done = ::pread(fd, data, BLOCK, offset) == BLOCK;
    for (char& c : data)
        c = static_cast<char>(~c);
    done = done && ::pwrite(fd, data, BLOCK, offset) == BLOCK && ::fsync(fd) == 0;
    ::close(fd);
    if (!done)
        throw std::runtime_error("cannot flip the block at " + std::to_string(offset) + " of " + image);
}

} // namespace

std::string unavailable()
{
    if (auto why = kit::disk_unavailable("btrfs"); !why.empty())
        return why;
    for (const char* tool : TOOLS)
        if (!kit::on_path(tool))
            return std::string("no ") + tool + " on PATH";
    return {};
}

image::image(const std::string& work) : disk_(work, "btrfs") {}

void image::fail(const std::vector<file_block>& blocks)
{
    // A file written and not yet synchronised has no place on the device
    // (delayed allocation): its extent map would name none.
    std::vector<std::int64_t> logical;
    for (const auto& f : blocks) {
        must({"sync", "--data", disk_ / f.name});
        logical.push_back(kit::extent_offset(disk_ / f.name, f.block));
    }
    // Unmounting writes everything out and ends the file system with its
    // cache (kit::disk makes sure), so the next reads go to the device.
    disk_.unmount();
    for (auto address : logical)
        flip_block(disk_.image(), device_offset(device(), address));
    disk_.mount_again();
    for (const auto& f : blocks)
        if (auto cached = kit::resident_pages(disk_ / f.name); cached != 0)
            throw std::runtime_error(f.name + ": " + std::to_string(cached) +
                                     " pages cached after mounting again: its reads would not reach the device");
}

} // namespace btrfs_loop
