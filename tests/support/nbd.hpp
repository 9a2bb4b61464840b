// A real file system on a block device whose every request passes through
// nbdkit, for tests that need a slow disk, a disk with a volatile cache,
// one that drops its flushes, or one that fails reads, and a power cut of
// it: tools/nbd-chain, owned by an object.
//
//     DIR/disk.img -> nbdkit (filters) -> nbdfuse -> loop (--direct-io=on) -> DIR/mnt
//
// Everything is under DIR, every process is ended by its PID, and every
// mount is undone when the object ends, also after a failure or a cut.
// Link the CMake target `kit_nbd`.
#pragma once

#include "system.hpp"

#include <string>

namespace kit {

struct nbd_options {
    std::string type = "ext4"; // ext4, xfs or btrfs
    int size_mib = 512; // XFS needs more than 300
    int read_delay_us = 0;  // each read held this long before it is served
    int write_delay_us = 0; // each write likewise
    bool writeback = false; // a volatile cache: writes reach the image only at a flush
    bool fua_discard = false; // with writeback: the flushes dropped, a disk that lies
    double eio_rate = 0;      // the share of reads failed with EIO ...
    std::string eio_file;     // ... while this file exists (always, if empty)
    std::string mount_options;
};

// Why the chain cannot be made here; empty when it can.
std::string nbd_unavailable(const nbd_options& o = {});

class nbd_disk {
  public:
    nbd_disk(const std::string& dir, const nbd_options& o = {});
    ~nbd_disk();
    nbd_disk(const nbd_disk&) = delete;
    nbd_disk& operator=(const nbd_disk&) = delete;

    const std::string& path() const { return mnt_; }
    std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }
    const std::string& image() const { return image_; }
    // The loop device, e.g. for its counters (/sys/block/loopN/stat).
    std::string device() const;

    // A power cut: nbdkit killed with SIGKILL, whatever its cache held
    // lost, and the dead mounts above it undone. Only image() is left.
    void cut();
    // The chain started again on image() alone, with the same filters, and
    // the file system mounted again (journal replayed by the mount).
    void restart();

  private:
    void chain(const std::vector<std::string>& args) const;

    std::string dir_;
    std::string mnt_;
    std::string image_;
};

} // namespace kit
