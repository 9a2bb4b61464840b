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
        failed(errno, name, "create");
        return;
    }
    const ssize_t rc = ::write(fd, words, pattern::BLOCK_SIZE);
    const int write_err = rc < 0 ? errno : 0;
    // A file system may tell of a failed write only at close (NFS).
    const int closed = ::close(fd);
    const int close_err = closed < 0 ? errno : 0;
    if (rc == static_cast<ssize_t>(pattern::BLOCK_SIZE) && closed == 0)
        return;
    // A dump is the block whole or nothing; the file is the one just made.
    (void)::unlinkat(fd_, name, 0);
    if (rc < 0)
        failed(write_err, name, "write (removed)");
    else if (rc != static_cast<ssize_t>(pattern::BLOCK_SIZE))
        failed(0, name, rc == 0 ? "write wrote nothing (removed)" : "write fell short (removed)");
    else
        failed(close_err, name, "close (removed)");
}

void dumps::failed(int err, const char* name, const char* what)
{
    shown_.erase();
    diag(err, "%s/%s: %s", dir_, name, what);
    lost_ = true;
    // A name taken is about that block alone; a full disk or a read-only
    // directory would refuse every block after it, each in a line.
    if (err != EEXIST) {
        diag(0, "%s: no more bad blocks will be dumped", dir_);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace audit
