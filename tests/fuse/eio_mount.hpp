// Real EIO for the tests: mounts the eiofs fixture over a directory of real
// files for the life of one object.
//
//     kit::temp_dir backing;
//     kit::write_patterned(backing / "f0", 8);
//     eio_mount mount(backing.path(), {{"f0", 3}});   // block 3 of f0 fails
//     kit::run_kit("sweepverify", {mount / "f"});      // -> "Error reading file0"
//
// The mount is read-only and serves BACKING's files (and directories) as they
// are at the moment of each read, through the page cache. Every read of a
// faulted file whose byte range touches a faulted 4096-byte block fails with
// EIO; the kernel then fetches the pages one by one, so a reader sees its
// data up to the bad block and EIO from there.
//
// A fault can fail its reads with another errno ({"f0", 3, ESTALE}), or make
// them wait ({"f0", 3, EIO, eio_action::hang}): a server that stops
// answering. waiting_reader() tells when a program's read has reached such a
// block, and kill_server() then kills eiofs as a crash would, leaving a dead
// mount whose every name fails with ENOTCONN until the destructor removes it.
// eio_action::interrupt makes the read wait until a signal interrupts the
// reader (SIGSTOP, then SIGCONT once it has stopped), and then fail with
// EINTR, once.
//
// A fault can also fail one read only: {"f0", 3, EIO, eio_action::once}
// fails the first read of f0 that touches block 3 with EIO and serves
// every later one, as a storage path with an intermittent fault does.
//
// A file can also end early: {"f0", 3, 0, eio_action::eof} makes every read
// of f0 end before block 3 while its size stays, and
// {"f0", 3, 0, eio_action::resize, 12288} cuts (or grows) the real file to
// 12288 bytes at the first read that reaches block 3. Sizes are then never
// cached, so that a reader sees the new one at once.
//
// Needs root, /dev/fuse and fusermount3: check unavailable() first and skip.
// Link the CMake target `eio_mount`; it brings the eiofs program with it.
#pragma once

#include "fuse_mount.hpp"
#include "kit.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class eio_action {
    fail,      // the read fails with the fault's errno
    hang,      // the read waits until the server is killed
    interrupt, // the read waits until the reader is interrupted, then fails with EINTR once
    once,      // the first read fails with EIO, every later one is served
    eof,       // every read ends before the block, and the size stays as it was
    resize,    // the first read to reach the block makes the real file `size` bytes long
};

struct eio_fault {
    std::string name;   // file name in the backing directory, e.g. "f7" or "sub/f7"
    std::int64_t block; // 4096-byte block of that file whose reads fail
    int err = EIO;      // the errno they fail with
    eio_action action = eio_action::fail;
    std::int64_t size = 0; // resize: the new size in bytes
};

class eio_mount {
  public:
    // Mounts eiofs over backing at a fresh mount point and returns once the
    // mount is live. Throws std::runtime_error if it does not come up. The
    // mount goes with the object: unmounted (a dead mount too), eiofs
    // reaped, the mount point removed.
    eio_mount(const std::string& backing, const std::vector<eio_fault>& faults);

    // The mount point, and a path below it.
    const std::string& path() const { return mount_.path(); }
    std::string operator/(const std::string& name) const { return path() + "/" + name; }

    // Waits up to deadline for a read to reach a hang or interrupt fault;
    // the reading process's PID once one has, nothing if none came. Each
    // waiting read is told once, in the order they came.
    [[nodiscard]] std::optional<pid_t> waiting_reader(std::chrono::milliseconds deadline);

    // Kills eiofs with SIGKILL and reaps it. The kernel then fails every
    // read waiting on the server and every later open, read or stat of the
    // mount with ENOTCONN.
    void kill_server() { mount_.kill_server(); }

    // Why FUSE tests cannot run on this machine; empty when they can.
    static std::string unavailable() { return fuse_mount::unavailable(); }

  private:
    fuse_mount mount_;
    std::string heard_; // what eiofs has told and waiting_reader() not yet taken
};

// A run of a kit program during which a read reaches a hang or interrupt
// fault: the run's result, and whether the read came.
struct waited_run {
    kit::result result;
    bool reached = false;
};

// Runs the kit's program with args on the mount (killed if it outlives
// 30 s) while another thread waits up to 20 s for its read to reach a hang
// or interrupt fault and then calls act with the reader's PID, or with
// nothing if no read came.
waited_run run_while_waiting(eio_mount& mount, const std::string& program,
                             const std::vector<std::string>& args,
                             const std::function<void(std::optional<pid_t>)>& act);

// What eio_action::interrupt waits for: SIGSTOP interrupts the reader's
// read, and SIGCONT, once it has stopped (or after 10 s), lets it see the
// EINTR. Whether it stopped in time.
bool stop_and_continue(pid_t reader);
