// A FUSE fixture's server and its mount, for the life of one object: what
// eiofs and namefs both need, so that either is mounted, waited for, and
// taken down in one way.
//
//     fuse_mount mount(kit::bin("namefs"), backing, dir / "mnt", {"no-link"});
//
// The server runs as `program BACKING MOUNTPOINT ARGS...` and is a child of
// the test; it dies with the test instead of leaving its mount behind.
//
// Needs root, /dev/fuse and fusermount3: check unavailable() first and skip.
// Link the CMake target `fuse_mount`.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class fuse_mount {
  public:
    // Starts the server over backing at mountpoint, an empty directory it
    // takes over (removed at the end, also when the mount fails), and
    // returns once the mount is live. The server's standard output is a
    // pipe read at output() when keep_output is set, /dev/null otherwise.
    // Throws std::runtime_error if the mount does not come up.
    fuse_mount(const std::string& program, const std::string& backing, const std::string& mountpoint,
               const std::vector<std::string>& args, bool keep_output = false);
    // Unmounts (a dead mount too), ends the server and removes the mount point.
    ~fuse_mount();
    fuse_mount(const fuse_mount&) = delete;
    fuse_mount& operator=(const fuse_mount&) = delete;

    const std::string& path() const { return mountpoint_; }
    // Read end of the server's standard output; -1 without keep_output.
    int output() const { return output_; }

    // Kills the server with SIGKILL and reaps it, as a crash would; the
    // mount stays, dead, until the destructor removes it.
    void kill_server();

    // Why FUSE tests cannot run on this machine; empty when they can.
    static std::string unavailable();

  private:
    // Undoes what the constructor did, in order: unmount, end the server,
    // close output(), remove the mount point.
    void end();

    std::string mountpoint_;
    pid_t pid_ = -1; // the server until it is reaped, then -1
    int output_ = -1;
};
