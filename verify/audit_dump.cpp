#include "audit_dump.hpp"

#include "program.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace audit {

dumps::~dumps()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool dumps::open(const char* dir)
{
    fd_ = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        diag(errno, "%s: open (to dump bad blocks into)", dir);
        return false;
    }
    dir_ = dir;
    return true;
}

void dumps::dump(int index, std::int64_t k, const pattern::word* words)
{
    if (fd_ < 0 || made_ > MAX_DUMPS)
        return;
    if (made_++ == MAX_DUMPS) {
        shown_.erase();
        diag(0, "%s: %d bad blocks dumped, no more will be", dir_, MAX_DUMPS);
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%d-%" PRId64 ".block", index, k);
    const int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        shown_.erase();
        diag(errno, "%s/%s: create", dir_, name);
        lost_ = true;
        return;
    }
    const ssize_t rc = ::write(fd, words, pattern::BLOCK_SIZE);
    const int write_err = rc < 0 ? errno : 0;
    // A file system may tell of a failed write only at close (NFS).
    const int closed = ::close(fd);
    const int close_err = closed < 0 ? errno : 0;
    if (rc == static_cast<ssize_t>(pattern::BLOCK_SIZE) && closed == 0)
        return;
    shown_.erase();
    if (rc < 0)
        diag(write_err, "%s/%s: write", dir_, name);
    else if (rc != static_cast<ssize_t>(pattern::BLOCK_SIZE))
        diag(0, "%s/%s: wrote %zd of 4096 bytes", dir_, name, rc);
    else
        diag(close_err, "%s/%s: close", dir_, name);
    lost_ = true;
}

} // namespace audit
