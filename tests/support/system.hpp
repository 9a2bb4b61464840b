// What the tests take from the machine beyond files in a scratch directory:
// its commands, the file systems its kernel has, loop devices over image
// files and mounts, each undone when the object that made it ends.
// Link the CMake target `kit_system`.
#pragma once

#include "kit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kit {

// The path of a command on PATH (the system's directories when PATH is
// unset), then in the directories of `then` ("/usr/sbin:/sbin"); empty when
// there is none.
std::string find_on_path(const std::string& name, const std::string& then = "");
// Whether a command is on PATH.
bool on_path(const std::string& name);
// Whether the kernel has the file system type ("btrfs", "ext4").
bool kernel_has(const std::string& type);

// Mount points at or below dir in this process's mount namespace, deepest
// first, and whether path is one.
std::vector<std::string> mounts_under(const std::string& dir);
bool is_mounted(const std::string& path);

// Whether a process of this PID exists (running, stopped, or not yet
// reaped).
bool process_exists(pid_t pid);
// This machine's host name; empty when it has none.
std::string host_name();

// Root's `echo 3 > /proc/sys/vm/drop_caches`, run by any other process on
// the machine (the documents' transcripts do it), empties the page cache
// under a test; a count taken across it proves nothing. The kernel counts
// those drops in /proc/vmstat.
class cache_watch {
  public:
    cache_watch();
    // Whether the page cache was dropped for the whole machine since the
    // watch began.
    bool disturbed() const;

  private:
    std::int64_t drops_;
};

// Pages of the file in the page cache, by mincore over the whole file
// mapped in this process (a block device too).
std::int64_t resident_pages(const std::string& path);

// Where 4096-byte block `block` of the file lies, in bytes, on its file
// system's device as the file's extent map (filefrag) tells: on the device
// itself for ext4 and XFS, a logical address for btrfs. The file's data must
// be on the device already (synchronised); throws when it is not stored
// plainly there.
std::int64_t extent_offset(const std::string& path, std::int64_t block);

// Runs a system tool found on PATH; must() throws when it fails.
result tool(std::vector<std::string> args);
result must(std::vector<std::string> args);

// Sectors of 512 bytes read from a block device ("/dev/loop3") so far, from
// /sys/block/NAME/stat.
std::int64_t sectors_read(const std::string& device);

// Why a loop device cannot be attached here; empty when it can.
std::string loop_unavailable();
// Why a disk file system of this type ("ext4", "btrfs") on a loop device
// cannot be made here; empty when it can.
std::string disk_unavailable(const std::string& type);

// A loop device over an image file, detached at the end; throws when it
// cannot be attached.
class loop_device {
  public:
    explicit loop_device(const std::string& image);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const { return path_; }
    // Whether something holds the device: a file system on it, still
    // mounted somewhere (an exclusive open fails with EBUSY).
    bool in_use() const;

    // Sectors of 512 bytes read from and written to the device so far, from
    // /sys/block/loopN/stat.
    std::int64_t sectors_read() const;
    std::int64_t sectors_written() const;

  private:
    std::string path_;
};

// A file system mounted on dir for the life of the object, unmounted at the
// end (lazily if it is still busy). It is a shared mount, so that its
// unmount reaches the copies of it in other mount namespaces (namespace.hpp).
class mount {
  public:
    mount(const std::string& type, const std::string& source, const std::string& dir,
          const std::string& options = "");
    ~mount();
    mount(const mount&) = delete;
    mount& operator=(const mount&) = delete;

  private:
    std::string dir_;
};

// A fresh file system of the given type on a loop device over dir/image,
// mounted at dir/mnt; the mount and the loop device go when it does.
class disk {
  public:
    disk(const std::string& dir, const std::string& type);
    const std::string& path() const { return mnt_; }
    std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }
    const std::string& image() const { return image_; }
    const loop_device& device() const { return *loop_; }

    // Unmounting writes everything out to the image and ends the file
    // system with its cache (it throws, naming the processes whose mount
    // namespaces hold it, if it did not end); while unmounted, the image may
    // be changed behind the file system's back.
    void unmount();
    void mount_again();

  private:
    std::string type_;
    std::string image_;
    std::string mnt_;
    std::optional<loop_device> loop_;
    std::optional<mount> mounted_;
};

} // namespace kit
