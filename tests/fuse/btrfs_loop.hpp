// Real EIO from a real kernel file system: a small btrfs on a loop device,
// whose data is changed on the image behind its back. btrfs's data
// checksums then refuse the block, and read() fails with EIO exactly there.
//
//     btrfs_loop::image disk(work.path());      // image, loop device, mounted
//     kit::run_kit("sweepfill", {disk.mnt() + "/f", "4"});
//     disk.fail({{"f3", 2}});                    // block 2 of f3 now fails
//
// Needs root, a loop device, btrfs in the kernel and btrfs-progs: check
// unavailable() first and skip. Link the CMake target `btrfs_loop`.
#pragma once

#include "system.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace btrfs_loop {

// Why a btrfs on a loop device cannot be made here; empty when it can.
std::string unavailable();

struct file_block {
    std::string name; // below the mount point
    std::int64_t block;
};

// A fresh btrfs image under work, on a loop device, mounted at work/mnt; the
// mount, the loop device and the image go when it does.
class image {
  public:
    explicit image(const std::string& work);
    const std::string& mnt() const { return disk_.path(); }
    const std::string& device() const { return disk_.device().path(); }
    // Makes the reads of each block fail from now on: the file system is
    // unmounted, which writes everything out and ends it with its cache,
    // each block is inverted on the image, and it is mounted again, with
    // no page of the files cached (it throws if one is).
    void fail(const std::vector<file_block>& blocks);

  private:
    kit::disk disk_;
};

} // namespace btrfs_loop
