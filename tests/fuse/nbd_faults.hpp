// A block device with faults of our choosing under a real file system: an
// image served by nbdkit through the faultdisk plugin, exported as a file by
// nbdfuse, a loop device over that file (direct I/O, so that the loop keeps
// no cache of its own), and ext4 or XFS on it, mounted at work/mnt.
//
//     nbd_faults::chain disk(work.path(), "ext4");
//     auto at = disk.offset_of("f3", 2);          // block 2 of f3, on the image
//     disk.set_rules({"lost " + std::to_string(at) + " 4096 0"});
//
// The rules are faultdisk's (faultdisk.cpp); they apply from the next
// request on. Needs root, a loop device, FUSE, nbdkit and nbdfuse: check
// unavailable() first and skip. Link the CMake target `nbd_faults`.
#pragma once

#include "system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nbd_faults {

// Why the chain cannot be made here; empty when it can.
std::string unavailable(const std::string& type);

class chain {
  public:
    chain(const std::string& work, const std::string& type);
    ~chain();
    chain(const chain&) = delete;
    chain& operator=(const chain&) = delete;

    const std::string& mnt() const { return mnt_; }
    const std::string& image() const { return image_; }
    // Where block `block` of the file mnt/name lies on the image, in bytes.
    std::int64_t offset_of(const std::string& name, std::int64_t block) const;
    // The faults from the next request on, one rule a line.
    void set_rules(const std::vector<std::string>& rules) const;

  private:
    std::string work_, image_, rules_, socket_, fuse_, mnt_;
    pid_t nbdkit_ = -1;
    pid_t nbdfuse_ = -1;
    std::string loop_;
    std::optional<kit::mount> mounted_;
};

} // namespace nbd_faults
