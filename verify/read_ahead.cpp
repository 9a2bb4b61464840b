#include "read_ahead.hpp"

#include "pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace audit {
namespace {

// The kernel reads no more than the storage's read-ahead window for one
// hint, so a file is asked for one window at a time. Windows past 1 MiB
// brought nothing more on the nbdkit chain (bench/README.md); below
// 128 KiB, or when it cannot be told, the kernel's default is taken.
constexpr off_t MIN_HINT = 128 * 1024;
constexpr off_t MAX_HINT = 1024 * 1024;

off_t window_of(dev_t dev)
{
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", major(dev), minor(dev));
    long kib = 0;
    if (FILE* f = std::fopen(path, "re")) {
        if (std::fscanf(f, "%ld", &kib) != 1)
            kib = 0;
        std::fclose(f);
    }
    return std::clamp(static_cast<off_t>(kib) * 1024, MIN_HINT, MAX_HINT);
}

} // namespace

// The name is looked at before it is opened, so that a FIFO or a device of
// the set is never opened for a hint: an open can wake a FIFO's writer, or
// rewind a tape. The descriptor is looked at again, and closed at once: the
// reads it started go on without it.
void read_ahead::hint(const char* name)
{
    struct stat st {};
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (window_ == 0 || st.st_dev != dev_) {
            dev_ = st.st_dev;
            window_ = window_of(dev_);
        }
        for (off_t at = 0; at < st.st_size; at += window_)
            (void)::posix_fadvise(fd, at, window_, POSIX_FADV_WILLNEED);
    }
    ::close(fd);
}

void read_ahead::at(int index)
{
    if (streams_ <= 1)
        return;
    const int from = index == 0 ? 1 : index + streams_ - 1;
    char name[pattern::NAME_SIZE];
    for (int ahead = from; ahead < index + streams_ && ahead < count_; ++ahead) {
        (void)pattern::form_name(name, prefix_, ahead);
        hint(name);
    }
}

} // namespace audit
