#include "namespace.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kit {
namespace {

// The length of dir without trailing slashes; "/" stays 1.
std::size_t trimmed(const char* dir)
{
    std::size_t n = std::strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        --n;
    return n;
}

bool at_or_below(const char* path, const char* dir)
{
    std::size_t n = trimmed(dir);
    if (n == 1 && dir[0] == '/')
        return path[0] == '/';
    return std::strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool strictly_below(const char* path, const char* dir)
{
    std::size_t n = trimmed(dir);
    if (n == 1 && dir[0] == '/')
        return path[0] == '/' && path[1] != '\0';
    return std::strncmp(path, dir, n) == 0 && path[n] == '/' && path[n + 1] != '\0';
}

// The mount point of one line of /proc/self/mountinfo, its fifth field,
// into point; false when the line has none or it does not fit.
bool mount_point(const char* line, const char* end, char (&point)[PATH_MAX])
{
    const char* at = line;
    for (int field = 0; field < 4; ++field) {
        while (at < end && *at != ' ')
            ++at;
        if (at == end)
            return false;
        ++at;
    }
    const char* stop = at;
    while (stop < end && *stop != ' ')
        ++stop;
    return stop > at && mountinfo_field(at, stop, point, sizeof point);
}

// The first mount of this namespace that detach_foreign_mounts() is to
// detach, into point: 1 when there is one, 0 when there is none, -1 with
// errno set when mountinfo cannot be read.
int first_foreign(const char* under, const char* keep, char (&point)[PATH_MAX])
{
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A line that does not fit is a mount point longer than PATH_MAX, which
    // no path given to umount2 could name either.
    char buffer[4 * PATH_MAX];
    std::size_t held = 0;
    bool skipping = false; // the rest of a line too long to hold
    for (;;) {
        ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (got == 0)
            break;
        held += static_cast<std::size_t>(got);
        char* line = buffer;
        char* end = buffer + held;
        for (char* nl; (nl = static_cast<char*>(std::memchr(line, '\n', end - line))) != nullptr; line = nl + 1) {
            if (skipping) {
                skipping = false;
                continue;
            }
            if (mount_point(line, nl, point) && strictly_below(point, under) &&
                (keep == nullptr || !at_or_below(point, keep))) {
                ::close(fd);
                return 1;
            }
        }
        held = static_cast<std::size_t>(end - line);
        if (held == sizeof buffer) {
            skipping = true;
            held = 0;
        } else {
            std::memmove(buffer, line, held);
        }
    }
    ::close(fd);
    return 0;
}

} // namespace

bool mountinfo_field(const char* from, const char* end, char* out, std::size_t size) noexcept
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::size_t n = 0;
    for (const char* at = from; at < end; ++at) {
        if (n + 1 >= size)
            return false;
        if (*at == '\\' && end - at > 3 && octal(at[1]) && octal(at[2]) && octal(at[3])) {
            out[n++] = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 3;
        } else {
            out[n++] = *at;
        }
    }
    if (n >= size)
        return false;
    out[n] = '\0';
    return true;
}

int new_mount_namespace(int flags) noexcept
{
    if (::unshare(CLONE_NEWNS | flags) != 0)
        return -1;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr);
}

int detach_foreign_mounts(const char* under, const char* keep) noexcept
{
    char point[PATH_MAX];
    int found;
    // Detaching a mount takes every mount below it along, so mountinfo is
    // read again after each.
    while ((found = first_foreign(under, keep, point)) == 1)
        if (::umount2(point, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
            return -1;
    return found;
}

std::string mounts_top()
{
    return std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
}

} // namespace kit
