#include "member.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace member {
namespace {

kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return kind::regular;
    if (S_ISDIR(mode))
        return kind::directory;
    if (S_ISBLK(mode))
        return kind::block_device;
    if (S_ISFIFO(mode))
        return kind::fifo;
    if (S_ISSOCK(mode))
        return kind::socket;
    if (S_ISCHR(mode))
        return kind::char_device;
    return kind::other;
}

} // namespace

const char* kind_name(kind k)
{
    switch (k) {
    case kind::regular: return "regular";
    case kind::directory: return "directory";
    case kind::block_device: return "block";
    case kind::fifo: return "fifo";
    case kind::socket: return "socket";
    case kind::char_device: return "char";
    case kind::other: break;
    }
    return "other";
}

const char* kind_phrase(kind k)
{
    switch (k) {
    case kind::regular: return "a regular file";
    case kind::directory: return "a directory";
    case kind::block_device: return "a block device";
    case kind::fifo: return "a FIFO";
    case kind::socket: return "a socket";
    case kind::char_device: return "a character device";
    case kind::other: break;
    }
    return "not a file";
}

opened open(const char* name, int access)
{
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting
    // for a writer (or reader); for regular files and directories it changes
    // nothing. The kind is then taken from the open descriptor itself, so no
    // name swapped in between a check and the open can stall the program.
    int fd = ::open(name, access | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        struct stat st {};
        // A FIFO with no reader refuses a non-blocking writer, and a socket
        // any open, with ENXIO: tell them apart from a device that is gone.
        if (err == ENXIO && ::stat(name, &st) == 0 && is_special(kind_of(st.st_mode)))
            return {-1, 0, kind_of(st.st_mode)};
        return {-1, err, kind::regular};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return {-1, err, kind::regular};
    }
    kind type = kind_of(st.st_mode);
    if (is_special(type)) {
        ::close(fd);
        return {-1, 0, type};
    }
    // A block device is read and written as the kit always did, blocking.
    if (type == kind::block_device)
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, 0, type};
}

bool about_the_file(int err)
{
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EIO || err == ELOOP;
}

bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

ssize_t read(int fd, void* buffer, std::size_t size)
{
    ssize_t rc;
    do
        rc = ::read(fd, buffer, size);
    while (rc < 0 && errno == EINTR);
    return rc;
}

ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset)
{
    ssize_t rc;
    do
        rc = ::pread(fd, buffer, size, offset);
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace member
