// Mount namespaces that hold no other test's mounts.
//
// A new mount namespace starts with a copy of every mount of the one it was
// made from, the loop-mounted disks and FUSE file systems of the tests
// running beside it included. A copy left there keeps that file system
// alive after its own test unmounted it: its next mount of the same device
// attaches to the same file system, page cache and all, and its loop device
// stays busy. So every fixture that makes a mount namespace makes it with
// these, never with a bare unshare(2) or unshare(1):
//
// In a child between fork and exec. Only system calls, so the parent may
// have threads; work out `under` (kit::mounts_top()) before the fork:
//
//     if (kit::new_mount_namespace(CLONE_NEWNET) != 0 || kit::detach_foreign_mounts(under, nullptr) != 0)
//         die("mount namespace");
//     ... the child's own mounts, then exec
//
// From a shell, or to start a daemon without a fork of one's own, the
// program kit::bin("own-mounts") does the same and execs COMMAND:
//
//     own-mounts [--hostname NAME] [--bind FROM TO] [--under DIR] [--] COMMAND [ARG]...
//
// --hostname gives the namespace a UTS namespace and host name of its own;
// --bind mounts FROM on TO in it (before the copies go, so FROM may be a
// mount of the test's own) and keeps that mount; DIR is the temporary
// directory by default.
//
// Two things make a copy harmless. The namespace's mounts are slaves of the
// ones they were copied from, and kit::mount makes each test mount shared, so
// its unmount reaches every copy at once. And every copy below the temporary
// directory, where every test keeps its mounts, is detached right away.
// Link the CMake target `kit_namespace` (kit_system links it too).
#pragma once

#include <cstddef>
#include <string>

namespace kit {

// unshare(CLONE_NEWNS | flags), then every mount of the new namespace made
// a slave of the one it was copied from. 0, or -1 with errno set.
int new_mount_namespace(int flags = 0) noexcept;

// Detaches (MNT_DETACH) every mount strictly below `under` that is not at or
// below `keep` (none kept when null). `under` and `keep` are canonical paths,
// as /proc/self/mountinfo names them. 0, or -1 with errno set.
int detach_foreign_mounts(const char* under, const char* keep) noexcept;

// A field of /proc/self/mountinfo as the path it names (the kernel writes a
// space, tab, newline or backslash in one as a backslash and three octal
// digits), into out of size bytes with its NUL; false when it does not fit.
bool mountinfo_field(const char* from, const char* end, char* out, std::size_t size) noexcept;

// Where the tests keep their mounts: the temporary directory, canonical.
std::string mounts_top();

} // namespace kit
